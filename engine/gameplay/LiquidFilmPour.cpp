// Pouring and wiping a film: drops with ragged rims, splashes with satellites thrown ahead, and
// a blade that scrapes liquid and residue up and heaps them just ahead of itself. Main thread,
// between updates; each call refreshes the tiles it touched so that the film wakes and repaints.
#include <algorithm>
#include <cmath>

#include "gameplay/LiquidFilm.h"

namespace kx {

namespace {

// Hash32 maps 0 to 0, so a chain of bare hashes could stick there; adding this first moves the
// state on.
constexpr uint32_t kGolden = 0x9E3779B9u;

// Maps the low 24 bits to 0..1 with both ends included: 0xFFFFFF gives exactly 1. A float holds
// every 24-bit integer exactly.
float Unit(uint32_t v) { return static_cast<float>(v & 0xFFFFFFu) / 16777215.0f; }

float Cross(glm::vec2 a, glm::vec2 b) { return a.x * b.y - a.y * b.x; }

bool Finite(glm::vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

} // namespace

// The rectangle of cells a drop touched.
struct LiquidFilm::Touched {
    // The empty rectangle is inside out, so the first Add sets all four bounds. Any can test x1
    // alone because the cells added have indices from 0 up.
    int32_t x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void Add(int32_t x, int32_t y) {
        x0 = std::min(x0, x), y0 = std::min(y0, y);
        x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    bool Any() const { return x1 >= 0; }
};

// The patch is centred on the origin: 100 cells of 0.003 m start at -0.15 m, and the centre of
// cell 0 lies at -0.1485 m.
glm::vec2 LiquidFilm::GridOrigin() const {
    return {-static_cast<float>(nx) * cell / 2.0f, -static_cast<float>(ny) * cell / 2.0f};
}

glm::vec2 LiquidFilm::CellCentre(int32_t x, int32_t y) const {
    return GridOrigin() + glm::vec2((static_cast<float>(x) + 0.5f) * cell, (static_cast<float>(y) + 0.5f) * cell);
}

// The three cross products tell on which side of each edge the point lies. Mixed signs mean
// outside, so either winding works and a point on an edge counts as inside.
bool LiquidFilm::PointInTriangle(glm::vec2 p, glm::vec2 t1, glm::vec2 t2, glm::vec2 t3) {
    const float d1 = Cross(t2 - t1, p - t1), d2 = Cross(t3 - t2, p - t2), d3 = Cross(t1 - t3, p - t3);
    const bool negative = d1 < 0.0f || d2 < 0.0f || d3 < 0.0f;
    const bool positive = d1 > 0.0f || d2 > 0.0f || d3 > 0.0f;
    return !(negative && positive);
}

void LiquidFilm::Add(glm::vec2 at, float radius, float amount_mm, glm::vec2 velocity) {
    // A NaN in one cell would spread through the flow to the whole film.
    if (!Finite(at) || !Finite(velocity) || !std::isfinite(radius) || std::isnan(amount_mm)) return;
    const float r = radius > 2.0f ? 2.0f : std::max(radius, cell / 2.0f);
    // Millimetres become metres. An infinite amount passes the check above and is clamped to 50 mm
    // here, while a negative one becomes 0 and ends the call.
    const float a = std::clamp(amount_mm, 0.0f, 50.0f) * 0.001f;
    if (!(a > 0.0f)) return;
    const float speed = glm::length(velocity);
    const bool moving = speed > 1e-4f;
    // A drop at rest has no direction to divide out, so it takes +y; its stretch is then
    // practically 1 and the choice hardly shows.
    const glm::vec2 dir = moving ? velocity / speed : glm::vec2(0.0f, 1.0f);
    const glm::vec2 perp(-dir.y, dir.x);
    const float stretch = 1.0f + std::min(1.6f, 0.12f * speed);

    Touched touched;
    // The drop keeps the old state as the seed of its rim and the state moves on at once, so the
    // next pour gets another rim.
    const uint32_t seed = random_state;
    random_state = Hash32(random_state + kGolden);
    Splat(at + (stretch - 1.0f) * r * 0.4f * dir, r, a, stretch, seed, dir, perp, touched);
    if (moving) {
        // A speed of 5 gives 3 + 7 = 10 satellites; the cap of 18 is reached at a speed of 10.
        const int32_t satellites = std::min(18, 3 + static_cast<int32_t>(std::floor(1.5f * speed)));
        for (int32_t i = 0; i < satellites; ++i) {
            const uint32_t j0 = Hash32(random_state + kGolden), j1 = Hash32(j0 + kGolden);
            const uint32_t j2 = Hash32(j1 + kGolden), j3 = Hash32(j2 + kGolden);
            random_state = j3;
            const float k = Unit(j0);
            // One random k sets both distance and character: from 1.1 to 3.9 stretched radii
            // ahead, with the farther satellites scattered wider, drawn longer and on the whole
            // smaller.
            const float along = (2.8f * k + 1.1f) * r * stretch;
            const float across = (2.0f * Unit(j1) - 1.0f) * r * (0.8f * k + 0.4f);
            const float satellite_r = std::max(0.7f * cell, r * (0.07f + 0.22f * Unit(j2) * (1.0f - 0.5f * k)));
            Splat(at + along * dir + across * perp, satellite_r, (0.5f * Unit(j3) + 0.5f) * a, 1.0f + 0.6f * k, j2,
                  dir, perp, touched);
        }
    }
    // The margin of one cell also takes in a neighbouring tile when the drop ends at its edge;
    // RefreshTiles clips the box to the grid.
    if (touched.Any()) RefreshTiles(touched.x0 - 1, touched.y0 - 1, touched.x1 + 1, touched.y1 + 1);
}

// One drop: an ellipse stretched `stretch` times along dir with a rounded profile and a rim made
// ragged by noise taken along the direction from its centre.
void LiquidFilm::Splat(glm::vec2 c, float radius, float amount, float stretch, uint32_t seed, glm::vec2 dir,
                       glm::vec2 perp, Touched& touched) {
    const glm::vec2 o = GridOrigin();
    // The two noises widen the rim by at most 0.125 + 0.07 = 0.195 of the radius, so a factor of
    // 1.3 covers the whole drop.
    const float reach = 1.3f * radius * stretch + cell;
    // The clamp comes before the cast to an integer, which is undefined for values out of range. A
    // drop far off the patch ends with its first index past its last, and the loops do nothing.
    auto grid = [this](float v) { return std::clamp(v / cell, -1.0f, 1e7f); };
    const int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(grid(c.x - reach - o.x))));
    const int32_t x1 = std::min(nx - 1, static_cast<int32_t>(std::ceil(grid(c.x + reach - o.x))));
    const int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(grid(c.y - reach - o.y))));
    const int32_t y1 = std::min(ny - 1, static_cast<int32_t>(std::ceil(grid(c.y + reach - o.y))));
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            const glm::vec2 q = CellCentre(x, y) - c;
            const float u = glm::dot(q, dir) / stretch, v = glm::dot(q, perp);
            const float d2 = u * u + v * v;
            // The small term avoids 0 / 0 at the drop's centre. Dividing by l leaves a pure
            // direction, so the rim depends on the angle alone.
            const float l = std::sqrt(d2) + 1e-9f;
            const float rim = radius * (1.0f + 0.25f * (ValueNoise2(1.6f * u / l + 7.0f, 1.6f * v / l + 7.0f, seed) - 0.5f) +
                                        0.14f * (ValueNoise2(4.5f * u / l + 3.0f, 4.5f * v / l + 3.0f, seed + 1u) - 0.5f));
            const float w = 1.0f - d2 / (rim * rim);
            // Skipping these cells also keeps pow from a negative base, which would give NaN.
            // Halfway to the rim w is 0.75 and the cell gets about 0.82 of the amount.
            if (w <= 0.0f) continue;
            h[static_cast<size_t>(Index(x, y))] += std::pow(w, 0.7f) * amount;
            touched.Add(x, y);
        }
    }
}

