#!/usr/bin/python3
"""Stands in for a program that quillmate starts (xdg-open, a screenshot tool, an agent): writes the descriptors it
was started with, one "<number> <what it is>" a line in number order, to the file QM_TEST_DESCRIPTOR_LIST names
(standard output when unset). The file appears whole (written beside it, then renamed), so a reader that sees it
sees the full list."""
import os
import sys

held = []
for name in os.listdir("/proc/self/fd"):
    try:
        # The folder listing's own descriptor is closed again by now: it no longer reads.
        held.append((int(name), os.readlink("/proc/self/fd/" + name)))
    except OSError:
        continue
text = "".join("%d %s\n" % entry for entry in sorted(held))
target = os.environ.get("QM_TEST_DESCRIPTOR_LIST")
if not target:
    sys.stdout.write(text)
else:
    with open(target + ".part", "w") as out:
        out.write(text)
    os.rename(target + ".part", target)
