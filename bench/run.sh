#!/usr/bin/env bash
# Builds the converter and the benchmark programs, writes the benchmark
# networks, and times the converter (A) against the straightforward reader
# (B) on each: one warm-up run of each, then A B A B ... for the counted
# runs. Reports the median wall time and peak resident memory of each and
# the median of the pairwise ratios A/B.
#
#   bench/run.sh [--smoke] [--runs N] [--build-dir DIR] [--models-dir DIR] [MODEL...]
#
# MODEL: mobilenet-v1 resnet-50 vgg-16 vgg-16-wide (default: all four).
# --smoke: the smallest model, one run each, no warm-up; checks that
# everything builds and runs, its figures mean nothing.
# Models are written once into the models folder (default BUILD_DIR/models,
# outside the sources) and rewritten only when the generator changes; a model
# that the disk has no room for is skipped.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-bench"
modelsDir=""
runs=5
warmup=1
smoke=0
models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --runs) runs="$2"; shift ;;
    --build-dir) build="$2"; shift ;;
    --models-dir) modelsDir="$2"; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) models+=("$1") ;;
  esac
  shift
done
if [ "$smoke" -eq 1 ]; then
  runs=1
  warmup=0
  [ ${#models[@]} -eq 0 ] && models=(mobilenet-v1)
fi
[ ${#models[@]} -eq 0 ] && models=(mobilenet-v1 resnet-50 vgg-16 vgg-16-wide)
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
modelsDir="${modelsDir:-$build/models}"

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARN_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target caffe2zarn zarn_make_models zarn_baseline \
  zarn_measure >/dev/null
converter="$build/importer/caffe2zarn"
generator="$build/bench/zarn_make_models"
baseline="$build/bench/zarn_baseline"
measure="$build/bench/zarn_measure"
mkdir -p "$modelsDir/out"

# Trained model size in MiB, for the disk check before writing it.
modelMiB() {
  case "$1" in
    mobilenet-v1) echo 17 ;; resnet-50) echo 98 ;; vgg-16) echo 528 ;; vgg-16-wide) echo 1480 ;;
    *) echo "unknown model $1" >&2; exit 2 ;;
  esac
}

cpu="$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
memory="$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "machine: $(nproc) CPUs, $memory, ${cpu:-unknown CPU}"
echo "runs: $warmup warm-up + $runs counted of each, alternating converter and baseline"

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '\n%-12s %9s | %10s %10s %8s | %10s %10s | %9s\n' model "file MiB" "conv s" "base s" \
  "ratio" "conv MiB" "base MiB" "conv/file"
status=0
for model in "${models[@]}"; do
  need=$(( $(modelMiB "$model") * 2 + 256 ))
  description="$modelsDir/$model.prototxt"
  trained="$modelsDir/$model.caffemodel"
  if [ ! -s "$trained" ] || [ "$generator" -nt "$trained" ]; then
    free=$(( $(df -Pk "$modelsDir" | awk 'NR == 2 {print $4}') / 1024 ))
    if [ "$free" -lt "$need" ]; then
      echo "$model: skipped, $free MiB free where it needs about $need MiB" >&2
      continue
    fi
    "$generator" "$modelsDir" "$model" >/dev/null
  fi
  fileMiB=$(awk -v b="$(stat -c %s "$trained")" 'BEGIN {printf "%.1f", b / 1048576}')
  out="$modelsDir/out"
  runA() { "$measure" "$out/$model.conv.log" -- "$converter" "$description" "$trained" \
             "$out/$model.zarnnet" "$out/$model.zarnmodel"; }
  runB() { "$measure" "$out/$model.base.log" -- "$baseline" "$trained" "$out/$model.base"; }
  for ((i = 0; i < warmup; ++i)); do runA >/dev/null; runB >/dev/null; done
  : >"$out/$model.A"
  : >"$out/$model.B"
  for ((i = 0; i < runs; ++i)); do
    runA >>"$out/$model.A"
    runB >>"$out/$model.B"
  done
  # Every run must have succeeded, and the converter must have read the
  # trained model whole.
  if awk '$5 != 0 {bad = 1} END {exit !bad}' "$out/$model.A" "$out/$model.B" ||
     grep -q "ERROR: Reading" "$out/$model.conv.log"; then
    echo "$model: a run failed; see $out/$model.conv.log and $out/$model.base.log" >&2
    status=1
    continue
  fi
  wallA=$(awk '{print $1}' "$out/$model.A" | median)
  wallB=$(awk '{print $1}' "$out/$model.B" | median)
  ratio=$(paste "$out/$model.A" "$out/$model.B" | awk '{print $1 / $6}' | median)
  peakA=$(awk '{print $4 / 1024}' "$out/$model.A" | median)
  peakB=$(awk '{print $4 / 1024}' "$out/$model.B" | median)
  printf '%-12s %9s | %10.3f %10.3f %8.3f | %10.1f %10.1f | %9.3f\n' "$model" "$fileMiB" \
    "$wallA" "$wallB" "$ratio" "$peakA" "$peakB" "$(awk -v a="$peakA" -v f="$fileMiB" \
    'BEGIN {print a / f}')"
done
echo
echo "conv: the converter; base: the straightforward reader; s: median wall seconds;"
echo "ratio: median of conv/base over the pairs; MiB: median peak resident memory."
exit "$status"
