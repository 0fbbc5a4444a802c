#!/usr/bin/env bash
# The SDK and the command-line tools stay free of Qt: no Qt header in their sources
# and no Qt library in what they link. The run engine stays free of widgets.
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
# The run engine (process/) sees no widget and no window: no Qt Gui or Widgets header, none of the
# device list's, the window's or the catalogue box's headers, and its own test links neither.
engine_includes='#include\s*<(Q(Widget|TreeWidget|Color|Brush|Palette|Application|MainWindow|Dialog|MessageBox|AbstractButton|Header)|Qt(Gui|Widgets))'
if grep -rIlE "$engine_includes" "$root/process" 2>/dev/null; then
    echo "process/ includes a Qt Gui or Widgets header"; status=1
fi
for header in "$root"/devicelist/*.h "$root"/app/*.h "$root"/catalogue/*.h; do
    name=$(basename "$header")
    if grep -rIlE "#include\s*\"$name\"" "$root/process" 2>/dev/null; then
        echo "process/ includes $name, a header of a layer above it"; status=1
    fi
done
if [ -x "$build/bin/tst_Engine" ] && ldd "$build/bin/tst_Engine" | grep -E 'libQt6(Gui|Widgets)'; then
    echo "the run engine links Qt Gui or Widgets"; status=1
fi
# The command runs where there is no display: no Qt Gui or Widgets in what it links.
if [ -x "$build/bin/zlm-upgrade" ] && ldd "$build/bin/zlm-upgrade" | grep -E 'libQt6(Gui|Widgets)'; then
    echo "zlm-upgrade links Qt Gui or Widgets"; status=1
fi
exit $status
