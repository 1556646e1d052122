#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine. Arguments go to quillmoor
# (a game folder, a level .glb, options; --help lists them). With none it opens the
# built-in test level. KX_BUILD_DIR names the build folder (build by default).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
BUILD=${KX_BUILD_DIR:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target quillmoor quillmoor_player quillmoor_server quillmoor_viewer
exec "$BUILD/bin/quillmoor" "$@"
