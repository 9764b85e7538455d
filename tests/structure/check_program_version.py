#!/usr/bin/env python3
"""The program's version is written out in one place only.

Usage: check_program_version.py SOURCE_ROOT
       check_program_version.py --self-test

The build gives the version once (RIDOD_PROGRAM_VERSION, read through
src/core/base/program_version.hpp); a tree built as another release must
say that release everywhere. A string literal in the program's sources
(src/, tools/, libs/) that holds the project's version (the VERSION of
project(ridod_tidewell ...) in CMakeLists.txt), or a user agent or client
header text with any version written in ("Lanternhall/1.2.3",
"desktop/1.2.3"), is a place that would go on saying the project's number
in such a tree: each is named and the check fails. Comments may show the
version (program_version.hpp's own essay does).

The version test of the shell (ProgramVersion.*) sees a literal only in
a tree built as another release, which CI does not build; this check sees
it in every tree.
"""
import os
import re
import sys
import tempfile

SCANNED_FOLDERS = ("src", "tools", "libs")
EXTENSIONS = (".cpp", ".hpp", ".h", ".cc", ".inc")
PROJECT_VERSION = re.compile(r"project\(\s*ridod_tidewell\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)")
# A version told to a service, whatever its number.
TOLD_VERSION = re.compile(r"(?:Lanternhall|desktop)/[0-9]+\.[0-9]+\.[0-9]+")


def project_version(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        found = PROJECT_VERSION.search(f.read())
    return found.group(1) if found else None


def string_literals(text):
    """The (line, text) of each string literal of a C++ source, comments and
    character literals skipped, raw strings read whole."""
    out = []
    i = 0
    line = 1
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                                or text[i - 1] in "u8UL"):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            close = text.find(")" + delimiter + '"', open_paren)
            close = n if close < 0 else close
            out.append((line, text[open_paren + 1:close]))
            end = min(n, close + len(delimiter) + 2)
            line += text.count("\n", i, end)
            i = end
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append((line, text[i + 1:j]))
            i = j + 1
        elif c == "'":
            # A digit separator (1'000) is no character literal.
            if i > 0 and text[i - 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return out


def offending_literals(root):
    """The 'path:line: "literal"' of every literal that writes a version out."""
    version = project_version(root)
    if version is None:
        return ["CMakeLists.txt: no project(ridod_tidewell VERSION x.y.z)"]
    own = re.compile(r"(?<![0-9.])" + re.escape(version) + r"(?![0-9]|\.[0-9])")
    found = []
    for folder in SCANNED_FOLDERS:
        base = os.path.join(root, folder)
        for directory, subdirectories, files in os.walk(base):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, literal in string_literals(text):
                    if own.search(literal) or TOLD_VERSION.search(literal):
                        found.append('%s:%d: "%s"' % (os.path.relpath(path, root), line, literal))
    return found


def check(root):
    found = offending_literals(root)
    if found:
        print("the program's version written out where program_version (core/base/program_version.hpp) "
              "must be read:\n  " + "\n  ".join(found))
        return 1
    print("no version written out in the program's sources")
    return 0


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    """Each kind of literal fails a small tree and is named; what is no
    written-out version passes."""
    project = "project(ridod_tidewell VERSION 3.4.5 LANGUAGES CXX)\n"
    header = ('// The version, "3.4.5" in a comment.\n/* and "desktop/3.4.5" here */\n'
              'inline constexpr std::string_view program_version = RIDOD_PROGRAM_VERSION;\n')
    passing = {
        "plain": 'auto v = program_version; auto c = \'"\'; auto n = 1\'000\'345;\n',
        "other versions": 'check("3.4.50"); check("13.4.5"); check("3.4.5.1x"); needs("ue4ss", "3.0.1");\n',
        "in a comment": 'f(); // says "3.4.5"\n',
        "a test's literal": None,
    }
    failing = {
        "the version": ('auto v = "3.4.5";\n', 'src/core/x.cpp:1: "3.4.5"'),
        "inside a text": ('auto m = std::string("needs ") + "3.4.5 or later";\n', 'src/core/x.cpp:1: "3.4.5 or later"'),
        "a user agent of another number": ('\n\nauto ua = "RIDOD-Lanternhall/9.9.9";\n',
                                           'src/core/x.cpp:3: "RIDOD-Lanternhall/9.9.9"'),
        "a client header": ('auto h = "desktop/3.4.5";\n', 'src/core/x.cpp:1: "desktop/3.4.5"'),
        "a raw string": ('auto r = R"json({"version":"3.4.5"})json";\n', 'src/core/x.cpp:1: "{"version":"3.4.5"}"'),
        "after a comment with a quote": ('// "\nauto v = "3.4.5";\n', 'src/core/x.cpp:2: "3.4.5"'),
    }
    failures = []
    for name, text in passing.items():
        with tempfile.TemporaryDirectory() as root:
            files = {"CMakeLists.txt": project, "src/core/base/program_version.hpp": header}
            if text is None:
                files["tests/x_test.cpp"] = 'EXPECT_EQ(v, "3.4.5");\n'
            else:
                files["src/core/x.cpp"] = text
            write_tree(root, files)
            found = offending_literals(root)
            if found:
                failures.append("%s: refused %s" % (name, found))
    for name, (text, named) in failing.items():
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"CMakeLists.txt": project, "src/core/base/program_version.hpp": header,
                              "src/core/x.cpp": text})
            found = offending_literals(root)
            if found != [named]:
                failures.append("%s: found %s, not [%s]" % (name, found, named))
    for failure in failures:
        print(failure)
    print("%d passed, %d failed" % (len(passing) + len(failing) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
