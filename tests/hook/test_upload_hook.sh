#!/usr/bin/env bash
# End-to-end test of examples/upload-hook.sh on real ZIP archives made with
# Info-ZIP zip: exactly the ads leave the archive, every other member keeps its
# bytes, the exit codes are those the hook promises, and a failing run leaves the
# archive as it was.
#
# usage: test_upload_hook.sh NIXBILL_PROGRAM
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 NIXBILL_PROGRAM" >&2; exit 2; }
program=$(realpath -- "$1")
hook=$(realpath -- "$(dirname -- "$0")/../../examples/upload-hook.sh")
failures=0
case_dirs=()
trap 'rm -rf -- "${case_dirs[@]}"' EXIT

fail() {
    printf 'FAIL [%s]: %s\n' "$case_name" "$*" >&2
    failures=$((failures + 1))
}

# A fresh folder per case.  nixbill cuts the configuration's paths at 40
# characters, so the folders lie right under /tmp.  The hook's own temporary
# folder goes into tmp/ of the case, which must be empty again afterwards.
new_case() {
    case_name=$1
    dir=$(mktemp -d /tmp/nbhook.XXXXXX)
    case_dirs+=("$dir")
    mkdir "$dir/src" "$dir/in" "$dir/store" "$dir/tmp"
}

write_config() { # write_config ADS_DB_VALUE
    printf '%s\r\n' \
        "; configuration of the upload hook test" \
        "LOG_FILE $dir/nixbill.log" \
        "STORAGE_DIR $dir/store/" \
        "ADS_DB $1" \
        "CRC_DISP store" \
        "KEYWORDS BBS,SysOp,Node,baud,Call" \
        "KEYWORDS Bulletin Board,modem,online,megs,24 hours" >"$dir/hook.cfg"
}

# gzip's trailer is the CRC-32 and the size of its input, both little-endian:
# exactly an ads database record, computed without nixbill.
write_database() { # write_database FILE...
    local n=$# f
    {
        printf 'AD01'
        printf '%b' "$(printf '\\%03o\\%03o' $((n & 255)) $((n >> 8)))" # the count, little-endian
        for f; do gzip -nc -- "$f" | tail -c 8; done
    } >"$dir/ads.db"
}

crlf() { sed 's/$/\r/'; }

# The ads and the ordinary files that the cases put into their archives.
ad_neon() {
    crlf <<'EOF'
*** NEON CITY BBS *** 4 lines, 2 gigs online, (504) 555-0187
New users get 45 minutes a day.  Sysop: Volt
EOF
}
ad_harbor() {
    crlf <<'EOF'
SAFE HARBOR - a Bulletin Board for the Gulf Coast, up 24 hours a day.
850 megs online; any modem from 2400 up.  Dial (904) 555-0163.
EOF
}
ad_lair() {
    crlf <<'EOF'
THE DRAGON'S LAIR BBS - Node 1: (713) 555-0199 - 14,400 baud
Call today!  Your SysOp: Grimm
EOF
}
readme() {
    crlf <<'EOF'
QUIKLIST 1.0 - read me first.  Sysops may offer this archive for download
on their BBS as long as nothing is added to it.
EOF
}
manual() { # more than 3072 bytes, so never tested for keywords: not an ad
    local i
    for i in $(seq 1 100); do echo "Chapter $i of the manual for BBS SysOp use."; done
    echo "Any Node, any baud rate.  Call the support board for help."
}

# Runs the hook from the case folder, with NIXBILL_CFG relative to it; sets rc, and
# out/err hold its output.  NAME=VALUE sets a variable, -NAME unsets it.
run_hook() { # run_hook ARCHIVE [NAME=VALUE | -NAME]...
    local archive=$1
    shift
    rc=0
    (
        cd "$dir"
        export TMPDIR="$dir/tmp" NIXBILL="$program" NIXBILL_CFG=hook.cfg
        for setting; do
            case $setting in
            -*) unset "${setting#-}" ;;
            *) export "${setting?}" ;;
            esac
        done
        exec bash "$hook" "$archive"
    ) >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
}

expect_rc() {
    [ "$rc" -eq "$1" ] || fail "exit code $rc, expected $1; hook said: $(cat "$dir/err")"
}

expect_tidy() { # the hook's temporary folder and replacement file are gone
    [ -z "$(ls -A "$dir/tmp")" ] || fail "left behind in TMPDIR: $(ls -A "$dir/tmp")"
    ! compgen -G "$dir/in/.nixbill-hook.*" >/dev/null || fail "left a replacement file behind"
}

# --- An archive of ads and ordinary files, with hostile names, in folders ----------
new_case cleans
write_config "$dir/ads.db"
src=$dir/src
mkdir "$src/sub dir" "$src/sub dir/deeper" "$src/empty"
readme >"$src/README.TXT"
manual >"$src/Program.Doc"
head -c 2000 /dev/urandom >"$src/data.bin"
head -c 40000 /dev/urandom >"$src/big.dat"
printf 'BBS SysOp Node baud, but no invitation\r\n' >"$src/near.txt" # set 1 minus "Call"
ad_neon >"$src/NEON.AD"                                                 # by fingerprint
ad_neon | tr N M >"$src/-rf [ab]*.ad"                                   # by fingerprint
ad_harbor >"$src/back\\slash.ad"                                        # keyword set 2
ad_lair >"$src/Lair.Nfo"                                                # keyword set 1
ad_neon >"$src/sub dir/in ad.txt"                                       # by fingerprint
echo "not the ad of the top folder" >"$src/sub dir/neon.ad"             # its name only
echo "innocent" >"$src/-rf b.ad"                                        # [ab]* would take these
echo "innocent" >"$src/-rf bx.ad"
echo "innocent" >"$src/a.ad"
readme >"$src/sub dir/deeper/notes.txt"
write_database "$src/NEON.AD" "$src/-rf [ab]*.ad"
ads=("NEON.AD" "-rf [ab]*.ad" "back\\slash.ad" "Lair.Nfo" "sub dir/in ad.txt")
(cd "$src" && zip -q -r ../in/incoming\ upload.zip .)
cp -r "$src" "$dir/expected"
for ad in "${ads[@]}"; do rm -- "$dir/expected/$ad"; done

