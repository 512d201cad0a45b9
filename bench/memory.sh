#!/bin/bash
# Whether the engine gives memory back after a burst of traffic.
#
#   bench/memory.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: IDLE=seconds of idle after the burst before the last figure (default 2)
#        TRIM_COST=1  also time each heap trim of the engine during the run
#                     (perf with a uprobe on the C library's malloc_trim; the
#                     probe is added for the run and removed again)
#
# Everything runs in namespaces this script creates and removes again: a
# private "host" namespace with only lo, where the program runs and an echo
# server (tests/tools/conn_hold) listens on 127.0.0.1 (what the guest reaches
# as 10.0.2.2), and a guest in new user + network namespaces, attached with
# -c. No traffic leaves these namespaces.
#
# The burst: one connection that echoes 16 MiB, then 200 concurrent
# connections that echo 64 KiB each. Printed: the engine's resident memory
# (VmRSS) idle before the burst, right after it (every connection closed),
# and after IDLE seconds of idle; and the peak (VmHWM).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-build}")
IDLE=${IDLE:-2}
DURATION=0
TW=$BUILD/tapwarden
HOLD=$BUILD/tests/conn_hold
need_bins "build the tapwarden and conn_hold targets" "$TW" "$HOLD"
need_root

ID=$$
HOST=twm-h-$ID
bench_setup /tmp/tw-memory-XXXXXX "$HOST"
host_netns "$HOST"
start_engine
sleep 0.5

ip netns exec "$HOST" timeout 120 "$HOLD" server 127.0.0.1 5401 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.3

if [ "${TRIM_COST:-0}" = 1 ]; then
    LIBC=$(ldd "$TW" | awk '/libc\.so/ { print $3 }')
    perf probe -q -x "$LIBC" -a malloc_trim -a 'malloc_trim%return' >/dev/null 2>&1 ||
        { echo "perf cannot probe $LIBC" >&2; exit 1; }
    trap 'perf probe -q -d "probe_libc:malloc_trim*" >/dev/null 2>&1; bench_cleanup' EXIT
    perf record -q -e probe_libc:malloc_trim -e probe_libc:malloc_trim__return -p "$ENGINE" \
        -o "$TMP/perf.data" -- sleep $((IDLE + 30)) >/dev/null 2>&1 &
    PERF=$!
    sleep 0.5
fi

BEFORE=$(status_kib "$ENGINE" VmRSS)
# burst CONNECTIONS BYTES: CONNECTIONS echo connections of BYTES each, at
# once, closed as soon as every one has its bytes back.
burst() {
    nsenter -t "$GUEST" -n timeout 120 "$HOLD" client 10.0.2.2 5401 "$1" "$2" 0 </dev/null >"$TMP/client.out" 2>&1 ||
        { echo "the burst failed:" >&2; cat "$TMP/client.out" >&2; exit 1; }
}
burst 1 $((16 << 20))
burst 200 65536
AFTER=$(status_kib "$ENGINE" VmRSS)
sleep "$IDLE"
IDLED=$(status_kib "$ENGINE" VmRSS)
HWM=$(status_kib "$ENGINE" VmHWM)

printf '\n%-44s %10s\n' "engine VmRSS (KiB)" ""
printf '%-44s %10s\n' "idle, before the burst" "$BEFORE"
printf '%-44s %10s\n' "right after the burst" "$AFTER"
printf '%-44s %10s\n' "after ${IDLE} s idle" "$IDLED"
printf '%-44s %10s\n' "after idle minus before" "$((IDLED - BEFORE))"
printf '%-44s %10s\n' "peak (VmHWM)" "$HWM"
echo
echo "target: after ${IDLE} s idle within 1024 KiB of the figure before the burst"

if [ "${TRIM_COST:-0}" = 1 ]; then
    kill -INT "$PERF" 2>/dev/null
    wait "$PERF" 2>/dev/null
    echo
    echo "heap trims of the engine during the run:"
    perf script -i "$TMP/perf.data" -F time,event 2>/dev/null | awk '
        /malloc_trim__return/ { if (start != "") printf "  trim took %8.1f us\n", ($1 + 0 - start) * 1e6; start = ""; next }
        /malloc_trim/ { start = $1 + 0 }'
fi
