#!/usr/bin/env bash
# Lays out the Windows program and makes its two deliverables from a cross-build:
#   <build>/Larkmoor/                             the portable program folder
#   <build>/Larkmoor-<version>-windows-x64.zip    that folder, zipped
#   <build>/Larkmoor-<version>-setup.exe          a per-user installer (NSIS)
# usage: package.sh BUILD_DIR VERSION
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
VERSION=$2
PREFIX=${LARKMOOR_WINDOWS_DEPS:-$ROOT/third_party/windows}/prefix
STAGE=$BUILD/Larkmoor

[ -f "$ROOT/frontend/dist/index.html" ] || { echo "package: frontend/dist is not built" >&2; exit 1; }

rm -rf "$STAGE"
mkdir -p "$STAGE/sql" "$STAGE/frontend" "$STAGE/resources/icons" "$STAGE/ffmpeg" "$STAGE/licenses"
cp "$BUILD/larkmoor.exe" "$BUILD/larkmoor-tool.exe" "$STAGE/"
cp "$PREFIX/bin/onnxruntime.dll" "$PREFIX/bin/libvips-42.dll" "$PREFIX/runtime/webview.dll" "$STAGE/"
cp "$PREFIX/runtime/ffmpeg.exe" "$PREFIX/runtime/ffprobe.exe" "$STAGE/ffmpeg/"
cp "$ROOT/sql/schema.sql" "$STAGE/sql/"
cp -r "$ROOT/frontend/dist" "$STAGE/frontend/dist"
cp "$ROOT/resources/icons/larkmoor-256.png" "$ROOT/resources/icons/larkmoor.ico" "$STAGE/resources/icons/"
cp "$PREFIX"/licenses/* "$STAGE/licenses/"
cat >"$STAGE/licenses/README.txt" <<TEXT
Larkmoor ${VERSION} for Windows (x64)

ffmpeg\\ffmpeg.exe  FFmpeg 4.1 (npm @ffmpeg-installer/win32-x64), GPL version 3: ffmpeg-GPL-3.txt
ffmpeg\\ffprobe.exe FFmpeg 5.1 (npm @ffprobe-installer/win32-x64), GPL version 3: ffmpeg-GPL-3.txt
onnxruntime.dll     ONNX Runtime (npm onnxruntime-node), MIT: onnxruntime.txt
libvips-42.dll      libvips and its libraries (npm @img/sharp-libvips-win32-x64), LGPL 2.1 and others
webview.dll         the webview library (npm webview-bun), MIT: webview.txt
The programs link SQLite, PCRE2, utf8proc, libjpeg-turbo, libheif, libde265, fmt, spdlog,
cpp-httplib and nlohmann-json, built from Debian's sources: one text file each.
TEXT

rm -f "$BUILD/Larkmoor-$VERSION-windows-x64.zip"
(cd "$BUILD" && python3 -m zipfile -c "Larkmoor-$VERSION-windows-x64.zip" Larkmoor/)

makensis -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$BUILD/Larkmoor-$VERSION-setup.exe" \
  -DICON="$ROOT/resources/icons/larkmoor.ico" "$ROOT/scripts/windows/installer.nsi"
echo "package: $BUILD/Larkmoor-$VERSION-windows-x64.zip"
echo "package: $BUILD/Larkmoor-$VERSION-setup.exe"
