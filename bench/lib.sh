# shellcheck shell=bash
# Shared parts of the benchmark scripts (sourced, not run): checks, the
# namespaces and processes a run creates and their removal, the program's
# start-up, iperf3 and tcp_rr runs, and the arithmetic on their figures.
# Needs only bash, coreutils, iproute2, util-linux and awk.
#
# A script sets TW (the program) and DURATION, calls bench_setup, and appends
# the processes it starts in the background to PIDS.

# need_root: stop unless run as root (namespaces).
need_root() {
    [ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }
}

# need_bins HINT BIN...: stop with HINT unless every BIN is an executable.
need_bins() {
    local hint=$1 bin; shift
    for bin in "$@"; do
        [ -x "$bin" ] || { echo "missing: $bin ($hint)" >&2; exit 1; }
    done
}

# bench_setup TMP_TEMPLATE NAMESPACE...: a fresh $TMP from mktemp's template,
# and a clean-up at exit that stops $ENGINE, every pid in PIDS and $GUEST,
# kills what is left in each NAMESPACE, deletes them and removes $TMP.
bench_setup() {
    TMP=$(mktemp -d "$1") || exit 1
    shift
    BENCH_NETNS=("$@")
    GUEST='' ENGINE=''
    PIDS=()
    trap bench_cleanup EXIT
    trap 'exit 1' INT TERM
}

bench_cleanup() {
    local p ns
    [ -n "$ENGINE" ] && kill "$ENGINE" 2>/dev/null
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    [ -n "$GUEST" ] && kill "$GUEST" 2>/dev/null
    # The program ends on SIGTERM (and is then a zombie until the wait
    # below); what is still running after 2 s is killed.
    local state
    for _ in $(seq 20); do
        state=$([ -n "$ENGINE" ] && cut -d' ' -f3 "/proc/$ENGINE/stat" 2>/dev/null)
        if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
        sleep 0.1
    done
    for ns in "${BENCH_NETNS[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$TMP"
}

# host_netns NS: a private namespace with only lo up.
host_netns() {
    ip netns add "$1" || exit 1
    ip -n "$1" link set lo up
}

# veth_pair NS_A NS_B DEV_A DEV_B NET: two namespaces with lo up, joined by a
# veth pair DEV_A (NET.1/24, in NS_A) <-> DEV_B (NET.2/24, in NS_B).
veth_pair() {
    VETH_NS_A=$1 VETH_NS_B=$2 VETH_DEV_A=$3 VETH_DEV_B=$4
    ip netns add "$1" && ip netns add "$2" || exit 1
    ip -n "$1" link set lo up
    ip -n "$2" link set lo up
    ip -n "$1" link add "$3" type veth peer name "$4" netns "$2" || exit 1
    ip -n "$1" addr add "$5.1/24" dev "$3"
    ip -n "$2" addr add "$5.2/24" dev "$4"
    ip -n "$1" link set "$3" up
    ip -n "$2" link set "$4" up
}

# veth_mtu MTU: both ends of the veth pair at MTU.
veth_mtu() {
    ip -n "$VETH_NS_A" link set "$VETH_DEV_A" mtu "$1"
    ip -n "$VETH_NS_B" link set "$VETH_DEV_B" mtu "$1"
}

# start_engine ARGS...: a fresh guest in new user + network namespaces and the
# program attached to it with -c and ARGS, run in $HOST; sets GUEST and ENGINE
# and returns once the program has written its ready byte. With ENGINE_PRELOAD
# set, that library is preloaded into the program (e.g. one that refuses the
# TAP offloads, for the plain-frame figures).
start_engine() {
    [ -n "$ENGINE" ] && { kill "$ENGINE"; wait "$ENGINE" 2>/dev/null; }
    [ -n "$GUEST" ] && { kill "$GUEST"; wait "$GUEST" 2>/dev/null; }
    unshare --user --map-root-user --net sleep 100000 &
    GUEST=$!
    sleep 0.2
    rm -f "$TMP/ready"
    # shellcheck disable=SC2086
    ip netns exec "$HOST" ${ENGINE_PRELOAD:+env LD_PRELOAD=$ENGINE_PRELOAD} "$TW" -c --ready-fd=4 "$@" "$GUEST" tap0 \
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

# ratio A B [NONE]: A / B to three places; NONE (default n/a) when B is 0.
ratio() {
    awk -v a="$1" -v b="$2" -v none="${3:-n/a}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print none }'
}

# cpu_ticks PID: user + system time in clock ticks (0 once PID is gone).
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
TICKS=$(getconf CLK_TCK)

# cpu_per_gib TICKS BYTES: seconds of CPU per GiB moved, n/a without bytes.
cpu_per_gib() {
    awk -v t="$1" -v hz="$TICKS" -v b="${2:-0}" \
        'BEGIN { if (b > 0) printf "%.2f", (t / hz) / (b / 2^30); else print "n/a" }'
}

# fd_count PID: the number of descriptors PID holds (0 once it is gone).
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# status_kib PID FIELD: a figure in KiB from /proc/PID/status (VmRSS, VmHWM).
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null; }

