#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks a retry after a cut: the scripted server (pyftpdlib) closes the
# data connection once 90% of a large file has moved, once; the plug-in (NA 1)
# continues where the attempt stopped, against the same with resuming turned
# off (FTPD_RESUME=0: today's full restart) and against lftp's reput and
# reget, all in one run, plus an uncut transfer of each side. Prints the
# seconds and the payload bytes that crossed the data connections (the
# server's own count), then the same table in markdown.
#
# Usage (as root): bash bench/resume.sh   (bench/run.sh runs it too)
#   BENCH_RUNS=N         repetitions, median reported (default 3)
#   BENCH_RESUME_MIB=N   size of the file in MiB (default 1024)
#   BENCH_RESUME_DIGESTS=1  the server offers checksum commands (mod_digest's)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
source "$bench_dir/resume_scenarios.sh"
runs=${BENCH_RUNS:-3}
mib=${BENCH_RESUME_MIB:-1024}
resume_digests=${BENCH_RESUME_DIGESTS:-0}

bench_require_root "it installs packages"
work=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    bench_stop "$srv_pid"
    [ -z "$work" ] || rm -rf "$work"
    exit "$rc"
}
bench_on_exit cleanup

say "packages"
bench_install python3-pyftpdlib lftp coreutils
bench_build
bench_workdir ftpd-resume "$mib"
say "test data: ${mib} MiB"
resume_setup "$mib"
resume_server 127.0.0.1

for ((r = 1; r <= runs; r++)); do resume_run "run $r/$runs"; done

# --- figures -----------------------------------------------------------------------

resume_rows
machine=$(bench_machine)
echo
echo "Machine: $machine"
echo "Median of $runs runs; NA 1 for the plug-in; moved = payload bytes of every data connection, counted by the server."
echo
bench_tables
