#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole suite (unit, gl, vk, e2e and slow labels) on one virtual display;
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the fuzz targets (glTF loader, sounds, voice messages, mod manifests, zips, versions, game.json,
#      settings.json): KX_FUZZ_RUNS inputs (10,000) each from a fixed seed.
# With arguments, only step 1 runs and the arguments go to ctest (for example -L unit, -R Log).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests
BUILD=${KX_BUILD_DIR:-build}
JOBS=${KX_JOBS:-$(nproc)}

run_suite() {  # run_suite BUILD_DIR CMAKE_ARGS... -- CTEST_ARGS...
  local dir=$1; shift
  local cmake_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja -DKX_TESTS=ON "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # One virtual display for the whole run: window, OpenGL and Vulkan tests use it. Without
  # -noreset the server resets whenever its last client leaves, and a test connecting at that
  # moment finds no display.
  xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$JOBS" "$@"
}

if [ $# -gt 0 ]; then
  run_suite "$BUILD" -- "$@"
  exit
fi
# A clean clone (CI) keeps no build it has finished with: the three builds never share the disk.
done_with() { if [ -n "${CI:-}" ]; then rm -rf "$1"; fi; }

run_suite "$BUILD" --
done_with "$BUILD"
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Line tables are all a sanitizer's report needs, and the full debug information would make this
# build three times the size of the suite's.
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp} run_suite "${BUILD}-asan" -DKX_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -- -L unit
done_with "${BUILD}-asan"
echo "== fuzzing"
KX_FUZZ_RUNS=${KX_FUZZ_RUNS:-10000} tools/fuzz.sh "${KX_FUZZ_SECONDS:-60}" "${BUILD}-fuzz"
