// The sun's cascades fitted to the view: split distances, unused cascades that reject all, the
// up axis of an overhead sun, texel snapping, the per-draw cascade masks, the stored set taken
// for the right eye, and the record that lets a settled frame leave the cascade image alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "scene/Camera.h"
#include "vk/Cascades.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

bool Inside(const glm::vec4 planes[6], int count, const glm::vec3& p, float radius) {
    for (int i = 0; i < count; ++i)
        if (glm::dot(glm::vec3(planes[i]), p) + planes[i].w < -radius) return false;
    return true;
}

TEST(Cascades, SplitsSpreadBetweenNearAndTheShadowDistance) {
    Camera camera;
    camera.near_plane = 0.01f;
    camera.far_plane = 80.0f;
    CascadeInputs in;
    in.shadowDistance = 200.0f;   // past the far distance: limited to it
    in.sunDirection = {0.3f, -1.0f, 0.2f};
    const CascadeSet four = FitCascades(camera, in);
    EXPECT_FLOAT_EQ(four.splits[0], 0.05f);
    EXPECT_NEAR(four.splits[4], 80.0f, 1e-3f);
    for (int i = 1; i < 5; ++i) EXPECT_GT(four.splits[i], four.splits[i - 1]);
    // Between the linear and the logarithmic split, closer to the logarithmic one.
    const float lin = 0.05f + 0.25f * (80.0f - 0.05f), log = 0.05f * std::pow(80.0f / 0.05f, 0.25f);
    EXPECT_NEAR(four.splits[1], lin + (log - lin) * 0.8f, 1e-3f);
    EXPECT_FLOAT_EQ(four.farSplit[3], four.splits[4]);

    in.count = 2;
    const CascadeSet two = FitCascades(camera, in);
    EXPECT_FLOAT_EQ(two.splits[2], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[3], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[4], 80.0f);
    const glm::vec3 ahead = camera.position + camera.Forward() * 5.0f;
    EXPECT_TRUE(Inside(two.cullingPlanes[0], 4, ahead, 0.5f));
    for (int c = 2; c < 4; ++c) {
        EXPECT_FALSE(Inside(two.cullingPlanes[c], 6, ahead, 1000.0f)) << c;
        EXPECT_EQ(two.sweepLength[c], 0.0f);
        EXPECT_EQ(two.matrix[c], two.matrix[1]);
    }
    EXPECT_FLOAT_EQ(two.margin[0], two.size[0] * 0.5f * 0.02f + 0.25f);
}

TEST(Cascades, AnOverheadSunAndSnappingToTexels) {
    Camera camera;
    CascadeInputs in;
    in.sunDirection = {0.0f, -1.0f, 0.0f};
    const CascadeSet overhead = FitCascades(camera, in);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) ASSERT_FALSE(std::isnan(overhead.matrix[c][k][0])) << "up along the sun";
    EXPECT_TRUE(Inside(overhead.cullingPlanes[0], 6, camera.position + camera.Forward() * 1.0f, 0.1f));

    in.sunDirection = {0.4f, -0.8f, 0.3f};
    const CascadeSet before = FitCascades(camera, in);
    const float texel = before.size[0] / float(in.resolution);
    camera.position.x += texel * 0.001f;
    const CascadeSet after = FitCascades(camera, in);
    EXPECT_EQ(after.size[0], before.size[0]);
    EXPECT_FLOAT_EQ(after.matrix[0][3].x, before.matrix[0][3].x);
    EXPECT_FLOAT_EQ(after.matrix[0][3].y, before.matrix[0][3].y);
    camera.position.x += texel * 3.0f;
    EXPECT_NE(FitCascades(camera, in).matrix[0][3].x, before.matrix[0][3].x);
}

