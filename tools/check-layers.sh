#!/usr/bin/env bash
# Checks that each folder of engine/ includes only the folders below it.
# The order, lowest first, is the engine's layering (docs/architecture.md).
# Every include of an engine header is written from engine/'s root
# ("memo/MarkerSearch.h"); a bare name would hide where it comes from.
set -euo pipefail
cd "$(dirname "$0")/../engine"
layers=(input jpeg memo recognise walk reassembly output checks run)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  layer=${layers[$i]}
  allowed=("${layers[@]:0:$((i + 1))}")
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$include")
    case "$target" in
      karvex/*) continue ;;
    esac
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
