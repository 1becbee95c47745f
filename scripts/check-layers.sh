#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-layers.sh [SOURCE_DIR]: every quoted include of the agent's sources
# must name a header of the same layer or of a layer below it. The order is
# that of the add_subdirectory(src/...) lines of the top CMakeLists.txt (the
# server, built on the whole agent, is not a layer); the entry point
# (src/core/VykAgent.cpp, main.cpp) sits above every layer. Prints each
# include against the order and exits 1 if there is one.
set -euo pipefail
top=${1:-$(dirname "$0")/..}
mapfile -t order < <(sed -n 's|^add_subdirectory(src/\([a-z]*\))$|\1|p' "$top/CMakeLists.txt" | grep -vx server)
if [ "${#order[@]}" -lt 2 ]; then
  echo "check-layers: no layer order in $top/CMakeLists.txt" >&2
  exit 1
fi
cd "$top/src"
declare -A rank header
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
entry=${#order[@]}
for layer in "${order[@]}"; do
  for h in "$layer"/*.h; do
    [ -e "$h" ] || continue
    name=${h##*/}
    if [ -n "${header[$name]:-}" ]; then
      echo "check-layers: $name is in both $layer and ${header[$name]}" >&2
      exit 1
    fi
    header[$name]=$layer
  done
done
bad=0
for layer in "${order[@]}"; do
  for f in "$layer"/*.h "$layer"/*.cpp; do
    [ -e "$f" ] || continue
    own=${rank[$layer]}
    case $f in core/VykAgent.cpp | core/main.cpp) own=$entry ;; esac
    while IFS= read -r inc; do
      name=${inc##*/}
      to=${header[$name]:-}
      [ -n "$to" ] || continue  # a system or third-party header
      if [ "${rank[$to]}" -gt "$own" ]; then
        echo "src/$f includes $inc of $to, above $layer"
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
  done
done
if [ "$bad" -ne 0 ]; then
  echo "check-layers: includes against the order ${order[*]} (see the top CMakeLists.txt)" >&2
  exit 1
fi
echo "check-layers: includes follow ${order[*]}"
