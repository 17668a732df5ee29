#!/usr/bin/env python3
"""The layer check refuses event names and window labels spelled outside their table: run on a small source tree
whose sender spells them in each way a call can, it must name each one and nothing else (not the table itself, not
a name in a comment, not a text that only looks like a name and goes nowhere near an emit), and fail."""
import pathlib
import sys

from layer_fixture import check_refusals

fixture = pathlib.Path(__file__).resolve().parent / "event_name_fixture" / "src"
file = f"{fixture}/coordinator/sends.cpp"
refused = [
    (6, "event name", "panel:state"),        # a table name handed to emit
    (8, "event name", "unlisted:event"),     # an event-shaped name on the next line of emit_text_to
    (9, "event name", "model-progress"),     # a table name without a colon handed to listen
    (10, "window label", "panel"),           # a label handed to get_window
    (11, "window label", "main"),            # a label compared with the calling window's
    (12, "event name", "model-progress"),    # a table name kept in a variable of its own
    (14, "event name", "other:event"),       # the second argument of emit_to
    (15, "event name", "raw:event"),         # a raw string literal
]
expected = [f'{file}:{line}: {kind} "{name}" spelled outside framework/event_names.hpp (use its constant)'
            for line, kind, name in refused]
sys.exit(check_refusals(pathlib.Path(sys.argv[1]), fixture, expected))
