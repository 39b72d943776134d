#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/build-package.sh), runs lintian on each
# (no error, no warning), and shows that they are complete: a host project
# finds the plug-in with find_package() and with pkg-config. Then installs
# all three with `apt-get install ./...` into an empty system root, whose
# package database records only what they depend on (the host's own
# packages, which the maintainer scripts and the tool use from outside the
# root): the maintainer scripts create the group and the log directory, the
# installed tool passes `check` as root and as a member of the group and
# fails clearly for a non-member, the logrotate rule rotates the log while the
# plug-in keeps writing, a reinstall leaves the log's owner and mode alone,
# removal keeps the directory and the rule, which purge removes, and after a
# purge a dpkg-statoverride of the directory with another group is applied:
# the new log gets that group and its service user logs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-package.sh >/dev/null
debs=()
for p in libftp-destination1 libftp-destination-dev ftp-destination; do
    debs+=("$(ls build/deb/${p}_*.deb)")
done
for deb in "${debs[@]}"; do
    echo "package: $deb"
    dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'
done

# lintian: errors and warnings fail; info tags stay, explained in overrides.
status=0
tags=$(lintian --display-info --fail-on error,warning "${debs[@]}" 2>&1) || status=$?
tags=$(echo "$tags" | grep -v '^running with root privileges' || true)
if [ $status != 0 ] || echo "$tags" | grep -q '^[EW]:'; then
    echo "lintian (status $status):"; echo "$tags"; exit 1
fi
echo "lintian: no errors or warnings, $(echo "$tags" | grep -c '^I:' || true) info tags"
[ -z "$tags" ] || echo "$tags" | sed 's/^/  /'

root=$(mktemp -d /tmp/ftpd-scratch-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"  # the tool runs as other users below
unpacked=$root/unpacked
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
libdir=$(dirname "$(find "$unpacked" -name 'libftp_destination.so.1' | head -1)")
for f in usr/bin/ftp-destination usr/include/ftp_destination.h usr/share/man/man1/ftp-destination.1.gz \
         usr/share/bash-completion/completions/ftp-destination; do
    [ -e "$unpacked/$f" ] || { echo "missing $f"; exit 1; }
done
headers=$(cd "$unpacked/usr/include" && ls)
[ "$headers" = ftp_destination.h ] || { echo "unexpected headers in /usr/include: $headers"; exit 1; }
bash -n "$unpacked/usr/share/bash-completion/completions/ftp-destination"
soname=$(objdump -p "$libdir/libftp_destination.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = libftp_destination.so.1 ] || { echo "unexpected SONAME $soname"; exit 1; }

# find_package() and pkg-config
cmake -S tests/packaging -B "$root/consumer" -DCMAKE_PREFIX_PATH="$unpacked/usr" >/dev/null
cmake --build "$root/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$root/consumer/consumer"
"$root/consumer/contract_only" "$libdir/libftp_destination.so.1"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs libftp_destination)
cc tests/packaging/consumer.c $flags -o "$root/pc_consumer"
LD_LIBRARY_PATH=$libdir "$root/pc_consumer"
echo "package complete: find_package() and pkg-config consumers run"

# The empty system root: a package database holding the dependencies'
# entries, the files apt and the group tools need, nothing else.
sys=$root/system
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/var/lib/dpkg/triggers" \
         "$sys/var/lib/apt/lists/partial" "$sys/var/cache/apt/archives/partial" "$sys/etc/apt" \
         "$sys/usr/local" "$sys/var/log/apt"
touch "$sys/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' > "$sys/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$sys/etc/group"
printf 'root:*::\nnogroup:*::\n' > "$sys/etc/gshadow"
chmod 640 "$sys/etc/gshadow"
deps=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',|' '\n\n' |
       sed 's/(.*//; s/ //g' | grep -v '^libftp-destination\|^$' | sort -u)
# shellcheck disable=SC2086
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
          --no-replaces --no-enhances $deps 2>/dev/null | grep -v '^ \|^<' | sort -u)
for p in $closure; do
    if dpkg-query -s "$p" >/dev/null 2>&1; then dpkg-query -s "$p"; echo; fi
done > "$sys/var/lib/dpkg/status"
apt_in_sys() {
    DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dir="$sys" -o Dir::State::status="$sys/var/lib/dpkg/status" \
        -o Dir::Etc::TrustedParts=/etc/apt/trusted.gpg.d -o APT::Sandbox::User=root \
        -o DPkg::Options::=--root="$sys" -o DPkg::Options::=--force-script-chrootless \
        -o DPkg::Options::=--log=/dev/null -o Debug::NoLocking=1 "$@"
}
in_sys() { dpkg --root="$sys" --force-script-chrootless --log=/dev/null "$@"; }
apt_in_sys install --no-install-recommends "${debs[@]/#/./}" >"$root/apt.log" 2>&1 ||
    { echo "apt-get install into the system root failed:"; cat "$root/apt.log"; exit 1; }
