// The probe volume's planning on the CPU: the layout chosen for a level, the kept box, scrolling
// with one cell of slack, the work list's probes, clears and refreshes, and the budget.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "render/Ddgi.h"

namespace kx {
namespace {

// One unpacked item of the work list: either a clear or a trace of the probe, with the visits it
// had before.
struct Entry {
    int32_t probe;
    int32_t visits;
    bool clear;
};

// Reads only the first list_entries items; the vector's length is kept a multiple of four and may
// be longer.
std::vector<Entry> Entries(const DdgiVolume& v) {
    std::vector<Entry> out;
    for (int32_t i = 0; i < v.list_entries; ++i) {
        // Made unsigned before shifting, so a set top bit can't spread. Bits 0 to 18 hold the
        // probe, 19 to 22 the visits, and anything from 23 up means clear: 0x980005 is probe 5
        // with 3 visits, to be cleared.
        const uint32_t bits = static_cast<uint32_t>(v.work_list[static_cast<size_t>(i)]);
        out.push_back({int32_t(bits & 0x7FFFFu), int32_t((bits >> 19) & 15u), (bits >> 23) != 0});
    }
    return out;
}

// A count of 0 lets Plan choose by level size, -1 forces the fitted grid, and a positive count
// forces that many cascades, at most four.
GiSettings Cascades(int32_t n, int32_t budget = 0) {
    GiSettings s;
    s.cascades = n;
    s.budget = budget;
    return s;
}

TEST(DdgiVolume, ChoosesTheLayoutByLevelSize) {
    struct Case {
        const char* name;
        glm::vec3 boxMax;
        int32_t setting;
        bool hardware;
        bool fitted;
        int32_t cascades;
    } cases[] = {
        {"small level: one fitted grid", {150, 30, 199}, 0, false, true, 1},
        {"large level: three cascades", {250, 30, 100}, 0, false, false, 3},
        {"large level with ray queries: four", {250, 30, 100}, 0, true, false, 4},
        {"forced fitted grid", {900, 30, 900}, -1, false, true, 1},
        {"forced cascades over a small level", {20, 20, 20}, 2, false, false, 2},
        {"more than four counts as four", {20, 20, 20}, 9, false, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DdgiVolume v;
        // Plan returns true when it rebuilds the layout, which the first call on a new volume
        // does. The box starts at the origin, so boxMax is also its size.
        EXPECT_TRUE(v.Plan(Cascades(c.setting), glm::vec3(0.0f), glm::vec3(0.0f), c.boxMax, c.hardware, false));
        EXPECT_EQ(v.layout.fitted, c.fitted);
        EXPECT_EQ(v.layout.cascades, c.cascades);
        if (c.fitted) {
            EXPECT_LE(v.layout.probes, 8192);
            EXPECT_GE(v.layout.probes, 8);
            // The grid spans the box exactly.
            const glm::vec3 far = v.layout.origin + glm::vec3(v.layout.counts - 1) * v.layout.spacing;
            EXPECT_NEAR(far.x, std::max(1.0f, c.boxMax.x), 1e-3f);
            EXPECT_NEAR(far.z, std::max(1.0f, c.boxMax.z), 1e-3f);
        } else {
            EXPECT_EQ(v.layout.counts, glm::ivec3(24, 12, 24));
            EXPECT_EQ(v.cascades[0].spacing, glm::vec3(2.0f));
            // Spacing doubles with each cascade: 2, 4, 8, 16. The last of three has 2 * (1 << 2) =
            // 8.
            EXPECT_EQ(v.cascades[c.cascades - 1].spacing, glm::vec3(2.0f * float(1 << (c.cascades - 1))));
            EXPECT_EQ(v.layout.probes, 24 * 12 * 24 * c.cascades);
            EXPECT_GT(v.Reach(), 0.0f);
        }
        EXPECT_EQ(v.layout.columns, std::min(v.layout.probes, 128));
        // Rounds up to whole rows of 128 probes. Three cascades have 3 * 6912 = 20736 probes, so
        // 162 rows, an irradiance atlas of 1280 x 1620 and a distance atlas of 2304 x 2916.
        const int32_t rows = (v.layout.probes + 127) / 128;
        EXPECT_EQ(v.layout.irradiance_size, glm::ivec2(10 * v.layout.columns, 10 * rows));
        EXPECT_EQ(v.layout.distance_size, glm::ivec2(18 * v.layout.columns, 18 * rows));
    }
}

TEST(DdgiVolume, AutomaticModeKeepsItsCascadesAndSmallBoxMovesKeepTheGrid) {
    DdgiVolume v;
    v.Plan(Cascades(0), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    ASSERT_FALSE(v.layout.fitted);
    // The level now has a size that would get a fitted grid on a fresh volume. The last argument
    // says cascades are in use, and that keeps them, so nothing is rebuilt.
    EXPECT_FALSE(v.Plan(Cascades(0), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(20.0f), false, v.Reach() > 0.0f));
    EXPECT_FALSE(v.layout.fitted);

    DdgiVolume g;
    g.Plan(Cascades(0), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(40.0f), false, false);
    ASSERT_TRUE(g.layout.fitted);
    // Every side moves by less than 2, so the grid stays and the key keeps the old box.
    EXPECT_FALSE(g.Plan(Cascades(0), glm::vec3(0.0f), glm::vec3(1.9f, -1.5f, 0.0f), glm::vec3(41.9f, 40, 38.1f), false, false));
    EXPECT_EQ(g.key.box_min, glm::vec3(0.0f));
    // Measured against the kept box, 42 is a move of 2 from 40 and rebuilds. Against the box of
    // the previous call it would be only 0.1, so small moves can't add up unnoticed.
    EXPECT_TRUE(g.Plan(Cascades(0), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(42.0f, 40, 40), false, false));
}

TEST(DdgiVolume, CascadesScrollAfterOneCellOfSlack) {
    DdgiVolume v;
    v.Plan(Cascades(1), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    // base is the lowest corner in whole cells: a 24 x 12 x 24 grid centred on the camera's cell 0
    // starts at minus half its counts.
    ASSERT_EQ(v.cascades[0].base, glm::ivec3(-12, -6, -12));
    // One cell off the centre along x and z: nothing moves.
    v.Plan(Cascades(1), glm::vec3(2.5f, 0.0f, -1.5f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    EXPECT_EQ(v.cascades[0].base, glm::ivec3(-12, -6, -12));
    // Two cells along x: x scrolls so the camera's cell is the centre again; z stays.
    v.Plan(Cascades(1), glm::vec3(4.5f, 0.0f, -1.5f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    EXPECT_EQ(v.cascades[0].base, glm::ivec3(-10, -6, -12));
    // The first constant is the corner in world units, base times the spacing of 2; the third
    // holds the base in cells. A camera at x = 4.5 is in cell 2, and 2 - 12 = -10.
    EXPECT_EQ(glm::vec3(v.cascades[0].constants[0]), glm::vec3(-20.0f, -12.0f, -24.0f));
    EXPECT_EQ(glm::vec3(v.cascades[0].constants[2]), glm::vec3(-10.0f, -6.0f, -12.0f));
}

TEST(DdgiVolume, ProbesAreClearedOnceTracedWithTheirVisitsAndRefreshed) {
    GiSettings s = Cascades(1, 40);
    s.counts[0] = s.counts[1] = s.counts[2] = 8;   // 512 probes, 40 traced a frame
    DdgiVolume v;
    v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    // After a rebuild every probe is pending and none is cleared.
    EXPECT_EQ(v.cleared, 0);
    EXPECT_EQ(v.traced, 40);
    EXPECT_EQ(v.still_pending, 512 - 40);
    EXPECT_EQ(v.work_list.size() % 4, 0u);
    // Traces the first fill to its end, so that everything pending afterwards comes from the
    // scroll. 512 probes at 40 a frame take 13 plans, the first of which has already run.
    while (v.still_pending > 0) {
        v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
        EXPECT_EQ(v.cleared, 0);
    }

    // Scroll by two cells along x: a slab of 2 x 8 x 8 probes comes in, each cleared once
    // however many frames it waits.
    v.Plan(s, glm::vec3(4.5f, 0, 0), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    std::set<int32_t> clearedOnce, tracedSince;
    int32_t frames = 0, tracedNew = 0;
    do {
        const std::vector<Entry> e = Entries(v);
        // Clears are gathered before the traces are looked at, because a probe may be cleared and
        // traced in the same list.
        for (const Entry& x : e) {
            if (x.clear) {
                EXPECT_TRUE(clearedOnce.insert(x.probe).second) << "cleared twice: " << x.probe;
            }
        }
        for (const Entry& x : e) {
            if (!x.clear && clearedOnce.count(x.probe) && !tracedSince.count(x.probe)) {
                // The slot was used by a probe that scrolled out, and its visit count must not
                // carry over to the new place.
                EXPECT_EQ(x.visits, 0) << "a probe new to its slot starts from nothing";
                tracedSince.insert(x.probe);
                ++tracedNew;
            }
        }
        // Checked only after the current list has been read, or the last frame's traces would be
        // missed. 128 probes at 40 a frame need four lists, well within the limit of ten.
        if (v.still_pending == 0) break;
        v.Plan(s, glm::vec3(4.5f, 0, 0), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    } while (++frames < 10);
    EXPECT_EQ(clearedOnce.size(), 128u);
    EXPECT_EQ(tracedNew, 128);
    EXPECT_EQ(v.scrolled, 128);

    // From then on probes are refreshed round the cascade, each entry carrying the probe's
    // visits so far up to 15 (0 to 7 for its first eight traces).
    int32_t highest = 0;
    for (int f = 0; f < 200; ++f) {
        // Copied before planning because Plan counts the new trace in visits, while the list
        // carries the count from before it.
        const std::vector<uint8_t> before = v.visits;
        v.Plan(s, glm::vec3(4.5f, 0, 0), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
        EXPECT_EQ(v.cleared, 0);
        EXPECT_EQ(v.traced, 40);
        for (const Entry& x : Entries(v)) {
            EXPECT_EQ(x.visits, std::min<int32_t>(15, before[size_t(x.probe)]));
            highest = std::max(highest, x.visits);
        }
    }
    // 200 frames of 40 traces are 8000, over 15 for each of 512 probes, so the cap of the four-bit
    // field is reached.
    EXPECT_EQ(highest, 15);
}

TEST(DdgiVolume, RefreshSharesFavourTheFinerCascades) {
    GiSettings s = Cascades(3, 70);
    s.counts[0] = s.counts[1] = s.counts[2] = 4;   // 64 probes a cascade, 192 in all
    DdgiVolume v;
    do v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    while (v.still_pending > 0);
    // The last filling frame can mix pending probes with refreshed ones, so one more plan is
    // needed to get a list of refreshes only.
    v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    ASSERT_EQ(v.still_pending, 0);
    int per[3] = {0, 0, 0};
    // Cascades take consecutive ranges of 64 probe numbers, so the division gives the cascade. The
    // shares are 4 : 2 : 1.
    for (const Entry& e : Entries(v)) ++per[e.probe / 64];
    EXPECT_EQ(per[0], 40);   // 4/7 of 70
    EXPECT_EQ(per[1], 20);
    EXPECT_EQ(per[2], 10);
}

TEST(DdgiVolume, BudgetAdaptsWithinFifteenPercentAndNeverUnder32) {
    GiSettings s = Cascades(3, 400);
    DdgiVolume v;
    v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    EXPECT_EQ(v.effective_budget, 400);
    for (int f = 0; f < 5; ++f) {
        // With no target set, even a slow measurement leaves the budget alone.
        v.measured_ms = 5.0f;
        v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
        EXPECT_EQ(v.effective_budget, 400) << "no target: the configured budget";
    }
    s.budget_ms = 1.0f;
    float last = v.adapting_budget;
    for (int f = 0; f < 60; ++f) {
        v.measured_ms = 50.0f;  // far over the target
        v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
        // One step may cut at most 15 %, and never below 32. Going from 400 to 32 takes at least
        // 16 such steps, so 60 frames are plenty.
        EXPECT_GE(v.adapting_budget, std::max(32.0f, last * 0.85f - 1e-3f));
        last = v.adapting_budget;
    }
    EXPECT_EQ(v.effective_budget, 32);
    for (int f = 0; f < 60; ++f) {
        v.measured_ms = 0.01f;  // far under it: up by 15 % a frame to the cap
        v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
        EXPECT_LE(v.adapting_budget, last * 1.15f + 1e-3f);
        last = v.adapting_budget;
    }
    // The cap is twice the configured 400. Climbing from 32 by 15 % a frame takes about 24 frames.
    EXPECT_EQ(v.effective_budget, 800);
    s.budget_ms = std::nanf("");
    v.Plan(s, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    // The budget falls back to 400 at once, not step by step from the 800 it had reached.
    EXPECT_EQ(v.effective_budget, 400) << "a NaN target counts as none";
}

TEST(DdgiVolume, TheBudgetCountsTheProbesStepsButNotTheProfilingFloors) {
    struct Case {
        const char* zone;
        bool whole, split;   // counted with the zone whole, and split into steps
    };
    // Starting with "GI" isn't enough to be counted: the floors and "GI before" stay out in both
    // modes.
    const Case cases[] = {
        {"GI probes", true, true},
        {"GI trace", false, true},
        {"GI update", false, true},
        {"GI before", false, false},
        {"GI floor: bare trace", false, false},
        {"GI floor: top level build", false, false},
        {"GI floor: bare update", false, false},
        {"sky + opaque", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsGiTimeZone(c.zone, false), c.whole) << c.zone;
        EXPECT_EQ(IsGiTimeZone(c.zone, true), c.split) << c.zone;
    }
}

TEST(DdgiVolume, BoxesReachAndTheProbeCap) {
    DdgiVolume v;
    // A volume that was never planned has no cascades, so index 0 is out of range just like 3, 4
    // and -1 below.
    EXPECT_EQ(v.CascadeBox(0), glm::vec4(0.0f));
    v.Plan(Cascades(3), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    for (int k : {3, 4, -1}) EXPECT_EQ(v.CascadeBox(k), glm::vec4(0.0f)) << k;
    const glm::vec4 box = v.CascadeBox(1);
    // xyz is the centre and w the width along x. Cascade 1 starts at -12 * 4 = -48 and spans 23
    // gaps of 4, so w is 92 and the centre is at -48 + 46 = -2.
    EXPECT_EQ(glm::vec3(box), glm::vec3(-48, -24, -48) + 0.5f * glm::vec3(23, 11, 23) * 4.0f);
    EXPECT_FLOAT_EQ(box.w, 23.0f * 4.0f);
    const glm::vec3 h = glm::vec3(23, 11, 23) * 8.0f * 0.5f;
    // Taken from the coarsest cascade: half extents of 92, 44 and 92 give a half diagonal of about
    // 137.3, plus 92 along x, about 229.3.
    EXPECT_FLOAT_EQ(v.Reach(), glm::length(h) + h.x);
    GiSettings ranged = Cascades(3);
    ranged.moving_range = 1000.0f;
    v.Plan(ranged, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), false, false);
    // The requested 1000 is cut to half the width of the finest cascade, 23 gaps of 2 halved,
    // which is 23.
    EXPECT_FLOAT_EQ(v.MovingRange(), 23.0f * 2.0f * 0.5f);

    // Four cascades of 64^3 are lowered to what a list entry and the atlas hold.
    GiSettings huge = Cascades(4);
    // 4 * 64^3 is 1048576 probes, over the 524288 that 19 bits can number. The atlas is tighter
    // still: 16384 texels hold 910 rows of 18, so 910 * 128 = 116480 probes.
    huge.counts[0] = huge.counts[1] = huge.counts[2] = 64;
    DdgiVolume big;
    big.Plan(huge, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(500.0f), true, false);
    EXPECT_LE(big.layout.probes, DdgiVolume::ProbeLimit(16384));
    EXPECT_LE(big.layout.distance_size.y, 16384);
    EXPECT_GT(big.layout.probes, 100000);
    EXPECT_LT(big.layout.probes - 1, 1 << 19);

    DdgiVolume fitted;
    fitted.Plan(Cascades(-1), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(10.0f), false, false);
    // A fitted grid follows the level rather than the camera, so it reports no reach and no moving
    // range.
    EXPECT_EQ(fitted.Reach(), 0.0f);
    EXPECT_EQ(fitted.MovingRange(), 0.0f);
    EXPECT_EQ(fitted.cascades[0].constants[2], glm::vec4(0, 0, 0, 1));
}

TEST(DdgiVolume, RayRotationIsARotation) {
    for (float f : {0.0f, 1.0f, 77.0f, 12345.0f}) {
        const glm::mat3 m = DdgiRayRotation(f);
        // A transpose that is also the inverse proves unit-length, perpendicular axes; the
        // determinant of 1 then rules out a mirror image.
        const glm::mat3 id = glm::transpose(m) * m;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(id[c][r], c == r ? 1.0f : 0.0f, 1e-5f);
        EXPECT_NEAR(glm::determinant(m), 1.0f, 1e-5f);
    }
    EXPECT_NE(DdgiRayRotation(1.0f), DdgiRayRotation(2.0f));
}

} // namespace
} // namespace kx
