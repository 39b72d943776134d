#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks the checksum check after a transfer on 127.0.0.1
# (digest_scenarios.sh): a large upload and download through ProFTPD without
# and with mod_digest, the plug-in beside the curl tool. Prints the seconds,
# the ratio and what the check costs, then the same table in markdown.
#
# Usage (as root): bash bench/digest.sh
#   BENCH_RUNS=N         repetitions, median reported (default 3)
#   BENCH_DIGEST_MIB=N   size of the file in MiB (default 1024)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
digest_runs=${BENCH_RUNS:-3}
source "$bench_dir/digest_scenarios.sh"
mib=${BENCH_DIGEST_MIB:-1024}

bench_require_root "it installs packages and runs ProFTPD as nobody"
work=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    bench_stop "$pro_pid"
    [ -z "$work" ] || rm -rf "$work"
    exit "$rc"
}
bench_on_exit cleanup

say "packages"
bench_install curl openssl coreutils
bench_build
bench_workdir ftpd-digest "$mib"
say "test data: ${mib} MiB"
digest_setup "$mib"
digest_run 127.0.0.1

digest_rows
echo
echo "Machine: $(bench_machine); ProFTPD $("$proftpd_dir/usr/sbin/proftpd" -v 2>&1 | awk '{ print $NF }')"
echo "Median of $digest_runs runs; files on tmpfs; NA 0."
echo
bench_tables
