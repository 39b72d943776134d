#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every source file names its licence in its first lines (after a shebang).
# Usage: check_licence.sh REPO_ROOT
set -eu
cd "$1"
status=0
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: nothing to check"; exit 77; }
for f in $(git ls-files '*.cpp' '*.h' '*.c' '*.sh' '*.py' '*.cmake' '*.in' '*.supp' '*.bash-completion' '*.1' \
    '*CMakeLists.txt' 'src/exports.map' 'debian/rules' 'debian/*.postinst' 'debian/*.postrm' '.ci/run'); do
    head -n 2 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || { echo "no licence line: $f"; status=1; }
done
exit $status
