#!/bin/bash
# valgrind.sh [BUILD_DIR]: builds (default build-rel) and runs the integration
# suites (behaviour_test, round_trip_test) and the fault matrix under memcheck
# inside the test-CA wrapper. Fails on any leak definitely or indirectly lost
# and on any invalid access or use of uninitialised memory. The servers
# (pyftpdlib, vsftpd) are child programs and are not traced.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build-rel}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTPD_BUILD_TESTS=ON \
        -DCMAKE_PROJECT_libftp_destination_INCLUDE="$here/standalone.cmake" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target behaviour_test round_trip_test fault_matrix_test >/dev/null
mkdir -p /usr/local/kestrow/var/log/corvexa5/ftp
logs=$(mktemp -d "${TMPDIR:-/tmp}/valgrind-ftpd.XXXXXX")

memcheck() {  # name, program, arguments...
    local name=$1; shift
    local start=$SECONDS status=0
    sh tests/support/with_test_ca.sh valgrind --tool=memcheck --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --trace-children=no \
        --suppressions="$here/valgrind.supp" --log-file="$logs/$name.%p.valgrind" \
        "$@" > "$logs/$name.out" 2>&1 || status=$?
    echo "valgrind.sh: $name: status $status in $(( SECONDS - start )) s"
    return $status
}

# behaviour_test expects exact log lines, so it does not share the log with
# another suite; round_trip_test reads no log and runs beside the other two.
status=0
memcheck round_trip_test "$build/tests/round_trip_test" & round_trip=$!
memcheck behaviour_test "$build/tests/behaviour_test" || status=1
memcheck fault_matrix "$build/tests/reliability/fault_matrix_test" || status=1
wait $round_trip || status=1

for f in "$logs"/*.valgrind; do
    if grep -qE "ERROR SUMMARY: [1-9]" "$f"; then
        echo "== $f"
        cat "$f"
    fi
done
grep -hE "^\[  (PASSED|FAILED) " "$logs"/*.out || true
grep -h "definitely lost\|indirectly lost\|ERROR SUMMARY" "$logs"/*.valgrind | sed 's/^==[0-9]*== *//' | sort | uniq -c
if [ $status -eq 0 ]; then
    echo "valgrind.sh: no leaks, no invalid accesses"
    rm -rf "$logs"
else
    echo "valgrind.sh: FAILED (logs in $logs)"
fi
exit $status
