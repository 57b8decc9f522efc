#!/usr/bin/env bash
# A first copy side by side with cp -a: a new job copies a tree of small
# files into an empty folder (scan, comparison, the copies flushed to the
# disk in batches, the state written), and cp -a copies the same tree, once
# alone and once followed by sync -f (the same promise of durable copies).
# With a second build, that build's pass runs in the same rounds, so the
# figures come from one run.
#
#   bench/firstcopy.sh DIR FILES FOLDERS ROUNDS BENCH [OTHER_BENCH ...]
#
# FILE_BYTES (environment, 1024 unless set): the size of each file; 0 makes
# the tree of empty files that costs the most per byte (every file a new
# inode, nothing else to write).
#
# Each BENCH is a tandrel-bench binary, or one in quotes with words for its
# pass after it ("build/bench/tandrel-bench --versions-destination 3"), so
# that one build's pass can run beside itself with other options. Under
# taskset (taskset -c 0 bench/firstcopy.sh ...) every command of the run
# is held to those processors alike.
#
# DIR: a folder on the file system to measure (its tree is kept in
# DIR/source and made again only when FILES or FOLDERS change). Each copy
# goes into DIR/copy, removed and flushed away before each command, so no
# command pays for the one before, and the source is read once before each,
# so that none gains from the one before either (a tree larger than the
# free page cache was read from the disk by the first command of a round
# alone). Prints, per round, the seconds of each and the ratios, then the
# medians.
set -euo pipefail
dir=$1 files=$2 folders=$3 rounds=$4 bench=$5
shift 5
mkdir -p "$dir"
src=$dir/source copy=$dir/copy
# The job's state and its flushes stay on the measured file system too.
export TMPDIR=$dir/tmp
mkdir -p "$TMPDIR"
bytes=${FILE_BYTES:-1024}
if [ "$(cat "$dir/source.made" 2>/dev/null)" != "$files $folders $bytes" ]; then
    rm -rf "$src" "$dir/source.made"
    mkdir -p "$src"
    python3 - "$src" "$files" "$folders" "$bytes" <<'EOF'
import os, sys
root, files, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# Two levels: sqrt(folders) folders of sqrt(folders) folders each.
top = max(1, int(folders ** 0.5))
paths = [os.path.join(root, 'f%03d' % (i // top), 'g%03d' % (i % top)) for i in range(folders)]
for p in paths:
    os.makedirs(p, exist_ok=True)
block = b'x' * size
for i in range(files):
    with open(os.path.join(paths[i % len(paths)], 'file%07d.bin' % i), 'wb') as f:
        f.write(block)
EOF
    echo "$files $folders $bytes" >"$dir/source.made"
fi

ratio() { python3 -c "print(round($1 / $2, 3))"; }
# Empties the copy's place, flushes, reads the whole source once (so that
# every command finds it in the page cache as far as it fits, not only the
# ones after the first), then runs the command there and prints its
# seconds.
seconds() {
    local start end
    rm -rf "$copy"
    mkdir "$copy"
    sync -f "$dir"
    tar -cf - -C "$src" . | cat >/dev/null
    start=$(date +%s.%N)
    "$@" >"$dir/out.txt"
    end=$(date +%s.%N)
    python3 -c "print(round($end - $start, 3))"
}
# The copy holds every file of the source.
check() {
    local n
    n=$(find "$copy" -type f -name 'file*.bin' | wc -l)
    [ "$n" -eq "$files" ] || { echo "$1: $n of $files files copied" >&2; exit 1; }
}

# Seconds of each command in each round: benches[k] runs as command k.
benches=("$bench" "$@")
declare -A took
for ((r = 1; r <= rounds; r++)); do
    line="round $r:"
    for ((k = 0; k < ${#benches[@]}; k++)); do
        read -r -a words <<<"${benches[k]}"
        took[$k,$r]=$(seconds "${words[0]}" pass --source "$src" --destination "$copy" "${words[@]:1}")
        check "pass $k"
        line="$line pass$k ${took[$k,$r]} s,"
    done
    took[cp,$r]=$(seconds cp -a "$src/." "$copy/")
    check "cp -a"
    took[sync,$r]=$(seconds sh -c 'cp -a "$1/." "$2/" && sync -f "$2"' sh "$src" "$copy")
    check "cp -a && sync -f"
    echo "$line cp -a ${took[cp,$r]} s, cp -a && sync -f ${took[sync,$r]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# The median over the rounds of command a's seconds over command b's.
ratios() {
    local out=() r
    for ((r = 1; r <= rounds; r++)); do out+=("$(ratio "${took[$1,$r]}" "${took[$2,$r]}")"); done
    median "${out[@]}"
}
for ((k = 0; k < ${#benches[@]}; k++)); do
    echo "pass$k (${benches[k]}): median ratio to cp -a $(ratios "$k" cp), to cp -a && sync -f $(ratios "$k" sync)$(
        [ "$k" -gt 0 ] && echo ", pass0/pass$k $(ratios 0 "$k")")"
done
rm -rf "$copy"
