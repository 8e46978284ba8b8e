#!/usr/bin/env bash
# End-to-end test of examples/upload-hook.sh (installed as nixbill-upload) on
# real ZIP archives made with Info-ZIP zip: exactly the ads leave the archive,
# every other member keeps its bytes, the exit codes and messages are those the
# hook promises, a failing run leaves the archive as it was, and a session log
# held by another run costs a retry, not the upload.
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

# A fresh folder per case.  The hook's own temporary folder goes into tmp/ of
# the case, which must be empty again afterwards.
new_case() {
    case_name=$1
    dir=$(mktemp -d /tmp/nbhook.XXXXXX)
    case_dirs+=("$dir")
    mkdir "$dir/src" "$dir/in" "$dir/store" "$dir/tmp"
    hook_options=()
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

# Runs the hook from the case folder, with NIXBILL_CFG relative to it and the
# options in hook_options; sets rc, and out/err hold its output.  NAME=VALUE sets
# a variable, -NAME unsets it.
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
        exec bash "$hook" "${hook_options[@]}" "$archive"
    ) >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
}

expect_rc() {
    [ "$rc" -eq "$1" ] || fail "exit code $rc, expected $1; hook said: $(cat "$dir/err")"
}

expect_tidy() { # nothing in TMPDIR, no new archive left beside the upload
    [ -z "$(ls -A "$dir/tmp")" ] || fail "left behind in TMPDIR: $(ls -A "$dir/tmp")"
    ! compgen -G "$dir/in/.*.nixbill-*" >/dev/null || fail "left a replacement file behind"
}

