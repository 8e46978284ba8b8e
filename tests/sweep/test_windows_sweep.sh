#!/usr/bin/env bash
# nixbill-sweep.exe under Wine on a small file base, as a Windows sysop runs it: the
# paths it reports are Windows paths (a backslash between the parts, the tree as given),
# a dry run changes nothing and finds the ads loose, in a subdirectory, beyond ASCII
# and inside ZIPs (one too large for the keyword test, whose kind is told from the file
# itself), in the order of the paths; a cleaning sweep leaves no ad, every
# other file and member as it was, one stored copy per fingerprint; a hidden folder is
# not walked, as the directory search yields no hidden file.
#
# usage: test_windows_sweep.sh NIXBILL_SWEEP_EXE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 NIXBILL_SWEEP_EXE" >&2; exit 2; }
sweep=$(realpath -- "$1")
wine_run=$(realpath -- "$(dirname -- "$0")/../../scripts/wine-run")
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
export LC_ALL=C.UTF-8

cd "$scratch"
ad() { printf 'Call the Lair BBS tonight!\r\nSysOp: Joe, Node %s, 2400 baud.\r\n' "$1"; }
mkdir -p files/AREA1/SUB files/AREA2 files/.hidden ads
ad 1 >files/AREA1/LAIR.NFO
ad 1 >files/AREA1/SUB/LAIR2.NFO
ad 2 >"files/AREA2/dräcon.nfo"
ad 2 >files/.hidden/NOT.NFO
printf 'GOODREAD 1.0 - a reader for text files.\r\n' >files/AREA1/README.TXT
printf 'Manual.\r\n' >MANUAL.DOC
ad 3 >BBS.NFO
zip -q -X files/AREA2/UTIL.ZIP MANUAL.DOC BBS.NFO
head -c 6000 /dev/urandom >DATA.BIN
ad 4 >NODE4.NFO
zip -q -X -0 files/AREA2/BIG.ZIP DATA.BIN NODE4.NFO
{ for _ in $(seq 100); do printf 'A long text that nobody would take for an ad.\r\n'; done; } >files/AREA2/BIG.TXT
printf 'AD01\000\000' >ads.db
printf 'ADS_DB ads.db\r\nSTORAGE_DIR ads\\\r\nKEYWORDS Call,BBS,SysOp,Node,baud\r\n' >sweep.cfg
# What a dry run must leave: every file's checksum.
checksums() { find files -type f -print0 | sort -z | xargs -0 sha1sum; }
before=$(checksums)

rc=0
"$wine_run" "$sweep" -c sweep.cfg --list --quiet --report dry.jsonl files >dry.out 2>dry.err || rc=$?
[ "$rc" -eq 1 ] || fail "a dry run that finds ads exits $rc, not 1: $(cat dry.err)"
[ "$(checksums)" = "$before" ] || fail "the dry run changed the file base"
found=$(jq -r 'select(.verdict == "ad") | .path + "\t" + (.member // "")' dry.jsonl)
expected=$(printf '%s\n' 'files\AREA1\LAIR.NFO	' 'files\AREA1\SUB\LAIR2.NFO	' \
    'files\AREA2\BIG.ZIP	NODE4.NFO' 'files\AREA2\UTIL.ZIP	BBS.NFO' 'files\AREA2\dräcon.nfo	')
[ "$found" = "$expected" ] || fail "the dry run found:
$found
expected:
$expected"
[ "$(jq -r 'select(.exit_code) | .directories' dry.jsonl)" -eq 4 ] ||
    fail "the dry run did not walk the tree and its three folders: $(tail -n 1 dry.jsonl)"
grep -qF 'files\AREA1\LAIR.NFO: keyword set 1, listed' dry.out || fail "standard output: $(cat dry.out)"

rc=0
"$wine_run" "$sweep" -c sweep.cfg --quiet --jobs 4 files >clean.out 2>clean.err || rc=$?
[ "$rc" -eq 0 ] || fail "a cleaning sweep exits $rc: $(cat clean.err)"
left=$(cd files && find . -type f | sort | tr '\n' ' ')
[ "$left" = "./.hidden/NOT.NFO ./AREA1/README.TXT ./AREA2/BIG.TXT ./AREA2/BIG.ZIP ./AREA2/UTIL.ZIP " ] ||
    fail "the sweep left: $left"
[ "$(unzip -Z1 files/AREA2/BIG.ZIP)" = DATA.BIN ] || fail "BIG.ZIP holds: $(unzip -Z1 files/AREA2/BIG.ZIP)"
[ "$(unzip -Z1 files/AREA2/UTIL.ZIP)" = MANUAL.DOC ] || fail "UTIL.ZIP holds: $(unzip -Z1 files/AREA2/UTIL.ZIP)"
[ "$(unzip -p files/AREA2/UTIL.ZIP MANUAL.DOC)" = "$(cat MANUAL.DOC)" ] || fail "MANUAL.DOC changed"
# Keyword ads are stored, each fingerprint once: the four ads of four texts.
[ "$(find ads -type f | wc -l)" -eq 4 ] || fail "stored: $(ls ads)"

rc=0
out=$("$wine_run" "$sweep" --version 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [[ $out == "nixbill-sweep 0.93"* ]] || fail "--version: $rc, $out"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "nixbill-sweep.exe: the dry run, the cleaning and the paths as on Windows"
