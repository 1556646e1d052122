// The film's inner-tile loops, written once over groups of eight lanes and built twice: for
// AVX2 and for the SSE every x86-64 processor has. The choice is made once, at the first call.
#include "gameplay/LiquidFilmLanes.h"

#include <cstring>

namespace kx::film_lanes {

namespace {

// Every function taking or returning eight lanes is inlined into one of the two builds below,
// so no call passes them between code built for different processors.
#pragma GCC diagnostic ignored "-Wpsabi"

#define KX_LANES_INLINE __attribute__((always_inline)) inline

using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
using Shorts = uint16_t __attribute__((vector_size(16)));
// The loops step through a row in groups of this size without handling a remainder, so kTile has
// to stay a multiple of it: a row of 16 cells is two groups.
constexpr int32_t kLanes = 8;

// The copy through memcpy accepts any address. The loops need that, since they also load from one
// cell to the left or right of a group's start.
KX_LANES_INLINE Floats Load(const float* at) {
    Floats v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

KX_LANES_INLINE void Store(float* at, Floats v) { std::memcpy(at, &v, sizeof v); }

KX_LANES_INLINE Floats Splat(float x) { return Floats{} + x; }

KX_LANES_INLINE Floats Zero() { return Floats{}; }

// The lane-wise std::min and std::max, with their choice when the two compare equal.
KX_LANES_INLINE Floats Min(Floats a, Floats b) { return b < a ? b : a; }
KX_LANES_INLINE Floats Max(Floats a, Floats b) { return a < b ? b : a; }

// Clears the sign bit of each lane, which is what std::abs does to a float.
KX_LANES_INLINE Floats Abs(Floats v) { return reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & 0x7FFFFFFF); }

KX_LANES_INLINE Floats CopySign(Floats magnitude, Floats sign) {
    const Ints bits = (reinterpret_cast<Ints>(magnitude) & 0x7FFFFFFF) |
                      (reinterpret_cast<Ints>(sign) & static_cast<int32_t>(0x80000000u));
    return reinterpret_cast<Floats>(bits);
}

// A comparison fills a lane with ones where it holds and with zeros elsewhere, so all lanes hold
// just when the four 64-bit words are all ones together.
KX_LANES_INLINE bool AllLanes(Ints mask) {
    uint64_t words[4];
    std::memcpy(words, &mask, sizeof words);
    return (words[0] & words[1] & words[2] & words[3]) == ~uint64_t{0};
}

// The stamps are widened from 16 to 32 bits without sign, so the mask has the lane width of the
// float masks it is combined with.
KX_LANES_INLINE Ints StampsEqual(const uint16_t* at, uint16_t frame) {
    Shorts stamps;
    std::memcpy(&stamps, at, sizeof stamps);
    return __builtin_convertvector(stamps, Ints) == static_cast<int32_t>(frame);
}

KX_LANES_INLINE float Highest(Floats v) {
    float best = v[0];
    for (int32_t i = 1; i < kLanes; ++i) best = best < v[i] ? v[i] : best;
    return best;
}

// Row 0 of the output is the ring's row below the tile and row 17 the one above. Each cell also
// reads its own neighbours, so h is read two rows beyond the tile on both sides; the caller must
// pass only tiles that far from the grid's border.
KX_LANES_INLINE void CurvatureBody(const float* h, size_t first, size_t row, float inv_cell, float* curvature) {
    const Floats ic = Splat(inv_cell), four = Splat(4.0f);
    for (int32_t r = 0; r < kSpan; ++r) {
        // With a row of 100 cells and a tile starting at cell (16, 16), first is 1616: r = 0
        // starts at 1516 and r = 17 at 3216.
        const size_t start = first + static_cast<size_t>(r) * row - row;
        for (int32_t c = 0; c < kTile; c += kLanes) {
            const size_t i = start + static_cast<size_t>(c);
            const Floats sides = Load(h + i - 1) + Load(h + i + 1) + Load(h + i - row) + Load(h + i + row);
            // Multiplying by ic twice, not by its square, rounds as LiquidFilm::Laplacian does,
            // and the ring's side columns are filled by that function.
            Store(curvature + r * kSpan + 1 + c, (sides - four * Load(h + i)) * ic * ic);
        }
    }
}

// Lubrication flow across eight faces from cells a.. to cells b.., upwind, with the pinned
// layer counting half, the speed limit as a cap and a stamped upwind cell held still.
KX_LANES_INLINE void FaceGroup(const FaceInputs& in, size_t a, size_t b, const float* lap_a, const float* lap_b,
                               float g_along, float* out) {
    const Floats ha = Load(in.h + a), hb = Load(in.h + b), pa = Load(in.pin + a), pb = Load(in.pin + b);
    const Ints resting = (ha <= pa) & (hb <= pb);
    // Where no cell of the group exceeds its pinned layer, the mask at the end would zero every
    // lane anyway, so the rest of the work is skipped.
    if (AllLanes(resting)) return Store(out, Zero());
    const Floats ic = Splat(in.inv_cell), half = Splat(0.5f);
    const Floats drive = (Splat(g_along) - Splat(in.pressure) * (hb - ha) * ic) +
                         Splat(in.tension) * (Load(lap_b) - Load(lap_a)) * ic;
    // A drive of exactly zero counts as forward, as in the scalar FaceFlux. The selects below then
    // take the upwind cell lane by lane.
    const Ints forward = drive >= Zero();
    const Floats hu = forward ? ha : hb, hw = forward ? hb : ha;
    const Floats pu = forward ? pa : pb, pw = forward ? pb : pa;
    const Ints held = forward ? StampsEqual(in.stamp + a, in.frame) : StampsEqual(in.stamp + b, in.frame);
    const Floats threshold = hw < half * pw ? pu * Splat(in.advance) : pu;
    // This can be negative, and its square below would turn that into a flow; the mask for still
    // lanes has to catch it.
    const Floats mobile = hu - threshold - Splat(in.min_depth);
    const Floats flow = Abs(drive) * mobile * mobile * (hu + half * threshold) * Splat(in.inv_3nu);
    const Floats moved = CopySign(Min(hu * Splat(in.speed_limit), flow), drive);
    const Ints still = resting | held | (mobile <= Zero());
    Store(out, still ? Zero() : moved);
}

KX_LANES_INLINE void FacesBody(const FaceInputs& in, size_t first, size_t row, const float* curvature, float* fx,
                               float* fy) {
    for (int32_t r = 0; r < kTile; ++r) {
        const size_t start = first + static_cast<size_t>(r) * row;
        const float* here = curvature + (r + 1) * kSpan + 1;
        for (int32_t c = 0; c < kTile; c += kLanes) {
            const size_t a = start + static_cast<size_t>(c);
            FaceGroup(in, a, a + 1, here + c, here + c + 1, in.gx, fx + a);
            // The cell above is one grid row away in the film's arrays but kSpan away in the
            // curvature, which has its own row length.
            FaceGroup(in, a, a + row, here + c, here + c + kSpan, in.gy, fy + a);
        }
    }
}

// Thickness is written in place. That is sound because a cell's new value depends on its own old
// value and on the faces, not on a neighbour's thickness.
KX_LANES_INLINE TileFigures UpdateBody(const UpdateInputs& in, size_t first, size_t row) {
    const Floats scale = Splat(in.scale), min_depth = Splat(in.min_depth), half = Splat(0.5f);
    Floats change = Zero(), filled = Zero(), deepest = Zero(), fastest = Zero();
    for (int32_t r = 0; r < kTile; ++r) {
        const size_t start = first + static_cast<size_t>(r) * row;
        for (int32_t c = 0; c < kTile; c += kLanes) {
            const size_t i = start + static_cast<size_t>(c);
            // A positive face carries liquid towards +x or +y, so the left and lower faces bring
            // liquid in and the cell's own two faces take it out.
            const Floats inflow = Load(in.fx + i - 1) - Load(in.fx + i) + Load(in.fy + i - row) - Load(in.fy + i);
            const Floats before = Load(in.h + i);
            const Floats after = Max(Zero(), before + inflow * scale);
            Store(in.h + i, after);
            change = Max(change, Abs(after - before));
            filled = Max(filled, Max(after, Load(in.residue + i)));
            const Floats rest = Load(in.pin + i);
            const Ints moving = after > rest + min_depth;
            const Floats mobile = after - rest - min_depth;
            // An empty lane divides by zero here. The infinity or NaN goes no further, because the
            // select on moving replaces it with zero: a moving lane has a thickness above zero.
            const Floats term = (half * rest + after) * mobile * mobile / after;
            deepest = Max(deepest, moving ? after : Zero());
            fastest = Max(fastest, moving ? term : Zero());
        }
    }
    // The values are matched to TileFigures by position, so their order must follow its members.
    return TileFigures{Highest(change), Highest(filled), Highest(deepest), Highest(fastest)};
}

// Only functions with this attribute may use AVX2 instructions. The bodies above are force-inlined
// so that they are compiled for the function that holds them.
#define KX_AVX2 __attribute__((target("avx2")))

KX_AVX2 void CurvatureAvx2(const float* h, size_t first, size_t row, float inv_cell, float* curvature) {
    CurvatureBody(h, first, row, inv_cell, curvature);
}
void CurvatureSse(const float* h, size_t first, size_t row, float inv_cell, float* curvature) {
    CurvatureBody(h, first, row, inv_cell, curvature);
}
KX_AVX2 void FacesAvx2(const FaceInputs& in, size_t first, size_t row, const float* curvature, float* fx, float* fy) {
    FacesBody(in, first, row, curvature, fx, fy);
}
void FacesSse(const FaceInputs& in, size_t first, size_t row, const float* curvature, float* fx, float* fy) {
    FacesBody(in, first, row, curvature, fx, fy);
}
KX_AVX2 TileFigures UpdateAvx2(const UpdateInputs& in, size_t first, size_t row) { return UpdateBody(in, first, row); }
TileFigures UpdateSse(const UpdateInputs& in, size_t first, size_t row) { return UpdateBody(in, first, row); }

// The processor is asked once. Initialising a local static is thread-safe, which matters because
// the first call may come from several jobs at the same time.
bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// A plain bool without synchronisation, read on every tile call, also by jobs; hence it may change
// only between updates.
bool prefer_sse = false;

} // namespace

bool RunsAvx2() { return HasAvx2() && !prefer_sse; }

void PreferSse(bool prefer) { prefer_sse = prefer; }

// The build is picked once per tile, outside the loops, so the test costs nothing per lane group.
void TileCurvature(const float* h, size_t first, size_t row, float inv_cell, float* curvature) {
    RunsAvx2() ? CurvatureAvx2(h, first, row, inv_cell, curvature) : CurvatureSse(h, first, row, inv_cell, curvature);
}

void TileFaces(const FaceInputs& in, size_t first, size_t row, const float* curvature, float* fx, float* fy) {
    RunsAvx2() ? FacesAvx2(in, first, row, curvature, fx, fy) : FacesSse(in, first, row, curvature, fx, fy);
}

TileFigures TileUpdate(const UpdateInputs& in, size_t first, size_t row) {
    return RunsAvx2() ? UpdateAvx2(in, first, row) : UpdateSse(in, first, row);
}

} // namespace kx::film_lanes
