#!/usr/bin/env python3
"""Checks that every strong symbol of the program's libraries is defined in one library only.

Arguments: the static libraries to compare. Prints each symbol defined in more than one of them and exits 1
when there is one.
"""
import collections
import subprocess
import sys


def strong_symbols(library: str) -> set[str]:
    out = subprocess.run(["nm", "--defined-only", "-g", "-P", library], check=True, capture_output=True,
                         text=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split()
        # Member headers ("lib.a[x.o]:") and weak or unique symbols (templates, inline functions) do not count.
        if len(parts) < 2 or parts[0].endswith(":"):
            continue
        if parts[1] in ("T", "D", "B", "R"):
            found.add(parts[0])
    return found


def main() -> int:
    owners = collections.defaultdict(list)
    for library in sys.argv[1:]:
        for symbol in strong_symbols(library):
            owners[symbol].append(library)
    clashes = {s: libs for s, libs in owners.items() if len(libs) > 1}
    for symbol, libs in sorted(clashes.items()):
        print(f"{symbol}: defined in {', '.join(libs)}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
