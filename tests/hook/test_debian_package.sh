#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, unpacks it into a
# scratch root and runs the program from there: the package holds the program,
# the man page and the documentation, and its control fields are right.
#
# usage: test_debian_package.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(realpath -- "$1")
source_dir=$(realpath -- "$(dirname -- "$0")/../..")
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack could not build the package" >&2
    exit 1
fi
debs=("$scratch"/package/nixbill_0.93_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: no nixbill_0.93_*.deb: $(ls "$scratch/package")" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = nixbill ] || fail "Package: $(field Package)"
[ "$(field Version)" = 0.93 ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "NIXBILL developers <nixbill@localhost>" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends does not name libc6: $(field Depends)"
[ -n "$(field Description)" ] || fail "no Description"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
[ -x "$root/usr/bin/nixbill" ] || fail "no /usr/bin/nixbill"
for doc in README.md examples/nixbill.cfg examples/upload-hook.sh; do
    cmp -s "$source_dir/$doc" "$root/usr/share/doc/nixbill/${doc#examples/}" ||
        fail "/usr/share/doc/nixbill/${doc#examples/} is missing or differs from $doc"
done
[ -x "$root/usr/share/doc/nixbill/upload-hook.sh" ] || fail "the packaged upload-hook.sh is not executable"
man_page=$root/usr/share/man/man1/nixbill.1.gz
if gzip -t "$man_page" 2>/dev/null; then
    gzip -dc "$man_page" | cmp -s - "$source_dir/man/nixbill.1" || fail "the packaged man page differs from man/nixbill.1"
else
    fail "no gzip-compressed /usr/share/man/man1/nixbill.1.gz"
fi

# The packaged program runs: no arguments and no NIXBILL_CFG give the banner, the
# usage text and the exit report, with exit code 99.
rc=0
out=$(cd "$scratch" && env -u NIXBILL_CFG LC_ALL=C "$root/usr/bin/nixbill" </dev/null) || rc=$?
[ "$rc" -eq 99 ] || fail "the packaged nixbill exited with $rc, expected 99"
[[ $out == *"NIXBILL - BBS Ads Detection and Removal System - Version 0.93"* ]] || fail "no banner: $out"
[[ $out == *"   Command-line syntax:"* ]] || fail "no usage text: $out"
[[ $out == *"NIXBILL ran unsuccessfully.  Elapsed time: "*" sec.  Exit code: 99" ]] || fail "no exit report: $out"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "debian package: $(basename "$deb") installs and runs"
