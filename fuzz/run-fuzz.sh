#!/usr/bin/env bash
# Builds the native stream fuzzer and runs it:
#
#   bash fuzz/run-fuzz.sh <work dir> <seconds>
#
# 1. builds fuzz/StreamFuzzer.cpp with notify/StreamParser.cpp and
#    notify/StreamLayout.cpp (clang++,
#    libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer, every report
#    fatal) into the work dir;
# 2. checks that fuzz/corpus and fuzz/corpus.expected are what
#    fuzz/make-corpus.py writes (skipped without python3);
# 3. runs every checked-in input once: the corpus and fuzz/regressions;
# 4. fuzzes for <seconds> on a working copy of the corpus inside the work
#    dir (new inputs accumulate there, never in the repository).
# Exits non-zero on any finding; the crashing input is left in
# <work dir>/findings (emptied at the start of each run, so an input that
# failed once and was fixed since does not fail every later run). Prints the number of executions at the end.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
WORK=${1:?usage: run-fuzz.sh <work dir> <seconds>}
DURATION=${2:?usage: run-fuzz.sh <work dir> <seconds>}
CLANGXX=${TALVORN_FUZZ_CXX:-clang++}

log() { printf '[fuzz] %s\n' "$*" >&2; }

rm -rf "$WORK/findings"
mkdir -p "$WORK/corpus" "$WORK/findings"
FUZZER="$WORK/stream-fuzzer"
log "building $FUZZER"
"$CLANGXX" -std=c++17 -O1 -g -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$ROOT" "$HERE/StreamFuzzer.cpp" "$ROOT/notify/StreamParser.cpp" \
  "$ROOT/notify/StreamLayout.cpp" -o "$FUZZER"

if command -v python3 >/dev/null 2>&1; then
  rm -rf "$WORK/generated"
  python3 "$HERE/make-corpus.py" "$WORK/generated/corpus" "$WORK/generated/corpus.expected"
  if ! diff -r "$HERE/corpus" "$WORK/generated/corpus" >/dev/null ||
     ! diff "$HERE/corpus.expected" "$WORK/generated/corpus.expected" >/dev/null; then
    log "fuzz/corpus or fuzz/corpus.expected differs from what fuzz/make-corpus.py writes"
    exit 1
  fi
else
  log "python3 not found: corpus not compared with its generator"
fi

# Inputs named one by one are run once each; nothing is written anywhere.
shopt -s nullglob
inputs=("$HERE"/corpus/* "$HERE"/regressions/*)
shopt -u nullglob
log "replaying ${#inputs[@]} checked-in inputs"
"$FUZZER" -runs=1 "${inputs[@]}" >"$WORK/replay.log" 2>&1 || {
  cat "$WORK/replay.log" >&2
  log "a checked-in input fails"
  exit 1
}

cp "$HERE"/corpus/* "$WORK/corpus/"
log "fuzzing for $DURATION s on $WORK/corpus ($(ls "$WORK/corpus" | wc -l) inputs to start)"
rc=0
"$FUZZER" -max_total_time="$DURATION" -timeout=10 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$WORK/findings/" "$WORK/corpus" >"$WORK/fuzz.log" 2>&1 || rc=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/fuzz.log" | tail -1)
findings=$(find "$WORK/findings" -type f | wc -l)
if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
  tail -60 "$WORK/fuzz.log" >&2
  log "finding(s) in $WORK/findings (exit $rc)"
  exit 1
fi
echo "stream fuzzer: ${executions:-?} executions in $DURATION s, corpus $(ls "$WORK/corpus" | wc -l) inputs, no findings"
