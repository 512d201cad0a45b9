#!/bin/bash
# Scale check: many engines serving as many guests on one machine at once,
# each with working traffic; prints the total memory and CPU they take.
#
#   bench/scale.sh [BUILD_DIR]      (run as root; BUILD_DIR default: build)
#   env: ENGINES=number of guests and engines (default 100)
#        BYTES=bytes each guest sends and gets back (default 8388608)
#        OUT=directory for scale.md (default: bench/)
#
# One private "host" namespace with only lo holds every program and one
# echo server on 127.0.0.1 (tests/tools/conn_hold); every guest is a process
# in new user + network namespaces, attached with -c. All guests then push
# BYTES through their own engine to the echo server at the same time and
# check that the same bytes come back. No traffic leaves these namespaces.
#
# Printed: how many engines became ready and how long all of them took; how
# many guests' traffic was verified, the wall time and aggregate rate; the
# engines' total CPU time during the traffic (user + system) and per GiB
# moved; the sum of their resident memory (VmRSS) idle and after the
# traffic, and the sum of their peaks (VmHWM).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
ENGINES=${ENGINES:-100}
BYTES=${BYTES:-8388608}
OUT=${OUT:-$ROOT/bench}
TW=$BUILD/tapwarden
HOLD=$BUILD/tests/conn_hold
need_bins "build the tapwarden and conn_hold targets" "$TW" "$HOLD"
need_root
ulimit -n 8192

HOST=tws-h-$$
bench_setup /tmp/tw-scale-XXXXXX "$HOST"
GUESTS=() PROGS=()

now_ms() { date +%s%3N; }
sum_status() { # FIELD: sum over the engines, in KiB
    local total=0 v
    for p in "${PROGS[@]}"; do
        v=$(status_kib "$p" "$1")
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
sum_ticks() {
    local total=0
    for p in "${PROGS[@]}"; do total=$((total + $(cpu_ticks "$p"))); done
    echo "$total"
}

host_netns "$HOST"
ip netns exec "$HOST" "$HOLD" server 127.0.0.1 5501 >/dev/null 2>&1 &
PIDS+=("$!")

echo "-- starting $ENGINES guests and engines" >&2
for i in $(seq "$ENGINES"); do
    unshare --user --map-root-user --net sleep 100000 &
    GUESTS+=("$!")
    PIDS+=("$!")
done
sleep 0.5
t0=$(now_ms)
for i in $(seq "$ENGINES"); do
    ip netns exec "$HOST" "$TW" -c --ready-fd=4 "${GUESTS[$((i - 1))]}" tap0 \
        >"$TMP/out.$i" 2>"$TMP/err.$i" 4>"$TMP/ready.$i" &
    PROGS+=("$!")
    PIDS+=("$!")
done
ready=0
for _ in $(seq 600); do
    ready=0
    for i in $(seq "$ENGINES"); do [ -s "$TMP/ready.$i" ] && ready=$((ready + 1)); done
    [ "$ready" -eq "$ENGINES" ] && break
    sleep 0.1
done
t_ready=$(( $(now_ms) - t0 ))
sleep 1
idle_rss=$(sum_status VmRSS)

echo "-- traffic: every guest sends $BYTES bytes and checks the echo, all at once" >&2
before=$(sum_ticks)
t1=$(now_ms)
CLIENTS_T=()
for i in $(seq "$ENGINES"); do
    nsenter -t "${GUESTS[$((i - 1))]}" -n timeout 300 "$HOLD" client 10.0.2.2 5501 1 "$BYTES" 0 \
        </dev/null >"$TMP/client.$i" 2>&1 &
    CLIENTS_T+=("$!")
done
ok=0
for i in $(seq "$ENGINES"); do
    wait "${CLIENTS_T[$((i - 1))]}" && ok=$((ok + 1))
done
t_traffic=$(( $(now_ms) - t1 ))
after=$(sum_ticks)
sleep 1
busy_rss=$(sum_status VmRSS)
peak_sum=$(sum_status VmHWM)
running=0
for p in "${PROGS[@]}"; do kill -0 "$p" 2>/dev/null && running=$((running + 1)); done

moved_gib=$(awk -v n="$ok" -v b="$BYTES" 'BEGIN { printf "%.3f", 2 * n * b / 2^30 }')
cpu_s=$(awk -v t=$((after - before)) -v hz="$TICKS" 'BEGIN { printf "%.2f", t / hz }')
{
    echo "| Scale check: $ENGINES engines, $ENGINES guests | |"
    echo "|---|---:|"
    echo "| engines ready | $ready / $ENGINES |"
    echo "| time until all were ready (ms) | $t_ready |"
    echo "| guests whose $BYTES bytes came back intact | $ok / $ENGINES |"
    echo "| engines still running afterwards | $running / $ENGINES |"
    echo "| traffic wall time (ms), data moved (GiB, both ways) | $t_traffic, $moved_gib |"
    echo "| aggregate rate (Gbit/s) | $(awk -v g="$moved_gib" -v t="$t_traffic" 'BEGIN { printf "%.2f", g * 8.589934592 / (t / 1000) }') |"
    echo "| engines' CPU during the traffic, total (s) | $cpu_s |"
    echo "| engines' CPU per GiB moved (s) | $(awk -v c="$cpu_s" -v g="$moved_gib" 'BEGIN { if (g > 0) printf "%.2f", c / g; else print "n/a" }') |"
    echo "| sum of VmRSS, idle (MiB) | $(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k / 1024 }') |"
    echo "| sum of VmRSS after the traffic (MiB) | $(awk -v k="$busy_rss" 'BEGIN { printf "%.1f", k / 1024 }') |"
    echo "| sum of VmHWM (MiB), per engine (KiB) | $(awk -v k="$peak_sum" -v n="$ENGINES" 'BEGIN { printf "%.1f, %.0f", k / 1024, k / n }') |"
} >"$TMP/scale.md"
cat "$TMP/scale.md"
mkdir -p "$OUT"
{
    echo "# Scale check"
    echo
    produced_by bench/scale.sh
    echo "$(machine)."
    echo
    cat "$TMP/scale.md"
} >"$OUT/scale.md"
[ "$ready" -eq "$ENGINES" ] && [ "$ok" -eq "$ENGINES" ] && [ "$running" -eq "$ENGINES" ]
