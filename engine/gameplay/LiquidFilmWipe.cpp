// Wiping a film: a blade moved from one segment to the next scrapes the liquid and residue under
// it and in the area it swept, and lays what it took down again as a ragged heap just ahead of
// itself, spread along its length so that the heap adds up to what was taken.
#include <algorithm>
#include <cmath>
#include <vector>

#include "gameplay/LiquidFilm.h"

namespace kx {

// The blade of one wipe: its last segment a-b, its new one c-d and how it moved.
struct LiquidFilm::WipeBlade {
    glm::vec2 a, b, c, d;
    float length = 0.0f;
    glm::vec2 dir{0.0f}, perp{0.0f};
    bool still = false;
    float side = 1.0f;  // +1 when it moved toward +perp
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // the cells it may reach
    int32_t slots = 0;  // N: slot j gathers what it took near t = j cell
};

namespace {

int32_t RoundHalfAway(float v) { return static_cast<int32_t>(std::lround(v)); }

bool Finite(glm::vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::abs(v.x) < 1e4f && std::abs(v.y) < 1e4f; }

} // namespace

void LiquidFilm::Wipe(glm::vec2 a, glm::vec2 b, glm::vec2 c, glm::vec2 d, float keep) {
    if (!Finite(a) || !Finite(b) || !Finite(c) || !Finite(d)) return;
    WipeBlade blade{a, b, c, d};
    blade.length = glm::length(d - c);
    if (blade.length < 1e-4f) return;
    const float keep_share = std::clamp(std::isfinite(keep) ? keep : 0.0f, 0.0f, 1.0f);
    blade.dir = (d - c) / blade.length;
    blade.perp = glm::vec2(-blade.dir.y, blade.dir.x);
    blade.still = std::max(glm::length(d - b), glm::length(c - a)) < 0.05f * cell;
    blade.side = glm::dot((c + d) * 0.5f - (a + b) * 0.5f, blade.perp) >= 0.0f ? 1.0f : -1.0f;
    if (!BladeBox(blade)) return;
    blade.slots = static_cast<int32_t>(std::ceil(blade.length / cell));

    std::vector<float> taken_liquid(static_cast<size_t>(blade.slots) + 1, 0.0f);
    std::vector<float> taken_residue(taken_liquid.size(), 0.0f);
    ScrapeUnderBlade(blade, keep_share, taken_liquid, taken_residue);
    HeapAheadOfBlade(blade, taken_liquid, taken_residue);
    RefreshTiles(blade.x0 - 3, blade.y0 - 3, blade.x1 + 3, blade.y1 + 3);
}

bool LiquidFilm::BladeBox(WipeBlade& blade) const {
    const glm::vec2 o = GridOrigin();
    const float lo_x = std::min({blade.a.x, blade.b.x, blade.c.x, blade.d.x});
    const float hi_x = std::max({blade.a.x, blade.b.x, blade.c.x, blade.d.x});
    const float lo_y = std::min({blade.a.y, blade.b.y, blade.c.y, blade.d.y});
    const float hi_y = std::max({blade.a.y, blade.b.y, blade.c.y, blade.d.y});
    auto low = [this](float v, float origin) {
        return static_cast<int32_t>(std::floor(std::clamp((v - origin) / cell - 0.5f, -1e6f, 1e6f))) - 1;
    };
    auto high = [this](float v, float origin) {
        return static_cast<int32_t>(std::ceil(std::clamp((v - origin) / cell - 0.5f, -1e6f, 1e6f))) + 1;
    };
    blade.x0 = std::max(0, low(lo_x, o.x));
    blade.x1 = std::min(nx - 1, high(hi_x, o.x));
    blade.y0 = std::max(0, low(lo_y, o.y));
    blade.y1 = std::min(ny - 1, high(hi_y, o.y));
    return blade.x0 <= blade.x1 && blade.y0 <= blade.y1;
}

// Whether a cell centre is under the blade's new segment or, for a blade that moved, in the area
// swept from a-b to c-d (however the quadrilateral is shaped).
bool LiquidFilm::BladeCovers(const WipeBlade& blade, glm::vec2 p, float t, float n) const {
    if (std::abs(n) <= 0.5f * cell && t >= -0.5f * cell && t <= blade.length + 0.5f * cell) return true;
    if (blade.still) return false;
    return PointInTriangle(p, blade.a, blade.b, blade.d) || PointInTriangle(p, blade.a, blade.d, blade.c) ||
           PointInTriangle(p, blade.a, blade.b, blade.c) || PointInTriangle(p, blade.b, blade.d, blade.c);
}

void LiquidFilm::ScrapeUnderBlade(const WipeBlade& blade, float keep, std::vector<float>& taken_liquid,
                                  std::vector<float>& taken_residue) {
    const float scale = std::max(0.006f, 3.0f * cell);
    for (int32_t y = blade.y0; y <= blade.y1; ++y) {
        for (int32_t x = blade.x0; x <= blade.x1; ++x) {
            const glm::vec2 p = CellCentre(x, y);
            const float t = glm::dot(p - blade.c, blade.dir), n = glm::dot(p - blade.c, blade.perp);
            if (!BladeCovers(blade, p, t, n)) continue;
            const float along = std::clamp(t, 0.0f, blade.length);
            // How unevenly the blade's edge presses along its length.
            const float z = 0.55f * ValueNoise1(along / (1.7f * scale) + noise_offset, 11) +
                            0.25f * ValueNoise1(along / scale + noise_offset, 23) +
                            0.2f * ValueNoise1(along / 0.02f + noise_offset, 37);
            const float press = 3.2f * z * z * z + 0.1f;
            const size_t slot = static_cast<size_t>(std::clamp(RoundHalfAway(along / cell), 0, blade.slots));
            const size_t i = static_cast<size_t>(Index(x, y));
            const float left = std::min(h[i], 2.0f * press * keep * stick_thickness);
            taken_liquid[slot] += h[i] - left;
            h[i] = left;
            const float scraped = residue[i] * std::clamp(0.45f - 0.2f * press, 0.0f, 0.6f);
            taken_residue[slot] += scraped;
            residue[i] -= scraped;
        }
    }
}

// Spreads what was taken along the blade by noisy weights (keeping the sum) and deposits it
// 1.25 cells ahead of a moving blade, or on its own line for a still one.
void LiquidFilm::HeapAheadOfBlade(const WipeBlade& blade, const std::vector<float>& taken_liquid,
                                  const std::vector<float>& taken_residue) {
    const int32_t n = blade.slots;
    auto slot_t = [&](int32_t j) { return std::min(blade.length, static_cast<float>(j) * cell); };
    std::vector<float> weight(static_cast<size_t>(n) + 1);
    for (int32_t j = 0; j <= n; ++j)
        weight[static_cast<size_t>(j)] = 1.5f * (0.7f * ValueNoise1(slot_t(j) / (3.7f * cell) + noise_offset, 101) +
                                                 0.3f * ValueNoise1(slot_t(j) / (1.6f * cell) + noise_offset, 108)) +
                                         0.25f;
    std::vector<float> heap(weight.size());
    double taken_sum = 0.0, heap_sum = 0.0;
    for (int32_t j = 0; j <= n; ++j) {
        float near_taken = 0.0f, near_weight = 0.0f;
        for (int32_t i = std::max(0, j - 4); i <= std::min(n, j + 4); ++i) {
            near_taken += taken_liquid[static_cast<size_t>(i)];
            near_weight += weight[static_cast<size_t>(i)];
        }
        heap[static_cast<size_t>(j)] = 0.5f * near_taken * weight[static_cast<size_t>(j)] / std::max(1e-6f, near_weight) +
                                       0.5f * taken_liquid[static_cast<size_t>(j)];
        taken_sum += taken_liquid[static_cast<size_t>(j)];
        heap_sum += heap[static_cast<size_t>(j)];
    }
    const float ratio = heap_sum > 0.0 ? static_cast<float>(taken_sum / heap_sum) : 1.0f;
    const float push = blade.still ? 0.0f : blade.side * 1.25f * cell;
    const glm::vec2 o = GridOrigin();
    for (int32_t j = 0; j <= n; ++j) {
        const size_t s = static_cast<size_t>(j);
        if (!(heap[s] > 0.0f) && !(taken_residue[s] > 0.0f)) continue;
        const float n1 = slot_t(j) / (3.7f * cell) + noise_offset, n2 = slot_t(j) / (1.6f * cell) + noise_offset;
        const float across = 1.8f * cell * (0.7f * ValueNoise1(n1, 211) + 0.3f * ValueNoise1(n2, 218) - 0.5f) + push;
        const float along = std::clamp(slot_t(j) + 0.6f * cell * (0.7f * ValueNoise1(n1, 307) + 0.3f * ValueNoise1(n2, 314) - 0.5f),
                                       0.0f, blade.length);
        const glm::vec2 q = blade.c + along * blade.dir + across * blade.perp;
        DepositAt((q.x - o.x) / cell - 0.5f, (q.y - o.y) / cell - 0.5f, heap[s] * ratio, taken_residue[s], !blade.still);
    }
}

} // namespace kx
