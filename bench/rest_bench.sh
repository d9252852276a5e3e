#!/usr/bin/env bash
# Measures the REST API: requests per second and latency of GET /settings with 50 concurrent
# keep-alive connections (wrk), and the core's resident memory while idle.
# Usage: bench/rest_bench.sh [path/to/corvane]   (runs inside a private network namespace)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  exec "$top/scripts/in-netns" "$0" "$@"
fi
binary=${1:-$top/build/src/corvane}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps" >&2; exit 1; }

state=$(mktemp -d)
trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$state"' EXIT
key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TSTATEDIR=$state CORE_API_KEY=$key CORE_API_PORT=$port "$binary" --core >"$state/core.log" 2>&1 &
core_pid=$!
for _ in $(seq 1 300); do
  curl -sf -H "X-Api-Key: $key" "http://127.0.0.1:$port/settings" >/dev/null && break
  sleep 0.1
done

sleep 5  # let start-up work settle before reading the idle memory
rss_kib=$(awk '/VmRSS/ {print $2}' /proc/$core_pid/status)
echo "idle resident memory: $((rss_kib / 1024)) MiB ($rss_kib KiB)"

wrk -t2 -c50 -d15s --latency -H "X-Api-Key: $key" "http://127.0.0.1:$port/settings" | tee "$state/wrk.txt"
echo
echo "summary: $(awk '/Requests\/sec/ {print $2}' "$state/wrk.txt") requests/s, p99 $(awk '$1 == "99%" {print $2}' "$state/wrk.txt")"
