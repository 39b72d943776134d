#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# valgrind.sh [BUILD_DIR]: builds (default build-rel) and runs the integration
# suites (behaviour, inputs, restores, resumed retries, directories, round trips,
# connections, several streams) and the fault matrix under memcheck
# inside the test-CA wrapper. Fails on any leak definitely or indirectly lost
# and on any invalid access or use of uninitialised memory. The servers are
# child programs and are not traced.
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
cmake --build "$build" -j "$jobs" --target behaviour_test round_trip_test fault_matrix_test \
    inputs_test restore_test directories_test resume_test connections_test streams_test >/dev/null
mkdir -p /usr/local/kestrow/var/log/corvexa5/ftp
logs=$(mktemp -d "${TMPDIR:-/tmp}/valgrind-ftpd.XXXXXX")

memcheck() {  # name, program, arguments...
    local name=$1; shift
    local start=$SECONDS status=0
    sh tests/support/with_test_ca.sh $private valgrind --tool=memcheck --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --trace-children=no \
        --suppressions="$here/valgrind.supp" --log-file="$logs/$name.%p.valgrind" \
        "$@" > "$logs/$name.out" 2>&1 || status=$?
    echo "valgrind.sh: $name: status $status in $(( SECONDS - start )) s"
    return $status
}

# behaviour_test expects exact log lines, so it does not share the log with
# another suite; round_trip_test, then the other servers' fault rows, run
# beside the two with a log directory of their own. Two traced programs at a
# time, as more slow TLS transfers enough to make libcurl misread a reply. Of
# the rows for vsftpd, ProFTPD and Pure-FTPd, which share the plug-in's code
# paths with the rest, only ProFTPD's refused transfers over TLS (a connection
# left out of step) run here.
status=0
(
    private="--private-dir /usr/local/kestrow/var/log/corvexa5/ftp" failed=0
    # TLS round trips run natively only: under memcheck a data connection's
    # handshake outlasts libcurl's connect timers, which then read a reply as
    # another's (13); old builds do the same here. TLS is traced through
    # ProFTPD's refused transfers below.
    memcheck round_trip_test "$build/tests/round_trip_test" --gtest_filter='*/pyftpdlib*:*/vsftpd*:-*_tls' \
        || failed=1
    memcheck server_faults "$build/tests/reliability/fault_matrix_test" \
        --gtest_filter='ServerFaults/*proftpd_tls_refused*' || failed=1
    memcheck directories_test "$build/tests/directories_test" --gtest_filter='*/pyftpdlib*:*/vsftpd*:-*_tls' \
        || failed=1
    exit $failed
) & beside=$!
private=
# Emulated servers that hold a data connection's TLS handshake until the
# transfer command run natively only: under memcheck libcurl may give up that
# handshake before it sends the command, a timing the emulation cannot mimic.
late=RefusedTransferLeavesTheSessionWorking:*_tls_late
memcheck behaviour_test "$build/tests/behaviour_test" --gtest_filter="-*$late" || status=1
memcheck inputs_test "$build/tests/inputs_test" || status=1
memcheck connections_test "$build/tests/connections_test" || status=1
# Two restores at once race a lock against their own forked children, whose
# timing memcheck stretches past the test's waits.
memcheck restore_test "$build/tests/restore_test" --gtest_filter='-*RestoresOfOneFileAtOnce' || status=1
memcheck resume_test "$build/tests/resume_test" || status=1
# The timed 64 MiB restore and the session that logs in while a restore's
# streams run hold to times memcheck stretches.
memcheck streams_test "$build/tests/streams_test" \
    --gtest_filter='TakeOver/Streams.*:-*CappedDataConnections*:*OtherSessionsOfTheProcess*' || status=1
memcheck fault_matrix "$build/tests/reliability/fault_matrix_test" --gtest_filter="-ServerFaults/*:*$late" \
    || status=1
wait $beside || status=1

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
