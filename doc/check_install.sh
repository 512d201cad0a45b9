#!/bin/sh
# Installs the build into a scratch prefix and checks that the program, the
# manual page and the completion land where man(1) and bash-completion look,
# and that man finds the page there.
# Usage: check_install.sh CMAKE BUILD_DIR BINDIR MANDIR DATADIR
set -eu
cmake=$1 build=$2 bindir=$3 mandir=$4 datadir=$5
prefix=$(mktemp -d /tmp/tw-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in "$bindir/tapwarden" "$mandir/man1/tapwarden.1" "$datadir/bash-completion/completions/tapwarden"; do
    if [ ! -f "$prefix/$f" ]; then
        echo "not installed: $f"
        fail=1
    fi
done
[ -x "$prefix/$bindir/tapwarden" ] || { echo "not executable: $bindir/tapwarden"; fail=1; }
if command -v man >/dev/null 2>&1; then
    found=$(MANPATH="$prefix/$mandir" man -w tapwarden 2>/dev/null || true)
    if [ "$found" != "$prefix/$mandir/man1/tapwarden.1" ]; then
        echo "man -w tapwarden found \"$found\", not the installed page"
        fail=1
    fi
fi
[ "$fail" -eq 0 ] || exit 1
"$prefix/$bindir/tapwarden" --version >/dev/null
echo "installed into $prefix: program, manual page, completion"
