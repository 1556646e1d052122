// The film's simulation: construction, the per-frame update with its choice of substeps, the
// flux and update passes over the tiles near moving liquid, drying and the tile records that
// let a film sleep where nothing moves.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/JobPool.h"
#include "gameplay/LiquidFilm.h"
#include "gameplay/LiquidFilmLanes.h"

namespace kx {

namespace {

constexpr float kRedrawChange = 5e-7f;   // m: a change above it repaints at once
constexpr float kDryInterval = 0.25f;    // s between drying steps
// Tiles a job of the substep's passes takes at least. A tile's pass takes a fraction of a
// microsecond, so a job of 64 (some ten microseconds) is about what waking a worker costs on a
// busy machine: smaller jobs cost more in handing them out than they share.
constexpr uint64_t kTilesPerJob = 64;

float Unit(uint32_t v) { return static_cast<float>(v & 0xFFFFFFu) / 16777215.0f; }

float Smooth(float f) { return f * f * (3.0f - 2.0f * f); }

// A parameter that is finite, else its fall-back (script values are checked before; this keeps
// a film made in code from a NaN grid).
float FiniteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// A side of 0.3 m with cells of 0.003 m gives 100 cells. A size that is not finite or is below one
// cell counts as one cell and is then raised to the minimum of 2, so no cell lies on two opposite
// borders at once. The limit of 4096 keeps the rounding within range for huge sizes.
int32_t CellsAlong(float size, float cell) {
    const float extent = std::max(FiniteOr(size, cell), cell);
    const long cells = std::lround(std::min(extent / cell, 4096.0f));
    return static_cast<int32_t>(std::clamp<long>(cells, 2, LiquidFilm::kMaxCells));
}

// The steady clock does not jump when the system time is set, so the difference of two readings is
// a true duration.
double NowNanoseconds() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

// Each step can be undone (a shift folded in by xor, a multiplication by an odd number), so
// different inputs give different outputs. Zero stays zero.
uint32_t LiquidFilm::Hash32(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    v ^= v >> 16;
    return v;
}

// Hashes the two whole numbers around x to values in 0..1 and blends them smoothly. Neighbouring
// intervals share an end, so the noise has no jumps.
float LiquidFilm::ValueNoise1(float x, uint32_t seed) {
    const float fx = std::floor(x);
    // The cast goes through a signed integer because converting a negative float straight to
    // unsigned is undefined. The unsigned products may then wrap freely.
    const uint32_t ix = static_cast<uint32_t>(static_cast<int32_t>(fx));
    const float s = Smooth(x - fx);
    const float a = Unit(Hash32((ix * 0x9E3779B1u) ^ seed));
    const float b = Unit(Hash32(((ix + 1u) * 0x9E3779B1u) ^ seed));
    return a * (1.0f - s) + b * s;
}

// The same scheme on a square lattice: the four corners are blended along x and then along y, so
// the result stays within 0..1 and is continuous across cells.
float LiquidFilm::ValueNoise2(float x, float y, uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const uint32_t ix = static_cast<uint32_t>(static_cast<int32_t>(fx));
    const uint32_t iy = static_cast<uint32_t>(static_cast<int32_t>(fy));
    const uint32_t s = seed * 83492791u;
    auto lattice = [s](uint32_t i, uint32_t j) { return Unit(Hash32(s ^ (i * 73856093u) ^ (j * 19349663u))); };
    const float sx = Smooth(x - fx), sy = Smooth(y - fy);
    const float low = lattice(ix + 1u, iy) * sx + lattice(ix, iy) * (1.0f - sx);
    const float high = lattice(ix + 1u, iy + 1u) * sx + lattice(ix, iy + 1u) * (1.0f - sx);
    return low * (1.0f - sy) + high * sy;
}

// The order matters: SeedRestThickness fills the pin array that SizeGrid allocates and scales it
// by the stick_thickness that DeriveMaterialTerms sets.
LiquidFilm::LiquidFilm(const LiquidFilmParams& p, bool textures) : params(p), with_textures(textures) {
    params.seed = std::max(0, params.seed);
    SizeGrid();
    DeriveMaterialTerms();
    const uint32_t seed = static_cast<uint32_t>(params.seed);
    // All randomness of the film starts from the seed, so the same seed and the same calls give
    // the same drops.
    random_state = Hash32(seed * 7919u + 17u);
    noise_offset = static_cast<float>(Hash32(seed * 31u + 5u) & 0x3FFu);
    SeedRestThickness();
    if (with_textures) MakeDrawingResources();
}

void LiquidFilm::SizeGrid() {
    cell = std::clamp(FiniteOr(params.cell, 0.003f), 0.0005f, 0.05f);
    nx = CellsAlong(params.size.x, cell);
    ny = CellsAlong(params.size.y, cell);
    // Rounded up, so the last tile may be partial: 100 cells make 7 tiles, the last one 4 cells
    // wide. Loops over a tile clip to nx and ny for this reason.
    tiles_x = (nx + kTile - 1) / kTile;
    tiles_y = (ny + kTile - 1) / kTile;
    const size_t cells = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    h.assign(cells, 0.0f);
    residue.assign(cells, 0.0f);
    pin.assign(cells, 0.0f);
    flux_x.assign(cells, 0.0f);
    flux_y.assign(cells, 0.0f);
    stamp.assign(cells, kNeverStamped);
    const size_t tiles = static_cast<size_t>(TileCount());
    for (auto* flags : {&tile_active, &tile_non_empty, &tile_process, &tile_redraw, &tile_redraw_soon})
        flags->assign(tiles, 0);
    tile_max_thickness.assign(tiles, 0.0f);
    tile_speed_term.assign(tiles, 0.0f);
    // Room for every tile, so that listing tiles in a substep does not allocate.
    tile_list.reserve(tiles);
}

void LiquidFilm::DeriveMaterialTerms() {
    // The lower bound keeps the many divisions by 3 * viscosity finite. The factor takes the
    // parameter to m2/s.
    viscosity = std::max(0.01f, FiniteOr(params.viscosity, 8.0f)) * 1e-6f;
    stick_thickness = std::max(0.001f, FiniteOr(params.stick, 0.22f)) * 0.001f;
    // The absorption at which a unit depth lets through the fraction c of the light: 0.5 gives
    // 0.693. The clamp keeps the logarithm finite and above zero for pure black and pure white.
    auto absorbing = [](float c) { return -std::log(std::clamp(FiniteOr(c, 0.5f), 0.0001f, 0.9999f)); };
    // A negative absorb.x asks for the absorption to be derived from the colour. Only x is tested,
    // so the other two components are then ignored.
    if (params.absorb.x >= 0.0f)
        absorption = params.absorb;
    else
        for (int c = 0; c < 3; ++c) absorption[c] = absorbing(params.color[c]) * 4.0f;
    for (int c = 0; c < 3; ++c) dry_absorption[c] = absorbing(params.dry_color[c]) / 0.05f;
}

// Gives every cell its own pinned thickness from coarse noise, fine noise and a value per cell.
// The blend lies in 0..1, so pin runs from 0.3 to 1.7 times stick_thickness: 0.066 to 0.374 mm for
// a stick of 0.22 mm. It is above zero everywhere.
void LiquidFilm::SeedRestThickness() {
    const uint32_t s = static_cast<uint32_t>(params.seed);
    for (int32_t y = 0; y < ny; ++y) {
        for (int32_t x = 0; x < nx; ++x) {
            const int32_t i = Index(x, y);
            const float n1 = ValueNoise2(0.5f * static_cast<float>(x), 0.5f * static_cast<float>(y), s + 9u);
            const float n2 = ValueNoise2(static_cast<float>(x) / 5.0f, static_cast<float>(y) / 5.0f, s);
            const float r = Unit(Hash32((static_cast<uint32_t>(i) * 0x85EBCA77u) ^ s));
            pin[static_cast<size_t>(i)] = (((0.35f * n1 + 0.65f * n2) * 0.85f + 0.15f * r) * 1.4f + 0.3f) * stick_thickness;
        }
    }
}

// Drying comes before the tiles are counted, so the count sees its result and a film that has just
// dried can fall asleep in the same call. A sleeping film still dries and still counts frames;
// only the substeps are left out.
void LiquidFilm::Update(float dt, glm::vec3 g) {
    const double start = NowNanoseconds();
    gravity = g;
    dt = std::clamp(FiniteOr(dt, 0.0f), 0.0f, kMaxFrameTime);
    substeps = 0;
    active_tiles = 0;

    dry_timer += dt;
    // Dry gets all the time gathered since the last drying step, not the nominal interval, so the
    // rate does not depend on the frame rate.
    if (dry_timer >= kDryInterval) {
        Dry(dry_timer);
        dry_timer = 0.0f;
    }
    // When gravity points straight into the surface its part in the plane is zero; the floor of
    // 0.5 keeps the divisions by it finite.
    const float g_plane = std::max(0.5f, glm::length(glm::vec2(g.x, g.y)));
    // The depth of mobile liquid at which g * d * d / (3 * viscosity) falls to 0.001 m/s; anything
    // thinner counts as still, which lets tiles go to sleep. With a viscosity of 8e-6 and g of
    // 9.81 it is about 0.05 mm.
    min_mobile_depth = std::sqrt(0.003f * viscosity / g_plane);

    float max_thickness = 0.0f, max_speed_term = 0.0f;
    CountActiveTiles(max_thickness, max_speed_term);
    if (!asleep && dt > 0.0f) RunSubsteps(dt, g, max_thickness, max_speed_term);

    // Runs through 0..0xFFFE and wraps, so 0xFFFF never occurs as a frame. Moving on releases the
    // cells stamped before this update.
    frame_counter = frame_counter >= 0xFFFE ? 0 : static_cast<uint16_t>(frame_counter + 1);
    sim_ms = static_cast<float>((NowNanoseconds() - start) / 1e6);
}

// Raises the two figures the caller passes in, so they must start at zero. Only the tile records
// are read, not the cells; whatever changes cells has to store its tile's records too.
void LiquidFilm::CountActiveTiles(float& max_thickness, float& max_speed_term) {
    bool any = false;
    for (int32_t t = 0; t < TileCount(); ++t) {
        if (!tile_active[static_cast<size_t>(t)]) continue;
        any = true;
        max_thickness = std::max(max_thickness, tile_max_thickness[static_cast<size_t>(t)]);
        max_speed_term = std::max(max_speed_term, tile_speed_term[static_cast<size_t>(t)]);
    }
    asleep = !any;
}

// The substep count follows the fastest liquid; the speed limit, the tension and the pressure
// coefficient are held to their explicit stability limits instead of taking more substeps.
void LiquidFilm::RunSubsteps(float dt, glm::vec3 g, float max_thickness, float max_speed_term) {
    const float g_plane = std::max(0.5f, glm::length(glm::vec2(g.x, g.y)));
    const float v_max = std::max(0.01f, FiniteOr(params.max_speed, 0.12f));
    // The speed term is the thickness part of the mean flow speed, so gravity and viscosity enter
    // only here. The 0.01 is a margin for liquid that speeds up during the frame.
    const float speed = std::min(g_plane * max_speed_term / (3.0f * viscosity) + 0.01f, v_max);
    // One step should carry liquid at most a quarter of a cell. At 0.12 m/s, a frame of 1/60 s and
    // cells of 0.003 m this is 2.67, rounded up to 3 steps.
    const float steps = std::ceil(speed * dt / (0.25f * cell));
    const int32_t n = static_cast<int32_t>(std::clamp(steps, 1.0f, static_cast<float>(kMaxSubsteps)));
    const float dt_s = dt / static_cast<float>(n);
    // When the step count hits kMaxSubsteps, this limit drops and the liquid runs slower. At a
    // quarter of a cell per step, each of a cell's four sides can take at most a quarter of its
    // liquid.
    const float speed_limit = std::min(0.25f * cell / dt_s, v_max);
    // The thickness at which gravity alone reaches the speed limit, or the thickest liquid present
    // if that is less; about 0.54 mm at 0.12 m/s, 8e-6 and 9.81. The stability limits below use
    // the mobility at this thickness, since thicker liquid is held by the speed cap.
    const float h_v = std::min(std::sqrt(3.0f * viscosity * speed_limit / g_plane), max_thickness);
    const float mobility = std::max(1e-20f, h_v * h_v * h_v / (3.0f * viscosity));
    const float cell2 = cell * cell;
    // The limit goes with the fourth power of the cell size, so halving the cell cuts it to a
    // sixteenth at the same step and mobility. On fine grids it can therefore weaken the surface
    // tension asked for.
    const float tension = std::min(0.9f * cell2 * cell2 / (64.0f * mobility * dt_s),
                                   std::max(0.0f, FiniteOr(params.tension, 1.0f)) * 5.5e-5f);
    // The pressure coefficient is the cohesion or a share of the gravity normal to the surface,
    // whichever is larger, and its own limit goes with the square of the cell.
    const float pressure = std::min(0.2f * cell2 / (mobility * dt_s),
                                    std::max(FiniteOr(params.cohesion, 3.0f), 0.3f * std::abs(g.z)));
    for (int32_t i = 0; i < n; ++i) Substep(dt_s, glm::vec2(g.x, g.y), pressure, speed_limit, tension);
    substeps = n;
}

void LiquidFilm::Substep(float dt, glm::vec2 g, float pressure, float speedLimit, float tension) {
    // Set before the jobs start and only read by them, so it needs no lock.
    step_ = StepTerms{dt, g, pressure, speedLimit, tension, 1.0f / cell, 1.0f / (3.0f * viscosity)};
    ListTilesToProcess();
    // Keeps the largest count of the frame's substeps, not that of the last one.
    active_tiles = std::max(active_tiles, static_cast<int32_t>(tile_list.size()));
    if (tile_list.empty()) return;
    // Every face is written by one job of the flux pass, and the update pass reads faces only:
    // no job reads what another job of the same pass writes.
    auto flux = [this](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) FluxTile(tile_list[i]);
    };
    JobPool::ParallelFor(tile_list.size(), kTilesPerJob, flux);
    auto update = [this](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) UpdateTile(tile_list[i]);
    };
    // The flux pass has to be finished before this starts: updating changes h, which the fluxes of
    // neighbouring tiles read.
    JobPool::ParallelFor(tile_list.size(), kTilesPerJob, update);
}

