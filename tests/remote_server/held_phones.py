#!/usr/bin/python3
"""Two WebSockets held open on the program's phone server until the server closes them: a phone paired with the
PIN, and one that never sends anything (still waiting to pair). Prints one line per step:
"paired <auth answer>" and "waiting" once both are open, then "paired closed" and "waiting closed" as the server
ends each. Ends when both are closed or after the given seconds. With "start", the paired phone asks for a
dictation ({"type":"start"}) right after pairing.

Usage: held_phones.py <port> <pin> <seconds> [start]
"""
import asyncio
import json
import ssl
import sys

import websockets


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def until_closed(ws, name):
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed:
        pass
    print(name + " closed", flush=True)


async def main():
    port, pin, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    start = sys.argv[4:] == ["start"]
    uri = "wss://127.0.0.1:%s/ws" % port
    paired = await websockets.connect(uri, ssl=tls(), open_timeout=10, ping_interval=None)
    await paired.send(json.dumps({"type": "hello", "pin": pin, "prefer": "toggle"}))
    print("paired " + await asyncio.wait_for(paired.recv(), 10), flush=True)
    if start:
        await paired.send(json.dumps({"type": "start"}))
    waiting = await websockets.connect(uri, ssl=tls(), open_timeout=10, ping_interval=None)
    print("waiting", flush=True)
    try:
        await asyncio.wait_for(asyncio.gather(until_closed(paired, "paired"), until_closed(waiting, "waiting")),
                               seconds)
    except asyncio.TimeoutError:
        pass


asyncio.run(main())
