#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for
# SECONDS (default 20), seeded from its corpus folder. Fails on a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRIVEX_FUZZ=ON -DBRIVEX_TESTS=OFF -DBRIVEX_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

shopt -s nullglob
ran=0
for corpus_file in build-fuzz/fuzz/*.corpus; do
  name=$(basename "$corpus_file" .corpus)
  seed=$(cat "$corpus_file")
  work=build-fuzz/fuzz/work-$name
  mkdir -p "$work"
  args=("$work")
  [ -d "$seed" ] && args+=("$seed")
  echo "fuzzing $name for ${seconds}s"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/fuzz/$name-" "${args[@]}" 2>"build-fuzz/fuzz/$name.log" || {
      tail -50 "build-fuzz/fuzz/$name.log"
      echo "fuzzer $name failed" >&2
      exit 1
    }
  ran=$((ran + 1))
done
echo "fuzzers run: $ran"
