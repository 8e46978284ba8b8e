#!/usr/bin/env bash
# upload-hook.sh [-c CONFIG] [--] UPLOAD    (installed as nixbill-upload)
# upload-hook.sh --help | --version
#
# Removes BBS ads from an uploaded file, for the upload processor of a Linux
# BBS: the processor runs this with the uploaded file's path and passes the
# upload on when it exits with 0.  It runs "nixbill -AUPLOAD", which tells
# what the upload is by its content: an archive (ZIP, ARJ, LHA, 7z, tar and
# compressed tar, and the archives inside them) has its members examined where
# they are, copies of the ads stored and the ads removed in one rewrite of the
# archive; any other file is examined alone, and is itself disposed of when it
# is an ad (see nixbill(1)).  nixbill's output goes to standard output; the
# hook's own messages, and one line for each ad removed, to standard error.
#
# Options:
#   -c CONFIG    the nixbill configuration file; without it NIXBILL_CFG, and
#                without that /etc/nixbill/nixbill.cfg.  Relative paths in it
#                count from the directory in which the hook runs.
#   --           ends the options: an upload whose name begins with "-" follows.
#   --help       this usage on standard output, and status 0.
#   --version    the version on standard output, and status 0.
#
# Environment:
#   NIXBILL_CFG  the configuration file when there is no -c.
#   NIXBILL      the program (default: nixbill on the PATH).
#
# Exit status:
#   0            the upload held no ad, or its ads were removed
#   2            usage or set-up error: arguments, the configuration, the program,
#                a path that nixbill cannot be given (one with a backslash), or
#                no temporary folder for nixbill's output (TMPDIR)
#   99 and up    nixbill's own code: 121 to 125 and 201 to 209 when the
#                archive cannot be checked or cleaned (206: it holds nothing
#                but ads), 210 when the upload was itself an ad (a file, or an
#                archive recorded whole: it is gone), 117 when an ad stays because its copy could not be
#                stored, 114 when the ads database is missing, unreadable or
#                stayed held by an update, 111 when the session log cannot be
#                created or written, or stayed held by other runs
# With any status but 0 the upload must not pass; the archive is as it was,
# except that with 117 the ads that could be stored are gone from it.

set -euo pipefail

VERSION=0.93
me=${0##*/}

# A run that finds the session log held by another run tries three times, one
# second apart, and then ends with 111, having done nothing else.  Runs hold the
# log only while they scan, so the hooks of a batch of uploads take turns on it:
# a run that ended so is started again, after a pause of random length so that
# hooks that met once do not meet again.  Only a few times, so that a log that
# stays held still ends the hook (after five runs, some 20 s).  A log that
# cannot be created or written (nixbill then says why, in a line below its
# message) is not waited for: no other run will let it go.
LOG_RETRIES=4
# A scan finds the ads database held (114) while nixbill -F, -M or nixbill-db
# rewrites it, which takes a moment; a database that is missing or unreadable
# gives the same code and stays so, so the waiting is short (five more runs,
# some 3 s).
DATABASE_RETRIES=5
LOG_MESSAGE="ERROR: Unable to open/lock log file '"
REASON_INDENT="       "

say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() {
    local code=$1
    shift
    say "$*"
    exit "$code"
}

usage_text() {
    printf 'usage: %s [-c CONFIG] [--] ARCHIVE\n' "$me"
    printf '       %s --help | --version\n' "$me"
}
usage_error() {
    usage_text >&2
    exit 2
}
help_text() {
    usage_text
    cat <<'EOF'

Removes the BBS ads from an uploaded file with nixbill -A (an archive's in
place; a file that is itself an ad, or an archive recorded whole, is disposed
of); status 0 when the upload held no ad or its ads were removed, and the
upload may pass.

  -c CONFIG   the nixbill configuration (else NIXBILL_CFG, else
              /etc/nixbill/nixbill.cfg)
  --          ends the options (an upload whose name begins with "-" follows)
  --help      this text
  --version   the version

NIXBILL names the program (else nixbill on the PATH).  See nixbill-upload(1).
EOF
}

# Sets config and upload from the arguments.
read_arguments() {
    config=${NIXBILL_CFG:-/etc/nixbill/nixbill.cfg}
    while [ $# -gt 0 ]; do
        case $1 in
        --help)
            help_text
            exit 0
            ;;
        --version)
            printf 'nixbill-upload %s\n' "$VERSION"
            exit 0
            ;;
        --)
            shift
            break
            ;;
        -c)
            [ $# -ge 2 ] || usage_error
            config=$2
            shift 2
            ;;
        -c?*)
            config=${1#-c}
            shift
            ;;
        -?*) usage_error ;;
        *) break ;;
        esac
    done
    [[ $# -eq 1 && -n $1 ]] || usage_error
    upload=$1
}

# The path to give nixbill so that it opens exactly the file that PATH names
# here.  nixbill reads paths as DOS paths (split_path in src/platform/dos_path.cpp
# and the lookup of the Linux platform): when the second character is a colon,
# the first two are a drive and dropped ("C:EVIL.ZIP" is EVIL.ZIP), and a
# backslash separates like a slash; each part is then looked up by its exact
# spelling first, and nothing else in -C or -A is read specially (no wildcard,
# and a leading "-" or "." is a name's).  So a relative path gets "./" in front,
# which moves any colon away from the second place; an absolute one whose second
# character is a colon gets "/."; a path with a backslash cannot be said at all.
nixbill_path() {
    local path=$1
    [[ $path != *\\* ]] || return 1
    case $path in
    /:*) printf '/.%s' "$path" ;;
    /*) printf '%s' "$path" ;;
    *) printf './%s' "$path" ;;
    esac
}

# Sets program to the nixbill to run.
find_program() {
    program=${NIXBILL:-nixbill}
    if [[ $program != */* ]]; then
        local found
        found=$(command -v -- "$program") ||
            die 2 "the program '$program' is not installed or not on the PATH ($PATH); install nixbill, or set NIXBILL to the program's path"
        program=$found
    fi
    [[ -f $program && -x $program ]] || die 2 "'$program' is not an executable program"
}

