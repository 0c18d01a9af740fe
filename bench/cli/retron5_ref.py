#!/usr/bin/env python3
"""Reference converter with Python's zlib, one file per run, as the benchmark
of quorvane-cli compares it.

  retron5_ref.py write FILE              FILE becomes a compressed container in place
  retron5_ref.py read CONTAINER OUTPUT   the plain bytes of CONTAINER into OUTPUT
"""
import os
import struct
import sys
import zlib

HEADER = struct.Struct("<IHHIIII")  # magic, version, flags, unpacked, packed, offset, crc
MAGIC = 0x354E5452


def write(name):
    with open(name, "rb") as f:
        plain = f.read()
    packed = zlib.compress(plain)
    header = HEADER.pack(MAGIC, 1, 1, len(plain), len(packed), HEADER.size, zlib.crc32(plain))
    work = name + ".sav"
    with open(work, "wb") as f:
        f.write(header + packed)
    os.replace(work, name)


def read(name, output):
    with open(name, "rb") as f:
        data = f.read()
    magic, version, flags, unpacked, packed, offset, crc = HEADER.unpack_from(data)
    if magic != MAGIC or version > 1:
        sys.exit(f"{name}: not a Retron 5 container")
    payload = data[offset:offset + (packed if flags & 1 else unpacked)]
    plain = zlib.decompress(payload) if flags & 1 else payload
    if len(plain) != unpacked or zlib.crc32(plain) != crc:
        sys.exit(f"{name}: damaged")
    with open(output, "wb") as f:
        f.write(plain)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
