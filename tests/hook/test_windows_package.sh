#!/usr/bin/env bash
# The Windows zip starts a board where it is unzipped: it holds the programs, the
# board's configuration (the Debian package's, with this folder's paths and no Linux
# word left), empty databases and the storage folder, the upload processor's batch file,
# the Windows readme and the man pages as CR LF text, and the bundled example byte for
# byte. Under Wine the example scan finds its four ads (a dry run of nixbill-sweep
# too), nixbill-upload.bat cleans an uploaded archive with the board as it comes, and
# nixbill-db makes an empty database from NUL and exports CR LF text.
#
# usage: test_windows_package.sh ZIP   (scripts/test-windows runs it on the zip it made)
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 ZIP" >&2; exit 2; }
zip=$(realpath -- "$1")
root=$(realpath -- "$(dirname -- "$0")/../..")
wine_run=$root/scripts/wine-run
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
# A Linux path as Wine's drive Z: names it.
windows_path() {
    local path=$1
    printf 'Z:%s' "${path//\//\\}"
}

folder=nixbill-0.93-win64
(cd "$scratch" && unzip -q "$zip")
board=$scratch/$folder
[ -d "$board" ] || { fail "the zip holds no folder $folder"; exit 1; }

# What a board needs; the Linux-only files of examples/ stay out.
for member in nixbill.exe nixbill-db.exe nixbill-sweep.exe nixbill.cfg ads.db allow.db ads/ \
    nixbill-upload.bat readme.txt nixbill.txt nixbill-db.txt nixbill-sweep.txt \
    examples/nixbill.cfg examples/ads.db \
    examples/allow.db examples/friend.db examples/ads/ examples/upload/ examples/door/; do
    [ -e "$board/$member" ] || fail "no $member"
done
for linux_only in README.md examples/upload-hook.sh examples/make-ads-db.py examples/ads/.keep; do
    [ ! -e "$board/$linux_only" ] || fail "$linux_only is Linux's"
done
for example in upload door; do
    diff -r "$root/examples/$example" "$board/examples/$example" >/dev/null ||
        fail "examples/$example differs from the checkout's"
done

empty_database=$(printf 'AD01\000\000' | od -An -c)
for database in ads.db allow.db; do
    [ "$(od -An -c "$board/$database")" = "$empty_database" ] || fail "$database is no empty database"
done

# Text files of the zip's own: every line ends in CR LF, and nothing is overstruck.
for text in nixbill.cfg nixbill-upload.bat readme.txt nixbill.txt nixbill-db.txt nixbill-sweep.txt; do
    [ -s "$board/$text" ] || fail "$text is empty"
    if tr -d '\r' <"$board/$text" | cmp -s - "$board/$text" ||
        [ "$(grep -c $'\r$' "$board/$text")" -ne "$(wc -l <"$board/$text")" ]; then
        fail "$text does not end every line in CR LF"
    fi
    if grep -q $'\b' "$board/$text"; then fail "$text holds overstrike"; fi
done
grep -q '^WINDOWS' "$board/nixbill.txt" || fail "nixbill.txt has no section WINDOWS"
grep -q 'none of this section holds on Windows' <(tr -d '\r' <"$board/nixbill.txt" | tr -s ' \n' ' ') ||
    fail "nixbill.txt does not mark its section LINUX"

# The board's configuration: the package's keys, with this folder's paths.
config=$(tr -d '\r' <"$board/nixbill.cfg")
if grep -nE '/etc|/var|/usr|logrotate|package|dpkg|nixbill-upload[^.]|(^|[^k])slash' <<<"$config"; then
    fail "nixbill.cfg still speaks of Linux (the lines above)"
fi
keys() { grep -vE '^[[:space:]]*(;|$)' | awk '{print $1}'; }
[ "$(keys <<<"$config")" = "$(keys <"$root/packaging/nixbill.cfg")" ] ||
    fail "nixbill.cfg has other keys than packaging/nixbill.cfg"
