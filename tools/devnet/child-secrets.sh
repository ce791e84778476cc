#!/usr/bin/env bash
# For each node of a running devnet (`devnet.js up --managed` makes every node start its own
# Zelkor manager): lists the node's descendant processes (the manager and whatever it started)
# and checks each one's /proc/<pid>/environ for the values of the node's own TARNWELLNODE_*
# variables. Prints one line per process; exits 1 when any of them holds such a value.
#
#   tools/devnet/child-secrets.sh DATA_DIR
set -euo pipefail

state="${1:?usage: child-secrets.sh DATA_DIR}/devnet.json"

descendants() {
  local pid="$1" child
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

status=0
checked=0
while read -r name pid; do
  mapfile -t secrets < <(tr '\0' '\n' </proc/"$pid"/environ | sed -n 's/^TARNWELLNODE_[A-Z_]*=//p' | grep -v '^$' || true)
  echo "$name (pid $pid): ${#secrets[@]} TARNWELLNODE_* values in its environment"
  for child in $(descendants "$pid"); do
    [ -r /proc/"$child"/environ ] || continue
    env_text=$(tr '\0' '\n' </proc/"$child"/environ)
    held=0
    for value in "${secrets[@]}"; do
      if grep -qF -- "$value" <<<"$env_text"; then held=$((held + 1)); fi
    done
    names=$(grep -c '^TARNWELLNODE_' <<<"$env_text" || true)
    echo "  pid $child $(tr '\0' ' ' </proc/"$child"/cmdline | cut -c1-200): holds $held of them, $names TARNWELLNODE_* names"
    checked=$((checked + 1))
    if [ "$held" -ne 0 ] || [ "$names" -ne 0 ]; then status=1; fi
  done
done < <(python3 -c '
import json, sys
for name, n in json.load(open(sys.argv[1]))["nodes"].items():
    if n.get("pid"):
        print(name, n["pid"])' "$state")

echo "processes checked: $checked"
[ "$checked" -gt 0 ] || status=1
exit "$status"
