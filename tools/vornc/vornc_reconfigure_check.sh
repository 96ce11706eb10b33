#!/bin/sh
# A serving master configured again, twice: on a one-node cluster the
# monitor's configure of node 0 is the whole cluster's, so the node stops
# work and runs every start-work row once more (partitions, metadata
# database, database instances, database service). Each configure must
# succeed, the node serve again in state 3, the rows written before it
# still be there and a new write go through consensus after it.
# usage: vornc_reconfigure_check.sh VORN_CLUSTER VORN_MONITOR VORN_SERVER VORNC
set -u
. "$(dirname "$0")/check_lib.sh"
check_args vornc-reconf "$@"
cleanup() { "$CLUSTER" --dir "$DIR" down >/dev/null 2>&1; }
fail() {
    echo "FAIL: $*"
    "$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | grep -v checkMediaRatio | tail -40
    tail -n 20 "$DIR/monitor.log" 2>/dev/null
    cleanup
    echo "cluster files kept in $DIR"
    exit 1
}
vc() { "$CLUSTER" --dir "$DIR" exec 0 "$VORNC" --node 0 --timeout 10 "$@" 2>&1; }
serves() { case "$(vc status 2>/dev/null)" in "state 3 normal"*) true ;; *) false ;; esac; }
# The monitor logs the outcome of each configure it was told to send.
configured() { [ "$(grep -c 'command done: succeeded 0x1, failed 0x0' "$DIR/monitor.log")" -ge "$1" ]; }
answered() { [ "$(grep -c 'command done:' "$DIR/monitor.log")" -ge "$1" ]; }

"$CLUSTER" --dir "$DIR" up 1 --timeout 60 --wait-master --program "$SERVER" >"$DIR/up.out" 2>&1 ||
    fail "cluster did not come up: $(cat "$DIR/up.out")"
until_ok 60 serves || fail "node 0 not in state 3"
[ -S "$SOCK" ] || fail "no monitor control socket"

created() { vc createdb reconfdb disk_database | grep -q '^ok'; }
until_ok 30 created || fail "createdb: $(vc createdb reconfdb disk_database)"
db=$(vc open reconfdb | sed -n 's/^ok dbid \([0-9][0-9]*\)$/\1/p')
[ -n "$db" ] || fail "open: $(vc open reconfdb)"
expect "^ok$" "$(vc set "$db" insert disk_item r0 amount 10)"

for round in 1 2; do
    "$MONITOR" ctl "$SOCK" op 1 0 >/dev/null || fail "monitor refused the configure"
    until_ok 90 answered "$round" || fail "configure $round not answered"
    configured "$round" || fail "configure $round failed: $(tail -n 3 "$DIR/monitor.log")"
    until_ok 30 serves || fail "node 0 not back in state 3 after configure $round"
    wrote() { vc set "$db" insert disk_item "r$round" amount "$((10 + round))" | grep -q '^ok$'; }
    until_ok 30 wrote || fail "write after configure $round: $(vc set "$db" insert disk_item "r$round" amount 0)"
    rows=$(vc scan "$db" disk_item)
    expect "($((round + 1)) rows)" "$rows"
    i=0
    while [ "$i" -le "$round" ]; do
        expect "r$i *| $((10 + i))" "$rows"
        i=$((i + 1))
    done
done
# Each configure stopped the work it found started before starting again.
[ "$("$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | grep -c 'VORN serv may started, need to stop work')" -ge 2 ] ||
    fail "the configures did not stop the running work first"

pass
