#!/bin/bash
# SSH through the engine, and the acknowledgements of the guest, side by
# side in one run: the kernel (a veth pair), the build before a change
# ("base"), the current build, and the current build with --enable-slirp-tcp
# when it has that option.
#
#   bench/ssh.sh [BUILD_DIR]        (run as root; BUILD_DIR default: build)
#   env: MIB=MiB each SSH transfer carries (default 256)
#        BULK_MIB=MiB each bulk download carries (default 1024)
#        RUNS=runs of each figure; the median is printed (default 3)
#        BASE_REV=commit of the base build (default f247b06, the last before
#                 the flow path sent what arrives while bytes are in flight);
#                 built once into /tmp/tw-bench-base-<commit>-<build type>/
#                 from a scratch git worktree that is removed again, and
#                 reused by later runs
#        BASE_TW=a base program to use instead of building one
#
# Everything runs in namespaces this script creates and removes again:
#   - a private "host" namespace with only lo, where the program runs, an
#     OpenSSH server listens on 127.0.0.1:2222 (keys made for the run) and
#     the plain TCP servers listen on 127.0.0.1 (what the guest reaches as
#     10.0.2.2);
#   - a guest in new user + network namespaces, attached with -c, one for
#     each program start, where the SSH client and the readers run;
#   - for the kernel's figures, two namespaces joined by a veth pair
#     (10.97.0.1 "host", with its own sshd and servers <-> 10.97.0.2 "guest").
# No traffic leaves these namespaces. The package's own ssh service is not
# started: sshd runs in the foreground (-D) with a configuration of its own.
#
# Printed, MiB/s from the first byte the reader gets to its end of file
# (the SSH handshake is not counted), the median of RUNS, and the fraction
# of veth's figure:
#   1. a download through a port forward of the SSH client in the guest
#      (ssh -N -L, to a plain TCP server on the host side that sends MIB MiB;
#      an HTTP download through the tunnel is the same stream);
#   2. the standard output of a command: ssh host 'head -c MIB MiB /dev/zero';
#   3. a plain bulk download (socat from the host side's server to a reader
#      in the guest, BULK_MIB MiB) with the guest's delayed acknowledgements
#      (as it is configured) and with quickack on its routes (one
#      acknowledgement for every segment), the fraction quickack / delayed,
#      and the engine's CPU seconds (user + system) per GiB for both.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=$(realpath "${1:-$ROOT/build}")
MIB=${MIB:-256}
BULK_MIB=${BULK_MIB:-1024}
RUNS=${RUNS:-3}
BASE_REV=${BASE_REV:-f247b06}
CUR_TW=$BUILD/tapwarden
"$ROOT/scripts/install-deps.sh" openssh-server openssh-client socat
need_bins "build the tapwarden target; install openssh-server, openssh-client, socat" \
    "$CUR_TW" /usr/sbin/sshd "$(command -v ssh)" "$(command -v ssh-keygen)" "$(command -v socat)"
need_root

say() { echo "-- $*" >&2; }

need_base

ENGINES="base current"
if "$CUR_TW" --help 2>&1 | grep -q -- '--enable-slirp-tcp'; then
    ENGINES="$ENGINES slirp"
fi

ID=$$
HOST=twsh-h-$ID
VA=twsh-va-$ID
VB=twsh-vb-$ID
bench_setup /tmp/tw-ssh-XXXXXX "$HOST" "$VA" "$VB"
chmod 755 "$TMP"

# engine_up NAME: a fresh guest and program NAME (base, current, slirp).
engine_up() {
    case $1 in
        base) TW=$BASE_TW start_engine ;;
        current) TW=$CUR_TW start_engine ;;
        slirp) TW=$CUR_TW start_engine --enable-slirp-tcp ;;
    esac
}

