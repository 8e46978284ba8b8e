#!/usr/bin/env bash
# upload-hook-extracting.sh [-c CONFIG] ARCHIVE
#
# The way an upload archive was cleaned before nixbill -A, kept as the baseline of
# bench/archive: the archive is extracted with Info-ZIP unzip into a private
# temporary directory and every folder of it is scanned by nixbill in list mode.
# The members that nixbill lists are removed from a copy of the archive with
# "zip -d"; once the copy is checked to hold exactly the other members, it
# replaces the archive.  nixbill stores copies of the ads in its storage
# directory and logs the detections, as its configuration says.
#
# Options:
#   -c CONFIG    the nixbill configuration file; without it NIXBILL_CFG, and
#                without that /etc/nixbill/nixbill.cfg.  nixbill runs inside
#                the private directory, so LOG_FILE, ADS_DB and STORAGE_DIR must
#                be absolute paths there (such as /var/lib/nixbill/ads.db); the
#                hook refuses relative ones.
#
# Environment:
#   NIXBILL_CFG  the configuration file when there is no -c.
#   NIXBILL      the program (default: nixbill on the PATH).
#   TMPDIR       where the private directory is made (default: /tmp).
#
# Exit status:
#   0            the archive held no ad, or its ads were removed
#   2            usage or set-up error: arguments, the configuration, the
#                program, an archive file that cannot be read
#   3            the archive cannot be checked or cleaned: damaged, encrypted,
#                unsafe member names, two members of one name, a listed file
#                that matches no member, or zip did not remove exactly the ads
#   4            the archive holds nothing but ads
#   99 and up    nixbill's own failure code (114: database missing, and so on;
#                111: the session log stayed held by other runs, after retries)
# With any status but 0 the archive is left as it was.
#
# Members are matched to nixbill's list by folder and name: nixbill lists the
# upper-cased name of each ad, and every member of that folder whose name
# equals it regardless of case is removed (two such members could not both
# exist on DOS).  As in any scan, members whose names begin with a dot
# (hidden), symbolic links and files larger than 32768 bytes are not examined.
#
# Why one run per folder: nixbill examines one directory and does not descend
# into its subdirectories.  Scanning the top folder alone would let an ad pass in
# a subfolder, and extracting with "unzip -j" (every member into one directory)
# would let two members of one name in different folders overwrite each other,
# so that one of them would never be examined.

set -euo pipefail
umask 077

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
cfg=$(realpath -- "$config")
# nixbill is handed its configuration the same way whichever way it was named.
export NIXBILL_CFG=$cfg

