#!/usr/bin/python3
"""The phone server inside the running program, driven as the settings page drives it (over the page bridge) while
phones are connected: a paired phone and a connection that never sent its hello stay open while a new PIN is made,
remote input is switched off, its port is changed and the program is quit. Each of these ends both connections;
the program keeps running (and listens again with the new PIN and on the new port) until the quit, which ends it
with status 0. The page addresses shown are those the server listens on.

The same with an account service that takes the session check of a dictation and never answers it, while the
paired phone's {"type":"start"} waits on it: every step still ends within seconds. A dictation the page starts
against that service is answered, with the network failure on the page and in the capsule. And the quit while
the phone's start waits on the check, the check answered just after it: rounds that each end with status 0 and no
report of the sanitizers (QuitRacingAReleasedPhoneStart, run on its own).

A phone's dictation against an account service that answers at once and a Whisper-compatible recognizer on
127.0.0.1 (APhoneDictation): a start, speech and a stop sent at once reach the recognizer whole, and another
paired phone's audio is never heard in it.

A day's wrong PINs from devices that paired before stop all pairing until a new PIN (WrongPinsForADay), and so
they still do after the program is killed and started again on the same folders (WrongPinsThroughACrash).

When the machine allows a private network namespace, the program runs in one whose loopback also carries the
private address 10.0.0.5, so that a private address can really be listened on; otherwise no private address can be.

Usage: remote_input_program_test.py <quillmate> [test class ...]
"""
import asyncio
import http.server
import json
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import program_fixture  # noqa: E402
from phone_client import first_answer, receive_until, tls_context, try_wrong_pins_for_a_day  # noqa: E402

PROGRAM = None
# The private address on the namespace's loopback, and one the machine is said to have but does not.
HELD = "10.0.0.5"
ABSENT = "192.168.1.20"
IN_NAMESPACE = os.environ.get("QM_TEST_PRIVATE_NETNS") == "1"


def enter_private_namespace():
    """Runs this script again in a new user and network namespace with HELD on its loopback, when allowed."""
    if IN_NAMESPACE or not shutil.which("unshare"):
        return
    probe = subprocess.run(["unshare", "-rn", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print("no private network namespace here: the program runs without a private address", flush=True)
        return
    ip = shutil.which("ip") or "/usr/sbin/ip"
    script = ('%s link set lo up && %s addr add %s/32 dev lo && exec "$@"' % (ip, ip, HELD))
    env = dict(os.environ, QM_TEST_PRIVATE_NETNS="1")
    os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable] + sys.argv, env)


class AccountService:
    """An account service on 127.0.0.1 that binds the device and answers the session check (GET /v1/client/bootstrap)
    at once with an active account; stalled, it takes the check and never answers it until released: the
    connection stays open and nothing comes back."""

    def __init__(self, stalled=False):
        self.stalled = stalled
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.base = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.changed = threading.Condition()
        self.held = []
        self.checks = 0  # session checks asked for in all
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    conn.close()
                    return
                data += chunk
            if data.startswith(b"GET /v1/client/bootstrap"):
                with self.changed:
                    self.checks += 1
                if self.stalled:
                    with self.changed:
                        self.held.append(conn)
                        self.changed.notify_all()
                    return
                self._answer_active(conn)
                return
            head, _, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            while length and len(body) < int(length.group(1)):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                         b"Connection: close\r\n\r\n{}")
        except OSError:
            pass
        conn.close()

    @staticmethod
    def _answer_active(conn):
        body = json.dumps({"account": {"status": "active", "id": "acct-held", "email": "held@example.com"}}).encode()
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass
        conn.close()

    def release(self):
        """Answers the session checks held so far: the account is active."""
        with self.changed:
            held, self.held = self.held, []
        for conn in held:
            self._answer_active(conn)

    def checks_held(self):
        with self.changed:
            return len(self.held)

    def checks_reach(self, count, timeout=30):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.held) >= count, timeout)

    def close(self):
        self.listener.close()
        with self.changed:
            for conn in self.held:
                conn.close()


class StalledAccountService(AccountService):
    def __init__(self):
        super().__init__(stalled=True)


