#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# scripts/log-trap.sh, the test run's guard: a line written to the plug-in's
# fixed log from inside fails the run, one in a private log directory does
# not, nor does another process writing the machine's log meanwhile. All of
# it in a mount namespace whose tmpfs stands for the machine's log directory.
# Usage: log_trap_test.sh REPO_ROOT
set -euo pipefail
root=$1
log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
mkdir -p "$log_dir"
exec unshare -m --propagation private bash -euo pipefail -c '
    root=$1 log_dir=$2
    mount -t tmpfs none "$log_dir"
    trap_sh=$root/scripts/log-trap.sh
    set +e
    out=$(bash "$trap_sh" sh -c "echo escaped >> $log_dir/ftp.log" 2>&1); status=$?
    set -e
    [ $status = 1 ] && grep -q "1 line(s) reached" <<<"$out" && grep -q "  escaped" <<<"$out" ||
        { echo "a line in the fixed log did not fail the run (status $status): $out"; exit 1; }
    [ ! -e "$log_dir/ftp.log" ] || { echo "the trapped line reached the log directory itself"; exit 1; }
    bash "$trap_sh" sh -c "mount -t tmpfs none $log_dir && echo private >> $log_dir/ftp.log"
    (sleep 0.3; echo "another user" >> "$log_dir/ftp.log") &
    bash "$trap_sh" sleep 1
    wait
    [ "$(cat "$log_dir/ftp.log")" = "another user" ] || { echo "the machine log lost a line"; exit 1; }
    set +e
    bash "$trap_sh" sh -c "exit 3"; status=$?
    set -e
    [ $status = 3 ] || { echo "the command'"'"'s own status was not kept: $status"; exit 1; }
    echo "log-trap.sh: trapped lines fail the run, private and others'"'"' lines do not"
' log_trap_test "$root" "$log_dir"
