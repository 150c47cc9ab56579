#!/usr/bin/env bash
# run-scenarios.sh <build dir> <prefix name> <test_serverdeath.exe> [layer...]
#
# Runs every scenario of the dying-server test once per layer (dll, core by
# default), each in a Wine session of its own through run-own-prefix.sh:
# each needs a fresh server process, and once a local server died in a Wine
# session every later activation in it fails. A run passes when the program
# exits with 0 and its output shows no crash of a Wine process. Prints each
# run's figures, then the log of every run that failed.
set -uo pipefail
BUILD=$1
NAME=$2
EXE=$3
shift 3
LAYERS=("$@")
[ ${#LAYERS[@]} -eq 0 ] && LAYERS=(dll core)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAUNCH="$HERE/../../tools/run-own-prefix.sh"
LOGS="$BUILD/serverdeath-logs"
mkdir -p "$LOGS"

# A run that outlives this is hung beyond what the program's own watchdog
# catches; its session is ended so the next run starts clean.
RUN_LIMIT=180

end_session() { WINEPREFIX="$BUILD/$NAME" wineserver -k 2>/dev/null || true; }

scenarios=$(bash "$LAUNCH" "$BUILD" "$NAME" "$EXE" --gtest_list_tests | tr -d '\r' |
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }')
if [ -z "$scenarios" ]; then
  echo "run-scenarios: $EXE lists no scenarios" >&2
  exit 1
fi

failed=()
for layer in "${LAYERS[@]}"; do
  for scenario in $scenarios; do
    log="$LOGS/$layer-${scenario##*.}.log"
    start=$(date +%s%N)
    rc=0
    timeout -k 10 "$RUN_LIMIT" bash "$LAUNCH" "$BUILD" "$NAME" "$EXE" --layer="$layer" \
      --gtest_filter="$scenario" >"$log" 2>&1 || rc=$?
    [ $rc -eq 124 ] || [ $rc -eq 137 ] && end_session
    seconds=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
    verdict=ok
    if [ $rc -ne 0 ]; then
      verdict="exit $rc"
    elif grep -qE "Unhandled exception|Unhandled page fault|wine: .*(crash|exception)|^Backtrace:" "$log"; then
      verdict="wine crash"
    elif ! grep -q "\[  PASSED  \] 1 test" "$log"; then
      verdict="did not pass"
    fi
    figures=$(tr -d '\r' <"$log" | sed -n 's/^serverdeath-figures //p')
    printf '%-5s %-75s %-12s %6s s  %s\n' "$layer" "$scenario" "$verdict" "$seconds" "$figures"
    [ "$verdict" = ok ] || failed+=("$log")
  done
done

for log in "${failed[@]}"; do
  echo "==== $log"
  tr -d '\r' <"$log"
done
[ ${#failed[@]} -eq 0 ]
