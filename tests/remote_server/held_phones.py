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
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from phone_client import tls_context  # noqa: E402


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
    paired = await websockets.connect(uri, ssl=tls_context(), open_timeout=30, ping_interval=None)
    await paired.send(json.dumps({"type": "hello", "pin": pin, "prefer": "toggle"}))
    print("paired " + await asyncio.wait_for(paired.recv(), 30), flush=True)
    if start:
        await paired.send(json.dumps({"type": "start"}))
    waiting = await websockets.connect(uri, ssl=tls_context(), open_timeout=30, ping_interval=None)
    print("waiting", flush=True)
    try:
        await asyncio.wait_for(asyncio.gather(until_closed(paired, "paired"), until_closed(waiting, "waiting")),
                               seconds)
    except asyncio.TimeoutError:
        pass


asyncio.run(main())