# A case's upload in/ZIP of README.TXT and LAIR.NFO, an ad that only its keywords
# give away, and the configuration and a database that knows neither.
lair_upload() { # lair_upload ZIP
    write_config "$dir/ads.db"
    readme >"$dir/src/README.TXT"
    ad_lair >"$dir/src/LAIR.NFO"
    ad_neon >"$dir/neon.ad"
    write_database "$dir/neon.ad"
    (cd "$dir/src" && zip -q -r "../in/$1" .)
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
# Every ad is kept in the storage, and nixbill's output tells of each.
stored=$(for f in "$dir/store"/*; do cksum <"$f"; done | LC_ALL=C sort)
originals=$(for ad in "${ads[@]}"; do cksum <"$src/$ad"; done | LC_ALL=C sort)
[ "$stored" = "$originals" ] || fail "the stored copies are not the ads: $(ls "$dir/store")"
[ "$(tr '\r' '\n' <"$dir/out" | grep -c ' match:  ')" -eq ${#ads[@]} ] ||
    fail "nixbill did not report ${#ads[@]} ads: $(cat "$dir/out")"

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

# --- An upload whose name has no extension; -c names the configuration, and wins
# over NIXBILL_CFG -------------------------------------------------------------------
new_case no-extension
lair_upload upload.zip
mv "$dir/in/upload.zip" "$dir/in/UPLOAD"
hook_options=(-c hook.cfg)
run_hook in/UPLOAD NIXBILL_CFG="$dir/none.cfg"
expect_rc 0
expect_tidy
[ "$(zipinfo -1 "$dir/in/UPLOAD")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD")"
[ ! -e "$dir/in/UPLOAD.zip" ] || fail "something wrote UPLOAD.zip beside the upload"

# --- Relative paths of the configuration count from where the hook runs ------------
new_case relative-paths
lair_upload UPLOAD.ZIP
write_config ads.db
run_hook in/UPLOAD.ZIP
expect_rc 0
expect_tidy
[ "$(zipinfo -1 "$dir/in/UPLOAD.ZIP")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD.ZIP")"

# --- Failures: the code and message are the promised ones (nixbill's on standard
# output, the hook's own on standard error), the archive is left alone
# case | expected code | what is said | what is wrong
failure_cases=(
    "only-ads|206|'IN/UPLOAD.ZIP' holds nothing but BBS ads|the archive holds ads alone"
    "missing-database|114|Unable to open BBS ads database file|ADS_DB names no file; nixbill's code is passed on"
    "not-read|122|'IN/UPLOAD.ZIP' is an archive of a format that cannot be examined|the upload is an archive of a format that is not read"
    "backslash|2|holds a backslash|nixbill would take the backslash for a separator"
    "missing-configuration|2|cannot read the configuration file 'none.cfg'|-c names no file"
    "no-program|2|is not an executable program|NIXBILL names no program"
    "program-not-on-path|2|'nixbill-missing' is not installed or not on the PATH|NIXBILL names no program on the PATH"
)
for entry in "${failure_cases[@]}"; do
    IFS='|' read -r name code message why <<<"$entry"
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
    not-read) { printf 'Rar!\032\007\000'; head -c 3000 /dev/urandom; } >"$dir/in/UPLOAD.ZIP" ;;
    missing-configuration) hook_options=(-c none.cfg) ;;
    no-program) extra=(NIXBILL="$dir/nixbill") ;;
    program-not-on-path) extra=(NIXBILL=nixbill-missing) ;;
    esac
    upload=in/UPLOAD.ZIP
    if [ "$name" = backslash ]; then
        mv "$dir/in/UPLOAD.ZIP" "$dir/in/UP\LOAD.ZIP"
        upload="in/UP\LOAD.ZIP"
    fi
    cp "$dir/$upload" "$dir/before.zip"
    run_hook "$upload" "${extra[@]}"
    expect_rc "$code"
    expect_tidy
    cmp -s "$dir/before.zip" "$dir/$upload" || fail "the archive was changed"
    # Only a scan that ran stores copies (of the ads it found).
    [ "$name" = only-ads ] || [ -z "$(ls -A "$dir/store")" ] || fail "something was stored"
    grep -qF -- "$message" "$dir/out" "$dir/err" ||
        fail "neither nixbill nor the hook said \"$message\": $(cat "$dir/out" "$dir/err")"
done

# --- Usage errors ------------------------------------------------------------------
new_case usage
write_config "$dir/ads.db"
for args in "" "one two" "-x one" "-c" "-c hook.cfg"; do
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments
    (cd "$dir" && NIXBILL="$program" NIXBILL_CFG=hook.cfg bash "$hook" $args) >/dev/null 2>"$dir/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "arguments '$args' gave $rc, expected 2"
    grep -q '^usage: upload-hook.sh \[-c CONFIG\] ARCHIVE$' "$dir/err" || fail "arguments '$args': $(cat "$dir/err")"
done
# Neither -c nor NIXBILL_CFG: the board's configuration, which a machine without
# the package lacks.
if [ ! -e /etc/nixbill/nixbill.cfg ]; then
    readme >"$dir/src/README.TXT"
    (cd "$dir/src" && zip -q ../in/UPLOAD.ZIP README.TXT)
    run_hook in/UPLOAD.ZIP -NIXBILL_CFG
    expect_rc 2
    grep -qF "cannot read the configuration file '/etc/nixbill/nixbill.cfg'" "$dir/err" ||
        fail "without -c and NIXBILL_CFG: $(cat "$dir/err")"
fi

# --- nixbill ends with 111 when another run holds the session log ------------------
# The hook runs it again, a few times.  A stand-in for nixbill counts its runs and
# ends with 111 on the first RUNS_HELD of them, as nixbill does, before anything else.
retry_case() { # retry_case NAME RUNS_HELD
    new_case "$1"
    lair_upload UPLOAD.ZIP
    cp "$dir/in/UPLOAD.ZIP" "$dir/before.zip"
    cat >"$dir/held-nixbill" <<STANDIN
#!/usr/bin/env bash
echo run >>"$dir/runs"
[ "\$(wc -l <"$dir/runs")" -gt $2 ] || exit 111
exec "$program" "\$@"
STANDIN
    chmod +x "$dir/held-nixbill"
    run_hook in/UPLOAD.ZIP NIXBILL="$dir/held-nixbill"
    runs=$(wc -l <"$dir/runs")
}
retry_case "log held for two runs" 2
expect_rc 0
expect_tidy
[ "$runs" -eq 3 ] || fail "nixbill ran $runs times, expected 3"
[ "$(zipinfo -1 "$dir/in/UPLOAD.ZIP")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD.ZIP")"
grep -q "session log held by another run; trying again (2 of 4)" "$dir/err" || fail "no word of the retry: $(cat "$dir/err")"

retry_case "log held for good" 1000
expect_rc 111
expect_tidy
[ "$runs" -eq 5 ] || fail "nixbill ran $runs times, expected 5 (four retries)"
cmp -s "$dir/before.zip" "$dir/in/UPLOAD.ZIP" || fail "the archive was changed"

# The real thing: the log held with flock(2), as a nixbill run holds it, until the
# hook says that it tries again, so that nixbill's own three attempts fail first.
new_case "log held by another process"
lair_upload UPLOAD.ZIP
touch "$dir/nixbill.log" "$dir/err"
flock -x "$dir/nixbill.log" -c "touch '$dir/held'; timeout 60 tail -f '$dir/err' | grep -q 'trying again'" &
holder=$!
until [ -e "$dir/held" ]; do sleep 0.05; done
run_hook in/UPLOAD.ZIP
wait "$holder" || fail "the log's holder did not see the hook try again"
expect_rc 0
expect_tidy
[ "$(zipinfo -1 "$dir/in/UPLOAD.ZIP")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD.ZIP")"

# --- Eight uploads at once, their runs taking turns on one log ---------------------
new_case "eight uploads at once"
write_config "$dir/ads.db"
mkdir "$dir/src/docs" "$dir/src/extra"
readme >"$dir/src/README.TXT"
readme >"$dir/src/docs/README.TXT"
readme >"$dir/src/extra/README.TXT"
ad_neon >"$dir/src/NEON.AD"
ad_lair >"$dir/src/docs/LAIR.NFO"
ad_harbor >"$dir/src/extra/HARBOR.TXT"
write_database "$dir/src/NEON.AD"
(cd "$dir/src" && zip -q -r ../upload.zip .)
uploads=(1 2 3 4 5 6 7 8)
for n in "${uploads[@]}"; do cp "$dir/upload.zip" "$dir/in/UPLOAD$n.ZIP"; done
for n in "${uploads[@]}"; do
    (
        cd "$dir"
        TMPDIR="$dir/tmp" NIXBILL="$program" exec bash "$hook" -c hook.cfg "in/UPLOAD$n.ZIP"
    ) >"$dir/out$n" 2>"$dir/err$n" </dev/null &
done
for n in "${uploads[@]}"; do
    rc=0
    wait -n || rc=$?
    [ "$rc" -eq 0 ] || fail "an upload ended with $rc"
done
expect_tidy
for n in "${uploads[@]}"; do
    members=$(zipinfo -1 "$dir/in/UPLOAD$n.ZIP" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
    [ "$members" = "README.TXT docs/README.TXT extra/README.TXT " ] || fail "UPLOAD$n.ZIP holds $members"
done
stored=$(find "$dir/store" -type f | wc -l)
[ "$stored" -eq 24 ] || fail "$stored copies stored, expected 24"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "upload hook: all checks passed"
