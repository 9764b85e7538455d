#!/usr/bin/env python3
"""Compares the library table of docs/architecture.md with the link graph.

The graph file has one line per library, "name: dep dep ...", the
libraries it links directly (public and private), as CMake declared them.
The table's first column names a library, its last column the libraries
and outside packages it may depend on; words in parentheses are comments.
Each row must name exactly the libraries the library links, each of them
listed in an earlier row, and every library must have a row.

The folders keep a floor order besides: blocks sit above commands, so a
library whose folder (second column) lies under src/commands may link one
under src/blocks only where a line "- Exception: `a` links `b` ..." of the
document names the pair.
"""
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


def main():
    graph = read_graph(sys.argv[1])
    rows, folders = read_table(sys.argv[2], short_names(graph))
    problems = floor_problems(graph, folders, read_floor_exceptions(sys.argv[2]))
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
    for library in sorted(set(graph) - set(seen)):
        problems.append(f"{library}: a library of the build without a row in the table")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} differences between the architecture table and the link graph")
        return 1
    print(f"the architecture table matches the link graph of {len(graph)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
