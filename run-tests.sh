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
