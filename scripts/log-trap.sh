#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs CMD in a mount namespace of its own whose copy of the plug-in's fixed
# log directory is an empty trap, and fails when a line reached it: a test
# that missed its log directory of its own wrote it. The machine's log file is
# never written by CMD, and others may write it meanwhile (an operator's tool,
# a backup host) without failing the run.
# Usage: scripts/log-trap.sh CMD [ARGS...]
set -euo pipefail
log_dir=${FTPD_LOG_DIR:-/usr/local/kestrow/var/log/corvexa5/ftp}
[ $# -gt 0 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
mkdir -p "$log_dir"
trap_dir=$(mktemp -d "${TMPDIR:-/tmp}/ftpd-log-trap.XXXXXX")
trap 'rm -rf "$trap_dir"' EXIT
chown --reference="$log_dir" "$trap_dir"
chmod --reference="$log_dir" "$trap_dir"
status=0
TRAP=$trap_dir LOG_DIR=$log_dir unshare -m --propagation private bash -c \
    'mount --bind "$TRAP" "$LOG_DIR" && exec "$@"' log-trap "$@" || status=$?
lines=$( (cat "$trap_dir"/* 2>/dev/null || true) | wc -l)
if [ "$lines" -gt 0 ]; then
    echo "log-trap.sh: $lines line(s) reached the plug-in's fixed log $log_dir, not a log directory of the" \
         "test's own; the first:" >&2
    { cat "$trap_dir"/* | head -5 | sed 's/^/  /' >&2; } || true
    [ $status != 0 ] || status=1
fi
exit $status
