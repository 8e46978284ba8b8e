#!/usr/bin/env bash
# End-to-end test of examples/upload-hook.sh (installed as nixbill-upload) on
# real ZIP archives made with Info-ZIP zip: exactly the ads leave the archive,
# every other member keeps its bytes, the exit codes and messages are those the
# hook promises, a failing run leaves the archive as it was, an upload of any
# name is the file examined (none that nixbill would read as a DOS path or an
# option is another file), a session log or database held by another run costs
# a retry, not the upload, and a log that cannot be created ends the hook at
# once with the reason.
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
    run_as=()
    hook_to_run=$hook
}

write_config() { # write_config ADS_DB_VALUE [LOG_FILE_VALUE]
    printf '%s\r\n' \
        "; configuration of the upload hook test" \
        "LOG_FILE ${2:-$dir/nixbill.log}" \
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

# Runs the hook (hook_to_run, as the command run_as says) from the case folder, with
# NIXBILL_CFG relative to it and the options in hook_options; sets rc, and out/err
# hold its output.  NAME=VALUE sets a variable, -NAME unsets it.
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
        exec "${run_as[@]}" bash "$hook_to_run" "${hook_options[@]}" "$archive"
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
# The hook says on standard error which ads left the upload, one line each.
for ad in "${ads[@]}"; do
    shown=$(printf '%s' "$ad" | tr '[:lower:]' '[:upper:]')
    grep -qF ": removed the ad $shown from in/incoming upload.zip" "$dir/err" ||
        fail "the hook did not say that $shown was removed: $(cat "$dir/err")"
done
[ "$(grep -c ': removed the ad ' "$dir/err")" -eq ${#ads[@]} ] ||
    fail "the hook told of other removals: $(cat "$dir/err")"

# --- Every kind of upload: what is no archive is examined alone, an archive of any
# format that nixbill reads is cleaned in place ------------------------------------
kinds=(
    "text|GOODREAD.TXT|0|"
    "text-ad|LAIR.NFO|210|: the upload in/LAIR.NFO was itself an ad: it is gone"
    "arj|UPLOAD.ARJ|0|: removed the ad LAIR.NFO from in/UPLOAD.ARJ"
    "7z|UPLOAD.7Z|0|: removed the ad LAIR.NFO from in/UPLOAD.7Z"
    "tgz|UPLOAD.TGZ|0|: removed the ad LAIR.NFO from in/UPLOAD.TGZ"
    "recorded-zip|BBSAD.ZIP|210|: the upload in/BBSAD.ZIP was itself an ad: it is gone"
)
for entry in "${kinds[@]}"; do
    IFS='|' read -r kind name code said <<<"$entry"
    new_case "kind-$kind"
    write_config "$dir/ads.db"
    ad_neon >"$dir/neon.ad"
    write_database "$dir/neon.ad"
    readme >"$dir/src/README.TXT"
    ad_lair >"$dir/src/LAIR.NFO"
    case $kind in
    text) readme >"$dir/in/$name" ;;
    text-ad) ad_lair >"$dir/in/$name" ;;
    arj) (cd "$dir/src" && arj a -y ../X.ARJ README.TXT LAIR.NFO >/dev/null && mv ../X.ARJ "../in/$name") ;;
    7z) (cd "$dir/src" && 7z a -bd -y ../X.7z README.TXT LAIR.NFO >/dev/null && mv ../X.7z "../in/$name") ;;
    tgz) (cd "$dir/src" && tar -czf "../in/$name" README.TXT LAIR.NFO) ;;
    recorded-zip) # recorded whole with -F, its one member clean
        (cd "$dir/src" && zip -q "../in/$name" README.TXT) && write_database "$dir/neon.ad" "$dir/in/$name" ;;
    esac
    run_hook "in/$name"
    expect_rc "$code"
    if [ -n "$said" ]; then
        grep -qF -- "$said" "$dir/err" || fail "the hook did not say '$said': $(cat "$dir/err")"
    else
        ! grep -q 'removed\|gone' "$dir/err" || fail "the hook told of a removal: $(cat "$dir/err")"
    fi
    case $kind in
    text) [ -f "$dir/in/$name" ] || fail "the clean upload is gone" ;;
    text-ad | recorded-zip) [ ! -e "$dir/in/$name" ] || fail "the upload that is an ad is still there" ;;
    tgz) [ "$(tar -tzf "$dir/in/$name")" = README.TXT ] || fail "left in the tar: $(tar -tzf "$dir/in/$name")" ;;
    7z) [ "$(7z l -ba -slt "$dir/in/$name" | sed -n 's/^Path = //p')" = README.TXT ] || fail "left in the 7z" ;;
    esac
