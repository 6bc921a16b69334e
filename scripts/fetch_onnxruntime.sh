#!/usr/bin/env bash
# Puts ONNX Runtime's C/C++ headers and shared library under third_party/onnxruntime/.
#
# Debian 12 packages no ONNX Runtime, so:
#  - the headers come from Debian 13's libonnxruntime-dev, downloaded through a throw-away apt
#    configuration and unpacked with dpkg-deb (never installed: the machine stays on its release);
#  - the library comes from the onnxruntime-node npm package, whose Linux build needs only
#    glibc >= 2.28.
# The C API is versioned and a runtime serves every older API version, so the older headers drive
# the newer library.
#
# Idempotent: returns at once when the stamp says the expected versions are already in place.
set -euo pipefail

ORT_RUNTIME_VERSION=1.30.0
ORT_NPM_PACKAGE=onnxruntime-node
HEADERS_SUITE=trixie
HEADERS_PACKAGE=libonnxruntime-dev
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEST=$ROOT/third_party/onnxruntime
STAMP=$DEST/.fetched

die() {
  echo "fetch_onnxruntime: error: $*" >&2
  exit 1
}
note() { echo "fetch_onnxruntime: $*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "need root for: $* (run as root or install sudo)"
  fi
}

already_fetched() {
  [ -f "$STAMP" ] &&
    grep -qx "runtime=$ORT_RUNTIME_VERSION" "$STAMP" &&
    grep -qx "headers_suite=$HEADERS_SUITE" "$STAMP" &&
    [ -f "$DEST/include/onnxruntime_cxx_api.h" ] &&
    [ -f "$DEST/lib/libonnxruntime.so.1" ] &&
    [ -L "$DEST/lib/libonnxruntime.so" ]
}

if already_fetched; then
  exit 0
fi

for tool in apt-get dpkg-deb npm tar; do
  command -v "$tool" >/dev/null || die "'$tool' not found; run scripts/install_deps.sh first"
done
[ -r "$KEYRING" ] || die "$KEYRING is missing; install the debian-archive-keyring package"

case "$(dpkg --print-architecture)" in
  amd64) NPM_ARCH=x64 ;;
  arm64) NPM_ARCH=arm64 ;;
  *) die "no prebuilt ONNX Runtime for architecture $(dpkg --print-architecture)" ;;
esac

# The main Debian archive this machine already uses (not -security, -updates or third parties):
# the stanza or line that carries the machine's own release as a suite.
debian_archive_uri() {
  local codename
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -r "$f" ] || continue
      awk -v release="$codename" '
        function flush(   n, i, s, u) {
          if (uris != "" && (" " types " ") ~ / deb / && tolower(enabled) !~ /^(no|false)$/) {
            n = split(suites, s, " ")
            for (i = 1; i <= n; i++)
              if (s[i] == release) { split(uris, u, " "); print u[1]; break }
          }
          types = uris = suites = enabled = key = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (key == "uris") uris = uris " " $0; else if (key == "suites") suites = suites " " $0; next }
        {
          key = tolower(substr($0, 1, index($0, ":") - 1))
          value = substr($0, index($0, ":") + 1)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") { enabled = value; gsub(/[ \t]/, "", enabled) }
        }
        END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -r "$f" ] || continue
      awk -v release="$codename" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == release) print $i
        }' "$f"
    done
  } | { grep -E '^https?://' || true; } | sed -n 1p
}

MIRROR=${DEBIAN_MIRROR:-$(debian_archive_uri)}
[ -n "$MIRROR" ] || die "found no Debian archive URI in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources; set DEBIAN_MIRROR"
note "Debian archive: $MIRROR"

mkdir -p "$ROOT/third_party"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/larkmoor-ort.XXXXXX")
STAGE=$(mktemp -d "$ROOT/third_party/.onnxruntime.XXXXXX")
trap 'rm -rf "$WORK" "$STAGE"' EXIT

# apt's downloader drops to the _apt user when started as root: let it reach our directories.
chmod 0755 "$WORK"
APT_DIR=$WORK/apt
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/empty.d" "$WORK/deb"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$WORK/deb"
fi
echo "deb [signed-by=$KEYRING] $MIRROR $HEADERS_SUITE main" >"$APT_DIR/sources.list"
APT_OPTS=(
  -o "Dir::Etc::sourcelist=$APT_DIR/sources.list"
  -o "Dir::Etc::sourceparts=$APT_DIR/empty.d"
  -o "Dir::Etc::preferences=$APT_DIR/preferences"
  -o "Dir::Etc::preferencesparts=$APT_DIR/empty.d"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "Acquire::Languages=none"
)

# Refreshes only the temporary $HEADERS_SUITE list; signatures are checked against $KEYRING.
SIGNATURE_TROUBLE='NO_PUBKEY|EXPKEYSIG|KEYEXPIRED|not signed|signatures (couldn.t|were invalid)'
update_headers_suite() {
  apt-get "${APT_OPTS[@]}" -q update >"$WORK/apt-update.log" 2>&1 &&
    ! grep -qE "^E: |$SIGNATURE_TROUBLE" "$WORK/apt-update.log"
}

