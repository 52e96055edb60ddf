#!/usr/bin/env python3
"""Writes res/helioscape.tif, the shader's 64 x 64 icon: a sun over a sky gradient and a dark
horizon, as an uncompressed baseline RGB TIFF (one strip, little-endian)."""
import math
import struct
import sys

SIZE = 64


def pixel(x, y):
    t = y / (SIZE - 1)
    if y > 46:  # ground
        return (34, 40, 30)
    sky = (int(40 + 120 * t), int(90 + 110 * t), int(200 + 40 * t))
    d = math.hypot(x - 40, y - 24)
    if d < 9:
        return (255, 236, 170)
    glow = max(0.0, 1.0 - (d - 9) / 14)
    return tuple(min(255, int(c + glow * (255 - c) * 0.6)) for c in sky)


def tiff_bytes():
    data = bytearray()
    for y in range(SIZE):
        for x in range(SIZE):
            data.extend(pixel(x, y))
    entries = [  # tag, type, count, value (types: 3 SHORT, 4 LONG)
        (256, 3, 1, SIZE), (257, 3, 1, SIZE), (258, 3, 3, None), (259, 3, 1, 1),
        (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 3, 1, SIZE),
        (279, 4, 1, len(data)), (284, 3, 1, 1),
    ]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bits_offset = ifd_offset + ifd_size
    data_offset = bits_offset + 6
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            out += struct.pack("<HHII", tag, kind, count, bits_offset)
        elif tag == 273:
            out += struct.pack("<HHII", tag, kind, count, data_offset)
        elif kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<HHH", 8, 8, 8)
    out += data
    return bytes(out)


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "res/helioscape.tif"
    with open(path, "wb") as f:
        f.write(tiff_bytes())
