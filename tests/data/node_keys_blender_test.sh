#!/bin/sh
# Exports tests/data/make_level_keys.py's level with the installed Blender and runs the node-key
# level checks of test_scene against it.   node_keys_blender_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
blender=$1
test_scene=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
"$blender" -b --factory-startup -P "$here/make_level_keys.py" -- "$out/level_keys.glb" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
test -s "$out/level_keys.glb"
KX_NODEKEYS_LEVEL="$out/level_keys.glb" "$test_scene" --gtest_filter=NodeKeysLevel.BlenderLevelFillsEveryRecord
