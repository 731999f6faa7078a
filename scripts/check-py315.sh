#!/usr/bin/env bash
# Compiles (no link) every translation unit of the module, and the sanitizer
# canary, against Debian's CPython 3.15 headers, free-threaded layout, so the
# 3.15 code path keeps building while the tests run on 3.13t.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
root=$(bash "$here/setup-py315-headers.sh")
cd "$KORVANE_ROOT"
sources=$(git ls-files --cached --others --exclude-standard 'src/*.cpp' 'tests/sanitizer_canary/*.cpp')
count=$(printf '%s\n' $sources | wc -l)
export root
compile_one() {
    g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -fno-exceptions -DPy_GIL_DISABLED=1 \
        -isystem "$root/usr/include/python3.15" -isystem "$root/usr/include" -I src "$1" ||
        { echo "3.15 compile failed: $1" >&2; return 1; }
}
export -f compile_one
if printf '%s\n' $sources | xargs -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ {}; then
    echo "3.15 compile check: $count translation units"
else
    echo "3.15 compile check failed" >&2
    exit 1
fi
