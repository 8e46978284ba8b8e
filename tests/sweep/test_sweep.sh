#!/usr/bin/env bash
# nixbill-sweep on a generated file base (bench/make-file-base: some hundred
# directories, thousands of files, two hundred ZIPs, ads loose, inside archives and
# inside archives in archives), as a sysop would use it:
# - its ads are exactly those that a shell loop of nixbill runs finds (nixbill -P for
#   every directory and nixbill -A for every archive);
# - --list changes nothing (every file's checksum before and after), exits 1, and its
#   report is in the order of the paths, the same with one worker and with eight;
# - shards run by GNU parallel add up to the whole sweep, object for object;
# - a cleaning sweep leaves no ad and every other file and member byte for byte, with one
#   stored copy per fingerprint;
# - a sweep killed at any moment leaves every file and archive old or new, and running
#   it again finishes the job;
# - a long sweep holds the session log only while it writes it: nixbill runs with the same
#   log pass while it is in the middle of its work;
# - symbolic links are not followed, nor another file system unless asked, and usage
#   errors exit 2.
#
# usage: test_sweep.sh NIXBILL NIXBILL_SWEEP MAKE_WORKLOAD SOURCE_DIR
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 NIXBILL NIXBILL_SWEEP MAKE_WORKLOAD SOURCE_DIR" >&2; exit 2; }
nixbill=$(realpath -- "$1")
sweep=$(realpath -- "$2")
make_workload=$(realpath -- "$3")
source_dir=$(realpath -- "$4")
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
export LC_ALL=C

fb=$work/fb
bash "$source_dir/bench/make-file-base" "$make_workload" "$fb" 4000 300 200
cd "$fb"
cfg=$fb/sweep.cfg
# The loop's runs list (-L) and store nothing: no log, no storage.
grep -v -e '^LOG_FILE' -e '^STORAGE_DIR' "$cfg" >"$fb/loop.cfg"
# A link to a directory outside the tree and one to an ad: neither is followed.
mkdir -p outside
ad=$(find base -name 'ADV0*' | head -n 1)
cp "$ad" outside/LINKED.AD
ln -s ../outside base/LINKED
ln -s ../../outside/LINKED.AD base/AREA0/LINK.AD
cp -a base pristine

# manifest: "path<TAB>sha1" of every file of base/ (hidden ones aside: what a killed run
# left, which a listing does not show), and of every member of its archives as
# "archive//member", a member of an archive in an archive as "archive//INNER.ZIP//member";
# not the archives themselves, which a cleaning rewrites.
manifest() {
    local unpacked=$work/unpacked
    rm -rf "$unpacked"
    find base -type f ! -name '.*' ! -name 'UP*.ZIP' -print0 | xargs -0 sha1sum |
        sed 's/^\([0-9a-f]*\)  \(.*\)$/\2\t\1/'
    find base -type f -name 'UP*.ZIP' | while IFS= read -r zip; do
        mkdir -p "$unpacked/$zip"
        unzip -qq -d "$unpacked/$zip" "$zip"
        if [ -f "$unpacked/$zip/INNER.ZIP" ]; then
            mkdir -p "$unpacked/$zip/INNER.ZIP.d"
            unzip -qq -d "$unpacked/$zip/INNER.ZIP.d" "$unpacked/$zip/INNER.ZIP"
            rm "$unpacked/$zip/INNER.ZIP"
        fi
    done
    if [ -d "$unpacked" ]; then
        (cd "$unpacked" && find . -type f -print0 | xargs -0 sha1sum) |
            sed -e 's/^\([0-9a-f]*\)  \.\/\(.*\)$/\2\t\1/' -e 's/\.ZIP\//.ZIP\/\//' -e 's/INNER\.ZIP\.d\//INNER.ZIP\/\//'
    fi | sort
}
# The objects of a report but its last, without the run's id: what a sweep found.
objects() { grep -v '"exit_code"' "$1" | sed 's/^{"run":"[^"]*",//'; }
# The ads of a report, as manifest keys.
ad_keys() {
    jq -r 'select(.verdict == "ad") | .path + (if .member then "//" + (.member | gsub("/"; "//")) else "" end)' "$1" | sort
}
summary() { grep '"exit_code"' "$1" | jq -r ".$2"; }
# The session log's lines, without the CR of its DOS line ends.
log_lines() { tr -d '\r' <nixbill.log; }

manifest | sort >"$work/before"

