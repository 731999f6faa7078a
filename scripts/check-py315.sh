#!/usr/bin/env bash
# Compiles (no link) every translation unit of the module against Debian's
# CPython 3.15 headers, free-threaded layout, so the 3.15 code path keeps
# building while the tests run on 3.13t.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
root=$(bash "$here/setup-py315-headers.sh")
cd "$KORVANE_ROOT"
failed=0
count=0
for src in $(git ls-files --cached --others --exclude-standard 'src/*.cpp'); do
    count=$((count + 1))
    if ! g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DPy_GIL_DISABLED=1 \
        -isystem "$root/usr/include/python3.15" -isystem "$root/usr/include" \
        -I src "$src"; then
        echo "3.15 compile failed: $src" >&2
        failed=1
    fi
done
echo "3.15 compile check: $count translation units"
exit "$failed"
