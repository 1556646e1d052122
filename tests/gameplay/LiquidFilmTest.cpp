// The liquid film's simulation: its grid and parameter clamps, the flow under gravity and by
// pressure, draining, drying, sleeping and the frame counter.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "gameplay/LiquidFilm.h"
#include "gameplay/LiquidFilmLanes.h"

namespace kx {
namespace {

constexpr glm::vec3 kDown{0.0f, -9.81f, 0.0f};   // a wall: gravity along the patch's -y
constexpr glm::vec3 kFlat{0.0f, 0.0f, -9.81f};   // lying flat: gravity along the normal

// A film of 3 mm cells whose liquid takes ages to dry, so that its volume stays.
LiquidFilmParams SmallFilm(float width = 0.096f, float height = 0.096f) {
    LiquidFilmParams p;
    p.size = {width, height};
    p.dry = 1e9f;
    return p;
}

double TotalLiquid(const LiquidFilm& film) {
    return std::accumulate(film.h.begin(), film.h.end(), 0.0);
}

// Liquid of `mm` thickness over the cell rectangle, with the tiles refreshed.
void Pour(LiquidFilm& film, int x0, int y0, int x1, int y1, float mm) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) film.h[static_cast<size_t>(film.Index(x, y))] = mm * 0.001f;
    film.RefreshTiles(x0, y0, x1, y1);
}

// Liquid in the rows y0..y1, summed over the film's width.
double RowsLiquid(const LiquidFilm& film, int y0, int y1) {
    double sum = 0.0;
    for (int y = y0; y <= y1; ++y)
        for (int x = 0; x < film.nx; ++x) sum += film.h[static_cast<size_t>(film.Index(x, y))];
    return sum;
}

void Step(LiquidFilm& film, int frames, glm::vec3 g, float dt = 1.0f / 60.0f) {
    for (int i = 0; i < frames; ++i) film.Update(dt, g);
}

struct GridCase {
    glm::vec2 size;
    float cell;
    int nx, ny;
    float used_cell;
};

TEST(LiquidFilmGrid, SizeAndCellAreClampedAndRounded) {
    const GridCase cases[] = {
        {{0.75f, 0.5f}, 0.003f, 250, 167, 0.003f},    // the defaults
        {{0.001f, 0.001f}, 0.003f, 2, 2, 0.003f},     // below one cell: the smallest grid
        {{10.0f, 10.0f}, 0.003f, 1024, 1024, 0.003f}, // past the cap
        {{0.5f, 0.5f}, 1.0f, 10, 10, 0.05f},          // cell held to 5 cm
        {{0.01f, 0.0101f}, 0.0001f, 20, 20, 0.0005f},   // and to half a millimetre
        {{0.0045f, 0.0075f}, 0.003f, 2, 3, 0.003f},   // halves round away from zero
        {{NAN, INFINITY}, NAN, 2, 2, 0.003f},         // nonsense falls back, never a broken grid
    };
    for (const GridCase& c : cases) {
        LiquidFilmParams p;
        p.size = c.size;
        p.cell = c.cell;
        const LiquidFilm film(p, false);
        SCOPED_TRACE(testing::Message() << "size " << c.size.x << " x " << c.size.y << ", cell " << c.cell);
        EXPECT_EQ(film.nx, c.nx);
        EXPECT_EQ(film.ny, c.ny);
        EXPECT_FLOAT_EQ(film.cell, c.used_cell);
        EXPECT_EQ(film.tiles_x, (c.nx + 15) / 16);
        EXPECT_EQ(film.tiles_y, (c.ny + 15) / 16);
        EXPECT_EQ(film.h.size(), static_cast<size_t>(c.nx * c.ny));
    }
}

TEST(LiquidFilmGrid, MaterialTermsFollowTheirClamps) {
    LiquidFilmParams p = SmallFilm();
    p.color = {1.0f, 1.0f, 1.0f};
    p.viscosity = 0.0f;
    p.stick = -3.0f;
    const LiquidFilm clear(p, false);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(clear.absorption[c], -std::log(0.9999f) * 4.0f, 1e-6f);
    EXPECT_FLOAT_EQ(clear.viscosity, 0.01e-6f);
    EXPECT_FLOAT_EQ(clear.stick_thickness, 1e-6f);

    p.absorb = {0.5f, 2.0f, 3.0f};
    const LiquidFilm given(p, false);
    EXPECT_EQ(given.absorption, glm::vec3(0.5f, 2.0f, 3.0f));
    EXPECT_NEAR(given.dry_absorption.x, -std::log(0.55f) / 0.05f, 1e-4f);
}

