#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

build=$(bash scripts/configure.sh | tail -n 1)
step build-tests "Building the core, the helper and the tests with the sanitizers in $build (about 11 minutes on 2 cores the first time)" \
  cmake --build "$build" -j"$(nproc)"
cd "$build"
# Most tests spend more time waiting on the programs, servers and locks they
# start than computing, so twice as many run as there are cores; a crash loop
# computes throughout and takes two of those places (tests/CMakeLists.txt).
ctest --output-on-failure -j"$((2 * $(nproc)))"
