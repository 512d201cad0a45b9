#!/bin/bash
# All of tapwarden's figures in one table, and a plot of throughput against MTU.
#
#   bench/report.sh [BUILD_DIR]      (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 4)
#        REPEAT=iperf3 runs per throughput figure, the median is kept (default 3;
#               single runs between namespaces vary by a factor of two)
#        OUT=directory for results.md and throughput.png (default: bench/)
#        REQUESTS=requests per API rate figure (passed to bench/api.sh)
#
# Measured in this run, in namespaces this script creates and removes again
# (a private "host" namespace with only lo, where the program runs and the
# servers listen on 127.0.0.1, reached from the guest as 10.0.2.2; a guest in
# new user + network namespaces attached with -c; for the kernel's figure two
# namespaces joined by a veth pair). No traffic leaves these namespaces.
#   - iperf3 throughput guest -> host and host -> guest at MTU 1500, 4000,
#     9000, 16384 and 65520, through the program (with its TAP offloads, and
#     with plain frames: the offload request refused by
#     tests/libno_tap_offload.so) and across the veth pair at
#     the same MTU; the program's figure as a ratio to veth's;
#   - the engine's CPU seconds per GiB moved (user + system, from /proc);
#   - TCP round trip of one byte each way (tests/tools/tcp_rr);
#   - the engine's peak RSS (VmHWM) idle, and with 1,000 connections open,
#     each of which has carried 4 KiB each way (tests/tools/conn_hold);
#   - time from starting the program to its ready byte (tests/tools/ready_time);
#   - control requests per second (bench/api.sh).
# Prints the table, writes it to $OUT/results.md and the plot to
# $OUT/throughput.png (gnuplot).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-4}
REPEAT=${REPEAT:-3}
OUT=${OUT:-$ROOT/bench}
TW=$BUILD/tapwarden
TOOLS=$BUILD/tests
MTUS="1500 4000 9000 16384 65520"
"$ROOT/scripts/install-deps.sh" iperf3 gnuplot-nox
need_bins "build tapwarden, tcp_rr, conn_hold, ready_time, no_tap_offload; install iperf3, gnuplot" \
    "$TW" "$TOOLS/tcp_rr" "$TOOLS/conn_hold" "$TOOLS/ready_time" "$TOOLS/libno_tap_offload.so" "$(command -v iperf3)" "$(command -v gnuplot)"
need_root
ulimit -n 8192

ID=$$
HOST=twr-h-$ID
VA=twr-va-$ID
VB=twr-vb-$ID
bench_setup /tmp/tw-report-XXXXXX "$HOST" "$VA" "$VB"

say() { echo "-- $*" >&2; }

# median_iperf ARGS...: the median Gbit/s of REPEAT runs of run_iperf ARGS;
# the bytes moved by all the runs together are left in $TMP/bytes.
median_iperf() {
    local i v b total=0
    : >"$TMP/runs"
    for i in $(seq "$REPEAT"); do
        v=$(run_iperf "$@")
        b=$(iperf_field "$TMP/iperf.json" bytes)
        total=$(awk -v t="$total" -v b="${b:-0}" 'BEGIN { printf "%.0f", t + b }')
        echo "$v" >>"$TMP/runs"
    done
    echo "$total" >"$TMP/bytes"
    sort -n "$TMP/runs" | sed -n "$(( (REPEAT + 1) / 2 ))p"
}