# --- A dry run ------------------------------------------------------------------------
rc=0
"$sweep" -c "$cfg" --list --quiet --report list.jsonl base >list.out 2>list.err || rc=$?
[ "$rc" -eq 1 ] || fail "--list that finds ads exits $rc, not 1: $(cat list.err)"
manifest | sort | cmp -s - "$work/before" || fail "--list changed the file base"
[ ! -e nixbill.log ] || fail "--list wrote the session log"
[ -z "$(ls stored)" ] || fail "--list stored copies: $(ls stored)"
ad_keys list.jsonl >"$work/ads"
ads=$(wc -l <"$work/ads")
[ "$ads" -ge 200 ] || fail "the dry run found $ads ads, expected more than 200"
grep -q '//BBSAD' "$work/ads" || fail "no ad inside an archive was found"
grep -q '//INNER.ZIP//' "$work/ads" || fail "no ad inside a nested archive was found"
! grep -q 'LINK' "$work/ads" list.jsonl || fail "a symbolic link was followed"
[ "$(summary list.jsonl ads_found)" -eq "$ads" ] || fail "ads_found is not the number of ad objects"
[ "$(wc -l <list.out)" -eq $((ads + 1)) ] || fail "standard output has not one line per ad and the totals"
# In the order of the paths, byte for byte (a member after its archive's path).
jq -r '[.path, (.member // "")] | @tsv' <(objects list.jsonl | sed 's/^/{/') | sort -c ||
    fail "the report is not in the order of the paths"

# --- The same ads as the shell loop -----------------------------------------------------
rm -f loop.jsonl
find base -type d -print0 | while IFS= read -r -d '' d; do
    NIXBILL_REPORT=$fb/loop.jsonl "$nixbill" "-C$fb/loop.cfg" "-P$d/" "-L$work/loop.lst" >/dev/null || true
done
find base -type f -name 'UP*.ZIP' -print0 | while IFS= read -r -d '' a; do
    NIXBILL_REPORT=$fb/loop.jsonl "$nixbill" "-C$fb/loop.cfg" "-A$a" "-L$work/loop.lst" >/dev/null || true
done
sweep_ads=$(jq -r 'select(.verdict == "ad") | [.path, (.member // ""), .match] | @tsv' list.jsonl | sort)
loop_ads=$(jq -r 'select(.verdict == "ad") | [.path, (.member // ""), .match] | @tsv' loop.jsonl | sort)
[ "$sweep_ads" = "$loop_ads" ] ||
    fail "the sweep's ads are not the loop's:
$(diff <(echo "$sweep_ads") <(echo "$loop_ads") | head -20)"

# --- One worker or eight: the same report -----------------------------------------------
for jobs in 1 8; do
    "$sweep" -c "$cfg" --list --quiet --jobs "$jobs" --report-all --report "jobs$jobs.jsonl" base >/dev/null || true
done
cmp -s <(objects jobs1.jsonl) <(objects jobs8.jsonl) || fail "--jobs 1 and --jobs 8 give other reports"
[ "$(objects jobs8.jsonl | wc -l)" -eq "$(summary jobs8.jsonl files_checked)" ] ||
    fail "--report-all has not one object per file checked"

# --- Shards by GNU parallel add up to the whole -------------------------------------------
parallel --will-cite -j 3 "$sweep" -c "$cfg" --list --quiet --shard '{}/3' --report 'shard{}.jsonl' base \
    ::: 1 2 3 >/dev/null || true
for k in 1 2 3; do
    [ -s "shard$k.jsonl" ] || fail "shard $k wrote no report"
    jq -r 'select(.exit_code == null) | [.path, (.member // "")] | @tsv' "shard$k.jsonl" | sort -c ||
        fail "shard $k's report is not in the order of the paths"
done
cmp -s <(cat shard1.jsonl shard2.jsonl shard3.jsonl | objects /dev/stdin | sort) <(objects list.jsonl | sort) ||
    fail "the shards' objects are not the whole sweep's"
for key in files_checked ads_found directories archives members; do
    sum=0
    for k in 1 2 3; do sum=$((sum + $(summary "shard$k.jsonl" "$key"))); done
    [ "$sum" -eq "$(summary list.jsonl "$key")" ] || fail "the shards' $key add up to $sum, not $(summary list.jsonl "$key")"
done

# --- A cleaning sweep ----------------------------------------------------------------------
# What must be left: every line of the manifest whose file or member is no ad.
awk -F '\t' 'NR == FNR { ad[$1] = 1; next } !($1 in ad)' "$work/ads" "$work/before" >"$work/expected"
rc=0
"$sweep" -c "$cfg" --quiet --report clean.jsonl base >clean.out 2>clean.err || rc=$?
[ "$rc" -eq 0 ] || fail "the cleaning sweep exits $rc: $(head -5 clean.err)"
manifest | sort | cmp -s - "$work/expected" ||
    fail "the cleaning sweep left other files than the innocent ones:
