#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# sanitizer build of the whole suite, the benchmark on its smallest model and
# short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The converter runs as a child of the tests and inherits these settings, so
# any report, leaks included, aborts it and fails the test that ran it.
cmake -S . -B build-asan -DZARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1 \
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
bash bench/run.sh --smoke --build-dir build

# Fuzzing: a clang build of the three libFuzzer targets under the sanitizers,
# each run for a minute from its seed corpus and saved regression inputs.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZARN_FUZZ=ON -DZARN_TESTS=OFF -DZARN_BENCH=OFF
cmake --build build-fuzz -j"$jobs"
bash tests/fuzz/run-fuzzers.sh build-fuzz 60
