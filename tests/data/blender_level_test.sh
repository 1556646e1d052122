#!/bin/sh
# Exports tests/data/make_level.py's level with the installed Blender and runs the level checks
# of test_scene against it.   blender_level_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
blender=$1
test_scene=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
"$blender" -b --factory-startup -P "$here/make_level.py" -- "$out/level.glb" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
test -s "$out/level.glb"
KX_GLTF_LEVEL="$out/level.glb" "$test_scene" --gtest_filter=GltfFiles.BlenderLevelLoadsWithItsKeys
