#!/usr/bin/env bash
# Installs what is needed, builds and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DZLM_BUILD_TESTS=OFF -DZLM_BUILD_BENCH=OFF
exec "${ZLM_BUILD_DIR:-$root/build}/bin/zlm-zevuroda" "$@"