class Recognizer:
    """A Whisper-compatible transcription service on 127.0.0.1 (POST <base>/audio/transcriptions, the recording as
    the multipart field "file", a WAV file): keeps the samples of each upload and answers with a text."""

    TEXT = "手机说的话"

    def __init__(self):
        uploads = self.uploads = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                uploads.put((self.path, Recognizer.samples_of(body)))
                answer = json.dumps({"text": Recognizer.TEXT}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d/v1" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def samples_of(body):
        """The PCM of the WAV file in a multipart body (the data chunk); None when there is none."""
        at = body.find(b"RIFF")
        if at < 0 or body[at + 8:at + 12] != b"WAVE":
            return None
        at += 12
        while at + 8 <= len(body):
            chunk_id, size = body[at:at + 4], struct.unpack("<I", body[at + 4:at + 8])[0]
            if chunk_id == b"data":
                return body[at + 8:at + 8 + size]
            at += 8 + size + (size & 1)
        return None

    def upload_so_far(self):
        """(path, samples) of the next upload answered so far; None when there is none."""
        try:
            return self.uploads.get_nowait()
        except queue.Empty:
            return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Program(program_fixture.Program):
    """The program with private folders and the phone server switched on (port chosen by the system). With an
    account service, a signed-in session and an attempt limit for its requests of that many seconds."""

    def __init__(self, account_service=None, attempt_seconds=None, keep_stderr=False, recognizer=None, port=0,
                 folder=None):
        files = {"roaming/Quillmate/preferences.json": {"remoteInputEnabled": True, "remoteInputPort": port}}
        if recognizer:
            # In the credentials file the program reads without the system's credential store.
            files["roaming/Wordlark/credentials.json"] = {
                "version": 0, "active": {"asr": "whisper", "llm": "ark"},
                "providers": {"asr": {"whisper": {"apiKey": "sk-phone", "baseURL": recognizer.base}}, "llm": {}}}
        env = {"QUILLMATE_LOCAL_IPS": HELD + "," + ABSENT, "QUILLMATE_REMOTE_BIND": "127.0.0.1," + HELD}
        if account_service:
            files["roaming/Quillmate/commercial_session.json"] = {"token": "tok-stalled", "deviceId": "windows_dev"}
            env["FERNCAST_API_BASE"] = account_service.base
        if attempt_seconds:
            env["QUILLMATE_ACCOUNT_ATTEMPT_SECONDS"] = str(attempt_seconds)
        super().__init__(PROGRAM, files, env, keep_stderr, prefix="remote-input-program-", folder=folder)


class Page(program_fixture.Page):
    @classmethod
    async def open(cls, program):
        page = await super().open(program)
        page.program = program
        return page

    async def running_status(self, timeout=60):
        """The status once the first server runs: at once, or after the program has said that one started. The
        page's event of that start (when the page was there to be told) is among `events` by then, so that a test
        counting the events from here on counts only later starts."""
        end = time.time() + timeout
        status = await self.call("get_remote_input_status")
        seen = 0
        while not status["running"]:
            event = await self.event("remote-input:running", seen, max(0.01, end - time.time()))
            if event is None:
                return None
            seen += 1
            if event["running"]:
                status = await self.call("get_remote_input_status")
        # The status says running a moment before the pages are told and the line is logged; the answer to a call
        # made after the line comes after the event.
        if not self.program.log_reaches("[remote-input] server started on port", 1, max(0.01, end - time.time())):
            return None
        await self.call("get_remote_input_status")
        return status


class HeldPhones:
    """A paired phone and a connection waiting for its hello (held_phones.py)."""

    def __init__(self, port, pin, start=False):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "held_phones.py"), str(port), pin, "60"] +
                                     (["start"] if start else []), stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except OSError:
        return True


