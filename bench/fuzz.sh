#!/usr/bin/env bash
# Long fuzzing runs: builds every fuzz target with clang-15 as a libFuzzer program under ASan
# and UBSan (in build-fuzz/, CORVANE_BUILD_DIR overrides) and runs each for the given time,
# one after another, on a working copy of its seed corpus, inside a private network namespace.
# A crash is kept as build-fuzz/crashes/<target>-crash-*; copy it into tests/fuzz/corpus/<target>/
# once mended, so the test suite's regression run replays it for good.
# Usage: bench/fuzz.sh [seconds per target, default 300; 0 for no time limit] [target names without "fuzz_"...]
# FUZZ_RUNS=N stops each target after N executions instead (or at the time limit, if sooner).
# Prints one line per target: executions, executions per second, new corpus entries, crashes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-300}
shift || true
all_targets=(overlay_payloads overlay_node tunnel_layers corvane_payloads metadata_records socks5_codec bencode
             tracker_answers rest_requests config_files)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

if [ "${CORVANE_IN_NETNS:-}" != 1 ]; then
  "$top/scripts/install-deps"
  if ! command -v clang++-15 >/dev/null || ! command -v llvm-symbolizer-15 >/dev/null ||
     ! dpkg-query -W -f='${Status}' libfuzzer-15-dev 2>/dev/null | grep -q "install ok installed"; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends clang-15 libfuzzer-15-dev llvm-15
  fi
  export CORVANE_BUILD_DIR=$build
  CORVANE_CMAKE_ARGS="-DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 -DCORVANE_FUZZ=ON \
-DCORVANE_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    "$top/scripts/build" "${targets[@]/#/fuzz_}"
  exec "$top/scripts/in-netns" "$0" "$seconds" "${targets[@]}"
fi

# Crash reports name functions and lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-15}
mkdir -p "$build/crashes" "$build/corpus"
total=0
printf '%-18s %14s %10s %8s %8s\n' target executions per_second corpus crashes
for target in "${targets[@]}"; do
  work=$build/corpus/$target
  mkdir -p "$work"
  cp -n "$top/tests/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
  before=$(ls "$work" | wc -l)
  log=$build/$target.log
  status=0
  crashes_before=$(ls "$build/crashes" | grep -c "^$target-" || true)
  started=$(date +%s)
  # Leaks are looked for by the sanitizers at exit only; a node kept for all inputs is no leak.
  ASAN_OPTIONS=detect_leaks=0 "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -print_final_stats=1 \
    -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$build/crashes/$target-" "$work" >"$log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - started ))
  [ "$elapsed" -gt 0 ] || elapsed=1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  crashes=$(( $(ls "$build/crashes" | grep -c "^$target-" || true) - crashes_before ))
  [ "$status" -eq 0 ] || crashes=$((crashes > 0 ? crashes : 1))
  after=$(ls "$work" | wc -l)
  printf '%-18s %14s %10s %8s %8s\n' "$target" "$runs" "$((runs / elapsed))" "$((after - before))" "$crashes"
  total=$((total + runs))
done
echo "total executions: $total"
