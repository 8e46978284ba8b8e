#!/usr/bin/env bash
# The man pages lint clean with both of Debian's man page tools, the exit code tables
# of nixbill's man page, the README and the Windows readme name exactly the program's
# exit codes, and the EXIT STATUS of nixbill-db's and nixbill-sweep's man pages name
# exactly those programs' own.
#
# usage: test_man_page.sh SOURCE_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
root=$1
page=$root/man/nixbill.1
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# Any message at all, warning or style note, fails the lint.
for lint_page in "$page" "$root/man/nixbill-upload.1" "$root/man/nixbill-db.1" "$root/man/nixbill-sweep.1"; do
    for lint in "mandoc -T lint -W warning" "groff -ww -man -z"; do
        rc=0
        # shellcheck disable=SC2086 # the words are the command
        said=$($lint "$lint_page" 2>&1) || rc=$?
        [[ $rc -eq 0 && -z $said ]] || fail "$lint ${lint_page##*/} (exit code $rc):
$said"
    done
done

# The codes the program can end with, from its table of exit codes.
program_codes=$(sed -n 's/^ *EXIT_[A-Z_]* = \([0-9]*\),$/\1/p' "$root/src/session/exit_codes.h" | sort -n)
[ -n "$program_codes" ] || fail "no exit codes found in src/session/exit_codes.h"

# The man page lists each code as ".B code" under EXIT STATUS; the README as a
# row "| code |" of its exit code table.
man_codes=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page" | sed -n 's/^\.B \([0-9][0-9]*\)$/\1/p' | sort -n)
readme_codes=$(sed -n '/^## Exit codes/,/^## /p' "$root/README.md" | sed -n 's/^| \([0-9][0-9]*\) |.*/\1/p' | sort -n)
# The Windows readme lists each code at the start of a line of its section "Exit codes".
windows_codes=$(sed -n '/^Exit codes$/,$p' "$root/packaging/windows/readme.txt" |
    sed -n 's/^ *\([0-9][0-9]*\)  .*/\1/p' | sort -n)
words() { tr '\n' ' ' <<<"$1"; }
[ "$man_codes" = "$program_codes" ] ||
    fail "man page EXIT STATUS lists $(words "$man_codes"), the program has $(words "$program_codes")"
[ "$readme_codes" = "$program_codes" ] ||
    fail "README exit codes list $(words "$readme_codes"), the program has $(words "$program_codes")"
[ "$windows_codes" = "$program_codes" ] ||
    fail "packaging/windows/readme.txt lists $(words "$windows_codes"), the program has $(words "$program_codes")"

# A program of its own, whose exit codes are an enum PREFIX_NAME = N in its header.
own_codes() { # own_codes PROGRAM PREFIX HEADER
    local codes man_codes
    codes=$(sed -n "s/^ *$2_[A-Z_]* = \([0-9]*\),.*/\1/p" "$root/$3" | sort -n)
    [ -n "$codes" ] || fail "no exit codes found in $3"
    man_codes=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$root/man/$1.1" |
        sed -n 's/^\.B \([0-9][0-9]*\)$/\1/p' | sort -n)
    [ "$man_codes" = "$codes" ] ||
        fail "$1's EXIT STATUS lists $(words "$man_codes"), the program has $(words "$codes")"
}
own_codes nixbill-db TOOL src/dbtool/database_tool.h
own_codes nixbill-sweep SWEEP src/sweep/sweep.h

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "man page: lint clean, exit codes complete"
