#!/usr/bin/env python3
"""Writes the WebAssembly module that the codec package embeds in its
JavaScript loader (as a base64 data URL) to a file of its own.

Usage: extract_module.py LOADER.js OUT.wasm
"""

import base64
import re
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        loader = f.read()
    found = re.findall(r"data:application/octet-stream;base64,([A-Za-z0-9+/=]+)", loader)
    if len(found) != 1:
        print("extract_module: expected one embedded module, found %d" % len(found), file=sys.stderr)
        return 1
    module = base64.b64decode(found[0], validate=True)
    if module[:4] != b"\0asm":
        print("extract_module: the embedded data is not a WebAssembly module", file=sys.stderr)
        return 1
    with open(sys.argv[2], "wb") as f:
        f.write(module)
    return 0


if __name__ == "__main__":
    sys.exit(main())
