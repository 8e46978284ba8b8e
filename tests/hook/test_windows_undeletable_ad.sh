#!/usr/bin/env bash
# nixbill.exe under Wine never reports an ad as deleted while it stays: in an upload
# folder that its user may not write, Wine accepts the deletion and then keeps the file
# without a word, and the scan must say "Unable to delete" and end with 117, the copy
# stored and the ad in place, as on Linux. Permissions stop no root, so as root the
# program runs as the user nobody, in a Wine prefix of its own (made here, which takes
# some seconds); the shared prefix of scripts/wine-run serves any other user.
#
# usage: test_windows_undeletable_ad.sh NIXBILL_EXE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 NIXBILL_EXE" >&2; exit 2; }
program=$(realpath -- "$1")
wine_run=$(realpath -- "$(dirname -- "$0")/../../scripts/wine-run")
nobody=65534
# In /tmp, which the user nobody reaches wherever the checkout and TMPDIR are.
scratch=$(mktemp -d -p /tmp nixbill-undeletable.XXXXXX)
as_nobody=()
cleanup() {
    if [ ${#as_nobody[@]} -gt 0 ]; then
        "${as_nobody[@]}" /usr/lib/wine/wineserver64 -k 2>/dev/null || true
    fi
    chmod -R u+w -- "$scratch" 2>/dev/null || true
    rm -rf -- "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

cd "$scratch"
cp -- "$program" nixbill.exe
mkdir upload store
ad='NEON CITY - the best files in town, 28.8k'
printf '%s\r\n' "$ad" >upload/NEON.AD
printf 'Just a readme.\r\n' >upload/README.TXT
# The database's one record is the ad's CRC-32 and size, both little-endian: the last
# eight bytes of its gzip form.
{ printf 'AD01\001\000'; gzip -c upload/NEON.AD | tail -c 8; } >ads.db
printf 'ADS_DB ads.db\r\nSTORAGE_DIR store\\\r\nCRC_DISP store\r\nLOG_FILE nixbill.log\r\n' >nixbill.cfg

run=("$wine_run")
if [ "$(id -u)" -eq 0 ]; then
    getent passwd "$nobody" >/dev/null || { echo "SKIP: no user nobody to run as"; exit 0; }
    chmod 755 "$scratch"
    mkdir home
    chown -R "$nobody:$nobody" "$scratch"
    as_nobody=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups
        env HOME="$scratch/home" WINEPREFIX="$scratch/home/prefix" WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml=)
    "${as_nobody[@]}" /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
    run=("${as_nobody[@]}" /usr/lib/wine/wine64)
fi
chmod a-w upload

rc=0
"${run[@]}" ./nixbill.exe -Cnixbill.cfg -Pupload\\ >out </dev/null || rc=$?
[ "$rc" -eq 117 ] || fail "exit code $rc, expected 117"
got=$(tr '\r' '\n' <out | grep -E '^      ' || true)
expected='      CRC match:  NEON.AD stored as BBS_AD.001
      ERROR: Unable to delete NEON.AD.'
[ "$got" = "$expected" ] || fail "the detection says:
$got"
[ -e upload/NEON.AD ] || fail "the ad is gone after all"
cmp -s upload/NEON.AD store/bbs_ad.001 || fail "no copy of the ad was stored"
tr -d '\r' <nixbill.log | grep -qx '      ERROR: Unable to delete NEON.AD.' ||
    fail "the log does not say that the ad stayed"

if [ "$failures" -gt 0 ]; then
    cat out >&2
    exit 1
fi
echo "an ad that Wine did not delete is reported with 117"
