#!/usr/bin/env bash
# Installs what is needed, builds and starts the program.
# With --demo it starts it among simulated devices instead (scripts/demo.sh; --demo --no-gui
# sets them up without starting the program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=
if [ "${1:-}" = --demo ]; then
    demo=1
    shift
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DZLM_BUILD_TESTS=OFF -DZLM_BUILD_BENCH=OFF
[ -n "$demo" ] && exec "$root/scripts/demo.sh" "$@"
exec "${ZLM_BUILD_DIR:-$root/build}/bin/zlm-zevuroda" "$@"
