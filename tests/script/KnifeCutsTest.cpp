// Knife cuts from scripts: the working entity, one stroke a frame with the rest queued, strokes
// that only place the blade, a new knife taking up an ended one's blade, the separation into
// named physical pieces with on_separate, and the stats.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "../physics/CutMeshes.h"
#include "physics/PhysicsWorld.h"
#include "physics/knife/EditMesh.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// A U of 3 × 3 m opening upwards (engine y), 1 m deep along z, as a static mesh entity.
entt::entity AddU(Scene& scene) {
    const cutmesh::Soup u = cutmesh::UPrism(1.0f);
    std::vector<Vertex> vertices;
    for (const glm::vec3& p : u.positions) {
        Vertex v;
        v.position = p;
        vertices.push_back(v);
    }
    Transform t;
    const entt::entity e = scene.CreateEntity("U", t);
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{std::make_shared<Mesh>(vertices, u.indices), nullptr});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    return e;
}

struct KnifeLevel : Host {
    PhysicsWorld physics;
    entt::entity bar, u;

    KnifeLevel() {
        GlRendererActive = false;
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, glm::vec3(10, 0.5f, 10), BodyMotion::Static);
        bar = test::AddBoxEntity(scene, "Bar", {0, 0.5f, 0}, glm::vec3(1.0f, 0.2f, 0.2f), BodyMotion::Dynamic,
                                 {BodyShape::Box, 8.0f});
        u = AddU(scene);
        scene.registry.get<Transform>(u).position = {10, 0, 0};
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        SetEntity("bar", bar);
        SetEntity("u", u);
        // The blade across the bar at x = 0.1 (script axes, z up), `z` its height.
        Run("function blade(z) return vec3(0.1, -0.5, z), vec3(0.1, 0.5, z) end");
    }
    void Frame() { scripts.Update(0.016f); }
};

TEST(KnifeCuts, CutBeginMakesAWorkingEntityAndTheFirstAddOnlyPlacesTheBlade) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin{gap = 1, min_volume = -1}"), "");
    EXPECT_EQ(level.Eval("k.active"), "true");
    EXPECT_EQ(level.Eval("k.object"), "Entity(Bar_cut)");
    const entt::entity working = level.scene.FindEntity("Bar_cut");
    ASSERT_NE(working, entt::null);
    EXPECT_TRUE(level.scene.registry.all_of<PhysicsBody>(working));
    EXPECT_FALSE(level.scene.registry.get<MeshRenderer>(level.bar).visible);
    EXPECT_FALSE(level.physics.HasBody(level.bar));
    const KnifeRecord& knife = level.impl().knife_cuts.begin()->second;
    EXPECT_EQ(knife.settings.gap, 0.02f);
    EXPECT_EQ(knife.min_volume, 0.0f);
    // The bar answers as its working entity; a second cut_begin works on the same one.
    EXPECT_EQ(level.impl().CurrentCutEntity(level.bar), working);
    EXPECT_EQ(level.Eval("bar:cut_begin().object == k.object"), "true");

    EXPECT_EQ(level.Eval("select('#', k:add(blade(1.0)))"), "2");
    EXPECT_EQ(level.Eval("k.stats.adds"), "0");
    EXPECT_TRUE(knife.started);
    // A blade under 0.0001 long places nothing.
    level.Frame();
    ASSERT_EQ(level.Run("k2 = bar:cut_begin{collide = false}; r, why = k2:add(vec3(0, 0, 1), vec3(0, 0.00005, 1))"), "");
    EXPECT_EQ(level.Eval("r == nil and why == nil and k2.stats.adds == 0"), "true");
    EXPECT_FALSE(level.impl().knife_cuts.rbegin()->second.started);
}

