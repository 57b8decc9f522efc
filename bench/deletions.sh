#!/usr/bin/env bash
# Allowed deletions side by side with rm -r: a job whose source lost every
# file of a synced tree runs one pass (scan, comparison, the proposals and
# the allowed deletions carried out, the state written), and rm -r removes
# the same files and folders from the destination; each round restores the
# tree and the job's state first. With a second build, that build's pass runs in the same
# rounds, so the figures come from one run.
#
#   bench/deletions.sh DIR FILES FOLDERS ROUNDS BENCH [ANSWER [BASE_BENCH [BASE_ANSWER]]]
#
# DIR: an empty folder (tmpfs or disk: the figures are for that file
# system). BENCH: a tandrel-bench; ANSWER: how it answers (all: the page's
# "All", one call for the run; allow: one answer per proposal). Prints, per
# round, the seconds of each and the ratios to rm -r, then the medians.
set -euo pipefail
dir=$1 files=$2 folders=$3 rounds=$4 bench=$5 answer=${6:-all} base=${7:-} baseAnswer=${8:-allow}
mkdir -p "$dir"
[ -z "$(ls -A "$dir")" ] || { echo "$dir must be empty" >&2; exit 2; }
src=$dir/source dst=$dir/destination tpl=$dir/template state=$dir/state
mkdir -p "$src"
python3 - "$src" "$files" "$folders" <<'EOF'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# Two levels: sqrt(folders) folders of sqrt(folders) folders each.
top = max(1, int(folders ** 0.5))
paths = [os.path.join(root, 'f%03d' % (i // top), 'g%03d' % (i % top)) for i in range(folders)]
for p in paths:
    os.makedirs(p, exist_ok=True)
block = b'x' * 1024
for i in range(files):
    with open(os.path.join(paths[i % len(paths)], 'file%06d.bin' % i), 'wb') as f:
        f.write(block)
EOF
mkdir -p "$dst"
"$bench" pass --source "$src" --destination "$dst" --state "$state" >/dev/null
rm -rf "$src"/*
cp -a "$dst" "$tpl"
cp -a "$state" "$state.tpl"
cp -a "$state.job" "$state.job.tpl"

# The roots stay the folders the job knows (their identity is part of the
# job's state): only what is inside them is put back and removed.
restore() {
    rm -rf "$dst"/* "$state" "$state.job"
    cp -a "$tpl"/. "$dst"/
    cp -a "$state.tpl" "$state"
    cp -a "$state.job.tpl" "$state.job"
    sync -f "$dir"
}
ratio() { python3 -c "print(round($1 / $2, 3))"; }
# Runs the command with its output in $out.txt and prints its seconds.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >"$dir/out.txt"
    end=$(date +%s.%N)
    python3 -c "print(round($end - $start, 3))"
}
# The pass answered every proposal and left nothing but the trash.
check() {
    python3 -c 'import json, sys; p = json.loads(open(sys.argv[1]).readline()); sys.exit(not (p["answered"] == p["prompts"] >= int(sys.argv[2])))' "$dir/out.txt" "$files" ||
        { echo "the pass did not answer every deletion: $(cat "$dir/out.txt")" >&2; exit 1; }
    [ -z "$(find "$dst" -mindepth 1 -not -path "$dst/.TRASHBIN*" | head -1)" ] ||
        { echo "the pass left files behind" >&2; exit 1; }
}
passOf() { "$1" pass --source "$src" --destination "$dst" --state "$state" --answer "$2"; }

head=() rm=() old=()
for ((r = 1; r <= rounds; ++r)); do
    restore
    h=$(seconds passOf "$bench" "$answer")
    check
    restore
    m=$(seconds sh -c 'exec rm -r "$1"/*' sh "$dst")
    line="round $r: pass $h s, rm -r $m s, ratio $(ratio "$h" "$m")"
    head+=("$(ratio "$h" "$m")")
    if [ -n "$base" ]; then
        restore
        b=$(seconds passOf "$base" "$baseAnswer")
        check
        old+=("$(ratio "$b" "$m")")
        line+="; base pass $b s, ratio $(ratio "$b" "$m")"
    fi
    echo "$line"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }
echo "median ratio to rm -r: $(median "${head[@]}")${base:+, base $(median "${old[@]}")}"
rm -rf "$dir"/*
