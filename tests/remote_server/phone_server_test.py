#!/usr/bin/python3
"""The phone server on the network, against test phones: TLS versions and the certificate with openssl, the routes
over HTTP/1.1 and HTTP/2 (prior knowledge), pairing and lock-out from several 127.x addresses, Origin and Host,
caps and time-outs under a flood and a slow client, and the phone session with a scripted dictation.

Usage: phone_server_test.py <phone_server_harness>
"""
import asyncio
import base64
import http.client
import json
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from phone_client import receive_until, tls_context  # noqa: E402

HARNESS = None
PIN = "123456"
# How long a test waits for an event it needs at most (the harness runs under the sanitizers, on a busy machine).
PATIENCE = 30


class Harness:
    """The server with a scripted dictation; its output lines are collected."""

    def __init__(self, *args, data_dir=None):
        self.dir = data_dir or tempfile.mkdtemp(prefix="phone-server-")
        cmd = [HARNESS, "--data-dir", self.dir, "--pin", PIN] + list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line(15)
        assert first and first.startswith("PORT "), first
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout=PATIENCE):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self.seen.append(line)
        return line

    def wait_for(self, prefix, timeout=PATIENCE):
        end = time.time() + timeout
        while time.time() < end:
            line = self.next_line(max(0.01, end - time.time()))
            if line is not None and line.startswith(prefix):
                return line
        return None

    def ask(self, command, answer_prefix):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait_for(answer_prefix)

    def stats(self):
        parts = self.ask("stats", "STATS ").split()
        return {"connections": int(parts[1]), "paired": int(parts[2]), "global_failures": int(parts[3]),
                "audio_messages": int(parts[4])}

    def dictation(self, running, timeout=PATIENCE):
        """The scripted dictation's state ("DICTATION <running> <owner>") once its running flag is `running`; the
        last state seen when that does not happen in time."""
        end = time.time() + timeout
        while True:
            line = self.ask("dictation", "DICTATION ")
            if line is None or line.split()[1] == running or time.time() > end:
                return line
            time.sleep(0.02)

    def release(self):
        """Lets a held begin go on (--hold-begin), and every later one."""
        if self.proc.poll() is None:
            self.proc.stdin.write("release\n")
            self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask("quit", "STOPPED")
            except (BrokenPipeError, AttributeError):
                pass
            self.proc.wait(10)


def https_get(port, method, path, src="127.0.0.1"):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=10,
                                       source_address=(src, 0))
    conn.request(method, path)
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res, body


async def phone(port, src="127.0.0.1", origin=None):
    uri = "wss://localhost:%d/ws" % port
    kwargs = {"ssl": tls_context(), "local_addr": (src, 0), "max_size": 2 ** 20, "open_timeout": 10}
    if origin:
        kwargs["origin"] = origin
    return await websockets.connect(uri, **kwargs)


async def hello(port, pin, src="127.0.0.1"):
    """A connection's first message; the server's answer (None when it closed without one)."""
    ws = await phone(port, src)
    await ws.send(json.dumps({"type": "hello", "pin": pin, "prefer": "toggle"}))
    try:
        answer = json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        answer = None
    return ws, answer


async def paired_phone(port, src="127.0.0.1"):
    ws, answer = await hello(port, PIN, src)
    assert answer == {"ok": True, "type": "auth"}, answer
    return ws


def status(kind):
    return lambda message: message.get("type") == "status" and message.get("kind") == kind


def result(message):
    return message.get("type") == "result"


async def until_status(ws, kind, seconds=PATIENCE):
    """Reads until a status of `kind` arrives (True) or the time is up or the connection closes (False)."""
    got = await receive_until(ws, status(kind), seconds)
    return bool(got) and status(kind)(got[-1])


async def heard_before_its_own_start(ws):
    """What a phone that dictates nothing was sent before it begins a dictation itself: its start's recording
    status comes after every message the server had for it until then."""
    await ws.send(json.dumps({"type": "start"}))
    got = await receive_until(ws, status("recording"))
    assert got and status("recording")(got[-1]), "the phone's own start was not answered: %r" % got
    return got[:-1]


async def read_by_the_server(ws):
    """Returns once the server has read everything the phone sent before: the server answers a ping in its read
    loop, after the messages ahead of it."""
    await asyncio.wait_for(await ws.ping(), PATIENCE)


