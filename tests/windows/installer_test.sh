#!/usr/bin/env bash
# The Windows installer under Wine: a silent per-user install, the installed program serving its
# interface, the Start-menu entry, and a silent uninstall that keeps the user's library.
# usage: installer_test.sh WINDOWS_BUILD_DIR WINE_PREFIX VERSION
set -euo pipefail
BUILD=$1
export WINEPREFIX=$2 WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
VERSION=$3
SETUP=$BUILD/Larkmoor-$VERSION-setup.exe
export WINEPATH="Z:${BUILD//\//\\}\\tests\\windows\\stubs"
fail() { echo "installer test: $*" >&2; exit 1; }

[ -f "$SETUP" ] || fail "no installer at $SETUP"
USER_DIR=$(ls -d "$WINEPREFIX"/drive_c/users/*/ | grep -v /Public/ | head -n1)
INSTALLED=$USER_DIR/AppData/Local/Programs/Larkmoor
LIBRARY=$USER_DIR/.larkmoor
rm -rf "$INSTALLED"

wine "$SETUP" /S >/dev/null 2>&1 || fail "the installer failed"
[ -f "$INSTALLED/larkmoor.exe" ] || fail "larkmoor.exe is not in $INSTALLED"
[ -f "$INSTALLED/ffmpeg/ffmpeg.exe" ] && [ -f "$INSTALLED/onnxruntime.dll" ] || fail "the bundle is incomplete"
[ -f "$USER_DIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Larkmoor.lnk" ] || fail "no Start-menu entry"

# The installed program, in its own profile, serves the interface.
PROFILE=$(mktemp -d)
trap 'rm -rf "$PROFILE"' EXIT
PORT=$((20000 + RANDOM % 20000))
MARKER="LARKMOOR_TEST_INSTANCE=installer-$$"
env "$MARKER" PORT=$PORT wine "$BUILD/tests/windows/profile_launcher.exe" "Z:${PROFILE//\//\\}" \
  "C:\\users\\$(basename "$USER_DIR")\\AppData\\Local\\Programs\\Larkmoor\\larkmoor.exe" --no-window \
  >/dev/null 2>&1 &
LAUNCHER=$!
# Like any client it shows the access token the program keeps in the profile's data directory.
TOKEN_FILE=$PROFILE/.larkmoor/access_token
page=""
for _ in $(seq 1 120); do
  if [ -s "$TOKEN_FILE" ]; then
    page=$(curl -sf -m 2 -H "Authorization: Bearer $(tr -d '\r\n' <"$TOKEN_FILE")" "http://127.0.0.1:$PORT/" || true)
  fi
  [ -n "$page" ] && break
  sleep 0.5
done
unauthorised=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/settings" || true)
# The program itself, not the launcher (whose command line names it too).
program=$(grep -l -a "$MARKER" /proc/[0-9]*/environ 2>/dev/null | xargs -r -n1 dirname | while read -r d; do
  cmdline=$(tr '\0' ' ' <"$d/cmdline")
  case $cmdline in *profile_launcher*) ;; *'Larkmoor\larkmoor.exe'*) basename "$d" ;; esac
done | head -n1 || true)
[ -n "$program" ] || fail "the installed program's process was not found"
kill -INT "$program"
wait "$LAUNCHER" || fail "the installed program did not end cleanly"
grep -q '<div id="app"' <<<"$page" || grep -qi '<html' <<<"$page" || fail "the installed program served no interface"
[ "$unauthorised" = 401 ] || fail "a client without the token got '$unauthorised', not 401"

# Uninstalling keeps the library unless asked; _?= runs the uninstaller in place, to its end.
mkdir -p "$LIBRARY" && echo kept >"$LIBRARY/marker"
wine "$INSTALLED/Uninstall.exe" /S "_?=C:\\users\\$(basename "$USER_DIR")\\AppData\\Local\\Programs\\Larkmoor" >/dev/null 2>&1 ||
  fail "the uninstaller failed"
[ ! -f "$INSTALLED/larkmoor.exe" ] || fail "the program is still installed"
[ -f "$LIBRARY/marker" ] || fail "the uninstaller removed the library"
rm -rf "$LIBRARY" "$INSTALLED"
echo "installer test: passed"
