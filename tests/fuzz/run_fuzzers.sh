#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# coverage instrumentation) and runs all of them side by side, each for the
# given time on a copy of its seed corpus. Prints how many inputs each target
# tried; exits non-zero when any target found something (its log and the
# saved input are named in the output).
#
# Usage: tests/fuzz/run_fuzzers.sh [SECONDS_PER_TARGET] [BUILD_DIR]
#   SECONDS_PER_TARGET  default 20
#   BUILD_DIR           default build-fuzz in the source tree; a directory that
#                       is already configured is only built, otherwise it gets a
#                       build of the core and the fuzz targets alone
# fuzz_init needs root (a private mount namespace over the fixed log directory).
set -uo pipefail

secs=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${2:-$root/build-fuzz}
mkdir -p "$build" && build=$(cd "$build" && pwd)
targets=(fuzz_getauth fuzz_init fuzz_paths fuzz_reply)

cc=$(command -v clang-14 || command -v clang) || { echo "run_fuzzers: clang is not installed" >&2; exit 2; }
cxx=$(command -v clang++-14 || command -v clang++) || { echo "run_fuzzers: clang++ is not installed" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    # The unit tests are left out: they are built and run elsewhere.
    mkdir -p "$build/wrap"
    cat >"$build/wrap/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.24)
project(ftpd_fuzz C CXX)
set(FTPD_BUILD_TESTS OFF CACHE BOOL "" FORCE)
add_subdirectory("$root" core)
add_subdirectory("$root/tests/fuzz" fuzz)
EOF
    CC=$cc CXX=$cxx cmake -S "$build/wrap" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFTPD_SANITIZE=ON -DFTPD_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log" >&2; exit 2; }
fi
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" >"$build/build.log" 2>&1 ||
    { tail -50 "$build/build.log" >&2; exit 2; }

declare -A extra=(
    [fuzz_getauth]="-max_len=1024 -dict=$here/getauth.dict"
    [fuzz_init]="-max_len=1024 -dict=$here/getauth.dict"
    [fuzz_paths]="-max_len=8400 -dict=$here/paths.dict"
    [fuzz_reply]="-max_len=4096"
)

runs=$build/fuzz-runs
pids=()
for t in "${targets[@]}"; do
    bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "run_fuzzers: $t was not built" >&2; exit 2; }
    work=$runs/$t
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp "$here/corpus/$t/"* "$work/corpus/"
    # shellcheck disable=SC2086
    (cd "$work" && exec "$bin" -max_total_time="$secs" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$work/artifacts/" ${extra[$t]} "$work/corpus" >"$work/fuzz.log" 2>&1) &
    pids+=($!)
done

failed=0
i=0
for t in "${targets[@]}"; do
    wait "${pids[$i]}"
    rc=$?
    i=$((i + 1))
    work=$runs/$t
    execs=$(grep -a '^stat::number_of_executed_units:' "$work/fuzz.log" | awk '{print $2}' | tail -n 1)
    [ -n "$execs" ] || execs=$(grep -a -o '^#[0-9]*' "$work/fuzz.log" | tail -n 1 | tr -d '#')
    found=$(find "$work/artifacts" -type f | head -n 1)
    if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
        failed=1
        printf '%-13s FOUND   %12s inputs  exit %d\n' "$t" "${execs:-?}" "$rc"
        grep -a -m 3 -E 'INVARIANT BROKEN|ERROR: |runtime error|SUMMARY' "$work/fuzz.log" | sed 's/^/    /'
        printf '    log:   %s\n    input: %s\n' "$work/fuzz.log" "${found:-none}"
    else
        printf '%-13s ok      %12s inputs  in %ss\n' "$t" "$execs" "$secs"
    fi
done
exit $failed
