#!/usr/bin/env bash
# The long soak: any number of seeds of tests/engine/tst_soak.cpp, each a run
# of one destination kind under one kind of fault, several at a time. Prints
# one line per run, then per kind and fault how many runs, kills, Stops and
# power cuts there were and how many runs failed with which count, and
# exits non-zero when any run failed. Run it as root from a built tree.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/soak.sh [options]
  -s, --seeds LIST    seeds, as ranges and single numbers: "1-500" or "3,7,10-12"
                      (default 1-48: every kind under every fault once)
  -j, --jobs N        runs at a time (default 4); each takes about one core
  -k, --kinds LIST    destination kinds, comma separated (default all):
                      local, flash, share, share2s, vault, cloud
  -f, --faults LIST   faults, comma separated (default all): calm, kill, stop,
                      restart, twice, cut, full, server
  -r, --rounds N      rounds of changes per run (default 40)
  -o, --keep DIR      where each failed run's logs go (default: a new folder
                      under $TMPDIR, named at the end)
      --ci            the suite's short set instead (every kind, every fault)
  -h, --help          this text
A seed's kind and fault follow from its number (consecutive seeds go round
the kinds, and each kind round its faults), so a failed seed is run again by
  scripts/soak.sh -s SEED -k KINDS -f FAULTS
with the same kinds and faults. BUILD_DIR names the build (default build/).
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seeds=1-48
jobs=4
kinds=local,flash,share,share2s,vault,cloud
faults=calm,kill,stop,restart,twice,cut,full,server
rounds=40
keep=""
ci=0
while [ $# -gt 0 ]; do
  case "$1" in
    -s|--seeds) seeds=${2:?}; shift 2 ;;
    -j|--jobs) jobs=${2:?}; shift 2 ;;
    -k|--kinds) kinds=${2:?}; shift 2 ;;
    -f|--faults) faults=${2:?}; shift 2 ;;
    -r|--rounds) rounds=${2:?}; shift 2 ;;
    -o|--keep) keep=${2:?}; shift 2 ;;
    --ci) ci=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

binary="$build/tests/engine_tst_soak"
[ -x "$binary" ] || { echo "soak.sh: build first: $binary is missing" >&2; exit 2; }
[ -n "$keep" ] || keep=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-soak.XXXXXX")
mkdir -p "$keep"
report="$keep/report.txt"
: >"$report"

# Each run is a process of its own, so a run that crashes takes no other
# with it and the runs spread over the jobs as they end.
run_one() {
  local seed=$1
  TANDREL_SOAK_SEEDS="$seed" TANDREL_SOAK_KINDS="$kinds" TANDREL_SOAK_FAULTS="$faults" \
    TANDREL_SOAK_ROUNDS="$rounds" TANDREL_SOAK_REPORT="$report" TANDREL_SOAK_KEEP="$keep" \
    QTEST_FUNCTION_TIMEOUT=7200000 \
    "$root/tests/support/isolate.sh" "$binary" -maxwarnings 0 everyKindUnderEveryFault \
    >"$keep/run-$seed.out" 2>&1 || true
  if ! grep -q "^kind=.* seed=$seed " "$report"; then
    echo "kind=? fault=? seed=$seed crashed=1 ok=0 (see $keep/run-$seed.out)" >>"$report"
  fi
}
export -f run_one
export root binary kinds faults rounds report keep

if [ "$ci" = 1 ]; then
  QTEST_FUNCTION_TIMEOUT=3600000 TANDREL_SOAK_REPORT="$report" TANDREL_SOAK_KEEP="$keep" \
    "$root/tests/support/isolate.sh" "$binary" -maxwarnings 0 everyKindUnderEveryFault \
    >"$keep/run-ci.out" 2>&1 || true
else
  expanded=$(echo "$seeds" | tr ',' '\n' | awk -F- 'NF == 2 { for (i = $1; i <= $2; i++) print i; next } { print $1 }')
  echo "$expanded" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
fi

sort -t= -k4 -n "$report" | sed 's/^/  /'
awk '
  function field(name,   i, kv) {
    for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  BEGIN { split("lost back stray needless doubled mismatch badcopy differ temps unsettled counts unsaved error crashed", names, " ") }
  {
    k = field("kind") " " field("fault") (field("full") == "" ? "" : "-" field("full"))
    runs[k]++; all++
    kills[k] += field("kills"); stops[k] += field("stops"); cuts[k] += field("cuts")
    if (field("ok") != "1") {
      failed[k]++; bad++
      for (n in names) if (field(names[n]) + 0 > 0) { why[k] = why[k] " " names[n]; total[names[n]]++ }
    }
  }
  END {
    printf "%-26s %5s %6s %6s %5s %7s  %s\n", "kind fault", "runs", "kills", "stops", "cuts", "failed", "failed with"
    for (k in runs) {
      split(why[k], w, " "); delete c; list = ""
      for (i in w) c[w[i]]++
      for (n in c) list = list " " n "=" c[n]
      printf "%-26s %5d %6d %6d %5d %7d %s\n", k, runs[k], kills[k], stops[k], cuts[k], failed[k], list | "sort"
    }
    close("sort")
    printf "runs=%d failed=%d", all, bad
    for (n in total) printf " %s=%d", n, total[n]
    printf "\n"
  }' "$report"
status=0
awk '{ if ($0 !~ / ok=1( |$)/) bad++ } END { exit bad > 0 }' "$report" || status=1
echo "logs of failed runs: $keep"
exit $status
