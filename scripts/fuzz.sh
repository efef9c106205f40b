#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang configure of their own (the main g++ build is not touched) and runs
# each for a short, bounded time. TAVRIN_FUZZ_SECONDS and TAVRIN_FUZZ_RUNS change the bounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
seconds="${TAVRIN_FUZZ_SECONDS:-20}"
runs="${TAVRIN_FUZZ_RUNS:-5000000}"
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_BUILD_FUZZERS=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" --target fuzz_callback_request -j"$(nproc)"

# Findings go to a corpus in the build tree; the checked-in seeds are only read.
run() {
  local name="$1" seeds="$2"
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -runs="$runs" -max_len=20480 -timeout=10 \
    -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 "$build/corpus/$name" "$seeds"
}
run callback_request fuzz/corpus/callback_request
