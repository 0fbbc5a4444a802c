#!/usr/bin/env bash
# Runs the window benchmark inside a private network namespace (loopback only), offscreen.
# Usage: bench/gui/run.sh [BUILD_DIR] [--quick]
#   1. list: 1000 devices, shipped waits
#   2. run:  200 devices, 4 MB image, shipped waits (divisor 1), simulator flash 1000 ms
#   3. run:  200 devices, 1 MB image, the test time divisor 20 (flash 300 ms), an extra figure; at this
#            divisor the 30 s upload watchdog is 1.5 s
#   4. run:  2000 devices, 1 MB image, shipped waits, the desktop's soft open-file limit of 1024, the
#            program's default uploads at once
# --quick leaves out the runs with the shipped waits.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZLM_BUILD_DIR:-$root/build}}
shift || true
quick=0
[ "${1:-}" = "--quick" ] && quick=1
cmake --build "$build" --target zlm-gui-bench >/dev/null
bench=$build/bin/zlm-gui-bench
unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
export QT_QPA_PLATFORM=offscreen
in_namespace() {
    unshare "${unshare_args[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
}
status=0
echo "== list load, 1000 devices"
in_namespace list --devices 1000 --divisor 1 || status=1
if [ "$quick" -eq 0 ]; then
    echo "== firmware run, 200 devices, 4 MB image, shipped waits"
    in_namespace run --devices 200 --image-mb 4 --divisor 1 --flash-ms 1000 || status=1
fi
echo "== firmware run, 200 devices, 1 MB image, time divisor 20 (not the shipped waits)"
in_namespace run --devices 200 --image-mb 1 --divisor 20 --flash-ms 300 || status=1
if [ "$quick" -eq 0 ]; then
    echo "== firmware run, 2000 devices, 1 MB image, shipped waits, soft open-file limit 1024"
    (ulimit -Sn 1024 && in_namespace run --devices 2000 --image-mb 1 --divisor 1 --flash-ms 1000) || status=1
fi
exit $status
