#!/usr/bin/env bash
# Lays out the launch-document helper as it ships:
#   FOLDER/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut
#   FOLDER/ZarnuShortcut.app/Contents/Frameworks/   the private libraries it needs
# Usage: lay-out-helper-bundle.sh HELPER FOLDER
#
# The libraries are copied and the helper finds them through an
# $ORIGIN-relative DT_RPATH, as lay-out-program.sh does for every program.
set -euo pipefail

if (($# != 2)); then
  echo "usage: lay-out-helper-bundle.sh HELPER FOLDER" >&2
  exit 2
fi
bundle=$2/ZarnuShortcut.app
rm -rf "$bundle"
exec bash "$(dirname "$0")/lay-out-program.sh" "$1" "$bundle/Contents/MacOS/zarnu-shortcut" "$bundle/Contents/Frameworks"
