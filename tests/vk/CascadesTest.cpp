// The sun's cascades fitted to the view: split distances, unused cascades that reject all, the
// up axis of an overhead sun, texel snapping, the per-draw cascade masks, the stored set taken
// for the right eye, and each layer's casters sorted into the still ones its record signs and the
// moving ones drawn over its kept still casters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/matrix.hpp>

#include "scene/Camera.h"
#include "vk/Cascades.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

// Tests a sphere against the first `count` planes, whose normals point inwards. It is out only
// when wholly behind one of them: with radius 0.5, a centre 0.4 behind a plane still passes and
// one 0.6 behind fails. A count of 4 leaves the last two planes untested.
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
    // The near plane is at 0.01, yet the splits begin at 0.05, which is also the start the
    // expected values below are worked out from.
    EXPECT_FLOAT_EQ(four.splits[0], 0.05f);
    EXPECT_NEAR(four.splits[4], 80.0f, 1e-3f);
    for (int i = 1; i < 5; ++i) EXPECT_GT(four.splits[i], four.splits[i - 1]);
    // Between the linear and the logarithmic split, closer to the logarithmic one.
    const float lin = 0.05f + 0.25f * (80.0f - 0.05f), log = 0.05f * std::pow(80.0f / 0.05f, 0.25f);
    // With these numbers the linear split is about 20.04 and the logarithmic one about 0.316;
    // going 0.8 of the way from the first to the second gives about 4.26.
    EXPECT_NEAR(four.splits[1], lin + (log - lin) * 0.8f, 1e-3f);
    EXPECT_FLOAT_EQ(four.farSplit[3], four.splits[4]);

    in.count = 2;
    const CascadeSet two = FitCascades(camera, in);
    // Two cascades use splits 0 to 2, so the second ends at the full distance and the unused
    // entries repeat that end instead of holding stale or zero distances.
    EXPECT_FLOAT_EQ(two.splits[2], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[3], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[4], 80.0f);
    const glm::vec3 ahead = camera.position + camera.Forward() * 5.0f;
    EXPECT_TRUE(Inside(two.cullingPlanes[0], 4, ahead, 0.5f));
    for (int c = 2; c < 4; ++c) {
        // Even a sphere of radius 1000 around a point in view must be refused, so code that loops
        // over all four cascades draws nothing into the unused ones. Their matrix repeats the last
        // used one, so it still holds ordinary values.
        EXPECT_FALSE(Inside(two.cullingPlanes[c], 6, ahead, 1000.0f)) << c;
        EXPECT_EQ(two.sweepLength[c], 0.0f);
        EXPECT_EQ(two.matrix[c], two.matrix[1]);
    }
    // The margin is 2% of half the cascade's width plus a fixed 0.25: a cascade 20 wide would get
    // 0.2 + 0.25 = 0.45.
    EXPECT_FLOAT_EQ(two.margin[0], two.size[0] * 0.5f * 0.02f + 0.25f);
}

TEST(Cascades, AnOverheadSunAndSnappingToTexels) {
    Camera camera;
    CascadeInputs in;
    // Straight down is parallel to the usual up axis. A light basis built from a cross product of
    // the two would have zero length, and normalising it would give NaN.
    in.sunDirection = {0.0f, -1.0f, 0.0f};
    const CascadeSet overhead = FitCascades(camera, in);
    // Reads the x component of each matrix column, the row the light's sideways axis goes into,
    // where such a NaN would show.
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) ASSERT_FALSE(std::isnan(overhead.matrix[c][k][0])) << "up along the sun";
    EXPECT_TRUE(Inside(overhead.cullingPlanes[0], 6, camera.position + camera.Forward() * 1.0f, 0.1f));

    in.sunDirection = {0.4f, -0.8f, 0.3f};
    const CascadeSet before = FitCascades(camera, in);
    // The world width of one shadow texel, the step the fit is snapped to. The nudges below are
    // given in this unit so they hold at whatever size the cascade gets.
    const float texel = before.size[0] / float(in.resolution);
    camera.position.x += texel * 0.001f;
    const CascadeSet after = FitCascades(camera, in);
    // Compared exactly: the texel is derived from the size, so a size that changed even slightly
    // would shift the snapping grid and let shadow edges crawl as the camera moves.
    EXPECT_EQ(after.size[0], before.size[0]);
    EXPECT_FLOAT_EQ(after.matrix[0][3].x, before.matrix[0][3].x);
    EXPECT_FLOAT_EQ(after.matrix[0][3].y, before.matrix[0][3].y);
    // A move of several texels has to show in the matrix; otherwise the equalities above would
    // also pass for a fit that ignored the camera.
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
    // Differs from the first draw only in the shadow flag, so the flag alone accounts for its
    // empty mask.
    draws[1] = draws[0];
    draws[1].castsShadow = 0;
    draws[2].centre = camera.position - camera.Forward() * 500.0f;   // far behind every slice
    draws[2].radius = 0.2f;
    draws[2].castsShadow = 1;
    std::vector<uint8_t> masks;
    CascadeMasks(draws, set, in.sunDirection, true, masks);
    // Draws that cast nothing still get an entry, so a mask is found by its draw's index. Bit c
    // stands for cascade c, which makes 0xC the two cascades past the count.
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
    // The set is handed over by pointer, so `left` has to outlive the fit that reads it.
    in.stored = &left;
    const CascadeSet right = FitCascades(camera, in);
    EXPECT_TRUE(right.reused);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(right.matrix[c], left.matrix[c]) << c;
        EXPECT_EQ(right.farSplit[c], left.farSplit[c]) << c;
        EXPECT_EQ(right.size[c], left.size[c]) << c;
        // The matrices and planes are taken over, but margin and sweep length come out as zero
        // although slice culling is still requested.
        EXPECT_EQ(right.margin[c], 0.0f) << c;
        EXPECT_EQ(right.sweepLength[c], 0.0f) << c;
        EXPECT_EQ(right.cullingPlanes[c][0], left.cullingPlanes[c][0]) << c;
    }
    // With w at -1e30 the signed distance of a sphere in any ordinary scene stays far below minus
    // its radius, so the plane test refuses it.
    EXPECT_EQ(right.cullingPlanes[3][0].w, -1e30f) << "beyond the count nothing is kept";
}

