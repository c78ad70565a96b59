#!/usr/bin/env bash
# Opens launch documents of a sample installation through the registered
# opener and shows what runs: the launch-document helper starts the
# installation's bootstrap, whose launch logic starts the launcher.
#
# Installs what is missing, builds the launch-document helper as users get it
# (optimised, without sanitizers, in its own build folder) with the sample
# bootstrap, launcher, game and installation, lays the helper out in its
# bundle with the libraries it ships, then, in a temporary folder that stands
# for the user's home (HOME and XDG_DATA_HOME point inside it):
#   - lays out an installation in the default data folder: the stable
#     bootstrap (a small program that runs the real launch logic), the
#     helper's bundle beside Contents/Info.plist, a launcher store seeded with
#     a sample launcher (a real program that attaches to its version, reports
#     its health and prints what it was started with) as its candidate, and
#     an installed game "demo-game";
#   - writes a launch document for the launcher and one for the game on the
#     Desktop with the document writer, which registers the opener of launch
#     documents;
#   - opens the launcher's document the way the desktop would, through that
#     opener: the bootstrap starts the candidate as its child, confirms it
#     once it reported its health and waits for it;
#   - opens it again: the bootstrap becomes the now active version (the
#     launcher prints the bootstrap's pid);
#   - opens the game's document: the bootstrap becomes the launcher with
#     "--launch demo-game", and the launcher starts the game.
# Without a display the helper runs with SDL's dummy video driver, which shows
# no message boxes; with one (DISPLAY set) failures appear in a real box.
# Each step prints one line; the tools' output goes to build-logs/ and is
# shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

build=$(bash scripts/configure.sh release | tail -n 1)
step build-helper "Building the helper, the bootstrap, the sample launcher, game and installation in $build" \
  cmake --build "$build" -j"$(nproc)" --target zarnu-shortcut zarnu-bootstrap zarnu-sample zarnu-sample-launcher \
  zarnu-sample-game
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
  local helpers="$build/test-helpers"
  "$helpers/zarnu-sample" "$build/bundle/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut" \
    "$helpers/zarnu-bootstrap" "$helpers/zarnu-sample-launcher" "$helpers/zarnu-sample-game" >"$work/sample"
}
step sample "Laying out the sample installation and its launch documents in $work" lay_out_sample
sample=$(cat "$work/sample")
data=$(sed -n 's/^data=//p' <<<"$sample")
document=$(sed -n 's/^document=//p' <<<"$sample")
game_document=$(sed -n 's/^game_document=//p' <<<"$sample")
opener=$(sed -n 's/^opener=//p' <<<"$sample")

echo "Data folder:     $data"
echo "Launch document: $document"
echo "                 $(cat "$document")"
echo "Game document:   $game_document"
echo "                 $(cat "$game_document")"
echo "Opener:          $opener"

# The desktop entry runs: /bin/sh OPENER DOCUMENT.
open_document() {
  local status=0
  echo
  echo "$1"
  /bin/sh "$opener" "$2" 2>&1 || status=$?
  echo "zarnu-shortcut exited with status $status"
  return "$status"
}
open_document "Opening the launcher's document: the seeded candidate starts, reports its health and is confirmed..." \
  "$document"
open_document "Opening it again: the bootstrap becomes the active version..." "$document"
open_document "Opening the game's document: the launcher starts the game..." "$game_document"
