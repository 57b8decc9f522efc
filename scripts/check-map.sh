#!/usr/bin/env bash
# Holds docs/ARCHITECTURE.md to the code: every path it names exists, every
# name it quotes is in the code, and the claims below that a grep can settle
# still hold. Reads the checkout only, in well under a second; CI runs it.
# A failure names the claim: mend the code or the map, whichever is wrong.
#   scripts/check-map.sh        every check; exit 1 on any failure
#   scripts/check-map.sh -v     also lists the checks that hold
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
map=docs/ARCHITECTURE.md
verbose=${1:-}
held=0
failed=0

pass() {
  held=$((held + 1))
  [ "$verbose" = -v ] && echo "ok:   $1"
  return 0
}
fail() {
  failed=$((failed + 1))
  echo "FAIL: $1"
}
# check CLAIM COMMAND...: the claim holds when the command succeeds.
check() {
  local claim=$1
  shift
  if "$@"; then pass "$claim"; else fail "$claim"; fi
}
# The paragraphs of the map (a bullet, a table row, a run of lines) that
# hold a phrase, each joined into one line.
mapLines() {
  awk '/^$|^- |^\||^#|^[0-9]+\. / { if (p != "") print p; p = "" } NF { sub(/^ +/, ""); p = p (p == "" ? "" : " ") $0 }
       END { if (p != "") print p }' "$map" | grep -F -- "$1"
}
# Every word of the list is in the map's paragraphs that hold the phrase.
namedWith() {
  local phrase=$1 text missing=""
  shift
  text=$(mapLines "$phrase")
  for w in "$@"; do
    grep -qwF -- "$w" <<<"$text" || missing+=" $w"
  done
  [ -z "$missing" ] || echo "      not named beside \"$phrase\":$missing"
  [ -z "$missing" ]
}

sources=(src vault bench tests app scripts .ci CMakeLists.txt)

# 1. Every path in backquotes exists (a name with a folder part, or a file
# name with a source ending, which may stand anywhere in the tree). Names
# like app/install are test names, not paths.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git ls-files >"$tmp/files"
sed 's#.*/##' "$tmp/files" | sort -u >"$tmp/basenames"
grep -oE '`[A-Za-z0-9_./-]+`' "$map" | tr -d '`' | sort -u |
  grep -E '^(src|tests|bench|vault|scripts|docs|\.ci)/|\.(cpp|h|sh|supp)$' >"$tmp/paths"