// What a layer holds once drawn from its sorted casters (as the shadow pass notes it).
CascadeRecord Drawn(const CascadeSet& set, int c, const glm::vec3& camera, int32_t side, const CascadeCasters& k) {
    // Only the still casters' hash and count sign the record; the moving ones leave just a flag
    // and their texels. `static_cached` keeps its default, so a test that needs a kept still layer
    // sets it itself.
    CascadeRecord r;
    r.matrix = set.matrix[c];
    r.camera = camera;
    r.resolution = side;
    r.static_hash = k.hash;
    r.casters = k.still;
    r.has_dynamic = k.moving;
    r.moving = k.texels;
    r.valid = true;
    return r;
}

// A layer's record matches this frame's only while its fit (matrix, camera, side) and its still
// casters (identity, stillness, level of detail, material, membership) are those it was drawn
// with; a caster that is not still leaves the hash for the moving list, with the texels it covers.
TEST(Cascades, EachLayersStillCastersSignItsRecord) {
    Camera camera;
    const CascadeSet set = FitCascades(camera, CascadeInputs{});
    std::vector<Draw> opaque(2);
    // The owners become 10 and 11 and the static ids 5 and 6. The ids must not be 0, since a draw
    // with static id 0 counts as moving.
    for (uint32_t i = 0; i < 2; ++i) {
        opaque[i].owner = 10 + i;
        opaque[i].staticId = 5 + i;
        opaque[i].castsShadow = 1;
        opaque[i].firstIndex = 36 * i;
        opaque[i].indexCount = 36;
        opaque[i].centre = camera.position + camera.Forward() * 3.0f;
        opaque[i].radius = 0.5f;
    }
    // The first draw is in cascade 0 only and the second in both, which gives two still casters in
    // layer 0 and one in layer 1.
    const std::vector<uint8_t> masks{1, 3};
    using Change = std::function<void(std::vector<Draw>&, std::vector<uint8_t>&, CascadeSet&, glm::vec3&, int32_t&)>;
    // Keeps the inputs as the change left them, because a record is matched against matrix, camera
    // and side as well as the sorted casters.
    struct Frame {
        CascadeCasters layer[2];
        CascadeSet set;
        glm::vec3 camera;
        int32_t side;
    };
    // Sorts copies of the draws and masks, so each change starts from the same untouched scene and
    // none adds to the one before.
    const auto sort = [&](const Change& change, const std::function<bool(const Draw&)>& movesOnGpu = {}) {
        Frame f{{}, set, camera.position, 2048};
        std::vector<Draw> o = opaque;
        std::vector<uint8_t> m = masks;
        if (change) change(o, m, f.set, f.camera, f.side);
        CascadeCasterSources in;
        in.opaque = &o;
        in.masks = &m;
        in.movesOnGpu = movesOnGpu;
        for (int c = 0; c < 2; ++c) SortCascadeCasters(f.set, c, f.side, in, f.layer[c]);
        return f;
    };
    const Frame drawn = sort({});
    EXPECT_EQ(drawn.layer[0].still, 2u);
    EXPECT_EQ(drawn.layer[1].still, 1u);
    EXPECT_FALSE(drawn.layer[0].moving);
    // Matches the records of the first frame against another frame. One layer that differs is
    // enough for false, so a change that reaches a single layer, such as the one to `matrix[1]`,
    // still counts.
    const auto kept = [&](const Frame& now) {
        for (int c = 0; c < 2; ++c) {
            const CascadeRecord r = Drawn(drawn.set, c, drawn.camera, drawn.side, drawn.layer[c]);
            const CascadeCasters& k = now.layer[c];
            if (!CascadeRecordMatches(r, now.set.matrix[c], now.camera, now.side, k.hash, k.still)) return false;
        }
        return true;
    };
    EXPECT_TRUE(kept(sort({}))) << "nothing changed";

    const std::vector<std::pair<std::string, Change>> changes = {
        {"a caster settled again", [](auto& o, auto&, auto&, auto&, auto&) { o[1].staticId = 9; }},
        {"another level of detail", [](auto& o, auto&, auto&, auto&, auto&) { o[1].firstIndex = 900; }},
        {"another material", [](auto& o, auto&, auto&, auto&, auto&) { o[1].material = 4; }},
        {"a caster left a cascade", [](auto&, auto& m, auto&, auto&, auto&) { m[1] = 1; }},
        {"a caster is gone", [](auto&, auto& m, auto&, auto&, auto&) { m[0] = 0; }},
        {"another cascade matrix", [](auto&, auto&, auto& s, auto&, auto&) { s.matrix[1][3].x += 0.01f; }},
        {"the camera moved", [](auto&, auto&, auto&, auto& at, auto&) { at.z += 0.001f; }},
        {"another resolution", [](auto&, auto&, auto&, auto&, auto& side) { side = 1024; }},
        {"a NaN matrix", [](auto&, auto&, auto& s, auto&, auto&) { s.matrix[0][0].x = std::nanf(""); }},
    };
    for (const auto& [what, change] : changes) EXPECT_FALSE(kept(sort(change))) << what;

    // Each entry changes one field of the second draw. A joint base of 0 already means skinned, so
    // unlike the static id it can't use 0 for "none".
    const std::vector<std::pair<std::string, Change>> moving = {
        {"a caster moved (no static id)", [](auto& o, auto&, auto&, auto&, auto&) { o[1].staticId = 0; }},
        {"a skinned caster", [](auto& o, auto&, auto&, auto&, auto&) { o[1].jointBase = 0; }},
        {"a caster with shape keys", [](auto& o, auto&, auto&, auto&, auto&) { o[1].morphSlot = 2; }},
        {"a fading caster", [](auto& o, auto&, auto&, auto&, auto&) { o[1].fade = 7; }},
    };
    // The second draw is in both layers, so both must report it as moving. Layer 0 keeps the first
    // draw as its one still caster and layer 1 keeps none. `movingDraws` holds indices into the
    // opaque list, hence 1 and not owner 11.
    const auto expectMoving = [&](const Frame& f, const std::string& what) {
        EXPECT_FALSE(kept(f)) << what;
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(f.layer[c].moving) << what << ", layer " << c;
            EXPECT_EQ(f.layer[c].movingDraws, std::vector<uint32_t>{1u}) << what << ", layer " << c;
            EXPECT_EQ(f.layer[c].still, c == 0 ? 1u : 0u) << what << ", layer " << c;
        }
        const glm::ivec4 t = f.layer[0].texels;
        EXPECT_TRUE(t.x < t.z && t.y < t.w) << what << ": the texels it covers";
    };
    for (const auto& [what, change] : moving) expectMoving(sort(change), what);
    // Owner 11 is the second draw. Its own fields are unchanged and it still has a static id, so
    // only the callback can make it moving.
    expectMoving(sort({}, [](const Draw& d) { return d.owner == 11; }), "a caster moved on the GPU");
}

