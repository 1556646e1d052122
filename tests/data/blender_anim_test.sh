#!/bin/sh
# Exports tests/data/make_level_anim.py's two levels with the installed Blender and runs the
# engine's animation pictures against the fresh export.   blender_anim_test.sh BLENDER TEST_E2E OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
"$blender" -b --factory-startup -P "$here/make_level_anim.py" -- "$out" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
test -s "$out/anim_autoplay.glb"
test -s "$out/anim_idle.glb"
KX_ANIM_LEVEL_DIR="$out" "$test_scene" --gtest_filter='AnimationRun.*'
