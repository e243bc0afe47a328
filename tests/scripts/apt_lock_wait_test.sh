#!/usr/bin/env bash
# scripts/apt-get-waiting.sh against a stand-in apt-get: a lock held for a while is waited for,
# saying so; a lock held past the deadline and any other failure fail with apt-get's status.
set -uo pipefail
wrapper="$1/scripts/apt-get-waiting.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in refuses for a lock its first $1 calls, then exits with $2.
cat >"$work/apt-get" <<'STUB'
#!/usr/bin/env bash
count=$(cat "$STUB_CALLS" 2>/dev/null || echo 0)
echo $((count + 1)) >"$STUB_CALLS"
if [ "$count" -lt "$STUB_LOCKED" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
fi
echo "stand-in: $*"
exit "$STUB_STATUS"
STUB
chmod +x "$work/apt-get"

failed=0
# expect <name> <locked calls> <final status> <deadline s> <expected status> <expected calls> <regex>
expect() {
    rm -f "$work/calls"
    out=$(STUB_CALLS="$work/calls" STUB_LOCKED=$2 STUB_STATUS=$3 MP_APT_GET="$work/apt-get" \
        MP_APT_LOCK_SECONDS=$4 MP_APT_RETRY_SECONDS=0.1 "$wrapper" update -q 2>&1)
    status=$?
    calls=$(cat "$work/calls")
    if [ "$status" -ne "$5" ] || [ "$calls" -ne "$6" ] || ! grep -Eq "$7" <<<"$out"; then
        echo "FAIL $1: status $status (expected $5), $calls calls (expected $6):"
        echo "$out"
        failed=1
    else
        echo "ok   $1"
    fi
}
expect "free lock" 0 0 30 0 1 "stand-in: -o DPkg::Lock::Timeout=30 update -q"
expect "lock held a while" 3 0 30 0 4 "waiting for it"
expect "other failure" 0 100 30 100 1 "stand-in"
expect "lock held past the deadline" 1000 0 0 100 1 "still held after 0 s"
exit $failed
