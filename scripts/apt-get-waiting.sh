#!/usr/bin/env bash
# apt-get ARGS..., waiting for another package manager run (an unattended upgrade, a second
# terminal) to let go of apt's locks instead of failing at once. apt-get install waits by itself
# with DPkg::Lock::Timeout; apt-get update does not, so a run refused for a lock is tried again
# until the same deadline. MP_APT_GET names the apt-get to run (tests use a stand-in),
# MP_APT_LOCK_SECONDS the deadline (600), MP_APT_RETRY_SECONDS the pause between tries (5).
set -uo pipefail
apt_get=${MP_APT_GET:-apt-get}
timeout=${MP_APT_LOCK_SECONDS:-600}
pause=${MP_APT_RETRY_SECONDS:-5}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

deadline=$((SECONDS + timeout))
said=""
while :; do
    "$apt_get" -o "DPkg::Lock::Timeout=$timeout" "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    [ "$status" -eq 0 ] && exit 0
    grep -q "Could not get lock" "$log" || exit "$status"
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "setup: apt's lock was still held after ${timeout} s; try again once the other package manager run has finished" >&2
        exit "$status"
    fi
    if [ -z "$said" ]; then
        echo "setup: another package manager run holds apt's lock; waiting for it (up to ${timeout} s)" >&2
        said=yes
    fi
    sleep "$pause"
done
