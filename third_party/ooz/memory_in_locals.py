#!/usr/bin/env python3
"""Gives each translated function of the codec module a local view of its memory.

The C that wasm2c writes passes the instance's memory (a struct holding the
data pointer and the size) to every load and store by address. Every store
writes bytes through the data pointer, and the compiler cannot tell that
those bytes are not the struct itself, so after each store it reads the
pointer and the size again from the instance: in the decoders' inner loops,
where nearly every instruction touches the memory, that is a load or two
more per access and a chain the processor must wait on.

This tool copies the memory struct into a local of each function that
touches the memory, at the function's start, and has the function's loads
and stores take the local. A local whose address never leaves the function
cannot be written through the data pointer, so the compiler keeps it in
registers. Every access keeps its bounds check, now against the local's
size. Only growing changes the memory (it may move the data and it raises
the size), and only the instruction that grows it or a call can grow it:
after every statement that grows the memory or calls another function of
the module or an import, the local is copied again. The calls of the
vector helpers (module "v": pure functions of their operands) need no copy.

The tool refuses (exit status 1) what it does not know instead of guessing:
a call or a growth that is not a whole statement of its own line, an
indirect call, a second memory, or a use of the memory other than a load,
a store, a growth or a read of its page count.

Usage: memory_in_locals.py IN.c OUT.c
"""

import re
import sys

LOCAL = "w2c_memory_view"

DEFINITION = re.compile(r"^(static )?\S+ (w2c_\w+)\((Z_\w+_instance_t)\* instance[,)].*\{$")
ACCESS = re.compile(r"\b((?:i32|i64|f32|f64)_(?:load|store)\w*)\(&instance->(w2c_\w+), ")
PAGES = re.compile(r"\binstance->(w2c_\w+)\.pages\b")
MEMORY_USE = re.compile(r"\binstance->(w2c_\w+)\b")
# What may grow the memory: the instruction, a call of another function of
# the module, or a call of an import other than a vector helper.
GROWTH = r"wasm_rt_grow_memory\(&instance->w2c_\w+, "
CALL = r"w2c_\w+\(instance\b|\(\*Z_(?!vZ_)\w+\)\(instance->"
MAY_GROW = re.compile(f"{GROWTH}|{CALL}")
WHOLE_STATEMENT = re.compile(f"^\\s*(?:return |w2c_[ijfdl]\\d+ = )?(?:{GROWTH}|{CALL})[^;]*\\);$")
FORBIDDEN = ("CALL_INDIRECT(",)


def fail(line_number, message, line):
    sys.stderr.write(f"memory_in_locals: line {line_number}: {message}: {line.strip()}\n")
    sys.exit(1)


def memory_names(lines):
    """The instance fields the loads and stores take: there must be one."""
    names = set()
    for line in lines:
        for match in ACCESS.finditer(line):
            names.add(match.group(2))
    if len(names) != 1:
        sys.stderr.write(f"memory_in_locals: expected one memory, found {sorted(names)}\n")
        sys.exit(1)
    return names.pop()


def rewrite_function(body, first_number, memory):
    """Rewrites one function's body lines; returns them and whether it touches the memory."""
    touches = any(ACCESS.search(line) for line in body)
    if not touches:
        return body, False
    out = []
    for offset, line in enumerate(body):
        number = first_number + offset
        for word in FORBIDDEN:
            if word in line:
                fail(number, "a construct this tool does not rewrite", line)
        rewritten = ACCESS.sub(lambda m: f"{m.group(1)}(&{LOCAL}, ", line)
        left = PAGES.sub("", re.sub(GROWTH, "", rewritten))
        for use in MEMORY_USE.finditer(left):
            if use.group(1) == memory:
                fail(number, "a use of the memory other than a load, a store, a growth or its page count", line)
        out.append(rewritten)
        if MAY_GROW.search(line):
            if not WHOLE_STATEMENT.match(line):
                fail(number, "a call or a growth that is not a statement of its own", line)
            indent = line[: len(line) - len(line.lstrip())]
            out.append(f"{indent}{LOCAL} = instance->{memory};\n")
    return out, True


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: memory_in_locals.py IN.c OUT.c\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    memory = memory_names(lines)
    out = []
    i = 0
    rewritten = 0
    while i < len(lines):
        line = lines[i]
        match = DEFINITION.match(line.rstrip("\n"))
        if not match:
            out.append(line)
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end].rstrip("\n") != "}":
            end += 1
        if end == len(lines):
            fail(i + 1, "a function without its end", line)
        body, touches = rewrite_function(lines[i + 1 : end], i + 2, memory)
        out.append(line)
        if touches:
            out.append(f"  wasm_rt_memory_t {LOCAL} = instance->{memory};\n")
            rewritten += 1
        out.extend(body)
        i = end
    if rewritten == 0:
        sys.stderr.write("memory_in_locals: no function touches the memory\n")
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.writelines(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
