#!/usr/bin/env python3
"""Writes the assets of boards/console-mode.toml (standard library only):

setup-native-from-logo.bin  128 bytes of a Setup variable: zeros, except
                            byte 110 = 1, the option that takes the panel's
                            native resolution from the platform logo.
panel-logo.png              1366 x 768 PNG: a dark blue screen with a light
                            band across its middle, the picture that the
                            logo provider marks as native.

Run from this folder: python3 make-console-mode-assets.py
"""
import struct
import zlib


def write_setup(path):
    data = bytearray(128)
    data[110] = 1
    with open(path, "wb") as f:
        f.write(bytes(data))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def write_png(path, width, height, pixel):
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none
        for x in range(width):
            raw += bytes(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def panel(x, y):
    if 352 <= y < 416:
        return (0xC8, 0xD8, 0xF0)
    return (0x10, 0x20, 0x48)


write_setup("setup-native-from-logo.bin")
write_png("panel-logo.png", 1366, 768, panel)
