#!/bin/sh
# Exports tests/data/make_level_physics.py's level with the installed Blender and runs a dedicated
# server on it: the fresh export gives the bodies and the warning the committed one gives.
#   physics_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_physics.py level_physics.glb
mkdir -p "$out/home"
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_physics.glb" --timeout 1 \
    >"$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "info  Physics: 6 bodies, 0 vehicles" "warn  Collider for 'Empty' failed: "; do
    grep -q "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
