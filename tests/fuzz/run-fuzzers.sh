#!/usr/bin/env bash
# Runs the three fuzz targets side by side for a bounded time, each from a
# scratch copy of its seed corpus (which holds the saved regression inputs,
# all run first). Fails when any target reports a problem; the input that
# caused it is kept under BUILD/fuzz-artifacts/.
# Usage: run-fuzzers.sh BUILD [SECONDS]   (BUILD configured with -DZARN_FUZZ=ON)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run-fuzzers.sh BUILD [SECONDS]}" && pwd)"
seconds="${2:-60}"
targets=(description trained_model both)

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$here/prepare-corpus.sh" "$scratch"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

pids=()
for t in "${targets[@]}"; do
  dict=()
  [ "$t" != trained_model ] && dict=(-dict="$here/caffe.dict")
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 "${dict[@]}" \
    -artifact_prefix="$artifacts/$t-" "$scratch/$t" > "$scratch/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$t.log" | tail -1)"
  else
    failed=1
    echo "fuzz_$t FAILED; end of its log:"
    tail -n 60 "$scratch/$t.log"
  fi
done
exit "$failed"
