#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and checks it as a
# packager and a sysop would: lintian has nothing to say but notes, the control
# fields and files are right, the programs are hardened and stripped, and, unpacked
# into a scratch root with its maintainer scripts run there, the board's layout
# works: the installed program scans the bundled example with the installed
# configuration (its paths moved into the scratch root), the installed upload
# processor cleans a ZIP of it, the installed database tool adds to the allow
# database, logrotate rotates the log with the installed snippet, an upgrade keeps
# the databases and a purge takes what the package made.
#
# usage: test_debian_package.sh BUILD_DIR fortified|unfortified
#   (whether the build fortifies: one without optimisation or with the sanitizers
#   does not)
set -euo pipefail

[[ $# -eq 2 && $2 == *fortified ]] || { echo "usage: $0 BUILD_DIR fortified|unfortified" >&2; exit 2; }
build=$(realpath -- "$1")
fortified=$2
source_dir=$(realpath -- "$(dirname -- "$0")/../..")
scratch=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf -- "$scratch" "$root"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# --- The package --------------------------------------------------------------------
# cpack keeps its own install manifests: the one of a "cmake --install" stays.
manifest=$build/install_manifest.txt
manifest_before=$(cksum <"$manifest" 2>/dev/null || echo absent)
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack could not build the package" >&2
    exit 1
fi
[ "$(cksum <"$manifest" 2>/dev/null || echo absent)" = "$manifest_before" ] || fail "cpack changed $manifest"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=("$scratch/package/nixbill_${version}_"*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: no nixbill_${version}_*.deb: $(ls "$scratch/package")" >&2; exit 1; }
deb=${debs[0]}

# Errors and warnings fail; the notes of -I --pedantic are shown for whoever reads
# the test's output.
if ! lintian -I --pedantic --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1; then
    fail "lintian:
$(cat "$scratch/lintian.log")"
elif grep -v '^running with root privileges' "$scratch/lintian.log" | grep -q .; then
    echo "lintian notes:"
    cat "$scratch/lintian.log"
fi

field() { dpkg-deb --field "$deb" "$1"; }
# field | expected value (a pattern)
fields=(
    "Package|nixbill"
    "Version|$version"
    "Section|utils"
    "Maintainer|NIXBILL developers <nixbill@nixbill.org>"
    "Architecture|$(dpkg --print-architecture)"
    "Depends|*libc6*"
    "Depends|*libzstd1*"  # the archive layer's decoders, linked
    "Description|BBS ads detection and removal for upload areas*"
)
for entry in "${fields[@]}"; do
    IFS='|' read -r name expected <<<"$entry"
    # shellcheck disable=SC2053 # the expected value is a pattern
    [[ "$(field "$name")" == $expected ]] || fail "$name: $(field "$name"), expected $expected"
done
[ "$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Version)" = "$version" ] ||
    fail "packaging/changelog has no entry for version $version"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = "$(printf '%s\n' /etc/nixbill/nixbill.cfg /etc/logrotate.d/nixbill)" ] ||
    fail "conffiles: $(cat "$control/conffiles")"

# --- Its files ----------------------------------------------------------------------
dpkg-deb -x "$deb" "$root"
# installed file | source it is, compressed with gzip when it ends in .gz
shipped=(
    "usr/bin/nixbill-upload|examples/upload-hook.sh"
    "usr/share/man/man1/nixbill.1.gz|man/nixbill.1"
    "usr/share/man/man1/nixbill-db.1.gz|man/nixbill-db.1"
    "usr/share/man/man1/nixbill-upload.1.gz|man/nixbill-upload.1"
    "usr/share/doc/nixbill/README.md.gz|README.md"
    "usr/share/doc/nixbill/changelog.gz|packaging/changelog"
    "usr/share/doc/nixbill/copyright|packaging/copyright"
    "etc/nixbill/nixbill.cfg|packaging/nixbill.cfg"
    "etc/logrotate.d/nixbill|packaging/logrotate"
)
for doc in "$source_dir"/docs/*.md; do
    shipped+=("usr/share/doc/nixbill/docs/${doc##*/}.gz|docs/${doc##*/}")
done
for entry in "${shipped[@]}"; do
    IFS='|' read -r installed source <<<"$entry"
    if [[ $installed == *.gz ]]; then
        { gzip -t "$root/$installed" 2>/dev/null && gzip -dc "$root/$installed" | cmp -s - "$source_dir/$source"; } ||
            fail "/$installed is missing, not gzip-compressed or not $source"
    else
        cmp -s "$root/$installed" "$source_dir/$source" || fail "/$installed is missing or not $source"
    fi
done
for program in nixbill nixbill-db nixbill-upload; do
    [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
done
# The board's directories, and what the configuration and the rotation name.
listing=$(dpkg-deb -c "$deb")
for dir in var/lib/nixbill/ var/lib/nixbill/ads/ var/log/nixbill/; do
    grep -q "^drwxr-xr-x root/root .* \./$dir\$" <<<"$listing" || fail "the package has no directory /$dir owned by root, 0755"
done
cfg=$root/etc/nixbill/nixbill.cfg
for line in "LOG_FILE /var/log/nixbill/nixbill.log" "STORAGE_DIR /var/lib/nixbill/ads/" "ADS_DB /var/lib/nixbill/ads.db" \
    "ALLOW_DB /var/lib/nixbill/allow.db" "EXCLUDE FILE_ID.DIZ DESC.SDI"; do
    grep -qx "$line" "$cfg" || fail "nixbill.cfg has no line '$line'"
done
grep -q '^/var/log/nixbill/nixbill.log {$' "$root/etc/logrotate.d/nixbill" || fail "the rotation does not name the log"

# The programs are hardened and stripped, with no compiler notes.
for program in nixbill nixbill-db; do
    elf=$root/usr/bin/$program
    readelf -hW "$elf" | grep -q 'Type: *DYN' || fail "$program is not a position-independent executable"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$program has no read-only relocations (relro)"
    readelf -dW "$elf" | grep -q 'FLAGS.*BIND_NOW' || fail "$program does not bind now"
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q __stack_chk_fail <<<"$symbols" || fail "$program has no stack protector"
    [ "$fortified" = unfortified ] || grep -q '__[a-z]*_chk@' <<<"$symbols" || fail "$program calls no fortified function"
    sections=$(readelf -SW "$elf")
    ! grep -q '\.symtab' <<<"$sections" || fail "$program is not stripped"
    ! grep -q '\.comment' <<<"$sections" || fail "$program has a .comment section"
done

# --- A board in the scratch root ------------------------------------------------------
# The maintainer scripts take the root from DPKG_ROOT, as under dpkg --root.
maintainer() { DPKG_ROOT=$root sh "$control/$1" "${@:2}"; }
db=$root/var/lib/nixbill/ads.db
allow=$root/var/lib/nixbill/allow.db
maintainer postinst configure
for made in "$db" "$allow"; do
    [ "$(od -An -tx1 "$made" 2>/dev/null | tr -d ' \n')" = 414430310000 ] ||
        fail "the new ${made##*/} is not the empty database AD01, 0 records: $(od -An -tx1 "$made" 2>&1)"
done

# The installed configuration with its paths in the scratch root.
sed -i "s| /var/| $root/var/|" "$cfg"
nixbill() { (cd "$scratch/example" && LC_ALL=C "$root/usr/bin/nixbill" "-C$cfg" "$@") </dev/null; }
mkdir "$scratch/example"
cp -r "$source_dir/examples/upload" "$source_dir/examples/ads.db" "$scratch/example/"
rc=0
nixbill -Mads.db >"$scratch/out" || rc=$?
[ "$rc" -eq 0 ] || fail "merging examples/ads.db into the installed database: exit code $rc"
rc=0
nixbill -Pupload/ >"$scratch/out" || rc=$?
[ "$rc" -eq 0 ] || fail "the scan of the bundled example: exit code $rc"
detections='      Keyword set #1 match:  DRAGON.NFO stored as BBS_AD.001
      CRC match:  NEONCITY.AD stored as BBS_AD.002
      Keyword set #2 match:  SAFEHARB.TXT stored as BBS_AD.003
      CRC match:  STARPORT.TXT stored as BBS_AD.004
   Total files checked:  10  BBS ads found:  4'
got=$(tr '\r' '\n' <"$scratch/out" | grep -E '^      (CRC|Keyword)|^   Total' || true)
[ "$got" = "$detections" ] || fail "the scan with the installed configuration found:
$got"
stored=$(cd "$root/var/lib/nixbill/ads" && echo *)
[ "$stored" = "bbs_ad.001 bbs_ad.002 bbs_ad.003 bbs_ad.004" ] || fail "stored in /var/lib/nixbill/ads/: $stored"
log=$root/var/log/nixbill/nixbill.log
grep -q 'BBS ads found:  4' "$log" 2>/dev/null || fail "the scan is not in /var/log/nixbill/nixbill.log"

# The installed upload processor, on a ZIP of the bundled example.
(cd "$source_dir/examples/upload" && zip -q -r "$scratch/UPLOAD.ZIP" .)
rc=0
NIXBILL="$root/usr/bin/nixbill" TMPDIR=$scratch "$root/usr/bin/nixbill-upload" -c "$cfg" "$scratch/UPLOAD.ZIP" \
    >"$scratch/out" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "nixbill-upload ended with $rc: $(cat "$scratch/out")"
members=$(zipinfo -1 "$scratch/UPLOAD.ZIP" | LC_ALL=C sort | tr '\n' ' ')
[ "$members" = "DIRLIST.CFG DIRLIST.DOC FILE_ID.DIZ ORDER.FRM README.TXT WHATSNEW.TXT " ] ||
    fail "nixbill-upload left $members"

# The installed rotation, with the log moved into the scratch root: the log is
# renamed and not made again, nixbill makes it at its next run, and a rotated log
# is compressed one rotation later.
rotation=$scratch/logrotate.conf
sed "s|^/var/|$root/var/|" "$root/etc/logrotate.d/nixbill" >"$rotation"
rotate() { logrotate -f -s "$scratch/logrotate.state" "$rotation" || fail "logrotate failed"; }
rotate
[[ ! -e $log && -f $log.1 ]] || fail "after a rotation: $(ls "${log%/*}")"
nixbill -Pupload/ >/dev/null || true
[ -f "$log" ] || fail "nixbill did not make the log again after the rotation"
rotate
[[ ! -e $log && -f $log.1 && -f $log.2.gz ]] || fail "after two rotations: $(ls "${log%/*}")"
gzip -dc "$log.2.gz" | grep -q 'BBS ads found:  4' || fail "the oldest log does not hold the first scan"

# The installed database tool on the installed allow database.
rc=0
out=$(cd "$source_dir/examples" && LC_ALL=C "$root/usr/bin/nixbill-db" add "$allow" upload/README.TXT 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [[ $out == *"allow.db: 1 record" ]] || fail "nixbill-db add to the allow database ($rc): $out"
out=$(LC_ALL=C "$root/usr/bin/nixbill-db" --version 2>&1) || fail "nixbill-db --version failed"
[[ $out == "nixbill-db $version"* ]] || fail "nixbill-db --version: $out"

# An upgrade runs postinst again: the databases keep their records.
before=$(cksum <"$db")
allow_before=$(cksum <"$allow")
maintainer postinst configure "$version"
[ "$(cksum <"$db")" = "$before" ] || fail "an upgrade replaced the database"
[ "$(cksum <"$allow")" = "$allow_before" ] || fail "an upgrade replaced the allow database"

# A purge takes the database, the stored copies and the logs, and the directories
# once they are empty; a file of the sysop's own stays, with its directory.
echo "the sysop's notes" >"$root/var/lib/nixbill/NOTES.TXT"
maintainer postrm remove
[ -f "$db" ] || fail "a plain remove took the database"
maintainer postrm purge
left=$(cd "$root/var" && { find lib/nixbill log/nixbill 2>/dev/null || true; } | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "lib/nixbill lib/nixbill/NOTES.TXT " ] || fail "after a purge: $left"

# --- The packaged program runs --------------------------------------------------------
# No arguments and no NIXBILL_CFG give the banner, the usage text and the exit
# report, with exit code 99.
rc=0
out=$(cd "$scratch" && env -u NIXBILL_CFG LC_ALL=C "$root/usr/bin/nixbill" </dev/null) || rc=$?
[ "$rc" -eq 99 ] || fail "the packaged nixbill exited with $rc, expected 99"
[[ $out == *"NIXBILL - BBS Ads Detection and Removal System - Version $version"* ]] || fail "no banner: $out"
[[ $out == *"   Command-line syntax:"* ]] || fail "no usage text: $out"
[[ $out == *"NIXBILL ran unsuccessfully.  Elapsed time: "*" sec.  Exit code: 99" ]] || fail "no exit report: $out"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "debian package: $(basename "$deb") is lintian clean, installs, runs, rotates and purges"
