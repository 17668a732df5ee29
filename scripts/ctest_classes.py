#!/usr/bin/env python3
"""Registers the tests of one GoogleTest executable with CTest, one CTest test per test class.

Each class runs in a process of its own, its tests one after the other: starting an instrumented suite costs about
half a second (it loads the whole desktop stack), which per test was most of a run. Tests that match the serial
filter (a GoogleTest filter: patterns separated by ':', then optionally '-' and the patterns left out) run while no
other CTest test runs; a class with tests of both kinds becomes two CTest tests, the second named <class>.serial.

  ctest_classes.py <executable> <output .cmake> [--serial FILTER] [--prefix P] [--env NAME=VALUE]... [--workdir D]
"""
import argparse
import fnmatch
import subprocess
import sys


def parse_listing(text):
    """The classes and their tests, in the order of --gtest_list_tests."""
    classes = {}
    current = None
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith(' '):
            head = line.split('#', 1)[0].strip()
            # gtest_main's own greeting comes first and is no class.
            current = head[:-1] if head.endswith('.') else None
            if current is not None:
                classes.setdefault(current, [])
        elif current is not None:
            classes[current].append(line.split('#', 1)[0].strip())
    return classes


def matches(full_name, gtest_filter):
    positive, _, negative = gtest_filter.partition('-')
    wanted = [p for p in positive.split(':') if p] or ['*']
    unwanted = [p for p in negative.split(':') if p]
    return (any(fnmatch.fnmatchcase(full_name, p) for p in wanted)
            and not any(fnmatch.fnmatchcase(full_name, p) for p in unwanted))


def bracket(text):
    """A CMake bracket argument holding `text` as it is."""
    level = '='
    while ']' + level + ']' in text:
        level += '='
    return '[' + level + '[' + text + ']' + level + ']'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('executable')
    parser.add_argument('output')
    parser.add_argument('--serial', default='')
    parser.add_argument('--prefix', default='')
    parser.add_argument('--env', action='append', default=[])
    parser.add_argument('--workdir', default='.')
    parser.add_argument('--timeout', type=int, default=900)
    args = parser.parse_args()

    listing = subprocess.run([args.executable, '--gtest_list_tests'], capture_output=True, text=True,
                             cwd=args.workdir)
    if listing.returncode != 0:
        sys.exit(f'{args.executable} --gtest_list_tests failed ({listing.returncode}):\n{listing.stderr}')

    lines = []
    for cls, tests in parse_listing(listing.stdout).items():
        runnable = [t for t in tests if not cls.startswith('DISABLED_') and not t.startswith('DISABLED_')]
        serial = [t for t in runnable if args.serial and matches(f'{cls}.{t}', args.serial)]
        parallel = [t for t in runnable if t not in serial]
        for part, run_serial, suffix in ((parallel, False, ''), (serial, True, '.serial' if parallel else '')):
            if not part:
                continue
            name = args.prefix + cls + suffix
            if len(part) == len(tests):
                gtest_filter = f'{cls}.*'
            else:
                gtest_filter = ':'.join(f'{cls}.{t}' for t in part)
            lines.append(f'add_test({bracket(name)} {bracket(args.executable)} '
                         f'{bracket("--gtest_filter=" + gtest_filter)})')
            props = [f'WORKING_DIRECTORY {bracket(args.workdir)}', f'TIMEOUT {args.timeout}']
            if args.env:
                props.append('ENVIRONMENT ' + bracket(';'.join(args.env)))
            if run_serial:
                props.append('RUN_SERIAL TRUE')
            if len(part) == 1:
                # A class of one skipped test shows as skipped, as it would alone.
                props.append('SKIP_REGULAR_EXPRESSION ' + bracket(r'\[  SKIPPED \]'))
            lines.append(f'set_tests_properties({bracket(name)} PROPERTIES {" ".join(props)})')

    with open(args.output, 'w', encoding='utf-8') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