async def stop_and_restart_rounds(test, program, service=None):
    """A new PIN, remote input switched off, another port and the quit, each with phones connected. With a stalled
    account service, the paired phone asks for a dictation first, whose session check then waits on the service:
    every step still ends while that check waits (a step that waited for the start would end only once the check
    gave up, at its limit, which the log would say)."""
    patience = 30
    page = await Page.open(program)
    status = await page.running_status()
    test.assertIsNotNone(status, "the phone server did not start")
    port, pin = status["port"], status["pin"]
    started = program.log().count("[remote-input] server started on port")
    checks = 0

    def connect_phones():
        nonlocal checks
        phones = HeldPhones(port, pin, start=service is not None)
        test.assertEqual(phones.next_line(), 'paired {"ok":true,"type":"auth"}')
        test.assertEqual(phones.next_line(), "waiting")
        if service:
            checks += 1
            test.assertTrue(service.checks_reach(checks), "the phone's start did not reach the account service")
        return phones

    def both_closed(phones):
        test.assertEqual(sorted([phones.next_line(patience), phones.next_line(patience)]),
                         ["paired closed", "waiting closed"])
        phones.close()

    prefs = await page.call("get_settings")
    actions = ["a new PIN", "remote input off", "another port", "quit"]
    for action in actions:
        with test.subTest(action=action):
            phones = connect_phones()
            running_events = len([1 for n, _ in page.events if n == "remote-input:running"])
            if action == "a new PIN":
                new_pin = await page.call("regenerate_remote_pin")
                test.assertNotEqual(new_pin, pin)
                pin = new_pin
            elif action == "remote input off":
                prefs["remoteInputEnabled"] = False
                await page.call("set_settings", {"prefs": prefs})
                off = await page.event("remote-input:running", running_events, patience)
                test.assertEqual(off, {"running": False})
                test.assertTrue(refused(port), "the port is still served with remote input off")
                both_closed(phones)
                prefs["remoteInputEnabled"] = True
                await page.call("set_settings", {"prefs": prefs})
                running_events += 1
                phones = None
            elif action == "another port":
                chosen = free_port()
                prefs["remoteInputPort"] = chosen
                await page.call("set_settings", {"prefs": prefs})
            else:
                # The program may end before its answer leaves.
                await page.invoke("quit_application")
                both_closed(phones)
                try:
                    code = program.proc.wait(patience if service else 60)
                except subprocess.TimeoutExpired:
                    code = "still running"
                test.assertEqual(code, 0)
                if service:
                    test.assertNotIn("[commercial] dictation gate failed", program.log(),
                                     "a step waited for the phone's start until its account check gave up")
                return
            if phones:
                both_closed(phones)
            # It listens again, with the PIN and on the port now set (the next round pairs there; with
            # port 0 the system chooses one each time).
            event = await page.event("remote-input:running", running_events, patience)
            test.assertIsNotNone(event, "the server did not start again")
            test.assertEqual((event["running"], event["pin"]), (True, pin))
            if prefs["remoteInputPort"]:
                test.assertEqual(event["port"], prefs["remoteInputPort"])
            port = event["port"]
            started += 1
            test.assertTrue(program.log_reaches("[remote-input] server started on port", started, patience))
            test.assertIsNone(program.proc.poll(), "the program ended")
            if service:
                status = await page.call("get_remote_input_status")
                test.assertEqual((status["running"], status["port"], status["pin"]), (True, port, pin))


class PhonesConnectedWhileTheServerStops(unittest.TestCase):
    def setUp(self):
        self.program = Program()

    def tearDown(self):
        self.program.close()

    def test_new_pin_switch_off_port_change_and_quit(self):
        asyncio.run(stop_and_restart_rounds(self, self.program))

    def test_the_addresses_shown_are_those_listened_on(self):
        # The machine is said to have HELD and ABSENT and the server is asked to listen on loopback and HELD: only
        # HELD can be listened on, and only where the machine really has it.
        async def body():
            page = await Page.open(self.program)
            status = await page.running_status()
            self.assertIsNotNone(status, "the phone server did not start")
            port = status["port"]
            expected = ["https://%s:%d" % (HELD, port)] if IN_NAMESPACE else []
            self.assertEqual(status["urls"], expected)
            self.assertEqual(await page.call("list_local_ips"), [HELD, ABSENT])
            self.assertFalse(refused(port))
            # The same in the event of a restart.
            seen = len([1 for n, _ in page.events if n == "remote-input:running"])
            await page.call("regenerate_remote_pin")
            event = await page.event("remote-input:running", seen)
            self.assertEqual(event["urls"], ["https://%s:%d" % (HELD, event["port"])] if IN_NAMESPACE else [])
        asyncio.run(body())


