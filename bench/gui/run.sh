#!/usr/bin/env bash
# Runs the window benchmark inside a private network namespace (loopback only), offscreen.
# Usage: bench/gui/run.sh [BUILD_DIR] [--quick | --responsiveness] [--repeat R] [--uploads-at-once N]
#   1. list: 1000 devices, shipped waits
#   2. run:  200 devices, 4 MB image, shipped waits (divisor 1), simulator flash 1000 ms
#   3. run:  200 devices, 1 MB image, the test time divisor 20 (flash 300 ms), an extra figure; at this
#            divisor the 30 s upload watchdog is 1.5 s
#   4. run:  2000 devices, 1 MB image, shipped waits, the desktop's soft open-file limit of 1024, the
#            program's default uploads at once
# --quick leaves out the runs with the shipped waits. Each of these runs once unless --repeat says more.
# --responsiveness runs instead the four cases of the GUI thread's responsiveness, each 10 times
# (--repeat R for another count), with shipped waits:
#   1. list:    5000 devices
#   2. search:  a UDP search answered by 1000 devices
#   3. hostile: 10 endless-body and 10 huge-document devices read beside 100 healthy ones
#   4. run:     2000 devices, 1 MB image, flash 1000 ms, soft open-file limit 1024, the program's
#               default uploads at once (--uploads-at-once N for another)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZLM_BUILD_DIR:-$root/build}
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
quick=0
responsiveness=0
repeat=
uploads=()
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=1 ;;
    --responsiveness) responsiveness=1 ;;
    --repeat)
        repeat=$2
        shift
        ;;
    --uploads-at-once)
        uploads=(--uploads-at-once "$2")
        shift
        ;;
    *)
        echo "unknown option: $1" >&2
        exit 2
        ;;
    esac
    shift
done
cmake --build "$build" --target zlm-gui-bench >/dev/null
bench=$build/bin/zlm-gui-bench
unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
export QT_QPA_PLATFORM=offscreen
in_namespace() {
    unshare "${unshare_args[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
}
status=0
if [ "$responsiveness" -eq 1 ]; then
    r=(--repeat "${repeat:-10}")
    echo "== responsiveness: list load, 5000 devices"
    in_namespace list --devices 5000 --divisor 1 "${r[@]}" || status=1
    echo "== responsiveness: UDP search answered by 1000 devices"
    in_namespace search --devices 1000 --divisor 1 "${r[@]}" || status=1
    echo "== responsiveness: 10 endless-body and 10 huge-document devices beside 100 healthy ones"
    in_namespace hostile --devices 100 --endless 10 --huge 10 --divisor 1 "${r[@]}" || status=1
    echo "== responsiveness: firmware run, 2000 devices, 1 MB image, shipped waits, soft open-file limit 1024"
    (ulimit -Sn 1024 && in_namespace run --devices 2000 --image-mb 1 --divisor 1 --flash-ms 1000 "${uploads[@]}" \
        "${r[@]}") || status=1
    exit $status
fi
r=(--repeat "${repeat:-1}")
echo "== list load, 1000 devices"
in_namespace list --devices 1000 --divisor 1 "${r[@]}" || status=1
if [ "$quick" -eq 0 ]; then
    echo "== firmware run, 200 devices, 4 MB image, shipped waits"
    in_namespace run --devices 200 --image-mb 4 --divisor 1 --flash-ms 1000 "${r[@]}" || status=1
fi
echo "== firmware run, 200 devices, 1 MB image, time divisor 20 (not the shipped waits)"
in_namespace run --devices 200 --image-mb 1 --divisor 20 --flash-ms 300 "${r[@]}" || status=1
if [ "$quick" -eq 0 ]; then
    echo "== firmware run, 2000 devices, 1 MB image, shipped waits, soft open-file limit 1024"
    (ulimit -Sn 1024 && in_namespace run --devices 2000 --image-mb 1 --divisor 1 --flash-ms 1000 "${uploads[@]}" \
        "${r[@]}") || status=1
fi
exit $status
