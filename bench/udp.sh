#!/bin/bash
# The engine's UDP, side by side in one run: the kernel (a veth pair), the
# build before the flow path ("base", built as bench/tcp.sh builds it), the
# current build, and the current build with --enable-slirp-udp when it has
# that option.
#
#   bench/udp.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 5)
#        BASE_REV=commit of the base build (default 77f9516); built once into
#                 /tmp/tw-bench-base-<commit>-<build type>/ (the same cache as
#                 bench/tcp.sh's) and reused by later runs
#        BASE_TW=a base program to use instead of building one
#        RR_COUNT=round trips per figure (default 20000)
#        GSO_COUNT=datagrams per run of section 3 (default 300000)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and the
# servers listen on 127.0.0.1 (what the guest reaches as 10.0.2.2); a guest
# in new user + network namespaces for each program start, attached with -c
# at MTU 1500 (with the TAP offloads, as a container runtime starts it); and
# for the kernel's figures two namespaces joined by a veth pair (10.97.0.1
# "host" <-> 10.97.0.2 "guest"). No traffic leaves these namespaces.
#
# Printed:
#   1. iperf3 -u -b 0 -l 1400, one stream at unlimited offered load, guest ->
#      host and host -> guest (-R): the rate that arrived (Gbit/s, the sent
#      rate less the lost share), the share lost, and the engine's CPU
#      seconds per GiB that arrived;
#   2. round trips of one-byte datagrams (tests/tools/udp_rr against
#      udp_flows echo), the next sent once the answer is back: mean
#      microseconds and round trips per second;
#   3. runs of datagrams sent with UDP segmentation offload (UDP_SEGMENT,
#      as QUIC stacks send): tests/tools/udp_gso sends GSO_COUNT datagrams
#      of 1400 bytes in runs of 40 as fast as its socket takes them, guest
#      -> host and host -> guest; the rate that arrived (Gbit/s, from the
#      first datagram to the last) and the share lost. Beside the others,
#      the current build once more with the TAP device's UDP segmentation
#      offload refused (tests/libno_udp_offload.so preloaded), as on a
#      kernel before Linux 6.2. The receiver checks sizes and numbers only.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-5}
BASE_REV=${BASE_REV:-77f9516}
RR_COUNT=${RR_COUNT:-20000}
GSO_COUNT=${GSO_COUNT:-300000}
CUR_TW=$BUILD/tapwarden
TOOLS=$BUILD/tests
"$ROOT/scripts/install-deps.sh" iperf3
need_bins "build the tapwarden, udp_rr, udp_flows, udp_gso and no_udp_offload targets; install iperf3" \
    "$CUR_TW" "$TOOLS/udp_rr" "$TOOLS/udp_flows" "$TOOLS/udp_gso" "$TOOLS/libno_udp_offload.so" "$(command -v iperf3)"
need_root

say() { echo "-- $*" >&2; }

need_base

ENGINES="base current"
if "$CUR_TW" --help 2>&1 | grep -q -- '--enable-slirp-udp'; then
    ENGINES="$ENGINES slirp"
fi

ID=$$
HOST=twu-h-$ID
VA=twu-va-$ID
VB=twu-vb-$ID
bench_setup /tmp/tw-udp-XXXXXX "$HOST" "$VA" "$VB"

engine_up() {
    case $1 in
        base) TW=$BASE_TW start_engine ;;
        current) TW=$CUR_TW start_engine ;;
        slirp) TW=$CUR_TW start_engine --enable-slirp-udp ;;
        nouso) TW=$CUR_TW ENGINE_PRELOAD=$TOOLS/libno_udp_offload.so start_engine ;;
    esac
}

