#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite twice: in the
# normal build (build/, which also makes the Debian package; its tests, label
# "package", run there only, and so are the acceptance tests of the whole
# agent, label "acceptance": three runs of several minutes each, side by
# side, after the rest of the suite) and under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), without the acceptance tests. Then builds and runs the tests
# of threads and shared state (label "race": the thread executor, the
# configuration reloads under a reading worker) under ThreadSanitizer
# (build-tsan/), where any data race fails the run. Then runs each fuzzer
# for a bounded time when clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
# Most daemon tests wait through collection periods rather than compute, so
# the suites run more tests at once than there are processors.
test_jobs=$((jobs * 4))
[ "$test_jobs" -le 16 ] || test_jobs=16
# run_suite DIR LABEL-TO-LEAVE-OUT CMAKE-ARGS...
run_suite() {
  local dir=$1 exclude=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 ${exclude:+-LE "$exclude"}
}

echo "== build/ =="
run_suite build acceptance -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The acceptance runs hold the whole agent against outside readers sampled a
# tenth of a second apart around each boundary: they run by themselves, the
# three side by side, not among the rest of the suite.
echo "== build/: the acceptance tests of the whole agent =="
ctest --test-dir build --output-on-failure -j 3 --timeout 900 -L acceptance

echo "== the Debian package (build/brivexd_*.deb) =="
cmake --build build --target deb

echo "== build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan acceptance -DCMAKE_BUILD_TYPE=Debug -DBRIVEX_SANITIZE=ON -DBRIVEX_BENCHMARKS=OFF

echo "== build-tsan/ (ThreadSanitizer, the race tests) =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVEX_SANITIZE_THREAD=ON \
  -DBRIVEX_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target race_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L race --output-on-failure -j "$jobs" --timeout 900

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzers =="
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
