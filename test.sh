#!/bin/sh
# Builds tapwarden and runs its whole test suite: unit tests, end-to-end tests
# in private namespaces, the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of the engine's threads under
# ThreadSanitizer, builds of every build type with both compilers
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
# ThreadSanitizer cannot share a build with AddressSanitizer: the engine's
# threads run under it in a build of its own, and a race it reports fails
# the test (exit code 66): the engine's tests of several queues on socket
# pairs (their hand-off, their ends, the filter over all of them), and the
# end-to-end tests of several queues against its build of the program
# (TW_TAPWARDEN), run by the normal build's test binaries, as root only: a
# process the sanitizer has started its thread in, and every one forked
# from it, cannot enter a user namespace.
echo "== thread sanitizer build: build"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=ON -DTW_WERROR=ON -DTW_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target engine_tests confine_tests tapwarden
echo "== thread sanitizer build: the engine's threads"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j 4 \
    -R '^(FrameQueue|DoSlirpQueues|Seccomp)\.' || status=1
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" TW_TAPWARDEN="$PWD/build-tsan/tapwarden" \
    TW_E2E_ROOT_ONLY=1 ctest --test-dir build --output-on-failure --no-tests=error -j 4 \
    -R '^QueuesTraffic\.' || status=1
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
