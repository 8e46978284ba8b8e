#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and checks it as a
# packager and a sysop would: lintian has nothing to say but notes, the control
# fields and files are right, the programs are hardened and stripped, and, unpacked
# into a scratch root with its maintainer scripts run there, the board's layout
# works: the installed program scans the bundled example with the installed
# configuration (its paths moved into the scratch root), the installed upload
# processor cleans a ZIP of it, the installed database tool adds to the allow
# database, the installed sweep finds the ads of a file base of it, logrotate rotates the log with the installed snippet, an upgrade keeps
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
    "usr/share/man/man1/nixbill-sweep.1.gz|man/nixbill-sweep.1"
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
for program in nixbill nixbill-db nixbill-upload nixbill-sweep; do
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
for program in nixbill nixbill-db nixbill-sweep; do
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
# The maintainer scripts take the root from DPKG_ROOT, as under dpkg --root.  Run as
# root, the test later gives the board's directories to the user nobody, as the README
# has the sysop give them to the board's user (dpkg-statoverride); run as another user,
# they are that user's from the start, and what only root can show is left out.
[ "$(id -u)" -eq 0 ] && as_root=true || as_root=false
chmod 0755 "$root" "$scratch"  # so that the user nobody reaches the board
maintainer() { DPKG_ROOT=$root sh "$control/$1" "${@:2}"; }
lib=$root/var/lib/nixbill
logdir=$root/var/log/nixbill
db=$lib/ads.db
allow=$lib/allow.db
log=$logdir/nixbill.log
owner_of() { stat -c %u:%g -- "$1"; }
configure() { # postinst configure, which must succeed
    maintainer postinst configure "$@" >"$scratch/postinst.out" 2>&1 || fail "postinst failed: $(cat "$scratch/postinst.out")"
}
configure
for made in "$db" "$allow"; do
    [ "$(od -An -tx1 "$made" 2>/dev/null | tr -d ' \n')" = 414430310000 ] ||
        fail "the new ${made##*/} is not the empty database AD01, 0 records: $(od -An -tx1 "$made" 2>&1)"