for p in libftp-destination1 libftp-destination-dev ftp-destination; do
    in_sys -s "$p" | grep -qx 'Status: install ok installed' || { echo "$p is not installed"; exit 1; }
done
log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
rule=/etc/logrotate.d/libftp-destination
gid=$(awk -F: '$1 == "ftp-destination" { print $3 }' "$sys/etc/group")
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || { echo "install: no system group ftp-destination"; cat "$sys/etc/group"; exit 1; }
[ "$(stat -c '%u:%g %a' "$sys$log_dir")" = "0:$gid 2775" ] &&
    [ "$(stat -c '%u:%g %a' "$sys$log_dir/ftp.log")" = "0:$gid 660" ] ||
    { echo "install: log directory or file wrong: $(stat -c '%n %u:%g %a' "$sys$log_dir" "$sys$log_dir"/* 2>&1)"; exit 1; }
info=$sys/var/lib/dpkg/info
grep -qx "$rule" "$info"/libftp-destination1*.conffiles || { echo "install: $rule is no conffile"; exit 1; }
grep -qx 'activate-noawait ldconfig' "$info"/libftp-destination1*.triggers &&
    grep -q '^libftp_destination.so.1 libftp-destination1 ' "$info"/libftp-destination1*.symbols ||
    { echo "install: no ldconfig trigger or symbols file"; exit 1; }
echo "apt-get install: group ftp-destination (gid $gid), $log_dir root:ftp-destination 2775, ftp.log 0660," \
     "$rule a conffile, ldconfig trigger and symbols file registered"

# A reinstall leaves an existing log's owner and mode as the operator set them.
chown 0:0 "$sys$log_dir/ftp.log" && chmod 0640 "$sys$log_dir/ftp.log"
apt_in_sys install --reinstall --no-install-recommends "./${debs[0]}" >"$root/apt.log" 2>&1 ||
    { echo "reinstall failed:"; cat "$root/apt.log"; exit 1; }
[ "$(stat -c '%u:%g %a' "$sys$log_dir/ftp.log")" = "0:0 640" ] ||
    { echo "reinstall: the existing log became $(stat -c '%u:%g %a' "$sys$log_dir/ftp.log"), not 0:0 640"; exit 1; }
chown "0:$gid" "$sys$log_dir/ftp.log" && chmod 0660 "$sys$log_dir/ftp.log"
echo "reinstall: an existing ftp.log keeps its owner and mode"

