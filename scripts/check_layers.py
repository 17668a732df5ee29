#!/usr/bin/env python3
"""Checks that includes between the areas of src/ run one way, from the shell down to core, that the
Coordinator's state groups stay inside src/coordinator, and that event names and window labels are spelled only in
their one table.

An area may include its own headers and those of any area below it. Feature areas sit side by side on one
level. The state groups are the members of the Coordinator declared as Guarded<...> or SessionSlot<...> in
src/coordinator/coordinator.hpp; outside src/coordinator no file may reach one (a member access followed by one of
their operations), name the two types, or include their headers. Prints every problem and exits 1 when there is
one.

The table is src/framework/event_names.hpp: every other file names an event or a window through its constants. A
string literal elsewhere is refused when it is an event name of the table, when it has the shape of an event name
("word:word") and is handed to an emit or listen call, or when it is a window label of the table handed to a
window look-up, a send to one window or a label comparison.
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


EVENT_TABLE = "framework/event_names.hpp"
TABLE_BLOCK = re.compile(r'^namespace (event|window) \{\n(.*?)^\}  // namespace \1', re.M | re.S)
TABLE_ENTRY = re.compile(r'^inline constexpr std::string_view (k\w+) = "([^"]*)";', re.M)
# Comments, raw strings, string literals and character literals, in one pass so that each hides the others.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|\'(?:[^\'\\\n]|\\.)*\'', re.S)
EVENT_SHAPE = re.compile(r'^[a-z][a-z0-9-]*:[a-z][a-z0-9-]*$')
# The code before a literal when the literal is an event name argument: the first argument of emit/listen, or
# the second of a send to one window.
EVENT_ARGUMENT = re.compile(r'\b(?:(?:emit|emit_text|listen|once)\s*\(|(?:emit_to|emit_text_to)\s*\([^,;()]*,)\s*$')
# The code before a literal when the literal is a window label: a window look-up, the target of a send to one
# window, or one side of a comparison with a label.
LABEL_ARGUMENT = re.compile(r'(?:\b(?:get_window|emit_to|emit_text_to)\s*\(|\w*label\s*[!=]=)\s*$', re.I)


def event_table(src: pathlib.Path) -> tuple:
    """The event names and the window labels of the table (empty when the tree has none)."""
    table = src / EVENT_TABLE
    names = {"event": set(), "window": set()}
    if table.exists():
        for block in TABLE_BLOCK.finditer(table.read_text(encoding="utf-8")):
            names[block.group(1)].update(value for _, value in TABLE_ENTRY.findall(block.group(2)))
    return names["event"], names["window"]


def blanked(text: str) -> str:
    """The text with comments and the insides of literals blanked, at the same offsets."""
    def blank(match):
        token = match.group(0)
        if token.startswith("/"):
            return re.sub(r'[^\n]', " ", token)
        return token[0] + re.sub(r'[^\n]', "x", token[1:-1]) + token[-1]
    return TOKEN.sub(blank, text)


def event_name_literals(path: pathlib.Path, text: str, events: set, labels: set) -> list:
    """The event names and window labels that a file outside the table spells as string literals."""
    found = []
    code = blanked(text)
    for match in TOKEN.finditer(text):
        literal = match.group(3) if match.group(3) is not None else match.group(2)
        if literal is None:
            continue
        line = text.count("\n", 0, match.start()) + 1
        statement = max(code.rfind(c, 0, match.start()) for c in ";{}") + 1
        before = code[statement:match.start()]
        if literal in events or (EVENT_SHAPE.match(literal) and EVENT_ARGUMENT.search(before)):
            found.append(f'{path}:{line}: event name "{literal}" spelled outside {EVENT_TABLE} (use its constant)')
        elif literal in labels and LABEL_ARGUMENT.search(before):
            found.append(f'{path}:{line}: window label "{literal}" spelled outside {EVENT_TABLE} (use its constant)')
    return found


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    problems = []
    groups = state_group_names(src)
    events, labels = event_table(src)
    if (src / EVENT_TABLE).exists() and not (events and labels):
        problems.append(f"{src / EVENT_TABLE}: no event names or no window labels read (keep the table's form)")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        if path.name == "main.cpp":
            problems.extend(event_name_literals(path, path.read_text(encoding="utf-8"), events, labels))
            continue
        own = area_of(str(path.relative_to(src)))
        if own not in RANK:
            problems.append(f"{path}: area '{own}' has no level")
            continue
        text = path.read_text(encoding="utf-8")
        if own != "coordinator":
            problems.extend(state_group_uses(path, text, groups))
        if str(path.relative_to(src)) != EVENT_TABLE:
            problems.extend(event_name_literals(path, text, events, labels))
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
