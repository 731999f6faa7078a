#!/usr/bin/env bash
# Builds and installs the free-threaded CPython 3.13 the module is tested on,
# from Debian's source package, plus pytest from Debian's pure-Python packages.
# Cached machine-wide: a verified install is reused at once, and only when it
# was configured with the flags asked for now.
#   KORVANE_SANITIZER       empty (default), tsan, or asan (address and
#                           undefined-behaviour sanitizers); each builds into
#                           its own prefix
#   KORVANE_PYTHON_PREFIX   install prefix (default /opt/korvane/cpython-3.13t,
#                           with -tsan or -asan appended for a sanitizer build)
#   KORVANE_CACHE           download and build cache (default /opt/korvane/cache)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sanitizer=${KORVANE_SANITIZER:-}
case "$sanitizer" in
    "") flavour=plain; extra=() ;;
    # The extension is built with g++, so the interpreter's sanitizer runtime
    # must be gcc's as well, whatever cc the machine prefers.
    tsan) flavour=tsan; extra=(--with-thread-sanitizer CC=gcc) ;;
    asan) flavour=asan; extra=(--with-address-sanitizer --with-undefined-behavior-sanitizer CC=gcc) ;;
    *) echo "setup-python: KORVANE_SANITIZER must be empty, tsan or asan" >&2; exit 2 ;;
esac
default_prefix=/opt/korvane/cpython-3.13t
[ -n "$sanitizer" ] && default_prefix="$default_prefix-$sanitizer"
prefix=${KORVANE_PYTHON_PREFIX:-$default_prefix}
cache=${KORVANE_CACHE:-/opt/korvane/cache}
python="$prefix/bin/python3.13t"
configure_args=(--disable-gil "--prefix=$prefix" --without-ensurepip "${extra[@]}")
# What sysconfig's CONFIG_ARGS reads for exactly these flags.
expected_config_args=$(printf "'%s' " "${configure_args[@]}")
expected_config_args=${expected_config_args% }
# Runs the interpreter being checked or built without a sanitizer stopping
# it over CPython's own known reports.
sanitizer_env() {
    env TSAN_OPTIONS="suppressions=$prefix/tsan-suppressions.txt:${TSAN_OPTIONS:-}" \
        ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}" "$@"
}

configured_as_asked() {
    [ -x "$python" ] || return 1
    [ "$(sanitizer_env "$python" -S -c 'import sysconfig; print(sysconfig.get_config_var("CONFIG_ARGS"))' 2>/dev/null)" \
        = "$expected_config_args" ] || return 1
    [ "$sanitizer" != tsan ] || [ -f "$prefix/tsan-suppressions.txt" ]
}

verify() {
    configured_as_asked || return 1
    sanitizer_env "$python" -S - <<'PY' >/dev/null 2>&1
import os, sys, sysconfig, importlib.util
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
assert sys._is_gil_enabled() is False
paths = sysconfig.get_paths()
assert os.path.isfile(os.path.join(paths["include"], "Python.h"))
sys.path.append(paths["purelib"])
assert importlib.util.find_spec("pytest") is not None
assert importlib.util.find_spec("pluggy") is not None
PY
}

if verify; then
    exit 0
fi

bash "$here/setup-system.sh"
. "$here/apt-private.sh"
apt_private_init "$cache/apt"
apt_get() { APT_CONFIG="$APT_PRIVATE_CONF" apt-get -q "$@"; }

# The interpreter itself.
if ! configured_as_asked; then
    src="$cache/src"
    mkdir -p "$src"
    orig=$(ls "$src"/python3.13_*.orig.tar.xz 2>/dev/null | head -n 1 || true)
    if [ -z "$orig" ]; then
        (cd "$src" && apt_get source --download-only python3.13/trixie >/dev/null)
        orig=$(ls "$src"/python3.13_*.orig.tar.xz | head -n 1)
    fi
    build="$cache/build-$flavour"
    rm -rf "$build"
    mkdir -p "$build"
    tar -xJf "$orig" -C "$build"
    top=$(find "$build" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    echo "setup-python: building $(basename "$top") free-threaded${sanitizer:+ with $sanitizer} into $prefix" >&2
    (
        cd "$top"
        export TSAN_OPTIONS="suppressions=$top/Tools/tsan/suppressions_free_threading.txt"
        export ASAN_OPTIONS="detect_leaks=0"
        ./configure "${configure_args[@]}" >"$build/configure.log" 2>&1
        make -j"$(nproc)" >"$build/make.log" 2>&1
        make install >"$build/install.log" 2>&1
        # make install leaves out the suppressions the TSan build is run with.
        if [ "$sanitizer" = tsan ]; then
            cp Tools/tsan/suppressions_free_threading.txt "$prefix/tsan-suppressions.txt"
        fi
    ) || { echo "setup-python: build failed, logs in $build" >&2; exit 1; }
    rm -rf "$top"
fi

# pytest and its pure-Python dependencies, unpacked into site-packages.
site=$(sanitizer_env "$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if ! sanitizer_env "$python" -m pytest --version >/dev/null 2>&1; then
    debs="$cache/debs"
    mkdir -p "$debs"
    (cd "$debs" && apt_get download \
        python3-pytest/trixie python3-pluggy/trixie python3-iniconfig/trixie \
        python3-packaging/trixie python3-pygments/trixie >/dev/null)
    unpack="$cache/unpack"
    rm -rf "$unpack"
    mkdir -p "$unpack"
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$unpack"
    done
    cp -a "$unpack"/usr/lib/python3/dist-packages/. "$site"/
    rm -rf "$unpack"
fi

if ! verify || ! sanitizer_env "$python" -m pytest --version >/dev/null 2>&1; then
    echo "setup-python: $python failed verification" >&2
    exit 1
fi
echo "setup-python: $python ready" >&2
