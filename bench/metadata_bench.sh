#!/usr/bin/env bash
# Measures the metadata store at scale: fills a store with one million signed torrent records
# (made up here, realistic titles), reports the ingest rate with signature checks, then starts
# the core on it and measures GET /search latency (p50, p95) for common, rare and prefix
# queries, and the database size on disk.
# Usage: bench/metadata_bench.sh [records, default 1000000]   (runs inside a private network namespace)
# Builds in build-bench/ (CORVANE_BUILD_DIR overrides) with the benchmarks switched on.
# CORVANE_BENCH_STATE=DIR keeps the state directory: filled on the first run, searched as it is
# on later runs (so that two builds are compared on the same entries).
# CORVANE_BENCH_RESULTS=record:FILE writes every query's results to FILE; compare:FILE fails when a
# result set differs from the one recorded (on the same kept state directory).
# CORVANE_BENCH_RULES=idle: the knowledge rules processor counts every stored torrent as worked
# off (on a kept state directory whose knowledge database exists), so that it does not work
# through the titles in the background while searches are timed.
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

if [ -n "${CORVANE_BENCH_STATE:-}" ]; then
  state=$CORVANE_BENCH_STATE
  mkdir -p "$state"
  trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
else
  state=$(mktemp -d)
  trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$state"' EXIT
fi
database="$state/8.0/sqlite/metadata.db"
if [ -f "$database" ]; then
  echo "searching the entries already in $database"
else
  "$build/bench/metadata_fill" "$database" "$records" 1000
fi

if [ "${CORVANE_BENCH_RULES:-}" = idle ]; then
  python3 - "$state/8.0/sqlite" <<'PY'
import os, sqlite3, sys
directory = sys.argv[1]
knowledge = os.path.join(directory, "knowledge.db")
if not os.path.exists(knowledge):
    raise SystemExit("CORVANE_BENCH_RULES=idle needs a state directory the core has run on once")
top = sqlite3.connect(os.path.join(directory, "metadata.db")).execute("SELECT max(rowid) FROM ChannelNode").fetchone()[0]
with sqlite3.connect(knowledge) as connection:
    connection.execute("INSERT OR REPLACE INTO Misc (name, value) VALUES ('rules_processor_last_processed_rowid', ?)", (str(top),))
print(f"knowledge rules processor idle: stored torrents up to row {top} count as processed")
PY
fi

key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[libtorrent]\nenabled = False\n' > "$state/8.0/corvaned.conf"
TSTATEDIR=$state CORE_API_KEY=$key CORE_API_PORT=$port "$build/src/corvane" --core >"$state/core.log" 2>&1 &
core_pid=$!
for _ in $(seq 1 600); do
  curl -sf -H "X-Api-Key: $key" "http://127.0.0.1:$port/settings" >/dev/null && break
  sleep 0.1
done

text() { python3 -c 'import json, sys; print(json.dumps([[["txt_filter", e]] for e in sys.argv[1:]]))' "$@"; }
groups=$(printf '{"common": %s, "rare": %s, "prefix": %s}' \
  "$(text '"1080p"' '"the"' '"silent" "harbor"' '"flac"' '"bluray" "x264"')" \
  "$(text '"zephyrine"' '"emerald" "covenant" "2003"' '"kenji" "watanabe" "orchard"')" \
  "$(text 'harb*' 'midn*' 'ubun*' 'lant*' '"silent" har*')")
results=()
case "${CORVANE_BENCH_RESULTS:-}" in
  record:*) results=(--record "${CORVANE_BENCH_RESULTS#record:}") ;;
  compare:*) results=(--compare "${CORVANE_BENCH_RESULTS#compare:}") ;;
esac
python3 "$top/bench/search_latency.py" "$port" "$key" 40 "$groups" "${results[@]}"

size=$(du -cb "$database"* | awk '/total/ {print $1}')
echo "database on disk (with its write-ahead log): $((size / 1048576)) MiB"
