#!/usr/bin/env python3
"""Writes korval.ico, the launcher's default icon: a teal tile with a white arrow leaving a box, at 16,
32 and 48 pixels, 32-bit colour. Drawn from geometry here so that the icon is ours and reproducible:
python3 resources/make_icon.py resources/korval.ico"""
import struct
import sys

TILE = (0x80, 0x6F, 0x0F, 0xFF)    # B, G, R, A: teal
INK = (0xFF, 0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(x, y, n):
    """Colour at (x, y), y downwards, of an n-by-n icon, from shapes in unit coordinates."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18
    # Rounded tile.
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return CLEAR
    line = max(1.0 / n, 0.07)
    # An open box: bottom and two sides.
    in_box = 0.22 <= u <= 0.78 and 0.45 <= v <= 0.80
    inner = 0.22 + line <= u <= 0.78 - line and v <= 0.80 - line
    if in_box and not inner:
        return INK
    # An arrow rising out of it.
    if abs(u - 0.5) <= line / 2 + 0.01 and 0.18 <= v <= 0.66:
        return INK
    if 0.18 <= v <= 0.40 and abs(u - 0.5) <= (v - 0.18) * 0.9:
        return INK
    return TILE


def image(n):
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(n)):  # bottom-up
        rows.append(b"".join(bytes(pixel(x, y, n)) for x in range(n)))
    mask_row = ((n + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * n)


def main():
    sizes = (16, 32, 48)
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
