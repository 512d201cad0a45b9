#!/bin/bash
# Whether the engine gives memory back after a burst of traffic.
#
#   bench/memory.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: IDLE=seconds of idle after the burst before the last figure (default 2)
#        FLOWS=UDP flows of the second scene (default 3000)
#        TRIM_COST=1  also time each heap trim of the engine during the run
#                     (perf with a uprobe on the C library's malloc_trim; the
#                     probe is added for the run and removed again)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and an echo
# server (tests/tools/conn_hold) listens on 127.0.0.1 (what the guest reaches
# as 10.0.2.2), and a guest in new user + network namespaces, attached with
# -c. No traffic leaves these namespaces.
#
# The burst: one connection that echoes 16 MiB, then 200 concurrent
# connections that echo 64 KiB each. Printed: the engine's resident memory
# (VmRSS) idle before the burst, right after it (every connection closed),
# and after IDLE seconds of idle; and the peak (VmHWM).
#
# Then, on a fresh engine, memory that libslirp frees on its own: the guest
# opens FLOWS UDP flows to the DNS address (tests/tools/udp_flows; an echo
# on the host side's 127.0.0.1:53, which a private resolv.conf names, answers
# each), then sends nothing. libslirp closes an answered DNS flow ten seconds
# after its answer, from its own timeout, with no descriptor event; the heap
# is trimmed half a second later. Printed: VmRSS idle before the flows, right
# after them, and once the flows have expired and the quiet spell has
# passed; the engine's sockets at each point; the frames the guest sent in
# the silence (0); and the CPU time and wake-ups of the engine over the 10 s
# of idle that follow.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-build}")
IDLE=${IDLE:-2}
DURATION=0
TW=$BUILD/tapwarden
HOLD=$BUILD/tests/conn_hold
FLOWTOOL=$BUILD/tests/udp_flows
FLOWS=${FLOWS:-3000}
need_bins "build the tapwarden, conn_hold and udp_flows targets" "$TW" "$HOLD" "$FLOWTOOL"
need_root

ID=$$
HOST=twm-h-$ID
bench_setup /tmp/tw-memory-XXXXXX "$HOST"
# The engine's resolver (ip netns exec shows it as /etc/resolv.conf): the
# host side's own loopback, never the machine's.
mkdir -p "/etc/netns/$HOST" && echo "nameserver 127.0.0.1" >"/etc/netns/$HOST/resolv.conf" || exit 1
memory_cleanup() {
    [ -n "${PROBED:-}" ] && perf probe -q -d "probe_libc:malloc_trim*" >/dev/null 2>&1
    bench_cleanup
    rm -rf "/etc/netns/$HOST"
}
trap memory_cleanup EXIT
host_netns "$HOST"
start_engine
sleep 0.5

ip netns exec "$HOST" timeout 120 "$HOLD" server 127.0.0.1 5401 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.3

if [ "${TRIM_COST:-0}" = 1 ]; then
    LIBC=$(ldd "$TW" | awk '/libc\.so/ { print $3 }')
    perf probe -q -x "$LIBC" -a malloc_trim -a 'malloc_trim%return' >/dev/null 2>&1 ||
        { echo "perf cannot probe $LIBC" >&2; exit 1; }
    PROBED=1
    perf record -q -e probe_libc:malloc_trim -e probe_libc:malloc_trim__return -p "$ENGINE" \
        -o "$TMP/perf.data" -- sleep $((IDLE + 30)) >/dev/null 2>&1 &
    PERF=$!
    sleep 0.5
fi

BEFORE=$(status_kib "$ENGINE" VmRSS)
# burst CONNECTIONS BYTES: CONNECTIONS echo connections of BYTES each, at
# once, closed as soon as every one has its bytes back.
burst() {
    nsenter -t "$GUEST" -n timeout 120 "$HOLD" client 10.0.2.2 5401 "$1" "$2" 0 </dev/null >"$TMP/client.out" 2>&1 ||
        { echo "the burst failed:" >&2; cat "$TMP/client.out" >&2; exit 1; }
}
burst 1 $((16 << 20))
burst 200 65536
AFTER=$(status_kib "$ENGINE" VmRSS)
sleep "$IDLE"
IDLED=$(status_kib "$ENGINE" VmRSS)
HWM=$(status_kib "$ENGINE" VmHWM)

