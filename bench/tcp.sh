#!/bin/bash
# The engine's TCP, side by side in one run: the kernel (a veth pair), the
# build before the flow path ("base"), the current build, and the current
# build with --enable-slirp-tcp when it has that option.
#
#   bench/tcp.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 5)
#        BASE_REV=commit of the base build (default 77f9516, the last commit
#                 before the flow path); built once into
#                 /tmp/tw-bench-base-<commit>-<build type>/ from a scratch git
#                 worktree that is removed again, and reused by later runs
#        BASE_TW=a base program to use instead of building one
#        CONNS=connections that stop being read (default 1000)
#        SYNS=half-open connections (default 2000)
#        LOSS_MIB=MiB each way under loss (default 32)
#        PARTS=the parts below to run (default "1 3 4 5"; 2 comes with 1)
#        MTUS=the MTUs of part 1 (default "1500 65520"; part 2 is at 1500)
#        PLAIN=1 every program carries plain frames (its offload request
#                refused by tests/libno_tap_offload.so), for what the
#                frames the guest's kernel sums itself cost
#
# Everything runs in namespaces this script creates and removes again:
#   - a private "host" namespace with only lo, where the program runs and the
#     servers listen on 127.0.0.1 (what the guest reaches as 10.0.2.2);
#   - a guest in new user + network namespaces, attached with -c, one for
#     each program start;
#   - for the kernel's figures, two namespaces joined by a veth pair
#     (10.98.0.1 "host" <-> 10.98.0.2 "guest").
# No traffic leaves these namespaces.
#
# Printed, one table per part:
#   1. iperf3, one stream, guest -> host and host -> guest (-R), at MTU 1500
#      and 65520, the program with its TAP offloads as a container runtime
#      starts it (or with plain frames, PLAIN=1); Gbit/s and the fraction of
#      veth's figure;
#   2. the engine's CPU seconds (user + system, /proc/PID/stat) per GiB moved
#      by the MTU 1500 guest -> host run;
#   3. CONNS guest connections to a host peer that never reads
#      (tests/tools/conn_hold sink), each written until it blocks
#      (conn_hold fill): the engine's RSS per connection, (VmRSS with all of
#      them up - VmRSS before) / CONNS. The kernel's buffers at both ends are
#      64 KiB (conn_hold sets them) and the host namespace's TCP send buffers
#      at most 128 KiB (net.ipv4.tcp_wmem, for this part only): otherwise each
#      stopped connection queues megabytes in the kernel, and a thousand of
#      them push the TCP memory that all namespaces of the machine share
#      into its pressure mode;
#   4. after 50 ordinary connections (conn_hold client, held open), SYNS SYNs
#      from distinct guest ports that never complete the handshake
#      (tests/tools/syn_flood on a raw socket; an nft rule in the guest drops
#      the SYN-ACKs, so its kernel sends no reset): the engine's RSS per SYN,
#      its descriptors, and both again once the half-open connections have
#      timed out (waited for until the descriptors are back, at most 100 s);
#   5. 2 % random loss on the guest's link both ways (nft `numgen random mod
#      100 < 2 drop` in the guest namespace's input and output hooks, the
#      same in veth's guest namespace): seconds for LOSS_MIB MiB each way
#      (socat), from the client's start to the receiver's end of file.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
DURATION=${DURATION:-5}
BASE_REV=${BASE_REV:-77f9516}
CONNS=${CONNS:-1000}
SYNS=${SYNS:-2000}
LOSS_MIB=${LOSS_MIB:-32}
PARTS=${PARTS:-1 3 4 5}
CUR_TW=$BUILD/tapwarden
TOOLS=$BUILD/tests
MTUS=${MTUS:-1500 65520}
PLAIN=${PLAIN:-0}
"$ROOT/scripts/install-deps.sh" iperf3 socat nftables
need_bins "build the tapwarden, conn_hold and syn_flood targets; install iperf3, socat, nftables" \
    "$CUR_TW" "$TOOLS/conn_hold" "$TOOLS/syn_flood" "$(command -v iperf3)" "$(command -v socat)" "$(command -v nft)"
