#!/usr/bin/python3
"""A device that keeps trying wrong PINs on the program's phone server until pairing stops for the day
(phone_client.try_wrong_pins_for_a_day, from 127.0.6.x addresses). Prints the answers' reasons, one a line.

Usage: wrong_pins.py <port> <pin>
"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone_client import try_wrong_pins_for_a_day  # noqa: E402

port, pin = int(sys.argv[1]), sys.argv[2]
for reason in asyncio.run(try_wrong_pins_for_a_day(port, pin, ["127.0.6.%d" % (i + 1) for i in range(6)])):
    print(reason, flush=True)
