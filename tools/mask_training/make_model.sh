#!/usr/bin/env bash
# Regenerates the shipped echo-suppression mask (see README.md beside this
# file): scenarios, capture through the real chain, training, the model
# description and the test frames, then the check of the quantised file on
# every held-out scenario.
# Usage: tools/mask_training/make_model.sh [build folder] [scenario count]
#   build folder: a configured build of this repository (default build/normal;
#   mask_capture, mask_verify and model_writer are built there).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/normal}
count=${2:-240}
work=$build/mask_training
here=$root/tools/mask_training

command -v espeak-ng >/dev/null || { echo "needs espeak-ng (apt-get install espeak-ng)"; exit 1; }
/usr/bin/python3 -c 'import numpy, scipy, torch' ||
  { echo "needs numpy, scipy and torch for /usr/bin/python3 (apt-get install python3-torch)"; exit 1; }
cmake --build "$build" -j 4 --target mask_capture mask_verify model_writer

start=$(date +%s)
rm -rf "$work/data" "$work/out/gains"
mkdir -p "$work"
/usr/bin/python3 "$here/gen_scenarios.py" "$work/data" "$count"
"$build/tools/mask_capture" "$work"/data/s*
/usr/bin/python3 "$here/train.py" "$work/data" "$work/out" --fixture "$work/out/heldout_frames.bin"
cp "$work/out/mindaes_dfsmn.json" "$root/resources/mindaes_dfsmn.json"
cp "$work/out/heldout_frames.bin" "$here/testdata/heldout_frames.bin"

"$build/tools/model_writer" "$work/out/mindaes_dfsmn.json" "$work/out/mindaes.bin"
status=0
for g in "$work"/out/gains/s*.f32; do
  name=$(basename "$g" .f32)
  printf '%s: ' "$name"
  "$build/tools/mask_verify" "$work/out/mindaes.bin" "$work/data/$name/feat.f32" "$g" 0.05 || status=1
done
echo "total $(( $(date +%s) - start )) s"
exit $status
