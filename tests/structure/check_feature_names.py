#!/usr/bin/env python3
"""Every feature of the program carries one name everywhere.

Usage: check_feature_names.py SOURCE_ROOT

A feature's name is its value of the `CommandOwner` enum in
src/shell/core/command_wiring.hpp. For each value but `not_built`:

- its folder src/program/<name>/ holds a CMakeLists.txt that defines the
  library ridod_program_<name> (`ridod_library(ridod_program_<name> ...`);
- its test folder tests/program/<name>/ exists;
- `command_owner_library` in src/shell/core/command_wiring.cpp answers
  "ridod_program_<name>" for it (and "" for `not_built`).

One name lets a reader go from a command of the table to the folder that
registers it, the library that builds it and the tests that hold it, and
lets the shell's start-up check name the library of a missing body.
"""
import os
import re
import sys

WIRING_HEADER = "src/shell/core/command_wiring.hpp"
WIRING_SOURCE = "src/shell/core/command_wiring.cpp"
NOT_BUILT = "not_built"


def without_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.DOTALL)


def read_text(root, path):
    full = os.path.join(root, path)
    if not os.path.isfile(full):
        return None
    with open(full, encoding="utf-8", errors="replace") as f:
        return f.read()


def command_owners(header_text):
    """The values of the CommandOwner enum in their order, or None when the
    text declares no such enum."""
    found = re.search(r"enum\s+class\s+CommandOwner\b[^{;]*\{(.*?)\}", without_comments(header_text), re.DOTALL)
    if not found:
        return None
    owners = []
    for entry in found.group(1).split(","):
        name = re.match(r"\s*([A-Za-z_][A-Za-z0-9_]*)", entry)
        if name:
            owners.append(name.group(1))
    return owners


def owner_library_answers(source_text):
    """Owner -> the text `command_owner_library` returns for it, or None when
    the text defines no such function."""
    body = re.search(r"command_owner_library\s*\(\s*CommandOwner\s+\w+\s*\)\s*\{(.*?)\n\}",
                     without_comments(source_text), re.DOTALL)
    if not body:
        return None
    return dict(re.findall(r'case\s+CommandOwner::(\w+)\s*:\s*return\s+"([^"]*)"\s*;', body.group(1)))


def defines_library(cmake_text, library):
    code = re.sub(r"#[^\n]*", "", cmake_text)
    return re.search(r"\bridod_library\(\s*" + re.escape(library) + r"(\s|\))", code) is not None


def feature_name_problems(root):
    header = read_text(root, WIRING_HEADER)
    if header is None:
        return [f"{WIRING_HEADER}: missing, so the features have no names"]
    owners = command_owners(header)
    if not owners:
        return [f"{WIRING_HEADER}: declares no CommandOwner enum"]
    problems = []
    for owner in owners:
        if owner == NOT_BUILT:
            continue
        library = f"ridod_program_{owner}"
        folder = f"src/program/{owner}"
        cmake_path = f"{folder}/CMakeLists.txt"
        if not os.path.isdir(os.path.join(root, folder)):
            problems.append(f"{folder}/: the folder of feature {owner} is missing")
        else:
            cmake = read_text(root, cmake_path)
            if cmake is None:
                problems.append(f"{cmake_path}: missing, so feature {owner} has no library {library}")
            elif not defines_library(cmake, library):
                problems.append(f"{cmake_path}: does not define {library}, the library of feature {owner}")
        tests = f"tests/program/{owner}"
        if not os.path.isdir(os.path.join(root, tests)):
            problems.append(f"{tests}/: the test folder of feature {owner} is missing")
    source = read_text(root, WIRING_SOURCE)
    answers = owner_library_answers(source) if source is not None else None
    if answers is None:
        problems.append(f"{WIRING_SOURCE}: defines no command_owner_library")
        return problems
    for owner in owners:
        wanted = "" if owner == NOT_BUILT else f"ridod_program_{owner}"
        if owner not in answers:
            problems.append(f"{WIRING_SOURCE}: command_owner_library has no answer for {owner}")
        elif answers[owner] != wanted:
            problems.append(f"{WIRING_SOURCE}: command_owner_library answers \"{answers[owner]}\" for {owner}, "
                            f"not \"{wanted}\"")
    for owner in sorted(set(answers) - set(owners)):
        problems.append(f"{WIRING_SOURCE}: command_owner_library answers for {owner}, which is no CommandOwner")
    return problems


def main():
    root = sys.argv[1]
    problems = feature_name_problems(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} breaks of the features' one name")
        return 1
    owners = [o for o in command_owners(read_text(root, WIRING_HEADER)) if o != NOT_BUILT]
    print(f"{len(owners)} features, each with its folder, library, test folder and wiring answer: " + ", ".join(owners))
    return 0


if __name__ == "__main__":
    sys.exit(main())
