#!/bin/sh
# Builds tapwarden and shows its main job: an unprivileged user's network
# namespace, which starts with nothing but a down loopback device, gets
# working networking. Everything runs as the unprivileged user "nobody";
# root is used only to install missing packages and to make /dev/net/tun
# usable by everyone (mode 0666, the usual default). The "host" side is a
# private network namespace of its own, so the demonstration touches
# nothing on this machine.
set -eu
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
. ./scripts/packages.sh
# shellcheck disable=SC2086
./scripts/install-deps.sh $BUILD_PACKAGES $RUN_PACKAGES
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target tapwarden >/dev/null
chmod 0666 /dev/net/tun

work=$(mktemp -d /tmp/tapwarden-demo.XXXXXX)
chmod 0755 "$work"
host=twdemo$$
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
bin=$work/tapwarden
cp build-demo/tapwarden "$bin"
guest_pid="" engine_pid=""
cleanup() {
    [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
    [ -n "$guest_pid" ] && kill "$guest_pid" 2>/dev/null || true
    ip netns pids "$host" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$host" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }

ip netns add "$host"
ip -n "$host" link set lo up
mkdir -p "$work/www"
echo "hello from the host side, served on 127.0.0.1:8080" >"$work/www/index.html"
ip netns exec "$host" $as_nobody busybox httpd -f -p 127.0.0.1:8080 -h "$work/www" &

say "1. nobody creates a user and network namespace; inside it there is no network:"
$as_nobody unshare --user --map-root-user --net sleep 600 &
guest_pid=$!
sleep 0.3
nsenter -t "$guest_pid" -n ip -br addr

say "2. nobody runs tapwarden against it (-c configures tap0 inside):"
exec 3>"$work/ready"
ip netns exec "$host" $as_nobody "$bin" --ready-fd=3 -c "$guest_pid" tap0 &
engine_pid=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "tapwarden did not become ready"; exit 1; }

say "3. the namespace now has an address and a default route:"
nsenter -t "$guest_pid" -n ip -br addr
nsenter -t "$guest_pid" -n ip route

say "4. from inside the namespace, fetch a page from the host's loopback through the gateway 10.0.2.2:"
nsenter -t "$guest_pid" -n busybox wget -q -O - http://10.0.2.2:8080/

say "5. and ask the DHCP server of the virtual network for a lease:"
nsenter -t "$guest_pid" -n busybox udhcpc -i tap0 -n -q -f -s /bin/true 2>&1 | grep -i lease || true

say "done: the namespace had working networking; tapwarden itself ran as nobody, without privilege on the host."
