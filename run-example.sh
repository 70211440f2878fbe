#!/usr/bin/env bash
# Installs what is missing, builds the converter and converts the example model.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target caffe2zarn
mkdir -p build/example
build/importer/caffe2zarn example/classifier.prototxt example/classifier.caffemodel \
  build/example/classifier.zarnnet build/example/classifier.zarnmodel