// Lists the active tiles and their eight neighbours, since liquid may cross into an idle tile
// during the substep. One ring is enough because a step moves liquid at most a quarter of a cell.
// The list is rebuilt each substep, as UpdateTile changes which tiles are active.
void LiquidFilm::ListTilesToProcess() {
    std::fill(tile_process.begin(), tile_process.end(), 0);
    for (int32_t ty = 0; ty < tiles_y; ++ty) {
        for (int32_t tx = 0; tx < tiles_x; ++tx) {
            if (!tile_active[static_cast<size_t>(ty * tiles_x + tx)]) continue;
            for (int32_t y = std::max(0, ty - 1); y <= std::min(tiles_y - 1, ty + 1); ++y)
                for (int32_t x = std::max(0, tx - 1); x <= std::min(tiles_x - 1, tx + 1); ++x)
                    tile_process[static_cast<size_t>(y * tiles_x + x)] = 1;
        }
    }
    tile_list.clear();
    for (int32_t t = 0; t < TileCount(); ++t)
        if (tile_process[static_cast<size_t>(t)]) tile_list.push_back(t);
}

// The hot loops' small steps, kept inline.
#define KX_FILM_INLINE __attribute__((always_inline)) inline

// A neighbour beyond the grid counts as equal to the cell itself, so the border adds no curvature
// of its own. Inner tiles reach only the first branch, whose order of operations the lanes repeat.
KX_FILM_INLINE float LiquidFilm::Laplacian(int32_t x, int32_t y) const {
    const size_t i = static_cast<size_t>(Index(x, y));
    const float c = h[i];
    if (x > 0 && y > 0 && x + 1 < nx && y + 1 < ny) {
        const size_t row = static_cast<size_t>(nx);
        return (h[i - 1] + h[i + 1] + h[i - row] + h[i + row] - 4.0f * c) * step_.inv_cell * step_.inv_cell;
    }
    const float left = x > 0 ? h[static_cast<size_t>(Index(x - 1, y))] : c;
    const float right = x + 1 < nx ? h[static_cast<size_t>(Index(x + 1, y))] : c;
    const float down = y > 0 ? h[static_cast<size_t>(Index(x, y - 1))] : c;
    const float up = y + 1 < ny ? h[static_cast<size_t>(Index(x, y + 1))] : c;
    return (left + right + down + up - 4.0f * c) / (cell * cell);
}

