#!/bin/sh
# Exports tests/data/make_level_textures.py's level (separate textures in a folder beside the
# level's) with the installed Blender and runs the screenshot check of test_e2e against it.
#   blender_textures_test.sh BLENDER TEST_E2E OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
export_level make_level_textures.py maps/textured.gltf
test -s "$out/textures/checker.png"
KX_TEXTURED_LEVEL="$out/maps/textured.gltf" "$test_scene" --gtest_filter=ScreenshotRun.TexturesInASiblingFolderAreDrawn
