#!/usr/bin/env bash
# Builds the seed corpora of the three fuzz targets in a fresh folder:
#   OUT/description    the test fixtures, the example and corpus/text
#   OUT/trained_model  corpus/trained, encoded with protoc
#   OUT/both           descriptions and trained models joined by the separator
# plus the saved regression inputs of each target.
# Usage: prepare-corpus.sh OUT
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:?usage: prepare-corpus.sh OUT}"
separator=$'\n#--trained-model--\n'

mkdir -p "$out/description" "$out/trained_model" "$out/both"

shopt -s nullglob
for f in "$root"/tests/fixtures/*.prototxt "$root"/example/*.prototxt "$here"/corpus/text/*.prototxt; do
  cp "$f" "$out/description/$(basename "$(dirname "$f")")-$(basename "$f")"
done
for f in "$here"/corpus/trained/*.txtpb; do
  protoc --encode=caffe.NetParameter -I "$root/schema" "$root/schema/caffe.proto" \
    < "$f" > "$out/trained_model/$(basename "$f" .txtpb).bin" 2>/dev/null
done
# Unknown groups nested far beyond the coded stream's recursion limit.
for _ in $(seq 200); do printf '\xfb\x3e'; done > "$out/trained_model/deep-groups.bin"
: > "$out/trained_model/empty.bin"

for d in "$out"/description/*; do
  { cat "$d"; printf '%s' "$separator"; cat "$out/trained_model/matching.bin"; } \
    > "$out/both/$(basename "$d" .prototxt)+matching"
done
fixed="$out/description/text-every-type.prototxt"
for t in "$out"/trained_model/*.bin; do
  { cat "$fixed"; printf '%s' "$separator"; cat "$t"; } > "$out/both/every-type+$(basename "$t" .bin)"
done

for target in description trained_model both; do
  for f in "$here"/regressions/"$target"/*; do cp "$f" "$out/$target/regression-$(basename "$f")"; done
done