TEST(KnifeCuts, OneStrokeAFrameTheRestQueuedTheLastWinning) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin(); k:add(blade(1.0))"), "");
    level.Frame();
    ASSERT_EQ(level.Run(R"(
        r1, w1 = k:add(blade(0.75))
        r2, w2 = k:add(blade(0.72))
        r3, w3 = k:add(blade(0.70))
    )"), "");
    EXPECT_EQ(level.Eval("r1 == nil and w1 == nil and w2 == 'queued' and w3 == 'queued'"), "true");
    EXPECT_EQ(level.Eval("k.stats.adds"), "1");
    const KnifeRecord& knife = level.impl().knife_cuts.begin()->second;
    EXPECT_TRUE(knife.stroke_queued);
    EXPECT_NEAR(knife.queued_start.y, 0.70f, 1e-6f);  // the third replaced the second
    level.Frame();  // the queued stroke is applied at the update's start
    EXPECT_FALSE(knife.stroke_queued);
    EXPECT_EQ(level.Eval("k.stats.adds"), "2");
    EXPECT_EQ(level.Eval("k.stats.crossed > 0 and k.stats.triangles > 12"), "true");
    // finish ends the knife and drops a queued stroke.
    ASSERT_EQ(level.Run("k:add(blade(0.6)); k:add(blade(0.55)); k:finish()"), "");
    EXPECT_FALSE(knife.stroke_queued);
    EXPECT_EQ(level.Eval("k.active"), "false");
    EXPECT_EQ(level.Eval("select(2, k:add(blade(0.5)))"), "nil");
}

