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

With a third argument, the edge times of an earlier build of the same tree,
it sets the two side by side per kind of unit: an edge the later build did
not run again (its command did not change) counts at its earlier cost.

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


def edge_kind(output):
    step = step_of(output)
    return step if step != "compile" else "compile: " + unit_kind(output)


def compare(before_log, after_log):
    before, after = read_edges(before_log), read_edges(after_log)
    sums = collections.defaultdict(lambda: [0, 0.0, 0, 0.0])
    for output in set(before) | set(after):
        kind = edge_kind(output)
        if output in before:
            sums[kind][0] += 1
            sums[kind][1] += before[output][1]
        if output in after or output in before:
            sums[kind][2] += 1
            sums[kind][3] += after.get(output, before.get(output))[1]
    print("== CPU s before and after (edges not run again count at their earlier cost)")
    total = [0, 0.0, 0, 0.0]
    for kind, (nb, cb, na, ca) in sorted(sums.items(), key=lambda kv: -kv[1][1]):
        change = f"{100 * (ca - cb) / cb:+.0f} %" if cb else ""
        print(f"  {kind:34s} {nb:4d} edges {cb:8.1f} s -> {na:4d} edges {ca:8.1f} s  {change}")
        total = [t + v for t, v in zip(total, (nb, cb, na, ca))]
    print(f"  {'all':34s} {total[0]:4d} edges {total[1]:8.1f} s -> {total[2]:4d} edges {total[3]:8.1f} s"
          f"  {100 * (total[3] - total[1]) / total[1]:+.0f} %")


def main():
    build, log = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        compare(sys.argv[3], log)
        return 0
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
    header_families(build, edges)
    return 0


# Third-party and shared headers whose parse a precompiled header could
# save: the outermost include of each family in a unit (nested ones are
# inside it), summed over the units of each kind.
FAMILIES = (
    ("GoogleTest, GoogleMock", re.compile(r"/(gtest|gmock)/")),
    ("Asio", re.compile(r"/asio(/|\.hpp$)")),
    ("JSON records (core/json)", re.compile(r"/core/json/")),
    ("GTK, GLib, WebKit", re.compile(r"/(gtk-3\.0|glib-2\.0|webkitgtk-4\.1|libsoup-3\.0)/")),
    ("standard library", re.compile(r"/c\+\+/12/")),
)


def unit_kind(output):
    if output.startswith("tests/e2e/"):
        return "e2e tests"
    if output.startswith("tests/support"):
        return "test support"
    if output.startswith("tests/"):
        return "unit tests"
    if output.startswith("fuzz/"):
        return "fuzz mains"
    return "libraries and tools"


def header_families(build, edges):
    kinds = collections.defaultdict(lambda: collections.Counter())
    for output, (_, cpu, _) in edges.items():
        if not output.endswith(".o"):
            continue
        kind = unit_kind(output)
        kinds[kind]["units"] += 1
        kinds[kind]["cpu"] += cpu
        path = os.path.join(build, output[:-2] + ".json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            events = json.load(f)["traceEvents"]
        kinds[kind]["traced"] += 1
        for e in events:
            if e.get("name") == "Total Frontend":
                kinds[kind]["frontend"] += e["dur"] / 1e6
            if e.get("name") == "Total ExecuteCompiler":
                kinds[kind]["compiler"] += e["dur"] / 1e6
        sources = sorted((e["ts"], e["dur"], e["args"]["detail"]) for e in events
                         if e.get("name") == "Source" and e.get("ph") == "X")
        for label, pattern in FAMILIES:
            end = -1
            found = False
            for ts, dur, detail in sources:
                if ts < end or not pattern.search(detail):
                    continue
                end = ts + dur
                found = True
                kinds[kind][label] += dur / 1e6
            kinds[kind][label + " units"] += found
    print("== parse of header families (outermost include per unit; s of -ftime-trace)")
    for kind, c in sorted(kinds.items()):
        print(f"  {kind}: {c['units']} units, {c['cpu']:.0f} CPU s; traced {c['traced']},"
              f" compiler {c['compiler']:.0f} s, front end {c['frontend']:.0f} s")
        for label, _ in FAMILIES:
            if c[label + " units"]:
                share = 100 * c[label] / (c["compiler"] or 1)
                print(f"    {label:28s} {c[label + ' units']:4d} units {c[label]:7.1f} s  {share:4.1f} % of compile")


if __name__ == "__main__":
    sys.exit(main())