class AStalledAccountService(unittest.TestCase):
    """The account service takes the session check before a dictation and never answers it."""

    def setUp(self):
        self.service = StalledAccountService()
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.close()
        self.service.close()

    def test_a_phone_start_waiting_on_it_holds_no_stop_restart_or_quit(self):
        # Its requests may take a minute here: far longer than any step below may.
        self.program = Program(self.service, attempt_seconds=60)
        asyncio.run(stop_and_restart_rounds(self, self.program, self.service))

    def test_the_pages_dictation_start_is_answered_with_the_network_failure(self):
        self.program = Program(self.service, attempt_seconds=2)
        unreachable = "账号服务暂时连不上，请检查网络后再试。"

        async def body():
            page = await Page.open(self.program)
            call_id = await page.invoke("start_dictation")
            answer = await page.answer(call_id, 60)
            self.assertIsNotNone(answer, "the dictation start was never answered")
            self.assertEqual((answer["ok"], answer.get("error")), (False, unreachable))
            self.assertEqual(self.service.checks_held(), 1)
            # The capsule shows it too (the main page is told every capsule state).
            seen, shown = 0, None
            while shown is None:
                state = await page.event("capsule:state", seen, 30)
                self.assertIsNotNone(state, "the capsule showed no error")
                seen += 1
                if state.get("state") == "error":
                    shown = state
            self.assertEqual(shown.get("message"), unreachable)
            self.assertTrue(self.program.log_reaches("[commercial] dictation gate failed: " + unreachable, 1, 30))
        asyncio.run(body())


async def paired_phone(port, pin, src):
    ws = await websockets.connect("wss://127.0.0.1:%d/ws" % port, ssl=tls_context(), local_addr=(src, 0),
                                  open_timeout=30, max_size=2 ** 20)
    await ws.send(json.dumps({"type": "hello", "pin": pin, "prefer": "toggle"}))
    answer = json.loads(await asyncio.wait_for(ws.recv(), 30))
    assert answer == {"ok": True, "type": "auth"}, answer
    # What the program says goes back to this phone only; nothing is typed on the computer.
    await ws.send(json.dumps({"type": "set_insert", "value": False}))
    return ws


def ends_the_dictation(message):
    return message.get("type") == "status" and message.get("kind") in ("done", "error")


class APhoneDictation(unittest.TestCase):
    """A phone dictates into the program, whose account service answers at once and whose recognizer is a
    Whisper-compatible service on 127.0.0.1 that keeps what it is sent."""

    def setUp(self):
        self.service = AccountService()
        self.recognizer = Recognizer()
        self.program = Program(self.service, recognizer=self.recognizer)

    def tearDown(self):
        self.program.close()
        self.recognizer.close()
        self.service.close()

    async def heard(self, speaker):
        """The speaker's messages until its dictation has ended, and the samples the recognizer was sent."""
        ended = await receive_until(speaker, ends_the_dictation, 60)
        self.assertTrue(ended and ends_the_dictation(ended[-1]), ended)
        # The upload was answered before the dictation could end.
        upload = self.recognizer.upload_so_far()
        self.assertIsNotNone(upload, "nothing reached the recognizer: %r" % ended)
        self.assertEqual(upload[0], "/v1/audio/transcriptions")
        return ended, upload[1]

    def test_a_quick_start_speak_stop_is_heard_whole_and_only_from_that_phone(self):
        # 20 ms frames of 16 kHz 16-bit mono, each a sample value of its own.
        frames = [struct.pack("<h", 100 * (i + 1)) * 320 for i in range(25)]

        async def body():
            page = await Page.open(self.program)
            status = await page.running_status()
            self.assertIsNotNone(status, "the phone server did not start")
            port, pin = status["port"], status["pin"]
            speaker = await paired_phone(port, pin, "127.0.0.61")
            other = await paired_phone(port, pin, "127.0.0.62")

            # Start, half a second of speech and the stop, sent at once: the stop reaches the program while its
            # start-up still runs (the account check, the recognizer's opening).
            await speaker.send(json.dumps({"type": "start"}))
            for frame in frames:
                await speaker.send(frame)
            await speaker.send(json.dumps({"type": "stop"}))
            ended, samples = await self.heard(speaker)
            self.assertEqual(len(samples), sum(map(len, frames)), "the recognizer did not hear the whole speech")
            self.assertEqual(samples, b"".join(frames))
            self.assertIn({"text": Recognizer.TEXT, "type": "result"}, ended)

            # The next dictation: once it records, the other paired phone speaks too (the server has read its
            # audio when it answers the ping sent after it), then the speaker speaks and stops. Only the speaker
            # is heard.
            await speaker.send(json.dumps({"type": "start"}))
            got = await receive_until(speaker, lambda m: m.get("kind") == "recording", 60)
            self.assertTrue(got and got[-1].get("kind") == "recording", got)
            await other.send(b"\x77\x07" * 320)
            await asyncio.wait_for(await other.ping(), 30)
            for frame in frames[:5]:
                await speaker.send(frame)
            await speaker.send(json.dumps({"type": "stop"}))
            _, samples = await self.heard(speaker)
            self.assertEqual(samples, b"".join(frames[:5]), "the recognizer heard another phone")
            await speaker.close()
            await other.close()
        asyncio.run(body())


