#pragma once
// The liquid film's inner-tile loops over whole rows of a 16 x 16 tile, eight cells a lane
// group: with AVX2 where the processor has it, else as pairs of SSE lanes. Each lane computes
// what the film's scalar code computes for its cell or face, in the same order of operations,
// so the results are the scalar ones bit for bit. Every array is row-major with `row` floats a
// row; `first` is the index of the tile's first cell.
#include <cstddef>
#include <cstdint>

namespace kx::film_lanes {

inline constexpr int32_t kTile = 16;
inline constexpr int32_t kSpan = kTile + 2;  // a tile and its ring

// Whether the loops run their AVX2 build: where the processor has it, unless SSE is asked for.
bool RunsAvx2();
// Runs the SSE build even where AVX2 is there (false gives the choice back), so that tests can
// hold each build to the film's scalar code. Not while a film updates.
void PreferSse(bool prefer);

// What the face fluxes read.
struct FaceInputs {
    const float* h;
    const float* pin;
    const uint16_t* stamp;
    float pressure, tension, inv_cell, inv_3nu, speed_limit, advance, min_depth;
    uint16_t frame;
    float gx, gy;
};

// The curvature of the tile's kTile columns over its rows and the ring's rows above and
// below, into columns 1..kTile of the kSpan x kSpan `curvature` (the ring's columns are the
// caller's).
void TileCurvature(const float* h, size_t first, size_t row, float inv_cell, float* curvature);

// The +x and +y faces of the tile's cells into `fx` and `fy`, from the curvature of TileCurvature.
void TileFaces(const FaceInputs& in, size_t first, size_t row, const float* curvature, float* fx, float* fy);

// What the update of a tile's cells found: the largest change of a cell, the largest of the
// liquid and residue (0 when the tile is empty), and over the cells whose liquid moves the
// thickest liquid and the largest speed term (0 when none moves).
struct TileFigures {
    float change = 0.0f, filled = 0.0f, deepest = 0.0f, fastest = 0.0f;
};

struct UpdateInputs {
    const float* fx;
    const float* fy;
    const float* pin;
    const float* residue;
    float* h;
    float scale;      // dt / cell
    float min_depth;  // m
};

// Each cell takes the four faces around it (none of them on the grid's border).
TileFigures TileUpdate(const UpdateInputs& in, size_t first, size_t row);

} // namespace kx::film_lanes
