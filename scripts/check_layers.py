#!/usr/bin/env python3
"""Checks that includes between the areas of src/ run one way, from the shell down to core, and that the
Coordinator's state groups stay inside src/coordinator.

An area may include its own headers and those of any area below it. Feature areas sit side by side on one
level. The state groups are the members of the Coordinator declared as Guarded<...> or SessionSlot<...> in
src/coordinator/coordinator.hpp; outside src/coordinator no file may reach one (a member access followed by one of
their operations), name the two types, or include their headers. Prints every problem and exits 1 when there is
one.
"""
import pathlib
import re
import sys

LEVELS = [
    ["core"],
    ["image"],
    ["json", "platform"],
    ["logging"],
    ["net", "framework"],
    ["persistence"],
    ["polish", "hotkeys", "recording", "insertion", "account", "asr", "medical", "chat_bridge", "remote_server", "coding_agent",
     "settings", "updater"],
    ["coordinator"],
    ["commands"],
    ["lib"],
]
RANK = {area: level for level, areas in enumerate(LEVELS) for area in areas}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
STATE_GROUP_DECLARATION = re.compile(
    r'^\s*(?:std::shared_ptr<)?(?:Guarded<.*>|SessionSlot<.*>|ImeSnapshotList)>?\s+(\w+)\s*(?:\{|;|=)', re.M)
STATE_GROUP_OPERATIONS = ("with", "with_nested", "copy", "set", "take", "exchange", "store_if_current", "take_if",
                          "copy_if", "clear", "session")
STATE_GROUP_HEADERS = ("coordinator/guarded.hpp", "coordinator/session_slot.hpp")
STATE_GROUP_TYPES = re.compile(r'\b(Guarded|SessionSlot|ImeSnapshotList)\s*<|\bImeSnapshotList\b')
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)


def area_of(relative: str) -> str:
    return relative.split("/", 1)[0]


def state_group_names(src: pathlib.Path) -> list:
    header = src / "coordinator" / "coordinator.hpp"
    if not header.exists():
        return []
    return sorted(set(STATE_GROUP_DECLARATION.findall(header.read_text(encoding="utf-8"))))


def state_group_uses(path: pathlib.Path, text: str, groups: list) -> list:
    """The places where a file outside src/coordinator reaches a state group."""
    found = []
    code = COMMENT.sub("", text)
    for target in INCLUDE.findall(text):
        if target in STATE_GROUP_HEADERS:
            found.append(f"{path}: includes \"{target}\" (state groups stay in src/coordinator)")
    if STATE_GROUP_TYPES.search(code):
        found.append(f"{path}: names a state group type (state groups stay in src/coordinator)")
    if groups:
        use = re.compile(r'(?:\.|->)\s*(' + "|".join(map(re.escape, groups)) + r')\s*(?:\.|->)\s*(?:' +
                         "|".join(STATE_GROUP_OPERATIONS) + r')\s*\(')
        for match in use.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"{path}:{line}: uses the state group '{match.group(1)}' (state groups stay in src/coordinator;"
                         " add an operation to the Coordinator)")
    return found


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    problems = []
    groups = state_group_names(src)
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or path.name == "main.cpp":
            continue
        own = area_of(str(path.relative_to(src)))
        if own not in RANK:
            problems.append(f"{path}: area '{own}' has no level")
            continue
        text = path.read_text(encoding="utf-8")
        if own != "coordinator":
            problems.extend(state_group_uses(path, text, groups))
        for target in INCLUDE.findall(text):
            other = area_of(target)
            if other not in RANK or other == own:
                continue
            if RANK[other] > RANK[own] or (RANK[other] == RANK[own] and "polish" not in LEVELS[RANK[own]]):
                problems.append(f"{path}: includes \"{target}\" ({own} must not depend on {other})")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