for setting in 'LOG_FILE nixbill.log' 'STORAGE_DIR ads\' 'ADS_DB ads.db' 'ALLOW_DB allow.db'; do
    grep -qxF "$setting" <<<"$config" || fail "nixbill.cfg lacks '$setting'"
done

# The example, as readme.txt shows it, in a copy.
cp -r "$board/examples" "$scratch/try"
rc=0
(cd "$scratch/try" && "$wine_run" "$board/nixbill.exe" -Cnixbill.cfg '-Pupload\') >"$scratch/out" || rc=$?
[ "$rc" -eq 0 ] || fail "the example scan ended with $rc"
[ "$(tr '\r' '\n' <"$scratch/out" | grep -c 'match:')" -eq 4 ] || fail "the example scan found:
$(tr '\r' '\n' <"$scratch/out" | grep 'match:')"
[ "$(find "$scratch/try/ads" -type f | wc -l)" -eq 4 ] || fail "the example stored: $(ls "$scratch/try/ads")"

# The sweep, from the zip, over the example's uploads: a dry run lists the same four ads.
cp -r "$board/examples" "$scratch/swept"
rc=0
(cd "$scratch/swept" && "$wine_run" "$board/nixbill-sweep.exe" -c nixbill.cfg --list --quiet upload) \
    >"$scratch/out" || rc=$?
[ "$rc" -eq 1 ] || fail "the sweep's dry run of the example ended with $rc"
[ "$(grep -c ', listed' "$scratch/out")" -eq 4 ] || fail "the sweep's dry run listed: $(cat "$scratch/out")"

# An upload processor runs the batch file from a folder of its own, on an uploaded
# archive; the board as it comes finds DRAGON.NFO by its first keyword set.
mkdir "$scratch/incoming" "$scratch/processor"
(cd "$root/examples/upload" && zip -q -X "$scratch/incoming/UTIL.ZIP" README.TXT DRAGON.NFO ORDER.FRM)
rc=0
(cd "$scratch/processor" &&
    "$wine_run" cmd /c "$(windows_path "$board/nixbill-upload.bat")" \
        "$(windows_path "$scratch/incoming/UTIL.ZIP")") >"$scratch/out" || rc=$?
[ "$rc" -eq 0 ] || fail "nixbill-upload.bat ended with $rc: $(cat "$scratch/out")"
[ "$(unzip -Z1 "$scratch/incoming/UTIL.ZIP" | sort | tr '\n' ' ')" = "ORDER.FRM README.TXT " ] ||
    fail "the archive holds: $(unzip -Z1 "$scratch/incoming/UTIL.ZIP" | tr '\n' ' ')"
cmp -s "$root/examples/upload/DRAGON.NFO" "$board/ads/bbs_ad.001" || fail "no copy in ads\\"
[ -s "$board/nixbill.log" ] || fail "no session log beside the batch file"
rc=0
"$wine_run" cmd /c "$(windows_path "$board/nixbill-upload.bat")" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "nixbill-upload.bat without an archive ended with $rc"

# nixbill-db: an empty database from NUL, text with CR LF line ends.
rc=0
(cd "$scratch" && "$wine_run" "$board/nixbill-db.exe" import new.db NUL) >/dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "nixbill-db import new.db NUL ended with $rc"
[ "$(od -An -c "$scratch/new.db")" = "$empty_database" ] || fail "new.db is no empty database"
(cd "$board/examples" && "$wine_run" "$board/nixbill-db.exe" export ads.db) >"$scratch/ads.txt"
[ "$(grep -c $'\r$' "$scratch/ads.txt")" -eq 4 ] && [ "$(wc -l <"$scratch/ads.txt")" -eq 4 ] ||
    fail "the export is no CR LF text: $(od -c "$scratch/ads.txt" | head -3)"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "windows zip: $(unzip -Z1 "$zip" | wc -l) members; the example, the upload processor, nixbill-db and nixbill-sweep work"