program=${NIXBILL:-nixbill}
if [[ $program != */* ]]; then
    found=$(command -v -- "$program") ||
        die 2 "the program '$program' is not installed or not on the PATH ($PATH); install nixbill, or set NIXBILL to the program's path"
    program=$found
fi
[[ -f $program && -x $program ]] || die 2 "'$program' is not an executable program"
program=$(realpath -- "$program")

[[ -f $upload && -r $upload ]] || die 2 "cannot read the archive '$upload'"
archive=$(realpath -- "$upload")

for tool in unzip zipinfo zip; do
    command -v "$tool" >/dev/null || die 2 "'$tool' is missing (Debian packages zip and unzip)"
done

# nixbill runs in the private directory, where a relative path would put the
# session log and the stored copies into a folder that is thrown away.  The
# keys follow nixbill's rules: the first word of a line in any case, ";" starts
# a comment line, carriage returns are dropped and Ctrl-Z ends the file; the
# value is the rest of the line, trailing blanks included.
unusable=$(LC_ALL=C awk '
    {
        gsub(/\r/, "")
        stop = index($0, "\032")
        if (stop) $0 = substr($0, 1, stop - 1)
        line = $0
        sub(/^[ \t]+/, "", line)
        key = line
        sub(/[ \t].*$/, "", key)
        value = substr(line, length(key) + 1)
        sub(/^[ \t]+/, "", value)
        key = toupper(key)
        if ((key == "LOG_FILE" || key == "ADS_DB" || key == "STORAGE_DIR") && value != "") {
            if (value !~ /^([A-Za-z]:)?[\\\/]/)
                print "  " key " " value "   (relative)"
        }
        if (stop) exit
    }' "$cfg")
[ -z "$unusable" ] || die 2 "the configuration '$cfg' names paths that nixbill cannot use here; the hook needs absolute ones:
$unusable"

work=$(mktemp -d "${TMPDIR:-/tmp}/nixbill-hook.XXXXXXXXXX")
work=$(cd "$work" && pwd -P)
replacement=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    chmod -R u+rwX -- "$work" 2>/dev/null || true
    rm -rf -- "$work"
    [ -z "$replacement" ] || rm -f -- "$replacement"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Work on a copy: the upload stays as it is until the cleaned archive is complete
# and checked.  (The copy's name also ends in .zip, which zip insists on.)
cp -- "$archive" "$work/archive.zip"
mkdir "$work/files" "$work/lists"

# A damaged or encrypted archive, or one that unzip has to warn about (absolute
# or "../" member names, links out of the tree), cannot be checked completely.
# -n never overwrites, -P "" never asks for a password.
if ! unzip -qq -n -P '' -d "$work/files" "$work/archive.zip" </dev/null >&2; then
    die 3 "cannot extract '$upload' completely; it is not checked"
fi
# Members keep their stored permissions; nixbill must be able to read them.
chmod -R u+rwX -- "$work/files"

listing=$(zipinfo -1 "$work/archive.zip") || die 3 "cannot list the members of '$upload'"
mapfile -t members <<<"$listing"
# nixbill upper-cases a to z and nothing else.
# shellcheck disable=SC2018,SC2019
mapfile -t members_upper < <(printf '%s\n' "${members[@]}" | LC_ALL=C tr a-z A-Z)
duplicates=$(printf '%s\n' "${members[@]}" | LC_ALL=C sort | uniq -d)
[ -z "$duplicates" ] || die 3 "'$upload' holds two members of one name, so not every one can be checked:
$duplicates"

# A run that finds the session log held by another run tries three times, one
# second apart, and then ends with 111, having done nothing else.  Runs hold the
# log only while they scan, so the hooks of a batch of uploads take turns on it:
# a run that ended so is started again, after a pause of random length so that
# hooks that met once do not meet again.  Only a few times, so that a log that
# stays held, or cannot be opened at all, still ends the hook (after five runs,
# some 20 s).
LOG_RETRIES=4
scan_folder() { # scan_folder I: nixbill over "upload", listing into lists/I.lst; sets code
    local attempt=0
    while :; do
        code=0
        (cd "$work" && exec "$program" -Pupload/ "-Llists/$1.lst") >"$work/lists/$1.out" || code=$?
        [[ $code -eq 111 && $attempt -lt $LOG_RETRIES ]] || return 0
        attempt=$((attempt + 1))
        say "nixbill found its session log held by another run; trying again ($attempt of $LOG_RETRIES)"
        sleep "0.$((RANDOM % 9 + 1))"
    done
}

# One nixbill run per folder.  Each folder in turn is renamed to "upload" next
# to "lists", so that nixbill is handed two short relative paths of ours and
# never a member's folder name (which it would upper-case and split at
# backslashes).
mapfile -d '' folders < <(cd "$work/files" && find . -type d -print0)
declare -A due=()
for i in "${!folders[@]}"; do
    folder=${folders[i]}
    if [ "$folder" = . ]; then
        prefix=
        place=$work/files
    else
        prefix=${folder#./}/
        place=$work/files/${folder#./}
    fi
    mv -T -- "$place" "$work/upload"
    scan_folder "$i"
    mv -T -- "$work/upload" "$place"
    cat -- "$work/lists/$i.out"
    case $code in
    0) continue ;;
    1) ;;
    *) die "$code" "nixbill ended with exit code $code; '$upload' is unchanged" ;;
    esac
    # Every ad found must be on the list; one that nixbill could not list (an
    # error line says why) would otherwise stay in the archive unnoticed.
    ads_found=$(LC_ALL=C sed -n 's/^   Total files checked:  [0-9]*  BBS ads found:  \([0-9]*\)$/\1/p' \
        "$work/lists/$i.out")
    ads_listed=$(LC_ALL=C tr -d '\r' <"$work/lists/$i.lst" | grep -c .) || true
    [ "$ads_found" = "$ads_listed" ] ||
        die 3 "nixbill found ${ads_found:-?} ad(s) in '${prefix:-./}' but listed $ads_listed; '$upload' is unchanged"

    # The list holds one upper-cased name per CR LF line.
    while IFS= read -r name || [ -n "$name" ]; do
        name=${name%$'\r'}
        [ -n "$name" ] || continue
        found=
        for j in "${!members[@]}"; do
            member=${members[j]}
            [[ $member == "$prefix"* ]] || continue
            base=${member:${#prefix}}
            [[ -n $base && $base != */* ]] || continue
            if [ "${members_upper[j]:${#prefix}}" = "$name" ]; then
                due[$member]=1
                found=1
            fi
        done
        [ -n "$found" ] || die 3 "nixbill listed '$prefix$name', which matches no member of '$upload'; it is unchanged"
    done <"$work/lists/$i.lst"
done

[ ${#due[@]} -gt 0 ] || exit 0

# zip -d takes patterns: a backslash before \ * ? [ ] makes each character
# stand for itself, so that a member named "[ab].txt" never takes "a.txt" along.
escape() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\*/\\*}
    s=${s//\?/\\?}
    s=${s//\[/\\[}
    s=${s//\]/\\]}
    printf '%s' "$s"
}
patterns=()
removed=()
kept=()
files_kept=0
for member in "${members[@]}"; do
    if [ -n "${due[$member]:-}" ]; then
        patterns+=("$(escape "$member")")
        removed+=("$member")
    else
        kept+=("$member")
        [[ $member == */ ]] || files_kept=$((files_kept + 1))
    fi
done
[ "$files_kept" -gt 0 ] || die 4 "'$upload' holds nothing but ads; it is unchanged"

(cd "$work" && zip -q -d archive.zip -- "${patterns[@]}") >&2 ||
    die 3 "zip could not remove the ads from '$upload'; it is unchanged"
after=$(zipinfo -1 "$work/archive.zip") || die 3 "cannot list the cleaned archive; '$upload' is unchanged"
[ "$after" = "$(printf '%s\n' "${kept[@]}")" ] ||
    die 3 "zip did not remove exactly the ads from '$upload'; it is unchanged"

# Replace the upload in one step: a new file beside it, renamed over it.
replacement=$(mktemp -- "$(dirname -- "$archive")/.nixbill-hook.XXXXXXXXXX") ||
    die 3 "cannot write beside '$upload'; it is unchanged"
cat -- "$work/archive.zip" >"$replacement"
chmod --reference="$archive" -- "$replacement"
mv -f -- "$replacement" "$archive"
replacement=
say "removed ${#removed[@]} ad(s) from '$upload':$(printf " '%s'" "${removed[@]}")"
exit 0