// Shares an amount among the four nearest cells by bilinear weights; whole numbers in gx and gy
// are cell centres. At (2.25, 5.5) the weights are 0.375, 0.125, 0.375 and 0.125. The tile records
// are not touched, so the caller has to refresh them.
void LiquidFilm::DepositAt(float gx, float gy, float liquid, float residue_amount, bool moving) {
    if (!std::isfinite(gx) || !std::isfinite(gy) || std::abs(gx) > 1e7f || std::abs(gy) > 1e7f) return;
    const int32_t i = static_cast<int32_t>(std::floor(gx)), j = static_cast<int32_t>(std::floor(gy));
    const float fx = gx - static_cast<float>(i), fy = gy - static_cast<float>(j);
    const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const int32_t xs[4] = {i, i + 1, i, i + 1}, ys[4] = {j, j, j + 1, j + 1};
    for (int k = 0; k < 4; ++k) {
        if (xs[k] < 0 || ys[k] < 0 || xs[k] >= nx || ys[k] >= ny) continue;  // lost off the patch
        const size_t at = static_cast<size_t>(Index(xs[k], ys[k]));
        h[at] += weights[k] * liquid;
        residue[at] += weights[k] * residue_amount;
        // Update raises the counter at its end, so a stamp set between updates matches during the
        // next one, and FaceFlux lets nothing flow out of the cell for that frame.
        if (moving && weights[k] > 0.0f) stamp[at] = frame_counter;
    }
}

} // namespace kx
