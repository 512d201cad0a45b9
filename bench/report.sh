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
#     9000, 16384 and 65520, through the program and across the veth pair at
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
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-4}
REPEAT=${REPEAT:-3}
OUT=${OUT:-$ROOT/bench}
TW=$BUILD/tapwarden
TOOLS=$BUILD/tests
MTUS="1500 4000 9000 16384 65520"
"$ROOT/scripts/install-deps.sh" iperf3 gnuplot-nox
for bin in "$TW" "$TOOLS/tcp_rr" "$TOOLS/conn_hold" "$TOOLS/ready_time" "$(command -v iperf3)" "$(command -v gnuplot)"; do
    [ -x "$bin" ] || { echo "missing: $bin (build tapwarden, tcp_rr, conn_hold, ready_time; install iperf3, gnuplot)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }
ulimit -n 8192

ID=$$
HOST=twr-h-$ID
VA=twr-va-$ID
VB=twr-vb-$ID
TMP=$(mktemp -d /tmp/tw-report-XXXXXX)
GUEST= ENGINE=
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

say() { echo "-- $*" >&2; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
TICKS=$(getconf CLK_TCK)
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# iperf_field FILE FIELD: bits_per_second or bytes of the received sum.
iperf_field() {
    tr -d ' \t\n' <"$1" | grep -o '"sum_received":{[^}]*}' | grep -o "\"$2\":[0-9.e+]*" | head -n1 | cut -d: -f2
}

# run_iperf SERVER_NS BIND TARGET REV CLIENT_PREFIX...: Gbit/s ("0" on failure);
# the JSON stays in $TMP/iperf.json.
run_iperf() {
    local server_ns=$1 bind=$2 target=$3 rev=$4; shift 4
    ip netns exec "$server_ns" timeout $((DURATION + 30)) iperf3 -s -1 -B "$bind" -p 5201 >/dev/null 2>&1 &
    local server=$! ok=
    PIDS+=("$server")
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.3
        if timeout $((DURATION + 30)) "$@" iperf3 -c "$target" -p 5201 -t "$DURATION" -J $rev >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    [ -n "$ok" ] || { echo 0; return; }
    calc "%.3f" "$(iperf_field "$TMP/iperf.json" bits_per_second) / 1e9"
}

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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

# ---- the kernel's figures: a veth pair ----
say "veth pair"
ip netns add "$VA" && ip netns add "$VB" || exit 1
ip -n "$VA" link set lo up
ip -n "$VB" link set lo up
ip -n "$VA" link add twrv0 type veth peer name twrv1 netns "$VB" || exit 1
ip -n "$VA" addr add 10.97.0.1/24 dev twrv0
ip -n "$VB" addr add 10.97.0.2/24 dev twrv1
ip -n "$VA" link set twrv0 up
ip -n "$VB" link set twrv1 up
declare -A VETH TWR CPU
for mtu in $MTUS; do
    ip -n "$VA" link set twrv0 mtu "$mtu"
    ip -n "$VB" link set twrv1 mtu "$mtu"
    VETH[$mtu,up]=$(median_iperf "$VA" 10.97.0.1 10.97.0.1 "" ip netns exec "$VB")
    VETH[$mtu,down]=$(median_iperf "$VA" 10.97.0.1 10.97.0.1 -R ip netns exec "$VB")
done
ip -n "$VA" link set twrv0 mtu 1500
ip -n "$VB" link set twrv1 mtu 1500
ip netns exec "$VA" timeout 60 "$TOOLS/tcp_rr" server 10.97.0.1 5301 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.3
VETH_RTT=$(ip netns exec "$VB" timeout 60 "$TOOLS/tcp_rr" client 10.97.0.1 5301 20000 | sed -n 's/^rtt_us=//p')

# ---- through the program ----
ip netns add "$HOST" || exit 1
ip -n "$HOST" link set lo up

# start_engine ARGS...: a fresh guest and program; sets GUEST and ENGINE.
start_engine() {
    [ -n "$ENGINE" ] && { kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; }
    [ -n "$GUEST" ] && { kill "$GUEST"; wait "$GUEST" 2>/dev/null; }
    unshare --user --map-root-user --net sleep 100000 &
    GUEST=$!
    sleep 0.2
    rm -f "$TMP/ready"
    ip netns exec "$HOST" "$TW" -c --ready-fd=4 "$@" "$GUEST" tap0 \
        >"$TMP/engine.out" 2>"$TMP/engine.err" 4>"$TMP/ready" &
    ENGINE=$!
    for _ in $(seq 200); do
        [ "$(cat "$TMP/ready" 2>/dev/null)" = 1 ] && return 0
        sleep 0.05
    done
    echo "the program did not become ready:" >&2
    cat "$TMP/engine.err" >&2
    exit 1
}

for mtu in $MTUS; do
    say "program, MTU $mtu"
    start_engine --mtu="$mtu"
    for dir in up down; do
        rev=; [ "$dir" = down ] && rev=-R
        before=$(cpu_ticks "$ENGINE")
        TWR[$mtu,$dir]=$(median_iperf "$HOST" 127.0.0.1 10.0.2.2 "$rev" nsenter -t "$GUEST" -n)
        after=$(cpu_ticks "$ENGINE")
        bytes=$(cat "$TMP/bytes")
        CPU[$mtu,$dir]=$(awk -v t=$((after - before)) -v hz="$TICKS" -v b="${bytes:-0}" \
            'BEGIN { if (b > 0) printf "%.2f", (t / hz) / (b / 2^30); else print "n/a" }')
    done
done

say "round trip"
start_engine
ip netns exec "$HOST" timeout 60 "$TOOLS/tcp_rr" server 127.0.0.1 5301 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.3
TW_RTT=$(nsenter -t "$GUEST" -n timeout 60 "$TOOLS/tcp_rr" client 10.0.2.2 5301 20000 | sed -n 's/^rtt_us=//p')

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
    echo "| MTU | guest → host | veth | ratio | host → guest | veth | ratio |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    for mtu in $MTUS; do
        echo "| $mtu | ${TWR[$mtu,up]} | ${VETH[$mtu,up]} | $(ratio "${TWR[$mtu,up]}" "${VETH[$mtu,up]}") | ${TWR[$mtu,down]} | ${VETH[$mtu,down]} | $(ratio "${TWR[$mtu,down]}" "${VETH[$mtu,down]}") |"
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
    echo "Produced by \`sudo bench/report.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown),"
    echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs, Linux $(uname -r), $("$TW" --version | sed -n 's/^libslirp: /libslirp /p')."
    echo "Each throughput figure is the median of $REPEAT iperf3 runs of $DURATION s (one TCP stream); veth is a"
    echo "pair between two namespaces measured in the same run. CPU per GiB is the engine's user + system time"
    echo "over the bytes of those runs."
    echo
    cat "$TMP/table.md" "$TMP/sweep.md"
    echo
    echo "![throughput against MTU](throughput.png)"
} >"$OUT/results.md"

for mtu in $MTUS; do
    echo "$mtu ${TWR[$mtu,up]} ${TWR[$mtu,down]} ${VETH[$mtu,up]} ${VETH[$mtu,down]}"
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
     "$TMP/sweep.dat" using 1:5 with linespoints dt 2 title "veth host -> guest"
EOF
echo
echo "wrote $OUT/results.md and $OUT/throughput.png"