def raw_upgrade(port, host, origin=None, src="127.0.0.1", receive_buffer=None):
    """A hand-made WebSocket upgrade; the TLS socket and the status line. With receive_buffer, the socket's receive
    buffer is that small (what the phone does not read soon holds up the server's writes)."""
    tls = send_upgrade(port, host, origin, src, receive_buffer)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = tls.recv(4096)
        if not chunk:
            break
        head += chunk
    return tls, head.split(b"\r\n", 1)[0].decode()


def send_upgrade(port, host, origin=None, src="127.0.0.1", receive_buffer=None):
    """The TLS socket of a hand-made WebSocket upgrade, sent but not answered yet."""
    sock = socket.socket()
    sock.settimeout(10)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((src, 0))
    sock.connect(("127.0.0.1", port))
    tls = tls_context().wrap_socket(sock, server_hostname="localhost")
    key = base64.b64encode(os.urandom(16)).decode()
    request = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (host, key))
    if origin:
        request += "Origin: %s\r\n" % origin
    tls.sendall((request + "\r\n").encode())
    return tls


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    n = len(payload)
    if n < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return header + mask + data


def peer_closed(sock):
    """True once the server has closed the connection (a read gives end of stream or fails)."""
    sock.settimeout(0.05)
    try:
        return sock.recv(1) == b""
    except (socket.timeout, ssl.SSLWantReadError):
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(None)


def run(coro):
    return asyncio.run(coro)


class TlsAndCertificate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def s_client(self, *args):
        cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.server.port, "-servername", "localhost"]
        return subprocess.run(cmd + list(args), input="", capture_output=True, text=True, timeout=20)

    def test_tls_12_and_13_accepted_11_refused_no_alpn(self):
        for flag, name in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
            out = self.s_client(flag, "-alpn", "h2,http/1.1")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(name, out.stdout)
            self.assertIn("No ALPN negotiated", out.stdout)
        out = self.s_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        self.assertNotEqual(out.returncode, 0)
        self.assertNotIn("Cipher is ECDHE", out.stdout)

    def test_certificate_fields(self):
        der = os.path.join(self.server.dir, "remote-cert-v4.der")
        text = subprocess.run(["openssl", "x509", "-inform", "der", "-in", der, "-noout", "-text", "-nameopt", "utf8"],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("Subject: CN=青禾智语输入法 Remote Input, O=青禾智语输入法\n", text)
        self.assertIn("Issuer: CN=青禾智语输入法 Remote Input, O=青禾智语输入法\n", text)
        self.assertIn("Public Key Algorithm: id-ecPublicKey", text)
        self.assertIn("NIST CURVE: P-256", text)
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertIn("Not Before: Jan  1 00:00:00 1975 GMT", text)
        self.assertIn("Not After : Jan  1 00:00:00 4096 GMT", text)
        self.assertIn("DNS:localhost, IP Address:127.0.0.1", text)
        self.assertRegex(text, r"X509v3 Key Usage: critical\s+Digital Signature\n")
        self.assertRegex(text, r"X509v3 Extended Key Usage: \s+TLS Web Server Authentication\n")
        self.assertNotIn("Basic Constraints", text)
        with open(os.path.join(self.server.dir, "remote-cert-sans-v4.txt"), "rb") as f:
            self.assertEqual(f.read(), b"localhost\n127.0.0.1")
        # The server presents exactly this certificate.
        pem = ssl.get_server_certificate(("127.0.0.1", self.server.port))
        with open(der, "rb") as f:
            self.assertEqual(ssl.PEM_cert_to_DER_cert(pem), f.read())

    def test_routes_over_http1(self):
        port = self.server.port
        table = [
            ("GET", "/", 200, "text/html; charset=utf-8"), ("GET", "/?x=1", 200, "text/html; charset=utf-8"),
            ("GET", "/app.js", 200, "application/javascript; charset=utf-8"),
            ("GET", "/style.css", 200, "text/css; charset=utf-8"), ("GET", "/icon.png", 200, "image/png"),
            ("GET", "/mic.png", 200, "image/png"), ("GET", "/done.png", 200, "image/png"),
            ("GET", "/cert.cer", 200, "application/x-x509-ca-cert"),
            ("GET", "/cert.mobileconfig", 200, "application/x-apple-aspen-config"),
            ("GET", "/index.html", 404, None), ("GET", "/ws/", 404, None), ("GET", "/cert", 404, None),
            ("POST", "/", 405, None), ("PUT", "/app.js", 405, None),
        ]
        bodies = {}
        for method, path, status, ctype in table:
            res, body = https_get(port, method, path)
            self.assertEqual(res.status, status, (method, path))
            self.assertEqual(res.getheader("Content-Type"), ctype, (method, path))
            self.assertEqual(int(res.getheader("Content-Length")), len(body), (method, path))
            if status == 405:
                self.assertEqual(res.getheader("Allow"), "GET, HEAD")
            if status != 200:
                self.assertEqual(body, b"")
            bodies[(method, path)] = body
        res, body = https_get(port, "HEAD", "/app.js")
        self.assertEqual(res.status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(int(res.getheader("Content-Length")), len(bodies[("GET", "/app.js")]))
        page = bodies[("GET", "/")].decode()
        self.assertIn('<html lang="zh-CN">\r\n', page)
        self.assertIn('window.__WL_LANG__ = "zh-CN";', page)
        with open(os.path.join(self.server.dir, "remote-cert-v4.der"), "rb") as f:
            cert = f.read()
        self.assertEqual(bodies[("GET", "/cert.cer")], cert)
        profile = bodies[("GET", "/cert.mobileconfig")].decode()
        self.assertIn("<data>%s</data>" % base64.b64encode(cert).decode(), profile)
        self.assertEqual(profile.count("\n"), 2)
        for name, size in (("/icon.png", (128, 128)), ("/mic.png", (200, 200)), ("/done.png", (203, 200))):
            png = bodies[("GET", name)]
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack("!II", png[16:24]), size)
            self.assertEqual(png[25], 6)  # RGBA

    def test_http2_with_prior_knowledge(self):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        tls = tls_context().wrap_socket(sock, server_hostname="localhost")
        self.assertIsNone(tls.selected_alpn_protocol())
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "localhost")],
                          end_stream=True)
        conn.send_headers(3, [(":method", "HEAD"), (":path", "/app.js"), (":scheme", "https"),
                              (":authority", "localhost")], end_stream=True)
        conn.send_headers(5, [(":method", "GET"), (":path", "/nothing"), (":scheme", "https"),
                              (":authority", "localhost")], end_stream=True)
        tls.sendall(conn.data_to_send())
        headers, bodies, ended = {}, {1: b"", 3: b"", 5: b""}, set()
        while len(ended) < 3:
            data = tls.recv(65536)
            self.assertTrue(data, "the server closed the HTTP/2 connection")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    headers[event.stream_id] = dict((k.decode(), v.decode()) for k, v in event.headers)
                elif isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
            tls.sendall(conn.data_to_send())
        self.assertEqual(headers[1][":status"], "200")
        self.assertEqual(headers[1]["content-type"], "text/html; charset=utf-8")
        res, page = https_get(self.server.port, "GET", "/")
        self.assertEqual(bodies[1], page)
        self.assertEqual(headers[3][":status"], "200")
        self.assertEqual(bodies[3], b"")
        self.assertEqual(headers[5][":status"], "404")
        tls.close()


