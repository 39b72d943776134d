#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building, testing and the demo use.
# Usage: install-deps.sh [build|package|test]   (package and test include build)
# The test set also unpacks ProFTPD and Pure-FTPd into $FTPD_TEST_SERVERS
# (default /opt/ftpd-test-servers): Debian's FTP server packages conflict with
# each other and with vsftpd, so only vsftpd is installed the ordinary way.
set -euo pipefail
what=${1:-test}
servers_dir=${FTPD_TEST_SERVERS:-/opt/ftpd-test-servers}

build_pkgs=(build-essential cmake pkg-config ca-certificates nlohmann-json3-dev libssl-dev zlib1g-dev file)
test_pkgs=(googletest libgtest-dev libgmock-dev python3 python3-pyftpdlib python3-openssl vsftpd openssl
           libpam-modules util-linux mount e2fsprogs iproute2 curl valgrind strace clang libclang-rt-14-dev binutils procps
           microsocks tinyproxy  # a SOCKS5 and an HTTP CONNECT proxy to go through
           python3-aioftp  # aioftp's own server, whose replies the tests meet
           dpkg-dev
           # what the unpacked servers link against and Debian 12 may lack
           libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23)
# building the Debian packages and checking them
package_pkgs=(debhelper dpkg-dev fakeroot lintian apt logrotate passwd util-linux python3-pyftpdlib)
# directory under $servers_dir: the packages unpacked into it
declare -A unpacked=([proftpd]="proftpd-core proftpd-mod-crypto" [pure-ftpd]="pure-ftpd")

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
updated=
apt_update() { [ -n "$updated" ] || $SUDO apt-get update -qq; updated=1; }

missing=()
want=("${build_pkgs[@]}")
[ "$what" = test ] && want+=("${test_pkgs[@]}")
[ "$what" = build ] || want+=("${package_pkgs[@]}")
for p in "${want[@]}" libcurl4-openssl-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    # libcurl's development package resolves reliably only on its own.
    $SUDO apt-get install -y -qq --no-install-recommends libcurl4-openssl-dev >/dev/null
    others=()
    for p in "${missing[@]}"; do [ "$p" = libcurl4-openssl-dev ] || others+=("$p"); done
    [ ${#others[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${others[@]}" >/dev/null
fi

[ "$what" = test ] || exit 0
# A directory counts as done once its stamp (the package versions) is written.
for name in "${!unpacked[@]}"; do
    [ -f "$servers_dir/$name/.unpacked" ] && continue
    tmp=$(mktemp -d)
    chmod 755 "$tmp"  # apt's download user must be able to write here
    # shellcheck disable=SC2086
    (cd "$tmp" && { apt-get download -qq ${unpacked[$name]} 2>/dev/null ||
                    { apt_update && apt-get download -qq ${unpacked[$name]}; }; })
    $SUDO rm -rf "$servers_dir/$name.new"
    $SUDO mkdir -p "$servers_dir/$name.new"
    for deb in "$tmp"/*.deb; do
        $SUDO dpkg-deb -x "$deb" "$servers_dir/$name.new"
        dpkg-deb -W --showformat='${Package} ${Version}\n' "$deb" >> "$tmp/stamp"
    done
    $SUDO cp "$tmp/stamp" "$servers_dir/$name.new/.unpacked"
    $SUDO rm -rf "$servers_dir/$name" "$tmp"
    $SUDO mv "$servers_dir/$name.new" "$servers_dir/$name"
done
