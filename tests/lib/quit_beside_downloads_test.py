#!/usr/bin/python3
"""The quit while many update downloads are under way or queued: 20 pages each ask for 16 downloads of an update
from a feed on 127.0.0.1 (HTTPS with a certificate made by openssl, trusted through SSL_CERT_FILE) that sends the
file a little at a time. Once the first download reaches the feed, a page quits the program. Every round ends
with status 0 within seconds and with nothing from the sanitizers on standard error; when the program waited for
all its work to end, no half download is left beside the program file.

Usage: quit_beside_downloads_test.py <quillmate>
"""
import asyncio
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_fixture  # noqa: E402

PROGRAM = None
PAGES = 20
CALLS_PER_PAGE = 16


class SlowFeed:
    """The update feed: the release manifest, and a file of 10 MB sent 1 KB every 100 ms."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "feed.pem")
        key = os.path.join(folder, "feed-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.downloads = 0
        self.lock = threading.Lock()
        self.ending = threading.Event()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.endswith(".json"):
                    body = json.dumps({"version": "99.0.0", "url": "https://%s/quillmate-update" % feed.host,
                                       "signature": "c2lnbmF0dXJl"}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                with feed.lock:
                    feed.downloads += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(10 * 1024 * 1024))
                self.end_headers()
                try:
                    while not feed.ending.wait(0.1):
                        self.wfile.write(b"u" * 1024)
                        self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 512
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.host = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def downloads_seen(self):
        with self.lock:
            return self.downloads

    def close(self):
        self.ending.set()
        self.server.shutdown()
        self.server.server_close()


class QuitBesideQueuedDownloads(unittest.TestCase):
    ROUNDS = int(os.environ.get("QM_QUIT_DOWNLOADS_ROUNDS", "10"))

    def test_quit_while_downloads_run_and_wait(self):
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                self.one_round()

    def one_round(self):
        folder = tempfile.mkdtemp(prefix="quit-downloads-")
        feed = SlowFeed(folder)
        target = os.path.join(folder, "install", "quillmate")
        os.makedirs(os.path.dirname(target))
        with open(target, "w") as f:
            f.write("the installed program")
        # The updater downloads nothing without a key to check the update with: a key of the test's own (its
        # public key file, base64 as a build carries it).
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(folder, "update.pub"),
                        "-s", os.path.join(folder, "update.key")], check=True, capture_output=True)
        with open(os.path.join(folder, "update.pub"), "rb") as f:
            public_key = base64.b64encode(f.read()).decode()
        program = program_fixture.Program(PROGRAM, env={
            "QUILLMATE_UPDATE_HOST": feed.host, "SSL_CERT_FILE": feed.cert, "QUILLMATE_UPDATE_TARGET": target,
            "QUILLMATE_UPDATE_PUBLIC_KEY": public_key,
        }, keep_stderr=True, prefix="quit-downloads-program-")
        try:
            async def body():
                pages = [await program_fixture.Page.open(program) for _ in range(PAGES)]
                found = await pages[0].call("app_check_update_with_channel", {"timeoutMs": 20000})
                self.assertEqual(found["version"], "99.0.0")
                for page in pages:
                    for _ in range(CALLS_PER_PAGE):
                        await page.invoke("plugin:updater|download_and_install", {"rid": found["rid"]})
                end = time.time() + 30
                while feed.downloads_seen() == 0 and time.time() < end:
                    await asyncio.sleep(0.02)
                self.assertGreater(feed.downloads_seen(), 0, "no download reached the feed; log:\n" + program.log()[-4000:])
                await pages[0].invoke("quit_application")
            asyncio.run(body())
            program_fixture.assert_ends_cleanly(self, program)
            # A download still running when the wait ran out ends with the process (and the next check of the
            # updater removes its half download); one that ended in time leaves nothing.
            if "[shutdown] not ended after" not in program.log():
                self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["quillmate"], program.log()[-3000:])
        finally:
            program.close()
            feed.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
