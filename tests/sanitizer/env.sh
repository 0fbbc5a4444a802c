# shellcheck shell=bash
# Sanitizer settings for a run of the sanitizer build (bash): source it before ctest. Any
# report ends the program with exit code 86, which no program of the project uses, so a test
# fails on it even when it expects one of the documented exit codes of a tool it starts.
zlm_sanitizer_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The fast unwinder on allocations: the slow one (fast_unwind_on_malloc=0) gives a leak's stack
# past the system libraries built without frame pointers (libevent, libcurl, Qt), but it made
# every allocation cost a full unwind, and code that allocates per event (a run's journal and
# event lines) ran ten times slower, long enough to trip the tests' shortened watchdogs. Leaks
# are found all the same; for the whole stack of one, run that test again with
# ASAN_OPTIONS=...:fast_unwind_on_malloc=0.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=1"
export LSAN_OPTIONS="exitcode=86:suppressions=$zlm_sanitizer_dir/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:exitcode=86"
unset zlm_sanitizer_dir