need_root
FRAMES="with the TAP offloads"
if [ "$PLAIN" = 1 ]; then
    need_bins "build the no_tap_offload target" "$TOOLS/libno_tap_offload.so"
    ENGINE_PRELOAD=$TOOLS/libno_tap_offload.so
    FRAMES="with plain frames"
fi
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((CONNS + SYNS + 1024)) ] ||
    { echo "descriptor limit $(ulimit -n) is below $((CONNS + SYNS + 1024))" >&2; exit 1; }

say() { echo "-- $*" >&2; }
# part N: whether part N is to run.
part() { [[ " $PARTS " == *" $1 "* ]]; }

need_base

ENGINES="base current"
SLIRP_TCP=
if "$CUR_TW" --help 2>&1 | grep -q -- '--enable-slirp-tcp'; then
    SLIRP_TCP=1
    ENGINES="$ENGINES slirp"
fi
declare -A ENGINE_NAME=([base]=$BASE_LABEL [current]=current [slirp]="current, --enable-slirp-tcp")

ID=$$
HOST=twt-h-$ID
VA=twt-va-$ID
VB=twt-vb-$ID
bench_setup /tmp/tw-tcp-XXXXXX "$HOST" "$VA" "$VB"

# engine_up NAME ARGS...: a fresh guest and program NAME (base, current,
# slirp) attached to it with ARGS.
engine_up() {
    local name=$1; shift
    case $name in
        base) TW=$BASE_TW start_engine "$@" ;;
        current) TW=$CUR_TW start_engine "$@" ;;
        slirp) TW=$CUR_TW start_engine --enable-slirp-tcp "$@" ;;
    esac
}

# background TAG CMD...: CMD in the background, output in $TMP/TAG.out, its
# pid appended to PIDS and left in BG.
background() {
    local tag=$1; shift
    "$@" >"$TMP/$tag.out" 2>&1 &
    BG=$!
    PIDS+=("$BG")
}

# stop PID: ends a background process started here and reaps it.
stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

# guest_addr: the guest's IPv4 address on tap0.
guest_addr() {
    nsenter -t "$GUEST" -n ip -4 -o addr show dev tap0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }'
}

# settle_fds PID: waits (at most 10 s) until PID's descriptor count has not
# changed for a second, and prints it.
settle_fds() {
    local last=-1 now
    for _ in $(seq 10); do
        now=$(fd_count "$1")
        [ "$now" = "$last" ] && break
        last=$now
        sleep 1
    done
    echo "$now"
}

echo "machine: $(machine)"
# program_commit TW: the commit TW was built from, as its --version says.
program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), base: $BASE_TW (commit $(program_commit "$BASE_TW"))"
[ -n "$SLIRP_TCP" ] || echo "(the current program has no --enable-slirp-tcp: that column is left out)"

veth_pair "$VA" "$VB" twtv0 twtv1 10.98.0
host_netns "$HOST"