done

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
    "only-ads|206|'./IN/UPLOAD.ZIP' holds nothing but BBS ads|the archive holds ads alone"
    "missing-database|114|Unable to open BBS ads database file|ADS_DB names no file; nixbill's code is passed on"
    "missing-database-named|114|it is missing or unreadable, or an update held it|the hook says what 114 is"
    "not-read|122|'./IN/UPLOAD.ZIP' is an archive of a format that cannot be examined|the upload is an archive of a format that is not read"
    "backslash|2|holds a backslash|nixbill would take the backslash for a separator"
    "missing-configuration|2|cannot read the configuration file 'none.cfg'|-c names no file"
    "no-program|2|is not an executable program|NIXBILL names no program"
    "program-not-on-path|2|'nixbill-missing' is not installed or not on the PATH|NIXBILL names no program on the PATH"
    "no-temporary-folder|2|cannot make a temporary folder in|TMPDIR names no folder"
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
    missing-database*) write_config "$dir/none.db" ;;
    not-read) { printf 'ZOO 2.10 Archive.\032\000\000\334\247\304\375'; head -c 3000 /dev/urandom; } >"$dir/in/UPLOAD.ZIP" ;;
    missing-configuration) hook_options=(-c none.cfg) ;;
    no-program) extra=(NIXBILL="$dir/nixbill") ;;
    program-not-on-path) extra=(NIXBILL=nixbill-missing) ;;
    no-temporary-folder) extra=(TMPDIR="$dir/none") ;;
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

# --- Usage errors, --help and --version ----------------------------------------------
new_case usage
write_config "$dir/ads.db"
for args in "" "one two" "-x one" "-c" "-c hook.cfg" "-- one two" "--verbose one"; do
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments
    (cd "$dir" && NIXBILL="$program" NIXBILL_CFG=hook.cfg bash "$hook" $args) >"$dir/out" 2>"$dir/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "arguments '$args' gave $rc, expected 2"
    grep -q '^usage: upload-hook.sh \[-c CONFIG\] \[--\] ARCHIVE$' "$dir/err" || fail "arguments '$args': $(cat "$dir/err")"
    [ ! -s "$dir/out" ] || fail "arguments '$args' wrote to standard output: $(cat "$dir/out")"
done
# Whatever else is given, and touching no file: the usage on standard output, or the
# version, which is nixbill's.
version=$("$program" --version | sed -n 's/^nixbill \([0-9.]*\).*/\1/p')
# arguments | status | first line of standard output (a pattern)
answers=(
    "--help|0|usage: upload-hook.sh \[-c CONFIG\] \[--\] ARCHIVE"
    "-c none.cfg --help|0|usage: upload-hook.sh \[-c CONFIG\] \[--\] ARCHIVE"
    "--version|0|nixbill-upload $version"
)
for entry in "${answers[@]}"; do
    IFS='|' read -r args code first <<<"$entry"
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments
    (cd "$dir" && NIXBILL="$dir/none" bash "$hook" $args) >"$dir/out" 2>"$dir/err" || rc=$?
    [ "$rc" -eq "$code" ] || fail "'$args' gave $rc, expected $code: $(cat "$dir/err")"
    [[ $(head -n 1 "$dir/out") =~ ^$first$ ]] || fail "'$args' said: $(cat "$dir/out")"
    [ ! -s "$dir/err" ] || fail "'$args' wrote to standard error: $(cat "$dir/err")"
done
[ -n "$version" ] || fail "nixbill --version names no version"
(cd "$dir" && bash "$hook" --help) | grep -q -- '^  --  *ends the options' || fail "--help does not explain --"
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

