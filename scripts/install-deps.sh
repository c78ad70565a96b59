#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (bookworm), skipping what is there:
# Debian packages, then OpenSSL >= 3.5 (ML-DSA) and SDL3, both built from
# Debian trixie source packages into a prefix outside the clone, keyed by version.
# Prints one line per step on standard error (the tools' output goes to
# build-logs/, shown when a step fails) and the two prefixes on standard output.
set -euo pipefail
source "$(dirname "$0")/steps.sh"

if [[ -z ${ZARNU_DEPS:-} && -z ${HOME:-} ]]; then
  echo "Neither HOME nor ZARNU_DEPS is set: set HOME, or set ZARNU_DEPS to the folder the dependencies are built in (by default \$HOME/.cache/zarnu-deps)." >&2
  exit 1
fi
PREFIX_ROOT="${ZARNU_DEPS:-$HOME/.cache/zarnu-deps}"
JOBS="$(nproc)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev ca-certificates
  nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev libzstd-dev zstd
  libicu-dev libacl1-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
  libxss-dev libxtst-dev libxkbcommon-dev xvfb perl curl patchelf
  python3 python3-cryptography python3-pil fonts-dejavu-core icoutils
)

missing_packages=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing_packages+=("$p")
done

install_packages() {
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing_packages[@]}"
}

# A private apt configuration that knows trixie's source packages, so the
# machine's own sources stay untouched.
APT_DIR="$PREFIX_ROOT/apt"
apt_private() {
  apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
          -o Dir::Etc::SourceParts=/dev/null \
          -o Dir::State="$APT_DIR/state" -o Dir::Cache="$APT_DIR/cache" \
          -o Debug::NoLocking=1 "$@"
}
apt_private_cache() {
  apt-cache -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
            -o Dir::Etc::SourceParts=/dev/null \
            -o Dir::State="$APT_DIR/state" -o Dir::Cache="$APT_DIR/cache" "$@"
}
prepare_private_apt() {
  mkdir -p "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial"
  cat > "$APT_DIR/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security trixie-security main
SRC
  apt_private update
}

# Downloads the newest version of a source package that the archive still serves,
# preferring versions that match $2 (a grep pattern), into the current folder.
fetch_source() {
  local pkg=$1 prefer=$2 versions v
  versions=$(apt_private_cache showsrc "$pkg" | awk '/^Version:/{print $2}' | sort -Vr | uniq)
  for v in $(grep -E "$prefer" <<<"$versions" || true) $(grep -vE "$prefer" <<<"$versions" || true); do
    if apt_private source --download-only "$pkg=$v" >/dev/null 2>&1; then
      echo "$v"; return 0
    fi
  done
  echo "No version of $pkg could be downloaded" >&2
  return 1
}

# The tests' independent signer calls the `openssl` program for ML-DSA, which
# Debian's own OpenSSL and its Python package cannot do; a prefix built
# without the program is built again.
openssl_built() {
  [[ -f $PREFIX_ROOT/openssl.done ]] || return 1
  local prefix; prefix=$(cat "$PREFIX_ROOT/openssl.done")
  [[ -f $prefix/lib/libcrypto.so.3 && -x $prefix/bin/openssl ]]
}
sdl3_built() { [[ -f $PREFIX_ROOT/sdl3.done && -f "$(cat "$PREFIX_ROOT/sdl3.done")/lib/libSDL3.so" ]]; }

build_openssl() {
  local work; work=$(mktemp -d "$PREFIX_ROOT/build-openssl.XXXXXX")
  (
    cd "$work"
    local v; v=$(fetch_source openssl '^3\.5\.')
    dpkg-source -x --no-check openssl_*.dsc src
    local prefix="$PREFIX_ROOT/openssl-$v"
    cd src
    ./Configure --prefix="$prefix" --libdir=lib no-docs no-tests shared \
      -Wl,-rpath,"$prefix/lib"
    # One goal: two goals in one parallel make generate the same sources twice at once.
    make -s -j"$JOBS" build_sw
    make -s install_sw
    echo "$prefix" > "$PREFIX_ROOT/openssl.done"
  )
  rm -rf "$work"
}

build_sdl3() {
  local work; work=$(mktemp -d "$PREFIX_ROOT/build-sdl3.XXXXXX")
  (
    cd "$work"
    local v; v=$(fetch_source libsdl3 '^3\.2\.')
    dpkg-source -x --no-check libsdl3_*.dsc src
    local prefix="$PREFIX_ROOT/sdl3-$v"
    cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_STATIC=OFF \
      -DSDL_X11=ON -DSDL_WAYLAND=OFF -DSDL_VULKAN=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF \
      -DSDL_AUDIO=OFF -DSDL_CAMERA=OFF -DSDL_RENDER=OFF -DSDL_GPU=OFF -DSDL_SENSOR=OFF \
      -DSDL_KMSDRM=OFF -DSDL_DBUS=OFF -DSDL_IBUS=OFF -DSDL_PIPEWIRE=OFF -DSDL_PULSEAUDIO=OFF \
      -DSDL_ALSA=OFF -DSDL_JACK=OFF -DSDL_SNDIO=OFF
    cmake --build build -j"$JOBS"
    cmake --install build
    echo "$prefix" > "$PREFIX_ROOT/sdl3.done"
  )
  rm -rf "$work"
}

mkdir -p "$PREFIX_ROOT"
if ((${#missing_packages[@]})); then
  step packages "Installing Debian packages: ${missing_packages[*]}" install_packages
else
  echo "Debian packages: all installed" >&2
fi
if ! openssl_built || ! sdl3_built; then
  step sources "Reading the list of Debian trixie's source packages" prepare_private_apt
fi
if openssl_built; then
  echo "OpenSSL 3.5: built before, in $(cat "$PREFIX_ROOT/openssl.done")" >&2
else
  step openssl "Building OpenSSL 3.5 from Debian's source package into $PREFIX_ROOT (first run only, a few minutes)" build_openssl
fi
if sdl3_built; then
  echo "SDL3: built before, in $(cat "$PREFIX_ROOT/sdl3.done")" >&2
else
  step sdl3 "Building SDL3 from Debian's source package into $PREFIX_ROOT (first run only, a few minutes)" build_sdl3
fi
echo "OPENSSL_ROOT=$(cat "$PREFIX_ROOT/openssl.done")"
echo "SDL3_ROOT=$(cat "$PREFIX_ROOT/sdl3.done")"
