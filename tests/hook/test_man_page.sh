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

tool_codes=$(sed -n 's/^ *TOOL_[A-Z_]* = \([0-9]*\),.*/\1/p' "$root/src/dbtool/database_tool.h" | sort -n)
[ -n "$tool_codes" ] || fail "no exit codes found in src/dbtool/database_tool.h"
tool_man_codes=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$root/man/nixbill-db.1" |
    sed -n 's/^\.B \([0-9][0-9]*\)$/\1/p' | sort -n)
[ "$tool_man_codes" = "$tool_codes" ] ||
    fail "nixbill-db's EXIT STATUS lists $(words "$tool_man_codes"), the tool has $(words "$tool_codes")"

sweep_codes=$(sed -n 's/^ *SWEEP_[A-Z_]* = \([0-9]*\),.*/\1/p' "$root/src/sweep/sweep.h" | sort -n)
[ -n "$sweep_codes" ] || fail "no exit codes found in src/sweep/sweep.h"
sweep_man_codes=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$root/man/nixbill-sweep.1" |
    sed -n 's/^\.B \([0-9][0-9]*\)$/\1/p' | sort -n)
[ "$sweep_man_codes" = "$sweep_codes" ] ||
    fail "nixbill-sweep's EXIT STATUS lists $(words "$sweep_man_codes"), the sweep has $(words "$sweep_codes")"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "man page: lint clean, exit codes complete"
