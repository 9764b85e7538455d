#!/usr/bin/env python3
"""Rewrites the codec module's 128-bit vector code as scalar code.

Debian's wasm2c cannot translate modules that use 128-bit vectors, and the
codec module uses them in its inner loops. This tool reads the module's
flat text form (wasm2wat's default output) and writes an equivalent module
without any vector value:

- a vector local becomes two 64-bit locals (low half, high half); a vector
  on the operand stack becomes its low half under its high half;
- vector loads and stores become two 64-bit loads and stores, which the
  translated C checks against the linear memory like every other access;
- every vector operation becomes a call of an imported host function (module
  "v") that takes the halves and returns both halves of the result (two
  results, low half first), so a result never goes through memory; the host
  defines these in the translated unit, where the compiler inlines them.

The tool tracks the operand stack's types to find the drops and selects
that move vectors, and refuses (exit status 1) any construct it does not
know instead of guessing: a vector in a function signature, a block type,
a global, or an unknown instruction.

Usage: lower_vectors.py IN.wat OUT.wat
"""

import re
import sys

# Host helpers: name -> (params, results). The generated imports are "v" NAME.
VEC2 = ["i64", "i64"]
VEC_RESULT = "i64 i64"
HELPERS = {}

# Lane-wise operations on two vectors.
BINARY = [
    "i8x16.add", "i16x8.add", "i32x4.add", "i64x2.add",
    "i16x8.sub", "i32x4.sub",
    "i32x4.mul", "i64x2.mul",
    "i16x8.gt_s",
    "i16x8.narrow_i32x4_u", "i8x16.narrow_i16x8_s",
    "v128.and", "v128.or",
]
UNARY = [
    "i16x8.extend_low_i8x16_u", "i32x4.extend_low_i16x8_u",
    "i64x2.extend_low_i32x4_u",
]
SHIFT = ["i16x8.shl", "i16x8.shr_s", "i64x2.shl", "i32x4.shr_u", "i8x16.shr_u"]


def helper_name(op):
    return op.replace(".", "_")


for op in BINARY:
    HELPERS[helper_name(op)] = (VEC2 + VEC2, VEC_RESULT)
for op in UNARY:
    HELPERS[helper_name(op)] = (VEC2, VEC_RESULT)
for op in SHIFT:
    HELPERS[helper_name(op)] = (VEC2 + ["i32"], VEC_RESULT)
HELPERS["i8x16_bitmask"] = (VEC2, "i32")
HELPERS["v128_bitselect"] = (VEC2 + VEC2 + VEC2, VEC_RESULT)
HELPERS["i8x16_shuffle"] = (VEC2 + VEC2 + ["i64", "i64"], VEC_RESULT)
HELPERS["i32x4_splat"] = (["i32"], VEC_RESULT)
HELPERS["i32x4_extract_lane"] = (VEC2 + ["i32"], "i32")
HELPERS["i32x4_replace_lane"] = (VEC2 + ["i32", "i32"], VEC_RESULT)
HELPERS["v128_load8x8_u"] = (["i64"], VEC_RESULT)

SCALAR_TYPES = ("i32", "i64", "f32", "f64")


class Refused(Exception):
    pass


def parse_types(lines):
    types = {}
    for line in lines:
        m = re.match(r"\s*\(type \(;(\d+);\) \(func(.*)\)\)\s*$", line)
        if m:
            params = re.findall(r"\(param ([^)]*)\)", m.group(2))
            results = re.findall(r"\(result ([^)]*)\)", m.group(2))
            p = " ".join(params).split()
            r = " ".join(results).split()
            if "v128" in p or "v128" in r:
                raise Refused("vector in a function type")
            types[int(m.group(1))] = (p, r)
    return types


def memarg(rest):
    """Splits 'offset=N align=M tail' into (offset, tail)."""
    offset = 0
    tail = []
    for tok in rest.split():
        if tok.startswith("offset="):
            offset = int(tok[len("offset="):], 0)
        elif tok.startswith("align="):
            pass
        else:
            tail.append(tok)
    return offset, tail


