#!/bin/sh
# A one-node cluster: the server runs its init table and waits for the monitor
# in state 2 as a standby node, its console command answers through diagnose
# (the listing, and the output of "vorn help" and "vorn simulate_online_upgrade"),
# and a second server on the same node refuses to start and leaves the first
# one running.
# usage: server_start_cluster.sh VORN_CLUSTER DIAGNOSE VORN_SERVER
set -u
CLUSTER=$1
DIAGNOSE=$2
SERVER=$3
DIR=$(mktemp -d /tmp/vorn-core-cluster-XXXXXX)
fail() {
    echo "FAIL: $*"
    "$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | tail -40
    "$CLUSTER" --dir "$DIR" down >/dev/null 2>&1
    rm -rf "$DIR"
    exit 1
}

"$CLUSTER" --dir "$DIR" up 1 --timeout 60 --program "$SERVER" >/dev/null || fail "cluster did not come up"

ready=0
for _ in $(seq 1 200); do
    if "$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | grep -q "VORN server init success, wait for start work."; then
        ready=1
        break
    fi
    sleep 0.1
done
[ "$ready" = 1 ] || fail "server did not finish its init table"
logs=$("$CLUSTER" --dir "$DIR" logs 0 2>/dev/null)
echo "$logs" | grep -q "VORN_STATE_CHANGE:Set VORN server state(2) successful." || fail "state 2 not reached"
echo "$logs" | grep -q "Set VORN server master role(3) successful." || fail "standby role not set"

out=$(printf 'ls\nhelp\nexit\n' | "$CLUSTER" --dir "$DIR" exec 0 "$DIAGNOSE" --auto --attach 18 2>&1)
echo "$out" | grep -q "vorn process diagnose command" || fail "console command not listed: $out"
echo "$out" | grep -Eq "^ *18 +1 +vorn" || fail "agent 18 not attached: $out"

# The server's own command answers on the console, also for sub-commands the
# shipped table leaves disabled.
out=$(printf 'vorn help\nvorn simulate_online_upgrade on X1\nexit\n' |
    "$CLUSTER" --dir "$DIR" exec 0 "$DIAGNOSE" --auto --attach 18 2>&1)
echo "$out"
echo "$out" | grep -Eq '^ *simulate_online_upgrade +simulate_online_upgrade' || fail "vorn help listed no sub-command: $out"
echo "$out" | grep -q 'enabled by setting its row' || fail "vorn help did not say how a sub-command is enabled: $out"
echo "$out" | grep -q 'vorn sub-command "simulate_online_upgrade" is disabled in this build' ||
    fail "vorn simulate_online_upgrade printed nothing: $out"
echo "$out" | grep -q "no vorn sub-command is enabled" || fail "help list printed nothing: $out"

"$CLUSTER" --dir "$DIR" exec 0 "$SERVER" >/dev/null 2>&1
status=$?
[ "$status" = 255 ] || fail "second server exited with $status, expected 255"
"$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | grep -q "VORN server is runing, not need to start again." ||
    fail "second server did not report the running one"
"$CLUSTER" --dir "$DIR" status | grep -q "node 0 running" || fail "first server no longer running"

"$CLUSTER" --dir "$DIR" down >/dev/null 2>&1
rm -rf "$DIR"
echo "PASS"
