#!/usr/bin/env bash
# What one change of an automatic job costs the disk that holds the job's
# state, and how soon it shows on the destination, at several sizes of tree,
# side by side with the whole state file written for every change (as before
# the change reports' records went into the journal); and how long a start
# takes after a kill that left a long journal, against a start with none.
#
#   bench/statewrites.sh DIR BENCH [FILES...]      (as root: it mounts)
#
# DIR holds the trees (source and destination, on DIR's own file system)
# and a loop-mounted ext4 of 1 GiB that holds the job's data folder and
# nothing else, whose written sectors (/sys/block/loopN/stat) over the 30
# changes are the bytes per change. FILES: the sizes of tree (default 1000
# 10000 100000). For each size: tandrel-bench auto with the journal, then
# with --whole-state-every-change; then, on the first run's trees, a job
# killed right after a burst of new files was recorded (as many as the
# journal holds at that size, at most 2,000), and
# tandrel-bench pass twice on its state: the first start reads the journal
# the kill left (and writes the whole file at its end), the second an empty
# one. Prints a table and the ratios.
set -euo pipefail
dir=$(realpath -m "$1") bench=$(realpath "$2")
shift 2
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
mkdir -p "$dir"
img=$dir/state.img mnt=$dir/statefs out=$dir/results
rm -rf "$out" "$dir"/trees-*
mkdir -p "$mnt" "$out"
truncate -s 1G "$img"
mkfs.ext4 -q -F "$img"
loop=$(losetup -f --show "$img")
cleanup() {
    umount "$mnt" 2>/dev/null || true
    losetup -d "$loop" 2>/dev/null || true
    rm -f "$img"
}
trap cleanup EXIT
mount "$loop" "$mnt"
dev=$(basename "$loop")

for n in "${sizes[@]}"; do
    for mode in journal whole; do
        extra=()
        [ "$mode" = whole ] && extra=(--whole-state-every-change)
        mkdir -p "$mnt/tmp-$mode-$n"
        TMPDIR=$mnt/tmp-$mode-$n "$bench" auto --files "$n" --seconds 2 --changes 30 --work "$dir/trees-$mode-$n" \
            --state-device "$dev" "${extra[@]}" >"$out/auto-$mode-$n.json"
        rm -rf "$mnt/tmp-$mode-$n"
    done
    rm -rf "$dir/trees-whole-$n"
    trees=$dir/trees-journal-$n
    # The largest burst the journal holds at this size: a copy's record and
    # the state's for each file, within what the journal holds (an eighth of
    # the tree's entries, at least 256 records, at most 4,096).
    held=$((n / 8))
    [ "$held" -ge 256 ] || held=256
    [ "$held" -le 4096 ] || held=4096
    burst=$((held / 2 - 10))
    [ "$burst" -le 2000 ] || burst=2000
    for round in 1 2 3; do
        state=$mnt/kill-$n-$round.state
        "$bench" auto --source "$trees/source" --destination "$trees/destination" --state "$state" --seconds 0 \
            --changes 0 --burst "$burst" --kill-after-burst >"$out/kill-$n-$round.json" || true
        "$bench" pass --source "$trees/source" --destination "$trees/destination" --state "$state" \
            >"$out/afterkill-$n-$round.json"
        "$bench" pass --source "$trees/source" --destination "$trees/destination" --state "$state" \
            >"$out/empty-$n-$round.json"
        rm -rf "$trees/source/burst" "$trees/destination/burst" "$state" "$state.job"
    done
    rm -rf "$trees"
done

python3 - "$out" "${sizes[@]}" <<'EOF'
import json, statistics, sys
out, sizes = sys.argv[1], sys.argv[2:]
def load(name):
    with open(f"{out}/{name}.json") as f:
        return json.loads(f.read().strip().splitlines()[-1])
per = {}
print(f"{'files':>8} {'mode':>8} {'state file':>12} {'bytes/change':>13} {'median delay ms':>16} {'worst ms':>9}")
for n in sizes:
    for mode in ("journal", "whole"):
        r = load(f"auto-{mode}-{n}")
        delays = [d for d in r["change_delays_ms"] if d >= 0]
        per[(n, mode)] = (r["state_disk_bytes_per_change"], statistics.median(delays))
        print(f"{n:>8} {mode:>8} {r['state_file_bytes']:>12} {r['state_disk_bytes_per_change']:>13.0f} "
              f"{statistics.median(delays):>16.1f} {r['worst_change_delay_ms']:>9.1f}"
              + ("" if r["all_changes_arrived"] else "  (a change did not arrive)"))
print()
print(f"{'files':>8} {'round':>5} {'start after kill s':>19} {'start, empty s':>15} {'ratio':>6} "
      f"{'load after kill s':>18} {'load, empty s':>14}")
for n in sizes:
    ratios = []
    for round in (1, 2, 3):
        # The engine's start-up (the state read) and its first pass.
        a, e = load(f"afterkill-{n}-{round}")["process"], load(f"empty-{n}-{round}")["process"]
        ta, te = a["load_s"] + a["passes_s"], e["load_s"] + e["passes_s"]
        ratios.append(ta / te)
        kill = load(f"kill-{n}-{round}")
        print(f"{n:>8} {round:>5} {ta:>19.3f} {te:>15.3f} {ta / te:>6.2f} {a['load_s']:>18.3f} "
              f"{e['load_s']:>14.3f}   burst {kill['killed_after_burst']}, journal {kill['journal_bytes']} bytes")
    per[(n, "start")] = statistics.median(ratios)
print()
big, small = sizes[-1], sizes[0]
print(f"bytes per change at {big} files: journal {per[(big, 'journal')][0]:.0f}, "
      f"whole file {per[(big, 'whole')][0]:.0f} (target <= 524288)")
if len(sizes) > 2:
    mid = sizes[-2]
    print(f"bytes per change {big}/{mid} files: {per[(big, 'journal')][0] / per[(mid, 'journal')][0]:.2f} "
          f"(target <= 2)")
print(f"median delay {big}/{small} files: {per[(big, 'journal')][1] / per[(small, 'journal')][1]:.2f} "
      f"(target <= 1.5); whole file: {per[(big, 'whole')][1] / per[(small, 'whole')][1]:.2f}")
print(f"start after a kill / with an empty journal at {big} files, median of 3: {per[(big, 'start')]:.2f} "
      f"(target <= 2)")
EOF