$(manifest | sort | diff - "$work/expected" | head -10)"
rc=0
"$sweep" -c "$cfg" --list --quiet base >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "a dry run after the cleaning finds something ($rc)"
# One copy per fingerprint of the ads that are stored (keyword ads, by default), each
# holding an ad's bytes.
keyword_ads=$(jq -r 'select(.match // "" | startswith("keyword")) | .crc32 + " " + (.size | tostring)' list.jsonl)
distinct=$(sort -u <<<"$keyword_ads" | wc -l)
[ "$(ls stored | wc -l)" -eq "$distinct" ] || fail "$(ls stored | wc -l) copies stored, not one per fingerprint ($distinct)"
[ "$(summary clean.jsonl copies_skipped)" -eq $(($(wc -l <<<"$keyword_ads") - distinct)) ] ||
    fail "copies_skipped is not the number of the other keyword ads"
units=$(($(summary clean.jsonl directories) + $(summary clean.jsonl archives)))
[ "$(log_lines | grep -c '^NIXBILL Session')" -eq $((units + 2)) ] ||
    fail "the log has not one section per directory and archive, and the sweep's two"
[ "$(log_lines | grep -c "^   Sweeping 'BASE' for BBS ads...\$")" -eq 1 ] || fail "the log does not say what was swept"

# --- Killed, and run again -----------------------------------------------------------------
killed=0
for delay in 0.02 0.05 0.1 0.2 0.4; do
    rm -rf base stored nixbill.log
    cp -a pristine base
    mkdir stored
    "$sweep" -c "$cfg" --quiet --jobs 2 base >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 137 ] && killed=$((killed + 1))
    # Old or new: nothing but what was there, and everything that was no ad.
    manifest | sort >"$work/killed"
    [ -z "$(comm -13 "$work/before" "$work/killed")" ] || fail "killed after ${delay}s: files that were not there before"
    [ -z "$(comm -23 "$work/expected" "$work/killed")" ] || fail "killed after ${delay}s: innocent files or members lost"
    rc=0
    "$sweep" -c "$cfg" --quiet base >/dev/null 2>"$work/rerun.err" || rc=$?
    [ "$rc" -eq 0 ] || fail "the sweep run again after a kill at ${delay}s exits $rc: $(head -3 "$work/rerun.err")"
    manifest | sort | cmp -s - "$work/expected" || fail "the sweep run again after a kill at ${delay}s did not finish the job"
    [ -z "$(find base -name '.*' -type f)" ] || fail "what the killed sweep left is still there: $(find base -name '.*' -type f | head -3)"
done
[ "$killed" -ge 1 ] || fail "no sweep was killed in the middle of its work"

# --- The session log, held only while it is written ------------------------------------------
# Thirty directories of a hundred ads each: their lines fill a pipe that nobody reads, so
# the sweep stops in the middle of its work, where nixbill runs with the same log pass.
rm -rf logtest other nixbill.log
mkdir -p other
touch other/EMPTY.TXT
for d in $(seq 1 30); do
    mkdir -p "logtest/D$d"
    names=()
    for i in $(seq 1 100); do names+=("logtest/D$d/ADVERT$i.TXT"); done
    tee "${names[@]}" <outside/LINKED.AD >/dev/null
done
mkfifo "$work/out.fifo"
exec 3<>"$work/out.fifo"
"$sweep" -c "$cfg" --quiet --jobs 2 logtest >"$work/out.fifo" 2>"$work/logtest.err" &
pid=$!
for _ in $(seq 1 100); do
    [ "$(grep -c '^NIXBILL Session' nixbill.log 2>/dev/null || echo 0)" -ge 3 ] && break
    sleep 0.1
done
sleep 0.5
runs=0
for _ in 1 2 3 4 5; do
    rc=0
    "$nixbill" "-C$cfg" -Pother/ >"$work/run.out" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || fail "a nixbill run beside the sweep exits $rc: $(grep ERROR "$work/run.out")"
    runs=$((runs + 1))
done
kill -0 "$pid" 2>/dev/null || fail "the sweep was over before the runs beside it (not in the middle of its work)"
cat "$work/out.fifo" 3>&- >"$work/logtest.out" &
reader=$!
exec 3>&-
rc=0
wait "$pid" || rc=$?
wait "$reader" || true
[ "$rc" -eq 0 ] || fail "the sweep beside nixbill runs exits $rc: $(head -3 "$work/logtest.err")"
[ "$(log_lines | grep -c "^   Processing 'OTHER/' for BBS ads...\$")" -eq "$runs" ] ||
    fail "the runs beside the sweep are not in the log"
