#!/bin/sh
# Two servers started by the launcher and configured by the stand-in monitor
# (node 0 master in state 3, node 1 slave). vornc, run inside node 1, sees:
# an unknown opcode answered with opcode 47 and result 82; status, ping and
# the schema version 20170937 answered; a session joined, kept, reset after
# an epoch renewal and ended by 6 s of silence; and no answer from the slave
# to the requests it must not serve. Every timed step keeps a margin of
# seconds, and waits for a condition rather than a fixed time, so that a
# loaded machine does not fail it.
# usage: vornc_cluster_check.sh VORN_CLUSTER VORN_MONITOR VORN_SERVER VORNC
set -u
. "$(dirname "$0")/check_lib.sh"
check_args vornc-cluster "$@"
MONPID=
cleanup() {
    "$CLUSTER" --dir "$DIR" down >/dev/null 2>&1
    [ -n "$MONPID" ] && kill "$MONPID" 2>/dev/null && wait "$MONPID" 2>/dev/null
}
fail() {
    echo "FAIL: $*"
    "$CLUSTER" --dir "$DIR" logs 0 2>/dev/null | tail -30
    cleanup
    echo "cluster files kept in $DIR"
    exit 1
}
# vc: a request that must be answered (a loaded machine may take seconds);
# vq: one that must get no answer, so it waits only 3 s for it.
vc() { "$CLUSTER" --dir "$DIR" exec 1 "$VORNC" --timeout 10 "$@" 2>&1; }
vq() { "$CLUSTER" --dir "$DIR" exec 1 "$VORNC" --timeout 3 "$@" 2>&1; }
master_serves() { case "$(vc --node 0 status)" in "state 3 normal"*) true ;; *) false ;; esac; }
slave_serves() { case "$(vc --node 1 status)" in "state 4 not serving as master"*) true ;; *) false ;; esac; }

"$CLUSTER" --dir "$DIR" up 2 --set start_features=16 --timeout 60 --program "$SERVER" >"$DIR/up.out" 2>&1 ||
    fail "cluster did not come up: $(cat "$DIR/up.out")"
# The launcher may bring its own monitor; otherwise start one for node 0.
for _ in $(seq 1 30); do [ -S "$SOCK" ] && break; sleep 0.1; done
if [ ! -S "$SOCK" ]; then
    # A generous loss time: a loaded test machine must not cost node 0 its
    # mastership in the middle of the checks.
    "$MONITOR" --config "$DIR/node0/vorn-node.conf" --control "$SOCK" --loss-ms 15000 >"$DIR/monitor.log" 2>&1 &
    MONPID=$!
fi
ok=0
for _ in $(seq 1 300); do
    if "$MONITOR" ctl "$SOCK" status 2>/dev/null | grep -q "master=0 slave=1 nodemap=0x3" &&
        master_serves; then
        ok=1
        break
    fi
    sleep 0.2
done
[ "$ok" = 1 ] || fail "node 0 not master in state 3: $("$MONITOR" ctl "$SOCK" status 2>&1)"

expect "answer opcode 47 record 47 result 82" "$(vc --node 0 raw 99)"
expect "^state 3 normal (serving master)$" "$(vc --node 0 status)"
expect "^ping 0$" "$(vc --node 0 ping)"
expect "^schema version 20170937, server time 2[0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]* [A-Z]* ([1-9][0-9]* s since 1970)" "$(vc --node 0 schema-version)"

# The slave refuses what only the master serves, at once and in words;
# status and ping it answers.
expect "^answer opcode 47 record 47 result 86$" "$(vq --node 1 raw 99)"
expect "^error VORN_ERR_NOT_MASTER (86): this node is not the master" "$(vq --node 1 schema-version)"
expect "^join: error VORN_ERR_NOT_MASTER (86)" "$(vq --node 1 session join)"
expect "^state 4 not serving as master" "$(vc --node 1 status)"

# Session: joined, kept, reset by an epoch renewal (a new configure), joined
# again. The configure is sent once a keep-alive has been kept, and the run
# lasts long enough for the reset and the second join after it. It goes to
# every joined node, as a renewal does: a master that starts work again
# waits for the snapshot report of each working node, and a slave left
# serving sends none, so a configure of the master alone fails its
# metadata synchronisation after its report limit.
vc --node 0 --sid 150 session run --seconds 20 --interval 1 --cli-epoch 7 >"$DIR/session.out" &
RUN=$!
until_ok 20 grep -q '^keep: kept epoch [1-9]' "$DIR/session.out" ||
    fail "no keep-alive kept: $(cat "$DIR/session.out")"
"$MONITOR" ctl "$SOCK" op 1 all >/dev/null || fail "monitor refused the configure"
wait $RUN
out=$(cat "$DIR/session.out")
expect "^join: joined epoch [1-9]" "$out"
expect "^keep: kept epoch [1-9]" "$out"
expect "^keep: reset epoch 0$" "$out"
[ "$(echo "$out" | grep -c '^join: joined')" -ge 2 ] || fail "no second join after the reset: $out"
until_ok 30 master_serves || fail "node 0 not back in state 3 after the configure"
until_ok 30 slave_serves || fail "node 1 not back in state 4 after the configure"

# Silence: a session times out 6 to 7 s after its last keep-alive. A client
# silent for 3 s is kept; one silent for 10 s finds its session ended. The
# two run side by side.
vc --node 0 --sid 151 session silence --wait 3 --cli-epoch 8 >"$DIR/silence3.out" &
S3=$!
vc --node 0 --sid 152 session silence --wait 10 --cli-epoch 9 >"$DIR/silence10.out" &
S10=$!
wait $S3
wait $S10
expect "keep after silence: kept" "$(cat "$DIR/silence3.out")"
expect "keep after silence: reset epoch 0" "$(cat "$DIR/silence10.out")"

pass
