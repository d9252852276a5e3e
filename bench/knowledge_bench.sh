#!/usr/bin/env bash
# Measures knowledge at scale: the rules processor over 100,000 titles (titles/s, rules alone
# and with their database), then a metadata store of one million signed torrent records whose
# titles the processor's batch works off, plus signed user tags; then the core on both
# databases and GET /search latency (p50, p95) with tag filters.
# Usage: bench/knowledge_bench.sh [records, default 1000000]   (runs inside a private network namespace)
# Builds in build-bench/ (CORVANE_BUILD_DIR overrides) with the benchmarks switched on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  export CORVANE_BUILD_DIR=${CORVANE_BUILD_DIR:-$top/build-bench}
  if [ -f "$CORVANE_BUILD_DIR/build.ninja" ]; then cmake -DCORVANE_BUILD_BENCH=ON "$CORVANE_BUILD_DIR" >/dev/null; fi
  CORVANE_CMAKE_ARGS="-DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_GUI=OFF" "$top/scripts/build" corvane metadata_fill knowledge_fill
  exec "$top/scripts/in-netns" "$0" "$@"
fi
records=${1:-1000000}
build=${CORVANE_BUILD_DIR:-$top/build-bench}

# CORVANE_BENCH_STATE names a state directory to keep: filled databases found there are reused,
# so the searches can be measured again without filling a million records anew.
state=${CORVANE_BENCH_STATE:-}
if [ -z "$state" ]; then
  state=$(mktemp -d)
  trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$state"' EXIT
else
  mkdir -p "$state"
  trap 'kill $core_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
fi
"$build/bench/knowledge_fill" --rules "$state/rules" 100000
rm -rf "$state/rules"

database="$state/8.0/sqlite/metadata.db"
if [ ! -f "$state/8.0/sqlite/knowledge.db" ]; then
  rm -f "$database"*
  "$build/bench/metadata_fill" "$database" "$records" 1000
  "$build/bench/knowledge_fill" --fill "$database" "$state/8.0/sqlite/knowledge.db"
fi
# The tag lookup alone (the part of a tag search, local or remote, spent in the knowledge database).
"$build/bench/knowledge_fill" --tags "$state/8.0/sqlite/knowledge.db" flac 1999 favourite favourite,classic

key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The torrent checker's periodic queries over a million entries would share the database workers
# with the searches measured here.
printf '[libtorrent]\nenabled = False\n[torrent_checking]\nenabled = False\n' > "$state/8.0/corvaned.conf"
TSTATEDIR=$state CORE_API_KEY=$key CORE_API_PORT=$port "$build/src/corvane" --core >"$state/core.log" 2>&1 &
core_pid=$!
for _ in $(seq 1 600); do
  curl -sf -H "X-Api-Key: $key" "http://127.0.0.1:$port/knowledge/$(printf '0%.0s' $(seq 40))/tag_suggestions" >/dev/null && break
  sleep 0.1
done

groups='{
  "common tag (flac, ~1 in 10)": [[["tags", "flac"]]],
  "year tag (1999, ~1 in 300)": [[["tags", "1999"]]],
  "rare tag (favourite, 1 in 1000)": [[["tags", "favourite"]]],
  "two tags (favourite + classic)": [[["tags", "favourite"], ["tags", "classic"]]],
  "text and tag (harbor + flac)": [[["txt_filter", "\"harbor\""], ["tags", "flac"]]],
  "text alone (harbor), for reference": [[["txt_filter", "\"harbor\""]]]
}'
python3 "$top/bench/search_latency.py" "$port" "$key" 30 "$groups"

size=$(du -cb "$state/8.0/sqlite/knowledge.db"* | awk '/total/ {print $1}')
echo "knowledge database on disk (with its write-ahead log): $((size / 1048576)) MiB"