class CertificateFiles(unittest.TestCase):
    def test_reused_byte_for_byte_and_corrupt_file_replaced(self):
        data = tempfile.mkdtemp(prefix="phone-cert-")
        names = ["remote-cert-v4.der", "remote-key-v4.der", "remote-cert-sans-v4.txt"]

        def files():
            out = {}
            for n in names:
                with open(os.path.join(data, n), "rb") as f:
                    out[n] = f.read()
            return out

        first = Harness(data_dir=data)
        before = files()
        first.close()
        second = Harness(data_dir=data)
        self.assertEqual(files(), before)
        self.assertEqual(ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(("127.0.0.1", second.port))),
                         before["remote-cert-v4.der"])
        second.close()
        with open(os.path.join(data, "remote-cert-v4.der"), "wb") as f:
            f.write(before["remote-cert-v4.der"][:100])
        third = Harness(data_dir=data)
        after = files()
        self.assertNotEqual(after["remote-cert-v4.der"], before["remote-cert-v4.der"])
        self.assertEqual(ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(("127.0.0.1", third.port))),
                         after["remote-cert-v4.der"])
        third.close()
        shutil.rmtree(data)


class Pairing(unittest.TestCase):
    def setUp(self):
        self.server = Harness()

    def tearDown(self):
        self.server.close()

    def test_per_address_lockout(self):
        async def body():
            port = self.server.port
            for _ in range(5):
                ws, answer = await hello(port, "000000", "127.0.0.2")
                self.assertEqual(answer, {"ok": False, "reason": "bad-pin", "type": "auth"})
                await asyncio.wait_for(ws.wait_closed(), PATIENCE)
            ws, answer = await hello(port, PIN, "127.0.0.2")
            self.assertEqual(answer, {"ok": False, "reason": "locked", "type": "auth"})
            ws, answer = await hello(port, PIN, "127.0.0.3")
            self.assertEqual(answer, {"ok": True, "type": "auth"})
            await ws.close()
        run(body())

    def test_global_limit_spares_a_phone_that_paired_before(self):
        async def body():
            port = self.server.port
            owner = await paired_phone(port, "127.0.0.50")
            await owner.close()
            answers = []
            for i in range(20):  # four guesses each from five addresses
                ws, answer = await hello(port, "%06d" % i, "127.0.1.%d" % (i // 4 + 1))
                answers.append(answer["reason"])
            self.assertEqual(answers[:19], ["bad-pin"] * 19)
            self.assertEqual(answers[19], "locked")
            ws, answer = await hello(port, PIN, "127.0.2.9")
            self.assertEqual(answer, {"ok": False, "reason": "locked", "type": "auth"})
            ws, answer = await hello(port, PIN, "127.0.0.50")
            self.assertEqual(answer, {"ok": True, "type": "auth"})
            await ws.close()
        run(body())

    def test_wrong_first_messages(self):
        async def body():
            port = self.server.port
            ws = await phone(port)
            await ws.send(json.dumps({"type": "start"}))
            self.assertEqual(json.loads(await ws.recv()), {"ok": False, "reason": "bad-pin", "type": "auth"})
            await asyncio.wait_for(ws.wait_closed(), PATIENCE)
            # A binary first message closes without an answer and counts no failure.
            ws = await phone(port)
            await ws.send(b"\x00\x01")
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), PATIENCE)
            # A hello over the size allowed before pairing.
            ws = await phone(port)
            await ws.send(json.dumps({"type": "hello", "pin": PIN, "pad": "x" * 8000}))
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), PATIENCE)
        run(body())
        self.assertEqual(self.server.stats()["global_failures"], 1)

    def test_origin_and_host(self):
        port = self.server.port
        for host, origin, expected in (
                ("localhost:%d" % port, None, "101"),
                ("127.0.0.1:%d" % port, "https://127.0.0.1:%d" % port, "101"),
                ("localhost:%d" % port, "https://localhost:%d" % port, "101"),
                ("localhost:%d" % port, "https://evil.example", "403"),
                ("localhost:%d" % port, "https://localhost:%d" % (port + 1), "403"),
                ("localhost:%d" % port, "http://localhost:%d" % port, "403"),
                ("evil.example:%d" % port, None, "403"),
                ("localhost:%d" % (port + 1), None, "403")):
            tls, status = raw_upgrade(port, host, origin)
            self.assertIn(" %s " % expected, status + " ", (host, origin))
            tls.close()


