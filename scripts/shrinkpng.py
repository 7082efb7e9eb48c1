#!/usr/bin/env python3
"""Shrinks a PNG picture (8-bit grey, RGB or RGBA, not interlaced) by a whole factor so that it is
at most the given width, averaging each block of pixels, and writes it as 8-bit RGB.
    shrinkpng.py <from.png> <to.png> <width>"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    at, idat, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4, 4: 2}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit(f"{path}: only 8-bit grey, RGB or RGBA pictures without interlacing")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def rgb(channels, line, x):
    at = x * channels
    if channels == 1:
        return line[at], line[at], line[at]
    if channels == 2:
        return line[at], line[at], line[at]
    if channels == 4:  # on white, as a page shows it
        a = line[at + 3]
        return tuple((line[at + k] * a + 255 * (255 - a)) // 255 for k in range(3))
    return line[at], line[at + 1], line[at + 2]


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    width, height, channels, rows = read_png(sys.argv[1])
    factor = max(1, -(-width // int(sys.argv[3])))
    out_w, out_h = width // factor, height // factor
    out = bytearray()
    for y in range(out_h):
        out.append(0)
        block = rows[y * factor:(y + 1) * factor]
        for x in range(out_w):
            sums = [0, 0, 0]
            for line in block:
                for dx in range(factor):
                    for k, v in enumerate(rgb(channels, line, x * factor + dx)):
                        sums[k] += v
            out.extend(s // (factor * factor) for s in sums)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", out_w, out_h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b"")
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