class AStopAfterSeveralStarts(unittest.TestCase):
    """A paired phone sends start, start (or five starts), its speech and a stop while the account service holds the
    session check of the first start: the stop ends that start-up at once with no transcription, none of the other
    starts runs after it (no second check), and once the service answers, late, nothing comes of the first start:
    the next dictation is the first the recognizer hears."""

    def test_the_stop_ends_the_start_that_runs_and_the_ones_waiting(self):
        frames = [struct.pack("<h", 50 * (i + 1)) * 320 for i in range(10)]
        for starts in (2, 5):
            with self.subTest(starts=starts):
                service, recognizer = StalledAccountService(), Recognizer()
                program = Program(service, attempt_seconds=60, recognizer=recognizer)
                try:
                    asyncio.run(self.one_round(program, service, recognizer, starts, frames))
                finally:
                    program.close()
                    recognizer.close()
                    service.close()

    async def one_round(self, program, service, recognizer, starts, frames):
        page = await Page.open(program)
        status = await page.running_status()
        self.assertIsNotNone(status, "the phone server did not start")
        speaker = await paired_phone(status["port"], status["pin"], "127.0.0.71")
        for _ in range(starts):
            await speaker.send(json.dumps({"type": "start"}))
        for frame in frames:
            await speaker.send(frame)
        await speaker.send(json.dumps({"type": "stop"}))
        self.assertTrue(service.checks_reach(1), "the phone's start did not reach the account service")
        ended = await receive_until(speaker, ends_the_dictation, 60)
        self.assertTrue(ended and ends_the_dictation(ended[-1]), ended)
        self.assertEqual((ended[-1]["kind"], ended[-1]["message"]), ("error", "还没连上服务就停止了，这次没有转写。"))
        self.assertEqual(service.checks_held(), 1, "the stop waited for the start's check")
        self.assertIn("[coord] remote stop during Starting — queued", program.log())
        # The service answers now, late: nothing of those starts runs on.
        service.stalled = False
        service.release()
        await speaker.send(json.dumps({"type": "start"}))
        got = await receive_until(speaker, lambda m: m.get("kind") == "recording", 60)
        self.assertTrue(got and got[-1].get("kind") == "recording", got)
        for frame in frames[:3]:
            await speaker.send(frame)
        await speaker.send(json.dumps({"type": "stop"}))
        ended = await receive_until(speaker, ends_the_dictation, 60)
        self.assertIn({"text": Recognizer.TEXT, "type": "result"}, ended)
        upload = recognizer.upload_so_far()
        self.assertIsNotNone(upload, "nothing reached the recognizer")
        self.assertEqual(upload[1], b"".join(frames[:3]), "the stopped start's speech was transcribed")
        self.assertEqual(service.checks, 2, "a start read before the stop ran after it")
        await speaker.close()


