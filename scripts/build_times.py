#!/usr/bin/env python3
"""Sums what a build cost, per step and per target, from the edge times that
scripts/time_edge.sh recorded, and reads the -ftime-trace files of the
heaviest units.

    cmake --preset asan -DCMAKE_CXX_FLAGS="<the preset's flags> -ftime-trace" \\
      -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/time_edge.sh \\
      -DCMAKE_C_COMPILER_LAUNCHER=$PWD/scripts/time_edge.sh \\
      -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/time_edge.sh
    RIDOD_EDGE_TIMES=$PWD/edges.log cmake --build build/asan -- -j4
    scripts/build_times.py build/asan edges.log

Without a compiler cache: a cache hit costs nothing and says nothing.
"""
import collections
import json
import os
import re
import sys


def target_of(output):
    found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if found:
        return found.group(1)
    base = os.path.basename(output)
    found = re.match(r"lib(.+)\.a$", base)
    return found.group(1) if found else base


def step_of(output):
    if output.endswith((".pch", ".gch")):
        return "precompiled header"
    if output.endswith(".o"):
        return "compile"
    return "link"


def read_edges(path):
    edges = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not re.match(r"^[0-9.]+$", parts[0]):
                continue  # a failed command's message
            edges[parts[4]] = (float(parts[0]), float(parts[1]) + float(parts[2]), int(parts[3]))
    return edges


def trace_summary(build, output):
    path = os.path.join(build, output[:-2] + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    totals = {e["name"][6:]: e["dur"] / 1e6 for e in events if e.get("name", "").startswith("Total ")}
    headers = collections.Counter()
    for e in events:
        if e.get("name") == "Source" and e.get("ph") == "X":
            headers[e["args"]["detail"]] += e["dur"] / 1e6
    return totals, headers


def main():
    build, log = sys.argv[1], sys.argv[2]
    edges = read_edges(log)
    steps = collections.Counter()
    counts = collections.Counter()
    targets = collections.defaultdict(collections.Counter)
    for output, (_, cpu, _) in edges.items():
        step = step_of(output)
        steps[step] += cpu
        counts[step] += 1
        targets[target_of(output)][step] += cpu
    total = sum(steps.values()) or 1
    print("== CPU seconds by step")
    for step, cpu in steps.most_common():
        print(f"  {step:20s} {counts[step]:5d} edges {cpu:9.1f} s {100 * cpu / total:5.1f} %")
    print("== heaviest targets (compile + link CPU s)")
    for name, c in sorted(targets.items(), key=lambda kv: -sum(kv[1].values()))[:30]:
        print(f"  {name:45s} compile {c['compile']:7.1f}  link {c['link']:6.1f}")
    print("== heaviest links")
    links = sorted(((o, v) for o, v in edges.items() if step_of(o) == "link"), key=lambda kv: -kv[1][1])
    for output, (wall, cpu, rss) in links[:15]:
        print(f"  {output:70s} {cpu:6.1f} s {rss / 1024:6.0f} MB")
    units = sorted(((o, v) for o, v in edges.items() if o.endswith(".o")), key=lambda kv: -kv[1][1])
    print("== heaviest units, with their -ftime-trace where there is one")
    for output, (wall, cpu, rss) in units[:10]:
        print(f"  {output}: {cpu:.1f} s, {rss / 1024:.0f} MB")
        summary = trace_summary(build, output)
        if summary:
            totals, headers = summary
            print("    " + ", ".join(f"{k} {totals[k]:.1f}" for k in ("Frontend", "Backend", "Source", "OptModule")
                                     if k in totals))
            for header, seconds in headers.most_common(5):
                print(f"      {seconds:6.2f} s  {header}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