[ "$(grep -c ': keyword set\|: fingerprint' "$work/logtest.out")" -eq 3000 ] || fail "the sweep beside the runs did not report its 3000 ads"

# --- An archive that a record names as a whole ----------------------------------------------
# BBSAD.ZIP recorded with -F is an ad as a file of its directory would be, whatever its
# members: a dry run lists it whole, a cleaning sweep deletes it whole.
mkdir -p whole/tree/AREA whole/stored
cd whole
printf 'Members welcome\r\n' >NOTE.TXT
zip -q BBSAD.ZIP NOTE.TXT
cp BBSAD.ZIP tree/AREA/BBSAD.ZIP
cp BBSAD.ZIP tree/AREA/GOOD.ZIP
printf 'ours\n' | zip -q -z tree/AREA/GOOD.ZIP
printf 'ADS_DB whole.db\nSTORAGE_DIR stored/\nKEYWORDS alpha,beta,gamma,delta,epsilon\n' >whole.cfg
"$nixbill" -Cwhole.cfg -FBBSAD.ZIP >/dev/null || fail "BBSAD.ZIP could not be recorded"
rc=0
"$sweep" -c whole.cfg --list --quiet --report whole.jsonl tree >/dev/null || rc=$?
[ "$rc" -eq 1 ] || fail "a dry run over a recorded archive exits $rc, not 1"
[ "$(jq -r 'select(.verdict == "ad") | [.path, .member, .match] | @tsv' whole.jsonl)" = \
    "$(printf 'tree/AREA/BBSAD.ZIP\t\tfingerprint')" ] ||
    fail "a recorded archive is not reported whole: $(cat whole.jsonl)"
rc=0
"$sweep" -c whole.cfg --quiet tree >/dev/null || rc=$?
[ "$rc" -eq 0 ] && [ ! -e tree/AREA/BBSAD.ZIP ] && [ -e tree/AREA/GOOD.ZIP ] ||
    fail "a cleaning sweep over a recorded archive exits $rc and leaves: $(ls tree/AREA)"
cd "$fb"

# --- One file system ---------------------------------------------------------------------------
# A file system mounted inside the tree (in a mount namespace of the test's own, where the
# system lets one be made) is not walked unless --cross-file-systems.
mkdir -p fstest/MNT
cp outside/LINKED.AD fstest/OUTSIDE.AD
if unshare --mount --map-root-user true 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    crossing=$(unshare --mount --map-root-user bash -c '
        mount -t tmpfs none fstest/MNT && cp outside/LINKED.AD fstest/MNT/INSIDE.AD || exit 3
        "$1" -c "$2" --list --quiet fstest
        "$1" -c "$2" --list --quiet --cross-file-systems fstest' sh "$sweep" "$cfg" 2>&1) || true
    grep -q '^fstest/OUTSIDE.AD: ' <<<"$crossing" || fail "the sweep inside a mount namespace: $crossing"
    [ "$(grep -c '^fstest/MNT/INSIDE.AD: ' <<<"$crossing")" -eq 1 ] ||
        fail "another file system was walked without --cross-file-systems, or not with it: $crossing"
else
    echo "no mount namespace can be made here: the file system check is left out"
fi

# --- Usage -------------------------------------------------------------------------------------
# arguments | exit status | what standard output or error holds
usage=(
    "|2|no configuration given"
    "-c $cfg|2|no tree given"
    "-c $cfg --shard 0/3 base|2|--shard takes K/N"
    "-c $cfg --shard 4/3 base|2|--shard takes K/N"
    "-c $cfg --jobs 0 base|2|--jobs takes"
    "-c $cfg --frobnicate base|2|unknown option '--frobnicate'"
    "-c $work/missing.cfg base|2|cannot be opened"
    "--help|0|Usage: nixbill-sweep -c CONFIG"
    "--version|0|nixbill-sweep 0.93"
)
for entry in "${usage[@]}"; do
    IFS='|' read -r args expected said <<<"$entry"
    rc=0
    # shellcheck disable=SC2086 # the words are the arguments
    out=$("$sweep" $args 2>&1) || rc=$?
    [ "$rc" -eq "$expected" ] || fail "nixbill-sweep $args exits $rc, not $expected"
    [[ $out == *"$said"* ]] || fail "nixbill-sweep $args says: $out"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "nixbill-sweep: $ads ads, the loop's; dry run, shards, cleaning, kills and the log: all as they should be"