# ---- the servers ----
ssh-keygen -q -N '' -t ed25519 -f "$TMP/host_key" && ssh-keygen -q -N '' -t ed25519 -f "$TMP/client_key" || exit 1
cp "$TMP/client_key.pub" "$TMP/authorized_keys"
mkdir -p /run/sshd
# start_servers NS ADDR: sshd on ADDR:2222 in NS, and the plain TCP servers
# on 127.0.0.1:8080 (MIB MiB, for the forward) and ADDR:8081 (BULK_MIB MiB).
start_servers() {
    local ns=$1 addr=$2
    cat >"$TMP/sshd_config.$ns" <<EOF
ListenAddress $addr:2222
HostKey $TMP/host_key
AuthorizedKeysFile $TMP/authorized_keys
PidFile $TMP/sshd.$ns.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
    ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$TMP/sshd_config.$ns" >"$TMP/sshd.$ns.log" 2>&1 &
    PIDS+=($!)
    ip netns exec "$ns" socat -U TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork \
        SYSTEM:"head -c $((MIB << 20)) /dev/zero" 2>/dev/null &
    PIDS+=($!)
    ip netns exec "$ns" socat -U TCP-LISTEN:8081,bind="$addr",reuseaddr,fork \
        SYSTEM:"head -c $((BULK_MIB << 20)) /dev/zero" 2>/dev/null &
    PIDS+=($!)
    for _ in $(seq 50); do
        ip netns exec "$ns" ss -Hltn 'sport = :2222' | grep -q . && return 0
        sleep 0.1
    done
    echo "sshd did not start in $ns:" >&2
    cat "$TMP/sshd.$ns.log" >&2
    exit 1
}

# ssh_cmd TARGET: the client's command line, to root@TARGET:2222.
ssh_cmd() {
    echo "ssh -F /dev/null -i $TMP/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null" \
        "-o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -p 2222 root@$1"
}

# timed_read PREFIX MIB CMD: runs the shell command CMD with PREFIX (a
# namespace), its output read to the end; prints MiB/s from the first byte
# to the end, 0 when fewer than MIB MiB came.
timed_read() {
    local prefix=$1 mib=$2 cmd=$3
    rm -f "$TMP/first" "$TMP/count"
    # shellcheck disable=SC2086
    timeout 300 $prefix sh -c "$cmd | { head -c 1 >/dev/null; date +%s.%N >$TMP/first; wc -c >$TMP/count; }"
    local end
    end=$(date +%s.%N)
    [ "$(cat "$TMP/count" 2>/dev/null)" = $(((mib << 20) - 1)) ] || { echo 0; return; }
    awk -v a="$(cat "$TMP/first")" -v b="$end" -v m="$mib" 'BEGIN { if (b > a) printf "%.0f", m / (b - a); else print 0 }'
}

# quickack_routes PREFIX ROUTE...: each of the routes again, with quickack.
quickack_routes() {
    local prefix=$1 r; shift
    for r in "$@"; do
        # shellcheck disable=SC2086
        $prefix ip route change $r quickack 1 || exit 1
    done
}

declare -A FWD SOUT BULK QA BULK_CPU QA_CPU

# measure COLUMN PREFIX TARGET PID ROUTE...: the figures of one column; the
# client side runs with PREFIX, reaches the servers at TARGET; PID is the
# engine's (0 for veth); ROUTE... are the client side's routes.
measure() {
    local col=$1 prefix=$2 target=$3 pid=$4 tunnel i before after fw=() so=() bk=() qa=() bc=() qc=()
    shift 4
    # shellcheck disable=SC2086
    $prefix $(ssh_cmd "$target") -N -o ExitOnForwardFailure=yes -L 127.0.0.1:9090:127.0.0.1:8080 &
    tunnel=$!
    PIDS+=("$tunnel")
    for _ in $(seq 100); do
        # shellcheck disable=SC2086
        $prefix ss -Hltn 'sport = :9090' | grep -q . && break
        sleep 0.1
    done
    for i in $(seq "$RUNS"); do
        fw+=("$(timed_read "$prefix" "$MIB" "socat -u TCP:127.0.0.1:9090 STDOUT")")
        so+=("$(timed_read "$prefix" "$MIB" "$(ssh_cmd "$target") 'head -c $((MIB << 20)) /dev/zero'")")
    done
    kill "$tunnel" 2>/dev/null
    wait "$tunnel" 2>/dev/null
    for i in $(seq "$RUNS"); do
        before=$(cpu_ticks "$pid")
        bk+=("$(timed_read "$prefix" "$BULK_MIB" "socat -u TCP:$target:8081 STDOUT")")
        after=$(cpu_ticks "$pid")
        bc+=("$(cpu_per_gib $((after - before)) $((BULK_MIB << 20)))")
    done
    quickack_routes "$prefix" "$@"
    for i in $(seq "$RUNS"); do
        before=$(cpu_ticks "$pid")
        qa+=("$(timed_read "$prefix" "$BULK_MIB" "socat -u TCP:$target:8081 STDOUT")")
        after=$(cpu_ticks "$pid")
        qc+=("$(cpu_per_gib $((after - before)) $((BULK_MIB << 20)))")
    done
    FWD[$col]=$(median "${fw[@]}")
    SOUT[$col]=$(median "${so[@]}")
    BULK[$col]=$(median "${bk[@]}")
    QA[$col]=$(median "${qa[@]}")
    BULK_CPU[$col]=$(median "${bc[@]}")
    QA_CPU[$col]=$(median "${qc[@]}")
}

