#!/bin/sh
# Configures and builds tapwarden in scratch directories the ways packagers and
# users do, and fails on any error:
#   - every build type (Debug, Release, RelWithDebInfo, MinSizeRel, None) with
#     g++ and with clang, configured without and with the tests, the program
#     alone, warnings as errors;
#   - Debian 12's flags from dpkg-buildflags (all hardening, CPPFLAGS folded
#     into CFLAGS/CXXFLAGS as debhelper does, so -D_FORTIFY_SOURCE comes from
#     outside) with both compilers, and a hardened distribution's
#     -D_FORTIFY_SOURCE=3; the binaries must come out fortified, PIE, bind-now;
#   - GNUInstallDirs and DESTDIR: an install with another bindir and prefix
#     lands under DESTDIR where asked;
#   - with the tests, as a user builds them (warnings allowed): g++ at Release
#     (-O3), and clang at Debug with warnings as errors, whose unit tests run;
#     a subsystem's test binary needs libslirp, GLib or libseccomp only where
#     the subsystem or one it uses links it (the JSON library links none).
# The tests are built once per compiler; the other cells build the program
# alone. Prints each cell's time.
#
#   tests/dist/build_matrix.sh [jobs, default nproc]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${1:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-matrix.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

status=0
total_start=$(date +%s)
cell=0

fail() { echo "build matrix: FAILED: $*" >&2; status=1; }

# cell NAME CC CXX CFLAGS CXXFLAGS LDFLAGS TARGET CMAKE-ARGS...
# Configures and builds TARGET (empty: everything) in a fresh directory; the
# directory of the last cell is left in $dir for checks. Returns non-zero
# (after printing the log's end) when configuring or building fails.
run_cell() {
    name=$1 cc=$2 cxx=$3 cflags=$4 cxxflags=$5 ldflags=$6 target=$7
    shift 7
    cell=$((cell + 1))
    dir=$work/$cell
    log=$work/$cell.log
    start=$(date +%s)
    ok=1
    if ! CC=$cc CXX=$cxx CFLAGS=$cflags CXXFLAGS=$cxxflags LDFLAGS=$ldflags \
        cmake -S "$root" -B "$dir" "$@" >"$log" 2>&1; then
        ok=0
    elif ! cmake --build "$dir" -j "$jobs" ${target:+--target "$target"} >>"$log" 2>&1; then
        ok=0
    fi
    warnings=$(grep -c 'warning:' "$log" || true)
    printf '%-44s %4d s  %s warnings\n' "$name" $(($(date +%s) - start)) "$warnings"
    if [ "$ok" -eq 0 ]; then
        tail -n 30 "$log" >&2
        fail "$name"
        return 1
    fi
    return 0
}

# The same directory configured again with the tests on (the configuration
# must hold in both modes), building the program alone: its objects are
# reused, the tests are built in the cells further down.
with_tests_configured() { # name
    start=$(date +%s)
    if cmake -S "$root" -B "$dir" -DTW_TESTS=ON >>"$log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target tapwarden >>"$log" 2>&1; then
        printf '%-44s %4d s\n' "$1, tests configured" $(($(date +%s) - start))
    else
        tail -n 30 "$log" >&2
        fail "$1, tests configured"
    fi
}

# The program alone, warnings as errors, every build type and compiler.
for compiler in gcc clang; do
    if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
    for type in Debug Release RelWithDebInfo MinSizeRel None; do
        if run_cell "$compiler $type" "$cc" "$cxx" "" "" "" tapwarden \
            -DCMAKE_BUILD_TYPE=$type -DTW_TESTS=OFF -DTW_WERROR=ON; then
            with_tests_configured "$compiler $type"
        fi
    done
done

# A fortified, position-independent, bind-now binary: what the flags ask for.
check_hardened() { # name, binary
    if ! nm -D "$2" | grep -q '_chk@'; then fail "$1: no fortified calls in $2"; fi
    if ! readelf -h "$2" | grep -q 'Type:.*DYN'; then fail "$1: $2 is not position-independent"; fi
    if ! readelf -d "$2" | grep -q 'BIND_NOW\|Flags:.*NOW'; then fail "$1: $2 is not bind-now"; fi
}

# Debian's flags, as debhelper hands them to cmake (build type None).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_APPEND= dpkg-buildflags --export=sh)"
deb_cflags="$CFLAGS $CPPFLAGS" deb_cxxflags="$CXXFLAGS $CPPFLAGS" deb_ldflags=$LDFLAGS
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS ASFLAGS DFLAGS FCFLAGS FFLAGS GCJFLAGS OBJCFLAGS OBJCXXFLAGS
for compiler in gcc clang; do
    if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
    if run_cell "$compiler None, dpkg-buildflags" "$cc" "$cxx" "$deb_cflags" "$deb_cxxflags" "$deb_ldflags" \
        tapwarden -DCMAKE_BUILD_TYPE=None -DTW_TESTS=OFF -DTW_WERROR=ON; then
        check_hardened "$compiler dpkg-buildflags" "$dir/tapwarden"
    fi
