// Pouring drops onto a liquid film and wiping it with a blade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "gameplay/LiquidFilm.h"

namespace kx {
namespace {

// 0.3 m x 0.3 m of 3 mm cells (100 x 100), drying too slowly to matter.
LiquidFilm MakeFilm() {
    LiquidFilmParams p;
    p.size = {0.3f, 0.3f};
    p.dry = 1e9f;
    return LiquidFilm(p, false);
}

double Total(const std::vector<float>& layer) { return std::accumulate(layer.begin(), layer.end(), 0.0); }

float Peak(const LiquidFilm& film) { return *std::max_element(film.h.begin(), film.h.end()); }

uint32_t AdvancedState(uint32_t state, int steps) {
    for (int i = 0; i < steps; ++i) state = LiquidFilm::Hash32(state + 0x9E3779B9u);
    return state;
}

TEST(LiquidFilmPour, ADropWithNothingInItChangesNothingAndDrawsNoNumber) {
    for (float amount : {0.0f, -3.0f}) {
        LiquidFilm film = MakeFilm();
        const uint32_t state = film.random_state;
        film.Add({0.0f, 0.0f}, 0.02f, amount, {1.0f, 0.0f});
        EXPECT_EQ(film.random_state, state);
        EXPECT_EQ(Total(film.h), 0.0);
        EXPECT_TRUE(film.asleep);
    }
}

TEST(LiquidFilmPour, AStillDropIsOneRoundHeapOfTheAmountWithARaggedRim) {
    LiquidFilm film = MakeFilm();
    const uint32_t state = film.random_state;
    film.Add({0.0015f, 0.0015f}, 0.02f, 2.0f, {0.0f, 0.0f});  // on the centre of cell (50, 50)
    EXPECT_EQ(film.random_state, AdvancedState(state, 1));  // the drop's seed only: no satellites
    EXPECT_NEAR(Peak(film), 0.002f, 1e-7f);
    EXPECT_NEAR(film.h[static_cast<size_t>(film.Index(50, 50))], 0.002f, 1e-7f);
    // Nothing beyond the rim's reach (1.3 r), something within 0.8 r all round.
    for (int y = 0; y < film.ny; ++y)
        for (int x = 0; x < film.nx; ++x) {
            const float d = glm::length(glm::vec2(x - 50, y - 50)) * 0.003f;
            const float v = film.h[static_cast<size_t>(film.Index(x, y))];
            if (d > 1.3f * 0.02f) {
                ASSERT_EQ(v, 0.0f);
            } else if (d < 0.8f * 0.02f) {
                ASSERT_GT(v, 0.0f);
            }
        }
    EXPECT_FALSE(film.asleep);

    // The same drop again has another rim: the seed moved on.
    const std::vector<float> first = film.h;
    film.Clear();
    film.Add({0.0015f, 0.0015f}, 0.02f, 2.0f, {0.0f, 0.0f});
    EXPECT_NE(film.h, first);
    EXPECT_NEAR(Peak(film), 0.002f, 1e-7f);
}

struct DropLimitCase {
    const char* name;
    float radius, amount_mm;
    float peak_m;
    int min_cells, max_cells;
};

TEST(LiquidFilmPour, DropsAreHeldToFiftyMillimetresAndRadiiFromHalfACellToTwoMetres) {
    const DropLimitCase cases[] = {
        {"too much liquid", 0.02f, 80.0f, 0.05f, 100, 10000},
        {"a pin prick", 0.0f, 1.0f, 0.001f, 1, 1},         // half a cell: only the cell under it
        {"wider than the film", 50.0f, 1.0f, 0.001f, 10000, 10000},
    };
    for (const DropLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiquidFilm film = MakeFilm();
        film.Add({0.0015f, 0.0015f}, c.radius, c.amount_mm, {0.0f, 0.0f});
        EXPECT_NEAR(Peak(film), c.peak_m, 1e-6f);
        const auto wet = std::count_if(film.h.begin(), film.h.end(), [](float v) { return v > 0.0f; });
        EXPECT_GE(wet, c.min_cells);
        EXPECT_LE(wet, c.max_cells);
    }
}

TEST(LiquidFilmPour, AFastDropSplashesNineSatellitesAheadOfIt) {
    LiquidFilm film = MakeFilm();
    const uint32_t state = film.random_state;
    const float r = 0.01f;
    film.Add({-0.1f, 0.0f}, r, 2.0f, {4.0f, 0.0f});  // 4 m/s along +x
    // One number for the drop, four for each of min(18, 3 + 6) satellites.
    EXPECT_EQ(film.random_state, AdvancedState(state, 1 + 9 * 4));
    // Stretched 1.48 times and moved ahead by 0.48 * 0.4 r; satellites land from 1.1 to 3.9 r k ahead.
    double behind = 0.0, ahead = 0.0;
    for (int y = 0; y < film.ny; ++y)
        for (int x = 0; x < film.nx; ++x) {
            const float cx = (static_cast<float>(x) + 0.5f) * 0.003f - 0.15f;
            const double v = film.h[static_cast<size_t>(film.Index(x, y))];
            if (cx < -0.1f - 1.3f * r * 1.48f) behind += v;
            if (cx > -0.1f + 2.0f * r * 1.48f) ahead += v;
        }
    EXPECT_EQ(behind, 0.0);
    EXPECT_GT(ahead, 0.0);
    // Across the flight the splash is no wider than the main drop's rim and the satellites' scatter.
    for (int y = 0; y < film.ny; ++y) {
        const float cy = (static_cast<float>(y) + 0.5f) * 0.003f - 0.15f;
        if (std::abs(cy) <= 1.3f * r * 1.2f + 0.006f) continue;
        for (int x = 0; x < film.nx; ++x) ASSERT_EQ(film.h[static_cast<size_t>(film.Index(x, y))], 0.0f);
    }
}

TEST(LiquidFilmPour, NonFiniteInputPoursNothing) {
    LiquidFilm film = MakeFilm();
    film.Add({NAN, 0.0f}, 0.02f, 2.0f, {0.0f, 0.0f});
    film.Add({0.0f, 0.0f}, INFINITY, 2.0f, {0.0f, 0.0f});
    film.Add({0.0f, 0.0f}, 0.02f, NAN, {0.0f, 0.0f});
    film.Add({0.0f, 0.0f}, 0.02f, 2.0f, {0.0f, NAN});
    film.Add({1e30f, -1e30f}, 0.02f, 2.0f, {0.0f, 0.0f});  // far off the film: lost
    EXPECT_EQ(Total(film.h), 0.0);
    film.Wipe({NAN, 0.0f}, {0.0f, 0.1f}, {0.0f, 0.0f}, {0.0f, 0.1f}, 0.0f);
    for (float v : film.h) ASSERT_TRUE(std::isfinite(v));
}

struct TriangleCase {
    glm::vec2 p;
    bool inside;
};

TEST(LiquidFilmPour, PointInTriangleCountsItsEdges) {
    const glm::vec2 a{0.0f, 0.0f}, b{1.0f, 0.0f}, c{0.0f, 1.0f};
    const TriangleCase cases[] = {
        {{0.2f, 0.2f}, true}, {{0.5f, 0.5f}, true},   // inside, on the long edge
        {{0.0f, 0.5f}, true}, {{0.0f, 0.0f}, true},   // on an edge, on a corner
        {{0.6f, 0.6f}, false}, {{-0.1f, 0.2f}, false}, {{0.5f, -0.01f}, false},
    };
    for (const TriangleCase& c2 : cases) {
        EXPECT_EQ(LiquidFilm::PointInTriangle(c2.p, a, b, c), c2.inside) << c2.p.x << ", " << c2.p.y;
        EXPECT_EQ(LiquidFilm::PointInTriangle(c2.p, a, c, b), c2.inside) << "wound the other way";
    }
}

// A film with a layer of `mm` over the columns x0..x1 (all rows).
LiquidFilm WetFilm(float mm, float residue_mm = 0.0f) {
    LiquidFilm film = MakeFilm();
    for (int y = 0; y < film.ny; ++y)
        for (int x = 20; x < 80; ++x) {
            film.h[static_cast<size_t>(film.Index(x, y))] = mm * 0.001f;
            film.residue[static_cast<size_t>(film.Index(x, y))] = residue_mm * 0.001f;
        }
    film.RefreshTiles(0, 0, film.nx - 1, film.ny - 1);
    return film;
}

// Liquid in cells whose centres lie between x = from and x = to (metres).
double LiquidBetween(const LiquidFilm& film, float from, float to) {
    double sum = 0.0;
    for (int y = 0; y < film.ny; ++y)
        for (int x = 0; x < film.nx; ++x) {
            const float cx = (static_cast<float>(x) + 0.5f) * film.cell - 0.15f;
            if (cx >= from && cx <= to) sum += film.h[static_cast<size_t>(film.Index(x, y))];
        }
    return sum;
}

TEST(LiquidFilmWipe, ABladeWithKeepZeroPushesAllItTookAheadOfIt) {
    LiquidFilm film = WetFilm(1.0f);
    const double total = Total(film.h);
    // A vertical blade from y = -0.06 to 0.06 moved from x = -0.03 to x = 0 (toward +x).
    film.Wipe({-0.03f, -0.06f}, {-0.03f, 0.06f}, {0.0f, -0.06f}, {0.0f, 0.06f}, 0.0f);
    EXPECT_NEAR(Total(film.h), total, 1e-5 * total);
    // Where it swept (rows inside its length) no liquid is left; the heap lies just ahead.
    double swept = 0.0, heap = 0.0;
    for (int y = 32; y <= 67; ++y)
        for (int x = 0; x < film.nx; ++x) {
            const float cx = (static_cast<float>(x) + 0.5f) * film.cell - 0.15f;
            const float v = film.h[static_cast<size_t>(film.Index(x, y))];
            if (cx > -0.03f && cx < -0.0015f) swept += v;
            if (cx > 0.0015f && cx < 0.0015f + 3.0f * film.cell) heap += v;
        }
    EXPECT_EQ(swept, 0.0);
    EXPECT_GT(heap, 36 * 3 * 0.001 * 1.5);  // far more than the layer held there
    // The heap is stamped for the rest of the frame, and only the heap.
    int stamped = 0;
    for (uint16_t s : film.stamp) stamped += s == film.frame_counter;
    EXPECT_GT(stamped, 0);
    EXPECT_LT(stamped, 36 * 6);
}

TEST(LiquidFilmWipe, KeepIsClampedAndLeavesAtMostTwiceItsShareOfTheStick) {
    const float keeps[] = {-1.0f, 0.0f, 0.5f, 1.0f, 7.0f};
    std::vector<double> left;
    for (float keep : keeps) {
        LiquidFilm film = WetFilm(2.0f);
        film.Wipe({0.0f, -0.06f}, {0.0f, 0.06f}, {0.0f, -0.06f}, {0.0f, 0.06f}, keep);  // still
        const float under = film.h[static_cast<size_t>(film.Index(50, 50))];
        if (keep <= 0.0f) {
            EXPECT_LT(under, 0.002f);  // only what the heap put back on the line
        }
        double line = 0.0;
        for (int y = 35; y <= 64; ++y) line += film.h[static_cast<size_t>(film.Index(49, y))];
        left.push_back(line);
        EXPECT_LE(film.h[static_cast<size_t>(film.Index(49, 10))], 0.002f + 1e-9f) << "outside the blade: untouched";
    }
    EXPECT_EQ(left[0], left[1]);  // below 0 counts as 0
    EXPECT_EQ(left[3], left[4]);  // above 1 counts as 1
}

TEST(LiquidFilmWipe, AStillBladeWipesOnlyUnderItselfAndStampsNothing) {
    LiquidFilm film = WetFilm(1.0f);
    const double total = Total(film.h);
    const float tiny = 0.01f * film.cell;  // both ends moved less than 5 % of a cell
    film.Wipe({0.0f, -0.06f}, {0.0f, 0.06f}, {tiny, -0.06f}, {tiny, 0.06f}, 0.0f);
    EXPECT_NEAR(Total(film.h), total, 1e-5 * total);
    for (uint16_t s : film.stamp) ASSERT_EQ(s, LiquidFilm::kNeverStamped);
    // Everything it took was piled on its own line: cells two away are untouched.
    for (int y = 0; y < film.ny; ++y) {
        EXPECT_FLOAT_EQ(film.h[static_cast<size_t>(film.Index(46, y))], 0.001f);
        EXPECT_FLOAT_EQ(film.h[static_cast<size_t>(film.Index(53, y))], 0.001f);
    }
    EXPECT_NEAR(LiquidBetween(film, -0.006f, 0.006f), LiquidBetween(WetFilm(1.0f), -0.006f, 0.006f), 1e-5 * total);
}

TEST(LiquidFilmWipe, ResidueLosesAtMostFortyThreePercentAPass) {
    LiquidFilm film = WetFilm(0.0f, 0.1f);
    const std::vector<float> before = film.residue;
    const double total_before = Total(before);
    film.Wipe({-0.03f, -0.06f}, {-0.03f, 0.06f}, {0.0f, -0.06f}, {0.0f, 0.06f}, 0.0f);
    // In the swept area, away from the heap ahead, each cell keeps 0.55 + 0.2 f of its residue
    // (f at least 0.1), and the uneven blade takes more in some places than in others.
    float least = 1.0f, most = 0.0f;
    for (int y = 32; y <= 67; ++y)
        for (int x = 41; x <= 47; ++x) {
            const size_t i = static_cast<size_t>(film.Index(x, y));
            least = std::min(least, film.residue[i] / before[i]);
            most = std::max(most, film.residue[i] / before[i]);
        }
    EXPECT_GE(least, 0.57f - 1e-5f);
    EXPECT_LT(least, 0.99f);
    EXPECT_GT(most - least, 0.01f);
    EXPECT_NEAR(Total(film.residue), total_before, 1e-4 * total_before);  // deposited again ahead
}

TEST(LiquidFilmWipe, ABladeShorterThanATenthOfAMillimetreDoesNothing) {
    LiquidFilm film = WetFilm(1.0f, 0.1f);
    const std::vector<float> h = film.h, residue = film.residue;
    film.Wipe({-0.03f, 0.0f}, {-0.03f, 0.00005f}, {0.0f, 0.0f}, {0.0f, 0.00005f}, 0.0f);
    EXPECT_EQ(film.h, h);
    EXPECT_EQ(film.residue, residue);
}

TEST(LiquidFilmWipe, AWipedHeapStaysPutForTheRestOfTheFrame) {
    LiquidFilm film = WetFilm(3.0f);
    film.Wipe({-0.03f, -0.06f}, {-0.03f, 0.06f}, {0.0f, -0.06f}, {0.0f, 0.06f}, 0.0f);
    const std::vector<float> heaped = film.h;
    // The update's substeps run with the stamps of this frame: stamped cells send nothing out.
    std::vector<size_t> stamped;
    for (size_t i = 0; i < film.stamp.size(); ++i)
        if (film.stamp[i] == film.frame_counter) stamped.push_back(i);
    ASSERT_FALSE(stamped.empty());
    film.Update(1.0f / 60.0f, {0.0f, 0.0f, -9.81f});
    for (size_t i : stamped) EXPECT_GE(film.h[i], heaped[i] - 1e-9f) << i;
}

} // namespace
} // namespace kx
