#!/usr/bin/env bash
# End-to-end run in a real X window: inside a private network namespace (loopback only) it
# starts Xvfb on a free display and zlm-devsim with scenario.json, then zlm-e2e-driver shows
# the real main window there (QT_QPA_PLATFORM=xcb), runs a UDP search, loads device-list.txt,
# filters it with xdotool input, runs a mixed firmware upgrade, opens the About box and takes X
# screenshots with ImageMagick.
#
# Usage: tests/e2e/run-xvfb.sh [BUILD_DIR] [SHOTS_DIR]
#   SHOTS_DIR defaults to docs/screenshots (udp-search.png, family-filter.png, device-list.png,
#   run-in-progress.png, mixed-run.png, about.png).
#   ZLM_E2E_DIVISOR=1 runs with the shipped waits (about 2.5 minutes); the default 20 is the
#   tests' time divisor.
# Not part of ctest: it needs Xvfb, xdotool and ImageMagick (scripts/install-deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${ZLM_E2E_INSIDE:-}" != 1 ]; then
    build=$(cd "${1:-${ZLM_BUILD_DIR:-$root/build}}" && pwd)
    shots=${2:-$root/docs/screenshots}
    mkdir -p "$shots"
    shots=$(cd "$shots" && pwd)
    cmake --build "$build" --target zlm-e2e-driver zlm-devsim >/dev/null
    unshare_args=(--net)
    [ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
    exec unshare "${unshare_args[@]}" -- env ZLM_E2E_INSIDE=1 bash "$0" "$build" "$shots"
fi

build=$1
shots=$2
ip link set lo up
work=$(mktemp -d)
xvfb_pid=
sim_pid=
cleanup() {
    for pid in $sim_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(tr -d '[:space:]' <"$work/display")
echo "Xvfb on display $DISPLAY"

# The simulator answers UDP searches on 127.0.0.1:9999, the target every search of the window asks;
# the namespace is new, so the port is free.
"$build/bin/zlm-devsim" --scenario "$here/scenario.json" >"$work/devsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^ready ' "$work/devsim.out" && break
    sleep 0.1
done
grep '^ready ' "$work/devsim.out" || { echo "zlm-devsim did not get ready:"; cat "$work/devsim.out"; exit 1; }
grep -q '^ready .* udp=127\.0\.0\.1:9999' "$work/devsim.out" ||
    { echo "zlm-devsim does not answer searches on 127.0.0.1:9999"; exit 1; }

export QT_QPA_PLATFORM=xcb
"$build/bin/zlm-e2e-driver" --list "$here/device-list.txt" --shots "$shots" --divisor "${ZLM_E2E_DIVISOR:-20}"
for shot in udp-search family-filter device-list run-in-progress mixed-run about; do
    ls -l "$shots/$shot.png"
done
