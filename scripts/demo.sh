#!/usr/bin/env bash
# Try the program without real devices: starts zlm-devsim with the devices of demo-scenario.json
# on this machine's loopback, writes their device list and a test firmware image into a fresh
# temporary folder, prints what to do and starts the program. When the program ends (closed,
# crashed or interrupted), the simulator is stopped and the folder removed.
#
# Usage: scripts/demo.sh [--no-gui]   (scripts/run.sh --demo builds first, then runs this)
#   --no-gui   set up and print the steps, then wait for Ctrl-C instead of starting the program
# Environment:
#   ZLM_BUILD_DIR     build directory with bin/zlm-devsim and bin/zlm-zevuroda (default build/)
#   ZLM_DEMO_PROGRAM  command to start instead of the program (the automated check uses it); it
#                     finds the folder in ZLM_DEMO_DIR and the simulator's control endpoint in
#                     ZLM_DEMO_CONTROL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${ZLM_BUILD_DIR:-$here/../build}
version=2.1.0

gui=1
if [ "${1:-}" = --no-gui ]; then
    gui=
    shift
fi
if [ $# -ne 0 ]; then
    echo "usage: $0 [--no-gui]" >&2
    exit 2
fi
program=${ZLM_DEMO_PROGRAM:-$build/bin/zlm-zevuroda}
simulator=$build/bin/zlm-devsim
if [ ! -x "$simulator" ] || { [ -n "$gui" ] && [ -z "${ZLM_DEMO_PROGRAM:-}" ] && [ ! -x "$program" ]; }; then
    echo "demo: no build in $build; scripts/run.sh --demo builds and starts the demo" >&2
    exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/zlm-demo.XXXXXX")
run=$demo/.run # hidden, so the program's file dialogs show only the list and the image
sim_pid=
cleanup() {
    trap '' HUP INT TERM
    # Every child still running, also one started just before the signal, before its pid was kept.
    local children
    children=$(jobs -p)
    # shellcheck disable=SC2086 # one pid per word
    [ -z "$children" ] || kill $children 2>/dev/null || true
    wait || true
    rm -rf "$demo"
}
trap cleanup EXIT
# A second Ctrl-C must not cut the clean-up short: one that arrives after the first signal's trap
# has ended but before the clean-up ignores signals would run its trap again, and that exit ends
# the clean-up. So each trap ignores further signals first.
trap 'trap "" HUP INT TERM; exit 129' HUP
trap 'trap "" HUP INT TERM; exit 130' INT
trap 'trap "" HUP INT TERM; exit 143' TERM
mkdir "$run"

list=$demo/demo-devices.txt
image=$demo/brisca-demo-firmware_$version.zlm
# The simulated devices take the version from the image's first line.
{
    echo "ZLMFW version=$version"
    for line in $(seq 3000); do
        echo "Test image for the simulated devices of the Zlm-Zevuroda demo, line $line"
    done
} >"$image"

# A normal user cannot listen on port 80: the scenario asks for free ports, and the simulator
# writes the list with the ports it got before it says it is ready.
"$simulator" --scenario "$here/demo-scenario.json" --list-file "$list" >"$run/devsim.out" 2>"$run/devsim.err" \
    </dev/null &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^ready ' "$run/devsim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if ! ready=$(grep '^ready ' "$run/devsim.out"); then
    echo "demo: the device simulator did not start:" >&2
    cat "$run/devsim.err" >&2
    exit 1
fi
field() {
    local value=${ready#* $1=}
    echo "${value%% *}"
}
control=$(field control)
udp=$(field udp)
devices=$(field devices)

# The program's own settings, in the folder: its file dialogs start there, and the user's real
# settings and data directory stay untouched.
settings=$run/config/Zelmora/Zlm-Zevuroda
mkdir -p "$settings"
escaped=${demo//\\/\\\\}
printf '[General]\nDataDir="%s"\n' "${escaped//\"/\\\"}" >"$settings/Zlm-Zevuroda.ini"

if [ "$udp" = none ]; then
    search="\"Search\" does not find them: another program already answers searches on 127.0.0.1:9999."
else
    search="\"Get List via UDP Search\" and \"Search\" find them too: the simulator answers on $udp, which
every search asks (a search also asks your local network, as always)."
fi
cat <<EOF

Zlm-Zevuroda demo: $devices simulated devices of six families run on this machine's loopback
(127.0.0.2 to 127.0.0.21, free ports); nothing else on the network sees them. In $demo:
  1. Select "Load List from File", press its "Open..." and open demo-devices.txt.
  2. Pick "Brisca model 2" in "Filter" (optional: type $version into "with FW version older than"
     and press "Apply"; the device already on $version disappears).
  3. Under "Firmware/Setup" press "Open..." and choose brisca-demo-firmware_$version.zlm; "Version"
     shows $version, taken from the file name.
  4. Press "Start Process". After about 25 s the rows turn green, "Cold store" too (its list line
     carries the user name and password its uploads need); "Lab bench" turns red ("Failed - bad
     firmware version"): it reports a wrong version after its flash.
$search
EOF

export ZLM_DEMO_DIR=$demo ZLM_DEMO_CONTROL=$control
if [ -z "$gui" ]; then
    echo "Press Ctrl-C to stop the simulator and remove the folder."
    wait "$sim_pid"
    exit
fi
echo "Closing the program stops the simulator and removes the folder."
echo
# In the background, so that a signal to this script runs its clean-up at once; the clean-up
# then ends the program too.
XDG_CONFIG_HOME=$run/config "$program" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
exit "$status"
