#!/bin/sh
# Builds the libFuzzer targets and runs each one for a bounded time on its
# seed corpus, failing on any finding.
#
#   fuzz/run.sh [seconds per target, default 30] [build dir, default build-fuzz]
#
# Each target fuzz/<name>_fuzz.cpp runs on fuzz/corpus/<name>/ (read only:
# new inputs go to a temporary directory, never into the repository) with
# fuzz/<name>.dict as its dictionary when that file exists. Crash inputs are
# kept in a temporary directory whose path is printed.
set -eu

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
jobs=$(nproc 2>/dev/null || echo 4)

case $seconds in
    ''|*[!0-9]*) echo "usage: $0 [seconds] [build dir]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTW_FUZZ=ON -DTW_TESTS=OFF -DTW_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=
for src in "$root"/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets="$targets $(basename "$src" .cpp)"
done
[ -n "$targets" ] || { echo "no fuzz targets" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

status=0
for target in $targets; do
    name=${target%_fuzz}
    work=$(mktemp -d "${TMPDIR:-/tmp}/tw-fuzz-$name.XXXXXX")
    mkdir "$work/new" "$work/artifacts"
    set -- "$work/new"
    [ -d "$root/fuzz/corpus/$name" ] && set -- "$@" "$root/fuzz/corpus/$name"
    dict=
    [ -f "$root/fuzz/$name.dict" ] && dict="-dict=$root/fuzz/$name.dict"
    echo "== $target: $seconds s"
    binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
    # shellcheck disable=SC2086
    if (cd "$work" && "$binary" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/" $dict "$@"); then
        echo "== $target: no findings"
        rm -rf "$work"
    else
        echo "== $target: FINDING, inputs kept in $work/artifacts" >&2
        status=1
    fi
done
exit $status
