#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The whole test run: installs what it needs, then builds and tests a Release
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build, runs the
# allocation-failure test, the integration suites under valgrind, the load
# test under ThreadSanitizer, checks the Debian package, and runs each fuzz
# target for a short fixed time.
# Usage: scripts/test.sh [--quick]   (--quick: Release build and tests only)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=${1:-}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# The tests run with log directories of their own. The whole run goes on
# behind scripts/log-trap.sh, which fails it when a line a test wrote reached
# the plug-in's fixed log; the machine's log file is never written by the run,
# and others may use the plug-in meanwhile.
if [ -z "${FTPD_TEST_LOG_TRAPPED:-}" ]; then
    bash scripts/install-deps.sh test
    FTPD_TEST_LOG_TRAPPED=1 exec bash scripts/log-trap.sh bash scripts/test.sh "$@"
fi

run_suite() {  # build dir, extra cmake arguments...
    local dir=$1; shift
    echo "== $dir"
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE torture)
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release
[ "$quick" = --quick ] && exit 0

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTPD_SANITIZE=ON
(cd build/release && ctest --output-on-failure -L torture)
bash tests/reliability/valgrind.sh build/release
bash tests/reliability/tsan.sh build/tsan
bash scripts/check-package.sh
if [ -x tests/fuzz/run_fuzzers.sh ]; then
    bash tests/fuzz/run_fuzzers.sh 20 build/fuzz
fi
echo "all tests passed"
