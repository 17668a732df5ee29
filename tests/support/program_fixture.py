"""The real program for tests written in Python: run with private folders, its page address read from its standard
output, and its main window's page on the page bridge (command calls and the events received meanwhile).
Debian's Python with python3-websockets."""
import asyncio
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import websockets

# What the sanitizer builds write on standard error when they find a fault.
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer")


class Program:
    """The program with private folders: `files` (path under the folders -> JSON value) written before it starts and
    `env` added to its environment. With keep_stderr, its standard error goes to a file (stderr_text()). With
    `folder`, the folders of an earlier program (ended, not closed) are used again, as a restart would."""

    def __init__(self, program, files=None, env=None, keep_stderr=False, prefix="quillmate-program-", folder=None):
        self.dir = folder or tempfile.mkdtemp(prefix=prefix)
        for sub in ("roaming/Quillmate", "local", "config", "run", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        for path, value in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(self.dir, path)), exist_ok=True)
            with open(os.path.join(self.dir, path), "w") as f:
                json.dump(value, f)
        full_env = {
            "APPDATA": self.dir + "/roaming", "LOCALAPPDATA": self.dir + "/local",
            "XDG_CONFIG_HOME": self.dir + "/config", "XDG_RUNTIME_DIR": self.dir + "/run",
            "HOME": self.dir + "/home", "TMPDIR": self.dir + "/tmp", "PATH": "/usr/bin:/bin",
        }
        full_env.update(env or {})
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                full_env[name] = os.environ[name]
        self.log_path = self.dir + "/local/Quillmate/Logs/quillmate.log"
        # On an earlier program's folders this one writes on after that one's lines: log() is this program's part.
        self.log_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        self.stderr_path = self.dir + "/stderr.txt"
        stderr = open(self.stderr_path, "w") if keep_stderr else None
        self.proc = subprocess.Popen([program], env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True)
        if stderr:
            stderr.close()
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
        """What this program has logged (a log the program set aside at its start is read whole)."""
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return ""
        if len(data) >= self.log_start:
            data = data[self.log_start:]
        return data.decode("utf-8")

    def log_reaches(self, fragment, count, timeout=30):
        """Waits until the log holds the fragment `count` times."""
        end = time.time() + timeout
        while self.log().count(fragment) < count:
            if time.time() > end:
                return False
            time.sleep(0.02)
        return True

    def stderr_text(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def end_status(self, timeout):
        """The exit status once the program ends within `timeout` seconds; "still running" otherwise."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return "still running"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def assert_ends_cleanly(test, program, timeout=30):
    """The program (started with keep_stderr) ends within `timeout` seconds with status 0 and nothing from the
    sanitizers on its standard error."""
    code = program.end_status(timeout)
    report = program.stderr_text()
    test.assertEqual(code, 0, report[-6000:])
    for marker in SANITIZER_REPORTS:
        test.assertNotIn(marker, report, report[-6000:])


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

    async def answer(self, call_id, timeout):
        """The response frame of a call, or None when none came in time."""
        end = time.time() + timeout
        while True:
            try:
                frame = await self._frame(max(0.01, end - time.time()))
            except asyncio.TimeoutError:
                return None
            if frame.get("type") == "response" and frame.get("id") == call_id:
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