done
[[ -f $log && ! -s $log ]] || fail "postinst made no empty session log: $(ls -l "$logdir")"
for made in "$db" "$allow" "$log"; do
    [ "$(owner_of "$made")" = "$(owner_of "${made%/*}")" ] || fail "${made##*/} does not belong to its directory's owner"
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
stored=$(cd "$lib/ads" && echo *)
[ "$stored" = "bbs_ad.001 bbs_ad.002 bbs_ad.003 bbs_ad.004" ] || fail "stored in /var/lib/nixbill/ads/: $stored"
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
out=$("$root/usr/bin/nixbill-upload" --version 2>&1) || fail "nixbill-upload --version failed"
[ "$out" = "nixbill-upload $version" ] || fail "nixbill-upload --version: $out"

# The installed rotation, with the log moved into the scratch root, rotating as the
# user that owns the directory: the su line and the owner in firstaction changed as the
# README has the sysop change them when the directory is given to the board's user.
# The log is renamed and made again at once, empty, a run appends to it, and a
# rotated log is compressed one rotation later.
rotation=$scratch/logrotate.conf
rotating_as() { # rotating_as USER GROUP
    sed -e "s|^/var/|$root/var/|" -e "s/^\(\s*su\) root root$/\1 $1 $2/" -e "s/^\(\s*owner=\)root$/\1$1/" \
        "$root/etc/logrotate.d/nixbill" >"$rotation"
}
rotate() { logrotate -f -s "$scratch/logrotate.state" "$rotation" 2>"$scratch/logrotate.err"; }
grep -q $'^\tsu root root$' "$root/etc/logrotate.d/nixbill" || fail "the rotation has no line 'su root root'"
rotating_as "$(id -un)" "$(id -gn)"
rotate || fail "logrotate failed: $(cat "$scratch/logrotate.err")"
[[ -f $log && ! -s $log && -f $log.1 ]] || fail "after a rotation: $(ls "$logdir")"
[ "$(owner_of "$log")" = "$(owner_of "$logdir")" ] || fail "the rotation made a log of $(owner_of "$log")"
nixbill -Pupload/ >/dev/null || true
[ -s "$log" ] || fail "nixbill did not write the new log after the rotation"
rotate || fail "logrotate failed: $(cat "$scratch/logrotate.err")"
[[ -f $log && -f $log.1 && -f $log.2.gz ]] || fail "after two rotations: $(ls "$logdir")"
gzip -dc "$log.2.gz" | grep -q 'BBS ads found:  4' || fail "the oldest log does not hold the first scan"

# The installed database tool on the installed allow database.
rc=0
out=$(cd "$source_dir/examples" && LC_ALL=C "$root/usr/bin/nixbill-db" add "$allow" upload/README.TXT 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [[ $out == *"allow.db: 1 record" ]] || fail "nixbill-db add to the allow database ($rc): $out"
out=$(LC_ALL=C "$root/usr/bin/nixbill-db" --version 2>&1) || fail "nixbill-db --version failed"
[[ $out == "nixbill-db $version"* ]] || fail "nixbill-db --version: $out"

# The installed sweep with the installed configuration, a dry run over a file base of the
# bundled example: a directory of it and a ZIP of it.
mkdir -p "$scratch/files/area"
cp -r "$source_dir/examples/upload/." "$scratch/files/area/"
(cd "$source_dir/examples/upload" && zip -q -r "$scratch/files/UPLOAD.ZIP" .)
rc=0
out=$(LC_ALL=C "$root/usr/bin/nixbill-sweep" -c "$cfg" --list --quiet "$scratch/files" 2>&1) || rc=$?
[[ $rc -eq 1 && $out == *"8 BBS ads found"* ]] || fail "nixbill-sweep --list over the example ($rc): $out"
out=$(LC_ALL=C "$root/usr/bin/nixbill-sweep" --version 2>&1) || fail "nixbill-sweep --version failed"
[[ $out == "nixbill-sweep $version"* ]] || fail "nixbill-sweep --version: $out"

# An upgrade runs postinst again: the databases and the log keep their contents.
sums() { cksum "$db" "$allow" "$log" 2>&1 || true; }
before=$(sums)
configure "$version"
[ "$(sums)" = "$before" ] || fail "an upgrade changed the databases or the log"

# --- The board's user, and a sysop's run as root ----------------------------------------
# The directories given to nobody as dpkg-statoverride gives them, "dpkg-reconfigure
# nixbill" (postinst configure) hands the files of root's over, keeping their bytes;
# then a run as root must not shut the board's user out of its log: it appends to the
# board's log, and a log that a root run made when there was none is handed over by
# the next configure and rotated away by the next rotation.
board_upload() { # runs nixbill-upload as nobody on a fresh ZIP of the example; sets rc
    rm -rf "$scratch/board"
    mkdir "$scratch/board" "$scratch/board/tmp"
    (cd "$source_dir/examples/upload" && zip -q -r "$scratch/board/UPLOAD.ZIP" .)
    chown -R "$board:$board" "$scratch/board"
    rc=0
    (cd "$scratch/board" && NIXBILL="$root/usr/bin/nixbill" TMPDIR=$scratch/board/tmp \
        setpriv --reuid="$board" --regid="$board" --clear-groups -- "$root/usr/bin/nixbill-upload" -c "$cfg" UPLOAD.ZIP) \
        >"$scratch/board.out" 2>&1 </dev/null || rc=$?
}
if $as_root; then
    board=65534
    board_user=$(id -un "$board")
    board_group=$(getent group "$board" | cut -d: -f1)
    chown "$board:$board" "$lib" "$lib/ads" "$logdir"
    before=$(cksum "$db" 2>&1 || true)
    configure
    for file in "$db" "$allow" "$log"; do
        [ "$(owner_of "$file")" = "$board:$board" ] || fail "configure did not hand ${file##*/} to the board's user"
    done
    [ "$(cksum "$db" 2>&1)" = "$before" ] || fail "handing the database over changed it"
    board_upload
    [ "$rc" -eq 0 ] || fail "the board's upload ended with $rc: $(cat "$scratch/board.out")"

    nixbill -Pupload/ >/dev/null || true
    [ "$(owner_of "$log")" = "$board:$board" ] || fail "a run as root took the log: $(owner_of "$log")"
    board_upload
    [ "$rc" -eq 0 ] || fail "after a run as root, the board's upload ended with $rc: $(cat "$scratch/board.out")"

    rm -f "$log"
    nixbill -Pupload/ >/dev/null || true
    board_upload
    if [ "$rc" -ne 111 ] ||
        ! grep -q 'cannot open its session log: the log file cannot be created or written: permission denied' "$scratch/board.out"; then
        fail "a log of root's gave the board's upload $rc: $(cat "$scratch/board.out")"
    fi
    configure
    [ "$(owner_of "$log")" = "$board:$board" ] || fail "configure did not hand root's log over"
    board_upload
    [ "$rc" -eq 0 ] || fail "after configure, the board's upload ended with $rc: $(cat "$scratch/board.out")"

    # The shipped rotation (su root) refuses a directory of the board's user, and
    # renames nothing; rotating as that user, the log of root's gives way to one of
    # the board's.
    rotating_as root root
    ! rotate || fail "the rotation as root ran in a directory of the board's user"
    grep -q "belongs to $board_user, not to root" "$scratch/logrotate.err" || fail "the refused rotation said: $(cat "$scratch/logrotate.err")"
    [ ! -e "$log.3.gz" ] || fail "the refused rotation renamed logs: $(ls "$logdir")"
    rm -f "$log"
    nixbill -Pupload/ >/dev/null || true
    rotating_as "$board_user" "$board_group"
    rotate || fail "logrotate as the board's user failed: $(cat "$scratch/logrotate.err")"
    [ "$(owner_of "$log")" = "$board:$board" ] || fail "the rotation left a log of $(owner_of "$log")"
    board_upload
    [ "$rc" -eq 0 ] || fail "after the rotation, the board's upload ended with $rc: $(cat "$scratch/board.out")"
fi

# --- Links that the board's user plants -------------------------------------------------
# Under every name that the maintainer scripts and the rotation use in the board's
# directories, a symbolic link to a file of its own outside them (root's, mode 0600,
# when the test runs as root), made by the directories' owner.  Whatever the scripts
# then do, every target keeps its bytes, owner and mode.
targets=$scratch/targets
mkdir "$targets"
chmod 0755 "$targets"
as_board() { if $as_root; then setpriv --reuid="$board" --regid="$board" --clear-groups -- "$@"; else "$@"; fi; }
plant() { # plant DIR NAME...
    local name target
    for name in "${@:2}"; do
        target=$targets/$(printf '%s' "${1#"$root"}/$name" | tr / _)
        printf 'not the board'"'"'s: %s\n' "$name" >"$target"
        chmod 0600 "$target"
        rm -rf -- "${1:?}/$name"
        as_board ln -s -- "$target" "$1/$name"
    done
}
targets_state() { (cd "$targets" && for t in *; do printf '%s %s %s\n' "$t" "$(stat -c %u:%g:%a -- "$t")" "$(cksum <"$t")"; done); }
planted_names() { # every name of DIR that is a link to a target, sorted
    local name
    for name in "$1"/* "$1"/.[!.]*; do
        [[ -L $name && $(readlink -- "$name") == "$targets"/* ]] && printf '%s\n' "${name##*/}"
    done | LC_ALL=C sort | tr '\n' ' '
}

# Links beside the databases and the log, which are missing: configure makes them
# anew and leaves every link alone.
lib_names=(ads.db.dpkg-new allow.db.dpkg-new .ads.db.nixbill-1-2.tmp .allow.db.nixbill-3-4.tmp .nixbill-postinst.AAAAAA)
log_names=(nixbill.log.1 nixbill.log.2 nixbill.log.3.gz)
rm -f "$db" "$allow" "$log"
plant "$lib" "${lib_names[@]}"
plant "$logdir" "${log_names[@]}"
state=$(targets_state)
configure
[ "$(targets_state)" = "$state" ] || fail "configure changed a link's target:
$(diff <(printf '%s\n' "$state") <(targets_state))"
for made in "$db" "$allow" "$log"; do
    [[ -f $made && ! -L $made && $(owner_of "$made") == "$(owner_of "${made%/*}")" ]] ||
        fail "configure did not make ${made##*/}: $(ls -l "$made" 2>&1)"
done
[ "$(planted_names "$lib")" = "$(printf '%s ' "${lib_names[@]}" | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')" ] ||
    fail "configure touched the links in /var/lib/nixbill: $(planted_names "$lib")"

# The same, with the link put in place of the private file that configure writes a
# new database in, right before it is linked into place (ln is the one that swaps).
mkdir "$scratch/swapping"
{
    echo '#!/bin/sh'
    echo '# The board'"'"'s user, between two steps: the new file (the last argument but one) becomes a link.'
    echo 'new= last='
    echo 'for arg; do new=$last last=$arg; done'
    echo "rm -f -- \"\$new\" && /bin/ln -s -- '$targets/swapped' \"\$new\""
    echo 'exec /bin/ln "$@"'
} >"$scratch/swapping/ln"
chmod 0755 "$scratch/swapping" "$scratch/swapping/ln"
printf 'not the board'"'"'s: swapped\n' >"$targets/swapped"
chmod 0600 "$targets/swapped"
rm -f "$db"
state=$(targets_state)
PATH=$scratch/swapping:$PATH DPKG_ROOT=$root sh "$control/postinst" configure >"$scratch/postinst.out" 2>&1 || true
[ -L "$db" ] || fail "the swap was not made: $(ls -l "$db" 2>&1; cat "$scratch/postinst.out")"
[ "$(targets_state)" = "$state" ] || fail "configure wrote through a link swapped in:
$(diff <(printf '%s\n' "$state") <(targets_state))"
rm -f "$db"
configure

# The databases and the log themselves links: configure leaves them as they are.
plant "$lib" ads.db allow.db
plant "$logdir" nixbill.log
state=$(targets_state)
configure
[ "$(targets_state)" = "$state" ] || fail "configure changed the target of a database or log that is a link"
[[ -L $db && -L $allow && -L $log ]] || fail "configure replaced a link: $(ls -l "$lib" "$logdir")"
rm -f "$db" "$allow" "$log"
configure

# A rotation as the directory's owner, with links under the rotated names: renamed
# and compressed as that user, never written through.
if $as_root; then rotating_as "$board_user" "$board_group"; else rotating_as "$(id -un)" "$(id -gn)"; fi
echo "a session" | as_board tee -a "$log" >/dev/null
plant "$logdir" "${log_names[@]}"
state=$(targets_state)
rotate || true  # a link's target that the owner may not read is not compressed
[ "$(targets_state)" = "$state" ] || fail "the rotation changed a link's target:
$(diff <(printf '%s\n' "$state") <(targets_state))"

# --- Purge ------------------------------------------------------------------------------
# A plain remove keeps everything.  A purge takes the databases, the stored copies
# (whatever their number), the logs and what the scripts and nixbill leave behind, and
# the directories once they are empty; files of the sysop's own stay, with their
# directories.  Links under the names that purge removes go; their targets stay.
maintainer postrm remove
[ -f "$db" ] || fail "a plain remove took the database"
copies=(bbs_ad.999 bbs_ad.1000 bbs_ad.32767)
sysops=(BBS_AD.005 bbs_ad.000 bbs_ad.0001 bbs_ad.01 bbs_ad.32768 bbs_ad.40000 bbs_ad.1000.txt bbs_ad.99x)
for name in "${copies[@]}" "${sysops[@]}"; do echo "$name" | as_board tee "$lib/ads/$name" >/dev/null; done
echo "the sysop's notes" | as_board tee "$lib/NOTES.TXT" "$logdir/nixbill.log.old" >/dev/null
plant "$lib/ads" bbs_ad.004 bbs_ad.10000
plant "$lib" "${lib_names[@]}"
plant "$logdir" "${log_names[@]}"
as_board mkdir "$lib/.nixbill-postinst.BBBBBB"
state=$(targets_state)
maintainer postrm purge >"$scratch/postrm.out" 2>&1 || fail "purge failed: $(cat "$scratch/postrm.out")"
[ "$(targets_state)" = "$state" ] || fail "the purge changed a link's target"
left=$(cd "$root/var" && { find lib/nixbill log/nixbill 2>/dev/null || true; } | LC_ALL=C sort | tr '\n' ' ')
expected="lib/nixbill lib/nixbill/NOTES.TXT lib/nixbill/ads $(printf 'lib/nixbill/ads/%s\n' "${sysops[@]}" | LC_ALL=C sort | tr '\n' ' ')log/nixbill log/nixbill/nixbill.log.old "
[ "$left" = "$expected" ] || fail "after a purge: $left
expected:          $expected"

# The stored copies' directory made a link to a directory of root's that holds a
# name of a copy: the purge does not follow it.
mkdir "$targets/elsewhere"
printf 'not the board'"'"'s\n' >"$targets/elsewhere/bbs_ad.001"
rm -rf "$lib/ads"
as_board ln -s "$targets/elsewhere" "$lib/ads"
maintainer postrm purge >"$scratch/postrm.out" 2>&1 || fail "purge failed: $(cat "$scratch/postrm.out")"
[ -f "$targets/elsewhere/bbs_ad.001" ] || fail "the purge followed a link named ads"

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
