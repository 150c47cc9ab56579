# own-prefix.sh: sourced by the scripts that run a test in a Wine prefix of
# its own inside the build tree. make_own_prefix makes $WINEPREFIX on first
# use, headless (null graphics driver, no crash dialog), and marks it ready
# so that a prefix left half made by an interrupted run is made again.
make_own_prefix() {
  [ -f "$WINEPREFIX/.talvorn-ready" ] && return 0
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.talvorn-ready"
}
