"""What the tests' phones share when they speak to the phone server: the TLS context that takes its self-signed
certificate, the reading of its text messages up to the one a test waits for, a phone's first exchange, and a
device that keeps trying wrong PINs until pairing stops for the day. Debian's Python with python3-websockets."""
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


async def first_answer(port, source, message):
    """The server's answer (JSON) to a phone's first message, sent from the address `source`."""
    ws = await websockets.connect("wss://127.0.0.1:%d/ws" % port, ssl=tls_context(), local_addr=(source, 0),
                                  open_timeout=30)
    try:
        await ws.send(json.dumps(message))
        return json.loads(await asyncio.wait_for(ws.recv(), 30))
    finally:
        try:
            await ws.close()
        except websockets.WebSocketException:
            pass  # a refused phone is dropped without a closing handshake


async def try_wrong_pins_for_a_day(port, pin, devices):
    """Six devices pair with the PIN (so that the limit by the minute in all spares them), then 24 wrong PINs go out
    from them within the minute, five from each of the first four and four from the fifth: the day's wrong PINs are
    used up. The answers' reasons, in order."""
    for device in devices:
        answer = await first_answer(port, device, {"type": "hello", "pin": pin})
        assert answer == {"ok": True, "type": "auth"}, answer
    wrong = "000000" if pin != "000000" else "000001"
    reasons = []
    for i in range(24):
        reasons.append((await first_answer(port, devices[i // 5], {"type": "hello", "pin": wrong}))["reason"])
    return reasons
