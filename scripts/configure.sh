#!/usr/bin/env bash
# Installs what is missing and configures the sanitized build folder; prints
# the folder's path. Shared by the test command and the sample run.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(bash scripts/install-deps.sh | tail -n 2)
openssl_root=$(sed -n 's/^OPENSSL_ROOT=//p' <<<"$deps")
sdl3_root=$(sed -n 's/^SDL3_ROOT=//p' <<<"$deps")

build=${ZARNU_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARNU_OPENSSL_ROOT="$openssl_root" -DZARNU_SDL3_ROOT="$sdl3_root" >/dev/null
echo "$build"
