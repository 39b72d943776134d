#!/bin/bash
# Builds the Debian package, unpacks it into a scratch root and shows that it
# is complete: a host project finds the plug-in there with find_package() and
# with pkg-config, and the installed tool finds its plug-in. Then installs it
# with dpkg into an empty system root: the maintainer scripts create the log
# directory, the installed tool passes `check` against a local FTP server with
# no further step, the logrotate rule rotates the log while the plug-in keeps
# writing, and removal keeps the directory and the rule, which purge removes.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/install-deps.sh build
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v logrotate >/dev/null || need+=(logrotate)
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || need+=(python3-pyftpdlib)
if [ ${#need[@]} -gt 0 ]; then
    SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=build/package
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DFTPD_BUILD_TESTS=OFF >/dev/null
cmake --build $build -j "$(nproc)" >/dev/null
(cd $build && cpack -G DEB >/dev/null)
deb=$(ls $build/libftp-destination_*.deb)
echo "package: $deb"
dpkg-deb -I "$deb" | grep -E "Package|Version|Depends"

root=$(mktemp -d /tmp/ftpd-scratch-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
libdir=$(dirname "$(find "$root" -name 'libftp_destination.so.1' | head -1)")
for f in usr/bin/ftp-destination usr/include/cv_destination.h; do
    [ -e "$root/$f" ] || { echo "missing $f"; exit 1; }
done
for f in libftp_destination.so libftp_destination.so.1 pkgconfig/libftp_destination.pc \
         cmake/ftp_destination/ftp_destinationConfig.cmake; do
    [ -e "$libdir/$f" ] || { echo "missing $libdir/$f"; exit 1; }
done
soname=$(objdump -p "$libdir/libftp_destination.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = libftp_destination.so.1 ] || { echo "unexpected SONAME $soname"; exit 1; }

# find_package()
cmake -S tests/packaging -B "$root/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$root/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$root/consumer/consumer"
"$root/consumer/contract_only" "$libdir/libftp_destination.so.1"

# pkg-config
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs libftp_destination)
cc tests/packaging/consumer.c $flags -o "$root/pc_consumer"
LD_LIBRARY_PATH=$libdir "$root/pc_consumer"

# The installed tool loads the installed plug-in.
out=$(FTP_DESTINATION_PASSWORD=x "$root/usr/bin/ftp-destination" --verbose list --host 127.0.0.1 --port 9 \
      --user u --retries 0 --timeout 1 2>&1 || true)
echo "$out" | grep -q "plug-in: $root/usr/bin/../lib/.*libftp_destination.so " || { echo "tool did not load the packaged plug-in:"; echo "$out"; exit 1; }
echo "package complete"

# dpkg into an empty system root; the maintainer scripts honour DPKG_ROOT.
sys=$root/system
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/usr/local"
touch "$sys/var/lib/dpkg/status" "$sys/var/lib/dpkg/available"
in_sys() { dpkg --root="$sys" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
rule=/etc/logrotate.d/libftp-destination
in_sys -i "$deb" >/dev/null 2>&1
[ "$(stat -c '%U:%G %a' "$sys$log_dir")" = "root:root 755" ] ||
    { echo "install: log directory missing or wrong: $(stat -c '%U:%G %a' "$sys$log_dir" 2>&1)"; exit 1; }
grep -qx "$rule" "$sys/var/lib/dpkg/info/libftp-destination.conffiles" || { echo "install: $rule is no conffile"; exit 1; }
grep -q copytruncate "$sys$rule" || { echo "install: $rule does not copytruncate"; exit 1; }
echo "dpkg install: $log_dir created (root:root 755), $rule registered as a conffile"

# The installed system's /usr/local stands in for this machine's, in a
# private mount namespace: the plug-in's fixed log path then is the one the
# package created.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/ftp"
SYS=$sys PORT=$port FTP_ROOT=$root/ftp LOG_DIR=$log_dir RULE=$rule unshare -m bash -euo pipefail -c '
    mount --make-rprivate / && mount --bind "$SYS/usr/local" /usr/local
    /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$PORT" -w -d "$FTP_ROOT" -u backup -P pw >/dev/null 2>&1 &
    server=$!
    trap "kill $server 2>/dev/null || true; wait $server 2>/dev/null || true" EXIT
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
    tool=$SYS/usr/bin/ftp-destination
    FTP_DESTINATION_PASSWORD=pw "$tool" check --host 127.0.0.1:"$PORT" --user backup --retries 0
    # A refused login leaves a line in the log, before and after rotation.
    FTP_DESTINATION_PASSWORD=wrong "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null 2>&1 || true
    [ -s "$LOG_DIR/ftp.log" ] || { echo "the installed plug-in wrote no log line"; exit 1; }
    logrotate -f -s "$FTP_ROOT/../logrotate.state" "$SYS$RULE"
    [ -s "$LOG_DIR/ftp.log.1" ] && [ ! -s "$LOG_DIR/ftp.log" ] || { echo "logrotate did not rotate the log"; ls -l "$LOG_DIR"; exit 1; }
    FTP_DESTINATION_PASSWORD=wrong "$tool" list --host 127.0.0.1:"$PORT" --user backup --retries 0 >/dev/null 2>&1 || true
    [ "$(grep -c " - Error: Try 1 / 1 LIST " "$LOG_DIR/ftp.log")" = 1 ] && [ "$(head -c1 "$LOG_DIR/ftp.log")" = 2 ] ||
        { echo "the log after rotation does not hold the new lines from offset 0"; od -c "$LOG_DIR/ftp.log" | head; exit 1; }
    echo "installed tool: check passed; logrotate: ftp.log rotated, the plug-in writes on from offset 0"
'

in_sys -r libftp-destination >/dev/null 2>&1
[ -d "$sys$log_dir" ] && [ -f "$sys$rule" ] || { echo "remove: the log directory or the rule went"; exit 1; }
in_sys -P libftp-destination >/dev/null 2>&1
[ ! -e "$sys/usr/local/kestrow" ] && [ ! -e "$sys$rule" ] || { echo "purge: left $(ls -d "$sys/usr/local/kestrow" "$sys$rule" 2>/dev/null)"; exit 1; }
echo "dpkg remove keeps the log directory and the rule; purge removes both"
