#!/usr/bin/env bash
# Installs the bookworm packages the build, the tests and the interpreter
# build need. Idempotent: does nothing when every package is present.
set -euo pipefail

packages=(
    build-essential dpkg-dev pkg-config cmake ninja-build
    googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format
    zlib1g-dev libffi-dev libssl-dev libbz2-dev liblzma-dev libsqlite3-dev
    uuid-dev libreadline-dev libncurses-dev libgdbm-dev libexpat1-dev
    xz-utils ca-certificates
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "setup-system: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -q update >/dev/null
apt-get -q install -y --no-install-recommends "${missing[@]}" >/dev/null
