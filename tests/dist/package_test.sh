#!/bin/sh
# Builds the Debian package from a scratch copy of the source tree, checks it
# with lintian (no errors), installs it with dpkg -i, checks the installed
# program, manual page and completion, removes it with dpkg -r and checks
# that nothing of it is left. Needs root (dpkg -i), and refuses to run when a
# tapwarden package is installed already, which removing would take away.
#
#   tests/dist/package_test.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "package test: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${db:Status-Status}' tapwarden 2>/dev/null | grep -qv '^not-installed$'; }

[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
installed && fail "a tapwarden package is installed already; remove it first (dpkg -r tapwarden)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw-package.XXXXXX")
cleanup() {
    if installed; then dpkg -r tapwarden >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

start=$(date +%s)
# The files of the tree as it is now, tracked or new, without build trees
# (outside a git checkout: everything but the build directories). The copy
# has no .git: the commit that --version prints goes into its
# cmake/commit.txt, as git archive would write it there.
mkdir "$work/src"
commit=
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -co --exclude-standard -z |
        tar -cf - --no-recursion --ignore-failed-read --null -T - 2>/dev/null) | tar -xf - -C "$work/src"
    commit=$(git -C "$root" rev-parse HEAD)
    echo "$commit" >"$work/src/cmake/commit.txt"
else
    (cd "$root" && tar -cf - --exclude='./build*' --exclude='./obj-*' .) | tar -xf - -C "$work/src"
fi
[ -f "$work/src/debian/control" ] || fail "could not copy the source tree"
(cd "$work/src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
    tail -n 40 "$work/build.log" >&2
    fail "dpkg-buildpackage failed"
}
deb=$(ls "$work"/tapwarden_*_*.deb)
built=$(date +%s)

# lintian exits non-zero on any error; every tag it shows is printed for the
# record (its complaint about running as root goes to standard error).
lint=0
lintian --pedantic --display-info "$work"/tapwarden_*.changes >"$work/lintian.log" 2>/dev/null || lint=1
echo "lintian: $(grep -c . "$work/lintian.log" || true) tags shown"
sed 's/^/  /' "$work/lintian.log"
[ "$lint" -eq 0 ] || fail "lintian reports errors"

dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
files=$(dpkg -L tapwarden)
status=0
check() { # description, command...
    what=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        echo "package test: FAILED: $what" >&2
        status=1
    fi
}
check "/usr/bin/tapwarden --version" /usr/bin/tapwarden --version
version=$(/usr/bin/tapwarden --version 2>/dev/null | head -n 1)
pkgver=$(dpkg-query -W -f='${Version}' tapwarden)
check "--version says \"$version\", the package is $pkgver" test "$version" = "tapwarden version $pkgver"
if [ -n "$commit" ]; then
    said=$(/usr/bin/tapwarden --version 2>/dev/null | sed -n 2p)
    check "--version says \"$said\", the package is built from commit $commit" test "$said" = "commit: $commit"
fi
# MANPATH fixed to Debian's directory: a page installed by hand into
# /usr/local must not stand in for the package's.
page=$(MANPATH=/usr/share/man man -w tapwarden 2>/dev/null || true)
check "man -w tapwarden finds /usr/share/man/man1/tapwarden.1.gz (found \"$page\")" \
    test "$page" = /usr/share/man/man1/tapwarden.1.gz
comp=/usr/share/bash-completion/completions/tapwarden
check "$comp in place" test -f "$comp"
check "$comp defines a completion for tapwarden" \
    bash -c ". $comp && complete -p tapwarden"
check "dpkg -r" dpkg -r tapwarden
check "the package is gone from dpkg's database" sh -c '! dpkg-query -W -f="\${db:Status-Status}" tapwarden 2>/dev/null | grep -qv "^not-installed$"'
# Every file of the package is gone, and so is every directory that no
# other package owns.
for f in $files; do
    [ "$f" = /. ] && continue
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        if [ -e "$f" ] && ! dpkg -S "$f" >/dev/null 2>&1; then
            echo "package test: FAILED: directory left behind: $f" >&2
            status=1
        fi
    elif [ -e "$f" ] || [ -L "$f" ]; then
        echo "package test: FAILED: file left behind: $f" >&2
        status=1
    fi
done
end=$(date +%s)
[ "$status" -eq 0 ] || exit 1
echo "package test: built, linted, installed, checked and removed $(basename "$deb")" \
     "(build $((built - start)) s, total $((end - start)) s)"
