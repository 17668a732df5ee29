#!/usr/bin/env python3
"""The program's event table (src/framework/event_names.hpp) and the pages' contract (ui/src/lib/contract.ts)
name the same events: every program event of the contract is a name of the table, every table event that the
pages read (all but those of `kNotForPages`) is in the contract, and every name a page listens to is in the
contract. A rename on either side fails; the test first shows that on a renamed copy of each."""
import pathlib
import re
import sys

TABLE_BLOCK = re.compile(r'^namespace event \{\n(.*?)^\}  // namespace event', re.M | re.S)
TABLE_ENTRY = re.compile(r'^inline constexpr std::string_view (k\w+) = "([^"]*)";', re.M)
NOT_FOR_PAGES = re.compile(r'kNotForPages\{([^}]*)\}')
CONTRACT_EVENTS = re.compile(r'^export const EVENTS = \{\n(.*?)^\} as const;', re.M | re.S)
CONTRACT_ENTRY = re.compile(r"^\s*'([^']+)':\s*\{\s*from:\s*'(\w+)'", re.M)
# A page's subscription to a program event: listen('name', ...), listen<T>('name', ...), onEvent('name', ...), or
# the same with a constant of the name.
PAGE_LISTEN = re.compile(r"\b(?:listen|onEvent)\s*(?:<[^>]*>)?\(\s*(?:'([^']+)'|([A-Z][A-Z0-9_]*)\b)")
PAGE_CONSTANT = re.compile(r"\bconst ([A-Z][A-Z0-9_]*) = '([^']+)'")


def table_events(text: str) -> tuple:
    """The table's event names, and those of them that no page reads."""
    block = TABLE_BLOCK.search(text)
    if not block:
        return {}, set(), ["the table has no namespace event"]
    constants = dict(TABLE_ENTRY.findall(block.group(1)))
    problems = []
    not_for_pages = set()
    listed = NOT_FOR_PAGES.search(block.group(1))
    for constant in re.findall(r'\w+', listed.group(1) if listed else ""):
        if constant not in constants:
            problems.append(f"kNotForPages lists {constant}, which the table does not define")
        else:
            not_for_pages.add(constants[constant])
    return set(constants.values()), not_for_pages, problems


def contract_events(text: str) -> dict:
    block = CONTRACT_EVENTS.search(text)
    return dict(CONTRACT_ENTRY.findall(block.group(1))) if block else {}


def page_listens(sources: dict) -> dict:
    """Each event name a page subscribes to, with the first file that does."""
    constants = {}
    for text in sources.values():
        constants.update(PAGE_CONSTANT.findall(text))
    names = {}
    for path, text in sources.items():
        for literal, constant in PAGE_LISTEN.findall(text):
            name = literal or constants.get(constant)
            if name is None:
                names.setdefault(f"the constant {constant}, of no known value,", path)
            else:
                names.setdefault(name, path)
    return names


def problems_of(table_text: str, contract_text: str, sources: dict) -> list:
    events, not_for_pages, problems = table_events(table_text)
    contract = contract_events(contract_text)
    if not contract:
        problems.append("the contract has no EVENTS")
    program = {name for name, sender in contract.items() if sender == "program"}
    for name in sorted(program - events):
        problems.append(f'"{name}" is a program event of the contract but not a name of the event table')
    for name in sorted(events - not_for_pages - program):
        problems.append(f'"{name}" is an event of the table that the pages read, but the contract does not list it')
    for name in sorted(not_for_pages & set(contract)):
        problems.append(f'"{name}" is marked in the table as read by no page, but the contract lists it')
    for name, path in sorted(page_listens(sources).items()):
        if name not in contract:
            problems.append(f'{path} listens to "{name}", which the contract does not list')
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    table = (root / "src" / "framework" / "event_names.hpp").read_text(encoding="utf-8")
    contract = (root / "ui" / "src" / "lib" / "contract.ts").read_text(encoding="utf-8")
    sources = {str(p.relative_to(root)): p.read_text(encoding="utf-8")
               for p in sorted((root / "ui" / "src").rglob("*")) if p.suffix in (".ts", ".tsx")
               and not re.search(r'\.test\.tsx?$', p.name)}
    failures = problems_of(table, contract, sources)

    # A rename on either side must be caught: the table's "qa:level" renamed, the contract's, a page's listener.
    renamed = {
        "the table": (table.replace('"qa:level"', '"qa:levels"'), contract, sources),
        "the contract": (table, contract.replace("'qa:level':", "'qa:levels':"), sources),
        "a page": (table, contract, {**sources, "ui/src/renamed.ts": "listen('qa:levels', () => {});"}),
    }
    for side, copy in renamed.items():
        if not problems_of(*copy):
            failures.append(f"a renamed event in {side} was not caught")
    if not sources or not any("qa:level" in t for t in sources.values()):
        failures.append("no page source listens to \"qa:level\": the page scan found nothing to compare")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
