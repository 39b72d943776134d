#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The modules of src/ (a header and its source) form a stack: a module's
# quoted includes of other modules' headers, from either file, never lead
# back to it. Fails on a cycle, naming the modules in it.
set -eu
src=$1
arrows=$(
    for file in "$src"/*.h "$src"/*.cpp; do
        module=$(basename "$file" | sed 's/\.[^.]*$//')
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)\.h".*/\1/p' "$file" | while read -r dep; do
            if [ "$dep" != "$module" ] && [ -e "$src/$dep.h" ]; then echo "$module $dep"; fi
        done
    done | sort -u
)
if ! order=$(printf '%s\n' "$arrows" | tsort 2>&1); then
    echo "include cycle in $src:"
    printf '%s\n' "$order" | sed -n 's/^tsort: //p'
    exit 1
fi
echo "$(printf '%s\n' "$arrows" | wc -l) arrows among $(printf '%s\n' "$order" | wc -l) modules, no cycle"
