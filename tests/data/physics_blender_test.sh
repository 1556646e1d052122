#!/bin/sh
# Exports tests/data/make_level_physics.py's and make_level_board.py's levels with the installed
# Blender and runs a dedicated server on each: the fresh exports give the bodies (and the warning)
# the committed ones give, and the board level's "_none" sibling is written beside it.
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
export_level make_level_board.py level_board.glb
test -s "$out/level_board_none.glb" || { echo "missing: level_board_none.glb"; exit 1; }
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_board.glb" --timeout 1 \
    >"$out/board.log" 2>&1 || { cat "$out/board.log"; exit 1; }
grep -q "info  Physics: 3 bodies, 0 vehicles" "$out/board.log" || { cat "$out/board.log"; exit 1; }
