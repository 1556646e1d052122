// The lamps' shadow tiles: which lamps get tiles within the budget and which tiles, what a tile
// is drawn with, and when a tile's cached picture lets it be copied or left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

#include <glm/trigonometric.hpp>
#include <vector>

#include "render/GlDrawList.h"
#include "vk/LampShadows.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

struct Lamps {
    std::vector<LightRecord> records;
    std::vector<ShadowCandidate> candidates;

    void Add(bool spot, float distance, uint32_t entity, glm::vec3 position = glm::vec3(0.0f)) {
        LightRecord r;
        r.posRange = glm::vec4(position, 10.0f);
        r.dir = glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
        r.params = {0.9f, 0.95f, -1.0f, spot ? 1.0f : 0.0f};
        candidates.push_back({int32_t(records.size()), spot, false, distance, 0.5f, entity});
        records.push_back(r);
    }
    int Tile(size_t lamp) const { return int(records[lamp].params.z); }
};

TEST(LampTiles, ElevenPointLampsAndASpotShareTheSixtyFourTiles) {
    Lamps lamps;
    lamps.Add(true, 50.0f, 100);   // the spot is the farthest
    for (uint32_t i = 0; i < 11; ++i) lamps.Add(false, float(10 - i), 200 + i);   // listed far to near
    LampTileState state;
    LampTilePlan plan;
    PlanLampTiles(lamps.candidates, lamps.records, 1, state, plan);
    // Nearest first: lamp 11 (distance 0) takes tiles 0..5, lamp 2 (distance 9) tiles 54..59;
    // lamp 1 (distance 10) doesn't fit, the spot still does.
    for (size_t lamp = 2; lamp <= 11; ++lamp) EXPECT_EQ(lamps.Tile(lamp), int(11 - lamp) * 6) << lamp;
    EXPECT_EQ(lamps.Tile(1), -1);
    EXPECT_EQ(lamps.Tile(0), 60);
    EXPECT_EQ(plan.used.size(), 61u);
    EXPECT_EQ(plan.spheres.size(), 11u);
    EXPECT_EQ(plan.key[60], 100u * 8u);
    EXPECT_EQ(plan.key[5], 210u * 8u + 5u);

    // The next frame without the nearest lamp: the others keep their tiles, and the 11th now
    // takes the older run it left.
    Lamps next;
    next.Add(true, 50.0f, 100);
    for (uint32_t i = 0; i < 10; ++i) next.Add(false, float(10 - i), 200 + i);
    PlanLampTiles(next.candidates, next.records, 2, state, plan);
    EXPECT_EQ(next.Tile(0), 60);
    for (size_t lamp = 2; lamp <= 10; ++lamp) EXPECT_EQ(next.Tile(lamp), int(11 - lamp) * 6) << lamp;
    EXPECT_EQ(next.Tile(1), 0) << "the lamp that didn't fit takes the vanished lamp's run";
}

