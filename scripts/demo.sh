#!/usr/bin/env bash
# Runs the demo: builds what it needs (idempotent, cached) and runs
# examples/demo.py on the free-threaded interpreter.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
bash "$here/build.sh"
cd "$KORVANE_ROOT"
PYTHONPATH="$KORVANE_ROOT" exec "$KORVANE_PYTHON" examples/demo.py "$@"
