#!/usr/bin/env bash
# Scrolls a channel of 100,000 entries from top to bottom in the real window under Xvfb, the way a
# user drags the scroll bar to the end again and again: rows arrive by ranges of 50 from the core.
# Reports the rows loaded per second, the time to paint one frame while scrolling (and so frames
# per second), and the window's peak memory.
# Usage: bench/gui_scroll_bench.sh [entries, default 100000]   (runs inside a private network namespace)
# Builds in build-bench-gui/ (CORVANE_BUILD_DIR overrides) with the benchmarks switched on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  export CORVANE_BUILD_DIR=${CORVANE_BUILD_DIR:-$top/build-bench-gui}
  if [ -f "$CORVANE_BUILD_DIR/build.ninja" ]; then cmake -DCORVANE_BUILD_BENCH=ON "$CORVANE_BUILD_DIR" >/dev/null; fi
  CORVANE_CMAKE_ARGS="-DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF" "$top/scripts/build" corvane metadata_fill
  exec "$top/scripts/in-netns" "$top/tests/gui/run-under-xvfb" "$0" "$@"
fi
entries=${1:-100000}
build=${CORVANE_BUILD_DIR:-$top/build-bench-gui}

home=$(mktemp -d)
state="$home/state"
trap 'kill $gui_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$home"' EXIT
"$build/bench/metadata_fill" "$state/8.0/sqlite/metadata.db" "$entries" 1 | sed 's/^/fill: /'
mkdir -p "$home/config"
printf '[General]\nfirst_discover=true\n' > "$home/config/org.corvane.conf"
# The core needs no engine to serve its store.
printf '[libtorrent]\nenabled = False\n' > "$state/8.0/corvaned.conf"

key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
TSTATEDIR=$state CORE_API_KEY=$key XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
  CORVANE_APP_NAME="corvane-bench-$$" "$build/src/corvane" --allow-code-injection >"$home/gui.log" 2>&1 &
gui_pid=$!

python3 - "$key" "$gui_pid" "$entries" <<'PY'
import json, socket, statistics, sys, time
key, gui_pid, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def connect():
    for _ in range(900):
        try:
            return socket.create_connection(("127.0.0.1", 5500), timeout=120)
        except OSError:
            time.sleep(0.1)
    sys.exit("the window's test hook never opened")

sock = connect()
reader = sock.makefile("r")
next_id = 0

def call(command, **arguments):
    global next_id
    next_id += 1
    message = dict(arguments, command=command, token=key, id=next_id)
    sock.sendall((json.dumps(message) + "\n").encode())
    while True:
        answer = json.loads(reader.readline())
        if answer.get("id") == next_id:
            if not answer.get("ok"):
                raise RuntimeError(answer.get("error"))
            return answer.get("result")

def wait_for(condition, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if condition():
                return
        except RuntimeError:
            pass
        time.sleep(0.05)
    sys.exit("timed out")

def peak_memory_mib():
    with open(f"/proc/{gui_pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0

table = "discovered_page/content_table"
wait_for(lambda: call("property", object="corvane_window", name="ui_started"))
wait_for(lambda: len(call("table_rows", object=table)) >= 1)
channel = call("table_rows", object=table)[0]["name"]
call("table_click", object=table, text=channel)
wait_for(lambda: call("property", object="discovered_page", name="level") == 1)
wait_for(lambda: call("property", object=table, name="row_count") >= 50)
print(f"window memory with the first page: {peak_memory_mib():.0f} MiB (peak)")

# Loading: to the end, again and again, until every row is in the table.
started = time.time()
rows = call("property", object=table, name="row_count")
while rows < entries:
    call("scroll", object=table, to="bottom")
    deadline = time.time() + 30
    while time.time() < deadline:
        now_rows = call("property", object=table, name="row_count")
        if now_rows > rows:
            break
        time.sleep(0.002)
    else:
        sys.exit(f"no more rows after {rows}")
    rows = now_rows
loading = time.time() - started
print(f"loaded {rows} rows by ranges of 50 in {loading:.1f} s: {rows / loading:.0f} rows/s")

# Painting: top to bottom in steps of a screen, one frame each.
scroll = call("scroll", object=table, to="top")
maximum = scroll["maximum"]
step = 600
frames = []
position = 0
started = time.time()
while position <= maximum:
    frames.append(call("scroll", object=table, to=position, paint=True)["paint_ms"])
    position += step
elapsed = time.time() - started
frames.sort()
print(f"painted {len(frames)} frames from top to bottom ({maximum} px): median {statistics.median(frames):.2f} ms,"
      f" 99th percentile {frames[int(len(frames) * 0.99)]:.2f} ms, slowest {frames[-1]:.2f} ms"
      f" -> {1000 / statistics.median(frames):.0f} frames/s painting alone;"
      f" {len(frames) / elapsed:.0f} frames/s through the test hook")
print(f"window peak memory: {peak_memory_mib():.0f} MiB")
call("close", object="corvane_window")
PY
wait $gui_pid || true
