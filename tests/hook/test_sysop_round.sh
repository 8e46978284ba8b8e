#!/usr/bin/env bash
# The sysop's round of docs/database-tool.md runs as it shows it: every "$ " line of the
# block under "## A sysop's round" is run in turn in one fresh copy of examples/, with
# nixbill and nixbill-db on the PATH, and what it prints (standard output and standard
# error) must be the lines that follow it in the block, exactly.
#
# usage: test_sysop_round.sh NIXBILL_PROGRAM NIXBILL_DB_PROGRAM
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 NIXBILL_PROGRAM NIXBILL_DB_PROGRAM" >&2; exit 2; }
root=$(realpath -- "$(dirname -- "$0")/../..")
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$(realpath -- "$1")" "$scratch/bin/nixbill"
ln -s "$(realpath -- "$2")" "$scratch/bin/nixbill-db"
cp -r "$root/examples/." "$scratch/round"

# The block: the indented lines after the heading, up to the first line that is not.
block=$(sed -n "/^## A sysop's round\$/,/^#/p" "$root/docs/database-tool.md" |
    sed -n '/^    /,/^[^ ]/p' | sed -n 's/^    //p')
[ -n "$block" ] || { echo "FAIL: docs/database-tool.md has no sysop's round" >&2; exit 1; }

failures=0
commands=0
run() {
    [ -n "$command" ] || return 0
    commands=$((commands + 1))
    got=$(cd "$scratch/round" && PATH="$scratch/bin:/usr/bin:/bin" LC_ALL=C bash -c "$command" 2>&1 </dev/null || true)
    if [ "$got" != "$expected" ]; then
        printf 'FAIL: %s\nexpected:\n%s\ngot:\n%s\n' "$command" "$expected" "$got" >&2
        failures=$((failures + 1))
    fi
}
command=
expected=
while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
        run
        command=${line#\$ }
        expected=
    else
        expected+=${expected:+$'\n'}$line
    fi
done <<<"$block"
run

if [ "$failures" -gt 0 ]; then
    echo "$failures of $commands commands differ" >&2
    exit 1
fi
echo "sysop's round: all $commands commands as docs/database-tool.md shows"