def mem(offset):
    return ("offset=%d " % offset if offset else "") + "align=1"


def const_halves(tokens):
    if tokens[0] != "i32x4" or len(tokens) != 5:
        raise Refused("vector constant form " + " ".join(tokens))
    lanes = [int(t, 0) & 0xFFFFFFFF for t in tokens[1:]]
    lo = lanes[0] | (lanes[1] << 32)
    hi = lanes[2] | (lanes[3] << 32)

    def signed(v):
        return v - (1 << 64) if v >= (1 << 63) else v

    return signed(lo), signed(hi)


def lower(src_lines):
    types = parse_types(src_lines)
    func_types = {}
    import_count = 0
    for line in src_lines:
        m = re.match(r"\s*\(import \"[^\"]*\" \"[^\"]*\" \(func \(;(\d+);\) \(type (\d+)\)\)\)", line)
        if m:
            func_types[int(m.group(1))] = int(m.group(2))
            import_count += 1
        m = re.match(r"\s*\(func \(;(\d+);\) \(type (\d+)\)", line)
        if m:
            func_types[int(m.group(1))] = int(m.group(2))
        if re.match(r"\s*\(global .*v128", line):
            raise Refused("vector global")
        if re.match(r"\s*\(elem", line):
            raise Refused("element segment (function indices would shift)")

    helper_list = list(HELPERS)
    helper_index = {name: i for i, name in enumerate(helper_list)}
    shift = len(helper_list)

    def new_func_index(old):
        return old + shift

    def helper_call(name):
        return "call %d" % helper_index[name]

    # New type entries for the helpers, after the module's own types.
    next_type = max(types) + 1
    helper_types = {}
    type_lines = []
    for name in helper_list:
        params, result = HELPERS[name]
        key = (tuple(params), result)
        if key not in helper_types:
            helper_types[key] = next_type
            p = " (param %s)" % " ".join(params) if params else ""
            type_lines.append("  (type (;%d;) (func%s (result %s)))" % (next_type, p, result))
            next_type += 1

    out = []
    i = 0
    n = len(src_lines)
    emitted_helpers = False
    while i < n:
        line = src_lines[i]
        stripped = line.strip()
        if (stripped.startswith("(import") or stripped.startswith("(func")) and not emitted_helpers:
            out.extend(type_lines)
            for idx, name in enumerate(helper_list):
                params, result = HELPERS[name]
                out.append('  (import "v" "%s" (func (;%d;) (type %d)))'
                           % (name, idx, helper_types[(tuple(params), result)]))
            emitted_helpers = True
        if stripped.startswith("(import"):
            m = re.match(r"(\s*\(import \"[^\"]*\" \"[^\"]*\" \(func \(;)(\d+)(;\).*)", line)
            out.append(m.group(1) + str(int(m.group(2)) + shift) + m.group(3))
            i += 1
            continue
        m = re.match(r"(\s*\(export \"[^\"]*\" \(func )(\d+)(\)\))", line)
        if m:
            out.append(m.group(1) + str(new_func_index(int(m.group(2)))) + m.group(3) + line[m.end():])
            i += 1
            continue
        m = re.match(r"\s*\(func \(;(\d+);\) \(type (\d+)\)(.*)$", line)
        if m:
            i = lower_function(src_lines, i, out, types, func_types, new_func_index, helper_call)
            continue
        out.append(line)
        i += 1
    if not emitted_helpers:
        raise Refused("module without functions")
    return out


