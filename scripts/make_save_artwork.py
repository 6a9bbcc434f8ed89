#!/usr/bin/env python3
"""Draws the save dialog's picture and the preview's hand cursor.

  save_picture.bmp   74 x 90, 24 bits: a tile split into wavelet sub-bands
                     over a soft gradient, the way the codec sees an image
  hand_cursor.cur    32 x 32, 1 bit: an open hand, hot spot in the palm

Usage: make_save_artwork.py OUTPUT_FOLDER

Only the standard library is used.
"""
import math
import os
import struct
import sys

PICTURE_W, PICTURE_H = 74, 90
CURSOR_SIDE = 32
HOT_SPOT = (16, 18)


def picture_colour(x, y):
    """Sub-bands of three levels, each quadrant shaded differently."""
    u, v = x / (PICTURE_W - 1), y / (PICTURE_H - 1)
    base = (40 + 150 * u, 90 + 100 * v, 170 + 60 * (1 - u))
    # The square part at the top holds the decomposition, the rest a ramp.
    side = PICTURE_W - 8
    px, py = x - 4, y - 4
    if 0 <= px < side and 0 <= py < side:
        size = side
        level = 0
        while level < 3:
            half = size / 2
            if px >= half or py >= half:
                band = (px >= half) + 2 * (py >= half)  # 1 HL, 2 LH, 3 HH
                shade = 0.25 + 0.2 * band + 0.1 * level
                ripple = 0.5 + 0.5 * math.sin((px + py) * (0.9 + 0.3 * band))
                c = tuple(b * (1 - shade) + 255 * shade * ripple * 0.6 for b in base)
                edge = (abs(px - half) < 0.6 and py < size) or (abs(py - half) < 0.6 and px < size)
                return (250, 250, 250) if edge else c
            size = half
            level += 1
        return (240, 200, 80)  # the lowest band
    ramp = 0.5 + 0.5 * math.cos(u * math.pi * 3) * (y - side - 8) / (PICTURE_H - side - 8 + 1)
    return tuple(b * (0.6 + 0.4 * ramp) for b in base)


def write_picture(file_name):
    row = (PICTURE_W * 3 + 3) & ~3
    data = bytearray()
    for y in range(PICTURE_H - 1, -1, -1):
        line = bytearray()
        for x in range(PICTURE_W):
            r, g, b = (max(0, min(255, int(round(c)))) for c in picture_colour(x, y))
            line += bytes((b, g, r))
        data += line + bytes(row - len(line))
    offset = 14 + 40
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, PICTURE_W, PICTURE_H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(file_name, "wb") as f:
        f.write(header + info + data)


def in_hand(x, y):
    """An open hand: four fingers with gaps, a palm and a slanted thumb."""
    for left, top in ((9, 5), (13, 3), (17, 4), (21, 7)):
        if left <= x <= left + 2 and top <= y <= 16:
            return True
    if 9 <= x <= 23 and 14 <= y <= 27:
        # Rounded lower corners.
        if y >= 25 and (x < 9 + (y - 24) or x > 23 - (y - 24)):
            return False
        return True
    # The thumb, a band from (4, 13) towards the palm.
    d = abs((y - 13) - 1.1 * (x - 4))
    return 3 <= x <= 10 and 11 <= y <= 23 and d <= 2.2


def write_cursor(file_name):
    inside = [[in_hand(x, y) for x in range(CURSOR_SIDE)] for y in range(CURSOR_SIDE)]

    def outline(x, y):
        if not inside[y][x]:
            return False
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            nx, ny = x + dx, y + dy
            if not (0 <= nx < CURSOR_SIDE and 0 <= ny < CURSOR_SIDE) or not inside[ny][nx]:
                return True
        return False

    xor_rows, and_rows = bytearray(), bytearray()
    for y in range(CURSOR_SIDE - 1, -1, -1):  # bottom row first
        xor_bits = and_bits = 0
        for x in range(CURSOR_SIDE):
            bit = 1 << (31 - x)
            if not inside[y][x]:
                and_bits |= bit  # transparent
            elif not outline(x, y):
                xor_bits |= bit  # white inside a black outline
        xor_rows += struct.pack(">I", xor_bits)
        and_rows += struct.pack(">I", and_bits)
    info = struct.pack("<IiiHHIIiiII", 40, CURSOR_SIDE, 2 * CURSOR_SIDE, 1, 1, 0, len(xor_rows) + len(and_rows),
                       0, 0, 2, 0)
    palette = bytes((0, 0, 0, 0, 255, 255, 255, 0))
    image = info + palette + xor_rows + and_rows
    directory = struct.pack("<HHH", 0, 2, 1)
    entry = struct.pack("<BBBBHHII", CURSOR_SIDE, CURSOR_SIDE, 0, 0, HOT_SPOT[0], HOT_SPOT[1], len(image), 6 + 16)
    with open(file_name, "wb") as f:
        f.write(directory + entry + image)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    write_picture(os.path.join(out, "save_picture.bmp"))
    write_cursor(os.path.join(out, "hand_cursor.cur"))


if __name__ == "__main__":
    main()
