#!/bin/sh
# Exports tests/data/make_level_slope.py's level with the installed Blender and runs a dedicated
# server on it: the fresh export builds the bodies and cars the committed level_slope.glb does.
#   slope_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_slope.py level_slope.glb
mkdir -p "$out/home"
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_slope.glb" --timeout 1 \
    >"$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
grep -q "info  Physics: 5 bodies, 2 vehicles" "$out/run.log" || { cat "$out/run.log"; exit 1; }
