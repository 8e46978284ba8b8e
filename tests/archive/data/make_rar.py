#!/usr/bin/env python3
"""Writes the RAR test archives of this folder.

Debian has no program that writes RAR (rar is not free), so these archives are laid
out here, block by block, after the RAR 4 (2.9) and RAR 5 formats as published with
unrar: members stored (method "store", no compression), every header CRC computed as
RAR computes it. 7-Zip (`7z t`) and libarchive read them. Run it in this folder:

    python3 make_rar.py
"""
import struct
import zlib

# The same members in both formats: a read-me, an ad (the one the tests' database has
# a fingerprint of), a folder and a keyword ad inside it.
MEMBERS = [
    ("README.TXT", b"QUIKLIST 1.0 - read me first.\r\n" * 40),
    ("AD.TXT", b"NEON CITY - the best files in town, 28.8k\r\n"),
    ("sub", None),
    ("sub/KEY.NFO", b"Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n"),
]
DOS_TIME = (2024 - 1980) << 25 | 6 << 21 | 1 << 16 | 12 << 11 | 30 << 5  # 2024-06-01 12:30
UNIX_TIME = 1717245000

def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF

# ---- RAR 4 ----

def rar4_block(head_type, flags, body):
    """A block: CRC16 (the low half of a CRC-32), type, flags, size, body."""
    rest = struct.pack("<BHH", head_type, flags, 7 + len(body)) + body
    return struct.pack("<H", crc32(rest) & 0xFFFF) + rest

def rar4(members, main_flags=0, encrypted=()):
    out = b"Rar!\x1a\x07\x00"
    out += rar4_block(0x73, main_flags, struct.pack("<HI", 0, 0))
    for name, data in members:
        flags = 0x8000  # a block with data after it
        attributes = 0x20
        if data is None:
            flags |= 0x00E0  # a folder
            attributes = 0x10
            data = b""
        if name in encrypted:
            flags |= 0x0004
        raw = name.replace("/", "\\").encode("ascii")
        body = struct.pack("<IIBIIBBHI", len(data), len(data), 0, crc32(data), DOS_TIME, 29,
                           0x30, len(raw), attributes) + raw
        out += rar4_block(0x74, flags, body) + data
    return out + rar4_block(0x7B, 0x4000, b"")

# ---- RAR 5 ----

def vint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])

def rar5_header(fields, data_size=None):
    """A header: CRC-32 of the size and what follows it, the size, the fields."""
    flags = 0 if data_size is None else 0x0002
    head = vint(fields[0]) + vint(flags) + (b"" if data_size is None else vint(data_size))
    head += fields[1]
    sized = vint(len(head)) + head
    return struct.pack("<I", crc32(sized)) + sized

def rar5(members, archive_flags=0, encrypted_headers=False):
    out = b"Rar!\x1a\x07\x01\x00"
    if encrypted_headers:
        # An archive encryption header: version 0, no check, 16 rounds, a salt.
        out += rar5_header((4, vint(0) + vint(0) + bytes([16]) + b"\x11" * 16))
    out += rar5_header((1, vint(archive_flags)))
    for name, data in members:
        file_flags = 0x0002 | 0x0004  # a modification time and a CRC follow
        attributes = 0x20
        if data is None:
            file_flags = 0x0001 | 0x0002  # a folder, with a time
            attributes = 0x10
            data = b""
        raw = name.encode("utf-8")
        fields = vint(file_flags) + vint(len(data)) + vint(attributes)
        fields += struct.pack("<I", UNIX_TIME)
        if file_flags & 0x0004:
            fields += struct.pack("<I", crc32(data))
        fields += vint(0)  # version 0, not solid, method 0 (store)
        fields += vint(0)  # written on Windows
        fields += vint(len(raw)) + raw
        out += rar5_header((2, fields), len(data)) + data
    return out + rar5_header((5, vint(0)))

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

write("rar4.rar", rar4(MEMBERS))
write("rar5.rar", rar5(MEMBERS))
write("rar4-volume.rar", rar4(MEMBERS, main_flags=0x0001))
write("rar5-volume.rar", rar5(MEMBERS, archive_flags=0x0001))
write("rar4-encrypted-member.rar", rar4(MEMBERS, encrypted={"AD.TXT"}))
write("rar5-encrypted-headers.rar", rar5(MEMBERS, encrypted_headers=True))