// A moving caster's texels are counted in rows from the layer's top, as the shadow views draw
// it (they turn y over): a caster above the light's centre line covers the upper rows.
TEST(Cascades, AMovingCastersTexelsAreTheRowsItIsDrawnAt) {
    Camera camera;
    const CascadeSet set = FitCascades(camera, CascadeInputs{});
    const int32_t side = 1024;
    // A point a quarter of the cascade above its centre, in the light's clip space.
    const glm::vec3 at = glm::vec3(glm::inverse(set.matrix[0]) * glm::vec4(0.0f, 0.5f, 0.0f, 1.0f));
    // The static id is left unset, which puts the draw among the moving ones, and those are the
    // casters that get texels.
    std::vector<Draw> opaque(1);
    opaque[0].castsShadow = 1;
    opaque[0].centre = at;
    opaque[0].radius = 0.01f;
    const std::vector<uint8_t> masks{1};
    CascadeCasterSources in;
    in.opaque = &opaque;
    in.masks = &masks;
    CascadeCasters k;
    SortCascadeCasters(set, 0, side, in, k);
    ASSERT_TRUE(k.moving);
    // clip y 0.5 is a quarter of the way down from the top: row 256 of 1024.
    EXPECT_LE(k.texels.y, 256);
    // Counted without turning y over, the centre would land at (1 + 0.5) / 2 * 1024 = 768, far
    // outside these bounds.
    EXPECT_GE(k.texels.w, 256);
    EXPECT_LT(k.texels.w - k.texels.y, 16) << "a small caster covers a few rows";
    // Clip x 0 is column 512, so the rectangle may reach at most 12 texels to either side.
    EXPECT_GE(k.texels.x, 500);
    EXPECT_LE(k.texels.z, 524);

    // Sprites are announced by a flag with no positions, so no smaller rectangle than the full
    // layer could be vouched for.
    in.sprites = true;
    SortCascadeCasters(set, 0, side, in, k);
    EXPECT_EQ(k.texels, glm::ivec4(0, 0, side, side)) << "a shadow-casting sprite may fall anywhere";
}

