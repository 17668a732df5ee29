#!/usr/bin/python3
"""A test phone for the program's phone server: pairs with the PIN and either dictates a 16 kHz 16-bit mono WAV
in real time (start, 20 ms frames, stop) or only watches. Prints every text message it receives as one JSON line
and ends after the result (dictate; each answer waited for with a generous bound) or after the given seconds
(watch).

Usage: remote_phone.py <port> <pin> dictate <wav> [--cancel] [--no-insert]
       remote_phone.py <port> <pin> watch <seconds>
"""
import asyncio
import json
import ssl
import sys
import time
import wave

import websockets


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def receive(ws, until, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            msg = await asyncio.wait_for(ws.recv(), max(0.01, end - time.time()))
        except asyncio.TimeoutError:
            break
        if isinstance(msg, str):
            print(msg, flush=True)
            if until and until(json.loads(msg)):
                return


async def main():
    port, pin, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    async with websockets.connect("wss://localhost:%s/ws" % port, ssl=tls(), max_size=2 ** 20) as ws:
        await ws.send(json.dumps({"type": "hello", "pin": pin, "prefer": "toggle"}))
        print(await ws.recv(), flush=True)
        if mode == "watch":
            await receive(ws, None, float(sys.argv[4]))
            return
        with wave.open(sys.argv[4], "rb") as w:
            assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
            pcm = w.readframes(w.getnframes())
        await ws.send(json.dumps({"type": "set_insert", "value": "--no-insert" not in sys.argv}))
        await ws.send(json.dumps({"type": "start"}))
        next_at = time.monotonic()
        for at in range(0, len(pcm), 640):
            await ws.send(pcm[at:at + 640])
            next_at += 0.02
            await asyncio.sleep(max(0, next_at - time.monotonic()))
        if "--cancel" in sys.argv:
            await ws.send(json.dumps({"type": "cancel"}))
            await receive(ws, lambda m: m.get("type") == "status" and m.get("kind") == "done", 30)
            return
        await ws.send(json.dumps({"type": "stop"}))
        await receive(ws, lambda m: m.get("type") == "result", 60)
        # The done status follows the result.
        await receive(ws, lambda m: m.get("type") == "status" and m.get("kind") == "done", 30)


asyncio.run(main())
