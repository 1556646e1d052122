#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine in the folder it was called from, so
# that a game's folder (the one with its game.json) can be played from there:
#   cd examples/first-game && ../../tools/run.sh
# Arguments go to quillmoor (a level .glb, options; --help lists them). Without a level and
# without a game.json in the working folder it opens the built-in test level. KX_BUILD_DIR
# names the build folder (build by default), KX_JOBS the build's job count (the cores by default).
set -euo pipefail
called_from=$(pwd)
cd "$(dirname "$0")/.."
tools/setup.sh
BUILD=${KX_BUILD_DIR:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j "${KX_JOBS:-$(nproc)}" --target quillmoor quillmoor_player quillmoor_server quillmoor_viewer
case "$BUILD" in /*) ;; *) BUILD="$(pwd)/$BUILD" ;; esac
cd "$called_from"
exec "$BUILD/bin/quillmoor" "$@"
