#!/usr/bin/env bash
# Rewrites the generated parts of docs/MAKING_GAMES.md (the game.json keys, the kx_ keys, the
# script callbacks and the script API) and of README.md (the level's caps) from the engine's own
# tables and constants, then shows what changed. Run it after adding a key to the loader, a
# callback to the script host, a name to the script API or changing a cap; the unit tests
# MakingGames.TheReferenceIsWhatTheEnginesTablesSay and Readme.TheCapsAreTheEnginesOwn fail until you do.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KX_BUILD_DIR:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DKX_TESTS=ON >/dev/null
cmake --build "$BUILD" --target test_docs -j "${KX_JOBS_BUILD:-4}"
filter='MakingGames.TheReferenceIsWhatTheEnginesTablesSay:Readme.TheCapsAreTheEnginesOwn'
if ! out=$(KX_UPDATE_DOCS=1 "$BUILD/tests/test_docs" --gtest_filter="$filter" 2>&1); then
  echo "$out"
  exit 1
fi
git --no-pager diff --stat -- docs/MAKING_GAMES.md README.md || true
