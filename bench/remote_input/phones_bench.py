#!/usr/bin/python3
"""The phone server under load, on loopback: 50 phones paired at once, each streaming real-time audio (20 ms
frames of 16 kHz 16-bit mono) for 10 s, from 50 source addresses. Reports the server's CPU time and memory, and
the delivery latency of the audio frames (send to hand-over to the dictation) at p50 and p99 (goal under 20 ms).
Then a flood of 1,000 connections that never speak: the descriptors the server holds once the flood has ended
(goal: back to the idle count).

Usage: phones_bench.py <phone_server_harness>
"""
import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

PHONES = 50
SECONDS = 10
FRAME_BYTES = 640  # 20 ms


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Server:
    def __init__(self, harness, *args):
        self.proc = subprocess.Popen([harness, "--data-dir", tempfile.mkdtemp(), "--pin", "123456"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.wait("PORT ").split()[1])

    def wait(self, prefix):
        for line in self.proc.stdout:
            if line.startswith(prefix):
                return line.strip()
        raise RuntimeError("harness ended")

    def ask(self, command, prefix):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait(prefix)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self, key="VmRSS"):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def quit(self):
        self.ask("quit", "STOPPED")
        self.proc.wait(10)


async def one_phone(port, index, start_at):
    ws = await websockets.connect("wss://localhost:%d/ws" % port, ssl=tls(), local_addr=("127.0.5.%d" % (index + 1), 0),
                                  max_size=2 ** 20)
    await ws.send(json.dumps({"type": "hello", "pin": "123456"}))
    assert json.loads(await ws.recv())["ok"] is True
    await asyncio.sleep(max(0, start_at - time.monotonic()))
    pad = bytes(FRAME_BYTES - 8)
    next_at = time.monotonic()
    for _ in range(SECONDS * 50):
        await ws.send(time.monotonic_ns().to_bytes(8, "little") + pad)
        next_at += 0.02
        await asyncio.sleep(max(0, next_at - time.monotonic()))
    await ws.close()


async def phones(port):
    start_at = time.monotonic() + 3
    await asyncio.gather(*(one_phone(port, i, start_at) for i in range(PHONES)))


def main():
    harness = sys.argv[1]
    server = Server(harness, "--latency")
    idle_rss = server.rss_mib()
    cpu0 = server.cpu_seconds()
    asyncio.run(phones(server.port))
    cpu = server.cpu_seconds() - cpu0
    count, p50, p99, worst = (int(x) for x in server.ask("latency", "LATENCY ").split()[1:])
    print("phones: %d paired at once, %d s of real-time audio each (%d frames delivered)" % (PHONES, SECONDS, count))
    print("  server CPU: %.2f s over the run (%.1f %% of one core); memory: %.1f MiB idle, %.1f MiB peak"
          % (cpu, 100 * cpu / (SECONDS + 3), idle_rss, server.rss_mib("VmHWM")))
    print("  frame delivery latency: p50 %.2f ms, p99 %.2f ms (goal < 20 ms), max %.2f ms"
          % (p50 / 1000, p99 / 1000, worst / 1000))
    server.quit()

    server = Server(harness, "--request-ms", "2000", "--handshake-ms", "2000")
    idle_fds = int(server.ask("fds", "FDS ").split()[1])
    flood = []
    for i in range(1000):
        try:
            flood.append(socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                                  source_address=("127.0.6.%d" % (i % 250 + 1), 0)))
        except OSError:
            break
    during = int(server.ask("fds", "FDS ").split()[1])
    for s in flood:
        s.close()
    time.sleep(3)
    after = int(server.ask("fds", "FDS ").split()[1])
    print("flood: %d connections that never speak; server descriptors idle %d, during %d, after %d (goal: %d)"
          % (len(flood), idle_fds, during, after, idle_fds))
    server.quit()
    return 0 if after <= idle_fds else 1


if __name__ == "__main__":
    sys.exit(main())
