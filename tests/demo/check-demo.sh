#!/usr/bin/env bash
# Checks scripts/demo.sh without a display: what it gives the program (probe-demo.sh stands in
# for it), and that the simulator and the folder are gone however the program ends: closed,
# crashed, Ctrl-C in the terminal (SIGINT to the whole process group), or the script terminated.
# Usage: check-demo.sh BUILD_DIR (in a network namespace of its own: tests/run-isolated.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo_script=$here/../../scripts/demo.sh
work=$(mktemp -d)
export ZLM_BUILD_DIR=$1 ZLM_DEMO_PROGRAM=$here/probe-demo.sh ZLM_PROBE_RECORD=$work/record
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL ($case): $*"
    failed=1
}

# Starts the demo as a job of its own (its own process group, and SIGINT not ignored, as in a
# terminal) and waits until it has started the program, or is ready without it.
set -m
start() {
    rm -rf "$work/tmp" "$work/record"
    mkdir "$work/tmp"
    TMPDIR=$work/tmp "$demo_script" "$@" >"$work/out" 2>&1 &
    demo_pid=$!
    for _ in $(seq 300); do
        [ -s "$work/record" ] || grep -q 'Press Ctrl-C' "$work/out" && break
        sleep 0.1
    done
    if [ -s "$work/record" ]; then
        read -r folder simulator <"$work/record"
    else
        folder=$(echo "$work"/tmp/zlm-demo.*)
        simulator=$(pgrep -P "$demo_pid" -x zlm-devsim)
    fi
    [ -d "$folder" ] || [ -s "$work/record" ] || fail "the demo did not come up: $(cat "$work/out")"
    [ -n "$simulator" ] || fail "no simulator found"
}

# Waits for the demo's end and checks its status and that nothing it started is left.
finish() {
    local expected=$1 status=0
    wait "$demo_pid" || status=$?
    [ "$status" -eq "$expected" ] || fail "status $status, not $expected; output: $(cat "$work/out")"
    [ ! -e "$folder" ] || fail "$folder is still there"
    [ -z "$simulator" ] || ! kill -0 "$simulator" 2>/dev/null || fail "the simulator ($simulator) still runs"
    # Ended but not yet reaped runs no more: with the sanitizers, the leak checker's helper of a
    # simulator that was stopped during its exit checks lingers for a moment as such.
    local running=R,S,D,T,t
    # A process of the group may be in the middle of its exit: give it a moment.
    for _ in $(seq 20); do
        [ -z "$(pgrep -r $running -g "$demo_pid")" ] && break
        sleep 0.1
    done
    [ -z "$(pgrep -r $running -g "$demo_pid")" ] || fail "left running: $(pgrep -a -r $running -g "$demo_pid")"
}

case="program closed"
ZLM_PROBE_MODE=check ZLM_PROBE_DEVINFO=$1/bin/zlm-devinfo start
finish 42
grep '^probe' "$work/out"
grep -q '127.0.0.1:9999' "$work/out" || fail "the text does not say where the search is answered"

case="program crashed"
ZLM_PROBE_MODE=crash start
finish 139

case="Ctrl-C"
ZLM_PROBE_MODE=wait start
kill -INT -- "-$demo_pid"
finish 130

case="Ctrl-C pressed again and again"
ZLM_PROBE_MODE=wait start
# Until the demo has ended, so that some arrive while it cleans up.
for _ in $(seq 1000); do
    kill -INT -- "-$demo_pid" 2>/dev/null || break
    sleep 0.002
done
finish 130

case="Ctrl-C without the program"
start --no-gui
kill -INT -- "-$demo_pid"
finish 130

case="script terminated"
ZLM_PROBE_MODE=wait start
kill -TERM "$demo_pid"
finish 143

[ "$failed" -eq 0 ] && echo "demo: every check passed"
exit "$failed"
