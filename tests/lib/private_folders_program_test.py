#!/usr/bin/python3
"""The user's files stay private: the real program runs with the umask at 022 over folders an older run left open
(folders 0755, files 0644, as that umask makes them), and is used through its page: settings saved, a hot word
added, a case made from a photo of the user's (0644), a document imported, the error log exported. At start the
older tree is tightened, and every folder the program has under its settings, data (workspace) and log roots is
0700 and every file 0600; the exported log, in a place the user chose, keeps the mode the umask gives (0644), and
the user's own photo and document keep theirs. A folder beside the program's roots is left as it was.

Usage: private_folders_program_test.py <quillmate>
"""
import asyncio
import json
import os
import shutil
import stat
import struct
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import program_fixture  # noqa: E402

PROGRAM = None
IDENTIFIER = "com.tarnwick.quillmate"


def png_bytes():
    """A 2×2 red PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def modes_below(root):
    """Every folder and file below `root` (itself included) with its permission bits, links left out."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name) if name else folder
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                continue
            found[path] = stat.S_IMODE(st.st_mode)
    return found


class AnOlderOpenTreeAndANewRun(unittest.TestCase):
    def setUp(self):
        self.umask = os.umask(0o022)
        # A place of the user's: their photo and document, and where the save dialog of a run without a display
        # points (QUILLMATE_SAVE_FILE).
        self.outside = tempfile.mkdtemp(prefix="private-folders-user-")
        older = {
            "roaming/Quillmate/preferences.json": {},
            "roaming/%s/工作后台/memos.json" % IDENTIFIER: [],
            "local/Quillmate/Logs/quillmate.log": "older run",
            "roaming/another-program/settings.json": {},
        }
        env = {"QUILLMATE_SAVE_FILE": os.path.join(self.outside, "exported.log")}
        self.program = program_fixture.Program(PROGRAM, older, env, prefix="private-folders-")

    def tearDown(self):
        self.program.close()
        shutil.rmtree(self.outside, ignore_errors=True)
        os.umask(self.umask)

    def test_everything_the_program_keeps_is_the_users_alone(self):
        self.run_body(self.outside)

    def run_body(self, outside):
        base = self.program.dir
        photo = os.path.join(outside, "photo.png")
        with open(photo, "wb") as f:
            f.write(png_bytes())
        document = os.path.join(outside, "价目表.txt")
        with open(document, "w") as f:
            f.write("热玛吉 一次\n")

        async def body():
            page = await program_fixture.Page.open(self.program)
            prefs = await page.call("get_settings")
            prefs["startMinimized"] = not prefs.get("startMinimized", False)
            await page.call("set_settings", {"prefs": prefs})
            await page.call("add_vocab", {"phrase": "水光针", "note": None})
            await page.call("medical_case_create", {"path": photo, "title": "下颌线", "description": "术后"})
            await page.call("medical_knowledge_import_files", {"paths": [document]})
            chosen = await page.call("plugin:dialog|save", {"defaultPath": "quillmate-log.txt"})
            self.assertEqual(chosen, os.path.join(outside, "exported.log"))
            await page.call("export_error_log", {"targetPath": chosen})
            await page.ws.close()
        asyncio.run(body())

        roots = [base + "/roaming/Quillmate", base + "/roaming/" + IDENTIFIER, base + "/local/Quillmate"]
        seen = {}
        for root in roots:
            seen.update(modes_below(root))
        wrong = {}
        for path, mode in seen.items():
            expected = 0o700 if os.path.isdir(path) else 0o600
            if mode != expected:
                wrong[os.path.relpath(path, base)] = oct(mode)
        self.assertEqual(wrong, {})
        # What the run made is there: the stores, the case photo, the imported copy, the log.
        names = {os.path.basename(p) for p in seen}
        for made in ("preferences.json", "dictionary.json", "cases.json", "价目表.txt", "quillmate.log"):
            self.assertIn(made, names)
        self.assertTrue(any(p.endswith(".png") for p in seen), sorted(seen))
        # The user's own files and the export to their place keep the umask's mode; another program's folder too.
        for path in (photo, document, os.path.join(outside, "exported.log"),
                     base + "/roaming/another-program/settings.json"):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, path)
        self.assertEqual(stat.S_IMODE(os.stat(base + "/roaming/another-program").st_mode), 0o755)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
