"""Runs the layer check on a fixture tree and compares what it prints with the lines a test expects."""
import pathlib
import subprocess
import sys


def check_refusals(script: pathlib.Path, fixture: pathlib.Path, expected: list) -> int:
    """0 when the check on `fixture` prints exactly `expected` and exits 1; otherwise prints what differs, 1."""
    run = subprocess.run([sys.executable, str(script), str(fixture)], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    failures = [f"missing: {line}" for line in expected if line not in lines]
    failures += [f"unexpected: {line}" for line in lines if line not in expected]
    if run.returncode != 1:
        failures.append(f"exit code {run.returncode}, expected 1")
    for f in failures:
        print(f)
    return 1 if failures else 0
