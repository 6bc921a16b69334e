#!/usr/bin/env bash
# Makes (or brings up to date) the Wine prefix the Windows build's tests run in. Output goes to a
# file: the Wine server outlives this script and would hold a pipe open.
set -euo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
# Its status is not ours to judge: without Wine's 32-bit half it reports the 32-bit tools it could
# not start, and the 64-bit prefix is complete all the same.
wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1 || true
# The registry reaches the disk when the Wine server ends; a program still running in the prefix
# (left by an interrupted run) keeps it up, which is no reason to wait longer.
timeout 60 wineserver -w </dev/null >>"$WINEPREFIX.log" 2>&1 || true
test -d "$WINEPREFIX/drive_c/windows/system32" || { cat "$WINEPREFIX.log" >&2; exit 1; }
