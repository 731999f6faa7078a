#!/usr/bin/env bash
# Runs the tests under a sanitizer: `tsan` (ThreadSanitizer) or `asan`
# (AddressSanitizer with UndefinedBehaviorSanitizer). Builds, cached, an
# interpreter instrumented the same way, the module and the native tests into
# build-<name>/, then runs the native tests and the whole Python suite.
#
# A report fails the process, not the test, and pytest's summary can read
# "passed" above a report: every run is judged by its exit code and by the
# report files the sanitizer writes, never by what pytest prints. Before the
# suite, deliberate faults in a canary module must be reported, so a
# sanitizer that watches nothing cannot pass for a clean run.
#
# Extra arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
name=${1:?usage: test-sanitizer.sh tsan|asan [pytest args]}
shift
case "$name" in
    tsan) build_type=Tsan ;;
    asan) build_type=Asan ;;
    *) echo "test-sanitizer: tsan or asan, not $name" >&2; exit 2 ;;
esac
prefix=/opt/korvane/cpython-3.13t-$name
python="$prefix/bin/python3.13t"
build="$KORVANE_ROOT/build-$name"
logs="$build/sanitizer-logs"

bash "$here/setup-system.sh"
KORVANE_SANITIZER=$name KORVANE_PYTHON_PREFIX=$prefix bash "$here/setup-python.sh"

# CPython's own known reports are the only ones suppressed; nothing of ours.
options() {
    local log=$1
    case "$name" in
        tsan)
            export TSAN_OPTIONS="suppressions=$suppressions handle_segv=0 second_deadlock_stack=1 log_path=$log"
            ;;
        asan)
            export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_segv=0:log_path=$log"
            # UBSan writes to standard error whatever log_path says; halting
            # makes each of its reports a failed process.
            export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
            ;;
    esac
}

# Fails when the sanitizer wrote any report file under the folder.
no_reports() {
    local found
    found=$(find "$1" -type f 2>/dev/null | sort)
    [ -z "$found" ] && return 0
    echo "$name reports in $1:" >&2
    for f in $found; do
        echo "---- $f (its first 80 lines, then every report's summary)" >&2
        head -n 80 "$f" >&2
        grep -h "SUMMARY:" "$f" >&2 || true
    done
    return 1
}

rm -rf "$logs"
mkdir -p "$logs"
suppressions="$build/tsan-suppressions.txt"
if [ "$name" = tsan ]; then
    cat "$prefix/tsan-suppressions.txt" "$KORVANE_ROOT/tests/tsan-suppressions.txt" >"$suppressions"
fi
options "$logs/cmake"
cmake -S "$KORVANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$build_type \
    -DPython_EXECUTABLE="$python" -DKORVANE_BUILD_MODULE=ON -DKORVANE_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" >"$build/ninja.log" 2>&1 || { cat "$build/ninja.log" >&2; exit 1; }
no_reports "$logs"

# The module that is run is the instrumented one: nothing on the path may
# come before it (PYTHONSAFEPATH keeps the working folder off, in every
# interpreter the tests start too).
export PYTHONSAFEPATH=1
export PYTHONPATH="$build/python"
module=$("$python" -c 'import korvane._korvane as m; print(m.__file__)')
case "$module" in
    "$build/python/korvane/"*) ;;
    *) echo "test-sanitizer: imported $module, not the $name build" >&2; exit 1 ;;
esac

echo "== $name: the canary must be reported"
# expect_report FUNCTION PATTERN: the call must fail and report PATTERN.
expect_report() {
    local dir="$logs/canary-$1" rc=0
    mkdir -p "$dir"
    options "$dir/report"
    PYTHONPATH="$build/canary" "$python" -c "import _sanitizer_canary as c; c.$1()" \
        >/dev/null 2>"$dir/stderr" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qs -- "$2" "$dir"/*; then
        echo "test-sanitizer: $name did not report $1 (exit $rc)" >&2
        exit 1
    fi
    rm -rf "$dir"
}
expect_clean() {
    local dir="$logs/canary-$1"
    mkdir -p "$dir"
    options "$dir/report"
    PYTHONPATH="$build/canary" "$python" -c "import _sanitizer_canary as c; c.$1()" >/dev/null ||
        { echo "test-sanitizer: the clean canary $1 failed" >&2; no_reports "$dir"; exit 1; }
    no_reports "$dir"
    rm -rf "$dir"
}
case "$name" in
    tsan)
        expect_report race "ThreadSanitizer: data race"
        expect_clean no_race
        ;;
    asan)
        expect_report use_after_free "AddressSanitizer: heap-use-after-free"
        expect_report signed_overflow "runtime error: signed integer overflow"
        ;;
esac
echo "reported, as it should be"

echo "== $name: native tests"
options "$logs/native"
# Python is not in these binaries, so leaks are ours and looked for.
if [ "$name" = asan ]; then
    export ASAN_OPTIONS="detect_leaks=1:handle_segv=0:log_path=$logs/native"
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
no_reports "$logs"

echo "== $name: python tests"
options "$logs/pytest"
cd "$KORVANE_ROOT"
rc=0
"$python" -m pytest -q --capture=sys -p no:cacheprovider tests "$@" || rc=$?
if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests" >&2
    exit 1
fi
no_reports "$logs" || rc=1
[ "$rc" -eq 0 ] && echo "$name: clean"
exit "$rc"
