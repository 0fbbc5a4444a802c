# shellcheck shell=bash
# Sanitizer settings for a run of the sanitizer build (bash): source it before ctest. Any
# report ends the program with exit code 86, which no program of the project uses, so a test
# fails on it even when it expects one of the documented exit codes of a tool it starts.
zlm_sanitizer_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The slow unwinder on every allocation costs about a third more test time, but without it a
# leak's stack ends in the first system library built without frame pointers (libevent, libcurl,
# Qt), before the project's caller.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="exitcode=86:suppressions=$zlm_sanitizer_dir/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:exitcode=86"
unset zlm_sanitizer_dir
