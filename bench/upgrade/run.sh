#!/usr/bin/env bash
# Times the headless zlm-upgrade on a simulated fleet, in a private network namespace (loopback
# only), with a throw-away HOME. Uses the binaries already built in BUILD_DIR; builds nothing.
# Usage: bench/upgrade/run.sh BUILD_DIR [DEVICES]   (DEVICES default 1000)
#   1. a dry run over the list (reads every device, sends nothing)
#   2. the firmware run, 16 uploads at once, under the desktop's soft limit of 1024 open files
# Aims, for 1000 devices: peak memory under 80 MB, CPU under 5 s. Exits 0 when the run worked,
# whether the aims were met or not; 1 when a run failed or could not be measured.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
devices=${2:-1000}
# Seconds before a hung run is ended (SIGTERM: the command then writes its report and exits 1).
limit=${ZLM_BENCH_TIMEOUT:-600}

if [ "${ZLM_UPGRADE_BENCH_INSIDE:-}" != 1 ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/zlm-upgrade-bench.XXXXXX")
    # ZLM_BENCH_KEEP=1 keeps the list, reports and logs for a look afterwards.
    if [ "${ZLM_BENCH_KEEP:-0}" = 1 ]; then
        echo "work directory: $work"
    else
        trap 'rm -rf "$work"' EXIT
    fi
    mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime"
    chmod 700 "$work/runtime"
    # The command writes its settings and a data directory under HOME: never the real one.
    export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
        XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
    ZLM_UPGRADE_BENCH_INSIDE=1 ZLM_UPGRADE_BENCH_WORK=$work \
        "$root/tests/run-isolated.sh" bash "$0" "$build" "$devices" &
    inner=$!
    # The namespace's script stops what it started; the work directory goes only after it.
    trap 'kill -TERM "$inner" 2>/dev/null' INT TERM
    status=0
    wait "$inner" || status=$?
    if kill -0 "$inner" 2>/dev/null; then
        status=0
        wait "$inner" || status=$?
    fi
    exit $status
fi

work=$ZLM_UPGRADE_BENCH_WORK
cd "$work"
bin=$build/bin
for program in zlm-upgrade zlm-devsim; do
    [ -x "$bin/$program" ] || { echo "missing $bin/$program: build it first" >&2; exit 1; }
done

sim_pid=
sampler_pid=
run_pid=
stop_all() {
    set +e
    if [ -n "$sampler_pid" ]; then
        kill "$sampler_pid" 2>/dev/null
        wait "$sampler_pid" 2>/dev/null
    fi
    # timeout keeps the command out of the terminal's process group: Ctrl-C does not reach it.
    if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
        local command_pid
        command_pid=$(find_command "$run_pid")
        [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null
        wait "$run_pid" 2>/dev/null
    fi
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    return 0
}
trap stop_all EXIT
trap 'echo "interrupted: stopping the command and the simulator" >&2; exit 130' INT TERM

echo "== zlm-upgrade, $devices simulated devices (Kestrion model 3, 1.0.0 -> 2.1.0)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The simulated devices flash for 1 s, well inside the command's fixed 18 s wait.
"$bin/zlm-devsim" --devices "$devices" --model 3 --version 1.0.0 --flash-ms 1000 \
    --list-file "$work/list.txt" >"$work/devsim.out" 2>"$work/devsim.err" &
sim_pid=$!
for _ in $(seq 300); do
    grep -q '^ready ' "$work/devsim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^ready ' "$work/devsim.out" 2>/dev/null; then
    echo "the simulator did not get ready:" >&2
    cat "$work/devsim.out" "$work/devsim.err" >&2
    exit 1
fi
echo "simulator: $(grep '^ready ' "$work/devsim.out")"

# The devices take their new version from the image's first line.
{
    printf 'ZLMFW version=2.1.0\n'
    head -c 262144 /dev/urandom
} >"$work/firmware.bin"

# The most descriptors the command held at once, sampled every 100 ms.
sample_fds() {
    local parent=$1 pid= peak=0 count limits
    while kill -0 "$parent" 2>/dev/null; do
        if [ -z "$pid" ]; then
            # time -> timeout -> zlm-upgrade
            pid=$(find_command "$parent")
        fi
        if [ -n "$pid" ] && [ -d "/proc/$pid/fd" ]; then
            count=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l || true)
            if [ "$count" -gt "$peak" ]; then
                peak=$count
                echo "$peak" >"$work/fds.$parent"
                # The command raises its soft limit at start: the limit it held at its peak.
                limits=$(awk '/^Max open files/ { print $4 " soft, " $5 " hard" }' "/proc/$pid/limits" \
                    2>/dev/null || true)
                [ -z "$limits" ] || echo "$limits" >"$work/limits.$parent"
            fi
        fi
        sleep 0.1
    done
}
find_command() {
    local pid=$1 child
    for _ in 1 2 3; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = zlm-upgrade ] && { echo "$pid"; return; }
        child=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null || true)
        [ -n "$child" ] || return 0
        pid=$child
    done
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = zlm-upgrade ] && echo "$pid"
    return 0
}

# Runs zlm-upgrade under /usr/bin/time at the desktop's soft open-file limit; NAME names its files.
timed_run() {
    local name=$1
    shift
    (
        ulimit -Sn 1024
        exec /usr/bin/time -v -o "$work/$name.time" timeout -k 10 "$limit" "$bin/zlm-upgrade" "$@"
    ) >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$!
    run_pid=$pid
    sample_fds "$pid" &
    sampler_pid=$!
    local rc=0
    wait "$pid" || rc=$?
    wait "$sampler_pid" 2>/dev/null || true
    sampler_pid=
    run_pid=
    echo "$rc" >"$work/$name.rc"
    [ -f "$work/fds.$pid" ] && mv "$work/fds.$pid" "$work/$name.fds"
    [ -f "$work/limits.$pid" ] && mv "$work/limits.$pid" "$work/$name.limits"
    return 0
}

