#!/bin/sh
# Exports tests/data/make_level.py's level with the installed Blender and runs the level checks
# of test_scene against it.   blender_level_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
export_level make_level.py level.glb
KX_GLTF_LEVEL="$out/level.glb" "$test_scene" --gtest_filter=GltfFiles.BlenderLevelLoadsWithItsKeys