# ---- 1, 2: throughput and CPU ----
declare -A GBITS CPU
measure_throughput() {
    local mtu e dir rev before after
    for mtu in $MTUS; do
        say "veth, MTU $mtu"
        veth_mtu "$mtu"
        GBITS[veth,$mtu,up]=$(run_iperf "ip netns exec $VA" 10.98.0.1 "ip netns exec $VB" 10.98.0.1 5201)
        GBITS[veth,$mtu,down]=$(run_iperf "ip netns exec $VA" 10.98.0.1 "ip netns exec $VB" 10.98.0.1 5201 -R)
    done
    veth_mtu 1500
    for e in $ENGINES; do
        for mtu in $MTUS; do
            say "${ENGINE_NAME[$e]}, MTU $mtu"
            engine_up "$e" --mtu="$mtu"
            for dir in up down; do
                rev=; [ "$dir" = down ] && rev=-R
                before=$(cpu_ticks "$ENGINE")
                GBITS[$e,$mtu,$dir]=$(run_iperf "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 5201 $rev)
                after=$(cpu_ticks "$ENGINE")
                CPU[$e,$mtu,$dir]=$(cpu_per_gib $((after - before)) "$(iperf_field "$TMP/iperf.json" bytes)")
            done
        done
    done
}

# ---- 3: connections whose reader has stopped ----
declare -A CONN_BEFORE CONN_AFTER CONN_LINE
measure_stopped() {
    local wmem e sink client
    wmem=$(ip netns exec "$HOST" sysctl -n net.ipv4.tcp_wmem)
    ip netns exec "$HOST" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 131072"
    for e in $ENGINES; do
        say "${ENGINE_NAME[$e]}, $CONNS connections that are not read"
        engine_up "$e"
        background sink ip netns exec "$HOST" timeout 300 "$TOOLS/conn_hold" sink 127.0.0.1 5501
        sink=$BG
        sleep 1
        CONN_BEFORE[$e]=$(status_kib "$ENGINE" VmRSS)
        rm -f "$TMP/hold"; mkfifo "$TMP/hold"
        nsenter -t "$GUEST" -n timeout 200 "$TOOLS/conn_hold" fill 10.0.2.2 5501 "$CONNS" 120 \
            <"$TMP/hold" >"$TMP/fill.out" 2>&1 &
        client=$!
        PIDS+=("$client")
        exec 5>"$TMP/hold"
        for _ in $(seq 1200); do grep -q '^held' "$TMP/fill.out" && break; sleep 0.1; done
        sleep 1
        CONN_AFTER[$e]=$(status_kib "$ENGINE" VmRSS)
        CONN_LINE[$e]=$(head -n1 "$TMP/fill.out")
        exec 5>&-
        wait "$client" 2>/dev/null
        stop "$sink"
    done
    ip netns exec "$HOST" sysctl -q -w net.ipv4.tcp_wmem="$wmem"
}

# ---- 4: half-open connections ----
declare -A SYN_BEFORE SYN_AFTER SYN_LATE FD_BEFORE FD_AFTER FD_LATE SYN_GONE SYN_LINE
measure_half_open() {
    local e echo_pid sink client t0 fds
    for e in $ENGINES; do
        say "${ENGINE_NAME[$e]}, $SYNS half-open connections after 50 ordinary ones"
        engine_up "$e"
        background echo ip netns exec "$HOST" timeout 400 "$TOOLS/conn_hold" server 127.0.0.1 5601
        echo_pid=$BG
        background sink ip netns exec "$HOST" timeout 400 "$TOOLS/conn_hold" sink 127.0.0.1 5602
        sink=$BG
        sleep 0.5
        rm -f "$TMP/hold"; mkfifo "$TMP/hold"
        nsenter -t "$GUEST" -n timeout 300 "$TOOLS/conn_hold" client 10.0.2.2 5601 50 4096 250 \
            <"$TMP/hold" >"$TMP/ordinary.out" 2>&1 &
        client=$!
        PIDS+=("$client")
        exec 5>"$TMP/hold"
        for _ in $(seq 300); do grep -q '^held' "$TMP/ordinary.out" && break; sleep 0.1; done
        grep -q '^connected=50 verified=50' "$TMP/ordinary.out" ||
            echo "${ENGINE_NAME[$e]}: the 50 ordinary connections: $(head -n1 "$TMP/ordinary.out")" >&2
        sleep 1
        FD_BEFORE[$e]=$(settle_fds "$ENGINE")
        SYN_BEFORE[$e]=$(status_kib "$ENGINE" VmRSS)
        # The SYN-ACKs to the flood's ports are dropped on their way in, so the
        # guest's kernel never resets them.
        echo "table ip twbench { chain in { type filter hook input priority 0; policy accept;
            tcp dport 40000-$((40000 + SYNS - 1)) drop; }; }" | nsenter -t "$GUEST" -n nft -f - || exit 1
        SYN_LINE[$e]=$(nsenter -t "$GUEST" -n timeout 60 "$TOOLS/syn_flood" "$(guest_addr)" 10.0.2.2 5602 40000 "$SYNS" 2>&1 | tail -n1)
        t0=$(date +%s)
        FD_AFTER[$e]=$(settle_fds "$ENGINE")
        SYN_AFTER[$e]=$(status_kib "$ENGINE" VmRSS)
        # The half-open connections are given up after a minute or so: wait
        # (at most 100 s from the flood) until the descriptors they took are
        # back, or to the end when they took none.
        SYN_GONE[$e]=">100"
        while [ $(( $(date +%s) - t0 )) -lt 100 ]; do
            fds=$(fd_count "$ENGINE")
            if [ $((FD_AFTER[$e] - FD_BEFORE[$e])) -ge $((SYNS / 2)) ] && [ "$fds" -le $((FD_BEFORE[$e] + 5)) ]; then
                SYN_GONE[$e]=$(( $(date +%s) - t0 ))
                break
            fi
            sleep 1
        done
        sleep 1
        FD_LATE[$e]=$(fd_count "$ENGINE")
        SYN_LATE[$e]=$(status_kib "$ENGINE" VmRSS)
        exec 5>&-
        wait "$client" 2>/dev/null
        stop "$sink"
        stop "$echo_pid"
    done
}

