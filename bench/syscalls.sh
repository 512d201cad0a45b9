#!/bin/bash
# The engine's system calls per round trip, side by side in one run: the
# build before a change ("base", built as bench/tcp.sh builds it) and the
# current build.
#
#   bench/syscalls.sh [BUILD_DIR]     (run as root; BUILD_DIR default: build)
#   env: BASE_REV=commit of the base build (default: HEAD of the checkout);
#                 built once into /tmp/tw-bench-base-<commit>-<build type>/
#        BASE_TW=a base program to use instead of building one
#        RR_COUNT=round trips per figure (default 10000)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and the
# echo servers listen on 127.0.0.1 (what the guest reaches as 10.0.2.2), and
# a guest in new user + network namespaces attached with -c at MTU 1500. No
# traffic leaves these namespaces.
#
# For each program, RR_COUNT one-byte TCP round trips (tests/tools/tcp_rr)
# and then RR_COUNT one-byte UDP round trips (tests/tools/udp_rr against
# udp_flows echo), each with `perf trace -s` attached to the engine for the
# whole run. Printed: the calls per round trip, in all and by name (those
# above 0.05), for TCP and UDP. perf trace slows the engine down, so the
# round-trip times of this run mean nothing; the counts are what it is for.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
BASE_REV=${BASE_REV:-HEAD}
RR_COUNT=${RR_COUNT:-10000}
CUR_TW=$BUILD/tapwarden
TOOLS=$BUILD/tests
"$ROOT/scripts/install-deps.sh" linux-perf
need_bins "build the tapwarden, tcp_rr, udp_rr and udp_flows targets; install linux-perf" \
    "$CUR_TW" "$TOOLS/tcp_rr" "$TOOLS/udp_rr" "$TOOLS/udp_flows" "$(command -v perf)"
need_root

say() { echo "-- $*" >&2; }

need_base

HOST=twsc-host-$$
bench_setup /tmp/tw-syscalls.XXXXXX "$HOST"
host_netns "$HOST"

# traced KIND: runs RR_COUNT round trips of KIND (tcp or udp) from the guest
# to 10.0.2.2 with perf trace on the engine; the summary in $TMP/KIND.trace.
traced() {
    local kind=$1 server tracer
    if [ "$kind" = tcp ]; then
        timeout 120 ip netns exec "$HOST" "$TOOLS/tcp_rr" server 127.0.0.1 5301 >/dev/null 2>&1 &
    else
        timeout 120 ip netns exec "$HOST" "$TOOLS/udp_flows" echo 127.0.0.1 5301 >/dev/null 2>&1 &
    fi
    server=$!
    PIDS+=("$server")
    sleep 0.3
    # A warm-up outside the trace: the guest's ARP, the flow opened.
    if [ "$kind" = udp ]; then
        timeout 30 nsenter -t "$GUEST" -n "$TOOLS/udp_rr" 10.0.2.2 5301 100 >/dev/null
    fi
    perf trace -s -p "$ENGINE" -o "$TMP/$kind.trace" &
    tracer=$!
    sleep 1
    if [ "$kind" = tcp ]; then
        timeout 120 nsenter -t "$GUEST" -n "$TOOLS/tcp_rr" client 10.0.2.2 5301 "$RR_COUNT" >/dev/null
    else
        timeout 120 nsenter -t "$GUEST" -n "$TOOLS/udp_rr" 10.0.2.2 5301 "$RR_COUNT" >/dev/null
    fi
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}

# per_trip FILE: "TOTAL name=N.NN ..." per round trip from a perf trace
# summary (the lines "name calls errors total min avg max stddev").
per_trip() {
    awk -v n="$RR_COUNT" '
        $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && NF >= 8 { c[$1] += $2; t += $2 }
        END {
            printf "%.2f", t / n
            for (k in c) if (c[k] / n >= 0.05) printf " %s=%.2f", k, c[k] / n
            printf "\n"
        }' "$1"
}

declare -A FIG
for e in base current; do
    if [ "$e" = base ]; then TW=$BASE_TW; else TW=$CUR_TW; fi
    say "$e: starting"
    start_engine
    for kind in tcp udp; do
        say "$e: $RR_COUNT $kind round trips under perf trace"
        traced "$kind"
        FIG[$e,$kind]=$(per_trip "$TMP/$kind.trace")
    done
done

echo "machine: $(machine)"
echo "system calls of the engine per round trip ($RR_COUNT one-byte round trips, guest -> 10.0.2.2)"
printf '%-28s %-4s %s\n' program kind "calls (in all, then by name)"
for e in base current; do
    if [ "$e" = base ]; then label=$BASE_LABEL; else label=current; fi
    for kind in tcp udp; do
        printf '%-28s %-4s %s\n' "$label" "$kind" "${FIG[$e,$kind]}"
    done
done