class CapsAndTimeouts(unittest.TestCase):
    def test_flood_and_slow_clients_leave_the_paired_phone_served(self):
        server = Harness("--max-unpaired", "16", "--request-ms", "1500", "--handshake-ms", "1500",
                         "--pairing-ms", "1500")
        try:
            async def body():
                port = server.port
                owner = await paired_phone(port)
                # 300 plain TCP connections that never speak, and a slow client that sends a byte a second.
                idle = [socket.create_connection(("127.0.0.1", port), source_address=("127.0.3.%d" % (i % 200 + 1), 0))
                        for i in range(300)]
                slow = tls_context().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                                 server_hostname="localhost")
                # A slow client at the TLS level too: a raw connection that sends a byte now and then.
                raw = socket.create_connection(("127.0.0.1", port))
                closed_at = {}
                started = time.time()
                for ch in b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: yes\r\n":
                    try:
                        if "tls" not in closed_at:
                            slow.sendall(bytes([ch]))
                        if "raw" not in closed_at:
                            raw.sendall(b"\x16")
                    except OSError:
                        pass
                    time.sleep(0.2)
                    for name, sock in (("tls", slow), ("raw", raw)):
                        if name not in closed_at and peer_closed(sock):
                            closed_at[name] = time.time() - started
                    if len(closed_at) == 2:
                        break
                self.assertIn("tls", closed_at, "the slow HTTP client was never closed")
                self.assertIn("raw", closed_at, "the slow TLS client was never closed")
                self.assertLess(max(closed_at.values()), 4)
                raw.close()
                # The paired phone still dictates, and a new page load is still answered.
                await owner.send(json.dumps({"type": "start"}))
                # As a user does, the phone speaks once it shows that it records.
                self.assertTrue(await until_status(owner, "recording"), "the paired phone's start never recorded")
                await owner.send(b"\x01\x00" * 160)
                await owner.send(json.dumps({"type": "stop"}))
                got = await receive_until(owner, result)
                self.assertIn({"text": "heard 320 bytes", "type": "result"}, got)
                res, _ = https_get(port, "GET", "/")
                self.assertEqual(res.status, 200)
                # The unpaired flood is bounded: at most the cap stays open.
                stats = server.stats()
                self.assertLessEqual(stats["connections"], 16 + 1)
                for s in idle:
                    s.close()
                slow.close()
                await owner.close()
            run(body())
        finally:
            server.close()

    def test_silent_connections_end(self):
        server = Harness("--pairing-ms", "1000", "--ping-ms", "300", "--silence-ms", "1200")
        try:
            port = server.port
            # No hello: closed after the pairing time, no answer, no failure counted.
            tls, status = raw_upgrade(port, "localhost:%d" % port)
            self.assertIn(" 101 ", status + " ")
            tls.settimeout(5)
            started = time.time()
            data = b""
            try:
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (ssl.SSLError, OSError):
                pass
            self.assertLess(time.time() - started, 3)
            self.assertEqual(data, b"")
            self.assertEqual(server.stats()["global_failures"], 0)

            # Paired, but never answering a ping: closed after the silence limit.
            tls, status = raw_upgrade(port, "localhost:%d" % port)
            tls.sendall(masked_frame(1, json.dumps({"type": "hello", "pin": PIN}).encode()))
            tls.settimeout(5)
            started = time.time()
            pings = 0
            try:
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    pings += chunk.count(b"\x89\x00")
            except (ssl.SSLError, OSError):
                pass
            elapsed = time.time() - started
            self.assertGreater(elapsed, 1.0)
            self.assertLess(elapsed, 3.5)
            self.assertGreaterEqual(pings, 2)
            self.assertIsNotNone(server.wait_for("ended "))

            # A phone whose browser answers pings stays, with no other traffic.
            async def body():
                ws = await paired_phone(port)
                await asyncio.sleep(2.5)
                self.assertTrue(ws.open)
                await ws.close()
            run(body())
        finally:
            server.close()


