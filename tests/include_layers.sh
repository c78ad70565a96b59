#!/usr/bin/env bash
# Fails when a folder of the core includes one above it: the layers of
# client/, and inside client/platform and client/app their groups, from the
# bottom up. One include goes up on purpose: the stand-ins throw the core's
# error.
set -euo pipefail
cd "${1:?usage: include_layers.sh SOURCE_DIR}/client"

layers=(host "domain platform" "transport tuf" app)
platform_groups=(paths files storage processes desktop)
app_groups=(command_line data_folder downloads store self_update installer maintenance launching)

index_of() {
  local word=$1; shift
  local i=0 entry
  for entry in "$@"; do
    [[ " $entry " == *" $word "* ]] && { echo "$i"; return; }
    i=$((i + 1))
  done
  echo -1
}

allowed_upward() {
  [[ $1 == host && $2 == domain/error.hpp ]]
}

status=0
refuse() { echo "$1" >&2; status=1; }

while IFS= read -r hit; do
  file=${hit%%:*}
  included=$(sed -n 's|.*#include "\([^"]*\)".*|\1|p' <<<"${hit#*:}")
  from=${file%%/*}
  to=${included%%/*}
  from_rank=$(index_of "$from" "${layers[@]}")
  to_rank=$(index_of "$to" "${layers[@]}")
  (( from_rank < 0 || to_rank < 0 )) && continue
  if [[ ($from == app || $from == platform) && $to == "$from" ]]; then
    groups_name="${from}_groups[@]"
    groups=("${!groups_name}")
    file_group=$(cut -d/ -f2 <<<"$file")
    included_group=$(cut -d/ -f2 <<<"$included")
    (( $(index_of "$included_group" "${groups[@]}") >= 0 )) || refuse "$file includes $included, outside the groups of $from"
    (( $(index_of "$file_group" "${groups[@]}") >= 0 )) || refuse "$file lies outside the groups of $from"
    if (( $(index_of "$included_group" "${groups[@]}") > $(index_of "$file_group" "${groups[@]}") )); then
      refuse "$file includes $included, a group above its own"
    fi
  elif (( to_rank > from_rank )) && ! allowed_upward "$from" "$included"; then
    refuse "$file includes $included, a layer above its own"
  fi
done < <(grep -rn --include='*.cpp' --include='*.hpp' '^#include "' host domain platform transport tuf app)
exit $status
