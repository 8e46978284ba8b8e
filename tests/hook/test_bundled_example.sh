#!/usr/bin/env bash
# The bundled example does what the README shows: a scan of a copy of
# examples/upload finds the four ads (two by fingerprint from examples/ads.db,
# two by keyword set), stores them as bbs_ad.001 to .004 and deletes them, and
# leaves the six ordinary files, FILE_ID.DIZ skipped by the configuration's
# EXCLUDE line and the empty allow database read; in list mode it lists the same
# four and deletes nothing; friend.db merges as the README says.  It fails when an example file is
# edited without making ads.db and friend.db again.
#
# usage: test_bundled_example.sh NIXBILL_PROGRAM
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 NIXBILL_PROGRAM" >&2; exit 2; }
program=$(realpath -- "$1")
examples=$(realpath -- "$(dirname -- "$0")/../../examples")
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
    printf 'FAIL [%s]: %s\n' "$mode" "$*" >&2
    failures=$((failures + 1))
}

detections='      Keyword set #1 match:  DRAGON.NFO stored as BBS_AD.001
      CRC match:  NEONCITY.AD stored as BBS_AD.002
      Keyword set #2 match:  SAFEHARB.TXT stored as BBS_AD.003
      CRC match:  STARPORT.TXT stored as BBS_AD.004
   Total files checked:  10  BBS ads found:  4'
ads=(DRAGON.NFO NEONCITY.AD SAFEHARB.TXT STARPORT.TXT)
ordinary="DIRLIST.CFG DIRLIST.DOC FILE_ID.DIZ ORDER.FRM README.TXT WHATSNEW.TXT"

for mode in scan list; do
    copy=$scratch/$mode
    cp -r "$examples/." "$copy"
    args=(-Pupload/)
    expected_rc=0
    if [ "$mode" = list ]; then
        args+=(-Lads.lst)
        expected_rc=1
    fi
    rc=0
    (cd "$copy" && NIXBILL_CFG=nixbill.cfg LC_ALL=C "$program" "${args[@]}") >"$copy/out" </dev/null || rc=$?
    [ "$rc" -eq "$expected_rc" ] || fail "exit code $rc, expected $expected_rc"

    got=$(tr '\r' '\n' <"$copy/out" | grep -E '^      (CRC|Keyword)|^   Total' || true)
    [ "$got" = "$detections" ] || fail "detection lines differ:
$got"
    tr '\r' '\n' <"$copy/out" | grep -qx '   Skipping file 4:  FILE_ID.DIZ ' ||
        fail "FILE_ID.DIZ is not skipped by the EXCLUDE line"
    got=$(tr -d '\r' <"$copy/nixbill.log" | grep -v '^NIXBILL Session: ' | grep -v '^   Processing')
    [ "$got" = "$detections" ] || fail "session log differs:
$got"

    # The copies are the ads, numbered in the order of the scan.
    for i in "${!ads[@]}"; do
        cmp -s "$examples/upload/${ads[i]}" "$copy/ads/bbs_ad.00$((i + 1))" ||
            fail "ads/bbs_ad.00$((i + 1)) is not ${ads[i]}"
    done
    [ "$(find "$copy/ads" -type f ! -name .keep | wc -l)" -eq 4 ] || fail "stored: $(ls "$copy/ads")"

    left=$(ls "$copy/upload" | tr '\n' ' ')
    if [ "$mode" = scan ]; then
        [ "$left" = "$ordinary " ] || fail "files left in upload/: $left"
    else
        [ "$left" = "$(ls "$examples/upload" | tr '\n' ' ')" ] || fail "list mode changed upload/: $left"
        [ "$(cat "$copy/ads.lst")" = "$(printf '%s\r\n' "${ads[@]}")" ] ||
            fail "list file: $(od -c "$copy/ads.lst" | head)"
    fi
done

[ "$(od -An -tx1 "$examples/allow.db" | tr -d ' \n')" = 414430310000 ] ||
    { mode=allow; fail "examples/allow.db is not the empty database AD01, 0 records"; }

# The merge example: friend.db holds DRAGON.NFO, which ads.db lacks, and
# STARPORT.TXT, which it has.  After the merge ads.db holds three records, and
# DRAGON.NFO is found by its fingerprint instead of keyword set 1.
mode=merge
copy=$scratch/merge
cp -r "$examples/." "$copy"
rc=0
(cd "$copy" && LC_ALL=C "$program" -Cnixbill.cfg -Mfriend.db) >"$copy/out" </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "-Mfriend.db exit code $rc: $(cat "$copy/out")"
[ "$(od -An -tx1 -N6 "$copy/ads.db" | tr -d ' \n')" = 414430310300 ] ||
    fail "ads.db after the merge does not count three records: $(od -An -tx1 "$copy/ads.db")"
rc=0
(cd "$copy" && LC_ALL=C "$program" -Cnixbill.cfg -Pupload/) >"$copy/out" </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "the scan after the merge: exit code $rc"
got=$(tr '\r' '\n' <"$copy/out" | grep -E '^      (CRC|Keyword)' | head -n 1)
[ "$got" = "      CRC match:  DRAGON.NFO stored as BBS_AD.001" ] || fail "first detection after the merge: $got"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "bundled example: all checks passed"
