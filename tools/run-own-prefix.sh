#!/usr/bin/env bash
# run-own-prefix.sh <build dir> <prefix name> <program> [args...]
# Runs a test program in a Wine prefix of its own inside the build tree
# ($BUILD/<prefix name>, made on first use), headless. The prefix's
# wineserver is ended before (a server process left by an interrupted run
# would serve stale code) and after (none outlives the run): a local server
# that ends poisons later activations in its Wine session, which must not
# reach the other test programs.
set -euo pipefail
BUILD=$1
NAME=$2
shift 2
export WINEPREFIX="$BUILD/$NAME"
# The x64 build's tests run in a win64 prefix: ./run sets WINEARCH for them.
export WINEARCH=${WINEARCH:-win32}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
source "$(dirname "${BASH_SOURCE[0]}")/own-prefix.sh"
make_own_prefix
wineserver -k 2>/dev/null || true
rc=0
wine "$@" || rc=$?
wineserver -k 2>/dev/null || true
exit $rc
