#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are small well-formed inputs (and a few near misses) built here from the
repository's own test pictures and certificate, so that a campaign starts from
inputs that reach deep into each parser. Run it again after changing a target's
input layout; inputs kept as regressions live in the same folders under names
starting with "regression-" and are left alone.
"""
import os
import shutil
import struct
import uuid

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.path.join(top, "fuzz", "corpus")
data = os.path.join(top, "tests", "data")


def guid(text):
    return uuid.UUID(text).bytes_le


def read(name):
    with open(os.path.join(data, name), "rb") as f:
        return f.read()


def write(target, name, payload):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(payload)


LOGO = guid("DACFAB69-F977-4784-8AD8-7724A6F4B440")
VARIABLE = guid("D9DDACA2-0816-48F3-ADED-6B71656B248A")
STORE = guid("773C5374-81D1-4D43-B293-F3D74F181D6B")


def flash_map(entries, entry_size=52, entries_offset=28, end=None, base=0xFF000000, sum_error=0):
    n = len(entries)
    extent = end if end is not None else entries_offset + n * entry_size
    written = entries_offset + (n - 1) * entry_size + 52 if n else 0
    buf = bytearray(max(28, extent, written))
    for i, (area_type, area_id, offset, size, attributes) in enumerate(entries):
        p = entries_offset + i * entry_size
        buf[p:p + 52] = area_type + area_id + struct.pack("<QQI", offset, size, attributes)
    buf[0:28] = struct.pack("<4sIIIIQ", b"HFDM", extent, entries_offset, entry_size, 0, base)
    buf[16] = (-sum(buf[0:28]) + sum_error) & 0xFF
    return bytes(buf[:max(28, extent)])


def seeds_flash_map():
    ids = bytes(range(16))
    write("flash_map", "two-areas", flash_map([(LOGO, ids, 0x10000, 0x1000, 0), (VARIABLE, bytes(16), 0x20000, 0x8000, 0)]))
    write("flash_map", "hidden-entry", flash_map([(STORE, ids, 0x30000, 0x100, 2), (LOGO, ids, 0, 0x10, 0)]))
    write("flash_map", "long-entries", flash_map([(VARIABLE, bytes(16), 0x1000, 0x1000, 0)] * 2, entry_size=64))
    write("flash_map", "header-only", flash_map([]))
    write("flash_map", "bad-checksum", flash_map([(LOGO, ids, 0, 0x10, 0)], sum_error=1))
    write("flash_map", "entry-past-end", flash_map([(LOGO, ids, 0x10, 0x10, 0)], end=60))
    write("flash_map", "huge-offsets",
          flash_map([(LOGO, ids, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFFF, 0)], base=0xFFFFFFFFFFFFFFFF))


def seeds_board_table():
    write("board_table", "three-records", bytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF] * 1 + [0] * 5) +
          bytes([0x11] * 6) + bytes(6))
    write("board_table", "no-terminator", bytes(range(1, 25)))
    write("board_table", "terminator-first", bytes(12))
    write("board_table", "partial-record", bytes([9, 9, 9, 9, 9, 9, 7, 7, 7]))


def edid(width, height, extensions=0, checksum_ok=True, descriptor_kind=None):
    b = bytearray(128)
    b[0:8] = bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0])
    b[8:10] = b"\x10\xAC"
    b[18], b[19] = 1, 4
    # First detailed timing descriptor: pixel clock, active sizes.
    d = bytearray(18)
    if descriptor_kind is None:
        d[0:2] = struct.pack("<H", 14850)
        d[2] = width & 0xFF
        d[4] = (width >> 8) << 4
        d[5] = height & 0xFF
        d[7] = (height >> 8) << 4
    else:
        d[3] = descriptor_kind  # a display descriptor (pixel clock 0)
    b[54:72] = d
    b[126] = extensions
    b[127] = (-sum(b[0:127])) & 0xFF if checksum_ok else 0x5A
    return bytes(b)


def seeds_edid():
    write("edid", "1920x1080", edid(1920, 1080))
    write("edid", "1366x768", edid(1366, 768))
    write("edid", "bad-checksum", edid(1024, 768, checksum_ok=False))
    write("edid", "display-descriptor-first", edid(0, 0, descriptor_kind=0xFC))
    write("edid", "with-extension", edid(2560, 1440, extensions=1) + bytes([2, 3] + [0] * 125 + [0xFB]))
    write("edid", "truncated", edid(1920, 1080)[:60])
    write("edid", "empty", b"")


PICTURES = [(0, "pattern.bmp"), (1, "pattern.jpg"), (3, "pattern-still.gif"), (3, "pattern-animated.gif"),
            (4, "pattern.png"), (5, "pattern-alpha.tga"), (5, "pattern-opaque.tga"), (6, "pattern.webp")]


def jpeg_with_location(x, y):
    jpg = read("pattern.jpg")
    comment = b"$LOC" + struct.pack("<HH", x, y)
    segment = b"\xFF\xFE" + struct.pack(">H", len(comment) + 2) + comment
    return jpg[:2] + segment + jpg[2:]


def seeds_decode():
    for code, name in PICTURES:
        write("decode", f"{code}-{name}", bytes([code]) + read(name))
    write("decode", "2-no-decoder", bytes([2]) + read("pattern.bmp"))
    write("decode", "0-short-bmp", bytes([0]) + read("pattern.bmp")[:60])
    write("decode", "1-jpeg-location", bytes([1]) + jpeg_with_location(40, 30))


def provider_input(mode, pictures, strings=(), flags=0, bad_class=0):
    out = bytearray([mode, len(pictures)])
    for picture_class, fmt, placement, x, y, native, file in pictures:
        out += bytes([picture_class, fmt, placement]) + struct.pack("<HH", x, y) + bytes([native])
        out += struct.pack("<H", len(file)) + file
    out.append(flags)
    if flags & 1:
        out.append(bad_class)
    out.append(len(strings))
    for text, x, y in strings:
        out.append(len(text))
        out += text.encode("latin-1")
        out += struct.pack("<HHII", x, y, 0xFFFFFF, 0)
    return bytes(out)


def bmp_with_location(x, y):
    b = bytearray(read("pattern.bmp"))
    b[6:10] = struct.pack("<HH", x, y)
    return bytes(b)


def seeds_logo_provider():
    bmp, tga = read("pattern.bmp"), read("pattern-alpha.tga")
    write("logo_provider", "centred-bmp", provider_input(0, [(0, 0, 4, 0, 0, 0, bmp)]))
    write("logo_provider", "bmp-location-then-second", provider_input(
        1, [(0, 0, 0, 0, 0, 0, bmp_with_location(10, 20)), (1, 5, 0, 0, 0, 0, tga)]))
    write("logo_provider", "jpeg-location", provider_input(2, [(0, 1, 0, 0, 0, 1, jpeg_with_location(100, 50))]))
    write("logo_provider", "animation-and-strings", provider_input(
        3, [(0, 3, 4, 0, 0, 0, read("pattern-animated.gif"))], strings=[("Press F2", 0xFFFF, 0xFFFF), ("v1", 5, 5)]))
    write("logo_provider", "tiny-screen", provider_input(4, [(0, 4, 7, 300, 300, 1, read("pattern.png"))]))
    write("logo_provider", "bad-class", provider_input(0, [(0, 0, 0, 0, 0, 0, bmp)], flags=1, bad_class=9))
    write("logo_provider", "reported-class", provider_input(0, [(2, 0, 0, 0, 0, 0, bmp)], flags=2))


def signature_list(signature_type, signatures, header=b""):
    size = 16 + len(signatures[0]) if signatures else 16
    body = b"".join(bytes(16) + s for s in signatures)
    return signature_type + struct.pack("<III", 28 + len(header) + len(body), len(header), size) + header + body


def certificate_input(present, db_default=b"", file=b"", esrt=b""):
    return bytes([present]) + struct.pack("<H", len(db_default)) + db_default + struct.pack("<H", len(file)) + \
        file + esrt


def esrt(entries, count=None, count_max=None):
    count = len(entries) if count is None else count
    count_max = len(entries) if count_max is None else count_max
    out = struct.pack("<IIQ", count, count_max, 1)
    for fw_class in entries:
        out += fw_class + struct.pack("<IIIIII", 2, 1, 0, 0, 0, 0)
    return out


def seeds_default_certificate():
    x509 = guid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
    cert = read("default-certificate.der")
    lists = signature_list(x509, [cert])
    write("default_certificate", "db-default-holds-it", certificate_input(1, db_default=lists))
    write("default_certificate", "file-holds-it", certificate_input(2, file=lists))
    write("default_certificate", "file-bare-certificate", certificate_input(2, file=cert))
    write("default_certificate", "two-lists", certificate_input(3, db_default=signature_list(x509, [b"\x30" * 40]) + lists))
    write("default_certificate", "esrt-two-entries", certificate_input(
        4, esrt=esrt([guid("11111111-2222-3333-4444-555555555555"), guid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")])))
    write("default_certificate", "short-list", certificate_input(1, db_default=lists[:30]))


def logo_area_entry(offset_x, offset_y, flags, slot, size, disabled=0, priority=0, boards=(0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
                    logo=True, delta=0, hidden=0):
    area_id = struct.pack("<hhBBb", offset_x, offset_y, flags, disabled, priority) + bytes(3) + bytes(boards)
    return bytes([1 if logo else 0]) + area_id + bytes([slot]) + struct.pack("<HH", delta, size) + bytes([hidden])


def logo_areas_input(mode, board_id, entries):
    return bytes([mode, board_id, len(entries)]) + b"".join(entries)


def seeds_logo_areas():
    bmp_size, tall_size, tga_size = 54 + 24 * 3 * 12, 54 + 4 * 288, 18 + 8 * 4 * 4
    write("logo_areas", "centred-bmp", logo_areas_input(0, 3, [logo_area_entry(0, 0, 0xA0, 0, bmp_size)]))
    write("logo_areas", "three-placed", logo_areas_input(2, 3, [
        logo_area_entry(10, 10, 0x00, 0, bmp_size, priority=2),
        logo_area_entry(-20, -5, 0x50, 1, tall_size, priority=1),
        logo_area_entry(50, 50, 0xA5, 2, tga_size, priority=3)]))
    write("logo_areas", "percent-offsets", logo_areas_input(1, 3, [logo_area_entry(25, 75, 0x0C, 0, bmp_size)]))
    write("logo_areas", "other-board-and-disabled", logo_areas_input(0, 3, [
        logo_area_entry(0, 0, 0xA0, 0, bmp_size, boards=(7, 0, 0, 0, 0, 0)),
        logo_area_entry(0, 0, 0xA0, 1, tall_size, disabled=1)]))
    write("logo_areas", "junk-and-short", logo_areas_input(4, 3, [
        logo_area_entry(0, 0, 0xA0, 3, 700), logo_area_entry(0, 0, 0xA0, 0, 30)]))


def seeds_setup_variable():
    native = bytearray(128)
    native[110] = 1
    write("setup_variable", "native-from-logo", bytes(native))
    write("setup_variable", "native-off", bytes(128))
    write("setup_variable", "short", bytes(20))
    write("setup_variable", "exactly-to-the-byte", bytes(native[:111]))
    write("setup_variable", "absent", b"")


def seeds_board_file():
    for name in sorted(os.listdir(os.path.join(top, "boards"))):
        if name.endswith(".toml"):
            shutil.copyfile(os.path.join(top, "boards", name), os.path.join(corpus, "board_file", name))


def flash_descriptor(density=0x5, second=0xF, components=1, regions=None, host_read=0x00B, host_write=0x00A,
                     signature=0x0FF0A55A):
    """The first 4 KiB of a flash image with a descriptor (100-series layout)."""
    d = bytearray(b"\xff" * 4096)
    struct.pack_into("<IIII", d, 0x10, signature, 0x03 | (components - 1) << 8 | 0x04 << 16,
                     0x08 | 2 << 8 | 0x10 << 16 | 1 << 24, 0x20 | 1 << 8)
    struct.pack_into("<III", d, 0x30, (density & 0xF) | (second & 0xF) << 4, 0, 0)
    if regions is None:
        regions = {0: (0x000000, 0x000FFF), 1: (0x400000, 0xFFFFFF), 2: (0x003000, 0x3FFFFF), 3: (0x001000, 0x002FFF)}
    for i in range(16):
        base, limit = regions.get(i, (0x7FFF000, 0))
        word = 0x00007FFF if i not in regions else ((base >> 12) & 0x7FFF) | (((limit >> 12) & 0x7FFF) << 16)
        struct.pack_into("<I", d, 0x40 + 4 * i, word)
    struct.pack_into("<I", d, 0x80, host_read << 8 | host_write << 20)
    return bytes(d)


def spi_descriptor_input(bar=0, bar_value=0, control=0, size_code=8, image=b""):
    return struct.pack("<BII", bar, bar_value, control) + bytes([size_code]) + image


def seeds_spi_descriptor():
    write("spi_descriptor", "16mib-default", spi_descriptor_input(image=flash_descriptor()))
    write("spi_descriptor", "8mib-bios-top", spi_descriptor_input(size_code=7, image=flash_descriptor(
        density=0x4, regions={0: (0, 0xFFF), 1: (0x200000, 0x7FFFFF)})))
    write("spi_descriptor", "two-components", spi_descriptor_input(image=flash_descriptor(
        density=0x4, second=0x4, components=2, regions={0: (0, 0xFFF), 1: (0x800000, 0xFFFFFF)})))
    write("spi_descriptor", "no-bios-region", spi_descriptor_input(image=flash_descriptor(regions={0: (0, 0xFFF)})))
    write("spi_descriptor", "bios-not-readable", spi_descriptor_input(image=flash_descriptor(host_read=0x001)))
    write("spi_descriptor", "bad-signature", spi_descriptor_input(image=flash_descriptor(signature=0x12345678)))
    write("spi_descriptor", "image-smaller-than-bios", spi_descriptor_input(size_code=2, image=flash_descriptor()))
    write("spi_descriptor", "bar-unassigned", spi_descriptor_input(bar=1, image=flash_descriptor()))
    write("spi_descriptor", "bar-all-ones", spi_descriptor_input(bar=2, image=flash_descriptor()))
    write("spi_descriptor", "bar-elsewhere", spi_descriptor_input(bar=3, bar_value=0xFED00000, control=0xFFFF0000,
                                                                  image=flash_descriptor()))


SFDP_BASIC, SFDP_SECTOR_MAP, SFDP_4BYTE = 0xFF00, 0xFF81, 0xFF84


def sfdp(tables, minor=6, major=1):
    """A JESD216 SFDP area: the header, a parameter header per table, then the tables."""
    head = b"SFDP" + bytes([minor, major, len(tables) - 1, 0xFF])
    at = 8 + 8 * len(tables)
    headers, bodies = b"", b""
    for ident, body in tables:
        headers += bytes([ident & 0xFF, minor, major, len(body) // 4]) + struct.pack("<I", at)[:3] + bytes([ident >> 8])
        bodies += body
        at += len(body)
    return head + headers + bodies


def basic_table(size_bytes, dwords=16, erase_4k=0x20, address_bytes=0):
    words = [0] * dwords
    words[0] = 0x1 | erase_4k << 8 | address_bytes << 17 | 0xFFE00000
    words[1] = size_bytes * 8 - 1 if size_bytes * 8 <= 1 << 31 else 1 << 31 | (size_bytes * 8).bit_length() - 1
    if dwords > 7:
        words[7] = 0xD810200C  # erase types 1 and 2: 4 KiB (20h), 64 KiB (D8h)
    return struct.pack("<%dI" % dwords, *words)


def flash_part_id_input(jedec, size_code=8, sfdp_bytes=None, generic=True, id_bytes=3, described=0x1840EF):
    return (bytes([(1 if generic else 0) | id_bytes << 1]) + struct.pack("<I", described) + bytes([len(jedec)]) +
            bytes(jedec) + bytes([size_code, 1 if sfdp_bytes is None else 0]) + (sfdp_bytes or b""))


def seeds_flash_part_id():
    winbond_like = [0xEF, 0x40, 0x18]
    write("flash_part_id", "sfdp-basic-16mib", flash_part_id_input(winbond_like, 8, sfdp([(SFDP_BASIC, basic_table(16 << 20))])))
    write("flash_part_id", "sfdp-jesd216-9-dwords", flash_part_id_input(winbond_like, 8, sfdp(
        [(SFDP_BASIC, basic_table(16 << 20, dwords=9))], minor=0)))
    write("flash_part_id", "sfdp-32mib-4byte", flash_part_id_input([0xC2, 0x20, 0x19], 9, sfdp(
        [(SFDP_BASIC, basic_table(32 << 20, address_bytes=1)), (SFDP_4BYTE, struct.pack("<II", 0xFFFFFFFF, 0xDC21))])))
    write("flash_part_id", "sfdp-sector-map", flash_part_id_input(winbond_like, 8, sfdp(
        [(SFDP_BASIC, basic_table(16 << 20)), (SFDP_SECTOR_MAP, struct.pack("<II", 0x00FF0003, 0x7FFFF0F1))])))
    write("flash_part_id", "no-sfdp", flash_part_id_input(winbond_like, 8))
    write("flash_part_id", "no-jedec", flash_part_id_input([], 8, sfdp([(SFDP_BASIC, basic_table(16 << 20))])))
    write("flash_part_id", "bus-high-jedec", flash_part_id_input([0xFF, 0xFF, 0xFF], 8))
    write("flash_part_id", "sfdp-size-disagrees", flash_part_id_input(winbond_like, 5, sfdp([(SFDP_BASIC, basic_table(64 << 20))])))
    write("flash_part_id", "described-matches", flash_part_id_input(winbond_like, 8, generic=False))
    write("flash_part_id", "described-differs", flash_part_id_input([0xC2, 0x20, 0x19], 8, generic=False))
    write("flash_part_id", "described-one-id-byte", flash_part_id_input(winbond_like, 8, generic=False, id_bytes=1,
                                                                          described=0xEF))
    write("flash_part_id", "sfdp-truncated", flash_part_id_input(winbond_like, 8, sfdp([(SFDP_BASIC, basic_table(16 << 20))])[:20]))


def flash_part_description(part_type, ident, parameter, block_units, block_count):
    return struct.pack("<B3xIIHH", part_type, ident, parameter, block_units, block_count)


def flash_part_entry(token_index, description, type_data, name1=b"", name2=b""):
    return (bytes([token_index, len(description)]) + description + struct.pack("<H", len(type_data)) + type_data +
            bytes([len(name1)]) + name1 + bytes([len(name2)]) + name2)


def spi_type_data(erase=0x20, id_bytes=3, length=40):
    d = bytearray(length)
    d[4 + 1] = erase
    d[0x14] = id_bytes
    struct.pack_into("<I", d, 0x20, 4096)
    return bytes(d)


def seeds_flash_part_data():
    w25 = flash_part_description(3, 0x1840EF, 0, 16, 4096)
    generic = flash_part_description(3, 0, 0, 16, 4096)
    write("flash_part_data", "selected-matches", bytes([1, 1]) + flash_part_entry(
        1, w25, spi_type_data(), b"W25Q128\0", b"SPI\0") + flash_part_entry(0, generic, spi_type_data(), b"Generic\0", b"\0"))
    write("flash_part_data", "generic-only", bytes([0, 0]) + flash_part_entry(0, generic, spi_type_data(), b"Generic\0", b"\0"))
    write("flash_part_data", "other-id", bytes([2, 2]) + flash_part_entry(
        2, flash_part_description(3, 0x1920C2, 0, 16, 8192), spi_type_data(length=64)) + flash_part_entry(
        1, w25, spi_type_data()) + flash_part_entry(0, generic, spi_type_data()))
    write("flash_part_data", "memory-mapped-type", bytes([1, 0]) + flash_part_entry(
        1, flash_part_description(0, 0xBF, 0, 16, 64), struct.pack("<QQQ", 0xFFF00000, 0xFFF05555, 0xFFF02AAA)))
    write("flash_part_data", "oversized-values", bytes([0, 0]) + flash_part_entry(
        1, w25 + bytes(200), spi_type_data(length=64) + bytes(600), b"N" * 120, b"M" * 250))
    write("flash_part_data", "short-values", bytes([1, 1]) + flash_part_entry(1, w25[:5], spi_type_data()[:10]) +
          flash_part_entry(0, generic, b""))


if __name__ == "__main__":
    os.makedirs(os.path.join(corpus, "board_file"), exist_ok=True)
    for name, fn in sorted(globals().items()):
        if name.startswith("seeds_"):
            fn()
