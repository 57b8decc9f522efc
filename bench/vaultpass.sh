#!/usr/bin/env bash
# A vault's first pass side by side with the same pass into a local folder:
# a new one-way job copies a folder of small files into a fresh vault, and
# the same job copies it into an empty folder (scan, comparison, copies, the
# saves and the state write), each timed by the bench's own "seconds" (from
# the pass's request to its end; the vault's opening is not part of it).
# With more builds, their passes run in the same rounds, so the figures come
# from one run.
#
#   bench/vaultpass.sh DIR FILES ROUNDS BENCH [OTHER_BENCH ...]
#
# DIR: a folder on the file system to measure; the source (FILES files of
# 100 bytes in one folder) is kept in DIR/source and made again only when
# FILES changes. Every copy starts on an emptied, flushed place with the
# source read once before it. Prints, per round, each build's seconds into
# the folder and into the vault with their ratio, then each build's median
# and highest ratio.
set -euo pipefail
dir=$1 files=$2 rounds=$3 bench=$4
shift 4
others="$*"
mkdir -p "$dir"
src=$dir/source copy=$dir/copy vault=$dir/vault
export TMPDIR=$dir/tmp XDG_DATA_HOME=$dir/data
mkdir -p "$TMPDIR"
if [ "$(cat "$dir/source.made" 2>/dev/null)" != "$files" ]; then
    rm -rf "$src" "$dir/source.made"
    mkdir -p "$src"
    python3 - "$src" "$files" <<'EOF'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    with open(os.path.join(root, 'file%06d.txt' % i), 'wb') as f:
        f.write(bytes([97 + i % 26]) * 100)
EOF
    echo "$files" >"$dir/source.made"
fi

# Runs one pass of BENCH into the local folder or (vault) a fresh vault and
# prints the pass's seconds; fails when the pass did not copy every file.
pass() {
    local b=$1 kind=$2 out
    rm -rf "$copy" "$vault" "$XDG_DATA_HOME"
    if [ "$kind" = vault ]; then
        "$b" vault --make "$vault" --password bench >/dev/null
        set -- --destination "$vault" --vault "$vault" --vault-password bench
    else
        mkdir "$copy"
        set -- --destination "$copy"
    fi
    sync -f "$dir"
    tar -cf - -C "$src" . | cat >/dev/null
    out=$("$b" pass --source "$src" "$@" 2>/dev/null | head -n 1)
    python3 - "$out" "$files" "$kind" <<'EOF'
import json, sys
line, files, kind = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if line.get('filesToCopyToDestination') != files:
    sys.exit('%s pass: %s of %d files to copy' % (kind, line.get('filesToCopyToDestination'), files))
print(round(line['seconds'], 3))
EOF
}

benches=("$bench" $others)
declare -A ratio
for ((r = 1; r <= rounds; r++)); do
    line="round $r:"
    for ((k = 0; k < ${#benches[@]}; k++)); do
        # The order alternates, so neither kind always follows the other.
        if ((r % 2)); then
            local_s=$(pass "${benches[k]}" local)
            vault_s=$(pass "${benches[k]}" vault)
        else
            vault_s=$(pass "${benches[k]}" vault)
            local_s=$(pass "${benches[k]}" local)
        fi
        ratio[$k,$r]=$(python3 -c "print(round($vault_s / $local_s, 2))")
        line="$line build$k local $local_s s vault $vault_s s ratio ${ratio[$k,$r]};"
    done
    echo "$line"
done
for ((k = 0; k < ${#benches[@]}; k++)); do
    values=()
    for ((r = 1; r <= rounds; r++)); do values+=("${ratio[$k,$r]}"); done
    printf '%s\n' "${values[@]}" | sort -g | awk -v k="$k" -v b="${benches[k]}" \
        '{a[NR]=$1} END {printf "build%d (%s): median ratio %s, highest %s\n", k, b, (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2, a[NR]}'
done
rm -rf "$copy" "$vault" "$XDG_DATA_HOME"
