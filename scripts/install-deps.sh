#!/bin/bash
# Installs the Debian packages that building, testing and the demo use.
# Usage: install-deps.sh [build|test]   (test includes build)
set -euo pipefail
what=${1:-test}

build_pkgs=(build-essential cmake pkg-config ca-certificates)
test_pkgs=(googletest libgtest-dev libgmock-dev python3 python3-pyftpdlib python3-openssl vsftpd openssl
           libpam-modules util-linux iproute2 curl valgrind clang libclang-rt-14-dev binutils procps dpkg-dev)

missing=()
want=("${build_pkgs[@]}")
[ "$what" = test ] && want+=("${test_pkgs[@]}")
for p in "${want[@]}" libcurl4-openssl-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# libcurl's development package resolves reliably only on its own.
$SUDO apt-get install -y -qq --no-install-recommends libcurl4-openssl-dev >/dev/null
others=()
for p in "${missing[@]}"; do [ "$p" = libcurl4-openssl-dev ] || others+=("$p"); done
[ ${#others[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${others[@]}" >/dev/null