// Gathers what FaceFlux reads into plain pointers and numbers. An advance below 1 is raised to 1,
// so a dry cell ahead never makes it easier for liquid to move.
LiquidFilm::FaceTerms LiquidFilm::FaceTermsNow() const {
    return FaceTerms{h.data(), pin.data(), stamp.data(), step_.pressure, step_.tension, step_.inv_cell, step_.inv_3nu,
                     step_.speed_limit, std::max(1.0f, params.advance), min_mobile_depth, frame_counter};
}

// Lubrication flow from cell a to its + neighbour b, upwind, with the pinned layer counting half
// and the speed limit as a cap. Every choice is a select, so a row of faces runs as vector lanes.
KX_FILM_INLINE float LiquidFilm::FaceFlux(const FaceTerms& t, size_t a, size_t b, float laplacian_a,
                                          float laplacian_b, float g_along) {
    const float ha = t.h[a], hb = t.h[b], pa = t.pin[a], pb = t.pin[b];
    const bool resting = (ha <= pa) & (hb <= pb);
    const float drive = (g_along - t.pressure * (hb - ha) * t.inv_cell) + t.tension * (laplacian_b - laplacian_a) * t.inv_cell;
    const bool forward = drive >= 0.0f;
    const float hu = forward ? ha : hb, hw = forward ? hb : ha;
    const float pu = forward ? pa : pb, pw = forward ? pb : pa;
    const uint16_t sa = t.stamp[a], sb = t.stamp[b];
    // Only the upwind cell's stamp counts: a stamped cell gives nothing away but can still take
    // liquid in.
    const bool held = (forward ? sa : sb) == t.frame;  // a wipe's heap stays put this frame
    // A cell ahead that holds less than half its pinned layer counts as dry, and the front must be
    // thicker to enter it: with an advance of 1.5 and a pin of 0.2 mm the threshold rises to 0.3
    // mm.
    const float threshold = hw < 0.5f * pw ? pu * t.advance : pu;
    const float mobile = hu - threshold - t.min_mobile_depth;
    const float flow = std::abs(drive) * mobile * mobile * (hu + 0.5f * threshold) * t.inv_3nu;
    // The cap is the whole column of the upwind cell moving at the speed limit; the sign of drive
    // then gives the direction, positive towards b.
    const float moved = std::copysign(std::min(hu * t.speed_limit, flow), drive);
    // The test of mobile is needed because its square hides a negative value.
    return (resting | held | (mobile <= 0.0f)) ? 0.0f : moved;
}

