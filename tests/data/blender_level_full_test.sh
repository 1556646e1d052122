#!/bin/sh
# Exports tests/data/make_level_full.py's level with the installed Blender beside a copy of its
# scripts and runs the full-level checks of test_scene against it.
#   blender_level_full_test.sh BLENDER TEST_SCENE OUT_FOLDER
set -eu
blender=$1
test_scene=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
cp -R "$here/level_full/scripts" "$out/scripts"
"$blender" -b --factory-startup -P "$here/make_level_full.py" -- "$out/level_full.glb" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
test -s "$out/level_full.glb"
KX_GLTF_LEVEL_FULL="$out/level_full.glb" "$test_scene" --gtest_filter='LevelFull.*'
