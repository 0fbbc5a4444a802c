#!/usr/bin/env bash
# Runs the network benchmark inside a private network namespace (loopback only).
# Usage: bench/network/run.sh [BUILD_DIR] [--devices N] [--rounds R] [--idle-seconds S] [--app PROGRAM]
# Example with the program's idle cost: bench/network/run.sh build --app build/bin/zlm-zevuroda
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZLM_BUILD_DIR:-$root/build}}
shift || true
cmake --build "$build" --target zlm-network-bench >/dev/null
unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
exec unshare "${unshare_args[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$build/bin/zlm-network-bench" "$@"