// The faces of one tile. The tension needs the curvature on both sides of every face, so it is
// worked out once for the tile and the ring of cells around it.
void LiquidFilm::FluxTile(int32_t tile) {
    // Inner tiles take the lanes and the rest the loops below. Both must write the same set of
    // faces, since UpdateTile does not know which one ran.
    if (lanes && IsInnerTile(tile)) return FluxInnerTile(tile);
    constexpr int32_t kSpan = kTile + 2;
    const int32_t tx = tile % tiles_x, ty = tile / tiles_x;
    const int32_t x0 = tx * kTile, y0 = ty * kTile;
    const int32_t x1 = std::min(nx, x0 + kTile), y1 = std::min(ny, y0 + kTile);
    float curvature[kSpan * kSpan];
    // Maps grid coordinates to the square with its ring: in a tile starting at x = 16, x = 15 is
    // column 0 and x = 32 is column 17. Ring cells beyond the grid stay unset and are not read.
    auto lap = [&](int32_t x, int32_t y) -> float& { return curvature[(y - y0 + 1) * kSpan + (x - x0 + 1)]; };
    if (step_.tension > 0.0f) {
        for (int32_t y = std::max(0, y0 - 1); y <= std::min(ny - 1, y1); ++y)
            for (int32_t x = std::max(0, x0 - 1); x <= std::min(nx - 1, x1); ++x) lap(x, y) = Laplacian(x, y);
    } else {
        std::fill(std::begin(curvature), std::end(curvature), 0.0f);
    }
    // A tile writes its own right and upper faces, so the left and lower ones belong to the
    // neighbours. If such a neighbour is not listed, nobody writes the shared face and UpdateTile
    // would use the value of an earlier substep again; this tile then writes it.
    const bool left_idle = tx > 0 && !tile_process[static_cast<size_t>(tile - 1)];
    const bool below_idle = ty > 0 && !tile_process[static_cast<size_t>(tile - tiles_x)];
    const size_t row = static_cast<size_t>(nx);
    const float gx = step_.gravity.x, gy = step_.gravity.y;
    const FaceTerms terms = FaceTermsNow();
    float* __restrict fx = flux_x.data();
    float* __restrict fy = flux_y.data();
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            const size_t i = static_cast<size_t>(Index(x, y));
            const float here = lap(x, y);
            // Faces on the grid's last column and row are not written here, and UpdateTile leaves
            // them out; flow over the edge is Drainage's part.
            if (x + 1 < nx) fx[i] = FaceFlux(terms, i, i + 1, here, lap(x + 1, y), gx);
            if (y + 1 < ny) fy[i] = FaceFlux(terms, i, i + row, here, lap(x, y + 1), gy);
            if (x == x0 && left_idle) fx[i - 1] = FaceFlux(terms, i - 1, i, lap(x - 1, y), here, gx);
            if (y == y0 && below_idle) fy[i - row] = FaceFlux(terms, i - row, i, lap(x, y - 1), here, gy);
        }
    }
}

