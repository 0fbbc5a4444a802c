#!/usr/bin/env bash
# Runs one fuzz target for a while (default 600 s) under AddressSanitizer and
# UndefinedBehaviorSanitizer: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# TARGET is one of xml-document, device-list-line, firmware-reply, search-answer.
# Builds with clang into build-fuzz/ (or $ZLM_FUZZ_BUILD_DIR) first. The inputs found go to
# the build tree; the seeds (tests/fuzz/corpus) and kept findings (tests/fuzz/regressions)
# are only read. A finding is written as crash-*, leak-*, timeout-* or oom-* to the
# artifacts directory printed at the start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?"usage: $0 TARGET [SECONDS] [libFuzzer options...]"}
seconds=${2:-600}
shift $(($# >= 2 ? 2 : 1))
name=${target//-/_}
target=${name//_/-}
[ -d "$root/tests/fuzz/corpus/$target" ] || { echo "unknown target: $target" >&2; exit 2; }

build=${ZLM_FUZZ_BUILD_DIR:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DZLM_BUILD_FUZZ=ON -DZLM_BUILD_BENCH=OFF
fi
cmake --build "$build" --target "fuzz_$name"

work=$build/fuzz-runs/$target
mkdir -p "$work/corpus" "$work/artifacts"
inputs=("$work/corpus" "$root/tests/fuzz/corpus/$target")
[ -d "$root/tests/fuzz/regressions/$target" ] && inputs+=("$root/tests/fuzz/regressions/$target")
options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/")
[ -f "$root/tests/fuzz/$target.dict" ] && options+=(-dict="$root/tests/fuzz/$target.dict")
echo "corpus: $work/corpus  artifacts: $work/artifacts"
exec nice -n 10 "$build/bin/fuzz_$name" "${options[@]}" "$@" "${inputs[@]}"
