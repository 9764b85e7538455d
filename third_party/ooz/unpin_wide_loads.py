#!/usr/bin/env python3
"""Lets the compiler load the translated code's 64-bit values as it likes.

wasm2c ends every load it defines with an empty assembler statement that
takes the loaded value in a general register. The statement is there for
runtimes that check accesses by guard pages: there the access itself is the
bounds check, and a load whose value is never used must still happen so
that a load out of bounds traps. This build checks every access explicitly
(WASM_RT_MEMCHECK_SIGNAL_HANDLER=0): the range test before the access
traps, and it stays whether the value is used or not, so the statement
keeps nothing the module relies on.

What it costs is in the 64-bit loads. The build rewrote each 128-bit load
of the module as two checked 64-bit loads (lower_vectors.py), and a
statement that wants each half in a general register keeps the compiler
from loading the pair as one vector for the vector helpers that take it.
Leviathan's decoder, whose copies are vector loads and stores, ran about a
fifth slower for it. The narrower loads keep the statement: without it
there too, Mermaid's and Selkie's decoders ran about 5 percent slower. When
the build checks by guard pages, every load keeps it.

The tool refuses (exit status 1) a translation that does not end its loads
the way it knows, instead of leaving the statement where it was unseen.

Usage: unpin_wide_loads.py IN.c OUT.c
"""

import re
import sys

PIN = re.compile(r'^(\s*)wasm_asm\(""\s*::"r"\(result\)\);(\s*\\\n)$')
UNPINNED = r'\1if (sizeof(t1) < 8 || WASM_RT_MEMCHECK_SIGNAL_HANDLER) wasm_asm("" ::"r"(result));\2'
# The loads' definitions take the loaded type as t1.
LOAD_DEFINITION = re.compile(r"^#define DEFINE_LOAD\(name, t1, t2, t3\)")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: unpin_wide_loads.py IN.c OUT.c\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    out = []
    in_load_definition = False
    unpinned = 0
    for number, line in enumerate(lines, 1):
        if LOAD_DEFINITION.match(line):
            in_load_definition = True
        elif not line.rstrip("\n").endswith("\\"):
            in_load_definition = False
        if PIN.match(line):
            if not in_load_definition:
                sys.stderr.write(f"unpin_wide_loads: line {number}: a register pin outside a load's definition\n")
                return 1
            line = PIN.sub(UNPINNED, line)
            unpinned += 1
        elif "wasm_asm(" in line and not line.startswith("#define wasm_asm"):
            sys.stderr.write(f"unpin_wide_loads: line {number}: an assembler statement this tool does not know\n")
            return 1
        out.append(line)
    if unpinned == 0:
        sys.stderr.write("unpin_wide_loads: no load ends with the register pin\n")
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.writelines(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