static_assert(film_lanes::kTile == LiquidFilm::kTile, "the lanes run over the film's own tiles");

// A tile whose cells and the ring around them all lie off the grid's border rows and columns:
// no edge case reaches it, so its loops run over whole rows of kTile cells.
bool LiquidFilm::IsInnerTile(int32_t tile) const {
    // Two cells of room are needed, not one: the curvature of a ring cell reads one cell further.
    // With 100 cells along x the tile columns 1 to 5 qualify. Tiles in the first row or column
    // never do, so an inner tile always has a left and a lower neighbour.
    const int32_t x0 = (tile % tiles_x) * kTile, y0 = (tile / tiles_x) * kTile;
    return x0 >= 2 && y0 >= 2 && x0 + kTile + 2 <= nx && y0 + kTile + 2 <= ny;
}

// The curvature of an inner tile's cells and its ring: the tile's columns as lanes, the ring's
// two columns cell by cell.
void LiquidFilm::InnerCurvature(int32_t x0, int32_t y0, float* curvature) const {
    constexpr int32_t kSpan = kTile + 2;
    film_lanes::TileCurvature(h.data(), static_cast<size_t>(Index(x0, y0)), static_cast<size_t>(nx), step_.inv_cell,
                              curvature);
    for (int32_t r = 0; r < kSpan; ++r) {
        // The row index starts one below the tile, as TileCurvature's rows do. Every cell read
        // here lies inside the grid, so Laplacian takes its interior branch.
        curvature[r * kSpan] = Laplacian(x0 - 1, y0 - 1 + r);
        curvature[r * kSpan + kSpan - 1] = Laplacian(x0 + kTile, y0 - 1 + r);
    }
}

