#!/usr/bin/env python3
"""The floor rules of check_architecture.py and the features' names of
check_feature_names.py refuse what they must.

The real tree passes the checks (structure_architecture_table,
structure_feature_names); these cases build small trees in a temporary
folder and show that each rule fails a tree that breaks it, names the
offending file or link, and lets the named exceptions through.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_architecture as check  # noqa: E402
import check_feature_names as names  # noqa: E402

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
    "ridod_save_store": "src/saves/store",
    "ridod_games": "src/games",
    "ridod_discovery": "src/discovery",
    "ridod_shell_core": "src/shell/core",
    "ridod_shell_gtk": "src/shell/gtk",
    "ridod_pipe": "tools/quitwarden/pipe",
    "ridod_program_context": "src/program/context",
    "ridod_program_feature": "src/program/feature",
    "ridod_program": "src/program/composition",
}
EXCEPTIONS = {("ridod_tools", "ridod_pages")}


def write_tree(root, files):
    headers = ["src/core/base/result.hpp", "src/core/text/utf8.hpp", "src/core/text/unicode.hpp",
               "src/platform/fs.hpp", "libs/rules/rules.hpp", "src/commands/tools/tools.hpp",
               "src/commands/feature/feature.hpp", "src/blocks/pages/pages.hpp", "src/blocks/tasks/tasks.hpp",
               "src/saves/store/store.hpp", "src/games/games.hpp", "src/discovery/finders.hpp",
               "src/shell/core/host.hpp", "src/shell/gtk/app.hpp", "tools/quitwarden/pipe/pipe.hpp",
               "src/program/context/context.hpp", "src/program/feature/compose.hpp",
               "src/program/composition/program.hpp"]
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
        ("libs/rules/a.cpp", '#include "shell/core/host.hpp"\n', "libs/rules/a.cpp: a file of the shared floor"),
        ("libs/rules/a.cpp", '#include "core/base/result.hpp"\n#include "platform/fs.hpp"\n', None),
        ("src/platform/a.cpp", '#include "core/base/result.hpp"\n#include "core/text/utf8.hpp"\n', None),
        ("src/platform/a.cpp", '#include "core/text/unicode.hpp"\n', "the platform layer includes \"core/text/unicode.hpp\""),
        ("src/commands/feature/a.cpp", '#include <blocks/tasks/tasks.hpp>\n', "includes \"blocks/tasks/tasks.hpp\""),
        ("src/commands/feature/a.cpp", '#include "blocks/tasks/missing.hpp"\n#include <string>\n', None),
        ("src/commands/feature/a.cpp", '// #include "blocks/tasks/tasks.hpp" is not an include\n', None),
        # The shell holds no feature: each feature folder refused, the shared
        # floor, the shell's own headers and the tools allowed.
        ("src/shell/gtk/a.cpp", '#include "blocks/pages/pages.hpp"\n',
         "src/shell/gtk/a.cpp: a file of the shell includes \"blocks/pages/pages.hpp\" of src/blocks"),
        ("src/shell/core/a.hpp", '#include "commands/feature/feature.hpp"\n', "of src/commands, a feature's header"),
        ("src/shell/core/a.cpp", '#include "saves/store/store.hpp"\n', "includes \"saves/store/store.hpp\" of src/saves"),
        ("src/shell/core/a.cpp", '#include "games/games.hpp"\n', "includes \"games/games.hpp\" of src/games"),
        ("src/shell/gtk/a.cpp", '#include <discovery/finders.hpp>\n', "includes \"discovery/finders.hpp\" of src/discovery"),
        ("src/shell/gtk/a.cpp", '#include "program/feature/compose.hpp"\n',
         "a file of the shell includes \"program/feature/compose.hpp\" of src/program, a feature's header"),
        ("src/shell/gtk/a.cpp", '#include "shell/core/host.hpp"\n#include "core/base/result.hpp"\n'
         '#include "platform/fs.hpp"\n#include "quitwarden/pipe/pipe.hpp"\n', None),
        # The top floor: only src/program and src/main.cpp include it.
        ("src/commands/feature/a.cpp", '#include "program/feature/compose.hpp"\n',
         "src/commands/feature/a.cpp: includes \"program/feature/compose.hpp\" of src/program, the top floor"),
        ("src/blocks/tasks/a.hpp", '#include "program/context/context.hpp"\n', "of src/program, the top floor"),
        ("tools/quitwarden/a.cpp", '#include "program/composition/program.hpp"\n', "tools/quitwarden/a.cpp: includes"),
        ("src/program_extra/a.cpp", '#include "program/feature/compose.hpp"\n', "src/program_extra/a.cpp: includes"),
        ("src/games/main.cpp", '#include "program/composition/program.hpp"\n', "src/games/main.cpp: includes"),
        ("src/main.cpp", '#include "program/composition/program.hpp"\n#include "shell/gtk/app.hpp"\n'
         '#include "commands/feature/feature.hpp"\n', None),
        ("src/program/composition/program.cpp", '#include "program/feature/compose.hpp"\n'
         '#include "blocks/tasks/tasks.hpp"\n#include "saves/store/store.hpp"\n#include "shell/core/host.hpp"\n', None),
        ("src/program/feature/a.cpp", '#include "program/context/context.hpp"\n#include "commands/feature/feature.hpp"\n',
         None),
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


class RegistrationRule(unittest.TestCase):
    # A command's registration and the program's service factories live in
    # src/program alone: (file, its text, a piece of each problem expected).
    cases = [
        ("src/commands/feature/a.cpp", 'bool ok = d.register_command("quit", body);\n',
         ["src/commands/feature/a.cpp: registers a command with the dispatcher outside src/program"]),
        ("src/blocks/tasks/a.cpp", 'ok &= dispatcher.register_deferred_command ("x", body);\n',
         ["src/blocks/tasks/a.cpp: registers a command"]),
        ("src/saves/store/a.hpp", 'Services program_store_services(Runtime& runtime);\n',
         ["src/saves/store/a.hpp: a service factory of the program outside src/program"]),
        ("src/games/a.cpp", 'auto s = program_game_services();\nok = d.register_command("y", s);\n',
         ["registers a command", "a service factory"]),
        ("src/program/feature/a.cpp", 'auto s = program_feature_services();\nok = d.register_command("y", s);\n', []),
        # The shell registers its own commands; a comment or a name that
        # only looks alike is no registration.
        ("src/shell/core/a.cpp", 'ok = d.register_command("quit", body);\n', []),
        ("src/commands/feature/a.cpp", '// bodies once went through register_command(name, body)\n'
         'bool was_registered_commands(int);\nint program_services(int);\n', []),
    ]

    def test_each_case(self):
        for path, text, expected in self.cases:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as root:
                write_tree(root, {path: text})
                problems = check.registration_problems(root)
                self.assertEqual(len(problems), len(expected), problems)
                for piece, problem in zip(expected, problems):
                    self.assertIn(piece, problem)


class LinkRules(unittest.TestCase):
    # (library, what it links, pieces of the problems expected)
    cases = [
        ("ridod_feature", {"ridod_tasks"}, ["ridod_feature: a library of src/commands links ridod_tasks"]),
        ("ridod_tools", {"ridod_pages"}, []),
        ("ridod_tools", {"ridod_pages", "ridod_tasks"}, ["links ridod_tasks of src/blocks"]),
        ("ridod_tasks", {"ridod_feature", "ridod_tools"}, []),
        ("ridod_text", {"ridod_feature"}, ["ridod_text: a library of the shared floor links ridod_feature"]),
        ("ridod_rules", {"ridod_base", "ridod_text", "ridod_platform"}, []),
        # The shell holds no feature.
        ("ridod_shell_core", {"ridod_feature"},
         ["ridod_shell_core: a library of the shell links ridod_feature of src/commands/feature, a feature's library"]),
        ("ridod_shell_gtk", {"ridod_shell_core", "ridod_pages"}, ["ridod_shell_gtk: a library of the shell links ridod_pages"]),
        ("ridod_shell_core", {"ridod_save_store", "ridod_games", "ridod_discovery"},
         ["links ridod_discovery of src/discovery", "links ridod_games of src/games", "links ridod_save_store of src/saves"]),
        ("ridod_shell_gtk", {"ridod_program_feature"},
         ["ridod_shell_gtk: a library of the shell links ridod_program_feature of src/program/feature"]),
        ("ridod_shell_gtk", {"ridod_shell_core", "ridod_base", "ridod_platform", "ridod_pipe"}, []),
        # The top floor: only the program's own libraries link it.
        ("ridod_feature", {"ridod_program_feature"},
         ["ridod_feature: links ridod_program_feature of src/program, the top floor"]),
        ("ridod_tasks", {"ridod_program"}, ["ridod_tasks: links ridod_program of src/program"]),
        ("ridod_save_store", {"ridod_program_context", "ridod_base"}, ["ridod_save_store: links ridod_program_context"]),
        ("ridod_program", {"ridod_program_feature", "ridod_program_context", "ridod_tasks", "ridod_shell_core"}, []),
        ("ridod_program_feature", {"ridod_program_context", "ridod_pages", "ridod_feature", "ridod_save_store"}, []),
    ]

    def test_each_case(self):
        for library, links, expected in self.cases:
            with self.subTest(library=library, links=links):
                graph = {name: set() for name in FOLDERS}
                graph["ridod_tools"] = {"ridod_pages"}  # the excepted link stays, or its line is reported stale
                graph[library] = set(links)
                problems = (check.floor_problems(graph, FOLDERS, EXCEPTIONS) + check.floor_link_problems(graph, FOLDERS) +
                            check.shell_and_program_link_problems(graph, FOLDERS))
                self.assertEqual(len(problems), len(expected), problems)
                for piece, problem in zip(expected, problems):
                    self.assertIn(piece, problem)

    def test_an_exception_without_its_link_is_reported(self):
        graph = {name: set() for name in FOLDERS}
        problems = check.floor_problems(graph, FOLDERS, EXCEPTIONS)
        self.assertEqual(problems, ["exception ridod_tools -> ridod_pages: no such link any more; remove the line"])


# A small tree of three features that keeps every naming rule.
WIRING_HEADER = """#pragma once
namespace ridod::shell {
enum class CommandOwner : std::uint8_t {
  not_built,
  app,           // the shell's own commands
  account_link,  // the account link, with a comma, in its comment
  /* block */ mods
};
}
"""
WIRING_SOURCE = """std::string_view command_owner_library(CommandOwner owner) {
  switch (owner) {
    case CommandOwner::not_built: return "";
    case CommandOwner::app: return "ridod_program_app";
    case CommandOwner::account_link: return "ridod_program_account_link";
    // case CommandOwner::mods: return "ridod_shell_mods";
    case CommandOwner::mods: return "ridod_program_mods";
  }
  return "";
}
"""


def feature_tree():
    files = {names.WIRING_HEADER: WIRING_HEADER, names.WIRING_SOURCE: WIRING_SOURCE}
    for owner in ("app", "account_link", "mods"):
        files[f"src/program/{owner}/CMakeLists.txt"] = (f"# The {owner} feature.\n"
                                                         f"ridod_library(ridod_program_{owner}\n  SOURCES compose.cpp)\n")
        files[f"tests/program/{owner}/CMakeLists.txt"] = f"ridod_test(program_{owner}_test SOURCES a_test.cpp)\n"
    return files


def write_files(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


class FeatureNames(unittest.TestCase):
    # (what the small tree changes: path -> new text, or None to remove it;
    #  the problems expected, each a piece of one)
    cases = [
        ({}, []),
        ({"src/program/mods/CMakeLists.txt": None}, ["src/program/mods/: the folder of feature mods is missing"]),
        ({"src/program/mods/CMakeLists.txt": None, "src/program/mods/compose.cpp": ""},
         ["src/program/mods/CMakeLists.txt: missing, so feature mods has no library ridod_program_mods"]),
        ({"src/program/mods/CMakeLists.txt": "ridod_library(ridod_program_mod SOURCES compose.cpp)\n"},
         ["src/program/mods/CMakeLists.txt: does not define ridod_program_mods"]),
        ({"src/program/mods/CMakeLists.txt": "ridod_library(ridod_program_mods_extra SOURCES compose.cpp)\n"},
         ["does not define ridod_program_mods, the library of feature mods"]),
        ({"src/program/mods/CMakeLists.txt": "# ridod_library(ridod_program_mods SOURCES compose.cpp)\n"},
         ["does not define ridod_program_mods"]),
        ({"src/program/mods/CMakeLists.txt": "ridod_library(ridod_shell_mods SOURCES compose.cpp)\n",
          "src/program/app/CMakeLists.txt": None},
         ["src/program/app/: the folder of feature app is missing", "does not define ridod_program_mods"]),
        ({"tests/program/account_link/CMakeLists.txt": None},
         ["tests/program/account_link/: the test folder of feature account_link is missing"]),
        ({"tests/program/mods/CMakeLists.txt": None, "tests/program/mods": "not a folder\n"},
         ["tests/program/mods/: the test folder of feature mods is missing"]),
        ({names.WIRING_SOURCE: WIRING_SOURCE.replace('mods: return "ridod_program_mods"', 'mods: return "ridod_mods"')},
         ['command_owner_library answers "ridod_mods" for mods, not "ridod_program_mods"']),
        ({names.WIRING_SOURCE: WIRING_SOURCE.replace('not_built: return ""', 'not_built: return "ridod_program"')},
         ['command_owner_library answers "ridod_program" for not_built, not ""']),
        ({names.WIRING_SOURCE: WIRING_SOURCE.replace('    case CommandOwner::app: return "ridod_program_app";\n', "")},
         ["command_owner_library has no answer for app"]),
        ({names.WIRING_SOURCE: WIRING_SOURCE.replace("  }\n  return", '    case CommandOwner::gone: return "ridod_program_gone";\n  }\n  return')},
         ["command_owner_library answers for gone, which is no CommandOwner"]),
        ({names.WIRING_SOURCE: "std::string_view other(CommandOwner owner) { return \"\"; }\n"},
         ["src/shell/core/command_wiring.cpp: defines no command_owner_library"]),
        ({names.WIRING_HEADER: WIRING_HEADER.replace("  /* block */ mods\n", "  /* block */ mods,\n  saves,\n")},
         ["src/program/saves/: the folder of feature saves is missing",
          "tests/program/saves/: the test folder of feature saves is missing",
          "command_owner_library has no answer for saves"]),
        ({names.WIRING_HEADER: "enum class Other { a, b };\n"}, ["declares no CommandOwner enum"]),
    ]

    def test_each_case(self):
        for changes, expected in self.cases:
            with self.subTest(changes=changes), tempfile.TemporaryDirectory() as root:
                files = feature_tree()
                for path, text in changes.items():
                    if text is None:
                        files.pop(path)
                    else:
                        files[path] = text
                write_files(root, files)
                problems = names.feature_name_problems(root)
                self.assertEqual(len(problems), len(expected), problems)
                for piece, problem in zip(expected, problems):
                    self.assertIn(piece, problem)

    def test_owners_are_read_in_their_order(self):
        self.assertEqual(names.command_owners(WIRING_HEADER), ["not_built", "app", "account_link", "mods"])


if __name__ == "__main__":
    unittest.main()
