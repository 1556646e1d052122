#!/bin/sh
# Exports tests/data/make_level_keys.py's level with the installed Blender and runs the node-key
# level checks of test_scene against it.   node_keys_blender_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
export_level make_level_keys.py level_keys.glb
KX_NODEKEYS_LEVEL="$out/level_keys.glb" "$test_scene" --gtest_filter=NodeKeysLevel.BlenderLevelFillsEveryRecord
