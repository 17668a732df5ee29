#!/usr/bin/env python3
"""Writes hostile but well-formed PNG files into the folder given as the argument.

  tall_header.png   14000 x 14000 grey, all black: about 24 KB that inflate to 196 MB
  one_pixel.png     declares 1 x 1 RGBA, then about a gigabyte of compressed zeros after its one row (about 1 MB)
  forty_mp.png      8000 x 5000 grey, the largest picture a case may have
  thin_claim.png    65 bytes that claim 40,000,000 x 1 RGBA pixels (the data stops after a few bytes)
  dims_16777217x1.png  16,777,217 x 1 RGBA, its data cut short the same way
  thin_valid.png    40,000,000 x 1 grey: the left half black, the right half black and white pixels in turn
"""
import pathlib
import struct
import sys
import zlib


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width: int, height: int, colour_type: int, idat: bytes) -> bytes:
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def zeros_stream(first: bytes, zero_megabytes: int) -> bytes:
    """A zlib stream of `first` followed by that many MiB of zeros, made by repeating one flushed block."""
    c = zlib.compressobj(9)
    head = c.compress(first) + c.flush(zlib.Z_FULL_FLUSH)
    mib = bytes(1 << 20)
    block = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)
    # After a full flush the compressor starts afresh, so the same input gives the same block again.
    again = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)
    assert again == block
    adler = zlib.adler32(first)
    for _ in range(zero_megabytes):
        adler = zlib.adler32(mib, adler)
    final_empty_block = b"\x03\x00"
    return head + block * zero_megabytes + final_empty_block + struct.pack(">I", adler)


def rows_stream(width: int, height: int) -> bytes:
    c = zlib.compressobj(9)
    row = bytes(width + 1)  # filter byte 0, then black samples
    out = [c.compress(row) for _ in range(height)]
    out.append(c.flush())
    return b"".join(out)


def main() -> None:
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "tall_header.png").write_bytes(png(14000, 14000, 0, rows_stream(14000, 14000)))
    (folder / "one_pixel.png").write_bytes(png(1, 1, 6, zeros_stream(b"\x00\x10\x20\x30\xff", 1024)))
    (folder / "forty_mp.png").write_bytes(png(8000, 5000, 0, rows_stream(8000, 5000)))
    cut = zlib.compress(bytes(1))[:8]
    (folder / "thin_claim.png").write_bytes(png(40_000_000, 1, 6, cut))
    (folder / "dims_16777217x1.png").write_bytes(png(16_777_217, 1, 6, cut))
    half = 20_000_000
    (folder / "thin_valid.png").write_bytes(png(2 * half, 1, 0, zlib.compress(bytes(1 + half) + b"\x00\xff" * (half // 2), 9)))


if __name__ == "__main__":
    main()
