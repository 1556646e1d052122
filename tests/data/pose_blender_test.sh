#!/bin/sh
# Exports tests/data/make_model_pose.py's humanoid with the installed Blender and runs the pose
# and clip editors' viewer runs of test_e2e against the fresh export.
#   pose_blender_test.sh BLENDER TEST_E2E OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
export_level make_model_pose.py hero.glb
KX_POSE_MODEL="$out/hero.glb" "$test_scene" --gtest_filter='PoseEditorRun.*:ClipEditorRun.*'
