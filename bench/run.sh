#!/usr/bin/env bash
# The benchmark suite in one command: builds (scripts/build.sh), runs the
# Python workloads, korvane against asyncio on the same interpreter, then the
# native benchmarks found in $KORVANE_BUILD/bench (default build/bench).
#   bash bench/run.sh [--quick] [--json PATH] [--only steps,spawn,...]
# Arguments go to bench/bench.py; --quick also shortens the native runs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

bash "$root/scripts/build.sh"
. "$root/scripts/env.sh"

native_args=()
for arg in "$@"; do
    if [ "$arg" = "--quick" ]; then
        native_args=(--benchmark_min_time=0.05)
    fi
done

echo "== korvane against asyncio"
status=0
PYTHONPATH="$root" "$KORVANE_PYTHON" "$here/bench.py" "$@" || status=$?

for name in bench_queues bench_shared bench_job; do
    exe="$KORVANE_BUILD/bench/$name"
    echo
    if [ ! -x "$exe" ]; then
        echo "== $name: not built, skipped"
        continue
    fi
    echo "== $name"
    "$exe" "${native_args[@]}" 2>&1
done
exit "$status"
