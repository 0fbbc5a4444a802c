#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite inside a private
# network namespace, so no test can reach beyond this machine. Then builds the suite
# again with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer under clang,
# into build-san/ (or $ZLM_SAN_BUILD_DIR, or $ZLM_BUILD_DIR-san), and runs it the same way.
# ZLM_SKIP_SANITIZE=1 stops after the first run. Extra arguments go to the first cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZLM_BUILD_DIR:-$root/build}
if [ -n "${ZLM_SAN_BUILD_DIR:-}" ]; then
    san_build=$ZLM_SAN_BUILD_DIR
elif [ -n "${ZLM_BUILD_DIR:-}" ]; then
    san_build=${ZLM_BUILD_DIR%/}-san
else
    san_build=$root/build-san
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DZLM_BUILD_TESTS=ON "$@"

unshare_args=(--net)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r --net)
export QT_QPA_PLATFORM=offscreen
run_tests() {
    unshare "${unshare_args[@]}" -- sh -c '
        ip link set lo up || exit 1
        cd "$1" && ctest --output-on-failure --timeout 600 -j "$(nproc)"
    ' sh "$1"
}
run_tests "$build"
[ "${ZLM_SKIP_SANITIZE:-0}" = 1 ] && exit 0

echo "== Sanitizer build in $san_build"
CC=clang CXX=clang++ ZLM_BUILD_DIR=$san_build "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Debug -DZLM_SANITIZE=ON \
    -DZLM_BUILD_FUZZ=ON -DZLM_BUILD_TESTS=ON -DZLM_BUILD_BENCH=OFF
# shellcheck source=../tests/sanitizer/env.sh
. "$root/tests/sanitizer/env.sh"
status=0
run_tests "$san_build" || status=$?
# A report of a program whose end no test looks at still fails the run.
"$root/tests/sanitizer/check-reports.sh" "$san_build/Testing/Temporary/LastTest.log" || status=1
exit $status
