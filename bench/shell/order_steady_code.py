#!/usr/bin/env python3
"""Writes the order in which the linker lays out the program's steady code.

Once its start is over the program hands its code pages back to the
system (they stay in the page cache), and from then on only the code of
its steady work comes back: the services' waits, the launch watcher's
cycle every few seconds, the reads of the state files. Each page fault on
the program's file maps the whole 64 KiB around the touched page, so
steady code spread over the binary's 19 MiB of code brings back far more
than it runs: about 50 such windows, 2.5 MiB, in the 8 s after the start's
last hand-back. Laid out together (lld's --symbol-ordering-file, given
src/steady_code.order for optimised builds) the same code comes back in a
few windows.

This script finds that code by watching the start bench's program under
perf: every page fault in the program's file after its last hand-back
(its last madvise of the code) and before the bench's SIGTERM names the
function or datum it touched. A fault shows only the first touch in a
window, so the order is grown in rounds: each round relinks the program
with the order so far, runs it once, and adds the names that still
faulted, until a round adds none or the rounds run out. Names the linker
no longer finds (code renamed since) are passed over, so an old order is
only less good, never wrong; run this again when the steady work changes.

  order_steady_code.py <release build folder> [rounds, default 6]

It needs perf, the right to trace every process (root), and a build folder
made with RIDOD_BUILD_BENCH (the start bench and its program).
"""
import bisect
import pathlib
import re
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[2]
ORDER = SOURCE / "src" / "steady_code.order"
HEADER = """\
# The program's steady code, in the order of first touch: the functions and
# data its work after the start touches, laid out together by the linker so
# that they come back in few pages (bench/shell/order_steady_code.py, which
# writes this file).
"""


def write_order(names):
    ORDER.write_text(HEADER + "".join(name + "\n" for name in names))


def run(*command, **kwargs):
    return subprocess.run(command, check=True, text=True, **kwargs)


def load_segments(binary):
    """(virtual address, flags) of each loadable segment of the binary."""
    segments = []
    for line in run("readelf", "-lW", binary, capture_output=True).stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            segments.append((int(fields[2], 16), " ".join(fields[6:-1])))
    return segments


def load_symbols(binary):
    symbols = []
    for line in run("nm", "-n", "--defined-only", binary, capture_output=True).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] in "tTwWrRdD":
            symbols.append((int(fields[0], 16), fields[2]))
    return symbols


def steady_names(binary, trace_lines):
    """The names touched after the program's last hand-back of its code."""
    real = str(pathlib.Path(binary).resolve())
    pid = start = None
    for line in trace_lines:
        if "PERF_RECORD_MMAP" in line and line.rstrip().endswith(real) and " r-xp " in line:
            found = re.search(r"MMAP2? (\d+)/\d+: \[0x([0-9a-f]+)", line)
            pid, start = found.group(1), int(found.group(2), 16)
    if pid is None:
        raise SystemExit("the program's code was never mapped in the trace")
    code = next(address for address, flags in load_segments(binary) if "E" in flags)
    base = start - (code & ~0xFFF)
    size = 1 << 30
    own = [line for line in trace_lines if f" {pid}/" in line and "PERF_RECORD" not in line]
    handed_back = ended = None
    for line in own:
        if "sys_enter_madvise" in line and "behavior: 0x00000004" in line:
            found = re.search(r" (\d+\.\d+): .*start: 0x([0-9a-f]+), len_in: 0x([0-9a-f]+)", line)
            if base <= int(found.group(2), 16) < base + size and int(found.group(3), 16) > 1 << 20:
                handed_back = float(found.group(1))
    for line in trace_lines:
        if "signal_generate" in line and "sig=15 " in line and f" pid={pid} " in line:
            ended = float(re.search(r" (\d+\.\d+): ", line).group(1))
    if handed_back is None or ended is None:
        raise SystemExit("no hand-back of the code, or no end, in the trace")
    symbols = load_symbols(binary)
    addresses = [address for address, _ in symbols]
    names = []
    for line in own:
        found = re.search(r" (\d+\.\d+): exceptions:page_fault_user: address=0x([0-9a-f]+)", line)
        if not found:
            continue
        when, offset = float(found.group(1)), int(found.group(2), 16) - base
        if not handed_back < when < ended or not 0 <= offset < size:
            continue
        at = bisect.bisect_right(addresses, offset) - 1
        if at >= 0 and symbols[at][1] not in names:
            names.append(symbols[at][1])
    return names


def trace_one_start(build, binary, folder):
    data = folder / "steady.data"
    run("perf", "record", "-q", "-a", "-o", str(data),
        "-e", "exceptions:page_fault_user", "--filter", "address >= 0x550000000000 && address < 0x570000000000",
        "-e", "syscalls:sys_enter_madvise", "-e", "signal:signal_generate",
        "--", str(build / "bench" / "shell" / "shell_start_bench"), "1", stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    script = run("perf", "script", "-i", str(data), "--show-mmap-events", "-F", "comm,pid,tid,time,event,trace",
                 capture_output=True).stdout
    data.unlink()
    return script.splitlines()


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    binary = build / "src" / "ridod_tidewell_automated"
    order = [line for line in ORDER.read_text().splitlines() if line and not line.startswith("#")] \
        if ORDER.exists() else []
    for round_number in range(1, rounds + 1):
        write_order(order)
        run("cmake", "--build", str(build), "--target", "ridod_tidewell_automated", "shell_start_bench")
        names = steady_names(binary, trace_one_start(build, binary, build))
        added = [name for name in names if name not in order]
        print(f"round {round_number}: {len(names)} names faulted after the hand-back, {len(added)} new")
        if not added:
            break
        order += added
    write_order(order)
    print(f"{ORDER}: {len(order)} names")


if __name__ == "__main__":
    main()