void LiquidFilm::FluxInnerTile(int32_t tile) {
    constexpr int32_t kSpan = kTile + 2;
    const int32_t tx = tile % tiles_x, ty = tile / tiles_x;
    const int32_t x0 = tx * kTile, y0 = ty * kTile;
    float curvature[kSpan * kSpan];
    if (step_.tension > 0.0f)
        InnerCurvature(x0, y0, curvature);
    else
        std::fill(std::begin(curvature), std::end(curvature), 0.0f);
    const FaceTerms terms = FaceTermsNow();
    // Filled by position, mostly with floats, so a change in the order of FaceInputs' members
    // would mix up values without an error from the compiler.
    const film_lanes::FaceInputs in{terms.h,       terms.pin,      terms.stamp,   terms.pressure,
                                    terms.tension, terms.inv_cell, terms.inv_3nu, terms.speed_limit,
                                    terms.advance, terms.min_mobile_depth, terms.frame, step_.gravity.x,
                                    step_.gravity.y};
    film_lanes::TileFaces(in, static_cast<size_t>(Index(x0, y0)), static_cast<size_t>(nx), curvature, flux_x.data(),
                          flux_y.data());
    // TileFaces writes only the right and upper faces of the tile's cells, so the two other
    // borders still have to be settled.
    FluxIdleBorders(tile, terms, curvature);
}

// The faces between an inner tile and an idle neighbour on its left or below, which no job of
// that neighbour writes.
void LiquidFilm::FluxIdleBorders(int32_t tile, const FaceTerms& terms, const float* curvature) {
    constexpr int32_t kSpan = kTile + 2;
    const int32_t x0 = (tile % tiles_x) * kTile, y0 = (tile / tiles_x) * kTile;
    const size_t row = static_cast<size_t>(nx);
    // No test for the grid's edge is needed before tile - 1 or tile - tiles_x, because only inner
    // tiles come here.
    if (!tile_process[static_cast<size_t>(tile - 1)]) {
        for (int32_t r = 0; r < kTile; ++r) {
            const size_t i = static_cast<size_t>(Index(x0, y0 + r));
            const float* here = curvature + (r + 1) * kSpan + 1;
            flux_x[i - 1] = FaceFlux(terms, i - 1, i, here[-1], here[0], step_.gravity.x);
        }
    }
    if (!tile_process[static_cast<size_t>(tile - tiles_x)]) {
        for (int32_t c = 0; c < kTile; ++c) {
            const size_t i = static_cast<size_t>(Index(x0 + c, y0));
            // Points at the tile's lowest row in the curvature square, so one kSpan back is the
            // ring's row below it.
            const float* here = curvature + kSpan + 1 + c;
            flux_y[i - row] = FaceFlux(terms, i - row, i, here[-kSpan], here[0], step_.gravity.y);
        }
    }
}

// What leaves a border cell over the grid's edge in the direction gravity pulls.
float LiquidFilm::Drainage(int32_t x, int32_t y, float thickness) const {
    const size_t i = static_cast<size_t>(Index(x, y));
    if (thickness <= pin[i]) return 0.0f;
    const float mobile = std::max(0.0f, thickness - pin[i] - min_mobile_depth);
    const float m = (0.5f * pin[i] + thickness) * mobile * mobile * step_.inv_3nu;
    const float cap = thickness * step_.speed_limit;
    const glm::vec2 g = step_.gravity;
    float out = 0.0f;
    // Each side is capped by itself, and a corner cell may drain over two sides at once. Its two
    // missing faces are replaced by these, so it still loses at most all its liquid.
    if (x == 0 && g.x < 0.0f) out += std::min(cap, -g.x * m);
    if (x == nx - 1 && g.x > 0.0f) out += std::min(cap, g.x * m);
    if (y == 0 && g.y < 0.0f) out += std::min(cap, -g.y * m);
    if (y == ny - 1 && g.y > 0.0f) out += std::min(cap, g.y * m);
    return out;
}