missing=""
while IFS= read -r p; do
  case "$p" in
  */*) [ -e "$p" ] || [ -e "$p.h" ] || [ -e "$p.cpp" ] || missing+=" $p" ;;
  *) grep -qxF -- "$p" "$tmp/basenames" || missing+=" $p" ;;
  esac
done <"$tmp/paths"
check "the $(wc -l <"$tmp/paths") paths the map names exist${missing:+ (missing:$missing)}" test -z "$missing"

# 2. Every name in backquotes (a class, a function, a member, A::b) is a
# word of the code.
grep -oE '`[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*`' "$map" | tr -d '`' | sed 's/::/\n/g' |
  sort -u >"$tmp/names"
git ls-files -z -- "${sources[@]}" | grep -zE '\.(cpp|h|c|sh|ui|txt|cmake)$|^\.ci/' |
  xargs -0 grep -hoIwF -f "$tmp/names" | sort -u >"$tmp/words"
missing=$(comm -23 "$tmp/names" "$tmp/words" | tr '\n' ' ')
check "the $(wc -l <"$tmp/names") names the map quotes are in the code${missing:+ (missing: $missing)}" test -z "$missing"

# 3. The subsystem table: the classes of a row are in its folders.
while IFS= read -r row; do
  folders=$(cut -d'|' -f2 <<<"$row" | grep -oE '`[^`]+/`' | tr -d '`')
  [ -n "$folders" ] || continue
  cut -d'|' -f4 <<<"$row" | grep -oE '`[A-Z][A-Za-z0-9_]*`' | tr -d '`' | sort -u >"$tmp/row"
  # shellcheck disable=SC2086
  missing=$(grep -rhoIwF -f "$tmp/row" $folders 2>/dev/null | sort -u | comm -13 - "$tmp/row" | tr '\n' ' ')
  check "the classes of the row $(tr '\n' ' ' <<<"$folders")are in it${missing:+ (not there: $missing)}" test -z "$missing"
done < <(grep -E '^\| `' "$map")
platformHeaders=$(cd src/platform && ls FolderDescriptors.h TreeWatcher.h VolumeProbe.h 2>/dev/null | sed 's/\.h$//')
check "the platform row names the descriptor walk" namedWith '`src/platform/`' FolderDescriptors FolderWalker $platformHeaders

# 4. Dependencies point one way: core <- remote, peer <- engine <- wizard <- app.
includesUp() {
  local from=$1
  shift
  local pattern
  pattern="#include \"($(IFS='|'; echo "$*"))/"
  ! grep -rqE "$pattern" "src/$from" 2>/dev/null
}
check "core includes nothing above it" includesUp core engine remote peer wizard app
check "platform includes nothing above core" includesUp platform engine remote peer wizard app
check "remote includes no engine, peer, wizard or app" includesUp remote engine peer wizard app
check "peer includes no engine, remote, wizard or app" includesUp peer engine remote wizard app
check "engine includes no wizard or app" includesUp engine wizard app
check "wizard includes no app" includesUp wizard app
vaultIncludesOwn() {
  ! grep -rhoE '#include "[a-z]+/[A-Za-z]+' --include='*.h' --include='*.cpp' vault |
    grep -vE '"(vault/|core/(LogDevice|Logger|DataStream)$)' | grep -q .
}
check "the vault library includes only itself, the logger and the stream helper" vaultIncludesOwn
check "the map names what the vault library needs of ours" namedWith 'The vault library needs' tandrel_log DataStream

# 5. Callers outside the vault library include only VaultAPI.h of its
# headers, bar the files the map names for it.
inner=$(grep -rlE '#include "vault/(XEL|Coffrex)' src | xargs -r -n1 basename | sed 's/\.cpp$\|\.h$//' | sort -u)
check "the files outside the vault that include its inner headers are named" namedWith 'VaultAPI.h' $inner
# Errors are return values outside the vault library: every catch-all there
# is one the map names.
catchers=$(grep -rlF 'catch (...)' src | xargs -r -n1 basename | sed 's/\.cpp$\|\.h$//' | sort -u)
check "every catch (...) outside the vault library is named" namedWith 'Errors are return values' $catchers

# 6. The benchmark's commands.
commands=$(cat bench/*.cpp | tr '\n' ' ' | grep -oE 'BenchCommand +[A-Za-z]+ *\( *"[a-z-]+"' | grep -oE '"[a-z-]+"' | tr -d '"')
check "the bench row names the $(wc -w <<<"$commands") commands of tandrel-bench" namedWith 'tandrel-bench pass' $commands

# 7. The path guard's join for writes is left where the map says.
joiners=$(grep -rl 'joinForWrite' src --include='*.cpp' | grep -v 'src/core/PathGuard' | xargs -r -n1 basename)
check "the callers of PathGuard::joinForWrite are named" namedWith 'PathGuard::joinForWrite` is left' $joiners

# 8. The look before a replace: each side that calls it is named with it.
lookers=$(grep -lw 'targetIsAsScanned' src/engine/*Side.cpp | grep -v DestinationSide.cpp | xargs -r -n1 basename | sed 's/Side\.cpp$//')
check "the sides that look with targetIsAsScanned are named" namedWith 'A write replaces only what the scan saw' $(
  for s in $lookers; do
    case $s in Smb) echo shares ;; Vault) echo vaults ;; Cloud) echo accounts ;; *) echo "$s" ;; esac
  done)
check "the accounts look with CloudSide::targetMatchesRecord, as the map says" \
  bash -c 'grep -qw targetMatchesRecord src/engine/CloudSide.cpp && grep -qF "CloudSide::targetMatchesRecord" '"$map"

# 9. Only makeDestinationSide tests the destination kind in the engine, bar
# the places the map names.
kindTests=$(grep -lE 'DestinationKind::' src/engine/*.cpp | grep -v DestinationSide.cpp | xargs -r -n1 basename | sed 's/\.cpp$//')
check "the engine's other tests of the destination kind are named" namedWith 'the only' $kindTests

# 10. Figures the map gives.
check "a batch holds at most 4,096 files or 256 MiB" \
  bash -c 'grep -q "BatchFiles = 4096" src/engine/CopyRun.h && grep -q "BatchBytes = qint64(256) << 20" src/engine/CopyRun.h && grep -q "4,096 files or 256 MiB" '"$map"
check "a scan has up to three helpers beside its caller" \
  bash -c 'grep -q "MaxWalkers = 4" src/core/FolderScan.cpp && grep -q "up to three helper threads" '"$map"
check "the heartbeat is 1000 ms" \
  bash -c 'grep -q "heartbeatTimer->start(1000)" src/engine/SyncEngine.cpp && grep -q "1000 ms heartbeat" '"$map"
check "the four warning flags are on" \
  bash -c 'for w in suggest-override non-virtual-dtor overloaded-virtual old-style-cast; do grep -q -- "-W$w" CMakeLists.txt || exit 1; done'

# 11. The test servers and stand-ins of tests/support are named.
servers=$(cd tests/support && ls *StandIn.h RelayServer.h HttpsServer.h SambaServer.h 2>/dev/null | sed 's/\.h$//')
check "the test servers and stand-ins are named" namedWith 'stand-ins only' $servers
# A fuzz target checks against its own decoding, never through the reader's
# own helpers alone.
check "no fuzz target calls the mount table's unescape outside a comparison with its own decoding" \
  bash -c '! grep -h "MountTable::unescape" tests/fuzz/*.cpp | grep -v "FUZZ_CHECK(.*decoded(" | grep -q .'

# 12. Test knobs: one header per subsystem, included by that subsystem's
# sources and the tests only, and no other product header declares one.
knobHeaders=$(git ls-files -- 'src/*TestKnobs.h' 'vault/*TestKnobs.h')
# shellcheck disable=SC2086
check "the map names the $(wc -w <<<"$knobHeaders") knob headers" namedWith 'one header per subsystem' $knobHeaders
strayKnobs=$(grep -rlE 'ForTest|[Tt]est knob|[Ff]ault knob' --include='*.h' src vault | grep -v 'TestKnobs\.h$' | tr '\n' ' ')
check "no other product header declares a test knob${strayKnobs:+ (declared in: $strayKnobs)}" test -z "$strayKnobs"
knobIncluders=""
for h in $knobHeaders; do
  own=$(dirname "$h")
  included=${h#src/}
  knobIncluders+=$(grep -rlF "#include \"$included\"" src vault bench | grep -v "^$h\$" |
    grep -vE "^$own/[^/]+\.cpp\$" | tr '\n' ' ')
done
check "the knob headers are included by their own subsystem's sources alone${knobIncluders:+ (also by: $knobIncluders)}" \
  test -z "$knobIncluders"

# 13. What CI runs.
check "CI runs the formatting gate" grep -qF 'clang-format --dry-run -Werror' .ci/run
check "CI runs the sanitizer build" grep -qF 'TANDREL_SANITIZE=ON' .ci/run
check "CI runs clang-tidy on the changed files" grep -qF 'scripts/tidy.sh --since' .ci/run
check "CI runs this check" grep -qF 'scripts/check-map.sh' .ci/run

echo "map checks: $held hold, $failed fail"
[ "$failed" -eq 0 ]
