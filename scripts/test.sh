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
# Nothing the suite starts may touch the user's own settings or documents.
real_home=$HOME
user_data="$real_home/Documents/Zelmora/Zlm-Zevuroda"
had_user_data=0
[ -e "$user_data" ] && had_user_data=1
test_home=$(mktemp -d "${TMPDIR:-/tmp}/zlm-test-home.XXXXXX")
trap 'rm -rf "$test_home"' EXIT
mkdir -m 700 "$test_home/runtime"
export HOME=$test_home XDG_CONFIG_HOME=$test_home/.config XDG_DATA_HOME=$test_home/.local/share
export XDG_CACHE_HOME=$test_home/.cache XDG_STATE_HOME=$test_home/.local/state XDG_RUNTIME_DIR=$test_home/runtime
check_user_home() {
    if [ "$had_user_data" = 0 ] && [ -e "$user_data" ]; then
        echo "A test wrote into the user's home: $user_data" >&2
        return 1
    fi
}
run_tests() {
    unshare "${unshare_args[@]}" -- sh -c '
        ip link set lo up || exit 1
        cd "$1" && ctest --output-on-failure --timeout 600 -j "$(nproc)"
    ' sh "$1"
}
run_tests "$build"
check_user_home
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
check_user_home || status=1
exit $status
