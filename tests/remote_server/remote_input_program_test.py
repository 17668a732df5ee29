#!/usr/bin/python3
"""The phone server inside the running program, driven as the settings page drives it (over the page bridge) while
phones are connected: a paired phone and a connection that never sent its hello stay open while a new PIN is made,
remote input is switched off, its port is changed and the program is quit. Each of these ends both connections;
the program keeps running (and listens again with the new PIN and on the new port) until the quit, which ends it
with status 0. The page addresses shown are those the server listens on.

When the machine allows a private network namespace, the program runs in one whose loopback also carries the
private address 10.0.0.5, so that a private address can really be listened on; otherwise no private address can be.

Usage: remote_input_program_test.py <quillmate>
"""
import asyncio
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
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


class Program:
    """The program with private folders and the phone server switched on (port chosen by the system)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="remote-input-program-")
        for sub in ("roaming/Quillmate", "local", "config", "run", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        with open(os.path.join(self.dir, "roaming/Quillmate/preferences.json"), "w") as f:
            json.dump({"remoteInputEnabled": True, "remoteInputPort": 0}, f)
        env = {
            "APPDATA": self.dir + "/roaming", "LOCALAPPDATA": self.dir + "/local",
            "XDG_CONFIG_HOME": self.dir + "/config", "XDG_RUNTIME_DIR": self.dir + "/run",
            "HOME": self.dir + "/home", "TMPDIR": self.dir + "/tmp", "PATH": "/usr/bin:/bin",
            "QUILLMATE_LOCAL_IPS": HELD + "," + ABSENT,
            "QUILLMATE_REMOTE_BIND": "127.0.0.1," + HELD,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.log_path = self.dir + "/local/Quillmate/Logs/quillmate.log"
        self.proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        end = time.time() + 60
        self.bridge_port = self.token = None
        while time.time() < end and self.token is None:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            m = re.search(r"main window page: http://127\.0\.0\.1:(\d+)/\S*qm-token=([A-Za-z0-9_\-]+)", line)
            if m:
                self.bridge_port, self.token = int(m.group(1)), m.group(2)
        assert self.token, "the program did not print its page address"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_reaches(self, fragment, count, timeout=10):
        """Waits until the log holds the fragment `count` times."""
        end = time.time() + timeout
        while self.log().count(fragment) < count:
            if time.time() > end:
                return False
            time.sleep(0.02)
        return True

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Page:
    """The main window's page on the bridge: command calls, and the events it receives meanwhile."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.events = []

    @classmethod
    async def open(cls, program):
        ws = await websockets.connect("ws://127.0.0.1:%d/ipc?token=%s" % (program.bridge_port, program.token),
                                      origin="http://127.0.0.1:%d" % program.bridge_port, max_size=2 ** 24)
        return cls(ws)

    async def _frame(self, timeout):
        frame = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        if frame.get("type") == "event":
            self.events.append((frame["event"], frame["payload"]))
        return frame

    async def invoke(self, cmd, args=None):
        """Sends a call without waiting for its answer; its id."""
        call_id = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"type": "invoke", "id": call_id, "cmd": cmd, "args": args or {}}))
        return call_id

    async def call(self, cmd, args=None, timeout=30):
        call_id = await self.invoke(cmd, args)
        end = time.time() + timeout
        while True:
            frame = await self._frame(max(0.01, end - time.time()))
            if frame.get("type") == "response" and frame.get("id") == call_id:
                assert frame["ok"], frame
                return frame["result"]

    async def event(self, name, seen, timeout=30):
        """The first event of that name after the first `seen` of them."""
        end = time.time() + timeout
        while True:
            matching = [p for n, p in self.events if n == name]
            if len(matching) > seen:
                return matching[seen]
            try:
                await self._frame(max(0.01, end - time.time()))
            except asyncio.TimeoutError:
                return None

    async def running_status(self, timeout=60):
        """The status once a server runs."""
        end = time.time() + timeout
        while time.time() < end:
            status = await self.call("get_remote_input_status")
            if status["running"]:
                return status
            await asyncio.sleep(0.1)
        return None


class HeldPhones:
    """A paired phone and a connection waiting for its hello (held_phones.py)."""

    def __init__(self, port, pin):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "held_phones.py"), str(port), pin, "60"],
                                     stdout=subprocess.PIPE, text=True)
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


class PhonesConnectedWhileTheServerStops(unittest.TestCase):
    def setUp(self):
        self.program = Program()

    def tearDown(self):
        self.program.close()

    def test_new_pin_switch_off_port_change_and_quit(self):
        async def body():
            page = await Page.open(self.program)
            status = await page.running_status()
            self.assertIsNotNone(status, "the phone server did not start")
            port, pin = status["port"], status["pin"]
            started = self.program.log().count("[remote-input] server started on port")

            def connect_phones():
                phones = HeldPhones(port, pin)
                self.assertEqual(phones.next_line(), 'paired {"ok":true,"type":"auth"}')
                self.assertEqual(phones.next_line(), "waiting")
                return phones

            def both_closed(phones):
                self.assertEqual(sorted([phones.next_line(), phones.next_line()]),
                                 ["paired closed", "waiting closed"])
                phones.close()

            prefs = await page.call("get_settings")
            actions = ["a new PIN", "remote input off", "another port", "quit"]
            for action in actions:
                with self.subTest(action=action):
                    phones = connect_phones()
                    running_events = len([1 for n, _ in page.events if n == "remote-input:running"])
                    if action == "a new PIN":
                        new_pin = await page.call("regenerate_remote_pin")
                        self.assertNotEqual(new_pin, pin)
                        pin = new_pin
                    elif action == "remote input off":
                        prefs["remoteInputEnabled"] = False
                        await page.call("set_settings", {"prefs": prefs})
                        off = await page.event("remote-input:running", running_events)
                        self.assertEqual(off, {"running": False})
                        self.assertTrue(refused(port), "the port is still served with remote input off")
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
                        self.assertEqual(self.program.proc.wait(60), 0)
                        return
                    if phones:
                        both_closed(phones)
                    # It listens again, with the PIN and on the port now set (the next round pairs there; with
                    # port 0 the system chooses one each time).
                    event = await page.event("remote-input:running", running_events)
                    self.assertIsNotNone(event, "the server did not start again")
                    self.assertEqual((event["running"], event["pin"]), (True, pin))
                    if prefs["remoteInputPort"]:
                        self.assertEqual(event["port"], prefs["remoteInputPort"])
                    port = event["port"]
                    started += 1
                    self.assertTrue(self.program.log_reaches("[remote-input] server started on port", started))
                    self.assertIsNone(self.program.proc.poll(), "the program ended")
        asyncio.run(body())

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


if __name__ == "__main__":
    enter_private_namespace()
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
