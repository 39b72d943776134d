#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The main job on a local default: builds the plug-in and its command-line
# host, starts an FTP server on 127.0.0.1 serving a temporary directory, then
# backs a file up through the plug-in, lists it, restores it, compares the
# copy byte for byte, runs the tool's round-trip check and deletes the backup.
# Usage: scripts/demo.sh [FILE]   (default: 8 MiB of random data)
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
bash scripts/install-deps.sh build
if ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends python3-pyftpdlib >/dev/null
fi

echo "== building"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DFTPD_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null
tool=build/demo/ftp-destination

# As the package does: the system group ftp-destination, the directory
# root:ftp-destination 2775 (a log file created anew stays in the group), the
# log 0660; a user other than root joins the group, and runs the tool in it.
log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
group=ftp-destination
getent group "$group" >/dev/null || $SUDO groupadd --system "$group"
if [ ! -d "$log_dir" ]; then
    echo "== creating the plug-in's log directory $log_dir"
    $SUDO install -d -o root -g "$group" -m 2775 "$log_dir"
fi
if [ ! -e "$log_dir/ftp.log" ]; then
    $SUDO install -o root -g "$group" -m 0660 /dev/null "$log_dir/ftp.log"
fi
joined=
if [ -n "$SUDO" ] && ! id -nG | tr ' ' '\n' | grep -qx "$group"; then
    echo "== adding $(id -un) to the group $group"
    $SUDO adduser "$(id -un)" "$group" >/dev/null
    joined=yes  # the tool then runs with sg: the membership counts from the next login
fi

work=$(mktemp -d /tmp/ftp-destination-demo.XXXXXX)
server_pid=
# Ends with the main job's status: the killed server's is of no interest.
cleanup() {
    local status=$?
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
mkdir -p "$work/server" "$work/restore"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export FTP_DESTINATION_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$work/server" -u backup \
    -P "$FTP_DESTINATION_PASSWORD" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
echo "== FTP server on 127.0.0.1:$port serving $work/server (user backup)"

source_file=${1:-$work/data.bin}
[ -n "${1:-}" ] || head -c $((8 << 20)) /dev/urandom >"$source_file"
name=$(basename "$source_file")
settings=(--host 127.0.0.1 --port "$port" --user backup --dir /backups --retries 1 --verbose)

run() {
    echo "\$ ftp-destination $*"
    if [ -n "$joined" ]; then
        sg "$group" -c "$(printf '%q ' "$tool" "$@")"
    else
        "$tool" "$@"
    fi
}
run upload "$source_file" "daily/$name" "${settings[@]}"
run list daily "${settings[@]}"
run download "daily/$name" "$work/restore/$name" "${settings[@]}"
cmp "$source_file" "$work/restore/$name"
echo "restored copy is identical ($(stat -c %s "$source_file") bytes)"
run check "${settings[@]}"
run delete "daily/$name" "${settings[@]}"
echo "== done; the plug-in's log is $log_dir/ftp.log"