# udp_iperf SERVER_PREFIX BIND CLIENT_PREFIX TARGET [-R]: one iperf3 UDP run
# at unlimited rate; prints "Gbit/s-arrived lost-percent bytes-arrived"
# ("0 100 0" on failure).
udp_iperf() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 rev=${5:-} ok=
    # shellcheck disable=SC2086
    timeout $((DURATION + 30)) $sprefix iperf3 -s -1 -B "$bind" -p 5201 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    for _ in 1 2 3 4 5; do
        sleep 0.3
        # shellcheck disable=SC2086
        if timeout $((DURATION + 30)) $cprefix iperf3 -c "$target" -p 5201 -u -b 0 -l 1400 -t "$DURATION" -J $rev \
            >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    [ -n "$ok" ] || { echo "0 100 0"; return; }
    tr -d ' \t\n' <"$TMP/iperf.json" | grep -o '"sum":{[^}]*}' | tail -n1 | awk '{
        bps = 0; lost = 100; bytes = 0
        if (match($0, /"bits_per_second":[0-9.e+]*/)) bps = substr($0, RSTART + 18, RLENGTH - 18)
        if (match($0, /"lost_percent":[0-9.e+-]*/)) lost = substr($0, RSTART + 15, RLENGTH - 15)
        if (match($0, /"bytes":[0-9.e+]*/)) bytes = substr($0, RSTART + 8, RLENGTH - 8)
        printf "%.3f %.1f %.0f\n", bps * (1 - lost / 100) / 1e9, lost, bytes * (1 - lost / 100)
    }'
}

# udp_rr_us SERVER_PREFIX BIND CLIENT_PREFIX TARGET: mean round trip in
# microseconds of RR_COUNT one-byte datagrams.
udp_rr_us() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4
    # shellcheck disable=SC2086
    timeout 120 $sprefix "$TOOLS/udp_flows" echo "$bind" 5302 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    sleep 0.3
    # A short warm-up first.
    # shellcheck disable=SC2086
    timeout 60 $cprefix "$TOOLS/udp_rr" "$target" 5302 1000 >/dev/null
    # shellcheck disable=SC2086
    timeout 120 $cprefix "$TOOLS/udp_rr" "$target" 5302 "$RR_COUNT" | sed -n 's/^rtt_us=\([0-9.]*\).*/\1/p'
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}

# gso_run SERVER_PREFIX BIND CLIENT_PREFIX TARGET up|down: one run of
# section 3; prints "Gbit/s-arrived lost-percent" ("0 100" on failure).
gso_run() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 dir=$5 peer
    rm -f "$TMP/gso.out"
    if [ "$dir" = up ]; then
        # shellcheck disable=SC2086
        timeout 90 $sprefix "$TOOLS/udp_gso" recv "$bind" 5303 1400 "$GSO_COUNT" count >"$TMP/gso.out" 2>/dev/null &
        peer=$!
        sleep 0.3
        # shellcheck disable=SC2086
        timeout 60 $cprefix "$TOOLS/udp_gso" send "$target" 5303 1400 "$GSO_COUNT" 40 >/dev/null 2>&1
    else
        # shellcheck disable=SC2086
        timeout 90 $sprefix "$TOOLS/udp_gso" serve "$bind" 5303 1400 "$GSO_COUNT" 40 >/dev/null 2>&1 &
        peer=$!
        sleep 0.3
        # shellcheck disable=SC2086
        timeout 90 $cprefix "$TOOLS/udp_gso" fetch "$target" 5303 1400 "$GSO_COUNT" count >"$TMP/gso.out" 2>/dev/null
    fi
    wait "$peer" 2>/dev/null
    awk -v n="$GSO_COUNT" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END { if (v["ms"] > 0) printf "%.3f %.1f\n", v["bytes"] * 8 / v["ms"] / 1e6, 100 * (1 - v["whole"] / n)
              else print "0 100" }' "$TMP/gso.out" 2>/dev/null || echo "0 100"
}

echo "machine: $(machine)"
program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), base: $BASE_TW (commit $(program_commit "$BASE_TW"))"

veth_pair "$VA" "$VB" twuv0 twuv1 10.97.0
host_netns "$HOST"

