#!/usr/bin/env bash
# Lays out one program as it ships, with the private libraries it needs:
#   COPY        the program, found as COPY by whoever starts it
#   LIBRARIES/  the private libraries it loads (made when missing; a library
#               already there is replaced by the same file)
# Usage: lay-out-program.sh PROGRAM COPY LIBRARIES
#
# The build links every executable with a DT_RPATH into the private dependency
# folder (OpenSSL 3.5, SDL3), which lies in the building user's home where no
# other user may read. The libraries found through those folders are copied
# into LIBRARIES and the copy of the program looks there instead, through
# $ORIGIN. The copy keeps a DT_RPATH, not a DT_RUNPATH: only a DT_RPATH also
# governs the lookups of the system libraries it loads, so the system libcurl
# binds to the same libssl and libcrypto and the process holds one OpenSSL.
set -euo pipefail

if (($# != 3)); then
  echo "usage: lay-out-program.sh PROGRAM COPY LIBRARIES" >&2
  exit 2
fi
program=$1
copy=$2
libraries=$3
for tool in readelf ldd patchelf realpath; do
  command -v "$tool" >/dev/null || { echo "lay-out-program.sh needs $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# The search path the build gave an ELF file, as one colon-separated list.
search_path() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p' | paste -sd: -; }

private_folders=$(search_path "$program")
if [[ -z $private_folders ]]; then
  echo "$program has no search path into the private dependency folder" >&2
  exit 1
fi

mkdir -p "$(dirname "$copy")" "$libraries"

# ldd lists every library the loader would map, those the system libraries
# need included, each as "NAME => PATH (ADDRESS)".
while read -r name arrow path _; do
  [[ $arrow == "=>" && $path == /* ]] || continue
  folder=$(cd "$(dirname "$path")" && pwd -P)
  IFS=: read -ra searched <<<"$private_folders"
  for private in "${searched[@]}"; do
    [[ -d $private && $folder == "$(cd "$private" && pwd -P)" ]] || continue
    rm -f "$libraries/$name"
    cp -L "$path" "$libraries/$name"
    chmod 0755 "$libraries/$name"
    # A library that found its neighbours through the private folder finds
    # them beside itself instead.
    if [[ -n $(search_path "$libraries/$name") ]]; then
      patchelf --force-rpath --set-rpath '$ORIGIN' "$libraries/$name"
    fi
  done
done < <(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$program")

rm -f "$copy"
cp "$program" "$copy"
chmod 0755 "$copy"
relative=$(realpath --relative-to="$(dirname "$copy")" "$libraries")
patchelf --force-rpath --set-rpath "\$ORIGIN/$relative" "$copy"

# Every library must now resolve, and none through the private folder.
resolved=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$copy")
if grep -q 'not found' <<<"$resolved"; then
  echo "The laid-out $(basename "$copy") misses libraries:" >&2
  grep 'not found' <<<"$resolved" >&2
  exit 1
fi