# Runs nixbill once on the upload; its output goes to standard output and into
# $work/out, its report of this run alone into $work/report, its code into code.
run_nixbill() {
    local status
    rm -f -- "$work/report"
    set +e
    NIXBILL_REPORT=$work/report "$program" "-C$config_arg" "-A$upload_arg" | tee -- "$work/out"
    status=("${PIPESTATUS[@]}")
    set -e
    code=${status[0]}
}

# A string field of a report's line (the JSON text of nixbill's report, in which
# only a quote, a backslash and control characters are escaped), unescaped; none
# (status 1) when the field is null or missing.
report_field() {
    local line=$1 field=$2 value
    local pattern='"'"$field"'":"(([^"\\]|\\.)*)"'
    [[ $line =~ $pattern ]] || return 1
    value=${BASH_REMATCH[1]}
    value=${value//\\\"/\"}
    value=${value//\\\\/\\}
    printf '%s' "$value"
}

# One line on standard error for each ad that left the upload, from the report:
# an ad whose action ends in "deleted" is gone.
tell_removed_ads() {
    local line name member
    [ -f "$work/report" ] || return 0
    while IFS= read -r line; do
        [[ $line == *'"verdict":"ad"'* && $line == *'deleted","message"'* ]] || continue
        name=$(report_field "$line" name) || continue
        if member=$(report_field "$line" member); then
            say "removed the ad $name from $upload"
        else
            say "the upload $upload was itself an ad: it is gone"
        fi
    done <"$work/report"
}

# The reason line that nixbill printed below the message of 111, without its
# indent: a log that cannot be created or written.  None (status 1) when the
# message stands alone, which is a log held by another run.
log_reason() {
    local line previous=
    while IFS= read -r line; do
        line=${line%$'\r'}
        if [[ $previous == "$LOG_MESSAGE"* && $line == "$REASON_INDENT"[![:space:]]* ]]; then
            printf '%s' "${line#"$REASON_INDENT"}"
            return 0
        fi
        previous=$line
    done <"$work/out"
    return 1
}

pause() { sleep "0.$((RANDOM % 9 + 1))"; }

read_arguments "$@"
[[ -f $config && -r $config ]] ||
    die 2 "cannot read the configuration file '$config' (name one with -c CONFIG)"
find_program
config_arg=$(nixbill_path "$config") ||
    die 2 "nixbill cannot be given a path that holds a backslash: '$config'"
upload_arg=$(nixbill_path "$upload") ||
    die 2 "nixbill cannot be given a path that holds a backslash: '$upload'"

work=$(mktemp -d "${TMPDIR:-/tmp}/nixbill-upload.XXXXXX") ||
    die 2 "cannot make a temporary folder in ${TMPDIR:-/tmp} for nixbill's output"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

log_retries=0
database_retries=0
while :; do
    run_nixbill
    case $code in
    111)
        if reason=$(log_reason); then
            die 111 "nixbill cannot open its session log: ${reason,}"
        fi
        [ "$log_retries" -lt "$LOG_RETRIES" ] ||
            die 111 "nixbill's session log stayed held by other runs through $((LOG_RETRIES + 1)) runs of nixbill"
        log_retries=$((log_retries + 1))
        say "nixbill found its session log held by another run; trying again ($log_retries of $LOG_RETRIES)"
        ;;
    114)
        [ "$database_retries" -lt "$DATABASE_RETRIES" ] ||
            die 114 "nixbill could not open its ads database in $((DATABASE_RETRIES + 1)) runs: it is missing or unreadable, or an update held it all that time"
        database_retries=$((database_retries + 1))
        say "nixbill could not open its ads database (missing, unreadable, or held by an update); trying again ($database_retries of $DATABASE_RETRIES)"
        ;;
    *)
        tell_removed_ads
        exit "$code"
        ;;
    esac
    pause
done
