#!/bin/sh
# Builds tapwarden and runs its whole test suite: unit tests, end-to-end tests
# in private namespaces, the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer, builds of every build type with both compilers
# and Debian's flags, the Debian package built, installed and removed, and a
# bounded fuzzing run. Installs the Debian
# packages it needs when they are missing. Needs root (it creates namespaces).
set -eu
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
. ./scripts/packages.sh
# shellcheck disable=SC2086
./scripts/install-deps.sh $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES

jobs=$(nproc)
status=0

suite() { # name, build dir, extra cmake arguments...
    name=$1 dir=$2
    shift 2
    echo "== $name: build"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=ON -DTW_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $name: tests"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 4 || status=1
}

suite "normal build" build
suite "sanitizer build" build-asan -DTW_SANITIZE=ON
echo "== build matrix (build types, compilers, distribution flags)"
tests/dist/build_matrix.sh "$jobs" || status=1
echo "== Debian package"
tests/dist/package_test.sh || status=1
if [ -x fuzz/run.sh ]; then
    echo "== fuzzing (bounded)"
    fuzz/run.sh "${TW_FUZZ_SECONDS:-60}" || status=1
fi
if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== some tests FAILED"; fi
exit "$status"