def lower_function(lines, i, out, types, func_types, new_func_index, helper_call):
    m = re.match(r"(\s*)\(func \(;(\d+);\) \(type (\d+)\)(.*)$", lines[i])
    indent, index, type_index, rest = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
    params, results = types[type_index]
    local_types = list(params)
    out.append("%s(func (;%d;) (type %d)%s" % (indent, new_func_index(index), type_index, rest))
    i += 1
    if lines[i - 1].count(")") >= lines[i - 1].count("("):
        return i  # a function without a body, closed on its own line
    declared = []
    while lines[i].strip().startswith("(local"):
        declared.extend(re.match(r"\s*\(local (.*)\)\s*$", lines[i]).group(1).split())
        i += 1
    local_types.extend(declared)
    base = len(local_types)
    hi_index = {}
    for k, t in enumerate(local_types):
        if t == "v128":
            hi_index[k] = base + len(hi_index)
    t_addr = base + len(hi_index)
    t_c = t_addr + 1
    t_l1, t_h1, t_l2, t_h2, t_x = range(t_addr + 2, t_addr + 7)
    new_declared = ["i64" if t == "v128" else t for t in declared]
    new_declared += ["i64"] * len(hi_index) + ["i32", "i32"] + ["i64"] * 5
    out.append("%s  (local %s)" % (indent, " ".join(new_declared)))

    stack = []  # original types; "any" below a polymorphic base
    ctrl = []   # (height, results, unreachable)
    ctrl.append([0, list(results), False])
    unreachable = False

    def pop(expect=None):
        nonlocal stack
        if len(stack) > ctrl[-1][0]:
            t = stack.pop()
            if expect and t != expect:
                raise Refused("type %s where %s expected in func %d: %s" % (t, expect, index, lines[i]))
            return t
        if ctrl[-1][2]:
            return "any"
        raise Refused("stack underflow in func %d at %s" % (index, lines[i]))

    def push(t):
        stack.append(t)

    def emit(text):
        out.append(pad + text)

    while True:
        line = lines[i]
        stripped = line.strip()
        pad = line[: len(line) - len(line.lstrip())]
        code = stripped.split(";;")[0].strip()
        excess = code.count(")") - code.count("(")
        if excess > 0:
            # the last instruction of the function (and maybe of the module),
            # closed on the same line
            body, closing = code[:-excess].rstrip(), True
        else:
            body, closing = code, False
        toks = body.split()
        if not toks:
            out.append(line)
            i += 1
            if closing:
                break
            continue
        op = toks[0]
        args = toks[1:]
        comment = ""
        if ";;" in stripped:
            comment = "  ;;" + stripped.split(";;", 1)[1]

        def passthrough():
            emit(body + comment)

        if op in ("local.get", "local.set", "local.tee"):
            k = int(args[0])
            t = local_types[k]
            if t == "v128":
                h = hi_index[k]
                if op == "local.get":
                    emit("local.get %d" % k)
                    emit("local.get %d" % h)
                    push("v128")
                elif op == "local.set":
                    pop("v128") if not unreachable else pop()
                    emit("local.set %d" % h)
                    emit("local.set %d" % k)
                else:
                    pop()
                    emit("local.set %d" % h)
                    emit("local.set %d" % k)
                    emit("local.get %d" % k)
                    emit("local.get %d" % h)
                    push("v128")
            else:
                passthrough()
                if op == "local.get":
                    push(t)
                elif op == "local.set":
                    pop()
                else:
                    pop()
                    push(t)
        elif op == "global.get":
            passthrough()
            push("i32")
        elif op == "global.set":
            passthrough()
            pop()
        elif op.endswith(".const") and op[:3] in SCALAR_TYPES:
            passthrough()
            push(op[:3])
        elif op == "v128.const":
            lo, hi = const_halves(args)
            emit("i64.const %d" % lo)
            emit("i64.const %d" % hi)
            push("v128")
        elif op in ("block", "loop", "if"):
            res = re.findall(r"\(result ([^)]*)\)", body)
            res = " ".join(res).split()
            if "v128" in res or "(param" in body or "(type" in body:
                raise Refused("vector or typed block in func %d" % index)
            if op == "if":
                pop()
            passthrough()
            ctrl.append([len(stack), res, False])
            unreachable = False
        elif op == "else":
            passthrough()
            height, res, _ = ctrl[-1]
            del stack[height:]
            ctrl[-1][2] = False
            unreachable = False
        elif op == "end":
            passthrough()
            height, res, _ = ctrl.pop()
            del stack[height:]
            stack.extend(res)
            unreachable = ctrl[-1][2]
        elif op in ("br", "return", "unreachable", "br_table"):
            passthrough()
            if op == "br_table":
                pop()
            del stack[ctrl[-1][0]:]
            ctrl[-1][2] = True
            unreachable = True
        elif op == "br_if":
            passthrough()
            pop()
        elif op == "call":
            callee = int(args[0])
            p, r = types[func_types[callee]]
            emit("call %d%s" % (new_func_index(callee), comment))
            for _ in p:
                pop()
            stack.extend(r)
        elif op == "drop":
            t = pop()
            emit("drop")
            if t == "v128":
                emit("drop")
        elif op == "select":
            if len(args) > 0:
                raise Refused("typed select")
            pop("i32") if len(stack) > ctrl[-1][0] else pop()
            t2 = pop()
            t1 = pop()
            t = t1 if t1 != "any" else t2
            if t == "v128":
                emit("local.set %d" % t_c)
                emit("local.set %d" % t_h2)
                emit("local.set %d" % t_l2)
                emit("local.set %d" % t_h1)
                emit("local.set %d" % t_l1)
                emit("local.get %d" % t_l1)
                emit("local.get %d" % t_l2)
                emit("local.get %d" % t_c)
                emit("select")
                emit("local.get %d" % t_h1)
                emit("local.get %d" % t_h2)
                emit("local.get %d" % t_c)
                emit("select")
            else:
                emit("select")
            push(t)
        elif op == "memory.size":
            passthrough()
            push("i32")
        elif re.match(r"^(i32|i64|f32|f64)\.load", op):
            passthrough()
            pop()
            push(op[:3])
        elif re.match(r"^(i32|i64|f32|f64)\.store", op):
            passthrough()
            pop()
            pop()
        elif op in ("i32.eqz", "i64.eqz"):
            passthrough()
            pop()
            push("i32")
        elif re.match(r"^(i32|i64)\.(eq|ne|lt_[su]|gt_[su]|le_[su]|ge_[su])$", op):
            passthrough()
            pop()
            pop()
            push("i32")
        elif re.match(r"^(i32|i64)\.(add|sub|mul|div_[su]|rem_[su]|and|or|xor|shl|shr_[su]|rotl|rotr)$", op):
            passthrough()
            pop()
            pop()
            push(op[:3])
        elif re.match(r"^(i32|i64)\.(clz|ctz|popcnt|extend8_s|extend16_s|extend32_s)$", op):
            passthrough()
            pop()
            push(op[:3])
        elif op == "i32.wrap_i64":
            passthrough()
            pop()
            push("i32")
        elif op in ("i64.extend_i32_u", "i64.extend_i32_s"):
            passthrough()
            pop()
            push("i64")
        elif op == "v128.load":
            off, _ = memarg(" ".join(args))
            pop()
            emit("local.set %d" % t_addr)
            emit("local.get %d" % t_addr)
            emit("i64.load %s" % mem(off))
            emit("local.get %d" % t_addr)
            emit("i64.load %s" % mem(off + 8))
            push("v128")
        elif op == "v128.load64_zero":
            off, _ = memarg(" ".join(args))
            pop()
            emit("i64.load %s" % mem(off))
            emit("i64.const 0")
            push("v128")
        elif op == "v128.load32_zero":
            off, _ = memarg(" ".join(args))
            pop()
            emit("i64.load32_u %s" % mem(off))
            emit("i64.const 0")
            push("v128")
        elif op == "v128.load64_splat":
            off, _ = memarg(" ".join(args))
            pop()
            emit("i64.load %s" % mem(off))
            emit("local.tee %d" % t_x)
            emit("local.get %d" % t_x)
            push("v128")
        elif op == "v128.load32_splat":
            off, _ = memarg(" ".join(args))
            pop()
            emit("i64.load32_u %s" % mem(off))
            emit("local.tee %d" % t_x)
            emit("i64.const 32")
            emit("i64.shl")
            emit("local.get %d" % t_x)
            emit("i64.or")
            emit("local.tee %d" % t_x)
            emit("local.get %d" % t_x)
            push("v128")
        elif op == "v128.load8x8_u":
            off, _ = memarg(" ".join(args))
            pop()
            emit("i64.load %s" % mem(off))
            emit(helper_call("v128_load8x8_u"))
            push("v128")
        elif op == "v128.load32_lane":
            off, tail = memarg(" ".join(args))
            lane = int(tail[0])
            pop()
            pop()
            emit("local.set %d" % t_h1)
            emit("local.set %d" % t_l1)
            emit("i32.load %s" % mem(off))
            emit("local.set %d" % t_c)
            emit("local.get %d" % t_l1)
            emit("local.get %d" % t_h1)
            emit("local.get %d" % t_c)
            emit("i32.const %d" % lane)
            emit(helper_call("i32x4_replace_lane"))
            push("v128")
        elif op == "v128.store":
            off, _ = memarg(" ".join(args))
            pop()
            pop()
            emit("local.set %d" % t_h1)
            emit("local.set %d" % t_l1)
            emit("local.set %d" % t_addr)
            emit("local.get %d" % t_addr)
            emit("local.get %d" % t_l1)
            emit("i64.store %s" % mem(off))
            emit("local.get %d" % t_addr)
            emit("local.get %d" % t_h1)
            emit("i64.store %s" % mem(off + 8))
        elif op == "v128.store64_lane":
            off, tail = memarg(" ".join(args))
            lane = int(tail[0])
            pop()
            pop()
            emit("local.set %d" % t_h1)
            emit("local.set %d" % t_l1)
            emit("local.get %d" % (t_l1 if lane == 0 else t_h1))
            emit("i64.store %s" % mem(off))
        elif op == "i8x16.shuffle":
            lanes = [int(a) for a in args]
            if len(lanes) != 16 or any(l < 0 or l > 31 for l in lanes):
                raise Refused("shuffle lanes")
            pop()
            pop()
            lo = sum(l << (8 * j) for j, l in enumerate(lanes[:8]))
            hi = sum(l << (8 * j) for j, l in enumerate(lanes[8:]))
            emit("i64.const %d" % lo)
            emit("i64.const %d" % hi)
            emit(helper_call("i8x16_shuffle"))
            push("v128")
        elif op == "i32x4.extract_lane":
            pop()
            emit("i32.const %d" % int(args[0]))
            emit(helper_call("i32x4_extract_lane"))
            push("i32")
        elif op == "i32x4.replace_lane":
            pop()
            pop()
            emit("i32.const %d" % int(args[0]))
            emit(helper_call("i32x4_replace_lane"))
            push("v128")
        elif op == "i32x4.splat":
            pop()
            emit(helper_call("i32x4_splat"))
            push("v128")
        elif op == "i8x16.bitmask":
            pop()
            emit(helper_call("i8x16_bitmask"))
            push("i32")
        elif op == "v128.bitselect":
            pop()
            pop()
            pop()
            emit(helper_call("v128_bitselect"))
            push("v128")
        elif op in BINARY:
            pop()
            pop()
            emit(helper_call(helper_name(op)))
            push("v128")
        elif op in UNARY:
            pop()
            emit(helper_call(helper_name(op)))
            push("v128")
        elif op in SHIFT:
            pop()
            pop()
            emit(helper_call(helper_name(op)))
            push("v128")
        else:
            raise Refused("unknown instruction %r in func %d" % (op, index))
        i += 1
        if closing:
            out[-1] = out[-1] + ")" * excess
            break
    return i


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        src = f.read().split("\n")
    try:
        result = lower(src)
    except Refused as e:
        print("lower_vectors: refused: %s" % e, file=sys.stderr)
        return 1
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