# iperf_field FILE FIELD: bits_per_second or bytes of the received sum in
# iperf3's JSON result.
iperf_field() {
    tr -d ' \t\n' <"$1" | grep -o '"sum_received":{[^}]*}' | grep -o "\"$2\":[0-9.e+]*" | head -n1 | cut -d: -f2
}

# iperf_gbits FILE: the received rate in Gbit/s, 0 when the result has none.
iperf_gbits() {
    awk -v b="$(iperf_field "$1" bits_per_second)" 'BEGIN { if (b != "") printf "%.3f", b / 1e9; else print 0 }'
}

# run_streams SERVER_PREFIX SERVER_ARGS CLIENT_PREFIX TARGET PORT N [-R]: N
# iperf3 transfers at once for DURATION, each a client and a server of its
# own (one iperf3 process serves all the streams of -P N on one thread,
# which would then decide the aggregate): servers started with
# SERVER_PREFIX on 5201 and on (SERVER_ARGS added, e.g. "-B ADDR"), clients
# with CLIENT_PREFIX to TARGET on PORT and on (-R: the servers send).
# Prints the Gbit/s that arrived in all (iperf3's received sums).
run_streams() {
    local sprefix=$1 sargs=$2 cprefix=$3 target=$4 port=$5 n=$6 rev=${7:-} i
    local servers=() clients=()
    for ((i = 0; i < n; i++)); do
        # shellcheck disable=SC2086
        timeout $((DURATION + 30)) $sprefix iperf3 -s -1 $sargs -p $((5201 + i)) >/dev/null 2>&1 &
        servers+=($!)
    done
    PIDS+=("${servers[@]}")
    sleep 0.5
    for ((i = 0; i < n; i++)); do
        # shellcheck disable=SC2086
        timeout $((DURATION + 30)) $cprefix iperf3 -c "$target" -p $((port + i)) -t "$DURATION" -J $rev \
            >"$TMP/streams.$i.json" 2>/dev/null &
        clients+=($!)
    done
    wait "${clients[@]}" 2>/dev/null
    kill "${servers[@]}" 2>/dev/null
    wait "${servers[@]}" 2>/dev/null
    local sum=0 g
    for ((i = 0; i < n; i++)); do
        g=$(iperf_gbits "$TMP/streams.$i.json" 2>/dev/null)
        sum=$(awk -v a="$sum" -v b="${g:-0}" 'BEGIN { printf "%.3f", a + b }')
    done
    echo "$sum"
}

# run_iperf SERVER_PREFIX BIND CLIENT_PREFIX TARGET PORT [-R]: one iperf3
# transfer, the server started with SERVER_PREFIX listening on BIND port 5201,
# the client with CLIENT_PREFIX connecting to TARGET:PORT (-R: the server
# sends). The prefixes are split on spaces ("ip netns exec NS", "nsenter -t
# PID -n"). Prints Gbit/s ("0" on failure); the JSON stays in $TMP/iperf.json.
run_iperf() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 port=$5 rev=${6:-}
    # shellcheck disable=SC2086
    timeout $((DURATION + 30)) $sprefix iperf3 -s -1 -B "$bind" -p 5201 >/dev/null 2>&1 &
    local server=$! ok=
    PIDS+=("$server")
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.3
        # shellcheck disable=SC2086
        if timeout $((DURATION + 30)) $cprefix iperf3 -c "$target" -p "$port" -t "$DURATION" -J $rev >"$TMP/iperf.json" 2>/dev/null; then
            ok=1; break
        fi
    done
    wait "$server" 2>/dev/null
    [ -n "$ok" ] || { echo 0; return; }
    iperf_gbits "$TMP/iperf.json"
}

