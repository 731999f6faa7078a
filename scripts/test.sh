#!/usr/bin/env bash
# Runs every test: the native tests (Release, then again under
# ThreadSanitizer and under AddressSanitizer) and the Python tests on the
# free-threaded interpreter. Does all its own set-up.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
bash "$here/build.sh"

echo "== native tests"
ctest --test-dir "$KORVANE_BUILD" --output-on-failure -j "$(nproc)"

echo "== native tests under ThreadSanitizer"
tsan="$KORVANE_ROOT/build-tsan"
cmake -S "$KORVANE_ROOT" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Tsan \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
ninja -C "$tsan" >/dev/null
ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)"

echo "== native tests under AddressSanitizer"
asan="$KORVANE_ROOT/build-asan"
cmake -S "$KORVANE_ROOT" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Asan \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
ninja -C "$asan" >/dev/null
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"

echo "== python tests"
cd "$KORVANE_ROOT"
set +e
PYTHONPATH="$KORVANE_ROOT" "$KORVANE_PYTHON" -m pytest -q tests "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests" >&2
    exit 1
fi
exit "$rc"