void LiquidFilm::UpdateTile(int32_t tile) {
    if (lanes && IsInnerTile(tile)) return UpdateInnerTile(tile);
    const int32_t tx = tile % tiles_x, ty = tile / tiles_x;
    const int32_t x0 = tx * kTile, y0 = ty * kTile;
    const int32_t x1 = std::min(nx, x0 + kTile), y1 = std::min(ny, y0 + kTile);
    const size_t row = static_cast<size_t>(nx);
    const float* __restrict fx = flux_x.data();
    const float* __restrict fy = flux_y.data();
    const float* __restrict rest = pin.data();
    const float* __restrict dried = residue.data();
    float* __restrict thickness = h.data();
    // A face's flow is in m2/s, so multiplying by dt / cell gives the change in thickness in
    // metres.
    const float scale = step_.dt * step_.inv_cell, min_depth = min_mobile_depth;
    float largest_change = 0.0f;
    TileStats stats;  // over the tile's new cells, each final once updated
    for (int32_t y = y0; y < y1; ++y) {
        const bool edge_row = y == 0 || y == ny - 1;
        for (int32_t x = x0; x < x1; ++x) {
            const size_t i = static_cast<size_t>(Index(x, y));
            float inflow = 0.0f;
            if (x > 0) inflow += fx[i - 1];
            if (x + 1 < nx) inflow -= fx[i];
            if (y > 0) inflow += fy[i - row];
            if (y + 1 < ny) inflow -= fy[i];
            const float before = thickness[i];
            // Drains by the thickness from before the update, as the faces were also worked out
            // from it.
            if (edge_row || x == 0 || x == nx - 1) inflow -= Drainage(x, y, before);
            // The speed limit already keeps the outflow within what the cell holds, so the clamp
            // mainly takes off rounding below zero.
            const float after = std::max(0.0f, before + inflow * scale);
            thickness[i] = after;
            largest_change = std::max(largest_change, std::abs(after - before));
            CountCell(stats, after, dried[i], rest[i], min_depth);
        }
    }
    StoreTileStats(tile, stats);
    MarkChanged(tile, largest_change);
}

// An inner tile has no border cells: every cell takes the four faces around it.
void LiquidFilm::UpdateInnerTile(int32_t tile) {
    const int32_t x0 = (tile % tiles_x) * kTile, y0 = (tile / tiles_x) * kTile;
    const film_lanes::UpdateInputs in{flux_x.data(), flux_y.data(), pin.data(), residue.data(),
                                      h.data(),      step_.dt * step_.inv_cell, min_mobile_depth};
    // Writes the new thickness and returns the tile's figures from the same pass, so the cells are
    // not read a second time.
    const film_lanes::TileFigures figures =
        film_lanes::TileUpdate(in, static_cast<size_t>(Index(x0, y0)), static_cast<size_t>(nx));
    const size_t t = static_cast<size_t>(tile);
    // A moving cell is thicker than its pin plus the minimum depth and so above zero; a deepest of
    // zero therefore means that nothing moves.
    tile_active[t] = figures.deepest > 0.0f ? 1 : 0;
    tile_non_empty[t] = figures.filled > 0.0f ? 1 : 0;
    tile_max_thickness[t] = figures.deepest;
    tile_speed_term[t] = figures.fastest;
    MarkChanged(tile, figures.change);
}

// Splits changes by size: large ones ask for a repaint now, tiny ones only set the flag for a
// later one, and no change leaves both flags as they are.
void LiquidFilm::MarkChanged(int32_t tile, float largest_change) {
    if (largest_change > kRedrawChange)
        tile_redraw[static_cast<size_t>(tile)] = 1;
    else if (largest_change > 0.0f)
        tile_redraw_soon[static_cast<size_t>(tile)] = 1;
}

