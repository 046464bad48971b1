#!/usr/bin/env python3
"""Extracts the ELF kernel from an XZ-compressed bzImage.

Booting the uncompressed kernel through its PVH entry skips the in-guest
decompressor, which takes seconds under emulation."""
import lzma
import sys


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    magic = b"\xfd7zXZ\x00"
    pos = data.find(magic)
    while pos >= 0:
        try:
            out = lzma.LZMADecompressor().decompress(data[pos:])
        except lzma.LZMAError:
            out = b""
        if out.startswith(b"\x7fELF"):
            open(dst, "wb").write(out)
            return 0
        pos = data.find(magic, pos + 1)
    sys.stderr.write("no XZ-compressed ELF kernel in %s\n" % src)
    return 1


if __name__ == "__main__":
    sys.exit(main())
