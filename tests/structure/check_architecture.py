#!/usr/bin/env python3
"""Compares the library table of docs/architecture.md with the link graph.

The graph file has one line per library, "name: dep dep ...", the
libraries it links directly (public and private), as CMake declared them.
The table's first column names a library, its last column the libraries
and outside packages it may depend on; words in parentheses are comments.
Each row must name exactly the libraries the library links, each of them
listed in an earlier row, and every library must have a row.

The folders keep a floor order besides, checked on links and on includes
alike (an include can reach past a link: a library's users see the folders
of everything it links):

- blocks sit above commands: a library whose folder (second column) lies
  under src/commands links no library under src/blocks, and no source file
  of its folder includes a header of one, except where a line
  "- Exception: `a` links `b` ..." of the document names the pair;
- src/core, src/platform and libs/ are the floor everything stands on: their
  libraries link none outside those folders and their files include no
  header from anywhere else;
- src/platform stands on the two pieces of src/core below it alone: its
  files include from src/core only headers of src/core/base and the UTF-8
  encoder "core/text/utf8.hpp";
- the shell holds no feature: a library of src/shell links no library of a
  feature folder (src/commands, src/blocks, src/saves, src/games,
  src/discovery, src/program), and no file of src/shell includes a header
  of one, so the shell builds and changes without any of them;
- src/program is the top floor: no library outside it links one of its
  libraries, and no file of src/, libs/ or tools/ outside it includes one
  of its headers but src/main.cpp, which joins the shell and the program;
- a command's registration and the filling of its seams live in its
  feature's folder of src/program: no file of the other feature folders
  registers a body with the dispatcher or defines one of the program's
  service factories (`program_<name>_services`), so a body's library is
  tested without the program and the program's wiring is found in one
  place.
"""
import os
import re
import sys


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            name, _, deps = line.partition(":")
            graph[name.strip()] = set(deps.split())
    return graph


def short_names(graph):
    names = {}
    for library in graph:
        names[library] = library
        if library.startswith("ridod_"):
            names[library[len("ridod_"):]] = library
    return names


def read_table(path, names):
    rows = []
    folders = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("| `"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            libraries = re.findall(r"`([^`]+)`", cells[0])
            folder = re.findall(r"`([^`]+)`", cells[1]) if len(cells) > 1 else []
            allowed_text = re.sub(r"\([^)]*\)", "", cells[-1])
            allowed = {names[w] for w in re.findall(r"[A-Za-z0-9_]+", allowed_text) if w in names}
            for library in libraries:
                rows.append((library, allowed))
                folders[library] = folder[0] if folder else ""
    return rows, folders


def read_floor_exceptions(path):
    exceptions = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            found = re.match(r"- Exception: `([A-Za-z0-9_]+)` links `([A-Za-z0-9_]+)`", line)
            if found:
                exceptions.add((found.group(1), found.group(2)))
    return exceptions


def under(folder, root):
    return folder == root or folder.startswith(root + "/")


def floor_problems(graph, folders, exceptions):
    problems = []
    for library in sorted(graph):
        if not under(folders.get(library, ""), "src/commands"):
            continue
        for dep in sorted(graph[library]):
            if under(folders.get(dep, ""), "src/blocks") and (library, dep) not in exceptions:
                problems.append(f"{library}: a library of src/commands links {dep} of src/blocks, "
                                "which no exception names")
    for library, dep in sorted(exceptions):
        if dep not in graph.get(library, set()):
            problems.append(f"exception {library} -> {dep}: no such link any more; remove the line")
    return problems


# The folders of the shared floor, and the only headers of src/core that the
# platform layer may include.
floor_roots = ("src/core", "src/platform", "libs")
platform_core_headers = re.compile(r"core/base/[^/]+$|core/text/utf8\.hpp$")
include_line = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.MULTILINE)
source_suffixes = (".cpp", ".hpp", ".h", ".inc")


def on_floor(folder):
    return any(under(folder, root) for root in floor_roots)


def floor_link_problems(graph, folders):
    problems = []
    for library in sorted(graph):
        if not on_floor(folders.get(library, "")):
            continue
        for dep in sorted(graph[library]):
            if not on_floor(folders.get(dep, "")):
                problems.append(f"{library}: a library of the shared floor links {dep} of {folders.get(dep, '?')}")
    return problems


# The folders of the features, which the shell must not reach, and the top
# floor, which only its own folder and the program's main file reach.
feature_roots = ("src/commands", "src/blocks", "src/saves", "src/games", "src/discovery", "src/program")
shell_root = "src/shell"
program_root = "src/program"
program_main = "src/main.cpp"


def feature_root_of(folder):
    return next((root for root in feature_roots if under(folder, root)), None)


def shell_and_program_link_problems(graph, folders):
    problems = []
    for library in sorted(graph):
        folder = folders.get(library, "")
        for dep in sorted(graph[library]):
            dep_folder = folders.get(dep, "")
            if under(folder, shell_root) and feature_root_of(dep_folder):
                problems.append(f"{library}: a library of the shell links {dep} of {dep_folder}, a feature's library")
            elif under(dep_folder, program_root) and not under(folder, program_root):
                problems.append(f"{library}: links {dep} of src/program, the top floor, "
                                "which only its own libraries link")
    return problems


