#!/usr/bin/env python3
"""What takes the space in the PE32+ image, by subsystem.

The image itself is built with link-time optimisation, which inlines across
files and leaves nothing to attribute. So this script compiles the same
sources with the same flags minus -flto (each function and object still in
its own section), links them the same way with a map, and adds up the sizes
(llvm-nm --size-sort) of the symbols the link kept, by source folder. It also
prints the section sizes of the real image of the build.

Usage: bench/image_size.py [BUILD_DIR]   (default: build)
"""
import collections
import os
import re
import shlex
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


commands = run(["ninja", "-C", build, "-t", "commands", "psdriver_efi"]).splitlines()
compiles = [c for c in commands if "--target=x86_64-unknown-windows" in c]
link = next(c for c in commands if "lld-link" in c)

with tempfile.TemporaryDirectory() as tmp:
    objects = []
    for command in compiles:
        argv = shlex.split(command.split("&&")[1] if command.startswith("cd ") else command)
        argv = [a for a in argv if a != "-flto"]
        source = argv[argv.index("-c") + 1]
        obj = os.path.join(tmp, os.path.relpath(source, top).replace("/", "__") + ".obj")
        out = argv.index("-o")
        argv[out + 1] = obj
        # no dependency file
        if "-MD" in argv:
            i = argv.index("-MD")
            del argv[i:i + 5]
        run(argv)
        objects.append((source, obj))
    largv = shlex.split(link.split("&&")[1] if link.startswith("cd ") else link)
    image = os.path.join(tmp, "unoptimised-link.efi")
    largv = [a for a in largv if not a.startswith("/out:") and not a.endswith(".obj")]
    largv += ["/out:" + image, "/map:" + image + ".map"] + [o for _, o in objects]
    run(largv)
    # Each symbol of the map runs to the next one in its section (the map
    # lists public and static symbols with the object they came from).
    sections = {}
    symbols = []
    for line in open(image + ".map"):
        parts = line.split()
        m = re.match(r"^([0-9a-f]{4}):([0-9a-f]{8})$", parts[0]) if parts else None
        if not m:
            continue
        if len(parts) >= 3 and parts[1].endswith("H"):  # a section: start, length, name
            sections[(m.group(1), int(m.group(2), 16))] = int(parts[1][:-1], 16)
        elif parts[-1].endswith(".obj"):
            symbols.append((m.group(1), int(m.group(2), 16), parts[-1]))
    ends = {}
    for (section, start), length in sections.items():
        ends[section] = max(ends.get(section, 0), start + length)
    symbols.sort()
    by_folder = collections.Counter()
    for i, (section, offset, obj) in enumerate(symbols):
        following = symbols[i + 1] if i + 1 < len(symbols) else None
        end = following[1] if following and following[0] == section else ends.get(section, offset)
        folder = obj.split("__")[0]
        by_folder[folder] += end - offset
    unoptimised = os.path.getsize(image)

print("| Subsystem | Bytes (without LTO) |")
print("|---|---:|")
for folder, size in by_folder.most_common():
    print(f"| {folder}/ | {size:,} |")
print(f"| all symbols | {sum(by_folder.values()):,} |")
print()
print(f"image without LTO, sections per function: {unoptimised:,} bytes")
efi = os.path.join(build, "psdriver.efi")
print(f"{efi}: {os.path.getsize(efi):,} bytes")
for line in run(["llvm-objdump", "-h", efi]).splitlines():
    m = re.match(r"\s*\d+\s+(\.\w+)\s+([0-9a-f]+)", line)
    if m:
        print(f"  {m.group(1)}: {int(m.group(2), 16):,} bytes")