done
# A hardened distribution's level 3, at Release: the build must not add its own.
for compiler in gcc clang; do
    if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
    if run_cell "$compiler Release, -D_FORTIFY_SOURCE=3" "$cc" "$cxx" "-D_FORTIFY_SOURCE=3" \
        "-D_FORTIFY_SOURCE=3" "-pie -Wl,-z,now" tapwarden -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF \
        -DTW_WERROR=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON; then
        check_hardened "$compiler _FORTIFY_SOURCE=3" "$dir/tapwarden"
        if grep -q '_FORTIFY_SOURCE=2' "$dir/compile_commands.json"; then
            fail "$compiler _FORTIFY_SOURCE=3: the build adds a level of its own"
        fi
    fi
done

# Another bindir and prefix, installed under DESTDIR.
if run_cell "gcc None, bindir sbin, DESTDIR" gcc g++ "" "" "" tapwarden -DCMAKE_BUILD_TYPE=None \
    -DTW_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/opt/tapwarden -DCMAKE_INSTALL_BINDIR=sbin \
    -DCMAKE_INSTALL_MANDIR=man; then
    dest=$work/dest
    if DESTDIR=$dest cmake --install "$dir" >"$work/install.log" 2>&1; then
        for f in sbin/tapwarden man/man1/tapwarden.1 share/bash-completion/completions/tapwarden; do
            [ -f "$dest/opt/tapwarden/$f" ] || fail "DESTDIR install: no $f under $dest/opt/tapwarden"
        done
        [ ! -e /opt/tapwarden ] || fail "DESTDIR install: something was installed into /opt/tapwarden itself"
        extra=$(find "$dest" -type f | grep -v "^$dest/opt/tapwarden/" || true)
        [ -z "$extra" ] || fail "DESTDIR install: outside the prefix: $extra"
    else
        cat "$work/install.log" >&2
        fail "DESTDIR install"
    fi
fi

# The PkgConfig:: libraries that subsystem $1 and the subsystems it names in
# its tw_subsystem() call link, one a line (for instance SLIRP).
external_libraries() {
    for word in $(sed -n 's/.*tw_subsystem(\([^)]*\)).*/\1/p' "$root/src/$1/CMakeLists.txt"); do
        case $word in
            PkgConfig::*) echo "${word#PkgConfig::}" ;;
            tw_*) external_libraries "${word#tw_}" ;;
        esac
    done
}

# With the tests, as a user builds them: warnings are allowed there (g++ 12
# at -O3 warns falsely inside libstdc++).
run_cell "gcc Release, with tests" gcc g++ "" "" "" "" -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=ON || true
# clang at Debug, warnings as errors; its unit tests run.
if run_cell "clang Debug, with tests" clang clang++ "" "" "" "" -DCMAKE_BUILD_TYPE=Debug -DTW_TESTS=ON \
    -DTW_WERROR=ON; then
    for path in "$root"/src/*/CMakeLists.txt; do
        name=$(basename "$(dirname "$path")")
        bin=$dir/src/$name/${name}_tests
        [ -x "$bin" ] || continue
        allowed=$(external_libraries "$name")
        for pair in SLIRP:libslirp GLIB:libglib SECCOMP:libseccomp; do
            if readelf -d "$bin" | grep NEEDED | grep -q "${pair#*:}" &&
                ! echo "$allowed" | grep -qx "${pair%%:*}"; then
                fail "${name}_tests needs ${pair#*:}, which neither its subsystem nor those it uses link"
            fi
        done
    done
    for want in libslirp libglib libseccomp; do
        readelf -d "$dir/tapwarden" | grep NEEDED | grep -q "$want" || fail "tapwarden does not link $want"
    done
    start=$(date +%s)
    if ctest --test-dir "$dir" -L unit -j 4 --output-on-failure >"$work/unit.log" 2>&1; then
        printf '%-44s %4d s  %s\n' "clang Debug, unit tests" $(($(date +%s) - start)) \
            "$(grep 'tests passed' "$work/unit.log")"
    else
        tail -n 40 "$work/unit.log" >&2
        fail "clang Debug unit tests"
    fi
fi

echo "build matrix: $cell build directories in $(($(date +%s) - total_start)) s"
[ "$status" -eq 0 ] || { echo "build matrix: FAILED" >&2; exit 1; }
echo "build matrix: all builds passed"
