#!/bin/sh
# Draws the OpenGL reference pictures again (gl_test_level_low.png and gl_test_level_high.png):
# the built-in test level at the fixed camera of GlFrameTest, at the lowest tier with lean
# shading and at the highest with full shading. Look at the new pictures before keeping them.
# Usage: tests/data/reference/update_gl_references.sh BUILD_DIR
set -e
build="${1:?usage: $0 BUILD_DIR}"
ninja -C "$build" test_render_gl
KX_UPDATE_REFERENCES=1 xvfb-run -a -s "-screen 0 1280x720x24" \
  "$build/tests/test_render_gl" --gtest_filter='GlFrameTest.TestLevelMatchesItsReferencePictures'
