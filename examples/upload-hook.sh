#!/usr/bin/env bash
# upload-hook.sh [-c CONFIG] ARCHIVE    (installed as nixbill-upload)
#
# Removes BBS ads from an uploaded ZIP archive, for the upload processor of a
# Linux BBS: the processor runs this with the uploaded file's path and passes
# the upload on when it exits with 0.  It runs "nixbill -AARCHIVE", which
# examines the archive's members where they are, stores copies of the ads and
# removes them in one rewrite of the archive, as the configuration says (see
# nixbill(1)); nixbill's output goes to standard output, the hook's own
# messages to standard error.
#
# Options:
#   -c CONFIG    the nixbill configuration file; without it NIXBILL_CFG, and
#                without that /etc/nixbill/nixbill.cfg.  Relative paths in it
#                count from the directory in which the hook runs.
#
# Environment:
#   NIXBILL_CFG  the configuration file when there is no -c.
#   NIXBILL      the program (default: nixbill on the PATH).
#
# Exit status:
#   0            the archive held no ad, or its ads were removed
#   2            usage or set-up error: arguments, the configuration, the program
#   99 and up    nixbill's own code: 121 to 125 and 201 to 207 when the
#                archive cannot be checked or cleaned (206: it holds nothing
#                but ads), 117 when an ad stays because its copy could not be
#                stored, 114 for a missing database, 111 when the session log
#                stayed held by other runs
# With any status but 0 the upload must not pass; the archive is as it was,
# except that with 117 the ads that could be stored are gone from it.

set -euo pipefail

me=${0##*/}
say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() {
    local code=$1
    shift
    say "$*"
    exit "$code"
}

usage() {
    printf 'usage: %s [-c CONFIG] ARCHIVE\n' "$me" >&2
    exit 2
}
config=${NIXBILL_CFG:-/etc/nixbill/nixbill.cfg}
while getopts :c: option; do
    case $option in
    c) config=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
upload=$1

[[ -f $config && -r $config ]] ||
    die 2 "cannot read the configuration file '$config' (name one with -c CONFIG)"

program=${NIXBILL:-nixbill}
if [[ $program != */* ]]; then
    found=$(command -v -- "$program") ||
        die 2 "the program '$program' is not installed or not on the PATH ($PATH); install nixbill, or set NIXBILL to the program's path"
    program=$found
fi
[[ -f $program && -x $program ]] || die 2 "'$program' is not an executable program"
# nixbill splits paths at backslashes, as DOS did.
[[ $upload != *\\* && $config != *\\* ]] ||
    die 2 "nixbill cannot be given a path that holds a backslash: '$upload'"

# A run that finds the session log held by another run tries three times, one
# second apart, and then ends with 111, having done nothing else.  Runs hold the
# log only while they scan, so the hooks of a batch of uploads take turns on it:
# a run that ended so is started again, after a pause of random length so that
# hooks that met once do not meet again.  Only a few times, so that a log that
# stays held, or cannot be opened at all, still ends the hook (after five runs,
# some 20 s).
LOG_RETRIES=4
attempt=0
while :; do
    code=0
    "$program" "-C$config" "-A$upload" || code=$?
    [[ $code -eq 111 && $attempt -lt $LOG_RETRIES ]] || exit "$code"
    attempt=$((attempt + 1))
    say "nixbill found its session log held by another run; trying again ($attempt of $LOG_RETRIES)"
    sleep "0.$((RANDOM % 9 + 1))"
done