echo "machine: $(machine)"
program_commit() { "$1" --version 2>/dev/null | sed -n 's/^commit: \(.......\).*/\1/p'; }
echo "checkout: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "program: $CUR_TW (commit $(program_commit "$CUR_TW")), base: $BASE_TW (commit $(program_commit "$BASE_TW"))"
echo "SSH transfers: $MIB MiB, bulk downloads: $BULK_MIB MiB, median of $RUNS runs"

veth_pair "$VA" "$VB" twsv0 twsv1 10.97.0
host_netns "$HOST"
start_servers "$VA" 10.97.0.1
start_servers "$HOST" 127.0.0.1

say "veth"
measure veth "ip netns exec $VB" 10.97.0.1 0 "10.97.0.0/24 dev twsv1 proto kernel scope link src 10.97.0.2"
for e in $ENGINES; do
    say "$e"
    engine_up "$e"
    guest=$(nsenter -t "$GUEST" -n ip -4 -o addr show dev tap0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
    measure "$e" "nsenter -t $GUEST -n" 10.0.2.2 "$ENGINE" "default via 10.0.2.2 dev tap0" \
        "10.0.2.0/24 dev tap0 proto kernel scope link src $guest"
done

# ---- the tables ----
COLS="veth $ENGINES"
label() { case $1 in veth) echo veth ;; slirp) echo slirp-tcp ;; base) echo "$BASE_LABEL" ;; *) echo current ;; esac; }
row() { printf '%-44s' "$1"; shift; printf ' %16s' "$@"; echo; }
header() {
    local h=("") c
    for c in $1; do h+=("$(label "$c")"); done
    row "${h[@]}"
}
# of_veth ARRAY: CELLS, the figures of ARRAY for every column, with the
# fraction of veth's.
of_veth() {
    local -n a=$1
    local c
    CELLS=()
    for c in $COLS; do
        if [ "$c" = veth ]; then CELLS+=("${a[veth]}"); else CELLS+=("${a[$c]} ($(ratio "${a[$c]}" "${a[veth]}" 0.000))"); fi
    done
}

echo
echo "1, 2. SSH (MiB/s, fraction of veth)"
header "$COLS"
of_veth FWD
row "download through ssh -L" "${CELLS[@]}"
of_veth SOUT
row "ssh host 'head -c ${MIB}M /dev/zero'" "${CELLS[@]}"

echo
echo "3. bulk download, guest's ACKs delayed / one for every segment (quickack)"
header "$COLS"
cells=(); for c in $COLS; do cells+=("${BULK[$c]}"); done
row "delayed ACKs (MiB/s)" "${cells[@]}"
cells=(); for c in $COLS; do cells+=("${QA[$c]}"); done
row "quickack (MiB/s)" "${cells[@]}"
cells=(); for c in $COLS; do cells+=("$(ratio "${QA[$c]}" "${BULK[$c]}" 0.000)"); done
row "quickack / delayed" "${cells[@]}"
cells=(); for c in $COLS; do if [ "$c" = veth ]; then cells+=(-); else cells+=("${BULK_CPU[$c]}"); fi; done
row "engine CPU s/GiB, delayed ACKs" "${cells[@]}"
cells=(); for c in $COLS; do if [ "$c" = veth ]; then cells+=(-); else cells+=("${QA_CPU[$c]}"); fi; done
row "engine CPU s/GiB, quickack" "${cells[@]}"
