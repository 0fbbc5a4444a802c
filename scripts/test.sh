#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite inside a private
# network namespace, so no test can reach beyond this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZLM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DZLM_BUILD_TESTS=ON "$@"

unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
export QT_QPA_PLATFORM=offscreen
exec unshare "${unshare_args[@]}" -- sh -c '
    ip link set lo up || exit 1
    cd "$1" && ctest --output-on-failure --timeout 600 -j "$(nproc)"
' sh "$build"
