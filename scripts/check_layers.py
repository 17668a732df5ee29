#!/usr/bin/env python3
"""Checks that includes between the areas of src/ run one way, from the shell down to core.

An area may include its own headers and those of any area below it. Feature areas sit side by side on one
level. Prints every include that points upward and exits 1 when there is one.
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
    ["polish", "hotkeys", "recording", "insertion", "account", "asr", "medical", "chat_reply", "remote_server", "coding_agent",
     "settings"],
    ["coordinator"],
    ["commands"],
    ["lib"],
]
RANK = {area: level for level, areas in enumerate(LEVELS) for area in areas}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def area_of(relative: str) -> str:
    return relative.split("/", 1)[0]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or path.name == "main.cpp":
            continue
        own = area_of(str(path.relative_to(src)))
        if own not in RANK:
            problems.append(f"{path}: area '{own}' has no level")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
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