class PhoneSession(unittest.TestCase):
    def setUp(self):
        self.server = Harness()

    def tearDown(self):
        self.server.close()

    def test_dictation_reaches_only_the_phone_that_began_it(self):
        async def body():
            port = self.server.port
            a = await paired_phone(port, "127.0.0.21")
            b = await paired_phone(port, "127.0.0.22")
            await a.send(json.dumps({"type": "set_insert", "value": False}))
            await a.send(json.dumps({"type": "hello", "pin": PIN}))  # ignored after pairing
            await a.send(json.dumps({"type": "start"}))
            self.assertIsNotNone(self.server.wait_for("begin "))
            sent = 0
            for size in (640, 640, 3, 1, 65536, 65538, 640):
                await a.send(b"\x10\x00" * (size // 2) + (b"\x01" if size % 2 else b""))
                if size % 2 == 0 and 2 <= size <= 65536:
                    sent += size
            # The other phone speaks too, into nobody's dictation.
            await b.send(b"\x20\x00" * 320)
            await a.send(json.dumps({"type": "stop"}))
            got_a = await receive_until(a, status("done"))
            self.assertIn({"insertedChars": None, "kind": "recording", "message": None, "type": "status"}, got_a)
            self.assertIn({"type": "level", "value": 0.25}, got_a)
            self.assertIn({"insertedChars": None, "kind": "transcribing", "message": None, "type": "status"}, got_a)
            heard = "heard %d bytes" % sent
            self.assertIn({"text": heard, "type": "result"}, got_a)
            self.assertIn({"insertedChars": len(heard), "kind": "done", "message": "已填入草稿，请检查后发送。",
                           "type": "status"}, got_a)
            self.assertIn("insert 0", self.server.seen)

            # A cancel ends the next dictation; a phone that leaves mid-dictation cancels it.
            await a.send(json.dumps({"type": "start"}))
            await a.send(json.dumps({"type": "cancel"}))
            got_a = await receive_until(a, status("done"))
            self.assertIn({"insertedChars": None, "kind": "done", "message": "已取消", "type": "status"}, got_a)
            # Past that dictation's lines, so that the next wait finds the next dictation's begin, not this one's.
            self.assertIsNotNone(self.server.wait_for("cancel"))
            await a.send(json.dumps({"type": "start"}))
            self.assertIsNotNone(self.server.wait_for("begin "))
            await a.close()
            self.assertIsNotNone(self.server.wait_for("ended "))
            # Printed once the dictation no longer runs: the other phone's start below begins a dictation of its own.
            self.assertIsNotNone(self.server.wait_for("cancel"))
            # The other phone was told nothing of these dictations.
            self.assertEqual(await heard_before_its_own_start(b), [])
            await b.close()
        run(body())

    def test_a_quick_start_speak_stop_hears_every_frame(self):
        """A phone that speaks and stops right after its start: before the dictation has begun (the begin first
        captures the focus), once it has begun while the begin waits on the network, whenever the begin gets
        there, or before the start's step has even begun (a busy machine). The dictation hears every frame sent
        before the stop, and the stop ends it."""
        cases = [  # how the begin is held (--hold-begin), or the steps (--hold-steps), if they are
            None,
            "before",
            "after",
            "steps",  # everything is read before the start's step gets a thread
        ]
        frames = [b"\x10\x00" * 320, b"\x11\x00" * 32768, b"\x12\x00" * 160]
        heard = {"text": "heard %d bytes" % sum(len(f) for f in frames), "type": "result"}
        for hold in cases:
            with self.subTest(hold=hold):
                self.server.close()
                self.server = Harness(*({None: [], "steps": ["--hold-steps"]}.get(hold, ["--hold-begin", hold])))

                async def body():
                    ws = await paired_phone(self.server.port)
                    try:
                        await ws.send(json.dumps({"type": "start"}))
                        phone_id = self.server.wait_for("begin ").split()[1] if hold != "steps" else None
                        for frame in frames:
                            await ws.send(frame)
                        await ws.send(json.dumps({"type": "stop"}))
                        if hold == "steps":
                            # The server has read the stop before the start's step runs.
                            await read_by_the_server(ws)
                            self.server.proc.stdin.write("release-steps\n")
                            self.server.proc.stdin.flush()
                        if hold == "before":
                            # The stop waits with the audio until the dictation has begun.
                            await read_by_the_server(ws)
                            self.server.release()
                        got = await receive_until(ws, result)
                        self.assertIn(heard, got)
                        self.assertIsNotNone(self.server.wait_for("stop"))
                        if hold == "before":
                            self.assertLess(self.server.seen.index("begun " + phone_id), self.server.seen.index("stop"),
                                            "the stop reached the dictation before it had begun")
                    finally:
                        self.server.release()
                    if hold == "after":
                        self.assertIsNotNone(self.server.wait_for("begin %s over" % phone_id))
                    await ws.close()
                run(body())

    def test_stopping_with_phones_connected(self):
        """A stop ends every session, paired or still waiting for its hello, and the process then ends cleanly
        (the sanitizers end it with another status when a session outlives the server's context)."""
        cases = [  # paired phones, connections that never sent a hello, whether a paired phone is dictating
            (1, 1, False),
            (0, 1, False),
            (1, 0, True),
            (3, 2, True),
        ]
        for paired, waiting, dictating in cases:
            with self.subTest(paired=paired, waiting=waiting, dictating=dictating):
                self.server.close()
                self.server = Harness()

                async def body():
                    port = self.server.port
                    phones = [await paired_phone(port, "127.0.0.%d" % (31 + i)) for i in range(paired)]
                    silent = [await phone(port, "127.0.0.%d" % (41 + i)) for i in range(waiting)]
                    if dictating:
                        await phones[0].send(json.dumps({"type": "start"}))
                        self.assertIsNotNone(self.server.wait_for("begin "))
                    self.assertIsNotNone(self.server.ask("stop", "SERVER STOPPED"))
                    for ws in phones + silent:
                        await asyncio.wait_for(ws.wait_closed(), PATIENCE)
                    if dictating:
                        self.assertIn("cancel", self.server.seen)
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", port), timeout=5).close()
                run(body())
                self.server.close()
                self.assertEqual(self.server.proc.returncode, 0)

    def test_a_stop_does_not_wait_for_a_start_that_waits(self):
        """A start whose begin waits (on the network, say) holds no stop of the server: the stop ends while the
        begin still waits and cancels the dictation the phone began, and the begin that ends later touches nothing
        of the stopped server (the sanitizers would end the process with another status). The same at the end of
        the program, whose lane of steps takes no more work before the server stops: the end's own bound is all it
        waits, and the step, still the lane's, ends later on its lane thread, not on the ending one."""
        cases = [  # what the harness is told, and its answer
            ("stop", "SERVER STOPPED"),
            ("end", "ENDED 0"),  # 0: the step still ran when the bound was over
        ]
        for command, answer in cases:
            with self.subTest(command=command):
                self.server.close()
                self.server = Harness("--hold-begin", "after")

                async def body():
                    ws = await paired_phone(self.server.port)
                    try:
                        await ws.send(json.dumps({"type": "start"}))
                        # The begin has started the dictation and waits (its "begin" line comes before that).
                        phone_id = self.server.wait_for("holding ").split()[1]
                        self.assertEqual(self.server.ask(command, answer.split()[0]), answer,
                                         "the %s waited for the begin" % command)
                        await asyncio.wait_for(ws.wait_closed(), PATIENCE)
                        self.assertIn("cancel", self.server.seen)
                    finally:
                        self.server.release()
                    self.assertIsNotNone(self.server.wait_for("begin %s over" % phone_id))
                run(body())
                self.server.close()
                self.assertEqual(self.server.proc.returncode, 0)

    def test_a_step_that_ends_as_the_harness_ends_is_waited_for(self):
        """A start step under way past the server's stop whose begin answers only once the harness has reached its
        end: the end waits for it, and the step's last reference to the lane goes on the lane's thread while the end
        still holds the lane, so the lane never ends on its own thread (which cannot join itself: the process
        aborted), and nothing of the step goes on into the process's exit."""
        for command, answer in [("stop", "SERVER STOPPED"), ("end", "ENDED 0")]:
            with self.subTest(command=command):
                self.server.close()
                self.server = Harness("--hold-begin", "after", "--late-begin-end")

                async def body():
                    ws = await paired_phone(self.server.port)
                    await ws.send(json.dumps({"type": "start"}))
                    phone_id = self.server.wait_for("begin ").split()[1]
                    self.assertEqual(self.server.ask(command, answer.split()[0]), answer)
                    await asyncio.wait_for(ws.wait_closed(), PATIENCE)
                    return phone_id
                phone_id = run(body())
                self.server.close()  # "quit" releases the begin, which goes on once the harness is at its end
                self.assertEqual(self.server.proc.returncode, 0)
                self.assertIsNotNone(self.server.wait_for("begin %s over" % phone_id),
                                     "the step did not end before the process")

    def test_a_start_that_begins_after_the_stop_ends_its_dictation(self):
        """A start step under way when the server stops, whose begin first waits (as the capture of the focus does)
        and then starts the dictation, begins it after the stop ended the run's phones: the step ends it itself, so
        no dictation is left running for a phone that is gone."""
        self.server.close()
        self.server = Harness("--hold-begin", "before")

        async def body():
            ws = await paired_phone(self.server.port)
            try:
                await ws.send(json.dumps({"type": "start"}))
                phone_id = self.server.wait_for("begin ").split()[1]
                self.assertIsNotNone(self.server.ask("stop", "SERVER STOPPED"))
                await asyncio.wait_for(ws.wait_closed(), PATIENCE)
            finally:
                self.server.release()
            self.assertIsNotNone(self.server.wait_for("begun " + phone_id))
            self.assertIsNotNone(self.server.wait_for("cancel"), "the dictation begun after the stop runs on")
            self.assertEqual(self.server.dictation("0"), "DICTATION 0 " + phone_id)
        run(body())
        self.server.close()
        self.assertEqual(self.server.proc.returncode, 0)

    def test_phone_ids_are_never_given_twice_across_server_runs(self):
        """The first phone of the next server run is not taken for the phone that began the last run's dictation."""
        async def body():
            first = await paired_phone(self.server.port)
            await first.send(json.dumps({"type": "start"}))
            first_id = self.server.wait_for("begin ").split()[1]
            self.server.port = int(self.server.ask("restart", "PORT ").split()[1])
            await asyncio.wait_for(first.wait_closed(), PATIENCE)
            second = await paired_phone(self.server.port)
            await second.send(json.dumps({"type": "start"}))
            second_id = self.server.wait_for("begin ").split()[1]
            self.assertNotEqual(second_id, first_id)
            await second.close()
        run(body())

    def test_an_ending_session_takes_no_more_commands(self):
        """A session ending while a long answer still goes out (its phone reads nothing, so the server's write
        waits) takes no command read meanwhile: a start sent then begins nothing after the session's end step."""
        self.server.close()
        self.server = Harness("--result-bytes", str(5 * 1024 * 1024), "--max-queued-bytes", str(16 * 1024 * 1024))
        port = self.server.port
        tls, status = raw_upgrade(port, "localhost:%d" % port, receive_buffer=4096)
        self.assertIn("101", status)
        try:
            def command(message):
                tls.sendall(masked_frame(0x1, json.dumps(message).encode()))

            command({"type": "hello", "pin": PIN})
            answer = b""
            while b'"auth"' not in answer:
                chunk = tls.recv(4096)
                self.assertTrue(chunk, "closed before the pairing answer")
                answer += chunk
            command({"type": "start"})
            self.assertIsNotNone(self.server.wait_for("begin "))
            # The result is far larger than what the socket buffers take: once it has begun to arrive, its write
            # waits on the phone.
            command({"type": "stop"})
            received = b""
            tls.settimeout(60)  # the result is made slowly in a sanitizer build
            while b"x" * 64 not in received:
                chunk = tls.recv(4096)
                self.assertTrue(chunk, "closed before the result")
                received += chunk
            self.server.proc.stdin.write("stop\n")
            self.server.proc.stdin.flush()
            self.assertIsNotNone(self.server.wait_for("ended "), "the session did not end")
            command({"type": "start"})
            self.assertIsNotNone(self.server.wait_for("SERVER STOPPED"))
            ended_at = next(i for i, line in enumerate(self.server.seen) if line.startswith("ended "))
            self.assertEqual([line for line in self.server.seen[ended_at:] if line.startswith("begin ")], [],
                             "a command read while the session ended reached the dictation")
            self.assertEqual(self.server.dictation("0").split()[1], "0")
        finally:
            tls.close()
        self.server.close()
        self.assertEqual(self.server.proc.returncode, 0)

    def test_a_phones_stop_and_cancel_reach_its_start_that_waits(self):
        """A stop or a cancel from the phone whose start still waits (on the network, say) reaches the dictation
        while the begin waits, which it ends, instead of queueing behind it; after start, start, stop (or five
        starts, then the stop) as well, and none of the starts read before the stop or cancel runs afterwards."""
        cases = [  # starts sent, then the ending
            (1, "stop"),
            (1, "cancel"),
            (2, "stop"),
            (5, "stop"),
            (2, "cancel"),
            (5, "cancel"),
        ]
        for starts, ending in cases:
            with self.subTest(starts=starts, ending=ending):
                self.server.close()
                self.server = Harness("--hold-begin", "after")

                async def body():
                    ws = await paired_phone(self.server.port)
                    try:
                        for _ in range(starts):
                            await ws.send(json.dumps({"type": "start"}))
                        phone_id = self.server.wait_for("begin ").split()[1]
                        await ws.send(json.dumps({"type": ending}))
                        self.assertIsNotNone(self.server.wait_for(ending),
                                             "the %s waited for the starts read before it" % ending)
                    finally:
                        self.server.release()
                    self.assertIsNotNone(self.server.wait_for("begin %s over" % phone_id))
                    # A stop sent now runs in the phone's order, after anything left of those starts.
                    ended_at = len(self.server.seen)
                    await ws.send(json.dumps({"type": "stop"}))
                    self.assertIsNotNone(self.server.wait_for("stop"))
                    self.assertEqual([line for line in self.server.seen[ended_at:] if line.startswith("begin ")], [],
                                     "a start read before the %s ran after it" % ending)
                    await ws.close()
                run(body())

    def test_a_stop_while_a_connection_hands_its_stream_to_the_phone_session(self):
        """The server stops while an upgraded connection gives its stream to the phone session (the moment held
        open by the harness): the stop's close reaches the stream where it now is, and the process ends cleanly
        (the sanitizers end it with another status when the close touches the stream the connection gave away)."""
        self.server.close()
        self.server = Harness("--hold-hand-over")
        tls = send_upgrade(self.server.port, "localhost:%d" % self.server.port)
        try:
            self.assertIsNotNone(self.server.wait_for("HANDING OVER"))
            self.assertIsNotNone(self.server.ask("stop", "SERVER STOPPED"), "the server did not survive its stop")
            tls.settimeout(PATIENCE)
            try:
                while tls.recv(4096):
                    pass
            except OSError:
                pass
        finally:
            tls.close()
        self.server.close()
        self.assertEqual(self.server.proc.returncode, 0)

    def test_refused_start_answers_busy(self):
        self.server.close()
        self.server = Harness("--busy")

        async def body():
            ws = await paired_phone(self.server.port)
            await ws.send(json.dumps({"type": "start"}))
            got = await receive_until(ws, lambda message: message.get("type") == "busy")
            self.assertIn({"reason": "语音识别未配置", "type": "busy"}, got)
            await ws.close()
        run(body())


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main(verbosity=2)