# run_rr RR SERVER_PREFIX BIND CLIENT_PREFIX TARGET: mean TCP round trip of one
# byte each way in microseconds, with the tcp_rr tool RR (20,000 round trips).
run_rr() {
    local rr=$1 sprefix=$2 bind=$3 cprefix=$4 target=$5
    # shellcheck disable=SC2086
    timeout 60 $sprefix "$rr" server "$bind" 5301 >/dev/null 2>&1 &
    local server=$!
    PIDS+=("$server")
    sleep 0.3
    # shellcheck disable=SC2086
    timeout 60 $cprefix "$rr" client "$target" 5301 20000 | sed -n 's/^rtt_us=//p'
    wait "$server" 2>/dev/null
}

# run_slow_reader SERVER_PREFIX BIND CLIENT_PREFIX TARGET MIB: seconds for the
# client to send MIB MiB to a reader that pipes them into sha256sum (slower
# than the link, as a real consumer of a stream is), from the first byte
# sent to the digest written; "0" on failure.
run_slow_reader() {
    local sprefix=$1 bind=$2 cprefix=$3 target=$4 mib=$5 start end
    rm -f "$TMP/digest"
    # shellcheck disable=SC2086
    timeout 120 $sprefix sh -c "socat -u TCP-LISTEN:5401,bind=$bind,reuseaddr STDOUT | sha256sum >$TMP/digest" &
    local server=$!
    PIDS+=("$server")
    sleep 0.3
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    head -c "$((mib << 20))" /dev/zero | timeout 120 $cprefix socat -u STDIN "TCP:$target:5401" || { echo 0; return; }
    wait "$server" 2>/dev/null
    end=$(date +%s.%N)
    [ -s "$TMP/digest" ] || { echo 0; return; }
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

# median VALUE...: the middle one of the values (the lower middle of an even
# count).
median() {
    printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"
}

# machine: "CPU model, N CPUs, Linux RELEASE" of this machine.
machine() {
    echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs, Linux $(uname -r)"
}

# produced_by SCRIPT: "Produced by `sudo SCRIPT` on DATE, commit C," for a
# results file.
produced_by() {
    echo "Produced by \`sudo $1\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown),"
}

# The program of another commit (BASE_REV, the build before a change) for
# figures side by side: build_base builds it once from a scratch worktree of
# $ROOT, with the build type of $BUILD, into /tmp/tw-bench-base-<commit>-<type>/
# and sets BASE_TW and BASE_LABEL; later runs reuse it. The worktree goes
# again (base_cleanup), also when the build fails or is interrupted. Uses the
# caller's say.
BASE_WT=''
base_cleanup() {
    [ -n "$BASE_WT" ] || return 0
    git -C "$ROOT" worktree remove --force "$BASE_WT" 2>/dev/null || rm -rf "$BASE_WT"
    git -C "$ROOT" worktree prune
    BASE_WT=''
}
build_base() {
    local rev type cache
    rev=$(git -C "$ROOT" rev-parse --verify --short "$BASE_REV^{commit}") ||
        { echo "BASE_REV=$BASE_REV is not a commit of $ROOT" >&2; exit 1; }
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
    type=${type:-RelWithDebInfo}
    cache=/tmp/tw-bench-base-$rev-$type
    BASE_LABEL="base $rev"
    if [ -x "$cache/tapwarden" ]; then
        BASE_TW=$cache/tapwarden
        return
    fi
    say "building $rev ($type) for the base figures"
    BASE_WT=$(mktemp -d /tmp/tw-bench-base-src-XXXXXX) || exit 1
    trap 'base_cleanup; exit 1' INT TERM
    trap base_cleanup EXIT
    git -C "$ROOT" worktree add -q --detach "$BASE_WT" "$rev" || exit 1
    if ! { timeout 300 cmake -S "$BASE_WT" -B "$BASE_WT/build" -DCMAKE_BUILD_TYPE="$type" -DTW_TESTS=OFF &&
           timeout 900 cmake --build "$BASE_WT/build" -j"$(nproc)" --target tapwarden; } >"$cache.log" 2>&1; then
        echo "the base build failed (log: $cache.log)" >&2
        exit 1
    fi
    mkdir -p "$cache" && cp "$BASE_WT/build/tapwarden" "$cache/tapwarden" || exit 1
    rm -f "$cache.log"
    base_cleanup
    trap - EXIT INT TERM
    BASE_TW=$cache/tapwarden
}

# need_base: the base program, BASE_TW when it is given (labelled "base"),
# else built by build_base; stops unless it is an executable.
need_base() {
    if [ -n "${BASE_TW:-}" ]; then
        BASE_LABEL=base
    else
        build_base
    fi
    need_bins "the base program" "$BASE_TW"
}
