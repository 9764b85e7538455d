#!/usr/bin/env python3
"""Sums the wall time of a build's edges from ninja's own log, per target,
and compares two builds of the same edges (before and after a change).

    scripts/ninja_log_times.py build/asan/.ninja_log [other/.ninja_log]

Only the latest run of each output counts (ninja appends a line per run).
With two logs only the outputs both built are compared, so that a partial
build can be set against a whole one. Wall time says as much about the
machine's load as about the build: compare builds made side by side, and
read scripts/build_times.py's CPU seconds beside it.
"""
import collections
import sys

from build_times import step_of, target_of


def read_log(path):
    latest = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            latest[output] = (end - start) / 1000.0
    return latest


def by_target(edges):
    sums = collections.defaultdict(collections.Counter)
    for output, seconds in edges.items():
        sums[target_of(output)][step_of(output)] += seconds
    return sums


def main():
    logs = [read_log(p) for p in sys.argv[1:3]]
    if len(logs) == 2:
        common = logs[0].keys() & logs[1].keys()
        logs = [{o: log[o] for o in common} for log in logs]
    targets = [by_target(log) for log in logs]
    names = sorted(targets[0], key=lambda n: -sum(targets[0][n].values()))
    header = "  target" + " " * 39 + "wall s" + ("   other   change" if len(logs) == 2 else "")
    print(header)
    for name in names:
        first = sum(targets[0][name].values())
        line = f"  {name:45s} {first:8.1f}"
        if len(logs) == 2:
            second = sum(targets[1][name].values())
            line += f" {second:8.1f} {100 * (second - first) / first if first else 0:+6.1f} %"
        print(line)
    totals = [sum(log.values()) for log in logs]
    line = f"  {'all (' + str(len(logs[0])) + ' edges)':45s} {totals[0]:8.1f}"
    if len(logs) == 2:
        line += f" {totals[1]:8.1f} {100 * (totals[1] - totals[0]) / totals[0] if totals[0] else 0:+6.1f} %"
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
