#!/bin/bash
# What open UDP flows cost the engine: the speed of one TCP connection with
# N flows open, and the memory and idle CPU the flows take.
#
#   bench/flows.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: FLOWS="0 1500 5000 20000"   the numbers of flows to open, one run each
#        RR_COUNT=10000              one-byte round trips per figure
#        MIB=64                      size of the transfer in MiB
#        PROFILE=N                   also profile a 5 s transfer (guest -> host)
#                                    with N flows open, and print where the
#                                    engine's time goes
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs with a UDP
# echo server, a tcp_rr server and an iperf3 server on 127.0.0.1 (what the
# guest reaches as 10.0.2.2), and for each N a fresh guest in new user +
# network namespaces, attached with -c. No traffic leaves these namespaces.
#
# For each N: the guest sends one datagram from each of N distinct ports to
# the echo server and waits for every echo (at most 64 unanswered at a time,
# so nothing is dropped), which leaves one host socket per flow (the flow
# path's for 30 s, a one-shot exchange; libslirp's for four minutes with
# --enable-slirp-udp); then, with the flows still open: the engine's descriptor
# count, its idle CPU over 3 s, its resident memory against N = 0 (per flow),
# 1-byte TCP round trips per second (tcp_rr, TCP_NODELAY) and one transfer of
# MIB MiB guest -> host (iperf3 -n), each as a ratio to the N = 0 figure.
# The descriptor limit is raised to 65536 for the program and the guest, so
# that 20,000 flows fit; where the hard limit is lower (a container that may
# not raise it), to the hard limit, and an N that does not fit under it
# becomes the limit less 64, which the table shows.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
FLOWS=${FLOWS:-"0 1500 5000 20000"}
RR_COUNT=${RR_COUNT:-10000}
MIB=${MIB:-64}
TW=$BUILD/tapwarden
RR=$BUILD/tests/tcp_rr
UF=$BUILD/tests/udp_flows
"$ROOT/scripts/install-deps.sh" iperf3
need_bins "build the tapwarden, tcp_rr and udp_flows targets; install iperf3" "$TW" "$RR" "$UF" "$(command -v iperf3)"
need_root
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || exit 1
LIMIT=$(ulimit -n)

HOST=twf-h-$$
bench_setup /tmp/tw-flows-XXXXXX "$HOST"
host_netns "$HOST"
ip netns exec "$HOST" "$UF" echo 127.0.0.1 7000 >/dev/null 2>&1 &
PIDS+=("$!")

fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# rr_per_s [COUNT]: round trips per second through the engine (COUNT, default
# RR_COUNT), 0 on failure.
rr_per_s() {
    timeout 300 ip netns exec "$HOST" "$RR" server 127.0.0.1 5301 >/dev/null 2>&1 &
    local server=$! us
    PIDS+=("$server")
    sleep 0.3
    us=$(timeout 300 nsenter -t "$GUEST" -n "$RR" client 10.0.2.2 5301 "${1:-$RR_COUNT}" | sed -n 's/^rtt_us=//p')
    wait "$server" 2>/dev/null
    awk -v us="${us:-0}" 'BEGIN { if (us > 0) printf "%.0f", 1e6 / us; else print 0 }'
}

# transfer_gbits: one MIB MiB transfer guest -> host in Gbit/s, 0 on failure.
transfer_gbits() {
    timeout 300 ip netns exec "$HOST" iperf3 -s -1 -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
    local server=$! ok=
    PIDS+=("$server")
    for _ in 1 2 3 4 5; do
        sleep 0.3
        if timeout 300 nsenter -t "$GUEST" -n iperf3 -c 10.0.2.2 -p 5201 -n "${MIB}M" -J >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    [ -n "$ok" ] && iperf_gbits "$TMP/iperf.json" || echo 0
}

# profile_transfer: perf over 3 s of a 5 s transfer; prints the top symbols.
profile_transfer() {
    timeout 60 ip netns exec "$HOST" iperf3 -s -1 -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
    PIDS+=("$!")
    sleep 0.3
    timeout 60 nsenter -t "$GUEST" -n iperf3 -c 10.0.2.2 -p 5201 -t 5 >/dev/null 2>&1 &
    local client=$!
    sleep 1
    perf record -q -g -p "$ENGINE" -o "$TMP/perf.data" -- sleep 3 >/dev/null 2>&1
    wait "$client"
    echo "profile of the engine with $n flows open, guest -> host transfer (self time, >= 1 %):"
    perf report -i "$TMP/perf.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 1 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -30
}

echo "machine: $(machine)"
echo "commit: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown), program: $TW, descriptor limit: $LIMIT"
printf '%-7s %-9s %-9s %-10s %-8s %-7s %-12s %-7s %-9s %-9s\n' \
    flows engine-fd open-s rt/s ratio Gbit/s "$MIB"MiB-s ratio idle-cpu% KiB/flow
RR0=0 TX0=0 RSS0=0
for n in $FLOWS; do
    [ "$n" -gt $((LIMIT - 64)) ] && n=$((LIMIT - 64))
    start_engine
    sleep 0.5
    [ "$n" = 0 ] && RSS0=$(status_kib "$ENGINE" VmRSS)
    t0=$(date +%s%3N)
    if [ "$n" -gt 0 ]; then
        nsenter -t "$GUEST" -n "$UF" open 10.0.2.2 7000 "$n" 20000 >"$TMP/open.out" 2>&1 ||
            echo "flows $n: not every flow was answered: $(cat "$TMP/open.out")" >&2
    fi
    open_s=$(awk -v ms=$(( $(date +%s%3N) - t0 )) 'BEGIN { printf "%.1f", ms / 1000 }')
    sleep 1
    fds=$(fd_count "$ENGINE")
    rss=$(status_kib "$ENGINE" VmRSS)
    c0=$(cpu_ticks "$ENGINE")
    sleep 3
    idle=$(awk -v t=$(( $(cpu_ticks "$ENGINE") - c0 )) -v hz="$TICKS" 'BEGIN { printf "%.1f", 100 * t / hz / 3 }')
    per_flow=$(awk -v a="$rss" -v b="$RSS0" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", (a - b) / n; else print "-" }')
    # A fresh engine's first round trips and transfer are slower than its
    # later ones (with no flows open there is nothing else to warm it up):
    # each figure comes after a short run of the same kind.
    rr_per_s 1000 >/dev/null
    rr=$(rr_per_s)
    MIB=$(( (MIB + 3) / 4 )) transfer_gbits >/dev/null
    tx=$(transfer_gbits)
    secs=$(awk -v g="$tx" -v m="$MIB" 'BEGIN { if (g > 0) printf "%.2f", m * 8 * 1048576 / (g * 1e9); else print "n/a" }')
    [ "$n" = 0 ] && { RR0=$rr TX0=$tx; }
    [ "${PROFILE:-}" = "$n" ] && profile_transfer >"$TMP/profile.txt"
    printf '%-7s %-9s %-9s %-10s %-8s %-7s %-12s %-7s %-9s %-9s\n' \
        "$n" "$fds" "$open_s" "$rr" "$(ratio "$rr" "$RR0")" "$tx" "$secs" "$(ratio "$tx" "$TX0")" "$idle" "$per_flow"
done
[ -s "$TMP/profile.txt" ] && { echo; cat "$TMP/profile.txt"; }
