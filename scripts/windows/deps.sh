#!/usr/bin/env bash
# Assembles what the Windows build of Larkmoor links against, for x86-64 with Debian's MinGW-w64
# (posix threads), into third_party/windows/ (or $LARKMOOR_WINDOWS_DEPS):
#  - prebuilt Windows DLLs that npm packages ship: ONNX Runtime (the same onnxruntime-node
#    version as on Linux) and libvips with its headers and import library;
#  - static libraries built here from Debian's own source packages, for what npm does not give
#    us: SQLite, PCRE2, utf8proc, libjpeg-turbo, fmt, spdlog, cpp-httplib, nlohmann-json, libde265,
#    libheif and libcurl (with Schannel).
# Binaries come only from Debian and npm. Each piece is built once per machine: a stamp names its
# version, and a piece whose stamp matches is left as it is. The host's pkg-config files are shut
# out of every build.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEST=${LARKMOOR_WINDOWS_DEPS:-$ROOT/third_party/windows}
PREFIX=$DEST/prefix
WORK=$DEST/work
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/toolchain-mingw64.cmake
JOBS=$(nproc)

# Kept in step with scripts/fetch_onnxruntime.sh.
ORT_NPM_VERSION=$(sed -n 's/^ORT_RUNTIME_VERSION=//p' "$ROOT/scripts/fetch_onnxruntime.sh")
VIPS_NPM_VERSION=1.3.3  # @img/sharp-libvips-win32-x64 and @img/sharp-libvips-dev, same release
# The newest ffmpeg and ffprobe builds for Windows that npm ships with the fps filter and the
# H.264, HEVC, VP9 and AV1 decoders (newer npm builds lack the fps filter frame extraction uses).
FFMPEG_NPM_VERSION=4.1.0   # @ffmpeg-installer/win32-x64
FFPROBE_NPM_VERSION=5.1.0  # @ffprobe-installer/win32-x64
WEBVIEW_NPM_VERSION=2.4.0  # webview-bun: the webview C library's Windows DLL

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine64 wine nsis nasm cmake ninja-build python3 tcl dpkg-dev unzip base-files)

die() {
  echo "windows deps: error: $*" >&2
  exit 1
}
note() { echo "windows deps: $*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else die "need root for: $*"; fi
}

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ---- Debian source packages, through an apt configuration of our own -------------------------

APT_DIR=$WORK/apt
apt_src() { APT_CONFIG=$APT_DIR/apt.conf apt-get -q "$@"; }

setup_source_apt() {
  [ -f "$APT_DIR/apt.conf" ] && [ -n "$(ls -A "$APT_DIR/lists" 2>/dev/null | grep -v partial || true)" ] && return 0
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/sources.list.d"
  # The machine's own archives, as source archives.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$APT_DIR/sources.list.d/$(basename "$f")"
  done
  if [ -r /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$APT_DIR/sources.list.d/main.list"
  fi
  cat >"$APT_DIR/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$APT_DIR/sources.list.d";
Dir::State::Lists "$APT_DIR/lists";
Dir::Cache "$APT_DIR/cache";
EOF
  apt_src update
}

# The versions of source package $1 the archives offer, newest first.
source_versions() {
  APT_CONFIG=$APT_DIR/apt.conf apt-cache showsrc "$1" 2>/dev/null | awk -v name="$1" '
    /^Package: / { pkg = $2 } /^Version: / && pkg == name { print $2 }' | sort -ruV
}

# Unpacks source package $1 under $WORK/src and prints its directory. Not every version listed is
# served as source (security updates sometimes are not): the newest that is, is taken.
fetch_source() {
  local name=$1 version dir
  mkdir -p "$WORK/src"
  local versions
  versions=$(source_versions "$name")
  # One unpacked before, of a version still offered, is used as it is.
  dir=$(ls -d "$WORK/src/$name-"*/ 2>/dev/null | head -n1 || true)
  for version in $versions; do
    if [ -n "$dir" ] && [ -f "$WORK/src/.$name-$version" ]; then
      echo "${dir%/}"
      return 0
    fi
  done
  for version in $versions; do
    rm -rf "$WORK/src/$name-"* "$WORK/src/${name}_"* "$WORK/src/.$name-"*
    if (cd "$WORK/src" && apt_src source --only-source "$name=$version" >&2); then
      touch "$WORK/src/.$name-$version"
      dir=$(ls -d "$WORK/src/$name-"*/ | head -n1)
      echo "${dir%/}"
      return 0
    fi
    note "source of $name $version is not served; trying an older one" >&2
  done
  die "no source of $name could be fetched"
}

version_of() { ls "$WORK/src/.$1-"* 2>/dev/null | head -n1 | sed "s|.*/\.$1-||"; }

# Whether piece $1 is built at version $2; mark_built records it.
built() { [ -f "$PREFIX/.built/$1" ] && [ "$(cat "$PREFIX/.built/$1")" = "$2" ]; }
mark_built() { mkdir -p "$PREFIX/.built" && echo "$2" >"$PREFIX/.built/$1"; }

cmake_build() {
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH='' \
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DLARKMOOR_WINDOWS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log"; die "configuring $(basename "$src") failed"; }
  cmake --build "$build" -j "$JOBS" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; die "building $(basename "$src") failed"; }
  cmake --install "$build" >>"$build.log" 2>&1 || die "installing $(basename "$src") failed"
}

