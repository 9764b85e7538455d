#!/usr/bin/env python3
"""The floor rules of check_architecture.py refuse what they must.

The real tree passes the check (structure_architecture_table); these cases
build small trees in a temporary folder and show that each rule fails a
tree that breaks it, names the offending file or link, and lets the named
exceptions through.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_architecture as check  # noqa: E402

FOLDERS = {
    "ridod_base": "src/core/base",
    "ridod_utf8": "src/core/text",
    "ridod_text": "src/core/text",
    "ridod_platform": "src/platform",
    "ridod_rules": "libs/rules",
    "ridod_tools": "src/commands/tools",
    "ridod_feature": "src/commands/feature",
    "ridod_pages": "src/blocks/pages",
    "ridod_tasks": "src/blocks/tasks",
    "ridod_shell": "src/shell",
}
EXCEPTIONS = {("ridod_tools", "ridod_pages")}


def write_tree(root, files):
    headers = ["src/core/base/result.hpp", "src/core/text/utf8.hpp", "src/core/text/unicode.hpp",
               "src/platform/fs.hpp", "libs/rules/rules.hpp", "src/commands/tools/tools.hpp",
               "src/commands/feature/feature.hpp", "src/blocks/pages/pages.hpp", "src/blocks/tasks/tasks.hpp",
               "src/shell/shell.hpp"]
    for path in headers:
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write("#pragma once\n")
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


class IncludeRules(unittest.TestCase):
    # (file, its text, a piece of the one problem expected, or None for none)
    cases = [
        ("src/commands/feature/a.cpp", '#include "blocks/tasks/tasks.hpp"\n', "src/commands/feature/a.cpp: a file of src/commands includes"),
        ("src/commands/feature/a.hpp", '  #  include "blocks/pages/pages.hpp"\n', "includes \"blocks/pages/pages.hpp\" of src/blocks"),
        ("src/commands/tools/a.cpp", '#include "blocks/pages/pages.hpp"\n', None),
        ("src/commands/tools/a.cpp", '#include "blocks/tasks/tasks.hpp"\n', "which no exception names"),
        ("src/commands/feature/a.cpp", '#include "commands/tools/tools.hpp"\n#include "core/text/unicode.hpp"\n', None),
        ("src/blocks/tasks/a.cpp", '#include "commands/feature/feature.hpp"\n#include "blocks/pages/pages.hpp"\n', None),
        ("src/core/base/a.cpp", '#include "commands/feature/feature.hpp"\n', "a file of the shared floor includes"),
        ("libs/rules/a.cpp", '#include "shell/shell.hpp"\n', "libs/rules/a.cpp: a file of the shared floor"),
        ("libs/rules/a.cpp", '#include "core/base/result.hpp"\n#include "platform/fs.hpp"\n', None),
        ("src/platform/a.cpp", '#include "core/base/result.hpp"\n#include "core/text/utf8.hpp"\n', None),
        ("src/platform/a.cpp", '#include "core/text/unicode.hpp"\n', "the platform layer includes \"core/text/unicode.hpp\""),
        ("src/commands/feature/a.cpp", '#include <blocks/tasks/tasks.hpp>\n', "includes \"blocks/tasks/tasks.hpp\""),
        ("src/commands/feature/a.cpp", '#include "blocks/tasks/missing.hpp"\n#include <string>\n', None),
        ("src/commands/feature/a.cpp", '// #include "blocks/tasks/tasks.hpp" is not an include\n', None),
    ]

    def test_each_case(self):
        for path, text, expected in self.cases:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as root:
                write_tree(root, {path: text})
                problems = check.include_problems(root, FOLDERS, EXCEPTIONS)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])


class LinkRules(unittest.TestCase):
    # (library, what it links, pieces of the problems expected)
    cases = [
        ("ridod_feature", {"ridod_tasks"}, ["ridod_feature: a library of src/commands links ridod_tasks"]),
        ("ridod_tools", {"ridod_pages"}, []),
        ("ridod_tools", {"ridod_pages", "ridod_tasks"}, ["links ridod_tasks of src/blocks"]),
        ("ridod_tasks", {"ridod_feature", "ridod_tools"}, []),
        ("ridod_text", {"ridod_feature"}, ["ridod_text: a library of the shared floor links ridod_feature"]),
        ("ridod_rules", {"ridod_base", "ridod_text", "ridod_platform"}, []),
    ]

    def test_each_case(self):
        for library, links, expected in self.cases:
            with self.subTest(library=library, links=links):
                graph = {name: set() for name in FOLDERS}
                graph["ridod_tools"] = {"ridod_pages"}  # the excepted link stays, or its line is reported stale
                graph[library] = set(links)
                problems = check.floor_problems(graph, FOLDERS, EXCEPTIONS) + check.floor_link_problems(graph, FOLDERS)
                self.assertEqual(len(problems), len(expected), problems)
                for piece, problem in zip(expected, problems):
                    self.assertIn(piece, problem)

    def test_an_exception_without_its_link_is_reported(self):
        graph = {name: set() for name in FOLDERS}
        problems = check.floor_problems(graph, FOLDERS, EXCEPTIONS)
        self.assertEqual(problems, ["exception ridod_tools -> ridod_pages: no such link any more; remove the line"])


if __name__ == "__main__":
    unittest.main()
