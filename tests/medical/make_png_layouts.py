#!/usr/bin/env python3
"""Writes PNG files of every colour type and bit depth (not interlaced) into the folder given as the first argument.

Each file's rows take every filter in turn over pseudo-random bytes (any bytes are valid filtered data), and its
unfiltered rows hold the transparent colour where the file has one, so that the colour key is hit. Palettes are
shorter than the depth allows (indices beyond them are black), transparency chunks shorter than the palette.

  <colour>_<depth>[_trns].png   13 x 7 pixels
  wide_rgba16.png               9000 x 3, 16-bit RGBA: rows of several pieces
  wide_grey1.png                200001 x 2, 1-bit grey: the last byte of each row only partly used
  split_rgb.png                 300 x 40 RGB, the image data in chunks of 997 bytes, an empty one among them, and
                                text and gamma chunks before the data

With "big" as the first argument, writes instead pictures of 40,000,000 pixels into the folder given second:
big_rgba.png (8-bit RGBA) and big_rgb.png (8-bit RGB) of one row, big_rgba_two_rows.png (8-bit RGBA, 20,000,000 x 2),
each row red in its left half and black and white pixels in turn in its right half.
"""
import pathlib
import random
import struct
import sys
import zlib


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def pack_samples(samples, depth):
    """Samples of one row at `depth` bits, packed most significant first."""
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(samples), per_byte):
        byte = 0
        group = samples[i:i + per_byte]
        for k, s in enumerate(group):
            byte |= s << (8 - depth * (k + 1))
        out.append(byte)
    return bytes(out)


def layout_png(rng, width, height, colour, depth, trns, split=None, extra=b""):
    channels = CHANNELS[colour]
    row_bytes = (width * channels * depth + 7) // 8
    top = (1 << depth) - 1
    chunks = [chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))]
    key = None
    if colour == 3:
        entries = min(1 << depth, 100) if depth > 1 else 2
        if depth == 4:
            entries = 10
        chunks.append(chunk(b"PLTE", bytes(rng.randrange(256) for _ in range(3 * entries))))
        if trns:
            chunks.append(chunk(b"tRNS", bytes(rng.randrange(256) for _ in range(max(1, entries // 2)))))
    elif trns:
        key = [rng.randrange(top + 1) for _ in range(channels)]
        chunks.append(chunk(b"tRNS", b"".join(struct.pack(">H", k) for k in key)))
    raw = bytearray()
    for y in range(height):
        kind = y % 5
        raw.append(kind)
        if kind == 0:
            samples = []
            for x in range(width):
                if key is not None and x % 2 == 0:
                    samples.extend(key)
                else:
                    samples.extend(rng.randrange(top + 1) for _ in range(channels))
            raw += pack_samples(samples, depth)
        else:
            raw += bytes(rng.randrange(256) for _ in range(row_bytes))
    data = zlib.compress(bytes(raw), 6)
    chunks.append(extra)
    if split:
        pieces = [data[i:i + split] for i in range(0, len(data), split)]
        pieces.insert(1, b"")
        chunks.extend(chunk(b"IDAT", p) for p in pieces)
    else:
        chunks.append(chunk(b"IDAT", data))
    chunks.append(chunk(b"IEND", b""))
    return b"\x89PNG\r\n\x1a\n" + b"".join(chunks)


def big(folder: pathlib.Path) -> None:
    for name, colour, width, height, red, black, white in (
        ("big_rgba.png", 6, 40_000_000, 1, b"\xff\x00\x00\xff", b"\x00\x00\x00\xff", b"\xff\xff\xff\xff"),
        ("big_rgb.png", 2, 40_000_000, 1, b"\xff\x00\x00", b"\x00\x00\x00", b"\xff\xff\xff"),
        ("big_rgba_two_rows.png", 6, 20_000_000, 2, b"\xff\x00\x00\xff", b"\x00\x00\x00\xff",
         b"\xff\xff\xff\xff"),
    ):
        half = width // 2
        c = zlib.compressobj(9)
        parts = [c.compress(b"\x00")]
        block = 40_000  # divides both halves: the rows come out exactly as wide as declared
        for _ in range(half // block):
            parts.append(c.compress(red * block))
        pair = black + white
        for _ in range(half // 2 // block):
            parts.append(c.compress(pair * block))
        # A second row filtered "up" with nothing added: the same as the first.
        if height == 2:
            parts.append(c.compress(b"\x02"))
            zeros = bytes(len(red) * block)
            for _ in range(width // block):
                parts.append(c.compress(zeros))
        parts.append(c.flush())
        ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
        data = b"".join(parts)
        (folder / name).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) +
                                    chunk(b"IEND", b""))


def main() -> None:
    if sys.argv[1] == "big":
        folder = pathlib.Path(sys.argv[2])
        folder.mkdir(parents=True, exist_ok=True)
        big(folder)
        return
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(56)
    for colour, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
        for depth in depths:
            for trns in ((False, True) if colour in (0, 2, 3) else (False,)):
                name = f"{colour}_{depth}{'_trns' if trns else ''}.png"
                (folder / name).write_bytes(layout_png(rng, 13, 7, colour, depth, trns))
    (folder / "wide_rgba16.png").write_bytes(layout_png(rng, 9000, 3, 6, 16, False))
    (folder / "wide_grey1.png").write_bytes(layout_png(rng, 200001, 2, 0, 1, False))
    extra = chunk(b"tEXt", b"Comment\x00made for a test") + chunk(b"gAMA", struct.pack(">I", 45455))
    (folder / "split_rgb.png").write_bytes(layout_png(rng, 300, 40, 2, 8, True, split=997, extra=extra))


if __name__ == "__main__":
    main()
