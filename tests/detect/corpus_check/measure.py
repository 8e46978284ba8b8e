#!/usr/bin/env python3
"""Which files of some folders the keyword lines of a configuration take for adverts.

    measure.py [--config CFG] [--nixbill PROGRAM] [--names] [--misses] FOLDER...

Copies each folder's files into a scratch upload, scans it in list mode with
only the KEYWORD lines of CFG (packaging/nixbill.cfg by default) and prints, per
folder, how many files were flagged, and with --names which by which set.
Nothing in the folders is changed."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def keyword_lines(config):
    with open(config, "rb") as f:
        return [l.rstrip(b"\r\n") for l in f if l.startswith(b"KEYWORD")]


def scan(program, lines, folder):
    """{file name: set number} of the files of the folder that a set matched."""
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        upload = os.path.join(scratch, "upload")
        os.mkdir(upload)
        names = {}
        for i, name in enumerate(sorted(os.listdir(folder))):
            src = os.path.join(folder, name)
            if not os.path.isfile(src):
                continue
            dos = "F%05d.TXT" % i  # DOS names, whatever the file's own
            names[dos.lower()] = name
            names[dos] = name
            shutil.copyfile(src, os.path.join(upload, dos))
        cfg = os.path.join(scratch, "scan.cfg")
        with open(cfg, "wb") as f:
            f.write(b"ADS_DB ads.db\nLOG_FILE scan.log\n" + b"\n".join(lines) + b"\n")
        subprocess.run([os.path.join(os.path.dirname(program), "nixbill-db"), "import",
                        os.path.join(scratch, "ads.db"), "/dev/null"], check=True,
                       capture_output=True)
        run = subprocess.run([program, "-Cscan.cfg", "-Pupload/", "-Lads.lst"], cwd=scratch,
                             capture_output=True)
        out = run.stdout.decode("cp437")
        if run.returncode not in (0, 1):
            sys.exit("nixbill ended with %d:\n%s" % (run.returncode, out))
        found = {}
        for m in re.finditer(r"Keyword set #(\d+) match:  (\S+)", out):
            found[names.get(m.group(2), m.group(2))] = int(m.group(1))
        return found, len([n for n in names if n.isupper()])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", default=os.path.join(ROOT, "packaging", "nixbill.cfg"))
    ap.add_argument("--nixbill", default=os.path.join(ROOT, "build", "nixbill"))
    ap.add_argument("--names", action="store_true", help="name the files flagged")
    ap.add_argument("--misses", action="store_true",
                    help="name the files not flagged, with their line of ../KINDS if any")
    ap.add_argument("folders", nargs="+")
    a = ap.parse_args()
    lines = keyword_lines(a.config)
    for folder in a.folders:
        found, total = scan(a.nixbill, lines, folder)
        print("%-50s %4d of %4d flagged" % (folder, len(found), total))
        if a.names:
            for name in sorted(found):
                print("    #%-4d %s" % (found[name], name))
        if a.misses:
            kinds = {}
            path = os.path.join(folder, "..", "KINDS")
            if os.path.exists(path):
                kinds = {l.split()[0]: l.rstrip() for l in open(path) if l.strip()}
            for name in sorted(os.listdir(folder)):
                if name not in found:
                    print("    missed", kinds.get(name, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
