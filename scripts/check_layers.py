#!/usr/bin/env python3
"""Checks that includes between the areas of src/ run one way, from the shell down to core; that the Coordinator's
state groups stay inside src/coordinator; that event names and window labels are spelled only in their one table;
and that the subsystems that have one owner keep their state in it.

An area may include its own headers and those of any area below it. Feature areas sit side by side on one
level. The state groups are the members of the Coordinator declared as Guarded<...> or SessionSlot<...> in
src/coordinator/coordinator.hpp; outside src/coordinator no file may reach one (a member access followed by one of
their operations), name the two types, or include their headers. Prints every problem and exits 1 when there is
one.

The table is src/framework/event_names.hpp: every other file names an event or a window through its constants. A
string literal elsewhere is refused when it is an event name of the table, when it has the shape of an event name
("word:word") and is handed to an emit or listen call, or when it is a window label of the table handed to a
window look-up, a send to one window or a label comparison.

A subsystem with an owner (phone input, the coding agent, the chat bridge, the updater, the hotkeys) has no state of
its own in the Coordinator's header besides one handle of the owner, and its folder keeps no function-static or
namespace-scope mutable variable and no setter of global state.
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


def blanked(text: str, fill: str = "x") -> str:
    """The text with comments blanked and the insides of literals filled with `fill`, at the same offsets."""
    def blank(match):
        token = match.group(0)
        if token.startswith("/"):
            return re.sub(r'[^\n]', " ", token)
        return token[0] + re.sub(r'[^\n]', fill, token[1:-1]) + token[-1]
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


# Owners' rules: the subsystems that have one owner keep their state in it.
OWNED_SUBSYSTEMS = {
    # subsystem: (member-name prefixes in coordinator.hpp, the owner's type the Coordinator may hold once, the
    # owner's folder)
    "phone input": (("remote_", "phone_"), "remote::RemoteInput", "remote_server"),
    "coding agent": (("coding_agent_", "agent_", "lark_"), "agent::CodingAgent", "coding_agent"),
    "chat bridge": (("wechat_", "bridge_", "chat_bridge_"), "chat_bridge::WechatBridgeState", "chat_bridge"),
    "updater": (("updater_", "update_"), "updater::UpdateRegistry", "updater"),
    "hotkeys": ((), "hotkeys::HotkeyService", "hotkeys"),
}
# Files of an owner's folder that stand for a process-wide facility rather than the owner's state: the keyboard
# hook's threads, the side-aware chord monitor its hook procedure feeds, and the dispatcher of the one display
# connection that registered hotkeys share.
PROCESS_WIDE_FILES = ("hotkeys/global_hotkey_runtime.", "hotkeys/keyboard_hook.", "hotkeys/side_aware_combo.")
PREPROCESSOR = re.compile(r'^\s*#.*?(?<!\\)$', re.M | re.S)
MEMBER_DECLARATION = re.compile(
    r'^\s*(?:(?:static|inline|mutable|thread_local)\s+)*([A-Za-z_][\w:<>,\s\*&]*?[\w>\*&])\s+(\w+)\s*'
    r'(?:\{[^;]*\}|=[^;]*)?;', re.M)


def code_only(text: str) -> str:
    """The text without comments, the insides of literals and preprocessor lines; lines keep their numbers."""
    return PREPROCESSOR.sub(lambda m: re.sub(r'[^\n]', " ", m.group(0)), blanked(text, " "))


def owner_member_problems(src: pathlib.Path) -> list:
    """Members of the Coordinator's header named after a subsystem that has an owner: each such subsystem may be
    held once, as its owner; no other state of it (a state group, a slot, a flag) lives in the Coordinator."""
    header = src / "coordinator" / "coordinator.hpp"
    if not header.exists():
        return []
    code = code_only(header.read_text(encoding="utf-8"))
    problems = []
    handles = {}
    for match in MEMBER_DECLARATION.finditer(code):
        kind, name = " ".join(match.group(1).split()), match.group(2)
        if kind.split()[0] in ("return", "using", "typedef", "friend", "namespace", "class", "struct", "enum"):
            continue
        line = code.count("\n", 0, match.start(2)) + 1
        for subsystem, (prefixes, owner, _) in OWNED_SUBSYSTEMS.items():
            if not name.startswith(prefixes):
                continue
            is_group = re.search(r'\b(Guarded|SessionSlot)\s*<', kind) is not None
            if not is_group and re.search(r'(^|[<\s:])' + re.escape(owner) + r'\b', kind):
                handles.setdefault(subsystem, []).append(line)
                if len(handles[subsystem]) == 1:
                    continue
                problems.append(f"{header}:{line}: '{name}' is a second handle of the {subsystem}'s owner "
                                f"({owner}; the Coordinator holds it once)")
                continue
            what = "state group" if is_group else "member"
            problems.append(f"{header}:{line}: {what} '{name}' belongs to the {subsystem}, which has an owner "
                            f"({owner}; keep it there)")
    return problems


def blocks(code: str):
    """Yields (kind, start, end) of every brace block: 'namespace', 'class', 'function' or 'init' (an initializer,
    whose braces stay part of the text before the next block)."""
    stack = []
    last = 0  # where the text before the next brace begins
    for i, ch in enumerate(code):
        if ch == ";":
            last = i + 1
        elif ch == "{":
            head = code[last:i]
            outer = stack[-1][0] if stack else "namespace"
            if outer in ("function", "init"):
                kind = outer
            elif re.search(r'\bnamespace\b[\w:\s]*$|\bextern\s*"\s*"\s*$', head):
                kind = "namespace"
            elif re.search(r'\b(class|struct|union|enum)\b[^(){}=]*$', head):
                kind = "class"
            elif re.match(r'[^(]*=', head):
                kind = "init"
            elif re.search(r'\)[\w\s:&<>\*,\->]*$', head) or re.search(r'\)\s*:[^;]*[)}]\s*$', head):
                kind = "function"
            else:
                kind = "init"
            stack.append((kind, i, last))
            last = i + 1
        elif ch == "}":
            if stack:
                kind, start, before = stack.pop()
                yield kind, start, i
                last = before if kind == "init" and (not stack or stack[-1][0] != "init") else i + 1
            else:
                last = i + 1


FUNCTION_STATIC = re.compile(r'(?:^|(?<=[;{}:]))\s*((?:static|thread_local)\b[^;{}()=]*?)(\w+)\s*[{=;(]')
NAMESPACE_STATEMENT = re.compile(r'(?:^|(?<=[;{}]))([^;{}]*?)(\w+)\s*(\{[^{};]*\}|=[^;{]*(?:\{[^{};]*\})?)?\s*;')
FREE_SETTER = re.compile(r'(?:^|(?<=[;{}]))[^;{}()]*?(?<![\w:])((?:[a-z_]\w*::)*set_\w+)\s*'
                         r'\(([^()]*(?:\([^()]*\)[^()]*)*)\)')
NOT_A_VARIABLE = ("using", "typedef", "template", "namespace", "friend", "class", "struct", "enum", "union", "return",
                  "static_assert", "public:", "private:", "protected:")
OWNER_HINT = "(an owner keeps its state in itself)"


def state_outside_owner(path: pathlib.Path, code: str) -> list:
    """The state one file of an owner's folder keeps outside the owner."""
    found = list(blocks(code))

    def scope_of(pos: int) -> str:
        return min(((end - start, kind) for kind, start, end in found if start < pos < end),
                   default=(0, "namespace"))[1]

    def line_of(pos: int) -> int:
        return code.count("\n", 0, pos) + 1

    problems = []
    for match in FUNCTION_STATIC.finditer(code):
        if scope_of(match.start(2)) == "function" and not re.search(r'\b(constexpr|const)\b', match.group(1)):
            problems.append(f"{path}:{line_of(match.start(2))}: function-static '{match.group(2)}' {OWNER_HINT}")
    for match in NAMESPACE_STATEMENT.finditer(code):
        kind = scope_of(match.start(2))
        decl = " ".join(match.group(1).split())
        if kind not in ("namespace", "class") or not decl or match.group(2) == "operator":
            continue
        while re.search(r'<[^<>]*>', decl):
            decl = re.sub(r'<[^<>]*>', '', decl)
        words = decl.split()
        if words[0] in NOT_A_VARIABLE or "(" in decl or ")" in decl or "operator" in decl:
            continue  # not a variable: a declaration of a type, an alias or a function
        if (kind == "class" and "static" not in words) or re.search(r'\b(constexpr|const)\b', decl):
            continue  # an instance's member, or a constant
        problems.append(f"{path}:{line_of(match.start(2))}: mutable global '{match.group(2)}' {OWNER_HINT}")
    for match in FREE_SETTER.finditer(code):
        if scope_of(match.start(1)) != "namespace":
            continue
        # A setter that is given what it writes (a non-const reference or pointer) writes no global state.
        if any(re.search(r'[&*]', p) and not re.search(r'\bconst\b', p) for p in match.group(2).split(",")):
            continue
        problems.append(f"{path}:{line_of(match.start(1))}: '{match.group(1)}' sets process-global state "
                        "(give it to the owner at construction)")
    return problems


def owner_state_problems(src: pathlib.Path) -> list:
    """In the owners' folders: no function-static mutable variable, no mutable variable at namespace scope (nor a
    static data member), and no namespace-scope set_ function that writes global state."""
    problems = []
    for _, _, folder in OWNED_SUBSYSTEMS.values():
        root = src / folder
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if path.suffix in (".hpp", ".cpp", ".h") and \
                    not str(path.relative_to(src)).startswith(PROCESS_WIDE_FILES):
                problems.extend(state_outside_owner(path, code_only(path.read_text(encoding="utf-8"))))
    return problems


def owner_problems(src: pathlib.Path) -> list:
    """Every place where a subsystem that has an owner keeps state outside it."""
    return owner_member_problems(src) + owner_state_problems(src)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    problems = []
    groups = state_group_names(src)
    problems.extend(owner_problems(src))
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
