#!/usr/bin/env bash
# Checks that every tracked C++ file follows the root .clang-format: lists
# each file that does not, and fails. `clang-format -i FILE` mends one.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
bash "$here/setup-system.sh"
cd "$KORVANE_ROOT"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no C++ file tracked" >&2
    exit 1
fi
if clang-format --dry-run -Werror "${files[@]}"; then
    echo "format check: ${#files[@]} files follow .clang-format"
else
    echo "format check failed: run clang-format -i on the files above" >&2
    exit 1
fi
