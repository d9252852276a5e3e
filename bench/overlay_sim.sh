#!/usr/bin/env bash
# Runs the simulated overlay at the given sizes, without and with churn and loss, and prints
# one result line per run (see overlay_sim.cpp for the fields).
# Usage: bench/overlay_sim.sh [build-dir] (SIZES="100 1000", MINUTES=10, WARMUP=3, SEED=1)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
sizes=${SIZES:-"100 1000"}
minutes=${MINUTES:-10}
warmup=${WARMUP:-3}
seed=${SEED:-1}
uptime
for n in $sizes; do
  for conditions in "0 0" "0.1 0.02"; do
    read -r churn loss <<<"$conditions"
    /usr/bin/time -f "wall %e s, max rss %M KiB" \
      "$build/bench/overlay_sim" --quiet --nodes "$n" --minutes "$minutes" --warmup "$warmup" \
      --churn "$churn" --loss "$loss" --seed "$seed"
  done
done
uptime