# ---- the kernel's figures: a veth pair ----
say "veth pair"
veth_pair "$VA" "$VB" twrv0 twrv1 10.97.0
declare -A VETH TWR CPU
for mtu in $MTUS; do
    veth_mtu "$mtu"
    VETH[$mtu,up]=$(median_iperf "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1 5201)
    VETH[$mtu,down]=$(median_iperf "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1 5201 -R)
done
veth_mtu 1500
VETH_RTT=$(run_rr "$TOOLS/tcp_rr" "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1)

# ---- through the program ----
host_netns "$HOST"

for mtu in $MTUS; do
    say "program, MTU $mtu"
    start_engine --mtu="$mtu"
    for dir in up down; do
        rev=; [ "$dir" = down ] && rev=-R
        before=$(cpu_ticks "$ENGINE")
        TWR[$mtu,$dir]=$(median_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201 $rev)
        after=$(cpu_ticks "$ENGINE")
        CPU[$mtu,$dir]=$(cpu_per_gib $((after - before)) "$(cat "$TMP/bytes")")
    done
done
declare -A PLAIN
ENGINE_PRELOAD=$TOOLS/libno_tap_offload.so
for mtu in $MTUS; do
    say "program with plain frames, MTU $mtu"
    start_engine --mtu="$mtu"
    PLAIN[$mtu,up]=$(median_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201)
    PLAIN[$mtu,down]=$(median_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201 -R)
done
ENGINE_PRELOAD=

say "round trip"
start_engine
TW_RTT=$(run_rr "$TOOLS/tcp_rr" "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2)

say "memory, idle and with 1,000 connections"
start_engine
sleep 1
IDLE_HWM=$(status_kib "$ENGINE" VmHWM)
IDLE_RSS=$(status_kib "$ENGINE" VmRSS)
ip netns exec "$HOST" timeout 120 "$TOOLS/conn_hold" server 127.0.0.1 5401 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.3
mkfifo "$TMP/hold"
nsenter -t "$GUEST" -n timeout 120 "$TOOLS/conn_hold" client 10.0.2.2 5401 1000 4096 60 \
    <"$TMP/hold" >"$TMP/conns.txt" 2>&1 &
CLIENT=$!
exec 5>"$TMP/hold"
for _ in $(seq 600); do grep -q '^held' "$TMP/conns.txt" && break; sleep 0.1; done
CONNS_HWM=$(status_kib "$ENGINE" VmHWM)
CONNS_RSS=$(status_kib "$ENGINE" VmRSS)
CONNS_LINE=$(head -n1 "$TMP/conns.txt")
exec 5>&-
wait "$CLIENT" 2>/dev/null

say "time to the ready byte"
start_engine  # a guest to attach to; this engine is not used
kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; ENGINE=
READY=$("$TOOLS/ready_time" "/run/netns/$HOST" 20 "$TW" -c "$GUEST" tap0 | tail -n1)

say "control requests (bench/api.sh)"
API_OUT=$(DURATION=$DURATION "$ROOT/bench/api.sh" "$BUILD" 2>&1)
LIST_RATE=$(echo "$API_OUT" | awk '/^list_hostfwd/ { print $NF }')
ADDREM_RATE=$(echo "$API_OUT" | awk '/^add_hostfwd \+ remove_hostfwd/ { print $NF }')

# ---- the table ----
{
    echo "| Figure | tapwarden | veth | ratio to veth |"
    echo "|---|---:|---:|---:|"
    for mtu in 1500 65520; do
        echo "| throughput guest → host, MTU $mtu (Gbit/s) | ${TWR[$mtu,up]} | ${VETH[$mtu,up]} | $(ratio "${TWR[$mtu,up]}" "${VETH[$mtu,up]}") |"
        echo "| throughput host → guest, MTU $mtu (Gbit/s) | ${TWR[$mtu,down]} | ${VETH[$mtu,down]} | $(ratio "${TWR[$mtu,down]}" "${VETH[$mtu,down]}") |"
    done
    echo "| TCP round trip, 1 byte each way (µs) | ${TW_RTT:-n/a} | ${VETH_RTT:-n/a} | $(ratio "${TW_RTT:-0}" "${VETH_RTT:-0}") |"
    for mtu in 1500 65520; do
        echo "| engine CPU per GiB, MTU $mtu, guest → host / host → guest (s) | ${CPU[$mtu,up]} / ${CPU[$mtu,down]} | | |"
    done
    echo "| peak RSS (VmHWM) idle (KiB) | $IDLE_HWM | | |"
    echo "| peak RSS (VmHWM) with 1,000 connections open (KiB) | $CONNS_HWM | | |"
    echo "| time from start to the ready byte, median of 20 (ms) | $(echo "$READY" | sed -n 's/.*median=\([0-9.]*\).*/\1/p') | | |"
    echo "| control requests per second, list_hostfwd | ${LIST_RATE:-n/a} | | |"
    echo "| control requests per second, add_hostfwd + remove_hostfwd | ${ADDREM_RATE:-n/a} | | |"
} >"$TMP/table.md"
{
    echo
    echo "Throughput against MTU (Gbit/s):"
    echo
    echo "| MTU | guest → host | plain frames | veth | ratio | host → guest | plain frames | veth | ratio |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for mtu in $MTUS; do
        echo "| $mtu | ${TWR[$mtu,up]} | ${PLAIN[$mtu,up]} | ${VETH[$mtu,up]} | $(ratio "${TWR[$mtu,up]}" "${VETH[$mtu,up]}") | ${TWR[$mtu,down]} | ${PLAIN[$mtu,down]} | ${VETH[$mtu,down]} | $(ratio "${TWR[$mtu,down]}" "${VETH[$mtu,down]}") |"
    done
    echo
    echo "Details: idle VmRSS $IDLE_RSS KiB; with 1,000 connections VmRSS $CONNS_RSS KiB ($CONNS_LINE);"
    echo "ready byte: $READY."
} >"$TMP/sweep.md"
cat "$TMP/table.md" "$TMP/sweep.md"

mkdir -p "$OUT"
{
    echo "# Benchmark results"
    echo
    produced_by bench/report.sh
    echo "$(machine), $("$TW" --version | sed -n 's/^libslirp: /libslirp /p')."
    echo "Each throughput figure is the median of $REPEAT iperf3 runs of $DURATION s (one TCP stream); veth is a"
    echo "pair between two namespaces measured in the same run. CPU per GiB is the engine's user + system time"
    echo "over the bytes of those runs."
    echo
    cat "$TMP/table.md" "$TMP/sweep.md"
    echo
    echo "![throughput against MTU](throughput.png)"
} >"$OUT/results.md"

for mtu in $MTUS; do
    echo "$mtu ${TWR[$mtu,up]} ${TWR[$mtu,down]} ${VETH[$mtu,up]} ${VETH[$mtu,down]} ${PLAIN[$mtu,up]} ${PLAIN[$mtu,down]}"
done >"$TMP/sweep.dat"
gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,11"
set output "$OUT/throughput.png"
set title "iperf3 throughput against MTU: tapwarden and a veth pair"
set xlabel "MTU (bytes)"
set ylabel "Gbit/s"
set logscale xy
set xtics ("1500" 1500, "4000" 4000, "9000" 9000, "16384" 16384, "65520" 65520)
set key left top
set grid
plot "$TMP/sweep.dat" using 1:2 with linespoints lw 2 title "tapwarden guest -> host", \
     "$TMP/sweep.dat" using 1:3 with linespoints lw 2 title "tapwarden host -> guest", \
     "$TMP/sweep.dat" using 1:4 with linespoints dt 2 title "veth guest -> host", \
     "$TMP/sweep.dat" using 1:5 with linespoints dt 2 title "veth host -> guest", \
     "$TMP/sweep.dat" using 1:6 with linespoints dt 3 title "plain frames guest -> host", \
     "$TMP/sweep.dat" using 1:7 with linespoints dt 3 title "plain frames host -> guest"
EOF
echo
echo "wrote $OUT/results.md and $OUT/throughput.png"
