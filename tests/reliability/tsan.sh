#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the plug-in and the load test with ThreadSanitizer in a tree of its
# own (default build-tsan) and runs the load test; exits non-zero on a race.
# Usage: tests/reliability/tsan.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build-tsan}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTPD_BUILD_TESTS=ON \
    -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
    -DCMAKE_PROJECT_libftp_destination_INCLUDE="$here/standalone.cmake" >/dev/null
cmake --build "$build" -j "$jobs" --target load_test
mkdir -p /usr/local/kestrow/var/log/corvexa5/ftp

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$here/tsan.supp ${TSAN_OPTIONS:-}"
# The sanitizer runtime of GCC 12 cannot map its shadow memory under the
# address randomisation of newer kernels; setarch -R turns it off for the run.
run=("$build/tests/reliability/load_test")
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R "${run[@]}"); fi
"${run[@]}"
echo "tsan.sh: no data race reported"