class PhonesPairingWhileNewPinsAreMade(unittest.TestCase):
    """Phones pair and close in a loop while the page asks for a new PIN every quarter of a second (each restarts
    the server, whose stop meets connections at every step, upgrades among them): the program lives through every
    restart and ends with status 0 and nothing from the sanitizers."""

    NEW_PINS = int(os.environ.get("QM_NEW_PIN_ROUNDS", "120"))

    def test_new_pins_while_phones_pair(self):
        port = free_port()
        program = Program(keep_stderr=True, port=port)
        try:
            asyncio.run(self.rounds(program, port))
            program_fixture.assert_ends_cleanly(self, program)
        finally:
            program.close()

    async def rounds(self, program, port):
        page = await Page.open(program)
        status = await page.running_status()
        self.assertIsNotNone(status, "the phone server did not start")
        pin = [status["pin"]]
        done = asyncio.Event()
        paired = [0]

        async def phone(source):
            while not done.is_set():
                try:
                    ws = await websockets.connect("wss://127.0.0.1:%d/ws" % port, ssl=tls_context(),
                                                  local_addr=(source, 0), open_timeout=10)
                    await ws.send(json.dumps({"type": "hello", "pin": pin[0]}))
                    if json.loads(await asyncio.wait_for(ws.recv(), 10)).get("ok"):
                        paired[0] += 1
                    await ws.close()
                except (OSError, asyncio.TimeoutError, websockets.WebSocketException, json.JSONDecodeError):
                    await asyncio.sleep(0.01)

        phones = [asyncio.create_task(phone("127.0.0.%d" % (81 + i))) for i in range(4)]
        try:
            for _ in range(self.NEW_PINS):
                pin[0] = await page.call("regenerate_remote_pin")
                await asyncio.sleep(0.25)
                if program.proc.poll() is not None:
                    self.fail("the program ended: " + program.stderr_text()[-3000:])
        finally:
            done.set()
            await asyncio.gather(*phones)
        self.assertGreater(paired[0], 0, "no phone ever paired")
        await page.invoke("quit_application")


class WrongPinsForADay(unittest.TestCase):
    """24 wrong PINs within a day, here from five devices that paired before (which the limit by the minute in all
    spares): from then on nobody pairs, the right PIN included; the page is told once and the log names the
    addresses; a new PIN from the page lets a phone pair again."""

    def test_pairing_stops_until_a_new_pin(self):
        program = Program()
        try:
            asyncio.run(self.body(program))
        finally:
            program.close()

    async def body(self, program):
        page = await Page.open(program)
        status = await page.running_status()
        self.assertIsNotNone(status, "the phone server did not start")
        port, pin = status["port"], status["pin"]
        wrong = "000000" if pin != "000000" else "000001"
        devices = ["127.0.5.%d" % (i + 1) for i in range(6)]

        async def answer(device, code):
            return await first_answer(port, device, {"type": "hello", "pin": code})

        self.assertEqual(await try_wrong_pins_for_a_day(port, pin, devices), ["bad-pin"] * 24)
        locked = {"ok": False, "reason": "locked", "type": "auth"}
        self.assertEqual(await answer(devices[5], pin), locked)
        told = await page.event("remote-input:pairing-stopped", 0)
        self.assertEqual(told, {"message": "有设备反复输入错误的配对码，手机远程输入已暂停配对，正确的配对码也不再接受。"
                                           "请点击“重新生成配对码”，再在手机上输入新的配对码。"})
        self.assertTrue(program.log_reaches("已达 24 次（最后一次来自 %s）" % devices[4], 1))
        self.assertIn("[remote-input] 配对已停用（错误的配对码过多，需在电脑上重新生成配对码），已拒绝：来自 %s:" % devices[5],
                      program.log())
        self.assertEqual(await answer(devices[5], wrong), locked)

        seen = len([1 for name, _ in page.events if name == "remote-input:running"])
        new_pin = await page.call("regenerate_remote_pin")
        event = await page.event("remote-input:running", seen)
        self.assertEqual((event["running"], event["pin"]), (True, new_pin))
        port = event["port"]  # the system chose the port again
        self.assertEqual(await answer(devices[5], new_pin), {"ok": True, "type": "auth"})
        # The events reach the page in order: by the restart's, the notice had come once.
        self.assertEqual(len([1 for name, _ in page.events if name == "remote-input:pairing-stopped"]), 1)


