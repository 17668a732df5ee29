"""What the tests' phones share when they speak to the phone server: the TLS context that takes its self-signed
certificate, and the reading of its text messages up to the one a test waits for. Debian's Python with
python3-websockets."""
import asyncio
import json
import ssl
import time

import websockets


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def receive_until(ws, last, seconds=30):
    """The text messages (JSON) up to the first for which last(message) holds, that one included; when none does
    before the connection closes or the time is up, those received until then."""
    out = []
    end = time.time() + seconds
    try:
        while time.time() < end:
            msg = await asyncio.wait_for(ws.recv(), max(0.01, end - time.time()))
            if isinstance(msg, str):
                out.append(json.loads(msg))
                if last(out[-1]):
                    break
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    return out
