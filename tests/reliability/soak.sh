#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# soak.sh [OPS] [BUILD_DIR]: builds the soak program (default build dir
# build-rel) and runs OPS operations (default 10000) against vsftpd, first in
# active mode, where memory must stay flat, then in passive mode, where
# libcurl's 60-second host cache lets it settle only after a minute (see
# soak.cpp). Prints descriptors and memory every 1000; fails when they grow.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
ops=${1:-10000}
build=${2:-build-rel}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTPD_BUILD_TESTS=ON \
        -DCMAKE_PROJECT_libftp_destination_INCLUDE="$here/standalone.cmake" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target soak >/dev/null
status=0
for mode in --active --passive; do
    start=$(date +%s)
    "$build/tests/reliability/soak" "$ops" "$mode" || status=1
    echo "soak.sh: $ops operations ($mode) in $(( $(date +%s) - start )) s"
done
[ $status -eq 0 ] && echo "soak.sh: no growth" || echo "soak.sh: FAILED"
exit $status