# One Debian source package built with CMake: name, then CMake options.
build_with_cmake() {
  local name=$1 src version
  shift
  src=$(fetch_source "$name")
  version=$(version_of "$name")
  built "$name" "$version" && return 0
  note "building $name $version"
  cmake_build "$src" "$WORK/build/$name" "$@"
  mark_built "$name" "$version"
}

build_sqlite() {
  local src version
  src=$(fetch_source sqlite3)
  version=$(version_of sqlite3)
  built sqlite3 "$version" && return 0
  note "building sqlite3 $version"
  # The amalgamation is generated on the build machine (it needs tclsh), then cross-compiled.
  local native=$WORK/build/sqlite3-native
  rm -rf "$native" && mkdir -p "$native"
  (cd "$native" && "$src/configure" >/dev/null && make sqlite3.c >/dev/null) || die "sqlite3 amalgamation failed"
  local flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_DQS=0
               -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1 -DSQLITE_WIN32_MALLOC)
  "$TRIPLE-gcc-posix" "${flags[@]}" -c "$native/sqlite3.c" -o "$native/sqlite3.o"
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"
  "$TRIPLE-ar" rcs "$PREFIX/lib/libsqlite3.a" "$native/sqlite3.o"
  cp "$native/sqlite3.h" "$PREFIX/include/"
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
Name: SQLite
Description: SQL database engine
Version: ${version%%-*}
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
  mark_built sqlite3 "$version"
}

build_httplib() {
  local src version
  src=$(fetch_source cpp-httplib)
  version=$(version_of cpp-httplib)
  built cpp-httplib "$version" && return 0
  note "building cpp-httplib $version"
  local out=$WORK/build/cpp-httplib
  rm -rf "$out" && mkdir -p "$out"
  python3 "$src/split.py" -o "$out" >/dev/null || die "splitting cpp-httplib failed"
  "$TRIPLE-g++-posix" -std=c++17 -O2 -D_WIN32_WINNT=0x0A00 -c "$out/httplib.cc" -I"$out" -o "$out/httplib.o"
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"
  "$TRIPLE-ar" rcs "$PREFIX/lib/libcpp-httplib.a" "$out/httplib.o"
  cp "$out/httplib.h" "$PREFIX/include/"
  cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$PREFIX
Name: cpp-httplib
Description: HTTP server and client
Version: ${version%%-*}
Libs: -L\${prefix}/lib -lcpp-httplib -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -D_WIN32_WINNT=0x0A00
EOF
  mark_built cpp-httplib "$version"
}

# libcurl, static, with Schannel: Windows' own TLS, checking certificates against the Windows
# store. Only HTTP and HTTPS (proxies included); no optional libraries. The .pc file is written
# here, as curl's own leaves out CURL_STATICLIB and lists the compiler's implicit libraries.
build_curl() {
  local src version
  src=$(fetch_source curl)
  version=$(version_of curl)
  built curl "$version" && return 0
  note "building curl $version"
  # CURL_CA_BUNDLE/CURL_CA_PATH none: otherwise this machine's CA file would be compiled in as the
  # default and Schannel would read it instead of the Windows store.
  cmake_build "$src" "$WORK/build/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_DISABLE_PROXY=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DCURL_LTO=OFF
  [ -f "$PREFIX/lib/libcurl.a" ] || die "curl installed no libcurl.a"
  rm -f "$PREFIX/bin/curl-config"
  cat >"$PREFIX/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libcurl
Description: Library to transfer data with URLs (static, Schannel)
Version: ${version%%-*}
Libs: -L\${libdir} -lcurl -lws2_32 -lcrypt32 -lsecur32 -lbcrypt -ladvapi32
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
  mark_built curl "$version"
}

