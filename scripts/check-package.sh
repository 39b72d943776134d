#!/bin/bash
# Builds the Debian package, unpacks it into a scratch root and shows that it
# is complete: a host project finds the plug-in there with find_package() and
# with pkg-config, and the installed tool finds its plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/install-deps.sh build
command -v dpkg-shlibdeps >/dev/null || apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null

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
