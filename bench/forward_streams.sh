#!/bin/bash
# TCP through port forwards with several clients at once, side by side in one
# run: the kernel (a veth pair), a base build on several queues, and the
# current build on one queue and on several (--queues), for 1, 4 and 8
# iperf3 streams, both directions, at MTU 1500 and 65520. A forward's
# connections are accepted on the main thread; on several queues they are
# given to the queues in turn, so that each queue's thread carries some of
# them.
#
#   bench/forward_streams.sh [BUILD_DIR]     (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 3)
#        STREAMS=the stream counts (default "1 4 8")
#        MTUS=the MTUs (default "1500 65520")
#        QUEUES=the queues of the base's column and of the last (default 4)
#        BASE_REV=commit of the base build (default the checkout's merge base
#                 with main); built once into /tmp/tw-bench-base-<commit>-<build
#                 type>/ (the cache bench/tcp.sh uses) and reused by later runs
#        BASE_TW=a base program to use instead of building one
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs, its control
# socket adds the forwards (127.0.0.1:15201 and on, to the guest's 5201 and
# on) and the iperf3 clients connect; and a guest in new user + network
# namespaces for each program start, attached with -c, where the iperf3
# servers listen; for the kernel's figures two namespaces joined by a veth
# pair (10.96.0.1 "host", where the clients run, <-> 10.96.0.2 "guest",
# where the servers listen). No traffic leaves these namespaces.
#
# N streams are N iperf3 clients of one stream each, each through a forward
# of its own to a server of its own (one iperf3 process serves all the
# streams of -P N on one thread, which would then decide the aggregate).
#
# Printed: one table per MTU, a row per direction and stream count, the
# aggregate Gbit/s that arrived (iperf3's received sums) and the engine's CPU
# share during the run (its user + system time over DURATION, all its
# threads; 100 % is one core).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-3}
STREAMS=${STREAMS:-1 4 8}
MTUS=${MTUS:-1500 65520}
QUEUES=${QUEUES:-4}
BASE_REV=${BASE_REV:-$(git -C "$ROOT" merge-base HEAD main 2>/dev/null || echo HEAD)}
CUR_TW=$BUILD/tapwarden
"$ROOT/scripts/install-deps.sh" iperf3 socat
need_bins "build the tapwarden target; install iperf3 and socat" "$CUR_TW" "$(command -v iperf3)" "$(command -v socat)"
need_root

say() { echo "-- $*" >&2; }

need_base

ID=$$
HOST=twf-h-$ID
VA=twf-va-$ID
VB=twf-vb-$ID
bench_setup /tmp/tw-fwd-streams-XXXXXX "$HOST" "$VA" "$VB"
SOCK=$TMP/api.sock
api() { printf '%s' "$1" | ip netns exec "$HOST" timeout 5 socat -t 5 - "UNIX-CONNECT:$SOCK"; }

echo "machine: $(machine)"
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), $BASE_LABEL: $BASE_TW (commit $(program_commit "$BASE_TW"))"
echo "N iperf3 streams through N TCP forwards for $DURATION s; aggregate Gbit/s (engine CPU share)"
veth_pair "$VA" "$VB" twfv0 twfv1 10.96.0
host_netns "$HOST"

# forwards N: N forwards, 127.0.0.1:15201+i to the guest's 5201+i.
forwards() {
    local i reply
    for ((i = 0; i < $1; i++)); do
        reply=$(api '{"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":'$((15201 + i))',"guest_port":'$((5201 + i))'}}')
        case "$reply" in '{"return":{"id":'*) ;; *) echo "add_hostfwd failed: $reply" >&2; exit 1 ;; esac
    done
}

# streams SERVER_PREFIX CLIENT_PREFIX TARGET PORT DIR N: the Gbit/s that
# arrived in all over N streams in direction DIR (down: host -> guest, up:
# guest -> host): servers in the guest, clients on the host side to TARGET
# on PORT and on.
streams() {
    local rev=
    [ "$5" = up ] && rev=-R
    run_streams "$1" "" "$2" "$3" "$4" "$6" $rev
}

declare -A GBITS CPUSHARE
max=0
for n in $STREAMS; do [ "$n" -gt "$max" ] && max=$n; done
for mtu in $MTUS; do
    say "veth, MTU $mtu"
    veth_mtu "$mtu"
    for dir in down up; do
        for n in $STREAMS; do
            GBITS[veth,$mtu,$dir,$n]=$(streams "ip netns exec $VB" "ip netns exec $VA" 10.96.0.2 5201 "$dir" "$n")
        done
    done
done
# base: the base build on QUEUES queues; one, four: the current build.
for e in base one many; do
    tw=$CUR_TW q=$QUEUES
    [ "$e" = base ] && tw=$BASE_TW
    [ "$e" = one ] && q=1
    for mtu in $MTUS; do
        say "$e (--queues=$q), MTU $mtu"
        TW=$tw start_engine --mtu="$mtu" --queues="$q" --api-socket="$SOCK"
        forwards "$max"
        for dir in down up; do
            for n in $STREAMS; do
                before=$(cpu_ticks "$ENGINE")
                GBITS[$e,$mtu,$dir,$n]=$(streams "nsenter -t $GUEST -n" "ip netns exec $HOST" 127.0.0.1 15201 "$dir" "$n")
                after=$(cpu_ticks "$ENGINE")
                CPUSHARE[$e,$mtu,$dir,$n]=$(awk -v t=$((after - before)) -v hz="$TICKS" -v d="$DURATION" \
                    'BEGIN { printf "%.0f %%", 100 * t / hz / d }')
            done
        done
    done
done

row() { printf '%-26s %10s %22s %20s %20s\n' "$@"; }
for mtu in $MTUS; do
    echo
    echo "MTU $mtu"
    row "" veth "$BASE_LABEL, $QUEUES queues" "1 queue" "$QUEUES queues"
    for dir in down up; do
        for n in $STREAMS; do
            l="host -> guest, $n"; [ "$dir" = up ] && l="guest -> host, $n"
            row "$l" "${GBITS[veth,$mtu,$dir,$n]}" "${GBITS[base,$mtu,$dir,$n]} (${CPUSHARE[base,$mtu,$dir,$n]})" \
                "${GBITS[one,$mtu,$dir,$n]} (${CPUSHARE[one,$mtu,$dir,$n]})" \
                "${GBITS[many,$mtu,$dir,$n]} (${CPUSHARE[many,$mtu,$dir,$n]})"
        done
    done
done