TEST(LampTiles, TileMatricesFollowTheLampsKind) {
    Lamps lamps;
    lamps.Add(true, 1.0f, 7, glm::vec3(0.0f, 5.0f, 0.0f));
    lamps.candidates[0].outerCone = 1.6f;   // wider than the widest picture
    lamps.Add(false, 2.0f, 8, glm::vec3(10.0f, 1.0f, 0.0f));
    lamps.candidates[1].area = true;
    lamps.records[1].dir = glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
    LampTileState state;
    LampTilePlan plan;
    PlanLampTiles(lamps.candidates, lamps.records, 1, state, plan);
    ASSERT_EQ(lamps.Tile(0), 0);
    ASSERT_EQ(lamps.Tile(1), 1);
    // 170 degrees across: 84 degrees off the spot's axis is in the picture, 86 degrees is not.
    const auto across = [&](float degrees) {
        const float a = glm::radians(degrees);
        const glm::vec4 c = plan.matrix[0] * glm::vec4(2.0f * std::sin(a), 5.0f - 2.0f * std::cos(a), 0.0f, 1.0f);
        return std::max(std::abs(c.x), std::abs(c.y)) / c.w;
    };
    EXPECT_LT(across(84.0f), 1.0f);
    EXPECT_GT(across(86.0f), 1.0f);
    const glm::vec4 below = plan.matrix[0] * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(below.x / below.w, 0.0f, 1e-4f) << "the spot looks along its facing";
    EXPECT_EQ(plan.clip[0], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    // The area lamp's faces keep what lies less than 2 cm behind its face, and nothing farther.
    const glm::vec4 clip = plan.clip[1];
    EXPECT_GT(glm::dot(glm::vec3(clip), glm::vec3(10.0f, 1.01f, 0.0f)) + clip.w, 0.0f);
    EXPECT_LT(glm::dot(glm::vec3(clip), glm::vec3(10.0f, 1.1f, 0.0f)) + clip.w, 0.0f);
    // Tile 2 is the area lamp's -X face: below the lamp a caster counts, above its face not.
    glm::vec4 planes[6];
    FrustumPlanes(plan.matrix[2], planes);
    EXPECT_TRUE(TileCasterTest(planes, plan.clip[2], {9.0f, 0.5f, 0.0f}, 0.1f));
    EXPECT_FALSE(TileCasterTest(planes, plan.clip[2], {9.0f, 1.5f, 0.0f}, 0.1f));
    EXPECT_FALSE(TileCasterTest(planes, plan.clip[2], {11.0f, 0.5f, 0.0f}, 0.1f)) << "the other side's face";
    std::vector<glm::mat4> matrices;
    LampMatrices(plan, matrices);
    ASSERT_EQ(matrices.size(), 202u);
    EXPECT_EQ(matrices[64 + 3][0], clip);
    EXPECT_EQ(matrices[64][0], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(matrices[7], glm::mat4(0.0f)) << "unused tiles stay zero";
}

// The same steps for an ordinary caster and for a clustered one (its batch in the lamp set goes
// with it): a clustered caster that moves brings the tile back as a plain one does.
TEST(LampTiles, AStillTileIsSkippedOnceItsStaticPartIsDrawn) {
    for (const bool clustered : {false, true}) {
        SCOPED_TRACE(clustered ? "clustered" : "plain");
        Lamps lamps;
        lamps.Add(true, 1.0f, 3, glm::vec3(0.0f, 5.0f, 0.0f));
        LampTileState state;
        LampTilePlan plan;
        Draw box;
        box.castsShadow = 1;
        box.owner = 42;
        box.centre = {0.0f, 1.0f, 0.0f};
        box.radius = 0.5f;
        Draw far = box;
        far.owner = 43;
        far.centre = {40.0f, 1.0f, 0.0f};   // beyond the lamp's reach
        std::vector<ClusterDraw> clusters(2);
        for (size_t i = 0; i < 2; ++i) {
            const Draw& d = i == 0 ? box : far;
            clusters[i].castsShadow = 1;
            clusters[i].owner = d.owner;
            clusters[i].centre = d.centre;
            clusters[i].radius = d.radius;
        }
        const std::vector<int32_t> lampBatch = {1, 0};
        const std::vector<const Draw*> draws = clustered ? std::vector<const Draw*>{} : std::vector<const Draw*>{&box, &far};
        std::vector<TileJob> jobs;
        // One frame: builds the jobs and stores what was drawn, as the renderer does.
        const auto frame = [&](uint64_t n, uint32_t staticId) {
            box.staticId = clusters[0].staticId = staticId;
            PlanLampTiles(lamps.candidates, lamps.records, n, state, plan);
            if (clustered)
                BuildTileJobs(plan, draws, true, state.cache, jobs, clusters, lampBatch);
            else
                BuildTileJobs(plan, draws, true, state.cache, jobs);
            for (const TileJob& j : jobs) state.cache[j.tile] = DrawnTileRecord(plan, j, true);
        };
        struct Step {
            uint32_t staticId;
            size_t jobs;
            bool redrawStatic, moving;
        };
        const Step steps[] = {
            {0, 1, true, true},      // moving: drawn, the static part (empty) too
            {0, 1, false, true},     // still moving: copied, the box drawn over it
            {9, 1, true, false},     // it stopped: the signature changed, the static part is redrawn
            {9, 0, false, false},    // nothing moved now nor last time: skipped
            {9, 0, false, false},
        };
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(i);
            frame(i + 1, steps[i].staticId);
            ASSERT_EQ(jobs.size(), steps[i].jobs);
            if (jobs.empty()) continue;
            const TileJob& j = jobs[0];
            EXPECT_EQ(j.redrawStatic, steps[i].redrawStatic);
            EXPECT_EQ(j.moving, steps[i].moving);
            const std::vector<int32_t> wanted = {1};   // the near cluster's batch, never the far one's
            if (clustered) {
                EXPECT_TRUE(j.staticDraws.empty() && j.movingDraws.empty());
                EXPECT_EQ(steps[i].moving ? j.movingBatches : j.staticBatches, wanted);
                EXPECT_TRUE((steps[i].moving ? j.staticBatches : j.movingBatches).empty());
            } else {
                EXPECT_EQ(j.staticDraws.size() + j.movingDraws.size(), 1u) << "the far box casts nothing";
            }
        }
        // Without the cache every frame draws the tile.
        BuildTileJobs(plan, draws, false, state.cache, jobs, clusters, lampBatch);
        EXPECT_EQ(jobs.size(), 1u);
    }
}

TEST(LampTiles, CasterSignatures) {
    TileJob job;
    EXPECT_FALSE(AddCasterSignature(job, 5, 0));
    EXPECT_TRUE(job.moving);
    EXPECT_EQ(job.signature, 0u);
    EXPECT_TRUE(AddCasterSignature(job, 5, 1));
    const uint64_t m = ((uint64_t(5) << 32) ^ 1u) * 0x9e3779b97f4a7c15ull;
    EXPECT_EQ(job.signature, m ^ (m >> 29));
    TileJob other;
    AddCasterSignature(other, 5, 2);
    EXPECT_NE(other.signature, job.signature) << "a caster that stood still again signs differently";
}

// The nearest lamps, with a tile or without, get the 16 traced slots in params.z; the lit
// shader's decoding gives back the slot and the tile.
TEST(LampTiles, NearestSixteenLampsGetTracedSlotsOverTheirTiles) {
    Lamps lamps;
    for (uint32_t i = 0; i < 20; ++i) lamps.Add(false, float(20 - i), 300 + i);   // listed far to near
    LampTileState state;
    LampTilePlan plan;
    PlanLampTiles(lamps.candidates, lamps.records, 1, state, plan);
    std::vector<int> tiles;
    for (size_t i = 0; i < lamps.records.size(); ++i) tiles.push_back(lamps.Tile(i));
    EXPECT_EQ(GiveTracedLampSlots(lamps.candidates, lamps.records), 16);
    const auto decode = [](float z, int& slot) {
        int tile = int(z + 0.5f);
        if (z < 0.0f) tile -= 1;
        slot = -1;
        if (tile >= 1023) {
            slot = (tile + 1) / 1024 - 1;
            tile -= 1024 * (slot + 1);
        }
        return tile;
    };
    int withoutTile = 0;
    for (size_t i = 0; i < lamps.records.size(); ++i) {
        int slot = 0;
        const int tile = decode(lamps.records[i].params.z, slot);
        EXPECT_EQ(tile, tiles[i]) << i;
        // Lamp 19 is the nearest: slot 0; lamps 0 to 3 are the farthest four: none.
        EXPECT_EQ(slot, i >= 4 ? int(19 - i) : -1) << i;
        if (slot >= 0 && tile < 0) ++withoutTile;
    }
    EXPECT_GT(withoutTile, 0) << "lamps the tiles' budget left out still trace";

    Lamps none;
    EXPECT_EQ(GiveTracedLampSlots(none.candidates, none.records), 0);
}

// The traced lamps' mask takes the widest of the layouts that fit the device's largest image:
// four blocks across, two by two, or stacked; none past that, where the lamps keep their maps.
TEST(LampTiles, TheTracedMaskFitsItsFourBlocksInTheLargestImage) {
    struct Case {
        uint32_t width, height, largest, columns, maskWidth, maskHeight;
    };
    for (const Case& c : {Case{1280, 720, 16384, 4, 5120, 720}, Case{4096, 720, 16384, 4, 16384, 720},
                          Case{4097, 720, 16384, 2, 8194, 1440}, Case{7680, 4320, 16384, 2, 15360, 8640},
                          Case{9000, 1000, 16384, 1, 9000, 4000}, Case{9000, 4097, 16384, 0, 0, 0},
                          Case{16385, 10, 16384, 0, 0, 0}, Case{2000, 600, 4096, 2, 4000, 1200}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " in " << c.largest);
        const LampMaskLayout layout = ChooseLampMaskLayout(c.width, c.height, c.largest);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.width, c.maskWidth);
        EXPECT_EQ(layout.height, c.maskHeight);
    }
}

} // namespace
} // namespace kx::vk
