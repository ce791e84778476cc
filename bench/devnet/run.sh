#!/usr/bin/env bash
# Start-up, memory and thread figures of a devnet's nodes beside anvil's and the bare process
# start of `tarnwell-node version` (see measure.js). Options: --idle S (default 60), --binary PATH.
#   bench/devnet/run.sh            after a build of build/default
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node bench/devnet/measure.js "$@"
