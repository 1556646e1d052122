#!/bin/sh
# Exports tests/data/make_level_streaming.py's world with the installed Blender and streams it with
# the real engine.   blender_streaming_test.sh BLENDER TEST_E2E OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
"$blender" -b --factory-startup -P "$here/make_level_streaming.py" -- "$out" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
rm -f "$out/blender.log"
for f in level.glb cell_1_1.glb trees.glb hlod/cell_1_2.glb hlod/cell_2_2.glb; do test -s "$out/$f"; done
KX_STREAMING_LEVEL_DIR="$out" "$test_scene" --gtest_filter='StreamingRun.*'
