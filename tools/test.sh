#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, gl, vk, e2e).
# Extra arguments go to ctest (for example -L unit, or -R Log).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests
BUILD=${KX_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DKX_TESTS=ON >/dev/null
cmake --build "$BUILD"
# One virtual display for the whole run: window, OpenGL and Vulkan tests use it.
exec xvfb-run -a -s "-screen 0 1280x720x24" \
  ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
