#!/usr/bin/env bash
# The SDK and the command-line tools stay free of Qt: no Qt header in their sources
# and no Qt library in what they link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build directory}
status=0
if grep -rIlE '#include\s*<Q[A-Za-z]' "$root/sdk2" "$root/tools" 2>/dev/null; then
    echo "Qt header included above"; status=1
fi
for bin in "$build"/bin/zlm-devinfo "$build"/bin/zlm-devsim; do
    [ -x "$bin" ] || continue
    if ldd "$bin" | grep -i 'libQt'; then
        echo "$bin links Qt"; status=1
    fi
done
exit $status
