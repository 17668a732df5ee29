#!/usr/bin/python3
"""A full disk as the user meets it: the real program keeps its settings and data folders on a small tmpfs (mounted
in a private mount namespace, `unshare -m`, so nothing outside this test sees it), which is filled to its last
byte once the program has started. A hot word added on the page and the workspace's action keywords saved are
refused with the Chinese sentence for a full disk; the system's English ("No space left on device") is in the log
(kept on another disk) and nowhere in the page's answers. Once space is freed, the same hot word is added.

Usage: full_disk_program_test.py <quillmate>   (run as root: the tmpfs needs a mount)
"""
import asyncio
import errno
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import program_fixture  # noqa: E402

PROGRAM = None
INSIDE = os.environ.get("QM_TEST_PRIVATE_MOUNTS") == "1"
FULL_DISK = "磁盘空间不足，没能保存，请清理出一些磁盘空间后再试。"


def fill(folder):
    """Writes one file until the file system has no byte left; its path."""
    path = os.path.join(folder, "filler.bin")
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(chunk) == 1:
                    return path
                chunk = chunk[: len(chunk) // 2]


class AFullDisk(unittest.TestCase):
    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="full-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", self.mount], check=True)
        self.program = program_fixture.Program(PROGRAM, env={"APPDATA": self.mount}, prefix="full-disk-program-")

    def tearDown(self):
        self.program.close()
        subprocess.run(["umount", self.mount])
        os.rmdir(self.mount)

    def test_a_save_on_a_full_disk_is_refused_in_chinese(self):
        async def refusal(page, cmd, args):
            call_id = await page.invoke(cmd, args)
            frame = await page.answer(call_id, 30)
            self.assertIsNotNone(frame, cmd + " was not answered")
            self.assertFalse(frame["ok"], frame)
            return frame["error"]

        async def body():
            page = await program_fixture.Page.open(self.program)
            keywords = await page.call("medical_action_keywords_load")
            filler = fill(self.mount)
            for cmd, args in (("add_vocab", {"phrase": "水光针", "note": None}),
                              ("medical_action_keywords_save", {"items": keywords})):
                error = await refusal(page, cmd, args)
                self.assertIn(FULL_DISK, error, cmd)
                self.assertNotIn("No space", error, cmd)
                self.assertNotIn("failed", error, cmd)
            self.assertTrue(self.program.log_reaches("No space left on device", 2), self.program.log()[-3000:])
            os.remove(filler)
            entry = await page.call("add_vocab", {"phrase": "水光针", "note": None})
            self.assertEqual(entry["phrase"], "水光针")
            await page.ws.close()
        asyncio.run(body())


def main():
    global PROGRAM
    PROGRAM = sys.argv[1]
    if not INSIDE:
        # Again in a mount namespace of its own, where the tmpfs is private to this test.
        env = dict(os.environ, QM_TEST_PRIVATE_MOUNTS="1")
        done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
        sys.exit(done.returncode)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