TEST(KnifeCuts, StrokesLoweredThroughTheBarSeparateItIntoNamedPieces) {
    KnifeLevel level;
    ASSERT_EQ(level.Run(R"(
        got = nil
        k = bar:cut_begin{on_separate = function(pieces) got = pieces end}
        z = 0.8
        k:add(blade(z))
    )"), "");
    for (int frame = 0; frame < 20 && level.Eval("k.active") == "true"; ++frame) {
        level.Frame();
        ASSERT_EQ(level.Run("z = z - 0.05; k:add(blade(z))"), "");
    }
    EXPECT_EQ(level.Eval("k.active"), "false");
    EXPECT_EQ(level.Eval("#got"), "2");
    EXPECT_EQ(level.Eval("got[1]"), "Entity(Bar_cut1)");
    EXPECT_EQ(level.Eval("got[2]"), "Entity(Bar_cut2)");
    EXPECT_EQ(level.Eval("k.pieces[1] == got[1] and k.pieces[2] == got[2] and k.object == nil"), "true");
    EXPECT_EQ(level.Eval("k.stats.adds >= 8 and k.stats.separate_ms > 0 and k.stats.triangles == 0"), "true");
    const entt::entity first = level.scene.FindEntity("Bar_cut1"), second = level.scene.FindEntity("Bar_cut2");
    EXPECT_TRUE(level.physics.IsDynamic(first));
    EXPECT_TRUE(level.physics.IsDynamic(second));
    // The larger piece (x > 0.1) first; the masses share the bar's 8 kg by volume.
    EXPECT_NEAR(level.physics.GetMass(first) + level.physics.GetMass(second), 8.0f, 0.05f);
    EXPECT_GT(level.physics.GetMass(first), level.physics.GetMass(second));
    EXPECT_EQ(level.impl().CurrentCutEntity(level.bar), first);
    EXPECT_TRUE(level.impl().slice_done_this_frame);
    // The bar and its working entity go at the update's drain; the bar still answers as the
    // first piece, until that goes too and its redirect is dropped.
    level.Frame();
    EXPECT_FALSE(level.scene.registry.valid(level.bar));
    EXPECT_EQ(level.impl().CurrentCutEntity(level.bar), first);
    level.scene.DestroyTree(first);
    EXPECT_EQ(level.impl().CurrentCutEntity(level.bar), entt::null);
    for (const auto& [from, to] : level.impl().entity_redirects) EXPECT_NE(to, first);
}

TEST(KnifeCuts, ANewKnifeTakesUpAnEndedKnifesBladeInTheNextFrame) {
    const auto first_add_sweeps = [](const char* start) {
        KnifeLevel level;
        EXPECT_EQ(level.Run("k = bar:cut_begin(); k:add(blade(1.0))"), "");
        level.Frame();
        EXPECT_EQ(level.Run("k:add(blade(0.6)); k:finish()"), "");
        level.Frame();
        EXPECT_EQ(level.Run(std::string("k2 = bar:cut_begin(); k2:add(") + start + ")"), "");
        return level.Eval("k2.stats.adds");
    };
    EXPECT_EQ(first_add_sweeps("blade(0.6)"), "1");
    EXPECT_EQ(first_add_sweeps("vec3(0.1, -0.5, 0.4), vec3(0.1, 0.5, 0.4)"), "0");  // 0.2 m away
}

TEST(KnifeCuts, ACutThroughBothArmsOfAUMakesThreePieces) {
    KnifeLevel level;
    // The blade across the U's arms at height 2, 2 m long along the U's depth, swept along x.
    ASSERT_EQ(level.Run(R"(
        k = u:cut_begin{collide = false}
        k:add(vec3(9, 0.5, 2), vec3(9, -1.5, 2))
    )"), "");
    EXPECT_FALSE(level.scene.registry.all_of<PhysicsBody>(level.scene.FindEntity("U_cut")));
    level.Frame();
    ASSERT_EQ(level.Run("pieces = k:add(vec3(14, 0.5, 2), vec3(14, -1.5, 2))"), "");
    EXPECT_EQ(level.Eval("#pieces"), "3");
    EXPECT_EQ(level.Eval("pieces[1]"), "Entity(U_cut1)");
    EXPECT_EQ(level.Eval("pieces[2]"), "Entity(U_cut2)");
    EXPECT_EQ(level.Eval("pieces[3]"), "Entity(U_cut3)");
    EXPECT_EQ(level.impl().CurrentCutEntity(level.u), level.scene.FindEntity("U_cut1"));
    // The base is the largest piece: 3 × 0.5 + 2 × 1.5 × 0.5 = 3 m³ of its 4.
    EXPECT_EQ(level.Eval("math.abs(pieces[1].volume - 3) < 0.01 and math.abs(pieces[2].volume - 0.5) < 0.01"), "true");
}

TEST(KnifeCuts, BadBladesAndGoneObjectsCutNothing) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin(); k:add(blade(1.0))"), "");
    level.Frame();
    EXPECT_EQ(level.Eval("k:add(vec3(0/0, 0, 0), vec3(0, 1, 0)) == nil and k.stats.adds == 0"), "true");
    level.Frame();
    EXPECT_EQ(level.Eval("k:add(vec3(-1e6, 0, 0.5), vec3(1e6, 0, 0.5)) == nil and k.stats.adds == 0"), "true");
    EXPECT_NEAR(level.impl().knife_cuts.begin()->second.previous_start.y, 1.0f - 0.5f, 1e-5f);  // the blade kept
    level.scene.DestroyTree(level.scene.FindEntity("Bar_cut"));
    level.Frame();
    EXPECT_EQ(level.Eval("k:add(blade(0.5)) == nil and k.active == false"), "true");
}

TEST(KnifeCuts, AnOnSeparateErrorIsReportedAndThePiecesStay) {
    KnifeLevel level;
    ASSERT_EQ(level.Run(R"(
        k = bar:cut_begin{gap = 0.01, on_separate = function() error('no room for pieces') end}
        k:add(blade(1.0))
        v0 = k.object.volume
    )"), "");
    EXPECT_EQ(level.Eval("math.abs(v0 - 0.32) < 1e-3"), "true");
    level.Frame();
    testing::internal::CaptureStderr();
    ASSERT_EQ(level.Run("p = k:add(blade(0.0))"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cut on_separate"), std::string::npos) << log;
    EXPECT_NE(log.find("no room for pieces"), std::string::npos) << log;
    EXPECT_EQ(level.Eval("#p == 2 and k.active == false and #k.pieces == 2"), "true");
    EXPECT_NE(level.scene.FindEntity("Bar_cut1"), entt::null);
}

TEST(KnifeCuts, TheVolumeOfAKnifesObjectIsItsCutMesh) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin{gap = 0.02}; k:add(blade(1.0))"), "");
    level.Frame();
    ASSERT_EQ(level.Run("k:add(blade(0.5))"), "");  // halfway through the bar, 0.2 m deep
    // The gap took at most 0.02 × 0.4 × 0.2 m³ out of the bar's 0.32, closing to nothing where the
    // cut ends.
    EXPECT_EQ(level.Eval("k.object.volume > 0.32 - 0.0016 and k.object.volume < 0.32 - 0.0008"), "true")
        << level.Eval("k.object.volume");
}

TEST(KnifeCuts, AnEndlessScribbleStopsTheKnifeWithOneWarning) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin(); k:add(blade(1.0))"), "");
    // Grow the mesh past four times its faces and 200,000 more, as a long scribble would.
    knife::EditMesh& mesh = *level.impl().volume_cache.at(level.scene.FindEntity("Bar_cut")).mesh;
    const size_t limit = 4 * mesh.faces.size() + 200000;
    while (mesh.faces.size() <= limit) {
        uint32_t f = static_cast<uint32_t>(mesh.faces.size() - 1);
        while (!mesh.faces[f].alive) --f;
        const knife::EditMesh::Face& face = mesh.faces[f];
        mesh.SplitFace(f, (mesh.positions[face.v[0]] + mesh.positions[face.v[1]] + mesh.positions[face.v[2]]) / 3.0f);
    }
    level.Frame();
    testing::internal::CaptureStderr();
    ASSERT_EQ(level.Run("r = k:add(blade(0.9))"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("knife: Bar_cut has grown to"), std::string::npos) << log;
    EXPECT_EQ(level.Eval("r == nil and k.active == false"), "true");
}

TEST(KnifeCuts, AtMostSoManyKnifeRecordsTheOldestInactiveGoingFirst) {
    KnifeLevel level;
    ASSERT_EQ(level.Run(R"(
        first = bar:cut_begin()
        second = bar:cut_begin()
        second:finish()
        for i = 3, 4097 do bar:cut_begin() end
    )"), "");
    EXPECT_EQ(level.impl().knife_cuts.size(), ScriptSystem::Impl::kMostKnifeRecords);
    EXPECT_EQ(level.Eval("first.active and second.stats == nil"), "true");
}

// Pieces of one cut were one body: a piece lying in another of them stays where it was (it rises
// only out of other bodies, by no more than it is in them).
TEST(KnifeCuts, APieceLyingInAnotherOfItsCutStaysWhereItWas) {
    KnifeLevel level;
    ASSERT_EQ(level.Run("k = bar:cut_begin{collide = false}"), "");
    KnifeRecord& knife = level.impl().knife_cuts.begin()->second;
    // The working entity's local space (its centre 0.5 m up): a 1 m box around a 0.2 m one.
    std::vector<PartList> parts = {{cutmesh::PartOf(cutmesh::Box({-0.5f, -0.3f, -0.5f}, {0.5f, 0.7f, 0.5f}))},
                                   {cutmesh::PartOf(cutmesh::Box({-0.1f, 0.0f, -0.1f}, {0.1f, 0.2f, 0.1f}))}};
    level.impl().SeparateKnifeParts(knife, parts);
    ASSERT_EQ(knife.pieces.size(), 2u);
    // Neither moves: the big piece's centre stays 0.7 m up, the small one's 0.6 m.
    const float big = level.scene.registry.get<Transform>(knife.pieces[0]).position.y;
    const float small = level.scene.registry.get<Transform>(knife.pieces[1]).position.y;
    EXPECT_NEAR(big, 0.7f, 1e-5f);
    EXPECT_NEAR(small, 0.6f, 1e-5f);
    EXPECT_FALSE(knife.active);
    EXPECT_EQ(level.impl().CurrentCutEntity(level.bar), knife.pieces[0]);
}

} // namespace
