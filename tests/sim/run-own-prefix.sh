#!/usr/bin/env bash
# Runs a test program in the build's Wine prefix for the simulation-server
# tests (wineprefix-sim, made on first use), headless, and ends that
# prefix's wineserver afterwards so no server process outlives the run.
set -euo pipefail
BUILD=$1
shift
export WINEPREFIX="$BUILD/wineprefix-sim"
export WINEARCH=win32
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.talvorn-ready" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.talvorn-ready"
fi
# A server left from an earlier, interrupted run would serve stale code.
wineserver -k 2>/dev/null || true
rc=0
wine "$@" || rc=$?
wineserver -k 2>/dev/null || true
exit $rc
