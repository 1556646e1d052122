#!/bin/sh
# Exports tests/data/make_level_full.py's level with the installed Blender beside a copy of its
# scripts and runs the full-level checks of test_scene against it.
#   blender_level_full_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
cp -R "$here/level_full/scripts" "$out/scripts"
export_level make_level_full.py level_full.glb
KX_GLTF_LEVEL_FULL="$out/level_full.glb" "$test_scene" --gtest_filter='LevelFull.*'
