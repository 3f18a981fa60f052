#!/usr/bin/env python3
"""Writes small rules white-list files of API versions 3 and 4 into the given directory."""
import struct
import sys

out = sys.argv[1]


def v3_record(name, ids):
    raw = name.encode() + b"\0"
    return struct.pack("<I", 0) + raw.ljust(4096, b"\0") + struct.pack("<32I", *(ids + [0] * (32 - len(ids))))


def v4_record(name, ids):
    raw = name.encode() + b"\0"
    return struct.pack("<H", len(raw)) + raw + struct.pack("<B", len(ids)) + struct.pack("<%dI" % len(ids), *ids)


with open(out + "/whitelist.v3", "wb") as f:
    f.write(struct.pack("<I", 3))
    f.write(v3_record("", [5, 9]))
    f.write(v3_record("/var/www/a.php", []))
    f.write(v3_record("/var/www/b.php", [3, 4000000000, 7]))

with open(out + "/whitelist.v4", "wb") as f:
    f.write(struct.pack("<I", 4))
    f.write(v4_record("", [5]))
    f.write(v4_record("/x.php", []))
    f.write(v4_record("/yy.php", [0, 12]))
