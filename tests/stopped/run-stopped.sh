#!/usr/bin/env bash
# run-stopped.sh <build dir> <prefix name> <talvorn-script.exe> <Checks.vbs> <stopped.vbs>
#
# Runs stopped.vbs in a Wine session of its own and plays the OPC server
# that stops answering: when the script says it is ready (a marker file),
# the simulation server of this session gets SIGSTOP; when the script has
# made its checks on the stopped server, it gets SIGCONT. The server is
# found by its Wine prefix in its environment, so no other session's
# process is touched. Passes when the script exits 0.
set -uo pipefail
BUILD=$1
NAME=$2
HOST=$3
CHECKS=$4
SCRIPT=$5
export WINEPREFIX="$BUILD/$NAME"
export WINEARCH=win32
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/own-prefix.sh"
MARKS="$BUILD/$NAME-marks"
SIM_PID=""

finish() {
  [ -n "$SIM_PID" ] && kill -CONT "$SIM_PID" 2>/dev/null
  wineserver -k 2>/dev/null || true
}
trap finish EXIT

make_own_prefix
wineserver -k 2>/dev/null || true
wine "$BUILD/bin/talvorn-register.exe" install --dll "$(winepath -w "$BUILD/bin/TALVORN.dll")" \
  --proxy "$(winepath -w "$BUILD/bin/opcproxy.dll")" --local-server "$(winepath -w "$BUILD/bin/talvorn-sim.exe")" \
  >/dev/null || { echo "run-stopped: registration failed"; exit 1; }
wine regsvr32 /s "$(winepath -w "$BUILD/bin/TalvornScript.dll")" || { echo "run-stopped: companion registration failed"; exit 1; }

rm -rf "$MARKS"
mkdir -p "$MARKS"

# The simulation server of this prefix's session.
find_sim() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qi 'talvorn-sim' || continue
    basename "$p"
    return 0
  done
  return 1
}

# Waits up to $2 seconds for marker $1, while the script runs.
wait_mark() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -f "$MARKS/$1" ] && return 0
    kill -0 "$SCRIPT_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

wine "$HOST" --timeout 200 --include "$(winepath -w "$CHECKS")" "$(winepath -w "$SCRIPT")" "$(winepath -w "$MARKS")" &
SCRIPT_PID=$!

if wait_mark ready 90; then
  SIM_PID=$(find_sim) || SIM_PID=""
  if [ -z "$SIM_PID" ]; then
    echo "run-stopped: no simulation server process found for $WINEPREFIX"
  else
    kill -STOP "$SIM_PID"
    echo "run-stopped: simulation server $SIM_PID stopped"
  fi
  touch "$MARKS/stopped"
  if wait_mark checked 150; then
    [ -n "$SIM_PID" ] && kill -CONT "$SIM_PID" && echo "run-stopped: simulation server $SIM_PID resumed"
    touch "$MARKS/resumed"
  fi
fi
rc=0
wait "$SCRIPT_PID" || rc=$?
echo "run-stopped: script exit $rc"
exit $rc
