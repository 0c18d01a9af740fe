#!/usr/bin/env python3
"""Draws the two 32 x 32 button pictures of the window.

    python3 scripts/make_pictures.py [output folder]

Writes button_Open.png (folder, green arrow up) and buttonSelectSave.png
(folder, red arrow down) into window/resources/ unless another folder is
given. Only the standard library is used and nothing varies between runs,
so running it again over the committed pictures leaves them as they are.
"""
import os
import struct
import sys
import zlib

WHITE = (0xFF, 0xFF, 0xFF)
BLACK = (0x00, 0x00, 0x00)
YELLOW = (0xFF, 0xC9, 0x0E)
GREEN = (0x22, 0xB1, 0x4C)
RED = (0xED, 0x1C, 0x24)

SIZE = 32


def folder(img):
    """The open folder: columns 2-30, rows 8-29."""
    def put(x, y, c):
        img[y][x] = c

    # Back panel: tab with slanted ends on rows 8-10, top edge on row 11,
    # right edge on column 24 down to where the flap covers it.
    for x in range(4, 10):
        put(x, 8, BLACK)
    put(3, 9, BLACK)
    put(10, 9, BLACK)
    for x in range(4, 10):
        put(x, 9, YELLOW)
    put(2, 10, BLACK)
    put(11, 10, BLACK)
    for x in range(3, 11):
        put(x, 10, YELLOW)
    for x in range(11, 25):
        put(x, 11, BLACK)
    for y in range(11, 30):
        put(2, y, BLACK)
    for y in range(12, 16):
        put(24, y, BLACK)
    for y in range(11, 29):
        for x in range(3, 11 if y == 11 else 24):
            put(x, y, YELLOW)

    # Flap in front: top edge on row 16 from column 9 to 30, both sides
    # slanting left one column every two rows down to row 29.
    for x in range(9, 31):
        put(x, 16, BLACK)
    for y in range(17, 29):
        shift = (y - 16) // 2
        left, right = 9 - shift, 30 - shift
        put(left, y, BLACK)
        put(right, y, BLACK)
        for x in range(left + 1, right):
            put(x, y, YELLOW)
    for x in range(2, 25):
        put(x, 29, BLACK)


def arrow(img, colour, up):
    """The arrow: columns 22-30, rows 1-9; head 5 rows, shaft 5 wide, 4 long."""
    centre = 26
    head = [(centre - i, centre + i) for i in range(5)]  # point to widest
    shaft = [(centre - 2, centre + 2)] * 4
    rows = head + shaft if up else shaft + head[::-1]
    for y, (left, right) in enumerate(rows, start=1):
        for x in range(left, right + 1):
            img[y][x] = colour


def picture(colour, up):
    img = [[WHITE] * SIZE for _ in range(SIZE)]
    folder(img)
    arrow(img, colour, up)
    return img


def png(img):
    """An 8-bit RGB PNG (colour type 2) with no ancillary chunks."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in img)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "window", "resources")
    os.makedirs(out, exist_ok=True)
    for name, colour, up in (("button_Open.png", GREEN, True),
                             ("buttonSelectSave.png", RED, False)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(picture(colour, up)))


if __name__ == "__main__":
    main()
