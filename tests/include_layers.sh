#!/usr/bin/env bash
# Fails when a folder of the core includes one above it: the layers of
# client/, and inside client/platform and client/app their groups, from the
# bottom up. An include of the core's own headers counts however it is
# written, with quotes or angle brackets, and every file of platform and app
# must lie in one of their groups. One include goes up on purpose: the
# stand-ins throw the core's error.
set -euo pipefail
cd "${1:?usage: include_layers.sh SOURCE_DIR}/client"

# Ranks from the bottom; folders of one layer share a rank.
declare -A layer_rank=([host]=0 [domain]=1 [platform]=1 [transport]=2 [tuf]=2 [app]=3)
declare -A group_rank=(
  [platform/paths]=0 [platform/files]=1 [platform/storage]=2 [platform/processes]=3 [platform/desktop]=4
  [app/command_line]=0 [app/data_folder]=1 [app/downloads]=2 [app/store]=3 [app/self_update]=4
  [app/installer]=5 [app/maintenance]=6 [app/launching]=7)

allowed_upward() {
  [[ $1 == host && $2 == domain/error.hpp ]]
}

status=0
refuse() { echo "$1" >&2; status=1; }

while IFS= read -r file; do
  layer=${file%%/*}
  [[ $layer == platform || $layer == app ]] || continue
  rest=${file#*/}
  group="$layer/${rest%%/*}"
  [[ $rest == */* && -n ${group_rank[$group]+set} ]] || refuse "$file lies outside the groups of $layer"
done < <(find host domain platform transport tuf app -type f \( -name '*.cpp' -o -name '*.hpp' \))

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">]'
while IFS= read -r hit; do
  file=${hit%%:*}
  line=${hit#*:}
  line=${line#*:}
  [[ $line =~ $include_pattern ]] || continue
  included=${BASH_REMATCH[1]}
  from=${file%%/*}
  to=${included%%/*}
  [[ -n ${layer_rank[$from]+set} && -n ${layer_rank[$to]+set} && $included == */* ]] || continue
  if [[ ($from == app || $from == platform) && $to == "$from" ]]; then
    rest=${file#*/}
    file_group="$from/${rest%%/*}"
    included_rest=${included#*/}
    included_group="$from/${included_rest%%/*}"
    if [[ $included_rest != */* || -z ${group_rank[$included_group]+set} ]]; then
      refuse "$file includes $included, outside the groups of $from"
    elif [[ -n ${group_rank[$file_group]+set} ]] && (( group_rank[$included_group] > group_rank[$file_group] )); then
      refuse "$file includes $included, a group above its own"
    fi
  elif (( layer_rank[$to] > layer_rank[$from] )) && ! allowed_upward "$from" "$included"; then
    refuse "$file includes $included, a layer above its own"
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include' host domain platform transport tuf app)
exit $status
