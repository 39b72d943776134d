#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with debhelper from a copy of the tree (the
# build writes its products next to the source directory) and leaves the
# .deb files in build/deb/: libftp-destination1, libftp-destination-dev and
# ftp-destination.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
out=$PWD/build/deb
work=$PWD/build/deb-src
rm -rf "$work" "$out"
mkdir -p "$work/libftp-destination" "$out"
# Tracked and new files as they are now, without build directories.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/libftp-destination"
(cd "$work/libftp-destination" &&
 DEB_BUILD_OPTIONS="nocheck parallel=${FTPD_JOBS:-6}" dpkg-buildpackage -b -uc -us >../build.log 2>&1) ||
    { tail -40 "$work/build.log" >&2; exit 1; }
mv "$work"/*.deb "$out"/
ls "$out"/*.deb
