#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS] [TARGET]
# Builds the libFuzzer targets in a clang configure of their own (the main g++ build is not touched) and runs
# each for SECONDS (default: TAVRIN_FUZZ_SECONDS, else 20), or only TARGET (e.g. url, plist). Targets run side
# by side, TAVRIN_FUZZ_PARALLEL at a time (default 4); TAVRIN_FUZZ_RUNS bounds the executions of each and
# TAVRIN_FUZZ_JOBS gives each target that many libFuzzer workers (default 1); TAVRIN_FUZZ_BUILD_JOBS bounds
# the build (default: all cores). Fails when any target finds something; the crashing input is in
# build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
build="$PWD/build/fuzz"
seconds="${1:-${TAVRIN_FUZZ_SECONDS:-20}}"
only="${2:-}"
runs="${TAVRIN_FUZZ_RUNS:-50000000}"
parallel="${TAVRIN_FUZZ_PARALLEL:-4}"
jobs="${TAVRIN_FUZZ_JOBS:-1}"
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_BUILD_FUZZERS=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
if [ -n "$only" ]; then
  cmake --build "$build" --target "fuzz_$only" -j"${TAVRIN_FUZZ_BUILD_JOBS:-$(nproc)}"
  targets="$only"
else
  cmake --build "$build" --target tavrin_fuzzers -j"${TAVRIN_FUZZ_BUILD_JOBS:-$(nproc)}"
  targets="$(ls fuzz/corpus)"
fi

# Findings go to a corpus in the build tree; the checked-in seeds are only read. The targets' own output
# is closed (-close_fd_mask=3); libFuzzer's lines and any report go to build/fuzz/logs/<target>/.
run() {
  local name="$1" logs="$build/logs/$1"
  local log="$logs/fuzz.log"
  rm -rf "$logs"
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$logs"
  local workers=()
  [ "$jobs" -gt 1 ] && workers=(-jobs="$jobs" -workers="$jobs")
  if (cd "$logs" && exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -runs="$runs" -max_len=20480 -timeout=10 \
       -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 "${workers[@]}" \
       -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" "$src/fuzz/corpus/$name") >"$log" 2>&1; then
    echo "fuzz $name: ok, $(cat "$logs"/*.log | grep -o 'stat::number_of_executed_units: *[0-9]*' | awk '{s+=$2} END {print s+0}') runs"
  else
    echo "fuzz $name: FAILED (see $log)"
    cat "$logs"/*.log | grep -m3 -E 'ERROR: |SUMMARY: |Test unit written' || true
    return 1
  fi
}
export -f run
export src build seconds runs jobs
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run {}'
