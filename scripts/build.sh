#!/usr/bin/env bash
# Sets up what the build needs (idempotent, cached) and builds the module,
# the native tests and the benchmarks into build/ (override: KORVANE_BUILD).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
bash "$here/setup-system.sh"
bash "$here/setup-python.sh"
cmake -S "$KORVANE_ROOT" -B "$KORVANE_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE="${KORVANE_BUILD_TYPE:-Release}" \
    -DPython_EXECUTABLE="$KORVANE_PYTHON" >/dev/null
ninja -C "$KORVANE_BUILD" >"$KORVANE_BUILD/ninja.log" 2>&1 ||
    { cat "$KORVANE_BUILD/ninja.log" >&2; exit 1; }
