#!/usr/bin/env bash
# wine-fixture.sh <prefix> <win32|win64>
# Prepares Wine for the tests of one Windows build folder: makes its prefix once, of the
# build's architecture (a prefix costs several seconds to create), and starts a wine server
# that stays up between the test executables, so that each start costs a fraction of a second
# instead of several.
set -euo pipefail
export WINEPREFIX=$1 WINEARCH=$2 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # No Mono or Gecko: the tests are console programs, and offering to install them would hang.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init
    wineserver --wait
fi
# The server stays up until it has been idle for 30 seconds, and with it the background
# programs Wine starts (services, devices). They start here, away from the test's output:
# a test's output stays open, and CTest waits for it, as long as a program holds it.
setsid wineserver --persistent=30 </dev/null >/dev/null 2>&1 || true # when one is already up
wineboot </dev/null >/dev/null 2>&1
