#!/usr/bin/env bash
# What a pass's flush costs beside another program's writes: a job that is
# in step copies one new file of 1 KiB while another program has 1 GiB of
# unwritten data on the same file system, side by side with rsync -a --fsync
# of the same change, and both again without the other program's data. The
# job is kept between calls (tandrel-bench pass --state), as an application
# that runs on.
#
#   bench/flushcost.sh DIR ROUNDS BENCH
#
# DIR: a folder on the file system to measure; it holds the source, the
# pass's and rsync's copies, the job's state and the other program's file.
# Before each command the other program's file is written anew (not
# flushed), after everything before it was flushed, so each command meets
# 1 GiB waiting in memory. Prints each round's seconds and the medians with
# their ratios.
set -euo pipefail
dir=$1 rounds=$2 bench=$3
mkdir -p "$dir"
src=$dir/source pass=$dir/pass copy=$dir/rsync other=$dir/other.bin state=$dir/job.state
export TMPDIR=$dir/tmp
rm -rf "$src" "$pass" "$copy" "$other" "$state" "$TMPDIR"
mkdir -p "$src" "$pass" "$copy" "$TMPDIR"
for i in $(seq 1 100); do head -c 1024 /dev/urandom >"$src/f$i.bin"; done
"$bench" pass --source "$src" --destination "$pass" --state "$state" >/dev/null
rsync -a --fsync "$src/" "$copy/"

# Flushes what waits, then (with "other") writes the other program's data
# without flushing it, then runs the command and prints its seconds.
seconds() {
    local with=$1 start end
    shift
    sync -f "$dir"
    rm -f "$other"
    sync -f "$dir"
    if [ "$with" = other ]; then
        head -c 1073741824 /dev/zero >"$other"
    fi
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    python3 -c "print(round($end - $start, 4))"
}
declare -A took
for ((r = 1; r <= rounds; r++)); do
    head -c 1024 /dev/urandom >"$src/alone-$r.bin"
    took[pass,alone,$r]=$(seconds none "$bench" pass --source "$src" --destination "$pass" --state "$state")
    took[rsync,alone,$r]=$(seconds none rsync -a --fsync "$src/" "$copy/")
    head -c 1024 /dev/urandom >"$src/beside-$r.bin"
    took[pass,other,$r]=$(seconds other "$bench" pass --source "$src" --destination "$pass" --state "$state")
    took[rsync,other,$r]=$(seconds other rsync -a --fsync "$src/" "$copy/")
    [ -f "$pass/beside-$r.bin" ] && [ -f "$copy/beside-$r.bin" ] || { echo "round $r: a copy is missing" >&2; exit 1; }
    echo "round $r: alone: pass ${took[pass,alone,$r]} s, rsync ${took[rsync,alone,$r]} s;" \
        "beside 1 GiB unwritten: pass ${took[pass,other,$r]} s, rsync ${took[rsync,other,$r]} s"
done
rm -f "$other"
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for case in alone other; do
    p=() q=()
    for ((r = 1; r <= rounds; r++)); do p+=("${took[pass,$case,$r]}"); q+=("${took[rsync,$case,$r]}"); done
    mp=$(median "${p[@]}") mq=$(median "${q[@]}")
    echo "$case: median pass $mp s, rsync -a --fsync $mq s, ratio $(python3 -c "print(round($mp / $mq, 2))")"
done
