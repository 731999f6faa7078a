#!/usr/bin/env bash
# Builds and installs the free-threaded CPython 3.13 the module is tested on,
# from Debian's source package, plus pytest from Debian's pure-Python packages.
# Cached machine-wide: a verified install is reused at once.
#   KORVANE_PYTHON_PREFIX   install prefix (default /opt/korvane/cpython-3.13t)
#   KORVANE_CACHE           download and build cache (default /opt/korvane/cache)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${KORVANE_PYTHON_PREFIX:-/opt/korvane/cpython-3.13t}
cache=${KORVANE_CACHE:-/opt/korvane/cache}
python="$prefix/bin/python3.13t"

verify() {
    [ -x "$python" ] || return 1
    "$python" -S - <<'PY' >/dev/null 2>&1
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
if ! "$python" -c 'import sys' >/dev/null 2>&1 || \
   [ "$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null)" != 1 ]; then
    src="$cache/src"
    mkdir -p "$src"
    orig=$(ls "$src"/python3.13_*.orig.tar.xz 2>/dev/null | head -n 1 || true)
    if [ -z "$orig" ]; then
        (cd "$src" && apt_get source --download-only python3.13/trixie >/dev/null)
        orig=$(ls "$src"/python3.13_*.orig.tar.xz | head -n 1)
    fi
    build="$cache/build"
    rm -rf "$build"
    mkdir -p "$build"
    tar -xJf "$orig" -C "$build"
    top=$(find "$build" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    echo "setup-python: building $(basename "$top") free-threaded into $prefix" >&2
    (
        cd "$top"
        ./configure --disable-gil --prefix="$prefix" --without-ensurepip >"$build/configure.log" 2>&1
        make -j"$(nproc)" >"$build/make.log" 2>&1
        make install >"$build/install.log" 2>&1
    ) || { echo "setup-python: build failed, logs in $build" >&2; exit 1; }
    rm -rf "$top"
fi

# pytest and its pure-Python dependencies, unpacked into site-packages.
site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if ! "$python" -m pytest --version >/dev/null 2>&1; then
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

if ! verify || ! "$python" -m pytest --version >/dev/null 2>&1; then
    echo "setup-python: $python failed verification" >&2
    exit 1
fi
echo "setup-python: $python ready" >&2
