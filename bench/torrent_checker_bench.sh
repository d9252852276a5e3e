#!/usr/bin/env bash
# Measures the torrent checker against real opentracker instances on 127.0.0.1 inside a private
# network namespace: the time of a UDP (and HTTP) scrape round of 60 infohashes, then a soak of
# the checker's schedules over a store of 10,000 torrents spread over 8 trackers (plus two that
# never answer), with its CPU seconds and resident memory.
# Usage: bench/torrent_checker_bench.sh [soak seconds, default 600] [torrents, default 10000]
# Builds in build-bench/ (CORVANE_BUILD_DIR overrides) with the benchmarks switched on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  export CORVANE_BUILD_DIR=${CORVANE_BUILD_DIR:-$top/build-bench}
  if [ -f "$CORVANE_BUILD_DIR/build.ninja" ]; then cmake -DCORVANE_BUILD_BENCH=ON "$CORVANE_BUILD_DIR" >/dev/null; fi
  CORVANE_CMAKE_ARGS="-DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_GUI=OFF" "$top/scripts/build" torrent_checker_bench
  exec "$top/scripts/in-netns" "$0" "$@"
fi
soak=${1:-600}
torrents=${2:-10000}
build=${CORVANE_BUILD_DIR:-$top/build-bench}

work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
udp_ports=()
http_ports=()
for i in 1 2 3 4 5 6 7 8; do
  port=$((21000 + i))
  mkdir -p "$work/tracker$i"
  : > "$work/tracker$i/whitelist"
  opentracker -i 127.0.0.1 -p "$port" -P "$port" -d "$work/tracker$i" -w whitelist >"$work/tracker$i.log" 2>&1 &
  pids+=($!)
  if [ "$i" -le 4 ]; then udp_ports+=("$port"); else http_ports+=("$port"); fi
done
sleep 1
"$build/bench/torrent_checker_bench" "$work/checker" "$soak" "$torrents" "${udp_ports[@]}" -- "${http_ports[@]}"
