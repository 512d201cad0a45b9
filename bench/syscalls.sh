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
# udp_flows echo), each with `perf stat` counting the engine's system-call
# entry tracepoints (syscalls:sys_enter_*) for the whole run. Printed: the
# calls per round trip, in all and by name (those above 0.05), for TCP and
# UDP.
#
# Why perf stat on the tracepoints and not `perf trace -s`: perf stat only
# counts, in the kernel, one counter per tracepoint, and every entry is
# counted, so the figures are exact. perf trace copies every call's record
# through a ring buffer to be summed in user space, and under a load like
# this one the buffer overflows and records are lost, which lowers the
# figures by a few percent, unevenly (3.00 epoll_wait per TCP round trip
# came out as 2.94). The counting costs the engine little, but the
# round-trip times of this run are still not what it is for; the counts
# are.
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
# The tracepoints need the kernel's tracing file system (and root).
perf stat -x, -e syscalls:sys_enter_getpid -o /dev/null -- true 2>/dev/null ||
    { echo "perf cannot count the syscalls:sys_enter_* tracepoints here (tracefs, perf_event_paranoid?)" >&2; exit 1; }

say() { echo "-- $*" >&2; }

need_base

HOST=twsc-host-$$
bench_setup /tmp/tw-syscalls.XXXXXX "$HOST"
host_netns "$HOST"

# counted KIND: runs RR_COUNT round trips of KIND (tcp or udp) from the
# guest to 10.0.2.2 with perf stat counting the engine's system calls; the
# counts in $TMP/KIND.counts.
counted() {
    local kind=$1 server counter
    if [ "$kind" = tcp ]; then
        timeout 120 ip netns exec "$HOST" "$TOOLS/tcp_rr" server 127.0.0.1 5301 >/dev/null 2>&1 &
    else
        timeout 120 ip netns exec "$HOST" "$TOOLS/udp_flows" echo 127.0.0.1 5301 >/dev/null 2>&1 &
    fi
    server=$!
    PIDS+=("$server")
    sleep 0.3
    # A warm-up outside the count: the guest's ARP, the flow opened.
    if [ "$kind" = udp ]; then
        timeout 30 nsenter -t "$GUEST" -n "$TOOLS/udp_rr" 10.0.2.2 5301 100 >/dev/null
    fi
    perf stat -x, -e "syscalls:sys_enter_*" -p "$ENGINE" -o "$TMP/$kind.counts" &
    counter=$!
    sleep 1
    if [ "$kind" = tcp ]; then
        timeout 120 nsenter -t "$GUEST" -n "$TOOLS/tcp_rr" client 10.0.2.2 5301 "$RR_COUNT" >/dev/null
    else
        timeout 120 nsenter -t "$GUEST" -n "$TOOLS/udp_rr" 10.0.2.2 5301 "$RR_COUNT" >/dev/null
    fi
    kill -INT "$counter"
    wait "$counter" 2>/dev/null
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}

# per_trip FILE: "TOTAL name=N.NN ..." per round trip from perf stat's
# counts in CSV (the lines "count,unit,syscalls:sys_enter_NAME,..."; a
# tracepoint that did not fire counts 0, one not counted "<not counted>").
per_trip() {
    awk -v n="$RR_COUNT" '
        BEGIN { FS = "," }
        $3 ~ /sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 { k = $3; sub(/.*sys_enter_/, "", k); c[k] += $1; t += $1 }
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
        say "$e: $RR_COUNT $kind round trips, their system calls counted"
        counted "$kind"
        FIG[$e,$kind]=$(per_trip "$TMP/$kind.counts")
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