# --- Hostile names: the file examined is the upload, whatever its name ---------------
# nixbill reads its paths as DOS paths: "C:EVIL.ZIP" would be EVIL.ZIP with the drive
# dropped.  Each upload below holds an ad and is given by its name as the board gives
# it, from the folder it is in; a decoy beside it is the file that a misread name
# would reach, and must stay as it was.  A name that begins with "-" follows "--".
# upload | decoy (or none) | arguments before the upload
hostile_names=(
    "C:EVIL.ZIP|EVIL.ZIP|"
    "x:evil.zip|evil.zip|"
    "-x.zip|x.zip|--"
    "-c|none|--"
    "name with spaces.zip|name|"
    "*.zip|a.zip|"
    "?.zip|b.zip|"
    ".hidden.zip|hidden.zip|"
    "...|none|"
    "evil.zip|EVIL.ZIP|"  # a case twin: the name as typed wins
    "in/C:x/UP.ZIP|in/C:x/up.zip|"
)
for entry in "${hostile_names[@]}"; do
    IFS='|' read -r name decoy before <<<"$entry"
    new_case "hostile name $name"
    lair_upload UPLOAD.ZIP
    mkdir -p "$dir/$(dirname -- "$name")"
    mv "$dir/in/UPLOAD.ZIP" "$dir/$name"
    readme >"$dir/src/DECOY.TXT"
    (cd "$dir/src" && zip -q ../decoy.zip DECOY.TXT)
    [ "$decoy" = none ] || cp "$dir/decoy.zip" "$dir/$decoy"
    # shellcheck disable=SC2206 # empty, or the one word --
    hook_options=($before)
    run_hook "$name"
    expect_rc 0
    expect_tidy
    # zipinfo reads wildcards in an archive's name: it is shown a copy.
    cp -- "$dir/$name" "$dir/members.zip"
    [ "$(zipinfo -1 "$dir/members.zip")" = README.TXT ] || fail "the upload holds: $(zipinfo -1 "$dir/members.zip")"
    [ "$decoy" = none ] || cmp -s "$dir/decoy.zip" "$dir/$decoy" || fail "the decoy $decoy was changed"
    [ "$(find "$dir/store" -type f | wc -l)" -eq 1 ] || fail "stored: $(ls "$dir/store")"
done

# Without "--" a name that begins with "-" is an option, and the hook refuses it
# before anything is run.
new_case "a name that begins with - without --"
lair_upload UPLOAD.ZIP
mv "$dir/in/UPLOAD.ZIP" "$dir/-x.zip"
run_hook -x.zip
expect_rc 2
grep -q '^usage: ' "$dir/err" || fail "no usage: $(cat "$dir/err")"

# What the hook hands nixbill, as a stand-in that prints its arguments sees it: a
# relative path gets "./", an absolute one keeps its form unless its second
# character is a colon, and the configuration's path is handed over the same way.
new_case "the paths handed to nixbill"
write_config "$dir/ads.db"
cp "$dir/hook.cfg" "$dir/C:hook.cfg"
cat >"$dir/echo-nixbill" <<'STANDIN'
#!/usr/bin/env bash
printf '%s\n' "$@"
STANDIN
chmod +x "$dir/echo-nixbill"
# hook arguments | what nixbill is given, one argument a line
handed=(
    "C:EVIL.ZIP|-C./hook.cfg -A./C:EVIL.ZIP"
    "-c C:hook.cfg -- -x.zip|-C./C:hook.cfg -A./-x.zip"
    "/:X.ZIP|-C./hook.cfg -A/./:X.ZIP"
    "/srv/C:X.ZIP|-C./hook.cfg -A/srv/C:X.ZIP"
    "-c $dir/hook.cfg *|-C$dir/hook.cfg -A./*"
)
for entry in "${handed[@]}"; do
    IFS='|' read -r args expected <<<"$entry"
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments; no file matches the *
    (cd "$dir" && set -f && NIXBILL="$dir/echo-nixbill" NIXBILL_CFG=hook.cfg TMPDIR="$dir/tmp" bash "$hook" $args) \
        >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
    got=$(tr '\n' ' ' <"$dir/out")
    [[ $rc -eq 0 && $got == "$expected " ]] || fail "'$args' handed ($rc) $got, expected $expected"
done

# --- Retries: a log or a database held by another run, and what is not waited for ---
# A stand-in for nixbill counts its runs and, on the first RUNS_FAILED of them, says
# what nixbill says for CODE (one line, or the message and its reason line) and ends
# with it, before anything else; then it is nixbill.
# case | runs failed | code | what it says (\n between lines) | hook's status | runs | the hook says
retry_cases=(
    "log held for two runs|2|111|ERROR: Unable to open/lock log file 'NIXBILL.LOG'.|0|3|session log held by another run; trying again (2 of 4)"
    "log held for good|1000|111|ERROR: Unable to open/lock log file 'NIXBILL.LOG'.|111|5|session log stayed held by other runs through 5 runs"
    "log that may not be created|1000|111|ERROR: Unable to open/lock log file 'LOGS/NIXBILL.LOG'.\n       The log file cannot be created or written: permission denied.|111|1|cannot open its session log: the log file cannot be created or written: permission denied."
    "log whose directory is missing|1000|111|ERROR: Unable to open/lock log file 'LOGS/NIXBILL.LOG'.\n       The log file cannot be created or written: its directory does not exist, or it is no file.|111|1|cannot open its session log: the log file cannot be created or written: its directory does not exist"
    "database held by an update for two runs|2|114|ERROR: Unable to open BBS ads database file.|0|3|ads database (missing, unreadable, or held by an update); trying again (2 of 5)"
    "database missing for good|1000|114|ERROR: Unable to open BBS ads database file.|114|6|could not open its ads database in 6 runs: it is missing or unreadable"
)
for entry in "${retry_cases[@]}"; do
    IFS='|' read -r name runs_failed code said status expected_runs message <<<"$entry"
    new_case "$name"
    lair_upload UPLOAD.ZIP
    cp "$dir/in/UPLOAD.ZIP" "$dir/before.zip"
    printf '%b\n' "$said" >"$dir/said"
    cat >"$dir/failing-nixbill" <<STANDIN