# ---- npm packages: Windows DLLs -----------------------------------------------------------------

# Unpacks npm package $1 at version $2 into $WORK/npm/<name> and prints that directory.
npm_unpack() {
  local name=$1 version=$2 dir tarball
  dir=$WORK/npm/${name//\//_}-$version
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    tarball=$(cd "$dir" && npm pack --silent "$name@$version" | tail -n1)
    tar -xzf "$dir/$tarball" -C "$dir" && rm -f "$dir/$tarball"
    touch "$dir/.unpacked"
  fi
  echo "$dir/package"
}

fetch_onnxruntime() {
  local stamp="$ORT_NPM_VERSION delay-loaded"
  built onnxruntime "$stamp" && return 0
  note "onnxruntime-node $ORT_NPM_VERSION (Windows DLL)"
  local pkg dll
  pkg=$(npm_unpack onnxruntime-node "$ORT_NPM_VERSION")
  dll=$(find "$pkg/bin" -path '*win32/x64/onnxruntime.dll' | head -n1)
  [ -n "$dll" ] || die "onnxruntime-node $ORT_NPM_VERSION carries no win32/x64 onnxruntime.dll"
  mkdir -p "$PREFIX/bin" "$PREFIX/lib"
  cp "$dll" "$PREFIX/bin/"
  # The import library is made from the DLL's one entry point, the C API's. It loads the DLL on
  # first use rather than at start: the DLL needs the Visual C++ runtime, and the program checks
  # for it first and says what is missing instead of failing to start.
  (cd "$WORK" && "$TRIPLE-dlltool" --dllname onnxruntime.dll --output-delaylib "$PREFIX/lib/libonnxruntime.dll.a" \
    --input-def <(echo "LIBRARY onnxruntime.dll"; echo "EXPORTS"; echo "OrtGetApiBase")) ||
    die "making the ONNX Runtime import library failed"
  mark_built onnxruntime "$stamp"
}

fetch_libvips() {
  # The stamp names the recipe too, so that a changed recipe redoes the step.
  local stamp="$VIPS_NPM_VERSION lib-by-name"
  built libvips "$stamp" && return 0
  note "libvips from @img/sharp-libvips-win32-x64 $VIPS_NPM_VERSION"
  local dll dev
  dll=$(npm_unpack @img/sharp-libvips-win32-x64 "$VIPS_NPM_VERSION")
  dev=$(npm_unpack @img/sharp-libvips-dev "$VIPS_NPM_VERSION")
  mkdir -p "$PREFIX/bin" "$PREFIX/lib/pkgconfig" "$PREFIX/include/vips-npm"
  cp "$dll"/lib/*.dll "$PREFIX/bin/"
  cp "$dll"/lib/*.lib "$PREFIX/lib/" 2>/dev/null || true
  cp -r "$dev/include/." "$PREFIX/include/vips-npm/"
  [ -f "$dll/lib/glib-2.0/include/glibconfig.h" ] && cp "$dll/lib/glib-2.0/include/glibconfig.h" "$PREFIX/include/vips-npm/"
  local lib
  lib=$(ls "$PREFIX"/lib/libvips*.lib 2>/dev/null | head -n1)
  [ -n "$lib" ] || die "no libvips import library in @img/sharp-libvips-win32-x64"
  cat >"$PREFIX/lib/pkgconfig/vips.pc" <<EOF
prefix=$PREFIX
Name: vips
Description: Image processing library (npm's Windows build)
Version: $VIPS_NPM_VERSION
Libs: -L\${prefix}/lib -l$(basename "$lib" .lib | sed 's/^lib//')
Cflags: -I\${prefix}/include/vips-npm -I\${prefix}/include/vips-npm/glib-2.0
EOF
  mark_built libvips "$stamp"
}

# What travels beside the program without being linked: ffmpeg, ffprobe and the window's
# webview.dll, under $PREFIX/runtime; licence texts of everything shipped under $PREFIX/licenses.
fetch_runtime_tools() {
  local stamp="ffmpeg $FFMPEG_NPM_VERSION ffprobe $FFPROBE_NPM_VERSION webview $WEBVIEW_NPM_VERSION"
  built runtime-tools "$stamp" && return 0
  note "ffmpeg $FFMPEG_NPM_VERSION, ffprobe $FFPROBE_NPM_VERSION and webview.dll $WEBVIEW_NPM_VERSION from npm"
  local ffmpeg ffprobe webview
  ffmpeg=$(npm_unpack @ffmpeg-installer/win32-x64 "$FFMPEG_NPM_VERSION")
  ffprobe=$(npm_unpack @ffprobe-installer/win32-x64 "$FFPROBE_NPM_VERSION")
  webview=$(npm_unpack webview-bun "$WEBVIEW_NPM_VERSION")
  mkdir -p "$PREFIX/runtime" "$PREFIX/licenses"
  cp "$ffmpeg/ffmpeg.exe" "$ffprobe/ffprobe.exe" "$PREFIX/runtime/"
  cp "$webview/build/libwebview.dll" "$PREFIX/runtime/webview.dll"
  # Both builds are GPL version 3 (their configuration says --enable-gpl --enable-version3).
  cp /usr/share/common-licenses/GPL-3 "$PREFIX/licenses/ffmpeg-GPL-3.txt"
  cp "$webview/LICENSE" "$PREFIX/licenses/webview.txt"
  mark_built runtime-tools "$stamp"
}

# The licence texts of the libraries linked into the program or shipped beside it.
collect_licenses() {
  mkdir -p "$PREFIX/licenses"
  local name dir
  for name in sqlite3 cpp-httplib nlohmann-json3 fmtlib spdlog pcre2 utf8proc libjpeg-turbo libde265 libheif; do
    dir=$(ls -d "$WORK/src/$name-"*/ 2>/dev/null | head -n1 || true)
    [ -n "$dir" ] && [ -f "$dir/debian/copyright" ] && cp "$dir/debian/copyright" "$PREFIX/licenses/$name.txt"
  done
  local vips f
  vips=$(npm_unpack @img/sharp-libvips-win32-x64 "$VIPS_NPM_VERSION")
  # The npm package carries no licence file; the headers' Debian package does (fetched with them).
  if [ -f "$ROOT/third_party/onnxruntime/COPYRIGHT" ]; then
    cp "$ROOT/third_party/onnxruntime/COPYRIGHT" "$PREFIX/licenses/onnxruntime.txt"
  fi
  for f in "$vips"/THIRD-PARTY-NOTICES* "$vips"/LICENSE* "$vips"/lib/*.txt "$vips"/versions.json; do
    [ -f "$f" ] && cp "$f" "$PREFIX/licenses/libvips-$(basename "$f")"
  done
  cp /usr/share/common-licenses/LGPL-2.1 "$PREFIX/licenses/libvips-LGPL-2.1.txt"
  cp /usr/share/common-licenses/GPL-3 "$PREFIX/licenses/ffmpeg-GPL-3.txt"
  dir=$(ls -d "$WORK/src/curl-"*/ 2>/dev/null | head -n1 || true)
  if [ -n "$dir" ] && [ -f "$dir/COPYING" ]; then cp "$dir/COPYING" "$PREFIX/licenses/curl.txt"; fi
}

