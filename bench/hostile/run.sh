#!/usr/bin/env bash
# Runs the hostile-device benchmark inside a private network namespace (loopback only), offscreen.
# Usage: bench/hostile/run.sh [BUILD_DIR] [--quick]
#   1. the mixed run with the shipped waits (divisor 1): about four minutes
#   2. the same with the tests' time divisor 20, an extra figure
# --quick runs only the second.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZLM_BUILD_DIR:-$root/build}}
shift || true
quick=0
[ "${1:-}" = "--quick" ] && quick=1
cmake --build "$build" --target zlm-hostile-bench >/dev/null
bench=$build/bin/zlm-hostile-bench
unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
export QT_QPA_PLATFORM=offscreen
in_namespace() {
    unshare "${unshare_args[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
}
status=0
if [ "$quick" -eq 0 ]; then
    echo "== mixed run, shipped waits"
    in_namespace --divisor 1 || status=1
fi
echo "== mixed run, time divisor 20 (not the shipped waits)"
in_namespace --divisor 20 || status=1
exit $status
