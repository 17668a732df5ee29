#!/usr/bin/env python3
"""The layer check refuses every way a file outside src/coordinator reaches a state group of the Coordinator:
run on a small source tree whose command file does each of them, it must name each one and fail."""
import pathlib
import sys

from layer_fixture import check_refusals

fixture = pathlib.Path(__file__).resolve().parent / "state_group_fixture" / "src"
file = f"{fixture}/commands/uses_groups.cpp"
expected = [
    f'{file}: includes "coordinator/guarded.hpp" (state groups stay in src/coordinator)',
    f"{file}: names a state group type (state groups stay in src/coordinator)",
    f"{file}:8: uses the state group 'qa_state' (state groups stay in src/coordinator; add an operation to the "
    "Coordinator)",
    f"{file}:9: uses the state group 'session_recorder' (state groups stay in src/coordinator; add an operation to "
    "the Coordinator)",
]
sys.exit(check_refusals(pathlib.Path(sys.argv[1]), fixture, expected))
