#!/usr/bin/env python3
"""The layer check refuses state of a subsystem that has an owner kept outside that owner: in the Coordinator's
header (a state group, slot or member named after the subsystem, or a second handle of its owner) and in the
owners' folders (a function-static or namespace-scope mutable variable, a static data member, a set_ function that
writes global state). Run on a small source tree that does each of them, it must name each one and nothing else;
run on the program's own tree, it must find none of them."""
import pathlib
import subprocess
import sys

from layer_fixture import check_refusals

here = pathlib.Path(__file__).resolve().parent
script = pathlib.Path(sys.argv[1])
program_src = pathlib.Path(sys.argv[2])
fixture = here / "owner_fixture" / "src"
header = f"{fixture}/coordinator/coordinator.hpp"
kept = f"{fixture}/remote_server/kept_state.cpp"
owner_hint = "(an owner keeps its state in itself)"
expected = [
    f"{header}:12: state group 'remote_pin' belongs to the phone input, which has an owner (remote::RemoteInput; "
    "keep it there)",
    f"{header}:13: state group 'wechat_reader' belongs to the chat bridge, which has an owner "
    "(chat_bridge::WechatBridgeState; keep it there)",
    f"{header}:14: member 'phone_insert_disabled' belongs to the phone input, which has an owner "
    "(remote::RemoteInput; keep it there)",
    f"{header}:15: member 'updater_generation' belongs to the updater, which has an owner (updater::UpdateRegistry; "
    "keep it there)",
    f"{header}:20: 'agent_spare_' is a second handle of the coding agent's owner (agent::CodingAgent; the "
    "Coordinator holds it once)",
    f"{kept}:5: mutable global 'g_settings_mutex' {owner_hint}",
    f"{kept}:6: mutable global 'g_trusted' {owner_hint}",
    f"{kept}:15: mutable global 'starts' {owner_hint}",
    f"{kept}:18: 'set_phone_settings' sets process-global state (give it to the owner at construction)",
    f"{kept}:26: function-static 'start_lock' {owner_hint}",
    f"{kept}:31: function-static 'calls' {owner_hint}",
]
status = check_refusals(script, fixture, expected)

# The program's own tree keeps every owner's state in the owner.
run = subprocess.run([sys.executable, str(script), str(program_src)], capture_output=True, text=True)
owner_lines = [line for line in run.stdout.splitlines()
               if "has an owner" in line or "holds it once" in line
               or owner_hint in line or "sets process-global state" in line]
failures = [f"in the program: {line}" for line in owner_lines]
for f in failures:
    print(f)
sys.exit(1 if status or failures else 0)
