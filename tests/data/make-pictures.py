#!/usr/bin/env python3
"""Writes the test pictures of tests/data from one pattern, through
ImageMagick's convert (Debian package imagemagick).

The pattern: a 32 x 16 picture of 8 x 8 blocks; block (bx, by) of frame f
has colour PALETTE[(bx + 4 * by + (f if bx >= 2 else 0)) % 8]: later frames
change only the right half. The TGA picture with alpha gives
block (bx, by) the alpha ALPHAS[(bx + by) % 3]. tests/logo/Pattern.h holds
the same pattern, so the tests compare decoded pixels with it.
"""
import os
import subprocess
import sys
import tempfile

WIDTH, HEIGHT, BLOCK = 32, 16, 8
PALETTE = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255),
           (255, 255, 0), (0, 255, 255), (255, 0, 255), (255, 255, 255)]
ALPHAS = [255, 128, 0]
CONVERT = os.environ.get("CONVERT", "/usr/bin/convert")


def pixel(x, y, frame):
    bx, by = x // BLOCK, y // BLOCK
    return PALETTE[(bx + 4 * by + (frame if bx >= 2 else 0)) % 8]


def alpha(x, y):
    return ALPHAS[(x // BLOCK + y // BLOCK) % 3]


def pam(path, frame, with_alpha=False):
    depth, tupl = (4, "RGB_ALPHA") if with_alpha else (3, "RGB")
    rows = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            rows += bytes(pixel(x, y, frame))
            if with_alpha:
                rows.append(alpha(x, y))
    header = (f"P7\nWIDTH {WIDTH}\nHEIGHT {HEIGHT}\nDEPTH {depth}\nMAXVAL 255\n"
              f"TUPLTYPE {tupl}\nENDHDR\n").encode()
    with open(path, "wb") as f:
        f.write(header + rows)


def tga(path, frame, with_alpha, top_down):
    """An uncompressed true-colour TGA, rows top-down (origin top left) or
    bottom-up (origin bottom left), as the header's descriptor says."""
    depth = 32 if with_alpha else 24
    descriptor = (8 if with_alpha else 0) | (0x20 if top_down else 0)
    header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    WIDTH & 0xFF, WIDTH >> 8, HEIGHT & 0xFF, HEIGHT >> 8, depth, descriptor])
    rows = range(HEIGHT) if top_down else range(HEIGHT - 1, -1, -1)
    data = bytearray()
    for y in rows:
        for x in range(WIDTH):
            r, g, b = pixel(x, y, frame)
            data += bytes([b, g, r])
            if with_alpha:
                data.append(alpha(x, y))
    with open(path, "wb") as f:
        f.write(header + data)


def run(*args):
    subprocess.run([CONVERT, *args], check=True)


def main():
    out = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        frames = [os.path.join(tmp, f"frame{i}.pam") for i in range(3)]
        for i, p in enumerate(frames):
            pam(p, i)
        rgba = os.path.join(tmp, "alpha.pam")
        pam(rgba, 0, with_alpha=True)
        o = lambda name: os.path.join(out, name)
        run(frames[0], "-type", "TrueColor", "BMP3:" + o("pattern.bmp"))
        run(frames[0], "-quality", "95", "-sampling-factor", "1x1", o("pattern.jpg"))
        run(frames[0], o("pattern.png"))
        run(frames[0], "-define", "webp:lossless=true", o("pattern.webp"))
        # TGA is written here rather than by convert, so that the header's
        # origin bit and the row order agree: one file of each order.
        tga(o("pattern-opaque.tga"), 0, with_alpha=False, top_down=False)
        tga(o("pattern-alpha.tga"), 0, with_alpha=True, top_down=True)
        # Three frames shown for 10, 20 and 30 hundredths of a second, played
        # once; stored as optimised layers (later frames only hold what changes).
        run("-loop", "1", "-delay", "10", frames[0], "-delay", "20", frames[1],
            "-delay", "30", frames[2], "-layers", "Optimize", o("pattern-animated.gif"))
        run(frames[0], o("pattern-still.gif"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
