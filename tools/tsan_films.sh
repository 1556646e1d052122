#!/usr/bin/env bash
# Runs the liquid films' unit tests under ThreadSanitizer: the film's sources, the job pool that
# runs its tile jobs and the film tests are built with -fsanitize=thread in build-tsan/ (the rest
# of the engine they need comes from the ordinary build, uninstrumented). A film's flux, update
# and repaint jobs share their neighbours' cells and the texels of tile borders; any two jobs
# that touch one of them, one writing, are reported, and the script fails.
#   tools/tsan_films.sh            (after building test_gameplay in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KX_BUILD_DIR:-build}
OUT=build-tsan
mkdir -p "$OUT"
FLAGS=(-fsanitize=thread -O1 -g -std=c++20 -Iengine -isystem /usr/include/stb -DNDEBUG)
SOURCES=(engine/base/JobPool.cpp engine/gameplay/LiquidFilmSim.cpp engine/gameplay/LiquidFilmLanes.cpp
         engine/gameplay/LiquidFilmDraw.cpp engine/gameplay/LiquidFilmPour.cpp engine/gameplay/LiquidFilmWipe.cpp
         engine/gameplay/LiquidFilms.cpp
         tests/gameplay/LiquidFilmTest.cpp tests/gameplay/LiquidFilmDrawTest.cpp tests/gameplay/LiquidFilmPourTest.cpp)
objects=()
for source in "${SOURCES[@]}"; do
  object="$OUT/$(basename "$source" .cpp).o"
  g++ "${FLAGS[@]}" -c "$source" -o "$object" &
  objects+=("$object")
  while [ "$(jobs -r | wc -l)" -ge "${KX_JOBS_BUILD:-3}" ]; do wait -n; done
done
wait
g++ -fsanitize=thread -o "$OUT/film_tsan" "${objects[@]}" "$BUILD"/engine/scene/libkx_scene.a \
  "$BUILD"/engine/render_data/libkx_render_data.a "$BUILD"/engine/scripts/libkx_scripts.a \
  "$BUILD"/engine/base/libkx_base.a "$BUILD"/engine/platform/libkx_platform.a -lgtest -lgtest_main -lpthread
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$OUT/film_tsan"
