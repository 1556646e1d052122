#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine. Arguments go to quillmoor
# (a game folder, a level .glb, options; --help lists them). With none it opens the
# built-in test level.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -G Ninja -DKX_TESTS=OFF >/dev/null
cmake --build build --target quillmoor quillmoor_player quillmoor_server quillmoor_viewer
exec build/bin/quillmoor "$@"
