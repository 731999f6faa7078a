#!/usr/bin/env bash
# Runs every test: the native tests and the Python tests on the free-threaded
# interpreter, then all of them again under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, each on an interpreter
# built with the same sanitizer. Does all its own set-up.
# Arguments go to every pytest run; KORVANE_SANITIZERS (default "tsan asan")
# picks the sanitizer runs, empty for none.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
bash "$here/build.sh"

echo "== native tests"
ctest --test-dir "$KORVANE_BUILD" --output-on-failure -j "$(nproc)"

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
[ "$rc" -eq 0 ] || exit "$rc"

for sanitizer in ${KORVANE_SANITIZERS-tsan asan}; do
    bash "$here/test-sanitizer.sh" "$sanitizer" "$@"
done
