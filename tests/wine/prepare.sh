#!/usr/bin/env bash
# Before the Wine tests: makes the Wine prefix in the Windows build tree
# (once, about 15 s, without network) and starts a wine server that stays
# until the tests' clean-up stops it (wineserver -k), so that each program
# starts quickly. Nothing to do without a Windows build (the tests skip).
set -euo pipefail
build=$1
[ -f "$build/kelvra-sync-server.exe" ] || exit 0
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
fi
/usr/lib/wine/wineserver -p > /dev/null 2>&1 < /dev/null &
