#!/bin/sh
# Installs the Debian packages that building, testing and the demonstration
# need, but only those that are missing. Runs unattended (no prompts).
# Usage: scripts/install-deps.sh PACKAGE...
set -eu
missing=""
for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# No package's own service is started by the install (the tests start the
# servers they need, such as sshd, in namespaces of their own): a
# policy-rc.d that refuses every start, for the time of the install, unless
# the machine has one already.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
    trap 'rm -f "$policy"; exit 1' INT TERM
fi
apt-get update -qq </dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing </dev/null