TEST(LiquidFilmGrid, RestThicknessVariesWithinItsBandAndTheSeed) {
    LiquidFilmParams p = SmallFilm();
    const LiquidFilm one(p, false);
    p.seed = 7;
    const LiquidFilm seven(p, false);
    float low = 1.0f, high = 0.0f;
    for (float rest : one.pin) {
        low = std::min(low, rest / one.stick_thickness);
        high = std::max(high, rest / one.stick_thickness);
    }
    EXPECT_GE(low, 0.3f);
    EXPECT_LE(high, 1.7f);
    EXPECT_GT(high - low, 0.3f);  // it does vary
    EXPECT_NE(one.pin, seven.pin);
    EXPECT_NE(one.random_state, seven.random_state);
    EXPECT_EQ(LiquidFilm(SmallFilm(), false).pin, one.pin);  // and is the same for the same seed
}

TEST(LiquidFilmNoise, ValuesStayInRangeAndJoinUpBetweenLatticePoints) {
    for (uint32_t seed : {0u, 1u, 12345u}) {
        for (float x = -20.0f; x < 20.0f; x += 0.37f) {
            const float a = LiquidFilm::ValueNoise1(x, seed);
            const float b = LiquidFilm::ValueNoise2(x, 0.5f * x + 3.0f, seed);
            EXPECT_GE(a, 0.0f);
            EXPECT_LE(a, 1.0f);
            EXPECT_GE(b, 0.0f);
            EXPECT_LE(b, 1.0f);
            // Continuous: a tiny step changes little.
            EXPECT_NEAR(LiquidFilm::ValueNoise1(x + 1e-4f, seed), a, 1e-3f);
            EXPECT_NEAR(LiquidFilm::ValueNoise2(x + 1e-4f, 0.5f * x + 3.0f, seed), b, 1e-3f);
        }
    }
    EXPECT_NE(LiquidFilm::ValueNoise1(0.5f, 1), LiquidFilm::ValueNoise1(0.5f, 2));
}

TEST(LiquidFilmFlow, AFilmAtRestNeverMovesAndSleeps) {
    LiquidFilm film(SmallFilm(), false);
    for (size_t i = 0; i < film.h.size(); ++i) film.h[i] = film.pin[i] * 0.99f;
    film.RefreshTiles(0, 0, film.nx - 1, film.ny - 1);
    const std::vector<float> before = film.h;
    Step(film, 30, kDown);
    EXPECT_TRUE(film.asleep);
    EXPECT_EQ(film.substeps, 0);
    EXPECT_EQ(film.active_tiles, 0);
    EXPECT_EQ(film.h, before);
}

TEST(LiquidFilmFlow, OnAWallTheLiquidRunsDownAndKeepsItsVolume) {
    LiquidFilm film(SmallFilm(0.096f, 0.192f), false);  // 32 x 64 cells
    Pour(film, 12, 44, 19, 51, 1.5f);
    const double total = TotalLiquid(film);
    const double below_before = RowsLiquid(film, 0, 43);
    Step(film, 60, kDown);
    EXPECT_GT(RowsLiquid(film, 0, 43), below_before + 0.05 * total);
    EXPECT_NEAR(TotalLiquid(film), total, 1e-4 * total);  // nothing reached an edge yet
    EXPECT_GE(film.substeps, 1);
    EXPECT_LE(film.substeps, LiquidFilm::kMaxSubsteps);
    EXPECT_GT(film.active_tiles, 0);
    EXPECT_FALSE(film.asleep);
    for (float v : film.h) ASSERT_GE(v, 0.0f);
}

TEST(LiquidFilmFlow, AFlatFilmSpreadsByPressureAloneAndEvenly) {
    LiquidFilm film(SmallFilm(), false);  // 32 x 32 cells
    Pour(film, 14, 14, 17, 17, 2.0f);
    const double total = TotalLiquid(film);
    Step(film, 90, kFlat);
    EXPECT_LT(film.h[static_cast<size_t>(film.Index(15, 15))], 0.0018f);  // the heap sank
    EXPECT_GT(film.h[static_cast<size_t>(film.Index(12, 15))], 0.0f);     // and spread out
    EXPECT_NEAR(TotalLiquid(film), total, 1e-4 * total);
    // No direction is favoured: the liquid's centre stays where it was poured.
    double mx = 0.0, my = 0.0;
    for (int y = 0; y < film.ny; ++y)
        for (int x = 0; x < film.nx; ++x) {
            const double v = film.h[static_cast<size_t>(film.Index(x, y))];
            mx += v * (x + 0.5);
            my += v * (y + 0.5);
        }
    EXPECT_NEAR(mx / total, 16.0, 0.35);
    EXPECT_NEAR(my / total, 16.0, 0.35);
}

