#!/usr/bin/env bash
# Checks that each folder of engine/ includes only the folders below it.
# The order, lowest first, is the engine's layering (docs/architecture.md).
# Every include of an engine header is written from engine/'s root
# ("memo/MarkerSearch.h"); a bare name would hide where it comes from.
#
# A leaf header includes no engine header at all and may be included from any
# layer: jpeg/Markers.h, the marker codes, which the input's search for start
# markers names too.
set -euo pipefail
cd "$(dirname "$0")/../engine"
layers=(input jpeg volume memo recognise walk reassembly output checks run)
leaves=(jpeg/Markers.h)
status=0
for leaf in "${leaves[@]}"; do
  if grep -n '^#include "' "$leaf" | sed "s|^|engine/$leaf:|" | grep .; then
    echo "engine/$leaf is included from every layer and may include no engine header"
    status=1
  fi
done
for ((i = 0; i < ${#layers[@]}; i++)); do
  layer=${layers[$i]}
  allowed=("${layers[@]:0:$((i + 1))}")
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$include")
    case "$target" in
      karvex/*) continue ;;
    esac
    if [[ " ${leaves[*]} " =~ " $target " ]]; then continue; fi
    folder=${target%%/*}
    if [[ "$target" != */* ]]; then
      echo "engine/$file:$line: \"$target\" is not written from engine/'s root"
      status=1
    elif [[ ! " ${allowed[*]} " =~ " $folder " ]]; then
      echo "engine/$file:$line: $layer/ includes $target, a layer above it"
      status=1
    fi
  done < <(grep -n '^#include "' -r "$layer" --include='*.h' --include='*.cpp' | sed -E 's/^([^:]+):([0-9]+):/\1:\2:/')
done
exit $status
