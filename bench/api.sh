#!/bin/bash
# Control API request rates, and host -> guest throughput through a port
# forward added over the control socket, compared with the kernel.
#
#   bench/api.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: DURATION=seconds per iperf3 run (default 5)
#        REQUESTS=requests per rate figure (default 20000)
#
# Everything runs in namespaces this script creates and removes again:
#   - a private "host" namespace with only lo, where the program runs; the
#     forward listens on its 127.0.0.1 and iperf3's client connects there;
#   - a guest in new user + network namespaces, attached with -c
#     (10.0.2.100), where the iperf3 server listens behind the forward;
#   - for the kernel's figure, two namespaces joined by a veth pair
#     (10.98.0.1 <-> 10.98.0.2), client on one side, server on the other.
# No traffic leaves these namespaces.
#
# Printed: list requests per second and add/remove requests per second over
# the control socket (one connection per request, as clients use it); iperf3
# host -> guest through the forward at MTU 1500 and 65520, the same across
# the veth pair, and each forward figure as a ratio to the veth figure of
# this run.
set -u

BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-5}
REQUESTS=${REQUESTS:-20000}
TW=$BUILD/tapwarden
LOAD=$BUILD/tests/api_load
for bin in "$TW" "$LOAD" "$(command -v iperf3)"; do
    [ -x "$bin" ] || { echo "missing: $bin (build the tapwarden and api_load targets; install iperf3)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }

ID=$$
HOST=twa-h-$ID
VA=twa-va-$ID
VB=twa-vb-$ID
TMP=$(mktemp -d /tmp/tw-bench-api-XXXXXX)
SOCK=$TMP/api.sock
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

iperf_gbits() {
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"] / 1e9))' "$1" 2>/dev/null || echo 0
}

# run_iperf SERVER_PREFIX SERVER_BIND CLIENT_PREFIX TARGET PORT: one transfer
# from the client to the server; prints Gbit/s (0 when it failed).
run_iperf() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 port=$5
    # shellcheck disable=SC2086
    timeout $((DURATION + 30)) $sprefix iperf3 -s -1 -B "$bind" -p 5201 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    local ok=
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.3
        # shellcheck disable=SC2086
        if timeout $((DURATION + 30)) $cprefix iperf3 -c "$target" -p "$port" -t "$DURATION" -J >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    if [ -z "$ok" ]; then echo 0; return; fi
    iperf_gbits "$TMP/iperf.json"
}

ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.3f" % (a/b if b else 0))' "$1" "$2"; }

# api CALL: one request over the control socket, the reply on stdout.
api() { printf '%s' "$1" | timeout 5 socat -t 5 - "UNIX-CONNECT:$SOCK"; }

# ---- the kernel's figures: a veth pair between two namespaces ----
ip netns add "$VA" && ip netns add "$VB" || exit 1
ip -n "$VA" link set lo up
ip -n "$VB" link set lo up
ip -n "$VA" link add twav0 type veth peer name twav1 netns "$VB" || exit 1
ip -n "$VA" addr add 10.98.0.1/24 dev twav0
ip -n "$VB" addr add 10.98.0.2/24 dev twav1
ip -n "$VA" link set twav0 up
ip -n "$VB" link set twav1 up
declare -A VETH
for mtu in 1500 65520; do
    ip -n "$VA" link set twav0 mtu "$mtu"
    ip -n "$VB" link set twav1 mtu "$mtu"
    VETH[$mtu]=$(run_iperf "ip netns exec $VB" 10.98.0.2 "ip netns exec $VA" 10.98.0.2 5201)
done

# ---- through the program ----
ip netns add "$HOST" || exit 1
ip -n "$HOST" link set lo up

# start_engine MTU: a fresh guest and program with a control socket.
start_engine() {
    [ -n "$ENGINE" ] && { kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; }
    [ -n "$GUEST" ] && { kill "$GUEST"; wait "$GUEST" 2>/dev/null; }
    unshare --user --map-root-user --net sleep 100000 &
    GUEST=$!
    sleep 0.2
    rm -f "$TMP/ready"
    ip netns exec "$HOST" "$TW" -c --mtu="$1" --api-socket="$SOCK" --ready-fd=4 "$GUEST" tap0 \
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

start_engine 1500
LIST_RATE=$(ip netns exec "$HOST" "$LOAD" "$SOCK" list "$REQUESTS" | sed -n 's/.*per_second=//p')
ADDREM_RATE=$(ip netns exec "$HOST" "$LOAD" "$SOCK" addremove $((REQUESTS / 2)) | sed -n 's/.*per_second=//p')
RSS=$(awk '/^VmRSS:/ { print $2 }' "/proc/$ENGINE/status")

declare -A FWD
for mtu in 1500 65520; do
    start_engine "$mtu"
    reply=$(api '{"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":15201,"guest_port":5201}}')
    [ "$reply" = '{"return":{"id":1}}' ] || { echo "add_hostfwd failed: $reply" >&2; exit 1; }
    FWD[$mtu]=$(run_iperf "nsenter -t $GUEST -n" 10.0.2.100 "ip netns exec $HOST" 127.0.0.1 15201)
done

printf '\n%-44s %12s\n' "control socket (one connection per request)" "requests/s"
printf '%-44s %12s\n' "list_hostfwd (empty registry)" "${LIST_RATE:-failed}"
printf '%-44s %12s\n' "add_hostfwd + remove_hostfwd (TCP)" "${ADDREM_RATE:-failed}"
printf '%-44s %12s\n' "engine VmRSS after $((REQUESTS * 2)) requests (KiB)" "$RSS"
printf '\n%-44s %10s %10s %8s\n' "iperf3 host -> guest (Gbit/s)" forward veth ratio
for mtu in 1500 65520; do
    printf '%-44s %10s %10s %8s\n' "through a TCP forward, MTU $mtu" "${FWD[$mtu]}" "${VETH[$mtu]}" "$(ratio "${FWD[$mtu]}" "${VETH[$mtu]}")"
done
