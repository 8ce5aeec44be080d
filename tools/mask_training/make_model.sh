#!/usr/bin/env bash
# Regenerates the shipped echo-suppression mask (see README.md beside this
# file): training scenarios, validation scenarios, capture of both through
# the real chain, training in stages (each after the first goes on from the
# one before on as many fresh scenarios: together they do not fit in
# memory), the model description and the test frames, then the check of the
# quantised file on every validation scenario.
# Usage: tools/mask_training/make_model.sh [build folder] [scenario count]
#   build folder: a configured build of this repository (default build/normal;
#   mask_capture, mask_verify and model_writer are built there).
#   scenario count: training scenarios per stage (default 8000).
# MASK_STAGES (8) stages, MASK_JOBS (10) processes generate and capture,
# torch uses MASK_THREADS (8). From the fifth stage on the scenarios are
# nearly all double talk (gen_scenarios.py --kinds) and the main output's
# exponent is 1.5, from the sixth on 1.75; from the eighth on the file
# gives the gains directly, of the network's logits doubled less 1
# (--logits 2,-1, in place of the exponents); from the seventh on the
# frames of the near end alone weigh 2 more (train.py --near), and from
# the eighth on those of the near end 20 dB above the echo 4 more
# (--dominant).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/normal}
count=${2:-8000}
jobs=${MASK_JOBS:-10}
threads=${MASK_THREADS:-8}
stages=${MASK_STAGES:-8}
work=$build/mask_training
here=$root/tools/mask_training

for tool in espeak-ng flite festival; do
  command -v $tool >/dev/null || { echo "needs $tool (see README.md)"; exit 1; }
done
/usr/bin/python3 -c 'import numpy, scipy, torch' ||
  { echo "needs numpy, scipy and torch for /usr/bin/python3 (apt-get install python3-torch)"; exit 1; }
cmake --build "$build" -j 4 --target mask_capture mask_verify model_writer

start=$(date +%s)
rm -rf "$work/data" "$work/validation" "$work"/stage* "$work/out"
mkdir -p "$work"
/usr/bin/python3 "$here/gen_scenarios.py" "$work/data" "$count" --jobs "$jobs"
/usr/bin/python3 "$here/gen_validation.py" "$work/validation" --jobs "$jobs"
echo "scenarios: $(( $(date +%s) - start )) s"
ls -d "$work"/data/s* "$work"/validation/v* | xargs -P "$jobs" -n 20 "$build/tools/mask_capture"
echo "capture: $(( $(date +%s) - start )) s"
/usr/bin/python3 "$here/train.py" "$work/data" "$work/validation" "$work/stage1" \
  --threads "$threads" --fixture "$work/stage1/heldout_frames.bin"
echo "stage 1: $(( $(date +%s) - start )) s"
# Each further stage goes on from the one before on fresh scenarios (the
# next indices, the same talkers), in place of the stage before's.
for stage in $(seq 2 "$stages"); do
  # From the fifth stage on: double-talk-heavy data and the main exponent
  # 1.5 (1.75 from the sixth, and from the eighth the gains of the scaled
  # logits; the near end alone weighed more from the seventh, the near end
  # far above the echo from the eighth); before it the generator's and
  # train.py's defaults.
  gen_opts=()
  [ "$stage" -ge 5 ] && gen_opts=(--kinds 0.85,0.02,0.1,0.02,0.01)
  case $stage in
    2 | 3 | 4) train_opts=() ;;
    5) train_opts=(--exponents 1.5,2) ;;
    6 | 7) train_opts=(--exponents 1.75,2) ;;
    *) train_opts=(--logits 2,-1) ;;
  esac
  [ "$stage" -ge 7 ] && train_opts+=(--near 2)
  [ "$stage" -ge 8 ] && train_opts+=(--dominant 4)
  find "$work/data" -mindepth 1 -maxdepth 1 -name 's*' -exec rm -rf {} +
  /usr/bin/python3 "$here/gen_scenarios.py" "$work/data" "$count" \
    --first $(( (stage - 1) * count )) --jobs "$jobs" "${gen_opts[@]}"
  ls -d "$work"/data/s* | xargs -P "$jobs" -n 20 "$build/tools/mask_capture"
  /usr/bin/python3 "$here/train.py" "$work/data" "$work/validation" "$work/stage$stage" \
    --threads "$threads" --init "$work/stage$(( stage - 1 ))/mindaes_dfsmn.json" \
    --epochs 6 --qat-epochs 2 --lr 1e-3 "${train_opts[@]}" \
    --fixture "$work/stage$stage/heldout_frames.bin"
  echo "stage $stage: $(( $(date +%s) - start )) s"
done
rm -rf "$work/out"
cp -r "$work/stage$stages" "$work/out"
cp "$work/out/mindaes_dfsmn.json" "$root/resources/mindaes_dfsmn.json"
cp "$work/out/heldout_frames.bin" "$here/testdata/heldout_frames.bin"

"$build/tools/model_writer" "$work/out/mindaes_dfsmn.json" "$work/out/mindaes.bin"
status=0
for g in "$work"/out/gains/v*.f32; do
  name=$(basename "$g" .f32)
  printf '%s: ' "$name"
  "$build/tools/mask_verify" "$work/out/mindaes.bin" "$work/validation/$name/feat.f32" "$g" 0.05 ||
    status=1
done
echo "total $(( $(date +%s) - start )) s"
exit $status
