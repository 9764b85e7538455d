#!/usr/bin/env python3
"""The floor rules of check_architecture.py hold the real tree.

Usage: check_floor_probes.py GRAPH PROBE_GRAPH DOCUMENT PROBE_SOURCE

GRAPH is the link graph of every library of the build, PROBE_GRAPH the
line of the probe library (`ridod_structure_probe_floor`, which links the
block foundation and the JSON library), DOCUMENT docs/architecture.md and
PROBE_SOURCE the probe's one source file, which includes a header of each.
The probe is read as lying in a folder of each floor in turn, with the real
table, the real graph and every real file, and the check must name exactly
the links and includes that break that floor's rule, and nothing else:

- in src/commands, its link to and include of the block foundation;
- in src/core, the same link and include, from the shared floor;
- in src/platform, those two and its include of the JSON library, which is
  not below the platform layer;
- in src/shell, the same link and include, from the shell, which holds no
  feature;
- in src/blocks and in src/program, nothing: blocks stand above commands
  and the shared floor, and the program above every floor.

The top floor is shown the same way with the real src/main.cpp: read as
lying in src/games (a folder no other include rule holds), each of its
includes of a src/program header breaks the top floor's rule, while at its
own place it breaks none. So is the rule that a command's registration
lives in src/program: every real file of src/program that registers a
body or defines a service factory of the program, read as lying in
src/commands, breaks it, each once for what it holds.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_architecture as check  # noqa: E402

PROBE = "ridod_structure_probe_floor"
FOUNDATION = "ridod_block_foundation"


def expected_problems(folder):
    source = f"{folder}/probe_floor.cpp"
    commands = [
        f"{PROBE}: a library of src/commands links {FOUNDATION} of src/blocks, which no exception names",
        f"{source}: a file of src/commands includes \"blocks/foundation/block_page_manifest.hpp\" of src/blocks, "
        "which no exception names",
    ]
    shared = [
        f"{PROBE}: a library of the shared floor links {FOUNDATION} of src/blocks/foundation",
        f"{source}: a file of the shared floor includes \"blocks/foundation/block_page_manifest.hpp\" from above it",
    ]
    if folder.startswith("src/commands/"):
        return commands
    if folder.startswith("src/platform/"):
        return shared + [f"{source}: the platform layer includes \"core/json/value.hpp\", which is not below it"]
    if folder.startswith("src/core/"):
        return shared
    if folder.startswith("src/shell/"):
        return [
            f"{PROBE}: a library of the shell links {FOUNDATION} of src/blocks/foundation, a feature's library",
            f"{source}: a file of the shell includes \"blocks/foundation/block_page_manifest.hpp\" of src/blocks, "
            "a feature's header",
        ]
    return []


def main_file_problems(graph, document):
    """The real src/main.cpp read as lying in src/games: the problems found
    and those its includes of the program's headers must cause."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(document)))
    main_file = os.path.join(root, check.program_main)
    with open(main_file, encoding="utf-8") as f:
        includes = check.include_line.findall(f.read())
    placed = "src/games/floor_probe/main.cpp"
    program_includes = [i for i in includes
                        if check.under(check.header_path(root, i) or "", check.program_root)]
    wanted = [f"{placed}: includes \"{i}\" of src/program, the top floor, "
              "which only src/program and src/main.cpp include" for i in program_includes]
    found = check.architecture_problems(graph, document, {}, {main_file: placed})
    return program_includes, found, wanted


def registration_file_problems(document):
    """Each real registration file of src/program read as lying in
    src/commands: the files tried, and a failure for each whose problems
    are not exactly what it holds."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(document)))
    tried, failures = [], []
    for path in check.source_files(root, check.program_root):
        real = os.path.join(root, path)
        with open(real, encoding="utf-8") as f:
            text = check.comment.sub("", f.read())
        wanted = []
        placed = "src/commands/floor_probe/" + path[len(check.program_root) + 1:].replace("/", "_")
        if check.registration_call.search(text):
            wanted.append(f"{placed}: registers a command with the dispatcher outside src/program, "
                          "where its feature's registration lives")
        if check.program_factory.search(text):
            wanted.append(f"{placed}: a service factory of the program outside src/program, "
                          "where its feature's seams are filled")
        if not wanted:
            continue
        tried.append(path)
        found = check.registration_problems(root, {real: placed})
        if sorted(found) != sorted(wanted):
            failures.append(f"{path} in src/commands: the check found\n  " + "\n  ".join(found or ["(nothing)"]) +
                            "\nwhere it must find\n  " + "\n  ".join(wanted))
    return tried, failures


def main():
    graph = check.read_graph(sys.argv[1])
    probe_graph = check.read_graph(sys.argv[2])
    document, source = sys.argv[3], os.path.abspath(sys.argv[4])
    failures = []
    if probe_graph.get(PROBE) != {FOUNDATION, "ridod_json"}:
        failures.append(f"the probe links {sorted(probe_graph.get(PROBE, []))}, not the foundation and JSON")
    untouched = check.architecture_problems(graph, document)
    if untouched:
        failures.append("the tree without the probe already breaks the rules:\n  " + "\n  ".join(untouched))
    program_includes, found, wanted = main_file_problems(graph, document)
    if not program_includes:
        failures.append("src/main.cpp includes no header of src/program, so nothing joins the program to the shell")
    elif sorted(found) != sorted(wanted):
        failures.append("src/main.cpp in src/games: the check found\n  " + "\n  ".join(found or ["(nothing)"]) +
                        "\nwhere it must find\n  " + "\n  ".join(wanted))
    else:
        print(f"src/main.cpp in src/games: {len(found)} problems, one per include of the program")
    tried, registration_failures = registration_file_problems(document)
    if not tried:
        failures.append("no file of src/program registers a command, so nothing shows the registration rule")
    failures += registration_failures
    if not registration_failures:
        print(f"{len(tried)} registration files of src/program in src/commands: each breaks the rule once")
    graph.update(probe_graph)
    for folder in ("src/commands/floor_probe", "src/core/floor_probe", "src/platform/floor_probe",
                   "src/blocks/floor_probe", "src/shell/floor_probe", "src/program/floor_probe"):
        found = check.architecture_problems(graph, document, {PROBE: folder}, {source: f"{folder}/probe_floor.cpp"})
        wanted = expected_problems(folder)
        if sorted(found) != sorted(wanted):
            failures.append(f"the probe in {folder}: the check found\n  " + "\n  ".join(found or ["(nothing)"]) +
                            "\nwhere it must find\n  " + "\n  ".join(wanted or ["(nothing)"]))
        else:
            print(f"the probe in {folder}: {len(found)} problems, as the rules say")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