# ---- 5: loss ----
# loss_rules PREFIX: 2 % of the packets dropped each way in the namespace
# PREFIX runs in.
loss_rules() {
    # shellcheck disable=SC2086
    $1 nft -f - <<'EOF' || exit 1
table inet twloss {
    chain in {
        type filter hook input priority 0; policy accept;
        numgen random mod 100 < 2 drop
    }
    chain out {
        type filter hook output priority 0; policy accept;
        numgen random mod 100 < 2 drop
    }
}
EOF
}

# lossy_transfer SERVER_PREFIX BIND CLIENT_PREFIX TARGET DIR: seconds for
# LOSS_MIB MiB from the client to a server on BIND (DIR up) or from the server
# to the client (DIR down), from the client's start to the receiver's end of
# file; "fail" when the bytes did not all arrive in 300 s.
lossy_transfer() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 dir=$5 bytes=$((LOSS_MIB << 20)) start end server
    rm -f "$TMP/got"
    if [ "$dir" = up ]; then
        # shellcheck disable=SC2086
        timeout 310 $sprefix sh -c "socat -u TCP-LISTEN:5701,bind=$bind,reuseaddr STDOUT | wc -c >$TMP/got" &
    else
        # shellcheck disable=SC2086
        timeout 310 $sprefix sh -c "head -c $bytes /dev/zero | socat -u STDIN TCP-LISTEN:5701,bind=$bind,reuseaddr" &
    fi
    server=$!
    PIDS+=("$server")
    sleep 0.3
    start=$(date +%s.%N)
    if [ "$dir" = up ]; then
        # shellcheck disable=SC2086
        head -c "$bytes" /dev/zero | timeout 300 $cprefix socat -u STDIN "TCP:$target:5701"
        wait "$server" 2>/dev/null
    else
        # shellcheck disable=SC2086
        timeout 300 $cprefix socat -u "TCP:$target:5701" STDOUT | wc -c >"$TMP/got"
        stop "$server"
    fi
    end=$(date +%s.%N)
    [ "$(cat "$TMP/got" 2>/dev/null)" = "$bytes" ] || { echo fail; return; }
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

declare -A LOSS
measure_loss() {
    local dir e
    say "veth, 2 % loss"
    loss_rules "ip netns exec $VB"
    for dir in up down; do
        LOSS[veth,$dir]=$(lossy_transfer "ip netns exec $VA" 10.98.0.1 "ip netns exec $VB" 10.98.0.1 "$dir")
    done
    for e in $ENGINES; do
        say "${ENGINE_NAME[$e]}, 2 % loss"
        engine_up "$e"
        loss_rules "nsenter -t $GUEST -n"
        for dir in up down; do
            LOSS[$e,$dir]=$(lossy_transfer "ip netns exec $HOST" 127.0.0.1 "nsenter -t $GUEST -n" 10.0.2.2 "$dir")
        done
    done
}

