#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the installed program headless from there:
# it must find its schema and interface beside itself (packaged layout) and serve the interface.
# usage: installed_program_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/larkmoor bin/larkmoor-tool lib/larkmoor/sql/schema.sql lib/larkmoor/frontend/dist/index.html \
         share/applications/larkmoor.desktop share/icons/hicolor/256x256/apps/larkmoor.png \
         share/icons/hicolor/scalable/apps/larkmoor.svg; do
  [ -e "$work/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
# The executables find the bundled ONNX Runtime through their RPATH, not the build tree's.
if readelf -d "$work/prefix/lib/larkmoor/larkmoor" | grep -E 'R(UN)?PATH' | grep -vq '\$ORIGIN'; then
  echo "RPATH is not \$ORIGIN:"; readelf -d "$work/prefix/lib/larkmoor/larkmoor" | grep -E 'R(UN)?PATH'; exit 1
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
HOME="$work/home" PORT="$port" "$work/prefix/bin/larkmoor" --no-window >"$work/out.log" 2>&1 &
pid=$!
# Like any client it shows the access token the program keeps for this user.
token_file="$work/home/.larkmoor/access_token"
for _ in $(seq 1 600); do
  if [ -s "$token_file" ] &&
     curl -sf -H "Authorization: Bearer $(cat "$token_file")" "http://127.0.0.1:$port/" -o "$work/index.html"; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || { echo "the installed program ended:"; cat "$work/out.log"; exit 1; }
  sleep 0.1
done
cmp "$work/index.html" "$work/prefix/lib/larkmoor/frontend/dist/index.html" || { echo "interface not served"; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/settings")
[ "$status" = 401 ] || { echo "a client without the token got $status, not 401"; exit 1; }
grep -q "Schema applied from $work/prefix/lib/larkmoor/sql/schema.sql" "$work/home/.larkmoor/larkmoor.log" || {
  echo "schema not taken from the installed layout:"; cat "$work/home/.larkmoor/larkmoor.log"; exit 1; }
echo "installed program serves its interface"
