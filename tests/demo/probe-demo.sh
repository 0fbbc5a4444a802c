#!/usr/bin/env bash
# Stands in for the program in the demo check (ZLM_DEMO_PROGRAM). It notes the demo's folder and
# simulator in ZLM_PROBE_RECORD; ZLM_PROBE_MODE says what it does then:
#   check  checks what the demo gave the program, and that a firmware run over it would go as the
#          demo's text promises (with ZLM_PROBE_DEVINFO, the path of zlm-devinfo)
#   crash  dies of SIGSEGV
#   wait   waits until it is ended
set -uo pipefail
# What the check needs to find leftovers: the folder and the simulator the demo started.
echo "$ZLM_DEMO_DIR $(pgrep -P "$PPID" -x zlm-devsim)" >"$ZLM_PROBE_RECORD.new"
mv "$ZLM_PROBE_RECORD.new" "$ZLM_PROBE_RECORD"
case "${ZLM_PROBE_MODE:-}" in
crash) kill -SEGV $$ ;;
wait) exec sleep 600 ;;
check) ;;
*) exit 2 ;;
esac
failed=0
fail() {
    echo "probe: $*"
    failed=1
}

demo=$ZLM_DEMO_DIR
list=$demo/demo-devices.txt
image=$demo/brisca-demo-firmware_2.1.0.zlm
[ -f "$list" ] || fail "no list file $list"
[ "$(head -n 1 "$image")" = "ZLMFW version=2.1.0" ] || fail "image $image does not start with its version line"
ini=$XDG_CONFIG_HOME/Zelmora/Zlm-Zevuroda/Zlm-Zevuroda.ini
grep -qxF "DataDir=\"$demo\"" "$ini" || fail "$ini does not make the folder the data directory"

# Every list line reaches a device of the model its comment names (reads need no credentials).
lines=0
models=
while IFS= read -r line; do
    case "$line" in
    '#'*)
        comment=$line
        continue
        ;;
    esac
    lines=$((lines + 1))
    model=$(sed -n 's/.* model \([0-9]*\),.*/\1/p' <<<"$comment")
    models="$models $model"
    url=$(sed 's#//[^@/]*@#//#' <<<"$line")
    if ! answer=$("$ZLM_PROBE_DEVINFO" read "$url" 2>&1); then
        fail "$line: not read: $answer"
    elif ! grep -q "^  \"model\": $model,\$" <<<"$answer"; then
        fail "$line: not model $model"
    fi
done <"$list"
[ "$lines" -eq 20 ] || fail "$lines devices in the list, not 20"
[ "$(tr ' ' '\n' <<<"$models" | sort -u | grep -c .)" -ge 4 ] || fail "fewer than four models:$models"

# The device with credentials takes the image only with them; the wrong-version device takes it
# and reports another version after its flash.
cold=$(grep -A1 '^# Cold store:' "$list" | tail -n 1)
lab=$(grep -A1 '^# Lab bench:' "$list" | tail -n 1)
[[ "$cold" == http://admin:secret@* ]] || fail "the Cold store line carries no credentials: $cold"
upload() {
    curl -s -o /dev/null -w '%{http_code}' -F "filename=@$image;type=application/octet-stream" "$1/upgrade.cgi"
}
[ "$(upload "${cold/admin:secret@/}")" = 401 ] || fail "Cold store took an upload without credentials"
[ "$(upload "$cold")" = 200 ] || fail "Cold store refused the image with its credentials"
[ "$(upload "$lab")" = 200 ] || fail "Lab bench refused the image"
# Read until the flash (3 s in the demo) is over and the new version shows, for at most 15 s.
reports() {
    local url answer
    url=$(sed 's#//[^@/]*@#//#' <<<"$1")
    for _ in $(seq 75); do
        answer=$("$ZLM_PROBE_DEVINFO" read "$url" 2>/dev/null) && grep -qxF "  \"version\": \"$2\"," <<<"$answer" && return 0
        sleep 0.2
    done
    return 1
}
reports "$cold" 2.1.0 || fail "Cold store does not report the image's version after its flash"
reports "$lab" 0.0.0 || fail "Lab bench does not report the wrong version after its flash"

[ "$failed" -eq 0 ] && echo "probe: the demo set-up is as promised"
# A status of our own, to see that the demo hands the program's status on.
exit $((failed ? 1 : 42))