TEST(Cascades, MasksMarkShadowCastersInsideEachCascade) {
    Camera camera;
    CascadeInputs in;
    in.count = 2;
    in.sunDirection = {0.2f, -1.0f, 0.1f};
    in.sliceCulling = true;
    const CascadeSet set = FitCascades(camera, in);
    std::vector<Draw> draws(3);
    draws[0].centre = camera.position + camera.Forward() * 1.0f;   // the first slice
    draws[0].radius = 0.2f;
    draws[0].castsShadow = 1;
    draws[1] = draws[0];
    draws[1].castsShadow = 0;
    draws[2].centre = camera.position - camera.Forward() * 500.0f;   // far behind every slice
    draws[2].radius = 0.2f;
    draws[2].castsShadow = 1;
    std::vector<uint8_t> masks;
    CascadeMasks(draws, set, in.sunDirection, true, masks);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_TRUE(masks[0] & 1u);
    EXPECT_EQ(masks[0] & 0xCu, 0u) << "cascades past the count reject all";
    EXPECT_EQ(masks[1], 0u);
    EXPECT_EQ(masks[2], 0u);
}

TEST(Cascades, AStoredSetIsTakenWithoutMarginsOrSlices) {
    Camera camera;
    CascadeInputs in;
    in.count = 3;
    in.sliceCulling = true;
    const CascadeSet left = FitCascades(camera, in);
    camera.position += glm::vec3(0.065f, 0.0f, 0.0f);   // the other eye
    in.stored = &left;
    const CascadeSet right = FitCascades(camera, in);
    EXPECT_TRUE(right.reused);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(right.matrix[c], left.matrix[c]) << c;
        EXPECT_EQ(right.farSplit[c], left.farSplit[c]) << c;
        EXPECT_EQ(right.size[c], left.size[c]) << c;
        EXPECT_EQ(right.margin[c], 0.0f) << c;
        EXPECT_EQ(right.sweepLength[c], 0.0f) << c;
        EXPECT_EQ(right.cullingPlanes[c][0], left.cullingPlanes[c][0]) << c;
    }
    EXPECT_EQ(right.cullingPlanes[3][0].w, -1e30f) << "beyond the count nothing is kept";
}

// A frame's record equals the stored one only while the cascades, the camera, the side and every
// caster (identity, stillness, level of detail, material, cascades) are those it was drawn with.
TEST(Cascades, TheRecordChangesWithAnythingTheImageWasDrawnFrom) {
    Camera camera;
    const CascadeSet set = FitCascades(camera, CascadeInputs{});
    std::vector<Draw> opaque(2);
    for (uint32_t i = 0; i < 2; ++i) {
        opaque[i].owner = 10 + i;
        opaque[i].staticId = 5 + i;
        opaque[i].castsShadow = 1;
        opaque[i].firstIndex = 36 * i;
        opaque[i].indexCount = 36;
    }
    const std::vector<uint8_t> masks{1, 3};
    const auto record = [&](const std::function<void(std::vector<Draw>&, std::vector<uint8_t>&, CascadeSet&,
                                                     glm::vec3&, int32_t&)>& change,
                            const std::function<bool(const Draw&)>& movesOnGpu = {}) {
        std::vector<Draw> o = opaque;
        std::vector<uint8_t> m = masks;
        CascadeSet s = set;
        glm::vec3 at = camera.position;
        int32_t side = 2048;
        if (change) change(o, m, s, at, side);
        return RecordCascades(s, at, side, o, m, movesOnGpu);
    };
    const SunCascadeRecord drawn = record({});
    ASSERT_TRUE(drawn.valid);
    EXPECT_EQ(drawn.casters, 2u);
    EXPECT_TRUE(SameCascades(drawn, record({}))) << "nothing changed";

    using Change = std::function<void(std::vector<Draw>&, std::vector<uint8_t>&, CascadeSet&, glm::vec3&, int32_t&)>;
    const std::vector<std::pair<std::string, Change>> changes = {
        {"a caster moved (no static id)", [](auto& o, auto&, auto&, auto&, auto&) { o[1].staticId = 0; }},
        {"a caster settled again", [](auto& o, auto&, auto&, auto&, auto&) { o[1].staticId = 9; }},
        {"a skinned caster", [](auto& o, auto&, auto&, auto&, auto&) { o[0].jointBase = 0; }},
        {"a caster with shape keys", [](auto& o, auto&, auto&, auto&, auto&) { o[0].morphSlot = 2; }},
        {"a fading caster", [](auto& o, auto&, auto&, auto&, auto&) { o[0].fade = 7; }},
        {"another level of detail", [](auto& o, auto&, auto&, auto&, auto&) { o[1].firstIndex = 900; }},
        {"another material", [](auto& o, auto&, auto&, auto&, auto&) { o[1].material = 4; }},
        {"a caster left a cascade", [](auto&, auto& m, auto&, auto&, auto&) { m[1] = 1; }},
        {"a caster is gone", [](auto&, auto& m, auto&, auto&, auto&) { m[0] = 0; }},
        {"another cascade matrix", [](auto&, auto&, auto& s, auto&, auto&) { s.matrix[2][3].x += 0.01f; }},
        {"the camera moved", [](auto&, auto&, auto&, auto& at, auto&) { at.z += 0.001f; }},
        {"another resolution", [](auto&, auto&, auto&, auto&, auto& side) { side = 1024; }},
    };
    for (const auto& [what, change] : changes) EXPECT_FALSE(SameCascades(drawn, record(change))) << what;
    EXPECT_FALSE(SameCascades(drawn, record({}, [](const Draw& d) { return d.owner == 11; })))
        << "a caster moved on the GPU";
    EXPECT_FALSE(SameCascades(SunCascadeRecord{}, record({}))) << "nothing stored";
    const Change broken = [](auto&, auto&, auto& s, auto&, auto&) { s.matrix[0][0].x = std::nanf(""); };
    EXPECT_FALSE(SameCascades(record(broken), record(broken))) << "a NaN never matches";
}

