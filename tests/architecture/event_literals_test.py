#!/usr/bin/env python3
"""The layer check refuses event names and window labels spelled outside their table: run on a small source tree
whose sender spells them in each way a call can, it must name each one and nothing else (not the table itself, not
a name in a comment, not a text that only looks like a name and goes nowhere near an emit), and fail."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
script = pathlib.Path(sys.argv[1])
fixture = here / "event_name_fixture" / "src"
run = subprocess.run([sys.executable, str(script), str(fixture)], capture_output=True, text=True)
lines = run.stdout.splitlines()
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
failures = [f"missing: {line}" for line in expected if line not in lines]
failures += [f"unexpected: {line}" for line in lines if line not in expected]
if run.returncode != 1:
    failures.append(f"exit code {run.returncode}, expected 1")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
