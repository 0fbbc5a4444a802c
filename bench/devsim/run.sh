#!/usr/bin/env bash
# Runs the simulator benchmark inside a private network namespace (loopback only).
# Usage: bench/devsim/run.sh [BUILD_DIR] [bench options, see --help]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZLM_BUILD_DIR:-$root/build}}
shift || true
cmake --build "$build" --target zlm-devsim-bench >/dev/null
unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
exec unshare "${unshare_args[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$build/bin/zlm-devsim-bench" "$@"
