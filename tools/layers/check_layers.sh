#!/usr/bin/env bash
# Fails when an include runs against the layer order of the tree:
#   internal/platform  ->  internal/shared  ->  internal/node  ->  cmd
# A folder may include its own layer and the layers to its left, never one to its right.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
status=0
check() {  # check <folder> <forbidden include prefix>...
  local dir=$1; shift
  for prefix in "$@"; do
    if hits=$(grep -rn --include='*.hpp' --include='*.cpp' "#include \"$prefix" "$dir" 2>/dev/null); then
      echo "layer violation: $dir must not include $prefix"
      echo "$hits"
      status=1
    fi
  done
}
check internal/platform internal/shared/ internal/node/ cmd/
check internal/shared internal/node/ cmd/
check internal/node cmd/
[ $status -eq 0 ] && echo "layers: every include follows platform -> shared -> node -> cmd"
exit $status
