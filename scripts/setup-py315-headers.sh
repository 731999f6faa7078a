#!/usr/bin/env bash
# Unpacks Debian's CPython 3.15 development headers (from sid) into a private
# folder, for the compile-only check of the 3.15 code path. Cached.
#   KORVANE_PY315_ROOT   where to unpack (default /opt/korvane/py315)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${KORVANE_PY315_ROOT:-/opt/korvane/py315}
cache=${KORVANE_CACHE:-/opt/korvane/cache}

if [ -f "$root/usr/include/python3.15/Python.h" ]; then
    echo "$root"
    exit 0
fi
bash "$here/setup-system.sh"
. "$here/apt-private.sh"
apt_private_init "$cache/apt"
debs="$cache/debs315"
mkdir -p "$debs"
(cd "$debs" && APT_CONFIG="$APT_PRIVATE_CONF" apt-get -q download libpython3.15-dev/sid >/dev/null)
rm -rf "$root.tmp"
mkdir -p "$root.tmp"
for deb in "$debs"/libpython3.15-dev_*.deb; do
    dpkg-deb -x "$deb" "$root.tmp"
done
[ -f "$root.tmp/usr/include/python3.15/Python.h" ] || { echo "setup-py315-headers: no Python.h in the package" >&2; exit 1; }
rm -rf "$root"
mv "$root.tmp" "$root"
echo "$root"
