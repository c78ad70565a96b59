#!/usr/bin/env bash
# Fuzzes the launcher command-line parser with libFuzzer for a bounded time
# (FUZZ_SECONDS, default 60). Kept apart from the test command: it needs
# clang, which it installs when missing. New inputs go to the build folder's
# corpus; the committed seeds in fuzz/corpus/cli_entry are only read (the test
# suite replays them). A failing input is left in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(clang-14 libclang-rt-14-dev cmake ninja-build nlohmann-json3-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${ZARNU_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" --target cli_entry_fuzz -j"${JOBS:-$(nproc)}"

mkdir -p "$build/corpus/cli_entry"
"$build/cli_entry_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -timeout=10 \
  -dict=fuzz/cli_entry.dict -artifact_prefix="$build/" \
  "$build/corpus/cli_entry" fuzz/corpus/cli_entry
