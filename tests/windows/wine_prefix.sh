#!/usr/bin/env bash
# Makes (or brings up to date) the Wine prefix the Windows build's tests run in. Output goes to a
# file: the Wine server outlives this script and would hold a pipe open.
set -euo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1

test -f "$WINEPREFIX/system.reg"
