#!/bin/sh
# Exports tests/data/make_level_joints.py's level with the installed Blender and runs a dedicated
# server on it: the fresh export builds, breaks and warns as the committed one does.
#   joints_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_joints.py level_joints.glb
mkdir -p "$out/home"
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_joints.glb" --tick 60 --timeout 6 \
    >"$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "info  Rope Rope: 20 pieces of 0.15 m (3.0 m), 40 joints" "info  Joints: 43 made (43 in all)" \
    "info  Physics: 27 bodies, 0 vehicles" "info  Joint PlankJoint (fixed) broke: " \
    "warn  Joint GhostJoint: still waiting for its bodies (Crate, Ghost): do both have a body?" \
    "warn  Joint SelfJoint: both ends are the same body"; do
    [ "$(grep -c "$line" "$out/run.log")" = 1 ] || { echo "not once: $line"; cat "$out/run.log"; exit 1; }
done
if grep -q "TwinJoint" "$out/run.log"; then echo "the twin broke"; cat "$out/run.log"; exit 1; fi