# Fields of a time -v file: wall seconds, peak kB, CPU seconds.
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$work/$1.time" | head -n1; }
wall_seconds() {
    time_field "$1" 'Elapsed (wall clock) time (h:mm:ss or m:ss)' |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'
}
peak_kb() { time_field "$1" 'Maximum resident set size (kbytes)'; }
cpu_seconds() {
    awk -v u="$(time_field "$1" 'User time (seconds)')" -v s="$(time_field "$1" 'System time (seconds)')" \
        'BEGIN { printf "%.2f", u + s }'
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

show_common() {
    local name=$1
    if [ ! -s "$work/$name.time" ]; then
        echo "  no timing: /usr/bin/time wrote nothing"
        return
    fi
    grep -h 'Command terminated by signal' "$work/$name.time" | sed 's/^/  /' || true
    echo "  wall time:          $(wall_seconds "$name") s"
    echo "  peak memory:        $(mb "$(peak_kb "$name")") MB ($(peak_kb "$name") kB maximum resident set)"
    echo "  CPU (user+system):  $(cpu_seconds "$name") s (user $(time_field "$name" 'User time (seconds)'), system $(time_field "$name" 'System time (seconds)'))"
    echo "  most files open:    $(cat "$work/$name.fds" 2>/dev/null || echo '?') (sampled every 100 ms;" \
        "limit while running: $(cat "$work/$name.limits" 2>/dev/null || echo '?'))"
    echo "  exit code:          $(cat "$work/$name.rc")$([ "$(cat "$work/$name.rc")" = 124 ] && echo " (ended after $limit s)")"
}

failed=0

echo
echo "== dry run (reads every device, sends nothing)"
timed_run dry --list "$work/list.txt" --family 3 --firmware "$work/firmware.bin" --version 2.1.0 --dry-run
show_common dry
grep -h '^Check: ' "$work/dry.out" | sed 's/^/  /' || true
if [ "$(cat "$work/dry.rc")" != 0 ]; then
    failed=1
    echo "  the dry run failed; its last lines:"
    tail -n 5 "$work/dry.err" "$work/dry.out" | sed 's/^/    /'
fi

echo
echo "== firmware run, 256 KiB image, 16 uploads at once, ulimit -Sn 1024"
timed_run run --list "$work/list.txt" --family 3 --firmware "$work/firmware.bin" --version 2.1.0 \
    --yes --report "$work/report.csv" --uploads-at-once 16
show_common run
grep -h '^Processing ' "$work/run.out" "$work/run.err" | sed 's/^/  /' || true
if [ "$(cat "$work/run.rc")" = 0 ]; then
    awk -v w="$(wall_seconds run)" 'BEGIN {
        printf "  fixed waits:        21 s per device (2 s after the upload, 18 s flash, 1 s to the first read)\n"
        printf "                      + about 1 s reading the list first = 22 s; beyond them: %.2f s\n", w - 22 }'
fi

# Rows by their status column; fields are quoted only when they hold a comma, quote or line break.
if [ -f "$work/report.csv" ]; then
    tr -d '\r' <"$work/report.csv" | awk '
        function split_csv(line, out,    n, i, c, field, quoted) {
            n = 0; field = ""; quoted = 0
            for (i = 1; i <= length(line); i++) {
                c = substr(line, i, 1)
                if (quoted) {
                    if (c == "\"" && substr(line, i + 1, 1) == "\"") { field = field c; i++ }
                    else if (c == "\"") quoted = 0
                    else field = field c
                } else if (c == "\"") quoted = 1
                else if (c == ",") { out[++n] = field; field = "" }
                else field = field c
            }
            out[++n] = field
            return n
        }
        NR == 1 { n = split_csv($0, head); for (i = 1; i <= n; i++) if (head[i] == "status") col = i; next }
        { split_csv($0, f); rows++; count[f[col]]++ }
        END {
            printf "  report rows:        %d\n", rows
            printf "  success rows:       %d\n", count["success"] + 0
            for (s in count) if (s != "success") printf "  %-20s%d\n", s " rows:", count[s]
            printf "%d %d\n", rows, count["success"] + 0 > counts
        }' counts="$work/counts"
    read -r rows successes <"$work/counts"
else
    echo "  no report written"
    rows=0
    successes=0
fi
run_rc=$(cat "$work/run.rc")
if [ "$run_rc" != 0 ] || [ "$rows" != "$devices" ] || [ "$successes" != "$devices" ]; then
    failed=1
    echo "  the run failed (ZLM_BENCH_KEEP=1 keeps its files); last lines of its output:"
    tail -n 5 "$work/run.err" | sed 's/^/    /'
    grep -v ' success ' "$work/run.out" | tail -n 5 | sed 's/^/    /'
fi

echo
echo "== aims (set for 1000 devices)"
if [ -s "$work/run.time" ]; then
    awk -v k="$(peak_kb run)" -v c="$(cpu_seconds run)" -v n="$devices" 'BEGIN {
        printf "  peak memory under 80 MB:  %.1f MB  %s\n", k / 1024, (k / 1024 < 80 ? "PASS" : "MISS")
        printf "  CPU under 5 s:            %.2f s  %s\n", c, (c < 5 ? "PASS" : "MISS")
        if (n != 1000) printf "  (this run had %d devices: the aims are only a reference here)\n", n }'
fi
exit $failed
