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
# Printed, side by side from one run: iperf3 guest -> host and host -> guest
# (-R) at MTU 1500, 9000 and 65520 across the veth pair, through the program
# with the TAP offloads and through the program with plain frames (the
# offload request refused by tests/libno_tap_offload.so), each program figure
# as a ratio to veth and offloads to plain; the engine's CPU seconds per GiB
# moved; small-message TCP round-trip time (one byte each way, TCP_NODELAY,
# median of three runs) in each mode; the time to send 256 MiB from the guest into a host-side
# `socat | sha256sum` (a reader slower than the link) at MTU 9000 and 65520;
# the engine's idle RSS (VmRSS a second after start, and its anonymous part:
# the rest is pages of shared libraries) and peak RSS (VmHWM).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-5}
TW=$BUILD/tapwarden
RR=$BUILD/tests/tcp_rr
NO_OFFLOAD=$BUILD/tests/libno_tap_offload.so
MTUS="1500 9000 65520"
"$ROOT/scripts/install-deps.sh" iperf3 socat
need_bins "build the tapwarden, tcp_rr and no_tap_offload targets; install iperf3 and socat" \
    "$TW" "$RR" "$NO_OFFLOAD" "$(command -v iperf3)" "$(command -v socat)"
need_root

ID=$$
HOST=twb-h-$ID
VA=twb-va-$ID
VB=twb-vb-$ID
bench_setup /tmp/tw-bench-XXXXXX "$HOST" "$VA" "$VB"

# ---- the kernel's figures: a veth pair between two namespaces ----
veth_pair "$VA" "$VB" twbv0 twbv1 10.99.0

declare -A VETH
for mtu in $MTUS; do
    veth_mtu "$mtu"
    VETH[$mtu,up]=$(run_iperf "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1 5201)
    VETH[$mtu,down]=$(run_iperf "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1 5201 -R)
done
veth_mtu 1500
VETH_RTT=$(run_rr "$RR" "ip netns exec $VA" 10.99.0.1 "ip netns exec $VB" 10.99.0.1)

# ---- through the program, with the offloads and with plain frames ----
host_netns "$HOST"

declare -A TWR CPU RTT SLOW IDLE IDLE_ANON
PEAK_KB=0
for mode in offload plain; do
    ENGINE_PRELOAD=
    [ "$mode" = plain ] && ENGINE_PRELOAD=$NO_OFFLOAD
    for mtu in $MTUS; do
        start_engine --mtu="$mtu"
        if [ "$mtu" = 1500 ]; then
            sleep 1
            IDLE[$mode]=$(status_kib "$ENGINE" VmRSS)
            IDLE_ANON[$mode]=$(status_kib "$ENGINE" RssAnon)
        fi
        for dir in up down; do
            rev=; [ "$dir" = down ] && rev=-R
            before=$(cpu_ticks "$ENGINE")
            TWR[$mode,$mtu,$dir]=$(run_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201 $rev)
            after=$(cpu_ticks "$ENGINE")
            CPU[$mode,$mtu,$dir]=$(cpu_per_gib $((after - before)) "$(iperf_field "$TMP/iperf.json" bytes)")
        done
        if [ "$mtu" = 1500 ]; then
            # Single round-trip figures vary by tens of microseconds on a
            # busy machine: the median of three.
            RTT[$mode]=$(median $(for _ in 1 2 3; do
                run_rr "$RR" "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2
            done))
        else
            # The slow reader: 256 MiB from the guest into `socat | sha256sum`.
            SLOW[$mode,$mtu]=$(run_slow_reader "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 256)
        fi
        hwm=$(status_kib "$ENGINE" VmHWM)
        [ "$hwm" -gt "$PEAK_KB" ] && PEAK_KB=$hwm
    done
done
ENGINE_PRELOAD=

printf '\n%-30s %8s %9s %6s %8s %6s %8s %10s %10s\n' "iperf3 (Gbit/s)" veth offloads ratio plain ratio "off/pl" \
    "CPU s/GiB" "(plain)"
for mtu in $MTUS; do
    for dir in up down; do
        label="guest -> host, MTU $mtu"
        [ "$dir" = down ] && label="host -> guest, MTU $mtu"
        o=${TWR[offload,$mtu,$dir]} p=${TWR[plain,$mtu,$dir]} v=${VETH[$mtu,$dir]}
        printf '%-30s %8s %9s %6s %8s %6s %8s %10s %10s\n' "$label" "$v" "$o" "$(ratio "$o" "$v" 0.000)" \
            "$p" "$(ratio "$p" "$v" 0.000)" "$(ratio "$o" "$p")" "${CPU[offload,$mtu,$dir]}" "${CPU[plain,$mtu,$dir]}"
    done
done
printf '\n%-30s %8s %9s %8s %10s\n' "" veth offloads plain "off - pl"
printf '%-30s %8s %9s %8s %10s\n' "TCP round trip, 1 byte (us)" "$VETH_RTT" "${RTT[offload]}" "${RTT[plain]}" \
    "$(awk -v a="${RTT[offload]}" -v b="${RTT[plain]}" 'BEGIN { printf "%.1f", a - b }')"
for mtu in 9000 65520; do
    printf '%-30s %8s %9s %8s\n' "slow reader 256 MiB, $mtu (s)" "" "${SLOW[offload,$mtu]}" "${SLOW[plain,$mtu]}"
done
printf '%-30s %8s %9s %8s\n' "slow reader, 65520 / 9000" "" "$(ratio "${SLOW[offload,65520]}" "${SLOW[offload,9000]}")" \
    "$(ratio "${SLOW[plain,65520]}" "${SLOW[plain,9000]}")"
printf '%-30s %8s %9s %8s\n' "idle RSS (VmRSS, KiB)" "" "${IDLE[offload]}" "${IDLE[plain]}"
printf '%-30s %8s %9s %8s\n' "  of it anonymous (RssAnon)" "" "${IDLE_ANON[offload]}" "${IDLE_ANON[plain]}"
printf '%-30s %8s %9s\n' "peak RSS, all runs (KiB)" "" "$PEAK_KB"
echo
echo "targets: MTU 1500 >= 0.30 of veth each way with offloads, >= 5x plain guest -> host and >= 2x host -> guest;"
echo "         MTU 9000 >= 0.35 of veth each way; MTU 65520 at least plain (within noise);"
echo "         slow reader at 65520 no slower than 1.5x the same at 9000; round trip within 5 us of plain;"
echo "         idle RSS under 4096 KiB"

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
