#!/usr/bin/env bash
# Lays out the launch-document helper as it ships:
#   FOLDER/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut
#   FOLDER/ZarnuShortcut.app/Contents/Frameworks/   the private libraries it needs
# Usage: lay-out-helper-bundle.sh HELPER FOLDER
#
# The build links every executable with a DT_RPATH into the private dependency
# folder (OpenSSL 3.5, SDL3), which lies in the building user's home where no
# other user may read. The libraries found through those folders are copied
# into Frameworks and the copy of the helper looks there instead, through
# $ORIGIN. The helper keeps a DT_RPATH, not a DT_RUNPATH: only a DT_RPATH also
# governs the lookups of the system libraries it loads, so the system libcurl
# binds to the same libssl and libcrypto and the process holds one OpenSSL.
set -euo pipefail

if (($# != 2)); then
  echo "usage: lay-out-helper-bundle.sh HELPER FOLDER" >&2
  exit 2
fi
helper=$1
bundle=$2/ZarnuShortcut.app
for tool in readelf ldd patchelf; do
  command -v "$tool" >/dev/null || { echo "lay-out-helper-bundle.sh needs $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# The search path the build gave an ELF file, as one colon-separated list.
search_path() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p' | paste -sd: -; }

private_folders=$(search_path "$helper")
if [[ -z $private_folders ]]; then
  echo "$helper has no search path into the private dependency folder" >&2
  exit 1
fi

rm -rf "$bundle"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Frameworks"
frameworks=$bundle/Contents/Frameworks

# ldd lists every library the loader would map, those the system libraries
# need included, each as "NAME => PATH (ADDRESS)".
while read -r name arrow path _; do
  [[ $arrow == "=>" && $path == /* ]] || continue
  folder=$(cd "$(dirname "$path")" && pwd -P)
  IFS=: read -ra searched <<<"$private_folders"
  for private in "${searched[@]}"; do
    [[ -d $private && $folder == "$(cd "$private" && pwd -P)" ]] || continue
    cp -L "$path" "$frameworks/$name"
    chmod 0755 "$frameworks/$name"
    # A library that found its neighbours through the private folder finds
    # them beside itself instead.
    if [[ -n $(search_path "$frameworks/$name") ]]; then
      patchelf --force-rpath --set-rpath '$ORIGIN' "$frameworks/$name"
    fi
  done
done < <(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$helper")

cp "$helper" "$bundle/Contents/MacOS/zarnu-shortcut"
chmod 0755 "$bundle/Contents/MacOS/zarnu-shortcut"
patchelf --force-rpath --set-rpath '$ORIGIN/../Frameworks' "$bundle/Contents/MacOS/zarnu-shortcut"

# Every library must now resolve, and none through the private folder.
resolved=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$bundle/Contents/MacOS/zarnu-shortcut")
if grep -q 'not found' <<<"$resolved"; then
  echo "The laid-out helper misses libraries:" >&2
  grep 'not found' <<<"$resolved" >&2
  exit 1
fi