if ! update_headers_suite; then
  if grep -qE "$SIGNATURE_TROUBLE" "$WORK/apt-update.log"; then
    # Older Debian 12 keyrings predate the $HEADERS_SUITE keys; the keyring update is a Debian 12
    # package, so this stays within the machine's own release.
    note "$KEYRING cannot verify $HEADERS_SUITE; upgrading debian-archive-keyring"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --only-upgrade debian-archive-keyring
    update_headers_suite || {
      cat "$WORK/apt-update.log" >&2
      die "the $HEADERS_SUITE archive still fails signature checks with $KEYRING"
    }
  else
    cat "$WORK/apt-update.log" >&2
    die "apt-get update for $HEADERS_SUITE at $MIRROR failed"
  fi
fi

(cd "$WORK/deb" && apt-get "${APT_OPTS[@]}" -q download "$HEADERS_PACKAGE") >"$WORK/apt-download.log" 2>&1 || {
  cat "$WORK/apt-download.log" >&2
  die "could not download $HEADERS_PACKAGE from $HEADERS_SUITE"
}
deb_file=$(find "$WORK/deb" -maxdepth 1 -name "${HEADERS_PACKAGE}_*.deb" | head -n 1)
[ -n "$deb_file" ] || die "apt-get download produced no $HEADERS_PACKAGE .deb"
headers_version=$(dpkg-deb -f "$deb_file" Version)
dpkg-deb -x "$deb_file" "$WORK/deb/root"

header=$(find "$WORK/deb/root/usr/include" -name onnxruntime_cxx_api.h | head -n 1)
[ -n "$header" ] || die "$HEADERS_PACKAGE $headers_version holds no onnxruntime_cxx_api.h"
include_root=$WORK/deb/root/usr/include/onnxruntime
[ -d "$include_root" ] || include_root=$(dirname "$header")
mkdir -p "$STAGE/include" "$STAGE/lib"
cp -a "$include_root/." "$STAGE/include/"
copyright=$WORK/deb/root/usr/share/doc/$HEADERS_PACKAGE/copyright
[ -f "$copyright" ] && cp "$copyright" "$STAGE/COPYRIGHT"
note "headers: $HEADERS_PACKAGE $headers_version ($HEADERS_SUITE)"

# A runtime must be at least as new as the API its headers ask for.
c_header=$(dirname "$header")/onnxruntime_c_api.h
headers_api=$(sed -n 's/^#define ORT_API_VERSION \([0-9]*\).*/\1/p' "$c_header" 2>/dev/null | sed -n 1p)
runtime_api=$(echo "$ORT_RUNTIME_VERSION" | cut -d. -f2)
[ -n "$headers_api" ] || die "cannot read ORT_API_VERSION from $(basename "$c_header")"
[ "$headers_api" -le "$runtime_api" ] ||
  die "headers want C API $headers_api but runtime $ORT_RUNTIME_VERSION offers only $runtime_api"

mkdir -p "$WORK/npm"
tarball=$(cd "$WORK/npm" && npm pack --no-fund --no-audit "$ORT_NPM_PACKAGE@$ORT_RUNTIME_VERSION" 2>"$WORK/npm.log" | tail -n 1) || {
  cat "$WORK/npm.log" >&2
  die "npm pack $ORT_NPM_PACKAGE@$ORT_RUNTIME_VERSION failed"
}
[ -f "$WORK/npm/$tarball" ] || die "npm pack did not produce $tarball"
lib_in_tar="package/bin/napi-v6/linux/$NPM_ARCH"
tar -xzf "$WORK/npm/$tarball" -C "$WORK/npm" --wildcards "$lib_in_tar/libonnxruntime.so.1*" ||
  die "$tarball holds no $lib_in_tar/libonnxruntime.so.1"
cp -a "$WORK/npm/$lib_in_tar"/libonnxruntime.so.1* "$STAGE/lib/"
LC_ALL=C grep -q "VERS_$ORT_RUNTIME_VERSION" "$STAGE/lib/libonnxruntime.so.1" ||
  die "$lib_in_tar/libonnxruntime.so.1 is not ONNX Runtime $ORT_RUNTIME_VERSION"
ln -s libonnxruntime.so.1 "$STAGE/lib/libonnxruntime.so"
note "runtime: $ORT_NPM_PACKAGE $ORT_RUNTIME_VERSION ($NPM_ARCH)"

cat >"$STAGE/.fetched" <<EOF
runtime=$ORT_RUNTIME_VERSION
headers_suite=$HEADERS_SUITE
headers_version=$headers_version
headers_api=$headers_api
EOF
chmod 0755 "$STAGE"
rm -rf "$DEST"
mv "$STAGE" "$DEST"
note "installed in ${DEST#"$ROOT"/}"