KX_FILM_INLINE void LiquidFilm::CountCell(TileStats& stats, float thickness, float residue_here, float rest,
                                          float min_depth) {
    if (thickness > 0.0f || residue_here > 0.0f) stats.non_empty = true;
    // From here on only moving cells count. One that holds liquid at or below its pinned layer
    // keeps the tile non-empty, so it goes on drying, but does not keep it awake.
    if (thickness <= rest + min_depth) return;
    stats.active = true;
    stats.max_thickness = std::max(stats.max_thickness, thickness);
    const float mobile = thickness - rest - min_depth;
    const float numerator = (0.5f * rest + thickness) * mobile * mobile;
    // numerator / thickness > the largest so far, without dividing (both denominators are > 0).
    if (numerator * stats.speed_denominator > stats.speed_numerator * thickness) {
        stats.speed_numerator = numerator;
        stats.speed_denominator = thickness;
    }
}

// Reads the cells without changing anything, with the same CountCell as the scalar update, so both
// ways of making the records agree on what is active.
LiquidFilm::TileStats LiquidFilm::ComputeTileStats(int32_t tile) const {
    const int32_t tx = tile % tiles_x, ty = tile / tiles_x;
    const int32_t x0 = tx * kTile, y0 = ty * kTile;
    const int32_t x1 = std::min(nx, x0 + kTile), y1 = std::min(ny, y0 + kTile);
    TileStats stats;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const size_t i = static_cast<size_t>(Index(x, y));
            CountCell(stats, h[i], residue[i], pin[i], min_mobile_depth);
        }
    return stats;
}

void LiquidFilm::StoreTileStats(int32_t tile, const TileStats& stats) {
    const size_t t = static_cast<size_t>(tile);
    tile_active[t] = stats.active ? 1 : 0;
    tile_non_empty[t] = stats.non_empty ? 1 : 0;
    tile_max_thickness[t] = stats.max_thickness;
    // CountCell keeps the largest speed term as a fraction, so the division is done once per tile
    // here.
    tile_speed_term[t] = stats.speed_numerator / stats.speed_denominator;
}

void LiquidFilm::Dry(float elapsed) {
    const float solids = std::clamp(FiniteOr(params.solids, 0.45f), 0.0f, 1.0f);
    // A layer of stick_thickness dries in params.dry seconds: 0.22 mm in 240 s is about 9.2e-7
    // m/s, or 2.3e-7 m in a quarter of a second.
    const float rate = stick_thickness / std::max(0.1f, FiniteOr(params.dry, 240.0f));
    const float lost_per_cell = rate * elapsed;
    for (int32_t t = 0; t < TileCount(); ++t) {
        // Relies on the stored flag, so code that adds liquid has to refresh the tile or the
        // liquid will not dry.
        if (!tile_non_empty[static_cast<size_t>(t)]) continue;
        const int32_t x0 = (t % tiles_x) * kTile, y0 = (t / tiles_x) * kTile;
        const int32_t x1 = std::min(nx, x0 + kTile), y1 = std::min(ny, y0 + kTile);
        bool dried = false;
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                const size_t i = static_cast<size_t>(Index(x, y));
                if (h[i] <= 0.0f) continue;
                // A remainder within 1e-8 m of the step goes whole, so the cell ends at exactly
                // zero and no sliver is left behind.
                const float lost = h[i] < lost_per_cell + 1e-8f ? h[i] : lost_per_cell;
                h[i] -= lost;
                // Only the solid share stays as residue and the rest leaves the film: with solids
                // at 0.45, a loss of 1 mm leaves 0.45 mm.
                residue[i] += lost * solids;
                dried = true;
            }
        }
        // Thinner liquid may have come to rest, so the records are made anew; this is how a tile
        // can turn inactive without a substep.
        StoreTileStats(t, ComputeTileStats(t));
        if (dried) tile_redraw[static_cast<size_t>(t)] = 1;
    }
}

// Rebuilds the records of all tiles the box of cells meets, after cells were changed from outside
// the update. The box may reach past the grid and is clipped.
void LiquidFilm::RefreshTiles(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t tx0 = std::max(0, x0) / kTile, tx1 = std::min(nx - 1, x1) / kTile;
    const int32_t ty0 = std::max(0, y0) / kTile, ty1 = std::min(ny - 1, y1) / kTile;
    for (int32_t ty = ty0; ty <= ty1; ++ty) {
        for (int32_t tx = tx0; tx <= tx1; ++tx) {
            const int32_t t = ty * tiles_x + tx;
            const TileStats stats = ComputeTileStats(t);
            StoreTileStats(t, stats);
            tile_redraw[static_cast<size_t>(t)] = 1;
            // Only ever wakes the film. Falling asleep is left to CountActiveTiles, which looks at
            // all tiles in the next update.
            if (stats.active) asleep = false;
        }
    }
}

} // namespace kx
