#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6opengl6-dev libgl-dev
    libcurl4-openssl-dev libevent-dev libxml2-dev nlohmann-json3-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format curl iproute2 util-linux xvfb xdotool imagemagick procps
    python3 # reads run reports back with a standard CSV reader in the tests
    time # /usr/bin/time -v for the benchmarks
    clang libclang-rt-14-dev
    llvm # llvm-symbolizer, for sanitizer reports with source lines
    librsvg2-bin desktop-file-utils # icon bitmaps from the SVG; the menu entry's check
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
