#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libplist-dev nlohmann-json3-dev liburiparser-dev libcurl4-openssl-dev libssl-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libgtkmm-3.0-dev
  libicu-dev libpcre2-dev libacl1-dev acl uuid-dev libcpp-httplib-dev
  clang libclang-rt-14-dev xvfb xauth x11-utils imagemagick openssl
  e2fsprogs util-linux procps libx11-dev libxtst-dev openbox python3
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