# The installed system's /usr/local and group file stand in for this
# machine's, in a private mount namespace: the plug-in's fixed log path then
# is the one the package created, and its group has its name.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/ftp"
SYS=$sys PORT=$port FTP_ROOT=$root/ftp LOG_DIR=$log_dir RULE=$rule GID=$gid unshare -m bash -euo pipefail -c '
    mount --make-rprivate / && mount --bind "$SYS/usr/local" /usr/local && mount --bind "$SYS/etc/group" /etc/group
    /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$PORT" -w -d "$FTP_ROOT" -u backup -P pw >/dev/null 2>&1 &
    server=$!
    trap "kill $server 2>/dev/null || true; wait $server 2>/dev/null || true" EXIT
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
    tool=$SYS/usr/bin/ftp-destination
    out=$(FTP_DESTINATION_PASSWORD=pw "$tool" --verbose check --host 127.0.0.1:"$PORT" --user backup --retries 0 2>&1) ||
        { echo "$out"; exit 1; }
    echo "$out" | grep -q "plug-in: $SYS/usr/bin/../lib/.*/libftp_destination.so.1 " ||
        { echo "the tool did not load the packaged plug-in:"; echo "$out"; exit 1; }
    as_member() { setpriv --reuid=65534 --regid=65534 --groups="$GID" "$@"; }
    as_other() { setpriv --reuid=65533 --regid=65533 --clear-groups "$@"; }
    # A new log file stays in the group, whoever creates it.
    rm "$LOG_DIR/ftp.log"
    FTP_DESTINATION_PASSWORD=pw as_member "$tool" check --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null
    [ "$(stat -c %g "$LOG_DIR/ftp.log")" = "$GID" ] || { echo "the new log left the group"; exit 1; }
    chmod 0660 "$LOG_DIR/ftp.log"
    set +e
    out=$(FTP_DESTINATION_PASSWORD=pw as_other "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 2>&1)
    status=$?
    set -e
    [ $status = 1 ] && echo "$out" | grep -q "group ftp-destination" ||
        { echo "a non-member got status $status and no clear error:"; echo "$out"; exit 1; }
    echo "installed tool: check passes as root and as a member of ftp-destination; a non-member is told:"
    echo "$out" | sed "s/^/  /"
    # A refused login leaves a line in the log, before and after rotation.
    FTP_DESTINATION_PASSWORD=wrong "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null 2>&1 || true
    logrotate -f -s "$FTP_ROOT/../logrotate.state" "$SYS$RULE"
    [ -s "$LOG_DIR/ftp.log.1" ] && [ ! -s "$LOG_DIR/ftp.log" ] || { echo "logrotate did not rotate the log"; ls -l "$LOG_DIR"; exit 1; }
    FTP_DESTINATION_PASSWORD=wrong as_member "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null 2>&1 || true
    [ "$(grep -c " - Error: Try 1 / 1 LIST " "$LOG_DIR/ftp.log")" = 1 ] && [ "$(head -c1 "$LOG_DIR/ftp.log")" = 2 ] ||
        { echo "the log after rotation does not hold the new lines from offset 0"; od -c "$LOG_DIR/ftp.log" | head; exit 1; }
    echo "logrotate: ftp.log rotated, the plug-in writes on from offset 0"
'

apt_in_sys remove ftp-destination libftp-destination-dev libftp-destination1 >"$root/apt.log" 2>&1 ||
    { cat "$root/apt.log"; exit 1; }
[ -d "$sys$log_dir" ] && [ -f "$sys$rule" ] || { echo "remove: the log directory or the rule went"; exit 1; }
in_sys -P libftp-destination1 >/dev/null 2>&1
[ ! -e "$sys/usr/local/kestrow" ] && [ ! -e "$sys$rule" ] || { echo "purge: left $(ls -d "$sys/usr/local/kestrow" "$sys$rule" 2>/dev/null)"; exit 1; }
echo "removal keeps the log directory and the rule; purge removes both"

# An override of the log directory's owner and mode outlives a purge; the
# reinstall that makes the directory anew applies it, and the new log file
# gets the override's group. Here the group is that of a service user,
# backup, who is not in ftp-destination: the user logs.
printf 'backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n' >> "$sys/etc/passwd"
printf 'backup:x:34:\n' >> "$sys/etc/group"
dpkg-statoverride --root "$sys" --add root "#34" 2770 "$log_dir"
apt_in_sys install --no-install-recommends "./${debs[0]}" "./${debs[2]}" >"$root/apt.log" 2>&1 ||
    { echo "reinstall after purge failed:"; cat "$root/apt.log"; exit 1; }
[ "$(stat -c '%u:%g %a' "$sys$log_dir")" = "0:34 2770" ] ||
    { echo "reinstall: the statoverride (root #34 2770) was not applied: $(stat -c '%u:%g %a' "$sys$log_dir")"; exit 1; }
[ "$(stat -c '%u:%g %a' "$sys$log_dir/ftp.log")" = "0:34 660" ] ||
    { echo "reinstall: ftp.log is $(stat -c '%u:%g %a' "$sys$log_dir/ftp.log"), not the directory's group 34, 0660"; exit 1; }
SYS=$sys PORT=$port FTP_ROOT=$root/ftp LOG_DIR=$log_dir unshare -m bash -euo pipefail -c '
    mount --make-rprivate / && mount --bind "$SYS/usr/local" /usr/local && mount --bind "$SYS/etc/group" /etc/group
    /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$PORT" -w -d "$FTP_ROOT" -u backup -P pw >/dev/null 2>&1 &
    server=$!
    trap "kill $server 2>/dev/null || true; wait $server 2>/dev/null || true" EXIT
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
    tool=$SYS/usr/bin/ftp-destination
    as_backup() { setpriv --reuid=34 --regid=34 --groups=34 "$@"; }
    out=$(FTP_DESTINATION_PASSWORD=pw as_backup "$tool" check --host 127.0.0.1:"$PORT" --user backup --retries 0 2>&1) ||
        { echo "the service user backup, in the override'"'"'s group, could not run check:"; echo "$out"; exit 1; }
    FTP_DESTINATION_PASSWORD=wrong as_backup "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null 2>&1 || true
    grep -q " - Error: Try 1 / 1 LIST " "$LOG_DIR/ftp.log" ||
        { echo "the service user'"'"'s run left no line in the log"; ls -l "$LOG_DIR"; exit 1; }
'
dpkg-statoverride --root "$sys" --remove "$log_dir"
apt_in_sys remove ftp-destination >/dev/null 2>&1
in_sys -P libftp-destination1 >/dev/null 2>&1
[ ! -e "$sys/usr/local/kestrow" ] || { echo "purge after the override: left $sys/usr/local/kestrow"; exit 1; }
echo "purge and reinstall with a dpkg-statoverride (root backup 2770) on $log_dir: the override is applied," \
     "ftp.log is root:backup 0660, and the service user backup runs check and logs"
