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
# the control socket (one connection per request, as clients use it); the
# guest's ping round trip to the gateway alone and while 60 control clients
# stall (20 idle, 20 sending a byte a second, 20 never reading their reply),
# with the slowest list request answered meanwhile; iperf3
# host -> guest through the forward at MTU 1500 and 65520, the same across
# the veth pair, and each forward figure as a ratio to the veth figure of
# this run.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-5}
REQUESTS=${REQUESTS:-20000}
TW=$BUILD/tapwarden
LOAD=$BUILD/tests/api_load
"$ROOT/scripts/install-deps.sh" iperf3 socat
need_bins "build the tapwarden and api_load targets; install iperf3" "$TW" "$LOAD" "$(command -v iperf3)"
need_root

ID=$$
HOST=twa-h-$ID
VA=twa-va-$ID
VB=twa-vb-$ID
bench_setup /tmp/tw-bench-api-XXXXXX "$HOST" "$VA" "$VB"
SOCK=$TMP/api.sock

# api CALL: one request over the control socket, the reply on stdout.
api() { printf '%s' "$1" | timeout 5 socat -t 5 - "UNIX-CONNECT:$SOCK"; }

# ---- the kernel's figures: a veth pair between two namespaces ----
veth_pair "$VA" "$VB" twav0 twav1 10.98.0
declare -A VETH
for mtu in 1500 65520; do
    veth_mtu "$mtu"
    VETH[$mtu]=$(run_iperf "ip netns exec $VB" 10.98.0.2 "ip netns exec $VA" 10.98.0.2 5201)
done

# ---- through the program ----
host_netns "$HOST"

start_engine --mtu=1500 --api-socket="$SOCK"
LIST_RATE=$(ip netns exec "$HOST" "$LOAD" "$SOCK" list "$REQUESTS" | sed -n 's/.*per_second=//p')
ADDREM_RATE=$(ip netns exec "$HOST" "$LOAD" "$SOCK" addremove $((REQUESTS / 2)) | sed -n 's/.*per_second=//p')
RSS=$(status_kib "$ENGINE" VmRSS)

# ping_rtt: "min/avg/max" of 20 pings from the guest to the gateway.
ping_rtt() {
    nsenter -t "$GUEST" -n busybox ping -c 20 -i 0.2 -W 2 10.0.2.2 2>/dev/null |
        sed -n 's|.*min/avg/max = \([0-9./]*\) ms|\1|p'
}
start_engine --mtu=1500 --api-socket="$SOCK"
PING_IDLE=$(ping_rtt)
ip netns exec "$HOST" env HOLD_SECONDS=5 "$LOAD" "$SOCK" stall 20 >"$TMP/stall.out" &
STALL=$!
sleep 0.3
PING_STALL=$(ping_rtt)
wait "$STALL"
STALL_MAX=$(sed -n 's/.*request_max_ms=//p' "$TMP/stall.out")

declare -A FWD
for mtu in 1500 65520; do
    start_engine --mtu="$mtu" --api-socket="$SOCK"
    reply=$(api '{"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":15201,"guest_port":5201}}')
    [ "$reply" = '{"return":{"id":1}}' ] || { echo "add_hostfwd failed: $reply" >&2; exit 1; }
    FWD[$mtu]=$(run_iperf "nsenter -t $GUEST -n" 10.0.2.100 "ip netns exec $HOST" 127.0.0.1 15201)
done

printf '\n%-44s %12s\n' "control socket (one connection per request)" "requests/s"
printf '%-44s %12s\n' "list_hostfwd (empty registry)" "${LIST_RATE:-failed}"
printf '%-44s %12s\n' "add_hostfwd + remove_hostfwd (TCP)" "${ADDREM_RATE:-failed}"
printf '%-44s %12s\n' "engine VmRSS after $((REQUESTS * 2)) requests (KiB)" "$RSS"
printf '\n%-44s %24s\n' "guest ping to the gateway" "min/avg/max ms"
printf '%-44s %24s\n' "control socket quiet" "${PING_IDLE:-failed}"
printf '%-44s %24s\n' "while 60 control clients stall" "${PING_STALL:-failed}"
printf '%-44s %24s\n' "slowest list request meanwhile (ms)" "${STALL_MAX:-failed}"
printf '\n%-44s %10s %10s %8s\n' "iperf3 host -> guest (Gbit/s)" forward veth ratio
for mtu in 1500 65520; do
    printf '%-44s %10s %10s %8s\n' "through a TCP forward, MTU $mtu" "${FWD[$mtu]}" "${VETH[$mtu]}" "$(ratio "${FWD[$mtu]}" "${VETH[$mtu]}" 0.000)"
done
