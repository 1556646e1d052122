#!/usr/bin/env bash
# Rewrites the generated parts of docs/MAKING_GAMES.md (the game.json keys, the kx_ keys, the
# script callbacks and the script API) from the engine's own tables, then shows what changed.
# Run it after adding a key to the loader, a callback to the script host or a name to the script
# API; the unit test MakingGames.TheReferenceIsWhatTheEnginesTablesSay fails until you do.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KX_BUILD_DIR:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DKX_TESTS=ON >/dev/null
cmake --build "$BUILD" --target test_docs -j "${KX_JOBS_BUILD:-4}"
if ! out=$(KX_UPDATE_DOCS=1 "$BUILD/tests/test_docs" --gtest_filter='MakingGames.TheReferenceIsWhatTheEnginesTablesSay' 2>&1); then
  echo "$out"
  exit 1
fi
git --no-pager diff --stat -- docs/MAKING_GAMES.md || true