declare -A RATE LOST CPU RTT
say "veth"
for dir in up down; do
    rev=; [ "$dir" = down ] && rev=-R
    read -r RATE[veth,$dir] LOST[veth,$dir] _ < <(udp_iperf "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1 $rev)
done
RTT[veth]=$(udp_rr_us "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1)
declare -A GRATE GLOST
for dir in up down; do
    read -r GRATE[veth,$dir] GLOST[veth,$dir] < <(gso_run "ip netns exec $VA" 10.97.0.1 "ip netns exec $VB" 10.97.0.1 $dir)
done
for e in $ENGINES; do
    say "$e"
    engine_up "$e"
    for dir in up down; do
        rev=; [ "$dir" = down ] && rev=-R
        before=$(cpu_ticks "$ENGINE")
        read -r RATE[$e,$dir] LOST[$e,$dir] bytes < <(udp_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 $rev)
        after=$(cpu_ticks "$ENGINE")
        CPU[$e,$dir]=$(cpu_per_gib $((after - before)) "$bytes")
    done
    RTT[$e]=$(udp_rr_us "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2)
    for dir in up down; do
        read -r GRATE[$e,$dir] GLOST[$e,$dir] < <(gso_run "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 $dir)
    done
done
say "current, UDP segmentation offload refused"
engine_up nouso
for dir in up down; do
    read -r GRATE[nouso,$dir] GLOST[nouso,$dir] < <(gso_run "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 $dir)
done

COLS="veth $ENGINES"
label() {
    case $1 in
        slirp) echo slirp-udp ;; base) echo "${BASE_LABEL:-base}" ;; nouso) echo "current, no USO" ;; *) echo "$1" ;;
    esac
}
row() { printf '%-34s' "$1"; shift; printf ' %16s' "$@"; echo; }
header() {
    local h=("$1") c
    for c in $2; do h+=("$(label "$c")"); done
    row "${h[@]}"
}

echo
echo "1. iperf3 -u -b 0 -l 1400, one stream, MTU 1500: Gbit/s arrived (fraction of veth), % lost"
header "" "$COLS"
for dir in up down; do
    l="guest -> host"; [ "$dir" = down ] && l="host -> guest"
    v=${RATE[veth,$dir]}
    cells=("$v, ${LOST[veth,$dir]}%")
    for e in $ENGINES; do
        cells+=("${RATE[$e,$dir]} ($(ratio "${RATE[$e,$dir]}" "$v" 0.000)), ${LOST[$e,$dir]}%")
    done
    row "$l" "${cells[@]}"
done
echo
echo "   engine CPU seconds per GiB arrived"
header "" "$ENGINES"
for dir in up down; do
    l="guest -> host"; [ "$dir" = down ] && l="host -> guest"
    cells=(); for e in $ENGINES; do cells+=("${CPU[$e,$dir]}"); done
    row "$l" "${cells[@]}"
done
echo
echo "2. one-byte datagram round trips ($RR_COUNT): mean us (round trips per second)"
header "" "$COLS"
cells=()
for c in $COLS; do
    us=${RTT[$c]:-0}
    cells+=("$us ($(awk -v u="$us" 'BEGIN { if (u > 0) printf "%.0f", 1e6 / u; else print 0 }'))")
done
row "guest -> host -> guest" "${cells[@]}"

echo
echo "3. runs of 40 datagrams of 1400 bytes sent with UDP_SEGMENT, $GSO_COUNT datagrams: Gbit/s arrived (fraction of veth), % lost"
header "" "veth $ENGINES nouso"
for dir in up down; do
    l="guest -> host"; [ "$dir" = down ] && l="host -> guest"
    v=${GRATE[veth,$dir]}
    cells=("$v, ${GLOST[veth,$dir]}%")
    for e in $ENGINES nouso; do
        cells+=("${GRATE[$e,$dir]} ($(ratio "${GRATE[$e,$dir]}" "$v" 0.000)), ${GLOST[$e,$dir]}%")
    done
    row "$l" "${cells[@]}"
done
