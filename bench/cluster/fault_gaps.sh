#!/usr/bin/env bash
# How long writes stop after each kind of fault on a real 3-node cluster: a
# measure, never a verdict, and not part of CI.
#
#   bench/cluster/fault_gaps.sh [--rounds N] [--dir DIR] [--bin BUILD_DIR]
#
# Starts a cluster in DIR (default /tmp/vorn_fault_gaps) from BUILD_DIR
# (default build/release), makes one disk database and keeps WRITERS clients
# writing into it from the host, each a vornc per write that finds the master
# itself, every acknowledged write stamped with the time. Each round then:
# kills the slave (slave lost), starts it again (slave back), kills the master
# (master lost, started again afterwards), and cuts the master off from the
# other nodes for 4 s (partition healed). For every fault the figure is the longest time
# between two acknowledged writes from the last one before the fault to 30 s
# after it; printed per kind as min / median / max over the rounds, in ms.
# Needs root (the launcher's namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=3
dir=/tmp/vorn_fault_gaps
bin="$top/build/release"
writers=4
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--dir DIR] [--bin BUILD_DIR]" >&2; exit 2 ;;
  esac
done
launcher="$bin/tools/vorn_cluster/vorn_cluster"
vornc="$bin/tools/vornc/vornc"
vc() { "$launcher" --dir "$dir" "$@"; }
now_ms() { date +%s%3N; }
field() { # field NAME: the monitor's value of NAME (master, slave)
  vc status | awk -v k="$1=" '/^monitor/ { for (i = 1; i <= NF; i++) if (index($i, k) == 1) print substr($i, length(k) + 1) }'
}
wait_normal() { # wait_normal NODE...: each normal, the monitor with a master, or 120 s
  for _ in $(seq 1 240); do
    local st ok=1
    st=$(vc status)
    for n in "$@"; do echo "$st" | grep "^node $n " | grep -q 'state=normal' || ok=0; done
    [ "$ok" = 1 ] && [ -n "$(field master)" ] && return 0
    sleep 0.5
  done
  echo "nodes $* not normal in 120 s" >&2
}

vc down >/dev/null 2>&1 || true
vc up 3 --timeout 120 --wait-master >/dev/null
work=$(mktemp -d /tmp/vorn_fault_gaps_out.XXXXXX)
stop="$work/stop"
trap 'touch "$stop"; wait; vc down >/dev/null 2>&1 || true' EXIT
# A cluster just up may still answer busy for a moment: ask again.
for _ in $(seq 1 30); do
  [ "$(vc exec 0 "$vornc" --timeout 30 createdb gaps disk_database 2>/dev/null | tail -n 1)" = ok ] && break
  sleep 1
done

# The writers run on the host, over the cluster's Unix sockets: a writer
# inside a node would die with the node when its fault is the kill.
for w in $(seq 1 $writers); do
  ( i=0
    while [ ! -e "$stop" ] && [ $i -lt 1000000 ]; do
      r=$("$vornc" --cluster "$dir" --timeout 5 set gaps insert disk_item "w${w}_$i" amount $i 2>/dev/null |
          tail -n 1) || true  # a refused or unanswered write is only not counted
      if [ "$r" = ok ]; then now_ms; fi
      i=$((i + 1))
    done ) >"$work/acks$w" &
done
# The faults begin once every writer has been answered.
for _ in $(seq 1 120); do
  ready=1
  for w in $(seq 1 $writers); do [ -s "$work/acks$w" ] || ready=0; done
  [ "$ready" = 1 ] && break
  sleep 1
done
sleep 5

events="$work/events"
: >"$events"
for r in $(seq 1 "$rounds"); do
  slave=$(field slave)
  echo "slave_lost $(now_ms)" >>"$events"; vc kill "$slave" >/dev/null; sleep 20
  echo "slave_back $(now_ms)" >>"$events"; vc restart "$slave" >/dev/null; wait_normal 0 1 2; sleep 20
  master=$(field master)
  echo "master_lost $(now_ms)" >>"$events"; vc kill "$master" >/dev/null; sleep 30
  vc restart "$master" >/dev/null; wait_normal 0 1 2; sleep 10
  master=$(field master)
  others=$(for n in 0 1 2; do [ "$n" = "$master" ] || printf '%s,' "$n"; done)
  vc fault set "partition $master ${others%,}" >/dev/null; sleep 4
  echo "partition_healed $(now_ms)" >>"$events"; vc fault clear >/dev/null; sleep 30
  wait_normal 0 1 2
  echo "round $r done" >&2
done
touch "$stop"
sleep 6

sort -n "$work"/acks* >"$work/all"
echo "longest gap between acknowledged writes after each fault (ms), $rounds rounds, $writers writers:"
for kind in slave_lost slave_back master_lost partition_healed; do
  grep "^$kind " "$events" | while read -r _ at; do
    awk -v at="$at" 'BEGIN { last = -1; gap = 0 }
      $1 < at { last = $1; next }
      $1 > at + 30000 { exit }
      { if (last >= 0 && $1 - last > gap) gap = $1 - last; last = $1 }
      END { if (last < at) gap = at + 30000 - (last < 0 ? at : last); print gap }' "$work/all"
  done | sort -n | awk -v k="$kind" '{ v[NR] = $1 } END {
      if (NR == 0) { print k ": no figures"; exit }
      printf "%-17s min %6d  median %6d  max %6d   (%s)\n", k, v[1], v[int((NR + 1) / 2)], v[NR], NR " rounds" }'
done
echo "acknowledged writes: $(wc -l <"$work/all"); raw data in $work"
