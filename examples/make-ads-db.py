#!/usr/bin/env python3
"""Writes an NIXBILL ads database holding the fingerprints of the given ad files.

The bundled examples/ads.db was made with

    python3 examples/make-ads-db.py examples/ads.db \
        examples/upload/NEONCITY.AD examples/upload/STARPORT.TXT

and examples/friend.db, the database that another sysop sent for the merge
example (one ad that ads.db knows, one that it does not), with

    python3 examples/make-ads-db.py examples/friend.db \
        examples/upload/DRAGON.NFO examples/upload/STARPORT.TXT

and examples/allow.db, the allow database of the example, which starts empty,
with

    python3 examples/make-ads-db.py examples/allow.db

Each must be made again whenever one of its files changes.  nixbill itself
builds the same file with "nixbill -Cnixbill.cfg -Fupload/NEONCITY.AD" and so on
(or "nixbill-db add ads.db upload/NEONCITY.AD upload/STARPORT.TXT" at once);
this script exists so that the example does not depend on the program it
demonstrates.

Format: the signature "AD01", the record count as a 16-bit little-endian number,
then one 8-byte record per ad: the CRC-32 of the whole file (the ZIP/zlib CRC)
and the file size, both 32-bit little-endian, sorted by CRC and then by size as
unsigned numbers, with no two records alike.
"""

import struct
import sys
import zlib


def fingerprint(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) > 0xFFFFFFFF:
        sys.exit(f"{path}: too large for a database record")
    return zlib.crc32(data) & 0xFFFFFFFF, len(data)


def main(argv):
    if len(argv) < 1:
        sys.exit("usage: make-ads-db.py DATABASE [AD-FILE...]")
    records = sorted({fingerprint(path) for path in argv[1:]})
    if len(records) > 0xFFFF:
        sys.exit("too many records for one database")
    with open(argv[0], "wb") as out:
        out.write(b"AD01" + struct.pack("<H", len(records)))
        for crc, size in records:
            out.write(struct.pack("<II", crc, size))


if __name__ == "__main__":
    main(sys.argv[1:])
