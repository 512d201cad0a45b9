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
# the engine's CPU seconds per GiB moved; its peak RSS (VmHWM).
set -u

BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-5}
TW=$BUILD/tapwarden
RR=$BUILD/tests/tcp_rr
for bin in "$TW" "$RR" "$(command -v iperf3)"; do
    [ -x "$bin" ] || { echo "missing: $bin (build the tapwarden and tcp_rr targets; install iperf3)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }

ID=$$
HOST=twb-h-$ID
VA=twb-va-$ID
VB=twb-vb-$ID
TMP=$(mktemp -d /tmp/tw-bench-XXXXXX)
GUEST=
ENGINE=
PIDS=()

cleanup() {
    [ -n "$ENGINE" ] && kill "$ENGINE" 2>/dev/null
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    [ -n "$GUEST" ] && kill "$GUEST" 2>/dev/null
    for ns in "$HOST" "$VA" "$VB"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# cpu_ticks PID: user + system time in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
TICKS=$(getconf CLK_TCK)

# iperf_json FILE FIELD: a figure from iperf3's JSON result.
iperf_json() {
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["end"]["sum_received"][sys.argv[2]])' "$1" "$2" 2>/dev/null
}

# run_iperf SERVER_NS SERVER_ADDR CLIENT_PREFIX... -- CLIENT_ADDR [-R]
# Runs one iperf3 transfer; leaves the JSON in $TMP/iperf.json; prints Gbit/s.
run_iperf() {
    local server_ns=$1 bind=$2 target=$3 rev=$4; shift 4
    ip netns exec "$server_ns" timeout $((DURATION + 30)) iperf3 -s -1 -B "$bind" -p 5201 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    local ok=
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.3
        if timeout $((DURATION + 30)) "$@" iperf3 -c "$target" -p 5201 -t "$DURATION" -J $rev >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    if [ -z "$ok" ]; then echo 0; return; fi
    python3 -c 'import sys; print("%.3f" % (float(sys.argv[1]) / 1e9))' "$(iperf_json "$TMP/iperf.json" bits_per_second)"
}

# run_rr SERVER_NS SERVER_ADDR TARGET CLIENT_PREFIX...: mean RTT in microseconds.
run_rr() {
    local server_ns=$1 bind=$2 target=$3; shift 3
    ip netns exec "$server_ns" timeout 60 "$RR" server "$bind" 5301 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    sleep 0.3
    timeout 60 "$@" "$RR" client "$target" 5301 20000 | sed -n 's/^rtt_us=//p'
    wait "$server" 2>/dev/null
}

ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.3f" % (a/b if b else 0))' "$1" "$2"; }

# ---- the kernel's figures: a veth pair between two namespaces ----
ip netns add "$VA" && ip netns add "$VB" || exit 1
ip -n "$VA" link set lo up
ip -n "$VB" link set lo up
ip -n "$VA" link add twbv0 type veth peer name twbv1 netns "$VB" || exit 1
ip -n "$VA" addr add 10.99.0.1/24 dev twbv0
ip -n "$VB" addr add 10.99.0.2/24 dev twbv1
ip -n "$VA" link set twbv0 up
ip -n "$VB" link set twbv1 up

declare -A VETH
for mtu in 1500 65520; do
    ip -n "$VA" link set twbv0 mtu "$mtu"
    ip -n "$VB" link set twbv1 mtu "$mtu"
    VETH[$mtu,up]=$(run_iperf "$VA" 10.99.0.1 10.99.0.1 "" ip netns exec "$VB")
    VETH[$mtu,down]=$(run_iperf "$VA" 10.99.0.1 10.99.0.1 -R ip netns exec "$VB")
done
ip -n "$VA" link set twbv0 mtu 1500
ip -n "$VB" link set twbv1 mtu 1500
VETH_RTT=$(run_rr "$VA" 10.99.0.1 10.99.0.1 ip netns exec "$VB")

# ---- through the program ----
ip netns add "$HOST" || exit 1
ip -n "$HOST" link set lo up

# start_engine MTU: a fresh guest and program; sets GUEST and ENGINE.
start_engine() {
    [ -n "$ENGINE" ] && { kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; }
    [ -n "$GUEST" ] && { kill "$GUEST"; wait "$GUEST" 2>/dev/null; }
    unshare --user --map-root-user --net sleep 100000 &
    GUEST=$!
    sleep 0.2
    rm -f "$TMP/ready"
    ip netns exec "$HOST" "$TW" -c --mtu="$1" --ready-fd=4 "$GUEST" tap0 \
        >"$TMP/engine.out" 2>"$TMP/engine.err" 4>"$TMP/ready" &
    ENGINE=$!
    for _ in $(seq 100); do
        [ "$(cat "$TMP/ready" 2>/dev/null)" = 1 ] && return 0
        sleep 0.05
    done
    echo "the program did not become ready:" >&2
    cat "$TMP/engine.err" >&2
    exit 1
}

declare -A TWR CPU
PEAK_KB=0
for mtu in 1500 65520; do
    start_engine "$mtu"
    for dir in up down; do
        rev=; [ "$dir" = down ] && rev=-R
        before=$(cpu_ticks "$ENGINE")
        TWR[$mtu,$dir]=$(run_iperf "$HOST" 127.0.0.1 10.0.2.2 "$rev" nsenter -t "$GUEST" -n)
        after=$(cpu_ticks "$ENGINE")
        bytes=$(iperf_json "$TMP/iperf.json" bytes)
        CPU[$mtu,$dir]=$(python3 -c 'import sys; t,hz=int(sys.argv[1]),int(sys.argv[2]); b=float(sys.argv[3] or 0); print("%.2f" % ((t / hz) / (b / 2**30)) if b else "n/a")' \
            "$((after - before))" "$TICKS" "${bytes:-0}")
    done
    if [ "$mtu" = 1500 ]; then
        TW_RTT=$(run_rr "$HOST" 127.0.0.1 10.0.2.2 nsenter -t "$GUEST" -n)
    fi
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ENGINE/status")
    [ "$hwm" -gt "$PEAK_KB" ] && PEAK_KB=$hwm
done

printf '\n%-34s %10s %10s %8s %12s\n' "iperf3 (Gbit/s)" program veth ratio "CPU s/GiB"
for mtu in 1500 65520; do
    for dir in up down; do
        label="guest -> host, MTU $mtu"
        [ "$dir" = down ] && label="host -> guest (-R), MTU $mtu"
        printf '%-34s %10s %10s %8s %12s\n' "$label" "${TWR[$mtu,$dir]}" "${VETH[$mtu,$dir]}" \
            "$(ratio "${TWR[$mtu,$dir]}" "${VETH[$mtu,$dir]}")" "${CPU[$mtu,$dir]}"
    done
done
printf '%-34s %10s %10s %8s\n' "TCP round trip, 1 byte (us)" "$TW_RTT" "$VETH_RTT" "$(ratio "$TW_RTT" "$VETH_RTT")"
printf '%-34s %10s\n' "engine peak RSS (VmHWM, KiB)" "$PEAK_KB"
echo
echo "targets (ratio to veth): MTU 65520 >= 0.27 both ways; MTU 1500 >= 0.04 guest->host, >= 0.09 host->guest; peak RSS <= 4096 KiB"

if [ "${PROFILE:-0}" = 1 ]; then
    PROFILE_MTU=${PROFILE_MTU:-1500}
    start_engine "$PROFILE_MTU"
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