// Clustered casters sign the record as plain ones do: one not yet still, or whose clusters,
// material, cascades or detail changed, makes a frame that must draw the cascades again.
TEST(Cascades, ClusteredCastersSignTheRecord) {
    Camera camera;
    CascadeInputs in;
    in.sunDirection = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
    const CascadeSet set = FitCascades(camera, in);
    std::vector<ClusterDraw> clusters(2);
    for (uint32_t i = 0; i < 2; ++i) {
        clusters[i].owner = 30 + i;
        clusters[i].staticId = 3 + i;
        clusters[i].castsShadow = 1;
        clusters[i].clusterBase = 40 * i;
        clusters[i].clusterCount = 40;
        clusters[i].centre = camera.position + camera.Forward() * (2.0f + 3.0f * float(i));
        clusters[i].radius = 0.5f;
    }
    using Change = std::function<void(std::vector<ClusterDraw>&, uint32_t&)>;
    const auto record = [&](const Change& change) {
        std::vector<ClusterDraw> c = clusters;
        uint32_t detail = 7;
        if (change) change(c, detail);
        SunCascadeRecord r = RecordCascades(set, camera.position, 2048, {}, {}, {});
        SignClusterCasters(r, set, in.sunDirection, c, detail);
        return r;
    };
    const SunCascadeRecord drawn = record({});
    ASSERT_TRUE(drawn.valid);
    EXPECT_EQ(drawn.casters, 2u);
    EXPECT_TRUE(SameCascades(drawn, record({})));
    EXPECT_TRUE(SameCascades(drawn, record([](auto& c, auto&) { c.push_back(c[0]); c.back().castsShadow = 0; })))
        << "a clustered mesh that casts no shadow";
    EXPECT_FALSE(record([](auto& c, auto&) { c[1].staticId = 0; }).valid) << "a caster not yet still";
    const std::vector<std::pair<std::string, Change>> changes = {
        {"a caster settled again", [](auto& c, auto&) { c[0].staticId = 8; }},
        {"another cluster range", [](auto& c, auto&) { c[1].clusterBase = 400; }},
        {"another material", [](auto& c, auto&) { c[0].material = 2; }},
        {"a caster left the cascades", [&](auto& c, auto&) { c[1].centre = camera.position - camera.Forward() * 500.0f; }},
        {"another level of detail", [](auto&, auto& detail) { detail = 9; }},
    };
    for (const auto& [what, change] : changes) EXPECT_FALSE(SameCascades(drawn, record(change))) << what;
}

} // namespace
} // namespace kx::vk
