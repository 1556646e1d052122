#!/bin/sh
# Exports tests/data/make_level_pillar.py's walking level with the installed Blender and runs the
# graphics runs of test_e2e (the fog over the red pillar, the scripts' settings and figures) on it.
#   blender_pillar_test.sh BLENDER TEST_E2E OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
export_level make_level_pillar.py level_pillar.glb
KX_PILLAR_LEVEL="$out/level_pillar.glb" "$test_scene" --gtest_filter='GraphicsRun.*'
