#!/usr/bin/env bash
# The long soak of two-way jobs with passes killed or stopped, onto a local
# folder, onto a folder of a share on the suite's Samba server and into a
# vault: 40 rounds per seed by default. Prints one line per kind and seed
# (passes, kills, stops, versions lost, deleted files that came back,
# temporary files left) and exits non-zero when any seed failed.
#   scripts/soak.sh [first-seed [count [rounds [kinds]]]]
# kinds: any of "local", "share" and "vault", comma separated (all by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
first=${1:-1}
count=${2:-10}
rounds=${3:-40}
kinds=${4:-local,share,vault}
binary="$build/tests/engine_tst_soak"
[ -x "$binary" ] || { echo "build first: $binary is missing" >&2; exit 2; }
seeds=$(seq -s, "$first" $((first + count - 1)))
report=$(mktemp "${TMPDIR:-/tmp}/tandrel-soak.XXXXXX")
trap 'rm -f "$report"' EXIT
status=0
# All seeds run in one test function: lift the test library's 5-minute
# watchdog (10 minutes per seed).
QTEST_FUNCTION_TIMEOUT=$((count * 600000)) TANDREL_SOAK_KINDS="$kinds" TANDREL_SOAK_SEEDS="$seeds" TANDREL_SOAK_ROUNDS="$rounds" TANDREL_SOAK_REPORT="$report" \
  "$root/tests/support/isolate.sh" "$binary" -maxwarnings 0 >/dev/null 2>&1 || status=$?
cat "$report"
awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "lost") { lost += kv[2]; n++ }
                                     if (kv[1] == "returned") returned += kv[2] } }
     END { if (n) printf "seeds=%d versions lost=%d (%.1f per run) deleted files back=%d\n", n, lost, lost / n, returned }' "$report"
exit $status
