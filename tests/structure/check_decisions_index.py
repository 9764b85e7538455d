#!/usr/bin/env python3
"""The index of docs/decisions/README.md lists every decision, and no other.

Usage: check_decisions_index.py SOURCE_ROOT

The index holds one line per decisions file ("- [name.md](name.md): ...")
and under it one line per `###` entry of that file ("  - <heading>"), in
the file's order. Every file of the folder but README.md has its line, and
every line names a file that is there.

A reader finds a decision by its heading in the index; an entry missing
there is one nobody finds, and a heading left after its entry went sends
the reader looking for a rule that no longer holds.
"""
import os
import re
import sys

FOLDER = "docs/decisions"
FILE_LINE = re.compile(r"^- \[([^\]]+)\]\(([^)]+)\)")
ENTRY_LINE = re.compile(r"^  - (.+)$")


def read_index(text):
    """The headings the index lists, by file, in the order it lists them."""
    index = {}
    current = None
    for line in text.splitlines():
        file_line = FILE_LINE.match(line)
        if file_line:
            current = file_line.group(2)
            index[current] = []
            continue
        entry = ENTRY_LINE.match(line)
        if entry and current is not None:
            index[current].append(entry.group(1).strip())
        elif line.strip() and not line.startswith(" "):
            current = None
    return index


def read_headings(path):
    with open(path, encoding="utf-8") as f:
        return [line[4:].strip() for line in f if line.startswith("### ")]


def check(root):
    folder = os.path.join(root, FOLDER)
    with open(os.path.join(folder, "README.md"), encoding="utf-8") as f:
        index = read_index(f.read())
    problems = []
    files = sorted(n for n in os.listdir(folder) if n.endswith(".md") and n != "README.md")
    for name in files:
        headings = read_headings(os.path.join(folder, name))
        listed = index.get(name)
        if listed is None:
            problems.append(f"{name} has no line in the index")
            continue
        for heading in headings:
            if heading not in listed:
                problems.append(f"{name}: \"{heading}\" is not in the index")
        for heading in listed:
            if heading not in headings:
                problems.append(f"{name}: the index lists \"{heading}\", which the file does not hold")
        if set(headings) == set(listed) and headings != listed:
            problems.append(f"{name}: the index lists the entries in another order than the file")
    for name in index:
        if name not in files:
            problems.append(f"the index names {name}, which is not in the folder")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