def owners_of(path, folders):
    """The libraries whose folder holds the file (the deepest folder wins)."""
    best, owners = -1, set()
    for library, folder in folders.items():
        if folder and under(path, folder):
            if len(folder) > best:
                best, owners = len(folder), {library}
            elif len(folder) == best:
                owners.add(library)
    return owners


def header_path(root, include):
    """The tree path of an include, or none for one outside the tree."""
    for top in ("src", "libs", "tools"):
        candidate = f"{top}/{include}"
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def source_files(root, top):
    for directory, _, names in os.walk(os.path.join(root, top)):
        for name in sorted(names):
            if name.endswith(source_suffixes):
                yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def include_problems(root, folders, exceptions, placed_files=None):
    """Problems of the includes of every file below src/, libs/ and tools/, and of
    each file of `placed_files` (its real path -> the tree path it is read
    as lying at)."""
    problems = []
    files = [(path, os.path.join(root, path)) for top in ("src", "libs", "tools") for path in source_files(root, top)]
    files += [(placed, real) for real, placed in sorted((placed_files or {}).items())]
    for path, real in files:
        with open(real, encoding="utf-8", errors="replace") as f:
            includes = include_line.findall(f.read())
        owners = owners_of(path, folders)
        for include in includes:
            header = header_path(root, include)
            if header is None:
                continue
            if under(path, "src/commands") and under(header, "src/blocks"):
                allowed = any((a, b) in exceptions for a in owners for b in owners_of(header, folders))
                if not allowed:
                    problems.append(f"{path}: a file of src/commands includes \"{include}\" of src/blocks, "
                                    "which no exception names")
            if on_floor(path) and not on_floor(header):
                problems.append(f"{path}: a file of the shared floor includes \"{include}\" from above it")
            if under(path, "src/platform") and under(header, "src/core") and not platform_core_headers.search(header):
                problems.append(f"{path}: the platform layer includes \"{include}\", which is not below it")
            if under(path, shell_root) and feature_root_of(header):
                problems.append(f"{path}: a file of the shell includes \"{include}\" of {feature_root_of(header)}, "
                                "a feature's header")
            elif under(header, program_root) and not under(path, program_root) and path != program_main:
                problems.append(f"{path}: includes \"{include}\" of src/program, the top floor, "
                                "which only src/program and src/main.cpp include")
    return problems


registration_call = re.compile(r"\bregister_(?:deferred_)?command\s*\(")
program_factory = re.compile(r"\bprogram_\w+_services\s*\(")
comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def registration_problems(root, placed_files=None):
    """Registrations and service factories of the program found outside
    src/program, in each file of the feature folders (and of
    `placed_files`, read as lying at its tree path)."""
    problems = []
    files = [(path, os.path.join(root, path)) for path in source_files(root, "src")]
    files += [(placed, real) for real, placed in sorted((placed_files or {}).items())]
    for path, real in files:
        if not feature_root_of(path) or under(path, program_root):
            continue
        with open(real, encoding="utf-8", errors="replace") as f:
            text = comment.sub("", f.read())
        if registration_call.search(text):
            problems.append(f"{path}: registers a command with the dispatcher outside src/program, "
                            "where its feature's registration lives")
        if program_factory.search(text):
            problems.append(f"{path}: a service factory of the program outside src/program, "
                            "where its feature's seams are filled")
    return problems


def architecture_problems(graph, document, probes=None, placed_files=None):
    """Every difference between the table of `document` and `graph`, and
    every break of the floor rules. A probe (library -> folder) is a library
    of the graph without a row of its own, read as lying in that folder: it
    is held to the floors alone."""
    probes = probes or {}
    rows, folders = read_table(document, short_names(graph))
    folders.update(probes)
    root = os.path.dirname(os.path.dirname(os.path.abspath(document)))
    exceptions = read_floor_exceptions(document)
    problems = floor_problems(graph, folders, exceptions)
    problems += floor_link_problems(graph, folders)
    problems += shell_and_program_link_problems(graph, folders)
    problems += include_problems(root, folders, exceptions, placed_files)
    problems += registration_problems(root, placed_files)
    seen = []
    for library, allowed in rows:
        if library not in graph:
            problems.append(f"{library}: in the table but not a library of the build")
            seen.append(library)
            continue
        linked = graph[library]
        for dep in sorted(linked - allowed):
            problems.append(f"{library}: links {dep}, which its row does not name")
        for dep in sorted(allowed - linked):
            problems.append(f"{library}: its row names {dep}, which it does not link")
        for dep in sorted(linked & allowed):
            if dep not in seen:
                problems.append(f"{library}: depends on {dep}, which is not listed above it")
        seen.append(library)
    for library in sorted(set(graph) - set(seen) - set(probes)):
        problems.append(f"{library}: a library of the build without a row in the table")
    return problems


def main():
    graph = read_graph(sys.argv[1])
    problems = architecture_problems(graph, sys.argv[2])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} differences between the architecture table and the link graph")
        return 1
    print(f"the architecture table matches the link graph of {len(graph)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
