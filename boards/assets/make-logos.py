#!/usr/bin/env python3
"""Writes the example boards' logo pictures (standard library only):

boot-logo.bmp   288 x 96, 24-bit BMP: a ring and the word BOARD on a blue
                gradient. Its two reserved header words hold (24, 24), the
                location that later class-1 pictures are placed from.
badge.bmp       64 x 32, 24-bit BMP: a small green badge with a tick.

Run from this folder: python3 make-logos.py
"""
import struct

FONT = {  # 5 x 7 capitals
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "D": ["11100", "10010", "10001", "10001", "10001", "10010", "11100"],
}


def write_bmp(path, width, height, pixel, reserved=(0, 0)):
    row = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):  # bottom-up
        line = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r))
        line += b"\0" * (row - width * 3)
        data += line
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), reserved[0], reserved[1], 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def logo(x, y):
    w, h = 288, 96
    t = x / (w - 1)
    r, g, b = int(10 + 20 * t), int(40 + 80 * t), int(120 + 110 * t)
    # A ring on the left.
    cx, cy = 48, 48
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if 26 ** 2 <= d2 <= 34 ** 2:
        return (255, 255, 255)
    if d2 < 14 ** 2:
        return (255, 200, 40)
    # The word, 5 x 7 glyphs scaled by 6, from x = 100.
    gx, gy = (x - 100) // 6, (y - 27) // 6
    if 0 <= gy < 7 and gx >= 0:
        letter, col = divmod(gx, 6)
        word = "BOARD"
        if letter < len(word) and col < 5 and FONT[word[letter]][gy][col] == "1":
            return (255, 255, 255)
    return (r, g, b)


def badge(x, y):
    inside = 2 <= x < 62 and 2 <= y < 30
    if not inside:
        return (255, 255, 255)
    # A tick: two strokes.
    if (abs((y - 16) - (x - 20)) <= 2 and 16 <= y <= 24 and x < 28) or (abs((y - 24) + (x - 28)) <= 2 and x >= 26 and y >= 6):
        return (255, 255, 255)
    return (30, 150, 60)


write_bmp("boot-logo.bmp", 288, 96, logo, reserved=(24, 24))
write_bmp("badge.bmp", 64, 32, badge)
