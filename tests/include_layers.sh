#!/usr/bin/env bash
# Fails when a folder of the core includes one above it: the layers of
# client/, and inside client/app the groups from the data folder's own rules
# up to the bootstrap's entry. One include goes up on purpose: the stand-ins
# throw the core's error.
set -euo pipefail
cd "${1:?usage: include_layers.sh SOURCE_DIR}/client"

layers=(host "domain platform" "transport tuf" app)
app_groups=(command_line installation downloads store self_update installer maintenance bootstrap)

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
  if [[ $from == app && $to == app ]]; then
    file_group=$(cut -d/ -f2 <<<"$file")
    included_group=$(cut -d/ -f2 <<<"$included")
    (( $(index_of "$included_group" "${app_groups[@]}") >= 0 )) || refuse "$file includes $included, outside the groups of app"
    (( $(index_of "$file_group" "${app_groups[@]}") >= 0 )) || refuse "$file lies outside the groups of app"
    if (( $(index_of "$included_group" "${app_groups[@]}") > $(index_of "$file_group" "${app_groups[@]}") )); then
      refuse "$file includes $included, a group above its own"
    fi
  elif (( to_rank > from_rank )) && ! allowed_upward "$from" "$included"; then
    refuse "$file includes $included, a layer above its own"
  fi
done < <(grep -rn --include='*.cpp' --include='*.hpp' '^#include "' host domain platform transport tuf app)
exit $status