// Clustered casters sign a layer's record as plain ones do; one not yet still can't be drawn
// apart from the layer's other clusters, so the layer is drawn whole.
TEST(Cascades, ClusteredCastersSignTheLayersRecord) {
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
    // The hash and count of every layer together.
    const auto sort = [&](const Change& change) {
        // The list is copied before the change. No masks are set, so a cluster draw's cascades
        // have to follow from its centre and radius; that is why moving one 500 behind the camera
        // alters the result.
        std::vector<ClusterDraw> c = clusters;
        CascadeCasterSources sources;
        sources.clusters = &c;
        sources.sunDirection = in.sunDirection;
        sources.clusterDetail = 7;
        if (change) change(c, sources.clusterDetail);
        std::vector<CascadeCasters> layers(4);
        for (int k = 0; k < 4; ++k) SortCascadeCasters(set, k, 2048, sources, layers[k]);
        return layers;
    };
    const auto same = [](const std::vector<CascadeCasters>& a, const std::vector<CascadeCasters>& b) {
        for (size_t k = 0; k < a.size(); ++k)
            if (a[k].hash != b[k].hash || a[k].still != b[k].still) return false;
        return true;
    };
    const std::vector<CascadeCasters> drawn = sort({});
    uint32_t still = 0;
    for (const CascadeCasters& k : drawn) still += k.still;
    // The sum runs over all layers and a cluster draw may fall in several, so two is a lower bound
    // and not an exact count.
    EXPECT_GE(still, 2u);
    EXPECT_TRUE(same(drawn, sort({})));
    EXPECT_TRUE(same(drawn, sort([](auto& c, auto&) { c.push_back(c[0]); c.back().castsShadow = 0; })))
        << "a clustered mesh that casts no shadow";
    const std::vector<std::pair<std::string, Change>> changes = {
        {"a caster settled again", [](auto& c, auto&) { c[0].staticId = 8; }},
        {"another cluster range", [](auto& c, auto&) { c[1].clusterBase = 400; }},
        {"another material", [](auto& c, auto&) { c[0].material = 2; }},
        {"a caster left the cascades", [&](auto& c, auto&) { c[1].centre = camera.position - camera.Forward() * 500.0f; }},
        {"another level of detail", [](auto&, auto& detail) { detail = 9; }},
    };
    for (const auto& [what, change] : changes) EXPECT_FALSE(same(drawn, sort(change))) << what;

    // Without its static id the second cluster draw is no longer still, while the records below
    // come from the frame where both were.
    const std::vector<CascadeCasters> unsettled = sort([](auto& c, auto&) { c[1].staticId = 0; });
    bool anyMoving = false;
    for (int k = 0; k < 4; ++k) {
        if (!unsettled[size_t(k)].movingClusters) continue;
        anyMoving = true;
        CascadeRecord rec = Drawn(set, k, camera.position, 2048, drawn[size_t(k)]);
        // `Drawn` has already marked the record valid. With a kept still layer and an unchanged
        // fit as well, neither a missing cache nor a moved cascade explains a whole redraw.
        rec.static_cached = true;
        const bool fits = CascadeFitMatches(rec, set.matrix[k], camera.position, 2048);
        EXPECT_EQ(CascadeMode(true, true, fits, false, rec, true, true, unsettled[size_t(k)].still), 0)
            << "layer " << k << " is drawn whole";
    }
    // Layers the unsettled caster doesn't reach are skipped above, so without this the loop could
    // pass having checked nothing.
    EXPECT_TRUE(anyMoving) << "a caster not yet still";
}

} // namespace
} // namespace kx::vk
