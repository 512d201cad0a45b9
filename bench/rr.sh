#!/bin/bash
# One-byte round trips and their tail, TCP and UDP, side by side in one run:
# the kernel (a veth pair), a base build and the current build.
#
#   bench/rr.sh [BUILD_DIR]          (run as root; BUILD_DIR default: build)
#   env: RR_COUNT=round trips per figure (default 20000)
#        WARMUP=round trips before each figure, not counted (default 1000)
#        RUNS=rounds (default 3); each round measures veth, base and current
#             in turn, and the median of the rounds is printed
#        TASKSET=a CPU list for taskset -c (e.g. "2,3"): every process of the
#             measurements on those CPUs (the base build, when one is needed,
#             is not)
#        BASE_REV=commit of the base build (default the commit the checkout's
#                 branch started from, its merge base with main); built once
#                 into /tmp/tw-bench-base-<commit>-<build type>/ (the cache
#                 bench/tcp.sh uses) and reused by later runs
#        BASE_TW=a base program to use instead of building one
#        CUR_ARGS=options for the current build only (e.g. --queues=4)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and the
# servers listen on 127.0.0.1 (what the guest reaches as 10.0.2.2); a guest
# in new user + network namespaces for each program start, attached with -c
# at MTU 1500 (with the TAP offloads, as a container runtime starts it); and
# for the kernel's figures two namespaces joined by a veth pair (10.95.0.1
# "host" <-> 10.95.0.2 "guest"). No traffic leaves these namespaces.
#
# Each round starts each program afresh and, for each of veth, base and
# current in turn: WARMUP and then RR_COUNT one-byte TCP round trips on a
# connection of their own (tests/tools/tcp_rr, TCP_NODELAY), then WARMUP and
# RR_COUNT one-byte datagram round trips (tests/tools/udp_rr against
# udp_flows echo). The rounds alternate the programs so that a slow spell
# of a busy machine falls on all of them alike.
#
# Printed: one table, a row per program, with round trips per second (from
# the tool's mean), p50 and p99 in microseconds (the tools' nearest-rank
# percentiles of the single round trips), each the median of the rounds;
# beside the base's and the current build's figures their round trips as a
# fraction of veth's and their p99 as a multiple of veth's. Below it, the
# datagrams lost in all rounds (udp_rr waits 200 ms for an answer; a lost
# one is in the mean but not in the percentiles). Each round's figures,
# means and the slowest round trip included, go to standard error.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
RR_COUNT=${RR_COUNT:-20000}
WARMUP=${WARMUP:-1000}
RUNS=${RUNS:-3}
TASKSET=${TASKSET:-}
BASE_REV=${BASE_REV:-$(git -C "$ROOT" merge-base HEAD main 2>/dev/null || echo HEAD)}
CUR_TW=$BUILD/tapwarden
CUR_ARGS=${CUR_ARGS:-}
TOOLS=$BUILD/tests
need_bins "build the tapwarden, tcp_rr, udp_rr and udp_flows targets" \
    "$CUR_TW" "$TOOLS/tcp_rr" "$TOOLS/udp_rr" "$TOOLS/udp_flows"
need_root

say() { echo "-- $*" >&2; }

need_base
MACHINE=$(machine)

# From here on every process the script starts inherits the shell's CPUs.
if [ -n "$TASKSET" ]; then
    taskset -pc "$TASKSET" $$ >/dev/null || { echo "TASKSET=$TASKSET: taskset -pc failed" >&2; exit 1; }
fi

ID=$$
HOST=twr-h-$ID
VA=twr-va-$ID
VB=twr-vb-$ID
bench_setup /tmp/tw-rr-XXXXXX "$HOST" "$VA" "$VB"

PROGRAMS="veth base current"
declare -A LABEL=([veth]=veth [base]=$BASE_LABEL [current]=current)

# engine_down: stops the program and its guest, so that neither is left idle
# beside the next program's figures.
engine_down() {
    [ -n "$ENGINE" ] && { kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; }
    [ -n "$GUEST" ] && { kill "$GUEST"; wait "$GUEST" 2>/dev/null; }
    ENGINE='' GUEST=''
}

# rr_fields: "mean p50 p99 max lost" from a tcp_rr or udp_rr output on
# standard input (its key=value fields, on one line or two; lost 0 for
# tcp_rr), nothing when a figure is missing.
rr_fields() {
    awk '{ for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) v[kv[1]] = kv[2] }
        END { if (v["rtt_us"] > 0 && v["p50_us"] != "" && v["p99_us"] != "" && v["max_us"] != "")
                  print v["rtt_us"], v["p50_us"], v["p99_us"], v["max_us"], v["lost"] + 0 }'
}

# tcp_rr_run SERVER_PREFIX BIND CLIENT_PREFIX TARGET COUNT: the output of
# COUNT round trips on a fresh connection to a tcp_rr server on BIND.
tcp_rr_run() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 count=$5 server
    # shellcheck disable=SC2086
    timeout 120 $sprefix "$TOOLS/tcp_rr" server "$bind" 5311 >/dev/null 2>&1 &
    server=$!
    PIDS+=("$server")
    sleep 0.2
    # shellcheck disable=SC2086
    timeout 120 $cprefix "$TOOLS/tcp_rr" client "$target" 5311 "$count"
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}