TEST(LiquidFilmFlow, OnlyTilesNextToMovingLiquidAreProcessed) {
    LiquidFilm film(SmallFilm(0.48f, 0.48f), false);  // 160 x 160 cells, 10 x 10 tiles
    Pour(film, 70, 70, 73, 73, 2.0f);                 // inside tile (4, 4)
    Step(film, 1, kDown);
    EXPECT_EQ(film.active_tiles, 9);
    // Far tiles were never touched: their faces keep no flux.
    EXPECT_EQ(film.flux_x[static_cast<size_t>(film.Index(5, 5))], 0.0f);
    EXPECT_EQ(film.tile_list.size(), 9u);
    for (int32_t t : film.tile_list) {
        EXPECT_LE(std::abs(t % 10 - 4), 1);
        EXPECT_LE(std::abs(t / 10 - 4), 1);
    }
}

struct LanesCase {
    const char* name;
    glm::vec3 gravity;
    float tension;
    bool wipe;  // a wipe's stamped heap and a fast splat on the way
};

// A 100 x 70 film poured over tiles off its border, run for 120 frames.
LiquidFilm RunForLanesCase(const LanesCase& c, bool lanes) {
    LiquidFilmParams p = SmallFilm(0.3f, 0.21f);
    p.tension = c.tension;
    p.dry = 20.0f;
    LiquidFilm film(p, false);
    film.lanes = lanes;
    film.Add({0.0f, 0.0f}, 0.05f, 4.0f, {0.0f, 0.0f});
    film.Add({0.08f, 0.04f}, 0.03f, 3.0f, {0.0f, 0.0f});
    for (int i = 0; i < 120; ++i) {
        if (c.wipe && i == 40) film.Wipe({-0.1f, -0.06f}, {0.1f, -0.06f}, {-0.1f, 0.01f}, {0.1f, 0.01f}, 0.2f);
        if (c.wipe && i == 41) film.Add({-0.06f, 0.05f}, 0.02f, 5.0f, {0.0f, -4.0f});
        film.Update(1.0f / 60.0f, c.gravity);
    }
    return film;
}

// The tiles off the grid's border run their loops as lanes, in either build; cell by cell they
// must come out the same to the last bit, or the two kinds of tile drift apart.
TEST(LiquidFilmLanes, InnerTilesGiveTheCellByCellResultsBitForBit) {
    const LanesCase cases[] = {
        {"flat, spreading", kFlat, 1.0f, false},
        {"on a wall, draining", kDown, 1.0f, false},
        {"tilted, without tension", {3.0f, -6.0f, -5.0f}, 0.0f, false},
        {"wiped and splashed", {0.0f, -4.0f, -8.0f}, 1.0f, true},
    };
    const bool builds[] = {false, true};  // AVX2 where there is one, then SSE
    for (const LanesCase& c : cases) {
        const LiquidFilm by_cell = RunForLanesCase(c, false);
        ASSERT_GT(by_cell.h[static_cast<size_t>(by_cell.Index(50, 35))], 0.0f) << c.name;  // an inner tile's cell
        for (bool sse : builds) {
            film_lanes::PreferSse(sse);
            const LiquidFilm by_lanes = RunForLanesCase(c, true);
            film_lanes::PreferSse(false);
            SCOPED_TRACE(std::string(c.name) + (sse ? ", SSE" : ", AVX2 if there"));
            EXPECT_EQ(by_lanes.h, by_cell.h);
            EXPECT_EQ(by_lanes.residue, by_cell.residue);
            EXPECT_EQ(by_lanes.tile_active, by_cell.tile_active);
            EXPECT_EQ(by_lanes.tile_max_thickness, by_cell.tile_max_thickness);
            EXPECT_EQ(by_lanes.tile_speed_term, by_cell.tile_speed_term);
        }
    }
}