class WrongPinsThroughACrash(unittest.TestCase):
    """24 wrong PINs, then the program is killed and started again on the same folders: the right PIN is still
    refused (the count is kept beside the PIN, owner only), until a new PIN from the page lets a phone pair."""

    def test_a_crash_gives_no_fresh_day(self):
        first = Program()
        again = None
        try:
            asyncio.run(self.guess(first))
            first.proc.kill()  # as a crash: nothing of an orderly end runs
            first.proc.wait(30)
            again = Program(folder=first.dir)
            asyncio.run(self.after_the_restart(again))
        finally:
            if again:
                again.close()
            first.close()

    async def guess(self, program):
        page = await Page.open(program)
        status = await page.running_status()
        self.assertIsNotNone(status, "the phone server did not start")
        devices = ["127.0.6.%d" % (i + 1) for i in range(6)]
        self.assertEqual(await try_wrong_pins_for_a_day(status["port"], status["pin"], devices), ["bad-pin"] * 24)

    async def after_the_restart(self, program):
        page = await Page.open(program)
        status = await page.running_status()
        self.assertIsNotNone(status, "the phone server did not start again")
        self.assertEqual(await first_answer(status["port"], "127.0.6.9", {"type": "hello", "pin": status["pin"]}),
                         {"ok": False, "reason": "locked", "type": "auth"})
        pin_files = [os.path.join(top, name) for top, _, names in os.walk(program.dir) for name in names
                     if name == "remote-input-pin.txt"]
        self.assertEqual(len(pin_files), 1, pin_files)
        kept = os.path.join(os.path.dirname(pin_files[0]), "remote-input-wrong-pins.json")
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)

        seen = len([1 for name, _ in page.events if name == "remote-input:running"])
        new_pin = await page.call("regenerate_remote_pin")
        event = await page.event("remote-input:running", seen)
        self.assertEqual((event["running"], event["pin"]), (True, new_pin))
        self.assertEqual(await first_answer(event["port"], "127.0.6.9", {"type": "hello", "pin": new_pin}),
                         {"ok": True, "type": "auth"})


class AConnectFlood(unittest.TestCase):
    """Thousands of TCP connections from one address, each closed at once (so each fails its TLS handshake), add
    a few lines to the log, not two each: the log stays bounded. The server still pairs a phone afterwards."""

    CONNECTIONS = 3000

    def test_the_log_grows_by_a_few_lines(self):
        program = Program()
        try:
            async def body():
                page = await Page.open(program)
                status = await page.running_status()
                self.assertIsNotNone(status, "the phone server did not start")
                before = os.path.getsize(program.log_path)
                for _ in range(self.CONNECTIONS):
                    with socket.create_connection(("127.0.0.1", status["port"]), timeout=10):
                        pass
                ws = await paired_phone(status["port"], status["pin"], "127.0.0.91")
                await ws.close()
                await page.invoke("quit_application")
                self.assertEqual(program.proc.wait(60), 0)
                grown = os.path.getsize(program.log_path) - before
                # 1 MB for 100,000 connections at most: here a thirtieth of that.
                self.assertLess(grown, 1024 * 1024 * self.CONNECTIONS // 100000, program.log()[-4000:])
                self.assertEqual(program.log().count("[remote-input] 收到 TCP 连接，来自 127.0.0.1:"), 1)
            asyncio.run(body())
        finally:
            program.close()


class QuitRacingAReleasedPhoneStart(unittest.TestCase):
    """A paired phone's start waits on the session check when the program is quit, and the check's answer (an
    active account) lands 0 to 40 ms after the quit, so that the start goes on while the program ends. Each round
    ends with status 0 and with nothing from the sanitizers on standard error (the sanitizer build)."""

    ROUNDS = int(os.environ.get("QM_QUIT_RACE_ROUNDS", "15"))

    def test_quit_while_the_check_is_answered(self):
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                self.one_round(0.01 * (round_ % 5))

    def one_round(self, answer_delay):
        service = StalledAccountService()
        program = Program(service, attempt_seconds=60, keep_stderr=True)
        phones = None
        try:
            async def body():
                nonlocal phones
                page = await Page.open(program)
                status = await page.running_status()
                self.assertIsNotNone(status, "the phone server did not start")
                phones = HeldPhones(status["port"], status["pin"], start=True)
                self.assertEqual(phones.next_line(), 'paired {"ok":true,"type":"auth"}')
                self.assertTrue(service.checks_reach(1), "the phone's start did not reach the account service")
                await page.invoke("quit_application")
                # The moment the answer lands is what each round varies.
                time.sleep(answer_delay)
                service.release()
            asyncio.run(body())
            program_fixture.assert_ends_cleanly(self, program)
        finally:
            if phones:
                phones.close()
            program.close()
            service.close()


if __name__ == "__main__":
    enter_private_namespace()
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