printf '\n%-44s %10s\n' "engine VmRSS (KiB)" ""
printf '%-44s %10s\n' "idle, before the burst" "$BEFORE"
printf '%-44s %10s\n' "right after the burst" "$AFTER"
printf '%-44s %10s\n' "after ${IDLE} s idle" "$IDLED"
printf '%-44s %10s\n' "after idle minus before" "$((IDLED - BEFORE))"
printf '%-44s %10s\n' "peak (VmHWM)" "$HWM"
echo
echo "target: after ${IDLE} s idle within 1024 KiB of the figure before the burst"

if [ "${TRIM_COST:-0}" = 1 ]; then
    kill -INT "$PERF" 2>/dev/null
    wait "$PERF" 2>/dev/null
    echo
    echo "heap trims of the engine during the run:"
    perf script -i "$TMP/perf.data" -F time,event 2>/dev/null | awk '
        /malloc_trim__return/ { if (start != "") printf "  trim took %8.1f us\n", ($1 + 0 - start) * 1e6; start = ""; next }
        /malloc_trim/ { start = $1 + 0 }'
fi

# ---- flows that libslirp expires on its own, then silence ----

# guest_tx: frames the guest has sent on tap0 so far.
guest_tx() { nsenter -t "$GUEST" -n sed 's/:/ /' /proc/net/dev | awk '$1 == "tap0" { print $11 }'; }
# sockets PID: open sockets of PID.
sockets() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
# wakeups PID: times PID has gone to sleep and been woken so far.
wakeups() { awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "/proc/$1/status" 2>/dev/null; }

start_engine
# A silent guest: without IPv6 on its device it sends no router
# solicitations (which it repeats for as long as none is answered).
nsenter -t "$GUEST" -n sysctl -q -w net.ipv6.conf.tap0.disable_ipv6=1 || exit 1
ip netns exec "$HOST" timeout 120 "$FLOWTOOL" echo 127.0.0.1 53 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 1.5
F_BEFORE=$(status_kib "$ENGINE" VmRSS)
S_BEFORE=$(sockets "$ENGINE")
nsenter -t "$GUEST" -n timeout 120 "$FLOWTOOL" open 10.0.2.3 53 "$FLOWS" 20000 </dev/null >"$TMP/flows.out" 2>&1 ||
    { echo "the flows failed:" >&2; cat "$TMP/flows.out" >&2; exit 1; }
F_AFTER=$(status_kib "$ENGINE" VmRSS)
S_AFTER=$(sockets "$ENGINE")
TX0=$(guest_tx)
# Ten seconds from the last answer to the expiry, up to one more until
# libslirp looks, half a second of quiet before the trim, and some slack.
FLOW_WAIT=13
sleep "$FLOW_WAIT"
F_IDLED=$(status_kib "$ENGINE" VmRSS)
S_IDLED=$(sockets "$ENGINE")
TX1=$(guest_tx)
T0=$(cpu_ticks "$ENGINE") W0=$(wakeups "$ENGINE")
sleep 10
T1=$(cpu_ticks "$ENGINE") W1=$(wakeups "$ENGINE")
F_LATER=$(status_kib "$ENGINE" VmRSS)

printf '\n%-44s %10s %8s\n' "$FLOWS DNS flows, then silence" "VmRSS KiB" "sockets"
printf '%-44s %10s %8s\n' "idle, before the flows" "$F_BEFORE" "$S_BEFORE"
printf '%-44s %10s %8s\n' "right after the flows (all answered)" "$F_AFTER" "$S_AFTER"
printf '%-44s %10s %8s\n' "${FLOW_WAIT} s later (expired, quiet spell)" "$F_IDLED" "$S_IDLED"
printf '%-44s %10s\n' "that minus before" "$((F_IDLED - F_BEFORE))"
printf '%-44s %10s\n' "frames the guest sent in those ${FLOW_WAIT} s" "$((TX1 - TX0))"
printf '%-44s %10s\n' "CPU ms in the 10 s of idle after" "$(( (T1 - T0) * 1000 / TICKS ))"
printf '%-44s %10s\n' "wake-ups in those 10 s" "$((W1 - W0))"
printf '%-44s %10s\n' "VmRSS after those 10 s" "$F_LATER"
echo
echo "target: ${FLOW_WAIT} s after the flows within 1024 KiB of the figure before them, nothing sent;"
echo "        idle wake-ups only libslirp's own (one a second), no CPU to measure"
