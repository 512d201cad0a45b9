#!/bin/bash
# Engine throughput, latency, CPU cost and memory, compared with the kernel.
#
#   bench/engine.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 5)
#        PROFILE=1  also profile one transfer (guest -> host, MTU 1500) with
#                   perf and print where the time goes; PROFILE_MTU=65520
#                   profiles the large-MTU transfer instead
#
# Everything runs in namespaces this script creates and removes again:
#   - a private "host" namespace with only lo, where the program runs and the
#     iperf3 / tcp_rr servers listen on 127.0.0.1 (what the guest reaches as
#     10.0.2.2);
#   - a guest in new user + network namespaces, attached with -c;
#   - for the kernel's figure, two namespaces joined by a veth pair
#     (10.99.0.1 <-> 10.99.0.2), nothing else in them.
# No traffic leaves these namespaces.
#
# Printed: iperf3 guest -> host and host -> guest (-R) at MTU 1500 and
# 65520 through the program, and the same across the veth pair, each
# program figure also as a ratio to the veth figure of this run; small-message
# TCP round-trip time (one byte each way, TCP_NODELAY) and its ratio to veth;
# the engine's CPU seconds per GiB moved; its peak RSS (VmHWM); the time
# to send 256 MiB from the guest into a host-side `socat | sha256sum` (a
# reader slower than the link) at MTU 9000 and 65520.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-5}
TW=$BUILD/tapwarden
RR=$BUILD/tests/tcp_rr
"$ROOT/scripts/install-deps.sh" iperf3 socat
need_bins "build the tapwarden and tcp_rr targets; install iperf3 and socat" "$TW" "$RR" "$(command -v iperf3)" "$(command -v socat)"
need_root

ID=$$
HOST=twb-h-$ID
VA=twb-va-$ID
VB=twb-vb-$ID
bench_setup /tmp/tw-bench-XXXXXX "$HOST" "$VA" "$VB"

# ---- the kernel's figures: a veth pair between two namespaces ----
veth_pair "$VA" "$VB" twbv0 twbv1 10.99.0

declare -A VETH
for mtu in 1500 65520; do
    veth_mtu "$mtu"
    VETH[$mtu,up]=$(run_iperf "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1 5201)
    VETH[$mtu,down]=$(run_iperf "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1 5201 -R)
done
veth_mtu 1500
VETH_RTT=$(run_rr "$RR" "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1)

# ---- through the program ----
host_netns "$HOST"

declare -A TWR CPU
PEAK_KB=0
for mtu in 1500 65520; do
    start_engine --mtu="$mtu"
    for dir in up down; do
        rev=; [ "$dir" = down ] && rev=-R
        before=$(cpu_ticks "$ENGINE")
        TWR[$mtu,$dir]=$(run_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201 $rev)
        after=$(cpu_ticks "$ENGINE")
        CPU[$mtu,$dir]=$(cpu_per_gib $((after - before)) "$(iperf_field "$TMP/iperf.json" bytes)")
    done
    if [ "$mtu" = 1500 ]; then
        TW_RTT=$(run_rr "$RR" "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2)
    fi
    hwm=$(status_kib "$ENGINE" VmHWM)
    [ "$hwm" -gt "$PEAK_KB" ] && PEAK_KB=$hwm
done

# The slow reader: 256 MiB from the guest into `socat | sha256sum`.
declare -A SLOW
for mtu in 9000 65520; do
    start_engine --mtu="$mtu"
    SLOW[$mtu]=$(run_slow_reader "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 256)
done

printf '\n%-34s %10s %10s %8s %12s\n' "iperf3 (Gbit/s)" program veth ratio "CPU s/GiB"
for mtu in 1500 65520; do
    for dir in up down; do
        label="guest -> host, MTU $mtu"
        [ "$dir" = down ] && label="host -> guest (-R), MTU $mtu"
        printf '%-34s %10s %10s %8s %12s\n' "$label" "${TWR[$mtu,$dir]}" "${VETH[$mtu,$dir]}" \
            "$(ratio "${TWR[$mtu,$dir]}" "${VETH[$mtu,$dir]}" 0.000)" "${CPU[$mtu,$dir]}"
    done
done
printf '%-34s %10s %10s %8s\n' "TCP round trip, 1 byte (us)" "$TW_RTT" "$VETH_RTT" "$(ratio "$TW_RTT" "$VETH_RTT" 0.000)"
printf '%-34s %10s\n' "engine peak RSS (VmHWM, KiB)" "$PEAK_KB"
for mtu in 9000 65520; do
    printf '%-34s %10s\n' "slow reader, 256 MiB, MTU $mtu (s)" "${SLOW[$mtu]}"
done
printf '%-34s %10s\n' "slow reader, 65520 / 9000" "$(ratio "${SLOW[65520]}" "${SLOW[9000]}")"
echo
echo "targets (ratio to veth): MTU 65520 >= 0.27 both ways; MTU 1500 >= 0.04 guest->host, >= 0.09 host->guest; peak RSS <= 4096 KiB;"
echo "         slow reader at MTU 65520 no slower than 1.5x the same at MTU 9000"

if [ "${PROFILE:-0}" = 1 ]; then
    PROFILE_MTU=${PROFILE_MTU:-1500}
    start_engine --mtu="$PROFILE_MTU"
    ip netns exec "$HOST" timeout $((DURATION + 30)) iperf3 -s -1 -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
    PIDS+=("$!")
    sleep 0.3
    nsenter -t "$GUEST" -n timeout $((DURATION + 30)) iperf3 -c 10.0.2.2 -p 5201 -t "$DURATION" >/dev/null 2>&1 &
    client=$!
    sleep 1
    perf record -q -g -p "$ENGINE" -o "$TMP/perf.data" -- sleep $((DURATION - 2)) >/dev/null 2>&1
    wait "$client"
    echo
    echo "profile of the engine, guest -> host at MTU $PROFILE_MTU (by shared object):"
    perf report -i "$TMP/perf.data" --stdio --no-children --sort dso -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12
    echo
    echo "top symbols (self time):"
    perf report -i "$TMP/perf.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 1 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -30
    echo
    echo "top symbols outside the kernel (self time):"
    perf report -i "$TMP/perf.data" --stdio --no-children --sort dso,symbol -g none 2>/dev/null |
        grep -v '^#' | grep -v '^$' | grep -v kernel.kallsyms | head -20
    echo
    echo "the kernel's share by system call entry (children time):"
    perf report -i "$TMP/perf.data" --stdio --children --sort symbol -g none 2>/dev/null |
        grep -E '\] (__x64_sys|ksys_)[a-z_0-9]+' | head -12
fi
