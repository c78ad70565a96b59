#!/usr/bin/env bash
# Opens a launch document of a sample installation through the registered
# opener and shows what the launch-document helper started.
#
# Installs what is missing, builds the launch-document helper as users get it
# (optimised, without sanitizers, in its own build folder) with the sample
# bootstrap and the sample installation, lays the helper out in its bundle
# with the libraries it ships, then, in a temporary folder that stands for the
# user's home (HOME and XDG_DATA_HOME point inside it):
#   - lays out an installation in the default data folder: the stable
#     bootstrap (a sample that prints what it was started with), the helper's
#     bundle beside Contents/Info.plist, and a launcher store seeded with a
#     small sample launcher;
#   - writes a launch document on the Desktop with the document writer, which
#     registers the opener of launch documents;
#   - opens the document the way the desktop would, through that opener.
# Without a display the helper runs with SDL's dummy video driver, which shows
# no message boxes; with one (DISPLAY set) failures appear in a real box.
# Pass a game identifier as the first argument to open a game's document.
# Each step prints one line; the tools' output goes to build-logs/ and is
# shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

build=$(bash scripts/configure.sh release | tail -n 1)
step build-helper "Building the helper, the sample bootstrap and the sample installation in $build" \
  cmake --build "$build" -j"$(nproc)" --target zarnu-shortcut sample_bootstrap zarnu-sample
build=$(cd "$build" && pwd)
step bundle "Laying out the helper's bundle with its libraries in $build/bundle" \
  bash scripts/lay-out-helper-bundle.sh "$build/zarnu-shortcut" "$build/bundle"

work=$(mktemp -d)
# Path keys exist only on local volumes of the kinds the build accepts; in a
# container whose temporary folder is an overlay, use the memory file system.
case $(stat -f -c %T "$work") in
  ext2/ext3 | xfs | btrfs | tmpfs) ;;
  *) rmdir "$work"; work=$(mktemp -d -p /dev/shm) ;;
esac
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -m 0700 "$HOME"
if [[ -z ${DISPLAY:-} ]]; then
  export SDL_VIDEO_DRIVER=dummy
  echo "No display: the helper uses SDL's dummy video driver and shows no message box."
fi

lay_out_sample() {
  "$build/zarnu-sample" "$build/bundle/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut" \
    "$build/test-helpers/sample_bootstrap" "$@" >"$work/sample"
}
step sample "Laying out the sample installation and its launch document in $work" lay_out_sample "$@"
sample=$(cat "$work/sample")
data=$(sed -n 's/^data=//p' <<<"$sample")
document=$(sed -n 's/^document=//p' <<<"$sample")
opener=$(sed -n 's/^opener=//p' <<<"$sample")

echo "Data folder:     $data"
echo "Launch document: $document"
echo "                 $(cat "$document")"
echo "Opener:          $opener"
echo
echo "Opening the document through the opener (the desktop entry runs: /bin/sh OPENER DOCUMENT)..."
status=0
/bin/sh "$opener" "$document" 2>&1 || status=$?
echo "zarnu-shortcut exited with status $status"
exit "$status"
