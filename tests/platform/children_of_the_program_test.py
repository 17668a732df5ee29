#!/usr/bin/python3
"""What a program started by quillmate holds: the real program runs with its page bridge and its phone server
listening, a page connected over the bridge's WebSocket, another bridge connection and a phone's TCP connection
open, and a link opened from the page. The `xdg-open` it starts is a fake on PATH that lists the descriptors it was
started with: it holds its three standard streams, on /dev/null, and none of the program's sockets or files.

Usage: children_of_the_program_test.py <quillmate>
"""
import asyncio
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import program_fixture  # noqa: E402

PROGRAM = None


class ALinkOpenedWhileTheServersHoldConnections(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="children-bin-")
        shutil.copy(os.path.join(HERE, "..", "support", "list_descriptors.py"), os.path.join(self.bin, "xdg-open"))
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.listing = os.path.join(self.bin, "descriptors.txt")
        files = {"roaming/Quillmate/preferences.json": {"remoteInputEnabled": True, "remoteInputPort": 0}}
        env = {"PATH": self.bin + ":/usr/bin:/bin", "QM_TEST_DESCRIPTOR_LIST": self.listing,
               "QUILLMATE_REMOTE_BIND": "127.0.0.1", "QUILLMATE_LOCAL_IPS": "127.0.0.1"}
        self.program = program_fixture.Program(PROGRAM, files, env, prefix="children-of-the-program-")

    def tearDown(self):
        self.program.close()
        shutil.rmtree(self.bin, ignore_errors=True)

    def test_the_opener_gets_only_its_standard_streams(self):
        async def body():
            page = await program_fixture.Page.open(self.program)
            status = await page.call("get_remote_input_status")
            seen = 0
            while not status["running"]:
                event = await page.event("remote-input:running", seen, 60)
                self.assertIsNotNone(event, "the phone server did not start")
                seen += 1
                status = await page.call("get_remote_input_status")
            # A phone's connection, accepted by the server (the log names it), and one more to the bridge.
            phone = socket.create_connection(("127.0.0.1", status["port"]), timeout=10)
            bridge = socket.create_connection(("127.0.0.1", self.program.bridge_port), timeout=10)
            try:
                self.assertTrue(self.program.log_reaches("收到 TCP 连接", 1), "the phone server took no connection")
                await page.call("plugin:opener|open_url", {"url": "https://example.test/help"})
                end = time.time() + 60
                while not os.path.exists(self.listing) and time.time() < end:
                    await asyncio.sleep(0.05)
                self.assertTrue(os.path.exists(self.listing), "the fake xdg-open did not run")
                with open(self.listing) as f:
                    listed = f.read()
                self.assertEqual(listed, "0 /dev/null\n1 /dev/null\n2 /dev/null\n")
            finally:
                phone.close()
                bridge.close()
                await page.ws.close()
        asyncio.run(body())


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
