#!/usr/bin/env bash
# Resident memory of the core with every component on: idle on a fresh state directory, with
# 10,000 downloads known (resume files, restored at start), and on a metadata store of one
# million entries (a state directory kept by metadata_bench.sh, copied here).
# Usage: bench/memory_bench.sh [path/to/corvane] [state directory with a filled store]
#        (runs inside a private network namespace; CORVANE_BENCH_DOWNLOADS: downloads, default 10000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  exec "$top/scripts/in-netns" "$0" "$@"
fi
binary=${1:-$top/build/src/corvane}
filled=${2:-}
downloads=${CORVANE_BENCH_DOWNLOADS:-10000}
work=$(mktemp -d)
core_pid=
trap 'if [ -n "$core_pid" ]; then kill $core_pid 2>/dev/null || true; wait $core_pid 2>/dev/null || true; fi; rm -rf "$work"' EXIT
key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

rss() { awk '/VmRSS/ {print $2}' "/proc/$core_pid/status"; }
api() { curl -sf -H "X-Api-Key: $key" "http://127.0.0.1:$port$1"; }

# Starts the core on state directory $1 with every component on (the watch folder is off by
# default) and waits until the API answers.
start() {
  local state=$1
  mkdir -p "$state/8.0" "$state/watched"
  cat > "$state/8.0/corvaned.conf" <<CONF
[watch_folder]
enabled = True
directory = $state/watched
CONF
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  TSTATEDIR=$state CORE_API_KEY=$key CORE_API_PORT=$port "$binary" --core >"$state/core.log" 2>&1 &
  core_pid=$!
  for _ in $(seq 1 1200); do
    api /settings >/dev/null && return 0
    sleep 0.1
  done
  echo "the core did not answer; its log:" >&2
  tail -20 "$state/core.log" >&2
  exit 1
}

stop() {
  curl -sf -X PUT -H "X-Api-Key: $key" "http://127.0.0.1:$port/shutdown" >/dev/null || true
  wait $core_pid 2>/dev/null || true
  core_pid=
}

report() { echo "$1: resident $(( $2 / 1024 )) MiB ($2 KiB)"; }

start "$work/idle"
sleep 20  # start-up work settles
report "idle, every component on" "$(rss)"
stop

python3 "$top/bench/resume_files.py" "$work/downloads/8.0/dlcheckpoints" "$downloads" "$work/downloads/files"
start "$work/downloads"
for _ in $(seq 1 900); do
  api /downloads | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["checkpoints"]["all_loaded"] else 1)' && break
  sleep 1
done
known=$(api /downloads | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["downloads"]))')
sleep 20
report "$known downloads restored from resume files" "$(rss)"
stop

if [ -n "$filled" ]; then
  mkdir -p "$work/store/8.0/sqlite"
  cp "$filled/8.0/sqlite/"metadata.db* "$work/store/8.0/sqlite/"
  start "$work/store"
  sleep 20
  report "store of $(du -m "$work/store/8.0/sqlite/metadata.db" | cut -f1) MiB, idle" "$(rss)"
  for text in '"1080p"' 'harb*' '"kenji" "watanabe"'; do
    api "/search?txt_filter=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$text")&first=1&last=50" >/dev/null
  done
  report "store of one million entries, after searches" "$(rss)"
  stop
fi
