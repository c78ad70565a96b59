#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(bash scripts/install-deps.sh | tail -n 2)
openssl_root=$(sed -n 's/^OPENSSL_ROOT=//p' <<<"$deps")
sdl3_root=$(sed -n 's/^SDL3_ROOT=//p' <<<"$deps")

build=${ZARNU_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARNU_OPENSSL_ROOT="$openssl_root" -DZARNU_SDL3_ROOT="$sdl3_root" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