run_hook "in/incoming upload.zip"
expect_rc 0
expect_tidy
zipinfo -1 "$dir/in/incoming upload.zip" | LC_ALL=C sort >"$dir/members"
(cd "$dir/expected" && zip -q -r ../expected.zip .)
zipinfo -1 "$dir/expected.zip" | LC_ALL=C sort >"$dir/expected-members"
diff -u "$dir/expected-members" "$dir/members" >&2 || fail "members after cleaning differ from all but the ads"
mkdir "$dir/extracted"
unzip -qq -d "$dir/extracted" "$dir/in/incoming upload.zip"
diff -r "$dir/expected" "$dir/extracted" >&2 || fail "the remaining members do not keep their bytes"
# In list mode nixbill still stores its copies: every ad is kept in the storage.
stored=$(for f in "$dir/store"/*; do cksum <"$f"; done | LC_ALL=C sort)
originals=$(for ad in "${ads[@]}"; do cksum <"$src/$ad"; done | LC_ALL=C sort)
[ "$stored" = "$originals" ] || fail "the stored copies are not the ads: $(ls "$dir/store")"
grep -q "removed ${#ads[@]} ad(s)" "$dir/err" || fail "no report of the removal: $(cat "$dir/err")"

# --- An archive without ads stays byte for byte as it was --------------------------
new_case clean-archive
write_config "$dir/ads.db"
readme >"$dir/src/README.TXT"
manual >"$dir/src/MANUAL.DOC"
ad_neon >"$dir/neon.ad"
write_database "$dir/neon.ad"
(cd "$dir/src" && zip -q -r ../in/CLEAN.ZIP .)
cp "$dir/in/CLEAN.ZIP" "$dir/before.zip"
run_hook in/CLEAN.ZIP
expect_rc 0
expect_tidy
cmp -s "$dir/before.zip" "$dir/in/CLEAN.ZIP" || fail "a clean archive was changed"

# --- An upload whose name has no extension (zip would look for NAME.zip) -----------
new_case no-extension
write_config "$dir/ads.db"
readme >"$dir/src/README.TXT"
ad_lair >"$dir/src/LAIR.NFO"
ad_neon >"$dir/neon.ad"
write_database "$dir/neon.ad" # LAIR.NFO is found by its keywords
(cd "$dir/src" && zip -q -r ../in/upload.zip .)
mv "$dir/in/upload.zip" "$dir/in/UPLOAD"
run_hook in/UPLOAD
expect_rc 0
expect_tidy
[ "$(zipinfo -1 "$dir/in/UPLOAD")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD")"
[ ! -e "$dir/in/UPLOAD.zip" ] || fail "zip wrote UPLOAD.zip beside the upload"

# --- Failures: the code is the promised one and the archive is left alone ----------
# case | expected code | what is wrong
failure_cases=(
    "only-ads|4|the archive holds ads alone"
    "missing-database|114|ADS_DB names no file; nixbill's code is passed on"
    "not-a-zip|3|the upload is not a ZIP archive"
    "relative-paths|2|the configuration names a relative ADS_DB"
    "no-configuration|2|NIXBILL_CFG is not set"
    "no-program|2|NIXBILL names no program"
)
for entry in "${failure_cases[@]}"; do
    IFS='|' read -r name code why <<<"$entry"
    new_case "$name: $why"
    write_config "$dir/ads.db"
    ad_neon >"$dir/src/NEON.AD"
    ad_lair >"$dir/src/LAIR.NFO"
    write_database "$dir/src/NEON.AD"
    [ "$name" = only-ads ] || readme >"$dir/src/README.TXT"
    (cd "$dir/src" && zip -q -r ../in/UPLOAD.ZIP .)
    extra=()
    case $name in
    missing-database) write_config "$dir/none.db" ;;
    not-a-zip) head -c 3000 /dev/urandom >"$dir/in/UPLOAD.ZIP" ;;
    relative-paths) write_config ads.db ;;
    no-configuration) extra=(-NIXBILL_CFG) ;;
    no-program) extra=(NIXBILL="$dir/nixbill") ;;
    esac
    cp "$dir/in/UPLOAD.ZIP" "$dir/before.zip"
    run_hook in/UPLOAD.ZIP "${extra[@]}"
    expect_rc "$code"
    expect_tidy
    cmp -s "$dir/before.zip" "$dir/in/UPLOAD.ZIP" || fail "the archive was changed"
    # Only a scan that ran stores copies (of the ads it found, in list mode too).
    [ "$name" = only-ads ] || [ -z "$(ls -A "$dir/store")" ] || fail "something was stored"
    [ "$name" != no-configuration ] || grep -q NIXBILL_CFG "$dir/err" || fail "the message does not name NIXBILL_CFG"
done

# --- Usage errors ------------------------------------------------------------------
new_case usage
write_config "$dir/ads.db"
for args in "" "one two"; do
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments
    (cd "$dir" && NIXBILL="$program" NIXBILL_CFG=hook.cfg bash "$hook" $args) >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 2 ] || fail "arguments '$args' gave $rc, expected 2"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "upload hook: all checks passed"
