#!/usr/bin/env bash
# Installs what is missing and configures a build folder; prints the folder's
# path as its last line. Shared by the test command and the sample run.
#   configure.sh           the tests' build: AddressSanitizer and
#                          UndefinedBehaviorSanitizer, in ${ZARNU_BUILD_DIR:-build}
#   configure.sh release   the helper as users get it: optimised, without
#                          sanitizers, in ${ZARNU_RELEASE_BUILD_DIR:-build-release}
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

deps=$(bash scripts/install-deps.sh | tail -n 2)
openssl_root=$(sed -n 's/^OPENSSL_ROOT=//p' <<<"$deps")
sdl3_root=$(sed -n 's/^SDL3_ROOT=//p' <<<"$deps")

case ${1:-tests} in
  tests) build=${ZARNU_BUILD_DIR:-build} options=(-DCMAKE_BUILD_TYPE=Debug -DZARNU_SANITIZE=ON) ;;
  release) build=${ZARNU_RELEASE_BUILD_DIR:-build-release} options=(-DCMAKE_BUILD_TYPE=Release -DZARNU_SANITIZE=OFF) ;;
  *) echo "usage: configure.sh [tests|release]" >&2; exit 2 ;;
esac
# The sample run's repository port, which the sample package names.
if [[ -n ${ZARNU_SAMPLE_REPOSITORY_PORT:-} ]]; then
  options+=(-DZARNU_SAMPLE_REPOSITORY_PORT="$ZARNU_SAMPLE_REPOSITORY_PORT")
fi
step "configure-${1:-tests}" "Configuring the build in $build" \
  cmake -S . -B "$build" -G Ninja "${options[@]}" \
  -DZARNU_OPENSSL_ROOT="$openssl_root" -DZARNU_SDL3_ROOT="$sdl3_root"
echo "$build"
