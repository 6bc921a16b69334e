#!/usr/bin/env bash
# The Windows build under Wine against the Linux build, in the same run: search over 100 000
# vectors (the kernel each chose must be the same) and decoding plus preprocessing of 1 MP JPEGs.
# usage: windows_compare.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
LINUX=$(cd "$1" && pwd)
WINDOWS=$(cd "$2" && pwd)
export WINEPREFIX=${WINEPREFIX:-$LINUX/wine-prefix} WINEDEBUG=-all LANG=C.UTF-8
export WINEPATH="Z:${WINDOWS//\//\\}\\tests\\windows\\stubs;Z:${WINDOWS//\//\\}\\Larkmoor"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
linux=$("$LINUX/bench/platform_compare" "$scratch" | tail -n1)
windows=$(wine "$WINDOWS/bench/platform_compare.exe" "Z:${scratch//\//\\}" | tr -d '\r' | tail -n1)
python3 - "$linux" "$windows" <<'PY'
import json, sys
linux, windows = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"kernel: Linux {linux['kernel']}, Windows {windows['kernel']}"
      + ("" if linux['kernel'] == windows['kernel'] else "  (DIFFERENT)"))
for key, what in (("search_ms", "search, 100 000 vectors"), ("jpeg_ms", "decode + preprocess, 1 MP JPEG")):
    print(f"{what}: Linux {linux[key]:.2f} ms, Windows under Wine {windows[key]:.2f} ms, "
          f"ratio {windows[key] / linux[key]:.2f}")
PY
