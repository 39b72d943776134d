#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Compares the shared object's dynamic symbol table with the export list:
# a missing name or an extra one (a C++ mangled name, an internal helper)
# fails.
set -eu
lib=$1
map=$2
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from $map:"
    diff -u /dev/fd/3 /dev/fd/4 3<<E 4<<A || true
$expected
E
$actual
A
    exit 1
fi
echo "$(echo "$actual" | wc -l) symbols, as listed"
