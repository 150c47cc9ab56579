#!/usr/bin/env bash
# Runs a test program in the cross-process tests' own Wine prefix
# ($BUILD/wineprefix-crossproc, made on first use), headless, and ends that
# prefix's wineserver before and after, so no host process outlives the run
# and none from an interrupted run serves stale code.
set -euo pipefail
BUILD=$1
shift
export WINEPREFIX="$BUILD/wineprefix-crossproc"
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
wineserver -k 2>/dev/null || true
rc=0
wine "$@" || rc=$?
wineserver -k 2>/dev/null || true
exit $rc
