#!/usr/bin/env python3
"""Writes the archives of the archive memory tests into a folder, compressing as it goes.

bomb.zip and bomb.tar.gz hold bomb.txt, SIZE bytes of zeros (about a thousandth of that compressed);
big.zip holds big.bin, BIG random bytes stored, and small.txt.
"""
import io, os, sys, tarfile, zipfile

folder, size, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chunk = b"\0" * (1 << 20)

with zipfile.ZipFile(os.path.join(folder, "bomb.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("bomb.txt", "w", force_zip64=True) as f:
        for _ in range(size // len(chunk)):
            f.write(chunk)


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


with tarfile.open(os.path.join(folder, "bomb.tar.gz"), "w:gz", compresslevel=1) as t:
    info = tarfile.TarInfo("bomb.txt")
    info.size = size
    t.addfile(info, io.BufferedReader(Zeros(size), 1 << 20))

with zipfile.ZipFile(os.path.join(folder, "big.zip"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("big.bin", os.urandom(big))
    z.writestr("small.txt", "small\n")
