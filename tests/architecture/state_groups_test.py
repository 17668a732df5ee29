#!/usr/bin/env python3
"""The layer check refuses every way a file outside src/coordinator reaches a state group of the Coordinator:
run on a small source tree whose command file does each of them, it must name each one and fail."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
script = pathlib.Path(sys.argv[1])
fixture = here / "state_group_fixture" / "src"
run = subprocess.run([sys.executable, str(script), str(fixture)], capture_output=True, text=True)
lines = run.stdout.splitlines()
file = f"{fixture}/commands/uses_groups.cpp"
expected = [
    f'{file}: includes "coordinator/guarded.hpp" (state groups stay in src/coordinator)',
    f"{file}: names a state group type (state groups stay in src/coordinator)",
    f"{file}:8: uses the state group 'qa_state' (state groups stay in src/coordinator; add an operation to the "
    "Coordinator)",
    f"{file}:9: uses the state group 'session_recorder' (state groups stay in src/coordinator; add an operation to "
    "the Coordinator)",
]
failures = [f"missing: {line}" for line in expected if line not in lines]
failures += [f"unexpected: {line}" for line in lines if line not in expected]
if run.returncode != 1:
    failures.append(f"exit code {run.returncode}, expected 1")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
