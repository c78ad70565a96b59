#!/usr/bin/env bash
# The main road through the system, on the programs of the sample run:
#   1. the initial package the build made and its seal, which the sample
#      installer carries;
#   2. the installer installs it into the default data folder and makes the
#      launcher's shortcut, a launch document on the Desktop;
#   3. that document, opened through the registered opener as the desktop
#      opens it: the helper starts the installed bootstrap, which starts the
#      launcher the package brought as a candidate, waits for its health and
#      confirms it;
#   4. a game's document, made by the installed bootstrap's
#      "self shortcut create --game GAME": the bootstrap becomes the launcher,
#      which installs the game it carries and starts it;
#   5. an update: a repository on 127.0.0.1 publishes a second launcher
#      release; the launcher, started with --stage-update, stages it, and the
#      next launcher document starts it as the candidate and confirms it.
#
# Installs what is missing and builds the programs as users get them
# (optimised, without sanitizers, in their own build folder). Works in a
# temporary folder that stands for the user's home (HOME and XDG_DATA_HOME
# point inside it). Without a display the helper runs with SDL's dummy video
# driver, which shows no message boxes; with one (DISPLAY set) failures
# appear in a real box. Building prints one line per step with the tools'
# output in build-logs/; the run's own steps print what the programs say. The
# repository of step 5 is served on 127.0.0.1 port 24780, or on the port
# ZARNU_SAMPLE_REPOSITORY_PORT names; the build makes the package for it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

# The package names its repository's address, so the port is chosen before
# building and checked first: a run should not fail at its last step.
port=${ZARNU_SAMPLE_REPOSITORY_PORT:-24780}
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
  echo "ZARNU_SAMPLE_REPOSITORY_PORT must be a port number from 1 to 65535, not \"$port\"." >&2
  exit 2
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port on 127.0.0.1, where the sample repository would be served, is taken; choose a free one with ZARNU_SAMPLE_REPOSITORY_PORT=PORT bash scripts/run-sample.sh." >&2
  exit 1
fi
export ZARNU_SAMPLE_REPOSITORY_PORT=$port

build=$(bash scripts/configure.sh release | tail -n 1)
step build-sample "Building the helper, the sample programs and the initial package in $build" \
  cmake --build "$build" -j"$(nproc)" --target zarnu-sample-package zarnu-sample-publisher
build=$(cd "$build" && pwd)
sample=$build/sample
programs=$build/test-helpers

work=$(mktemp -d)
# Path keys exist only on local volumes of the kinds the build accepts; in a
# container whose temporary folder is an overlay, use the memory file system.
case $(stat -f -c %T "$work") in
  ext2/ext3 | xfs | btrfs | tmpfs) ;;
  *) rmdir "$work"; work=$(mktemp -d -p /dev/shm) ;;
esac
publisher=
finish() {
  if [[ -n $publisher ]]; then
    kill "$publisher" 2>/dev/null || true
    wait "$publisher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -m 0700 "$HOME"
if [[ -z ${DISPLAY:-} ]]; then
  export SDL_VIDEO_DRIVER=dummy
  echo "No display: the helper uses SDL's dummy video driver and shows no message box."
fi
data="$HOME/Library/Application Support/Zarnu"
opener="$XDG_DATA_HOME/zarnu/zarnu-launch-opener"
bootstrap="$data/native/bootstrap/bin/zarnu-bootstrap"

heading() {
  echo
  echo "== $1"
}

# Opens a document as the desktop entry does (/bin/sh OPENER DOCUMENT) and
# prints everything the helper, the bootstrap and the launcher say. With a
# third argument it first waits up to 30 seconds for a line matching it: a
# game runs detached from the launcher and may speak after the helper ended.
open_document() {
  local log="$work/$1.log" status=0
  /bin/sh "$opener" "$2" >"$log" 2>&1 || status=$?
  if [[ -n ${3:-} ]]; then
    for _ in $(seq 300); do
      grep -q "$3" "$log" && break
      sleep 0.1
    done
  fi
  sed 's/^/  /' "$log"
  echo "zarnu-shortcut exited with status $status"
  if [[ -n ${3:-} ]] && ! grep -q "$3" "$log"; then
    echo "Nothing matching \"$3\" within 30 seconds" >&2
    return 1
  fi
  return "$status"
}

show_store() {
  echo "The launcher store's record ($data/launcher/installation.json):"
  echo "  $(cat "$data/launcher/installation.json")"
}

heading "1. The initial package the build made"
echo "Folder: $sample/package"
for file in "$sample/package"/*; do
  printf '  %10d bytes  %s\n' "$(stat -c %s "$file")" "$(basename "$file")"
done
echo "Seal, the SHA-256 of initial-package.json, which the installer carries: $(cat "$sample/initial-package.sha256")"

heading "2. Installing it with the sample installer"
"$sample/installer/bin/zarnu-installer" "$sample/package"
document=$(find "$HOME/Desktop" -name '*.zarnu-launch')
echo "The launcher's document: $document"
echo "  $(cat "$document")"
echo "Its opener, registered for .zarnu-launch documents: $opener"

heading "3. Opening the launcher's document: the helper starts the bootstrap, which starts the candidate and confirms it"
open_document launcher "$document"
show_store

heading "4. A game's document from the installed bootstrap, opened the same way"
echo "$bootstrap --data-dir DATA --cli self shortcut create --game demo-game"
created=$("$bootstrap" --data-dir "$data" --cli self shortcut create --game demo-game)
echo "  $created"
game_document=$(sed -n 's/.*"created":"\([^"]*\)".*/\1/p' <<<"$created")
open_document game "$game_document" 'sample game .* runs in'
echo "The game's record: $(cat "$data/games/demo-game/record.json")"

heading "5. An update: a repository on 127.0.0.1 publishes launcher-2"
# Made here, not by the background job's redirection, which may come after
# the first look below.
: >"$work/publisher.log"
"$programs/zarnu-sample-publisher" serve "$sample/repository" "$port" "$sample/launcher-2" launcher-2 \
  >"$work/publisher.log" 2>&1 &
publisher=$!
for _ in $(seq 600); do
  grep -q '^serving' "$work/publisher.log" && break
  kill -0 "$publisher" 2>/dev/null || break
  sleep 0.1
done
grep -q '^serving' "$work/publisher.log" || { cat "$work/publisher.log" >&2; exit 1; }
sed 's/^/  /' "$work/publisher.log"
echo "The launcher, started by the bootstrap with --stage-update, stages it:"
"$bootstrap" --data-dir "$data" --gui --stage-update 2>&1 | sed 's/^/  /'
show_store
echo "Opening the launcher's document: the staged version starts as the candidate and is confirmed"
open_document update "$document"
show_store