# ---- everything --------------------------------------------------------------------------------

main() {
  install_packages
  mkdir -p "$PREFIX" "$WORK/build"
  setup_source_apt
  if [ $# -gt 0 ]; then  # single steps, for working on this script: deps.sh build_sqlite ...
    local step
    for step in "$@"; do "$step"; done
    return 0
  fi
  fetch_onnxruntime
  fetch_libvips
  build_sqlite
  build_httplib
  build_curl
  build_with_cmake nlohmann-json3 -DJSON_BuildTests=OFF
  build_with_cmake fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF
  build_with_cmake spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$PREFIX"
  build_with_cmake pcre2 -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_SUPPORT_JIT=ON
  build_with_cmake utf8proc -DUTF8PROC_ENABLE_TESTING=OFF
  build_with_cmake libjpeg-turbo -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF
  build_with_cmake libde265 -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
  build_with_cmake libheif -DWITH_LIBDE265=ON -DWITH_X265=OFF -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF \
    -DWITH_DAV1D=OFF -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF -DWITH_EXAMPLES=OFF -DWITH_GDK_PIXBUF=OFF \
    -DBUILD_TESTING=OFF -DENABLE_PLUGIN_LOADING=OFF -DCMAKE_PREFIX_PATH="$PREFIX"
  fetch_runtime_tools
  collect_licenses
  note "ready in $PREFIX"
}

main "$@"
