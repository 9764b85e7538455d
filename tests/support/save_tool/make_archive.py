#!/usr/bin/env python3
"""Writes the stand-in save tool's archive: one stored entry "ludusavi.exe"
holding the stand-in program, with a fixed time and mode, so the same
input always gives the same bytes (the build pins their size and digest).

The ZIP records are written here by hand rather than through zipfile, so
that the test which reads the archive back with zipfile checks it against
an independent reader.

Usage: make_archive.py <program file> <archive out>
"""
import struct
import sys
import zlib

# 2026-01-01 00:00:00 as a DOS time and date.
DOS_TIME = 0
DOS_DATE = ((2026 - 1980) << 9) | (1 << 5) | 1
UNIX_MODE = 0o100755


def stored_zip(name: bytes, data: bytes) -> bytes:
    crc = zlib.crc32(data) & 0xFFFFFFFF
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, DOS_TIME, DOS_DATE, crc, len(data), len(data),
                        len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, 0, DOS_TIME, DOS_DATE, crc,
                          len(data), len(data), len(name), 0, 0, 0, 0, UNIX_MODE << 16, 0) + name
    body = local + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


def main() -> int:
    program, out = sys.argv[1], sys.argv[2]
    with open(program, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(stored_zip(b"ludusavi.exe", data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
