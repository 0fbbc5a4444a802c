#!/bin/sh
# Runs one test program in a network namespace of its own with loopback up, so tests
# that bind fixed loopback addresses and ports never meet each other.
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec unshare -r --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