part 1 && measure_throughput
part 3 && measure_stopped
part 4 && measure_half_open
part 5 && measure_loss

# ---- the tables ----
COLS="veth $ENGINES"
label() { case $1 in veth) echo veth ;; slirp) echo slirp-tcp ;; base) echo base ;; *) echo current ;; esac; }
row() { printf '%-40s' "$1"; shift; printf ' %14s' "$@"; echo; }
# header TITLE COLUMNS: a row of TITLE and the labels of the space-separated
# COLUMNS.
header() {
    local h=("$1") c
    for c in $2; do h+=("$(label "$c")"); done
    row "${h[@]}"
}

if part 1; then
    echo
    echo "1. iperf3, one stream, $FRAMES (Gbit/s, fraction of veth)"
    header "" "$COLS"
    for mtu in $MTUS; do
        for dir in up down; do
            l="guest -> host, MTU $mtu"; [ "$dir" = down ] && l="host -> guest, MTU $mtu"
            v=${GBITS[veth,$mtu,$dir]}
            cells=("$v")
            for e in $ENGINES; do
                g=${GBITS[$e,$mtu,$dir]}
                cells+=("$g ($(ratio "$g" "$v" 0.000))")
            done
            row "$l" "${cells[@]}"
        done
    done

    echo
    echo "2. engine CPU seconds per GiB, $FRAMES"
    header "" "$ENGINES"
    cells=(); for e in $ENGINES; do cells+=("${CPU[$e,1500,up]}"); done
    row "guest -> host, MTU 1500" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("${CPU[$e,1500,down]}"); done
    row "host -> guest, MTU 1500" "${cells[@]}"
fi

per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (a != "" && b != "" && n > 0) printf "%.1f", (a - b) / n; else print "n/a" }'; }

if part 3; then
    echo
    echo "3. $CONNS connections to a peer that never reads, each written until it blocks"
    header "" "$ENGINES"
    cells=(); for e in $ENGINES; do cells+=("${CONN_BEFORE[$e]}"); done
    row "engine VmRSS before (KiB)" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("${CONN_AFTER[$e]}"); done
    row "engine VmRSS with them up (KiB)" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("$(per "${CONN_AFTER[$e]}" "${CONN_BEFORE[$e]}" "$CONNS")"); done
    row "per connection (KiB)" "${cells[@]}"
    for e in $ENGINES; do echo "  $(label "$e"): ${CONN_LINE[$e]}"; done
fi

if part 4; then
    echo
    echo "4. $SYNS SYNs that never complete, after 50 ordinary connections"
    header "" "$ENGINES"
    cells=(); for e in $ENGINES; do cells+=("${SYN_BEFORE[$e]} / ${FD_BEFORE[$e]}"); done
    row "before: VmRSS (KiB) / descriptors" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("${SYN_AFTER[$e]} / ${FD_AFTER[$e]}"); done
    row "after the SYNs" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("$(per "${SYN_AFTER[$e]}" "${SYN_BEFORE[$e]}" "$SYNS")"); done
    row "per SYN (KiB)" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("${SYN_GONE[$e]}"); done
    row "descriptors back after (s)" "${cells[@]}"
    cells=(); for e in $ENGINES; do cells+=("${SYN_LATE[$e]} / ${FD_LATE[$e]}"); done
    row "then: VmRSS (KiB) / descriptors" "${cells[@]}"
    for e in $ENGINES; do echo "  $(label "$e"): ${SYN_LINE[$e]}"; done
fi

if part 5; then
    echo
    echo "5. 2 % random loss each way on the guest's link, $LOSS_MIB MiB (s)"
    header "" "$COLS"
    cells=(); for c in $COLS; do cells+=("${LOSS[$c,up]}"); done
    row "guest -> host" "${cells[@]}"
    cells=(); for c in $COLS; do cells+=("${LOSS[$c,down]}"); done
    row "host -> guest" "${cells[@]}"
fi
