#!/usr/bin/env python3
"""Each program's options as its code parses them, as its --help shows them
and as its manual page lists them: the three must name the same options.

Usage: manual.py SOURCE PROGRAM PAGE VERSION

SOURCE is the file that holds the program's table of options, in which each
option is a string literal of its own ("--name"); PROGRAM the built program;
PAGE its manual page in the source tree (PAGE.in, the page the install
configures, or PAGE itself), where each option is a .TP entry
whose tag starts with it (.B \\-\\-name, .BI \\-\\-name " N"); VERSION the
project's, which --version must print.
"""
import os
import re
import subprocess
import sys

from e2e import report

# A string literal that is an option's name and nothing else: the names in a
# table of options, not the options an error message mentions.
LITERAL = re.compile(r'"(--[a-z0-9][a-z0-9-]*)"')
# A line of --help that starts with an option.
HELP_LINE = re.compile(r"^(--[a-z0-9][a-z0-9-]*)")
# The tag of a .TP entry that names an option, its dashes escaped.
PAGE_TAG = re.compile(r"^\.(?:B|BI|BR)\s+((?:\\-){2}[a-z0-9](?:[a-z0-9]|\\-)*)")


def parsed_options(source):
    with open(source, encoding="utf-8") as file:
        return set(LITERAL.findall(file.read()))


def help_options(program, failures):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10,
                         check=False)
    if run.returncode != 0 or run.stderr:
        failures.append(f"{program} --help exited {run.returncode}, "
                        f"wrote {run.stderr!r} to standard error")
    return {found.group(1) for line in run.stdout.splitlines()
            if (found := HELP_LINE.match(line))}


def page_options(page):
    with open(page, encoding="utf-8") as file:
        lines = file.read().splitlines()
    return {found.group(1).replace("\\-", "-")
            for tag, line in zip(lines, lines[1:])
            if tag.startswith(".TP") and (found := PAGE_TAG.match(line))}


def compare(what, parsed, shown, failures):
    if parsed - shown:
        failures.append(f"parsed but not in {what}: {sorted(parsed - shown)}")
    if shown - parsed:
        failures.append(f"in {what} but not parsed: {sorted(shown - parsed)}")


def main():
    source, program, page, version = sys.argv[1:]
    name = os.path.basename(program)
    failures = []
    parsed = parsed_options(source)
    print(f"{name} parses {sorted(parsed)}")
    for needed in ("--help", "--version"):
        if needed not in parsed:
            failures.append(f"{source} parses no {needed}")
    compare(f"{name} --help", parsed, help_options(program, failures), failures)
    shown_page = os.path.relpath(page, os.path.join(os.path.dirname(__file__), ".."))
    found = [each for each in (page + ".in", page) if os.path.exists(each)]
    if found:
        compare(shown_page, parsed, page_options(found[0]), failures)
    else:
        failures.append(f"no manual page {shown_page}")
    run = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=10,
                         check=False)
    if run.returncode != 0 or version not in run.stdout.split("\n")[0].split():
        failures.append(f"{name} --version exited {run.returncode} and printed {run.stdout!r}, "
                        f"not the version {version}")
    return report(f"{name}: its code, its --help and its page", failures)


if __name__ == "__main__":
    sys.exit(main())