#!/usr/bin/env bash
echo run >>"$dir/runs"
if [ "\$(wc -l <"$dir/runs")" -le $runs_failed ]; then
    cat "$dir/said"
    exit $code
fi
exec "$program" "\$@"
STANDIN
    chmod +x "$dir/failing-nixbill"
    run_hook in/UPLOAD.ZIP NIXBILL="$dir/failing-nixbill"
    expect_rc "$status"
    expect_tidy
    runs=$(wc -l <"$dir/runs")
    [ "$runs" -eq "$expected_runs" ] || fail "nixbill ran $runs times, expected $expected_runs"
    grep -qF -- "$message" "$dir/err" || fail "the hook did not say \"$message\": $(cat "$dir/err")"
    grep -qF -- "$(head -n 1 "$dir/said")" "$dir/out" || fail "nixbill's message is not on standard output: $(cat "$dir/out")"
    if [ "$status" -eq 0 ]; then
        [ "$(zipinfo -1 "$dir/in/UPLOAD.ZIP")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD.ZIP")"
    else
        cmp -s "$dir/before.zip" "$dir/in/UPLOAD.ZIP" || fail "the archive was changed"
    fi
done

# The real thing: the log, or the database, held with flock(2) as a nixbill run holds
# the log and an update the database, until the hook says that it tries again (for
# the log after nixbill's own three attempts failed).
for held in nixbill.log ads.db; do
    new_case "$held held by another process"
    lair_upload UPLOAD.ZIP
    touch "$dir/nixbill.log" "$dir/err"
    flock -x "$dir/$held" -c "touch '$dir/held'; timeout 60 tail -f '$dir/err' | grep -q 'trying again'" &
    holder=$!
    until [ -e "$dir/held" ]; do sleep 0.05; done
    run_hook in/UPLOAD.ZIP
    wait "$holder" || fail "the holder of $held did not see the hook try again"
    expect_rc 0
    expect_tidy
    [ "$(zipinfo -1 "$dir/in/UPLOAD.ZIP")" = README.TXT ] || fail "members left: $(zipinfo -1 "$dir/in/UPLOAD.ZIP")"
done

# A log that the user may not create: nixbill says why at once, and the hook stops
# with that reason after one run.  Permissions do not stop root, so as root the hook
# runs as nobody, from copies of the program and the hook in a folder that nobody can
# reach (the checkout may lie under a directory that its owner alone may enter).
new_case "log that may not be created"
lair_upload UPLOAD.ZIP
write_config "$dir/ads.db" "$dir/logs/nixbill.log"
mkdir "$dir/logs"
cp "$dir/in/UPLOAD.ZIP" "$dir/before.zip"
chmod 0555 "$dir/logs"
chmod 0755 "$dir"
chmod 0777 "$dir/tmp"
unprivileged_program=$program
if [ "$(id -u)" -eq 0 ]; then
    reachable=$(mktemp -d /tmp/nbhook-programs.XXXXXX)
    case_dirs+=("$reachable")
    cp -- "$program" "$hook" "$reachable/"
    chmod 0755 "$reachable" "$reachable"/*
    unprivileged_program=$reachable/${program##*/}
    hook_to_run=$reachable/${hook##*/}
    run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
run_hook in/UPLOAD.ZIP NIXBILL="$unprivileged_program"
expect_rc 111
expect_tidy
grep -qF "       The log file cannot be created or written: permission denied." "$dir/out" ||
    fail "nixbill did not say why: $(cat "$dir/out")"
grep -qF "cannot open its session log: the log file cannot be created or written: permission denied." "$dir/err" ||
    fail "the hook did not say why: $(cat "$dir/err")"
! grep -q 'trying again' "$dir/err" || fail "the hook tried again: $(cat "$dir/err")"
cmp -s "$dir/before.zip" "$dir/in/UPLOAD.ZIP" || fail "the archive was changed"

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
