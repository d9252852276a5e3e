#!/usr/bin/env bash
# Measures the metadata store at scale: fills a store with one million signed torrent records
# (made up here, realistic titles), reports the ingest rate with signature checks, then starts
# the core on it and measures GET /search latency (p50, p95) for common, rare and prefix
# queries, and the database size on disk.
# Usage: bench/metadata_bench.sh [records, default 1000000]   (runs inside a private network namespace)
# Builds in build-bench/ (CORVANE_BUILD_DIR overrides) with the benchmarks switched on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  export CORVANE_BUILD_DIR=${CORVANE_BUILD_DIR:-$top/build-bench}
  # An existing build directory gets the benchmarks switched on.
  if [ -f "$CORVANE_BUILD_DIR/build.ninja" ]; then cmake -DCORVANE_BUILD_BENCH=ON "$CORVANE_BUILD_DIR" >/dev/null; fi
  CORVANE_CMAKE_ARGS="-DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_GUI=OFF" "$top/scripts/build" corvane metadata_fill
  exec "$top/scripts/in-netns" "$0" "$@"
fi
records=${1:-1000000}
build=${CORVANE_BUILD_DIR:-$top/build-bench}

state=$(mktemp -d)
trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$state"' EXIT
database="$state/8.0/sqlite/metadata.db"
"$build/bench/metadata_fill" "$database" "$records" 1000

key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[libtorrent]\nenabled = False\n' > "$state/8.0/corvaned.conf"
TSTATEDIR=$state CORE_API_KEY=$key CORE_API_PORT=$port "$build/src/corvane" --core >"$state/core.log" 2>&1 &
core_pid=$!
for _ in $(seq 1 600); do
  curl -sf -H "X-Api-Key: $key" "http://127.0.0.1:$port/settings" >/dev/null && break
  sleep 0.1
done

python3 - "$port" "$key" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
port, key = int(sys.argv[1]), sys.argv[2]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

def search(expression):
    target = "/search?" + urllib.parse.urlencode({"txt_filter": expression, "first": 1, "last": 50, "hide_xxx": 1})
    start = time.perf_counter()
    connection.request("GET", target, headers={"X-Api-Key": key})
    response = connection.getresponse()
    body = response.read()
    took = time.perf_counter() - start
    if response.status != 200:
        raise SystemExit(f"{expression}: HTTP {response.status} {body[:200]!r}")
    return took, len(json.loads(body)["results"])

groups = {
    "common": ['"1080p"', '"the"', '"silent" "harbor"', '"flac"', '"bluray" "x264"'],
    "rare": ['"zephyrine"', '"emerald" "covenant" "2003"', '"kenji" "watanabe" "orchard"'],
    "prefix": ['harb*', 'midn*', 'ubun*', 'lant*'],
}
rounds = 40
for name, expressions in groups.items():
    for expression in expressions:
        search(expression)  # warm the page cache once
    times, hits = [], []
    for _ in range(rounds):
        for expression in expressions:
            took, count = search(expression)
            times.append(took * 1000)
            hits.append(count)
    times.sort()
    p50 = statistics.median(times)
    p95 = times[int(len(times) * 0.95) - 1]
    print(f"GET /search {name:6s}: p50 {p50:6.1f} ms, p95 {p95:6.1f} ms over {len(times)} requests "
          f"({min(hits)}..{max(hits)} results)")
PY

size=$(du -cb "$database"* | awk '/total/ {print $1}')
echo "database on disk (with its write-ahead log): $((size / 1048576)) MiB"