struct DrainCase {
    const char* name;
    glm::vec3 gravity;
    int fill_y0, fill_y1;
    bool drains;
};

TEST(LiquidFilmFlow, LiquidDrainsOffTheEdgeGravityPullsTo) {
    const DrainCase cases[] = {
        {"bottom row, pulled down", kDown, 0, 3, true},
        {"top row, pulled up", -kDown, 28, 31, true},
        {"bottom row, pulled up", -kDown, 0, 3, false},
        {"top row, pulled down", kDown, 28, 31, false},
        {"lying flat", kFlat, 0, 3, false},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiquidFilm film(SmallFilm(), false);
        Pour(film, 10, c.fill_y0, 21, c.fill_y1, 1.5f);
        const double total = TotalLiquid(film);
        Step(film, 30, c.gravity);
        if (c.drains)
            EXPECT_LT(TotalLiquid(film), 0.9 * total);
        else
            EXPECT_NEAR(TotalLiquid(film), total, 1e-4 * total);
    }
}

TEST(LiquidFilmFlow, ALongFrameIsSimulatedAsAtMostFiftyMilliseconds) {
    LiquidFilm film(SmallFilm(), false);
    Pour(film, 10, 10, 21, 21, 3.0f);
    film.Update(5.0f, kDown);
    EXPECT_FLOAT_EQ(film.dry_timer, 0.05f);
    EXPECT_LE(film.substeps, LiquidFilm::kMaxSubsteps);
    film.Update(-1.0f, kDown);  // no time: no substeps
    EXPECT_EQ(film.substeps, 0);
    EXPECT_FLOAT_EQ(film.dry_timer, 0.05f);
}

TEST(LiquidFilmFlow, TheFrameCounterWrapsBeforeTheNeverStampedValue) {
    LiquidFilm film(SmallFilm(0.006f, 0.006f), false);
    bool reached_never = false;
    // It counts 0, 1, ..., 65534, then 0 again.
    for (int i = 0; i < 0xFFFF; ++i) {
        film.Update(0.0f, kDown);
        reached_never = reached_never || film.frame_counter == LiquidFilm::kNeverStamped;
        if (i == 0xFFFD) {
            EXPECT_EQ(film.frame_counter, 0xFFFE);
        }
    }
    EXPECT_FALSE(reached_never);
    EXPECT_EQ(film.frame_counter, 0);
    film.Update(0.0f, kDown);
    EXPECT_EQ(film.frame_counter, 1);
}

TEST(LiquidFilmDrying, LiquidTurnsIntoResidueOfItsSolids) {
    LiquidFilmParams p = SmallFilm();
    p.dry = 1.0f;
    p.solids = 0.5f;
    LiquidFilm film(p, false);
    // A layer at rest dries at stick / dry per second: 0.2 mm is gone within 1 s.
    for (size_t i = 0; i < film.h.size(); ++i) film.h[i] = std::min(0.0002f, film.pin[i]);
    film.RefreshTiles(0, 0, film.nx - 1, film.ny - 1);
    const double total = TotalLiquid(film);
    Step(film, 4, kDown, 0.05f);  // 0.2 s: not yet a drying step
    EXPECT_EQ(TotalLiquid(film), total);
    const std::vector<float> before = film.h;
    Step(film, 1, kDown, 0.05f);  // 0.25 s: each cell loses a quarter of the stick thickness
    double expected = 0.0;
    for (float v : before) expected += std::max(0.0f, v - 0.25f * film.stick_thickness);
    EXPECT_NEAR(TotalLiquid(film), expected, 1e-3 * total);
    Step(film, 40, kDown, 0.05f);
    EXPECT_EQ(TotalLiquid(film), 0.0);
    const double dried = std::accumulate(film.residue.begin(), film.residue.end(), 0.0);
    EXPECT_NEAR(dried, 0.5 * total, 1e-4 * total);
    EXPECT_TRUE(film.asleep);
}

TEST(LiquidFilmDrying, NothingDriesWithoutLiquidAndResidueStays) {
    LiquidFilm film(SmallFilm(), false);
    film.residue[5] = 1e-5f;
    film.RefreshTiles(0, 0, film.nx - 1, film.ny - 1);
    Step(film, 20, kDown, 0.05f);
    EXPECT_FLOAT_EQ(film.residue[5], 1e-5f);
    EXPECT_EQ(TotalLiquid(film), 0.0);
}

} // namespace
} // namespace kx
