#!/usr/bin/env bash
# Installs what building and testing Halvorn and Ostrelle needs on a Debian 12
# machine: Debian's packages, then libnode 18 (Debian's clean route first,
# the unpacked route when the machine's own nodejs blocks it).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prefix="$here/third_party/libnode"
stamp="$prefix/.installed"

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

packages=(
  cmake g++ pkg-config make
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-qpa-plugins libqt6uitools6 libqt6opengl6-dev
  libgl-dev libxkbcommon-dev
  libuv1-dev libglib2.0-dev libxcb1-dev libssl-dev libgtest-dev libgmock-dev
  libbrotli1 libc-ares2 libnghttp2-14 libicu72
  fonts-dejavu-core xvfb xdotool x11-apps x11-utils openbox imagemagick wrk
  desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The compiler's library architecture (Debian's multiarch folder name).
multiarch=$(g++ -print-multiarch)

libnode_ok() {
  [ -e /usr/include/node/node_version.h ] && grep -q 'define NODE_MAJOR_VERSION 18' /usr/include/node/node_version.h \
    && [ -e "/usr/lib/$multiarch/libnode.so.108" ]
}

builtins_ok() {
  [ -e /usr/share/nodejs/acorn/dist/acorn.js ] &&
  [ -e /usr/share/nodejs/acorn-walk/dist/walk.js ] &&
  [ -e /usr/share/nodejs/cjs-module-lexer/lexer.js ] &&
  [ -e /usr/share/nodejs/cjs-module-lexer/dist/lexer.js ] &&
  [ -e /usr/share/nodejs/undici/undici-fetch.js ]
}

if dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q "ok installed" && libnode_ok; then
  echo "setup: libnode-dev from Debian is installed"
  exit 0
fi

if [ -e "$stamp" ] && builtins_ok; then
  echo "setup: unpacked libnode in $prefix"
  exit 0
fi

apt_update
if DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libnode-dev 2>/dev/null && libnode_ok; then
  echo "setup: libnode-dev installed from Debian"
  exit 0
fi

echo "setup: the clean route failed; unpacking libnode into $prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
(cd "$work" && apt-get download -qq libnode108 libnode-dev node-acorn node-cjs-module-lexer node-undici)
rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$prefix"
done
# libnode aborts at start-up without these externalised builtins at their fixed paths.
$SUDO mkdir -p /usr/share/nodejs
for d in acorn acorn-walk cjs-module-lexer undici; do
  if [ ! -e "/usr/share/nodejs/$d" ]; then
    $SUDO cp -a "$prefix/usr/share/nodejs/$d" /usr/share/nodejs/
  fi
done
builtins_ok || { echo "setup: externalised builtins still missing" >&2; exit 1; }
touch "$stamp"
echo "setup: unpacked libnode in $prefix"
