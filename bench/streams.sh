#!/bin/bash
# TCP with more than one stream, side by side in one run: the kernel (a veth
# pair), a base build, the current build on one queue and the current build
# on several (--queues), for 1, 4 and 8 iperf3 streams, both directions, at MTU
# 1500 and 65520. On one queue the engine is one thread: what more streams
# bring is what its one core serves in all; on several, a thread serves
# each queue's flows.
#
#   bench/streams.sh [BUILD_DIR]     (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 3)
#        BASE_REV=commit of the base build (default the commit the checkout's
#                 branch started from, its merge base with main); built once
#                 into /tmp/tw-bench-base-<commit>-<build type>/ (the cache
#                 bench/tcp.sh uses) and reused by later runs
#        BASE_TW=a base program to use instead of building one
#        STREAMS=the stream counts (default "1 4 8")
#        MTUS=the MTUs (default "1500 65520")
#        QUEUES=the queues of the last column (default 4; 0 leaves it out)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and the
# iperf3 server listens on 127.0.0.1 (what the guest reaches as 10.0.2.2); a
# guest in new user + network namespaces for each program start, attached
# with -c (with the TAP offloads, as a container runtime starts it); and for
# the kernel's figures two namespaces joined by a veth pair (10.96.0.1
# "host" <-> 10.96.0.2 "guest"). No traffic leaves these namespaces.
#
# N streams are N iperf3 clients of one stream each, on ports of their own,
# against N servers: one iperf3 process (3.12, Debian 12's) serves all the
# streams of -P N on one thread, which then decides the aggregate instead of
# what carries them.
#
# Printed: one table per MTU, a row per direction and stream count, the
# aggregate Gbit/s that arrived (iperf3's received sums) for veth, base and
# current, and for base and current the engine's CPU share during the run
# (its user + system time over DURATION, /proc/PID/stat, all its threads;
# 100 % is one core).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-3}
BASE_REV=${BASE_REV:-$(git -C "$ROOT" merge-base HEAD main 2>/dev/null || echo HEAD)}
STREAMS=${STREAMS:-1 4 8}
MTUS=${MTUS:-1500 65520}
QUEUES=${QUEUES:-4}
CUR_TW=$BUILD/tapwarden
"$ROOT/scripts/install-deps.sh" iperf3
need_bins "build the tapwarden target; install iperf3" "$CUR_TW" "$(command -v iperf3)"
need_root

say() { echo "-- $*" >&2; }

need_base

ID=$$
HOST=tws-h-$ID
VA=tws-va-$ID
VB=tws-vb-$ID
bench_setup /tmp/tw-streams-XXXXXX "$HOST" "$VA" "$VB"

program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "machine: $(machine)"
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), $BASE_LABEL: $BASE_TW (commit $(program_commit "$BASE_TW"))"
echo "N iperf3 streams (a client and a server each) for $DURATION s; aggregate Gbit/s (engine CPU share)"

veth_pair "$VA" "$VB" twsv0 twsv1 10.96.0
host_netns "$HOST"

declare -A GBITS CPUSHARE
# streams SERVER_PREFIX BIND CLIENT_PREFIX TARGET DIR N: the Gbit/s that
# arrived in all over N streams in direction DIR (up: guest -> host, down:
# host -> guest), servers on BIND, clients in the guest.
streams() {
    local rev=
    [ "$5" = down ] && rev=-R
    run_streams "$1" "-B $2" "$3" "$4" 5201 "$6" $rev
}

for mtu in $MTUS; do
    say "veth, MTU $mtu"
    veth_mtu "$mtu"
    for dir in up down; do
        for n in $STREAMS; do
            GBITS[veth,$mtu,$dir,$n]=$(streams "ip netns exec $VA" 10.96.0.1 "ip netns exec $VB" 10.96.0.1 "$dir" "$n")
        done
    done
done

PROGRAMS="base current"
[ "$QUEUES" -gt 0 ] && PROGRAMS="$PROGRAMS queues"
for e in $PROGRAMS; do
    tw=$CUR_TW; [ "$e" = base ] && tw=$BASE_TW
    qopt=(); [ "$e" = queues ] && qopt=(--queues="$QUEUES")
    for mtu in $MTUS; do
        say "$e, MTU $mtu"
        TW=$tw start_engine --mtu="$mtu" "${qopt[@]}"
        for dir in up down; do
            for n in $STREAMS; do
                before=$(cpu_ticks "$ENGINE")
                GBITS[$e,$mtu,$dir,$n]=$(streams "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 "$dir" "$n")
                after=$(cpu_ticks "$ENGINE")
                CPUSHARE[$e,$mtu,$dir,$n]=$(awk -v t=$((after - before)) -v hz="$TICKS" -v d="$DURATION" \
                    'BEGIN { printf "%.0f %%", 100 * t / hz / d }')
            done
        done
    done
done

row() { printf '%-26s %10s %20s %20s %20s\n' "$@"; }
for mtu in $MTUS; do
    echo
    echo "MTU $mtu"
    row "" veth "$BASE_LABEL" current "$([ "$QUEUES" -gt 0 ] && echo "$QUEUES queues")"
    for dir in up down; do
        for n in $STREAMS; do
            l="guest -> host, $n"; [ "$dir" = down ] && l="host -> guest, $n"
            q=""
            [ "$QUEUES" -gt 0 ] && q="${GBITS[queues,$mtu,$dir,$n]} (${CPUSHARE[queues,$mtu,$dir,$n]})"
            row "$l" "${GBITS[veth,$mtu,$dir,$n]}" \
                "${GBITS[base,$mtu,$dir,$n]} (${CPUSHARE[base,$mtu,$dir,$n]})" \
                "${GBITS[current,$mtu,$dir,$n]} (${CPUSHARE[current,$mtu,$dir,$n]})" "$q"
        done
    done
done