# tcp_figures SERVER_PREFIX BIND CLIENT_PREFIX TARGET: rr_fields of RR_COUNT
# TCP round trips after WARMUP on another connection.
tcp_figures() {
    tcp_rr_run "$@" "$WARMUP" >/dev/null
    tcp_rr_run "$@" "$RR_COUNT" | rr_fields
}

# udp_figures SERVER_PREFIX BIND CLIENT_PREFIX TARGET: rr_fields of RR_COUNT
# datagram round trips to a udp_flows echo on BIND, after WARMUP from another
# socket.
udp_figures() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 server
    # shellcheck disable=SC2086
    timeout 300 $sprefix "$TOOLS/udp_flows" echo "$bind" 5312 >/dev/null 2>&1 &
    server=$!
    PIDS+=("$server")
    sleep 0.2
    # shellcheck disable=SC2086
    timeout 60 $cprefix "$TOOLS/udp_rr" "$target" 5312 "$WARMUP" >/dev/null
    # shellcheck disable=SC2086
    timeout 120 $cprefix "$TOOLS/udp_rr" "$target" 5312 "$RR_COUNT" | rr_fields
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}

# Per program and protocol, the figures of every round: RATE (round trips
# per second), P50, P99 (us); LOST, the datagrams lost in all rounds.
declare -A RATE P50 P99 LOST
# record PROGRAM PROTO FIGURES: adds one round's rr_fields to the lists.
record() {
    local p=$1 proto=$2 mean p50 p99 max lost note=''
    read -r mean p50 p99 max lost <<<"$3"
    if [ -z "${mean:-}" ]; then
        say "${LABEL[$p]}, $proto: no figures (the run failed)"
        return
    fi
    RATE[$p,$proto]+=" $(awk -v u="$mean" 'BEGIN { printf "%.0f", 1e6 / u }')"
    P50[$p,$proto]+=" $p50"
    P99[$p,$proto]+=" $p99"
    LOST[$p,$proto]=$(( ${LOST[$p,$proto]:-0} + lost ))
    [ "$proto" = udp ] && note=", lost $lost"
    say "${LABEL[$p]}, $proto: mean $mean us, p50 $p50, p99 $p99, max $max$note"
}

program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "machine: $MACHINE, load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), $BASE_LABEL: $BASE_TW (commit $(program_commit "$BASE_TW"))"
[ -n "$TASKSET" ] && echo "every process on CPUs $TASKSET (taskset -c)"

veth_pair "$VA" "$VB" twrv0 twrv1 10.95.0
host_netns "$HOST"

for round in $(seq "$RUNS"); do
    for p in $PROGRAMS; do
        say "round $round of $RUNS: ${LABEL[$p]}"
        if [ "$p" = veth ]; then
            record veth tcp "$(tcp_figures "ip netns exec $VA" 10.95.0.1 "ip netns exec $VB" 10.95.0.1)"
            record veth udp "$(udp_figures "ip netns exec $VA" 10.95.0.1 "ip netns exec $VB" 10.95.0.1)"
            continue
        fi
        # shellcheck disable=SC2086
        if [ "$p" = base ]; then TW=$BASE_TW start_engine; else TW=$CUR_TW start_engine $CUR_ARGS; fi
        record "$p" tcp "$(tcp_figures "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2)"
        record "$p" udp "$(udp_figures "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2)"
        engine_down
    done
done

# mid LIST: the median of the space-separated LIST, empty when it is empty.
mid() {
    # shellcheck disable=SC2086
    [ -n "${1// /}" ] && median $1
}
# beside KIND A V: A beside veth's V, as "(fraction)" for round trips and
# "(multiple x)" for p99; nothing for veth's own row or a missing figure.
beside() {
    [ -n "$2" ] && [ -n "$3" ] || return 0
    if [ "$1" = rate ]; then echo " ($(ratio "$2" "$3"))"; else echo " ($(ratio "$2" "$3")x)"; fi
}

row() { printf '%-16s' "$1"; shift; printf ' %17s' "$@"; echo; }
echo
echo "one-byte round trips: $RR_COUNT per figure after $WARMUP not counted, median of $RUNS rounds"
echo "(round trips per second, of veth's; p50 and p99 in us, p99 as a multiple of veth's)"
row "" "TCP rt/s" "TCP p50" "TCP p99" "UDP rt/s" "UDP p50" "UDP p99"
for p in $PROGRAMS; do
    cells=()
    for proto in tcp udp; do
        rate=$(mid "${RATE[$p,$proto]:-}") p50=$(mid "${P50[$p,$proto]:-}") p99=$(mid "${P99[$p,$proto]:-}")
        vrate=$(mid "${RATE[veth,$proto]:-}") vp99=$(mid "${P99[veth,$proto]:-}")
        extra_rate='' extra_p99=''
        if [ "$p" != veth ]; then
            extra_rate=$(beside rate "$rate" "$vrate")
            extra_p99=$(beside p99 "$p99" "$vp99")
        fi
        cells+=("${rate:-n/a}$extra_rate" "${p50:-n/a}" "${p99:-n/a}$extra_p99")
    done
    row "${LABEL[$p]}" "${cells[@]}"
done
echo
lost="UDP datagrams lost, all rounds:"
for p in $PROGRAMS; do lost+=" ${LABEL[$p]} ${LOST[$p,udp]:-0},"; done
echo "${lost%,}"
