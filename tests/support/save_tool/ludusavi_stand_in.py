#!/usr/bin/env python3
"""The tests' stand-in for the save-backup tool: a native program that
takes the place of "ludusavi.exe" in the pinned archive. Provisioning only
needs its bytes; it answers "--version" with the pinned version."""
import sys

if __name__ == "__main__":
    if sys.argv[1:] == ["--version"]:
        print("ludusavi 0.31.0")
        sys.exit(0)
    print("unsupported arguments", file=sys.stderr)
    sys.exit(2)
