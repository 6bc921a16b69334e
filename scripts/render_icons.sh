#!/usr/bin/env bash
# Renders resources/icons/larkmoor.svg into the PNG sizes desktops look for, with headless
# Chromium (its SVG renderer is the faithful one). Run after changing the mark; the PNGs are kept
# in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
svg="file://$PWD/resources/icons/larkmoor.svg"
for size in 16 32 48 64 128 256 512; do
  printf '<html><body style="margin:0"><img src="%s" style="width:%dpx;height:%dpx;display:block"></body></html>' \
    "$svg" "$size" "$size" > "$work/mark.html"
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/profile" --hide-scrollbars \
    --default-background-color=00000000 --force-device-scale-factor=1 --window-size="$size,$size" \
    --screenshot="resources/icons/larkmoor-$size.png" "file://$work/mark.html" >/dev/null 2>&1
done
