// The OpenGL frame's CPU side: draw gathering and per-view draw lists, the lamp shadow tile
// table and scheduling, the sun cascades, the sky's map functions and the material graph check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/GlDrawList.h"
#include "render/GlFrame.h"
#include "render/GlSkinning.h"
#include "render/GlShadows.h"
#include "render/GlSky.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/VirtualGeometry.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

class NoGl : public ::testing::Test {
protected:
    // Runs before each test's body, so the flag is already off when a Fixture builds its meshes.
    void SetUp() override { GlRendererActive = false; }
};

// ---- material graph text

TEST(GraphText, OnlyOneLineOfShadingStatementsIsAccepted) {
    // The accepted text has the operators a graph needs, among them a bitwise or, a comparison and
    // a conditional, so a check that grew too strict would fail on it. Several refused cases are
    // this text with one thing added, which leaves that addition as the only reason to refuse it.
    const std::string ok = "GraphOut kx_graph(vec2 uv, vec3 p, vec3 o, vec3 n, float t) { GraphOut g; "
                           "g.base = vec4(kxNoiseColor(p * 4.0, 2.0, 0.5, 2.0, 0.0), 1.0); g.set = 1u | 4u; "
                           "g.rough = t > 1.0 ? 0.3 : kxDiv(1.0, t); return g; }";
    struct Case {
        const char* why;
        std::string text;
        bool safe;
    };
    const Case cases[] = {
        {"a graph builder's function", ok, true},
        {"empty", "", false},
        {"a line break ends the define and adds lines of its own", ok + "\nuniform float x;", false},
        {"carriage return", ok + "\r", false},
        {"preprocessor", "#extension GL_ARB_foo : enable", false},
        {"line continuation", ok + " \\", false},
        {"line comment", ok + " // rest", false},
        {"block comment", "/* " + ok, false},
        {"a string", ok + " \"x\"", false},
        {"a closing brace first escapes the function", "} void evil() { discard; }", false},
        {"unbalanced braces", "GraphOut kx_graph() { {", false},
        {"a control character", ok + std::string(1, '\x01'), false},
        {"a non-ASCII byte", ok + "\xc3\xa9", false},
        {"at the length cap", "GraphOut kx_graph(){}" + std::string(kMaxGraphText - 21, ' '), true},
        {"over the length cap", "GraphOut kx_graph(){}" + std::string(kMaxGraphText - 20, ' '), false},
    };
    // The stub "GraphOut kx_graph(){}" is 21 characters long, so padding it with kMaxGraphText -
    // 21 spaces lands exactly on the cap, and one more space passes it.
    for (const Case& c : cases) EXPECT_EQ(GraphTextIsSafe(c.text), c.safe) << c.why;
}

// ---- small functions of the frame

TEST(FrameMath, JitterSequenceAndFrustumPlanes) {
    // Taking 0.5 away centres the sequence on the pixel. Index 1 in base 3 is 1/3, which becomes
    // -1/6.
    EXPECT_FLOAT_EQ(RadicalInverse(1, 2) - 0.5f, 0.0f);
    EXPECT_NEAR(RadicalInverse(1, 3) - 0.5f, -0.16667f, 1e-4f);
    EXPECT_FLOAT_EQ(RadicalInverse(6, 2), 0.375f);   // 110b -> 0.011b
    EXPECT_FLOAT_EQ(RadicalInverse(0, 3), 0.0f);

    glm::vec4 planes[6];
    FrustumPlanes(glm::mat4(1.0f), planes);   // the clip cube |x|, |y|, |z| <= 1
    EXPECT_TRUE(BoxInsidePlanes(planes, glm::vec3(0.0f), glm::vec3(0.5f)));
    // The box reaches from 0.9 to 1.9 on x and so crosses the plane at 1. The next one starts at
    // 1.1 and is wholly outside.
    EXPECT_TRUE(BoxInsidePlanes(planes, glm::vec3(1.4f, 0, 0), glm::vec3(0.5f))) << "crossing counts as inside";
    EXPECT_FALSE(BoxInsidePlanes(planes, glm::vec3(1.6f, 0, 0), glm::vec3(0.5f)));
    // With unit normals, a plane's value at a point is a true distance.
    for (const glm::vec4& p : planes) EXPECT_NEAR(glm::length(glm::vec3(p)), 1.0f, 1e-6f);
}

// A point drawn with the jittered projection lands on a pixel whose window position, through the
// map the lit program takes this frame's screen position from, is the point's unjittered place.
TEST(FrameMath, PixelToSteadyNdcTakesTheJitterOut) {
    struct Case {
        const char* why;
        glm::ivec2 size;
        glm::vec2 jitter_ndc;
    };
    const Case cases[] = {
        {"no jitter", {1280, 720}, {0.0f, 0.0f}},
        {"a jittered frame", {1280, 720}, {-2.0f * 0.25f / 1280.0f, 2.0f * 0.1667f / 720.0f}},
        {"the mirror's half target, the same jitter", {640, 360}, {0.0004f, -0.0003f}},
    };
    const glm::mat4 steady = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f) *
                             glm::lookAt(glm::vec3(1, 2, 3), glm::vec3(0, 1, -4), glm::vec3(0, 1, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A translation applied after the projection adds jitter * w to the clip position, so the
        // divide by w leaves the same shift at every depth. That is why one scale and offset can
        // undo it for all points.
        const glm::mat4 jittered = glm::translate(glm::mat4(1.0f), glm::vec3(c.jitter_ndc, 0.0f)) * steady;
        const glm::vec4 map = PixelToSteadyNdc(c.size, c.jitter_ndc);
        for (const glm::vec3 p : {glm::vec3(0, 1, -4), glm::vec3(-2.0f, 0.5f, -8.0f), glm::vec3(3.0f, 4.0f, -20.0f)}) {
            const glm::vec4 drawn = jittered * glm::vec4(p, 1.0f);
            // From normalised coordinates to a window position: -1 maps to 0 and 1 to the target's
            // full size.
            const glm::vec2 pixel = (glm::vec2(drawn) / drawn.w * 0.5f + 0.5f) * glm::vec2(c.size);
            const glm::vec4 want = steady * glm::vec4(p, 1.0f);
            // The map holds a scale in xy and an offset in zw. With no jitter it is 2 / size and
            // -1, so pixel 640 of 1280 gives 0; with jitter the offset must also take the jitter
            // away.
            const glm::vec2 got = pixel * glm::vec2(map) + glm::vec2(map.z, map.w);
            EXPECT_NEAR(got.x, want.x / want.w, 1e-5f);
            EXPECT_NEAR(got.y, want.y / want.w, 1e-5f);
        }
    }
}

// ---- draw gathering and draw lists

struct Fixture {
    Scene scene;
    Camera camera;
    std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    std::shared_ptr<Mesh> ball = MakeSphereMesh(0.5f, 8, 4);
    std::shared_ptr<Material> red = std::make_shared<Material>();
    std::shared_ptr<Material> glass = std::make_shared<Material>();

    Fixture() {
        // Alpha mode 2 is what the gathering treats as blended.
        glass->alpha_mode = 2;
        camera.position = glm::vec3(0, 0, 10);
    }
    // Adds an entity with a single part. `inverted` marks it as fading out, which the gathering
    // shows as a negative fade on the item.
    entt::entity Add(glm::vec3 at, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> mat, float fade = 1.0f,
                     bool inverted = false) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("thing", t);
        MeshRenderer r;
        r.parts.push_back(MeshPart{std::move(mesh), std::move(mat)});
        r.fade = fade;
        r.fading_out = inverted;
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
        return e;
    }
    void Gather(DrawGather& g) {
        // The gathering works from world transforms, so a position or scale a test has just
        // changed is seen only after this update.
        scene.UpdateWorldTransforms();
        // Each call counts as a new frame, so gathering repeatedly gives the object history
        // consecutive frames.
        ++g.frame;
        g.Gather(scene, camera);
    }
};

TEST_F(NoGl, GatherBatchesOpaquePartsAndDrawsFadedOrBlendedOnesApart) {
    Fixture f;
    f.Add({0, 0, 0}, f.box, f.red);
    f.Add({2, 0, 0}, f.box, f.red);
    f.Add({4, 0, 0}, f.ball, f.red);
    f.Add({6, 0, 0}, f.box, f.glass);
    f.Add({8, 0, 0}, f.box, f.red, 0.9995f);         // counts as whole
    const entt::entity half = f.Add({10, 0, 0}, f.box, f.red, 0.5f, true);
    f.Add({12, 0, 0}, f.box, f.red, 0.0f);           // no item
    DrawGather g;
    f.Gather(g);
    // Seven entities were added, but the one with a fade of zero makes no item.
    ASSERT_EQ(g.items.size(), 6u);
    EXPECT_EQ(g.batches.size(), 2u) << "(box, red) and (ball, red); the blended part is not batched";
    uint32_t instanced = 0;
    for (const Batch& b : g.batches) instanced += b.count;
    // The box at 0.9995 joins the two whole boxes, and the ball is the fourth instance. The
    // half-faded box is left to `singles` and the glass box to neither.
    EXPECT_EQ(instanced, 4u) << "three whole boxes and the ball";
    ASSERT_EQ(g.singles.size(), 1u);
    const DrawItem& faded = g.items[g.singles[0]];
    EXPECT_EQ(faded.entity, half);
    // The sign carries the direction of the fade and the size its amount, so 0.5 while fading out
    // is stored as -0.5.
    EXPECT_FLOAT_EQ(faded.fade, -0.5f);
    EXPECT_TRUE(faded.needs_own_pass);
    int blended = 0, casters = 0;
    for (const DrawItem& it : g.items) {
        blended += it.has_blended ? 1 : 0;
        casters += it.casts_shadows ? 1 : 0;
        EXPECT_NE(it.casts_shadows, it.has_blended) << "only the blended box is in no shadow list";
    }
    EXPECT_EQ(blended, 1);
    // Fading does not stop a box from casting: the half-faded one is among the five, and of the
    // six items just the glass box is missing.
    EXPECT_EQ(casters, 5);
    EXPECT_TRUE(g.changed);

    f.Gather(g);
    EXPECT_FALSE(g.changed) << "nothing about what is drawn changed";
    EXPECT_EQ(g.items.size(), 6u);
}

// With "virtual_geometry" on, an opaque part of a mesh with clusters is a virtual-geometry draw and
// no batch's; cloth-like meshes rewritten every frame, mirrored instances, parts with a material
// graph, faded items and blended parts are drawn as before. Off, every such mesh is batched whole.
TEST_F(NoGl, ClusteredOpaquePartsAreVirtualGeometryDrawsWhileTheSettingIsOn) {
    Fixture f;
    auto clustered = [] {
        auto mesh = MakeSphereMesh(0.5f, 48, 24);
        // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in
        // a lambda that returns a mesh.
        EXPECT_TRUE(InstallVirtualGeometry(*mesh));
        mesh->vg_index_count = mesh->vg_indices.size();   // as the OpenGL index pool holds them
        return mesh;
    };
    const auto dense = clustered(), cloth = clustered();
    cloth->dynamic = true;
    f.Add({0, 0, 0}, dense, f.red);
    f.Add({2, 0, 0}, dense, f.red);
    f.Add({4, 0, 0}, dense, f.glass);
    f.Add({6, 0, 0}, cloth, f.red);
    f.Add({8, 0, 0}, dense, f.red, 0.5f);
    // One negative axis makes the matrix's determinant negative, which is what turns the winding
    // over. The change is made before the first gathering, so no earlier lists exist for it.
    f.scene.registry.get<Transform>(f.Add({10, 0, 0}, dense, f.red)).scale = glm::vec3(-1, 1, 1);
    f.Add({12, 0, 0}, f.box, f.red);
    auto graphed = std::make_shared<Material>();
    graphed->graph = "base = vec3(1.0, 0.0, 0.0);";
    f.Add({14, 0, 0}, dense, graphed);
    struct Case {
        bool on;
        size_t vg_draws, batches;
        uint32_t instanced;
    };
    DrawGather g;
    // On, the cloth, the mirrored sphere, the box and the sphere with a material graph are
    // batched; off, (dense, red) as well, with two instances.
    for (const Case c : {Case{true, 2, 4, 4}, Case{false, 0, 5, 6}}) {
        SCOPED_TRACE(c.on ? "on" : "off");
        g.virtual_geometry = c.on;
        // The scene is the same in both cases and just the setting differs, so the lists are made
        // again explicitly and not left as the first case built them.
        g.Invalidate();
        f.Gather(g);
        EXPECT_EQ(g.vg_draws.size(), c.vg_draws);
        uint32_t instanced = 0;
        for (const Batch& b : g.batches) instanced += b.count;
        EXPECT_EQ(instanced, c.instanced);
        EXPECT_EQ(g.batches.size(), c.batches);
        for (const VgDraw& d : g.vg_draws) {
            EXPECT_EQ(d.mesh->get(), dense.get());
            EXPECT_EQ(d.material, f.red.get());
            EXPECT_FALSE(g.items[d.item].mirrored);
        }
    }
}

// A mirrored object winds its triangles the other way, so it never shares a batch with unmirrored
// copies; turning its scale over makes the lists again. A skin mirrors by its joints.
TEST_F(NoGl, MirroredObjectsAreBatchedApartByTheirWinding) {
    Fixture f;
    f.Add({0, 0, 0}, f.box, f.red);
    f.Add({2, 0, 0}, f.box, f.red);
    const entt::entity flipped = f.Add({4, 0, 0}, f.box, f.red);
    const entt::entity skinned = f.Add({6, 0, 0}, f.ball, f.red);
    const entt::entity joint = f.scene.CreateEntity("joint", Transform{});
    // The joint itself stays at the identity, so the mirroring comes solely from the matrix stored
    // with it in the skin.
    f.scene.registry.emplace<Skin>(skinned, Skin{{joint}, {glm::scale(glm::mat4(1.0f), glm::vec3(1, -1, 1))}});
    DrawGather g;
    f.Gather(g);
    auto mirroredOf = [&](entt::entity e) {
        // Items made just for shadows are passed over, so the answer is about the item the camera
        // sees.
        for (const DrawItem& it : g.items)
            if (it.entity == e && !it.shadow_only) return it.mirrored;
        // The lambda returns a value, so a missing item is reported with a failure that does not
        // return, and the false below is only a filler.
        ADD_FAILURE() << "no item";
        return false;
    };
    EXPECT_FALSE(mirroredOf(flipped));
    EXPECT_TRUE(mirroredOf(skinned)) << "the joint's matrix mirrors, the entity's does not";
    ASSERT_EQ(g.batches.size(), 1u) << "three boxes; the skinned ball is drawn on its own";

    // Only the scale changes; mesh, material and part count stay as they were, so `changed` has to
    // follow the winding too.
    f.scene.registry.get<Transform>(flipped).scale = glm::vec3(-1, 1, 1);
    f.Gather(g);
    EXPECT_TRUE(g.changed) << "the flipped box's winding changed";
    EXPECT_TRUE(mirroredOf(flipped));
    ASSERT_EQ(g.batches.size(), 2u);
    for (const Batch& b : g.batches) {
        // Two boxes remain unmirrored and one is mirrored. Every instance in a batch must agree
        // with the batch, because a draw has a single winding.
        EXPECT_EQ(b.count, b.mirrored ? 1u : 2u);
        for (uint32_t k = 0; k < b.count; ++k) EXPECT_EQ(g.items[g.instances[b.first + k]].mirrored, b.mirrored);
    }
}

// The batches of one material go together, materials in the order the gathering first meets
// them, whatever their addresses: three materials in one block of memory, used out of their
// address order, keep the level's order (two loads of a level allocate them differently).
TEST_F(NoGl, TheBatchOrderFollowsTheLevelNotTheAddresses) {
    Fixture f;
    const auto block = std::make_shared<std::array<Material, 3>>();
    // These pointers share ownership of the whole block but point at one element, so the block
    // lives as long as any of them and the three addresses rise with the index.
    const auto at = [&](size_t i) { return std::shared_ptr<Material>(block, &(*block)[i]); };
    f.Add({0, 0, 0}, f.box, at(2));
    f.Add({2, 0, 0}, f.box, at(0));
    f.Add({4, 0, 0}, f.ball, at(1));
    f.Add({6, 0, 0}, f.ball, at(2));
    DrawGather g;
    f.Gather(g);
    std::vector<const Material*> met, drawn;
    // Collects the materials in the order the items first use them, here elements 2, 0 and 1.
    for (const DrawItem& it : g.items)
        if (std::find(met.begin(), met.end(), (*it.parts)[0].material.get()) == met.end())
            met.push_back((*it.parts)[0].material.get());
    ASSERT_EQ(met.size(), 3u);
    // Were the addresses already in rising order, sorting by address would give the same result
    // and the test would prove nothing.
    ASSERT_FALSE(std::is_sorted(met.begin(), met.end())) << "the level uses them out of their address order";
    // Only neighbours with the same material are merged. Element 2 has two batches, (box, 2) and
    // (ball, 2); if they were drawn apart it would appear twice and the lists would differ.
    for (const uint32_t b : g.batch_order)
        if (drawn.empty() || drawn.back() != g.batches[b].material) drawn.push_back(g.batches[b].material);
    EXPECT_EQ(drawn, met) << "each material once, in the order the gathering met them";
}

TEST_F(NoGl, TheCameraListGoesNearestFirstWithinEachMaterialAndCascadesKeepTheLevelOrder) {
    Fixture f;
    const auto stone = std::make_shared<Material>();
    const auto torus = MakeSphereMesh(0.5f, 6, 3), cone = MakeSphereMesh(0.5f, 5, 3);
    // The camera looks down -z from z = 10: red meshes far, near, middle; then a stone one; two
    // boxes (one batch) far then near.
    f.Add({0, 0, -20}, f.ball, f.red);
    f.Add({1, 0, 5}, torus, f.red);
    f.Add({2, 0, -5}, cone, f.red);
    f.Add({3, 0, 0}, f.box, stone);
    // Added before the near box, so gathering order alone would put it ahead. From the camera at z
    // = 10 the stone boxes are 10, 40 and 2 units away.
    const entt::entity farBox = f.Add({4, 0, -30}, f.box, stone);
    const entt::entity nearBox = f.Add({5, 0, 8}, f.box, stone);
    DrawGather g;
    f.Gather(g);
    for (DrawItem& it : g.items) {
        // Bit 1 is the camera's view and bit 2 the first cascade's. They are set by hand so that
        // every item is in both lists and no culling has a part in the result.
        it.view_mask = 1u | 2u;
        it.casts_shadows = true;
    }
    // Both lists append to the same arrays, so these are emptied once before the first list and
    // not between the two.
    g.ClearViewArrays();
    // A copy, to show that sorting for the camera leaves the shared batch order alone; the cascade
    // list built afterwards depends on it.
    const std::vector<uint32_t> levelOrder = g.batch_order;
    const DrawList main = g.MainDrawList();
    const DrawList cascade = g.CascadeDrawList(0);
    EXPECT_EQ(g.batch_order, levelOrder);
    auto batchesOf = [&](const DrawList& l) {
        std::vector<uint32_t> out;
        for (uint64_t c = l.first_command; c < l.end_command; ++c) out.push_back(g.commands[c].batch);
        return out;
    };
    const std::vector<uint32_t> drawn = batchesOf(main);
    ASSERT_EQ(drawn.size(), 4u);
    std::vector<const Mesh*> red;
    uint64_t boxAt = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
        // The red material has three batches with one mesh each, at distances 30, 5 and 15. The
        // only other batch is the stone boxes, whose command is remembered for the instance check
        // below.
        if (g.batches[drawn[i]].material == f.red.get()) red.push_back(g.batches[drawn[i]].mesh);
        else boxAt = main.first_command + i;
    }
    EXPECT_EQ(red, (std::vector<const Mesh*>{torus.get(), cone.get(), f.ball.get()})) << "nearest first";
    int changes = 0;
    for (size_t i = 1; i < drawn.size(); ++i) changes += g.batches[drawn[i]].material != g.batches[drawn[i - 1]].material;
    // Four commands with two materials: a single change means the three red ones are side by side.
    EXPECT_EQ(changes, 1) << "each material's run stays whole";
    EXPECT_EQ(batchesOf(cascade), levelOrder) << "the shadow views keep the level's order";
    // Within the box batch the near instance comes first.
    const DrawCommand& boxes = g.commands[boxAt];
    ASSERT_EQ(boxes.instance_count, 3u);
    // A command's first_instance points into instance_indices, which in turn names items. The near
    // box at distance 2 must be first and the far one at 40 last.
    EXPECT_EQ(g.items[g.instance_indices[boxes.first_instance]].entity, nearBox);
    EXPECT_EQ(g.items[g.instance_indices[boxes.first_instance + 2]].entity, farBox);
}

TEST_F(NoGl, ViewListsShareTheArraysWithoutOverlapOrEmptyCommands) {
    Fixture f;
    for (int i = 0; i < 4; ++i) f.Add({2.0f * i, 0, 0}, f.box, f.red);
    f.Add({0, 3, 0}, f.ball, f.red);
    DrawGather g;
    f.Gather(g);
    std::vector<size_t> boxes;
    for (size_t i = 0; i < g.items.size(); ++i) {
        // Clears what is seen, so that the masks set below are the whole story: box 0 is in both
        // views, box 1 in the camera's, box 2 in the cascade's, and box 3 and the ball in none.
        g.items[i].view_mask = 0;
        if ((*g.items[i].parts)[0].mesh == f.box) boxes.push_back(i);
    }
    ASSERT_EQ(boxes.size(), 4u);
    g.items[boxes[0]].view_mask = 1u | 2u;
    g.items[boxes[1]].view_mask = 1u;
    g.items[boxes[2]].view_mask = 2u;
    for (DrawItem& it : g.items) it.casts_shadows = true;
    g.ClearViewArrays();
    const DrawList main = g.MainDrawList();
    const DrawList cascade = g.CascadeDrawList(0);
    // Cascade 3 has no item with its bit, so its list must be a pair of empty ranges.
    const DrawList none = g.CascadeDrawList(3);
    EXPECT_EQ(g.DrawListCount(main), 2u);
    EXPECT_EQ(g.DrawListCount(cascade), 2u);
    EXPECT_EQ(none.first_command, none.end_command);
    EXPECT_EQ(none.first_single, none.end_single);
    // The two arrays run in parallel: entry c of `indirect` is what is drawn for entry c of
    // `commands`, so they must stay the same length and agree on their instances.
    ASSERT_EQ(g.commands.size(), g.indirect.size());
    for (size_t c = 0; c < g.commands.size(); ++c) {
        // The ball's batch has no instance in any of these views, so a list that wrote one command
        // for each batch would leave a zero here.
        EXPECT_GT(g.commands[c].instance_count, 0u);
        EXPECT_EQ(g.indirect[c].base_instance, g.commands[c].first_instance);
        EXPECT_EQ(g.indirect[c].instance_count, g.commands[c].instance_count);
    }
    // Both views drew the box batch: the later run starts where the earlier one ended.
    ASSERT_EQ(main.end_command - main.first_command, 1u);
    EXPECT_EQ(g.commands[cascade.first_command].first_instance,
              g.commands[main.first_command].first_instance + g.commands[main.first_command].instance_count);

    // One mark for each item, 0 meaning unmarked. Asking for mark 0 takes every marked item,
    // whichever its mark; asking for 1 or 2 takes just the items with that mark.
    std::vector<uint8_t> marks(g.items.size(), 0);
    marks[boxes[0]] = 1;
    marks[boxes[3]] = 2;
    EXPECT_EQ(g.DrawListCount(g.MarkedDrawList(marks, 0)), 2u);
    EXPECT_EQ(g.DrawListCount(g.MarkedDrawList(marks, 1)), 1u);
    EXPECT_EQ(g.DrawListCount(g.MarkedDrawList(marks, 2)), 1u);
}

TEST_F(NoGl, AnUnmovedObjectSettlesAfterThirtyFramesAndAMoveResetsIt) {
    Fixture f;
    const entt::entity e = f.Add({0, 0, 0}, f.box, f.red);
    DrawGather g;
    uint32_t firstSerial = 0;
    // The first gathering only records the matrix, so thirty unchanged ones after it bring the
    // count to 30 at i = 30. Until then the serial stays 0, which stands for an object not yet
    // settled.
    for (int i = 0; i < 31; ++i) {
        f.Gather(g);
        const TransformSlot* h = g.HistoryOf(e);
        ASSERT_NE(h, nullptr);
        if (i < 30) {
            EXPECT_EQ(h->settle_serial, 0u) << "frame " << i;
        }
        firstSerial = h->settle_serial;
    }
    EXPECT_EQ(g.HistoryOf(e)->unchanged, 30u);
    EXPECT_NE(firstSerial, 0u);
    f.scene.registry.get<Transform>(e).position.x = 1.0f;
    // This gathering must hold both matrices: the old one in previous_models and the new one in
    // models. The scene has a single item, hence index 0, and column 3 is the translation.
    f.Gather(g);
    EXPECT_EQ(g.HistoryOf(e)->unchanged, 0u);
    EXPECT_EQ(g.previous_models[0][3].x, 0.0f) << "last frame's matrix";
    EXPECT_EQ(g.models[0][3].x, 1.0f);
    for (int i = 0; i < 30; ++i) f.Gather(g);
    // The object has settled in another place, so anything remembered with the old serial must not
    // match the new one.
    EXPECT_NE(g.HistoryOf(e)->settle_serial, firstSerial) << "a new serial once it settles again";
}

TEST_F(NoGl, ViewMasksCullOutsideTheCameraAndCastersOutsideTheCascades) {
    Fixture f;
    const entt::entity seen = f.Add({0, 0, 0}, f.box, f.red);
    f.Add({0, 0, 100}, f.box, f.red);   // behind the camera
    DrawGather g;
    f.Gather(g);
    CullSetup s;
    // The camera at z = 10 looks down -z, so the box at the origin is in front of it and the one
    // at z = 100 is behind.
    FrustumPlanes(f.camera.ProjectionMatrix(16.0f / 9.0f) * f.camera.ViewMatrix(), s.camera_planes);
    s.sun_shadows = true;
    for (int c = 0; c < 4; ++c) FrustumPlanes(glm::mat4(1.0f), s.cascade_planes[c]);   // the clip cube
    EXPECT_EQ(g.CullItemsRange(0, g.items.size(), s), 1);
    for (const DrawItem& it : g.items) {
        // Bit 1 is the camera and bits 2, 4, 8 and 16 are cascades 0 to 3. The box at the origin
        // reaches only 0.5 from the centre, inside the clip cube used for each cascade, so it gets
        // all five.
        const uint32_t want = it.entity == seen ? (1u | 2u | 4u | 8u | 16u) : 0u;
        EXPECT_EQ(it.view_mask, want) << "the one behind the camera is outside every view";
    }
}

// ---- lamp shadows

TEST(LampTiles, RunsAreFoundHeldTakenOverAndNeverWrap) {
    LampFaceRecord records[kLampTiles];
    ShadowTileTable t;
    // The arguments are the lamp's key, its number of tiles, the frame and the face records; the
    // result is the first tile of the run. A point light takes six tiles, so the next lamp starts
    // at tile 6.
    EXPECT_EQ(t.Allocate(8, 6, 1, records), 0);
    EXPECT_EQ(t.Allocate(16, 1, 1, records), 6);
    EXPECT_EQ(t.Find(8, 6, 2), 0) << "same key and count";
    EXPECT_EQ(t.Find(8, 1, 2), -1) << "count differs";

    // Every tile held by lamps of an earlier frame: the lowest run is taken over, and a lamp it
    // overlaps loses all of its tiles.
    ShadowTileTable held;
    // Ten runs of six fill tiles 0 to 59 and the four single ones fill 60 to 63, so no tile is
    // free when frame 2 asks for a run.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(held.Allocate(100 + i, 6, 1, records), 6 * i);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(held.Allocate(200 + i, 1, 1, records), 60 + i);
    for (LampFaceRecord& r : records) r.valid = true;
    EXPECT_EQ(held.Allocate(999, 3, 2, records), 0);
    // Only tiles 0 to 2 were needed, but the lamp's six faces are used as one run, so losing part
    // of it means losing the whole.
    EXPECT_EQ(held.Find(100, 6, 2), -1) << "the first lamp lost tiles 0 to 5";
    EXPECT_FALSE(records[0].valid);
    EXPECT_FALSE(records[2].valid);
    EXPECT_TRUE(records[3].valid) << "only the new run's records are dropped";

    // Everything taken this frame: no room.
    ShadowTileTable full;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(full.Allocate(i + 1, 1, 5, records), i);
    // The request comes in the same frame as the others. Tiles of the current frame are still
    // needed by the lamps that hold them, so they cannot be taken over as in the case above.
    EXPECT_EQ(full.Allocate(777, 1, 5, records), -1);

    // A run that would pass tile 63 is not placed at the end.
    ShadowTileTable tail;
    ASSERT_EQ(tail.Allocate(1, 60, 3, records), 0);
    // Tiles 60 to 65 would be needed, and a run may neither pass 63 nor continue at tile 0. Four
    // tiles do fit there, as the next line shows.
    EXPECT_EQ(tail.Allocate(2, 6, 3, records), -1);
    EXPECT_EQ(tail.Allocate(3, 4, 3, records), 60);
}

TEST(LampTiles, ChoiceFillsAtMostSixtyFourFacesNearestFirst) {
    std::vector<ShadowCandidate> c;
    // Eleven point lights of six faces would need 66 faces, two more than there are.
    for (int i = 0; i < 11; ++i) {
        ShadowCandidate p;
        p.light = static_cast<uint32_t>(i);
        p.score = static_cast<float>(i);
        c.push_back(p);
    }
    ShadowCandidate spot;
    spot.light = 11;
    spot.spot = true;
    spot.score = 20.0f;
    c.push_back(spot);
    // The tenth point light brings the total to 60 faces. The eleventh does not fit and is passed
    // over, but the choice goes on, so the spot light after it still gets its single face.
    const std::vector<ShadowCandidate> taken = ChooseShadowLamps(c);
    ASSERT_EQ(taken.size(), 11u) << "ten point lights (60 faces) and the spot (61)";
    EXPECT_EQ(taken.back().light, 11u);
    for (size_t i = 0; i + 1 < taken.size(); ++i) EXPECT_EQ(taken[i].light, i);
}

TEST(LampTiles, FaceModesFollowTheCacheRecord) {
    const glm::mat4 m = LampFaceMatrix(glm::vec3(1, 2, 3), 10.0f, false, glm::vec3(0, 0, -1), 0.5f, 2);
    LampFaceRecord r;
    r.key = 42;
    r.matrix = m;
    r.static_hash = 7;
    r.valid = true;
    r.static_cached = true;
    const glm::vec4 noClip(0, 0, 0, 1);
    EXPECT_TRUE(FaceRecordMatches(r, 42, m, noClip, 7));
    EXPECT_FALSE(FaceRecordMatches(r, 42, m, noClip, 8)) << "a static caster changed";
    glm::mat4 nan = m;
    // The record and the current matrix hold the same NaN, so only a comparison by value, where
    // NaN differs from itself, refuses them; comparing bytes would keep the face for ever.
    nan[1][1] = std::numeric_limits<float>::quiet_NaN();
    r.matrix = nan;
    EXPECT_FALSE(FaceRecordMatches(r, 42, nan, noClip, 7)) << "NaN never matches";
    r.matrix = m;

    struct Case {
        const char* why;
        bool cache, atlas, matches, dynNow, dynBefore, vg;
        bool cached;
        int mode;
    };
    // The modes: -1 keeps the tile as it is, 2 draws moving casters over a copy of the cached
    // static layer, 1 draws the static layer again first, and 0 draws everything without the
    // cache.
    const Case cases[] = {
        {"static and unchanged: left alone", true, true, true, false, false, false, true, -1},
        {"a moving caster over the cached layer", true, true, true, true, false, false, true, 2},
        {"changed: static casters drawn again", true, true, false, false, false, false, true, 1},
        {"matched but no cached layer", true, true, true, true, false, false, false, 1},
        {"cache off", false, true, true, false, false, false, true, 0},
        {"no static atlas", true, false, false, false, false, false, true, 0},
        {"a virtual-geometry mover", true, true, true, true, false, true, true, 0},
    };
    for (const Case& c : cases) {
        LampFaceRecord rec = r;
        rec.has_dynamic = c.dynBefore;
        rec.static_cached = c.cached;
        EXPECT_EQ(FaceMode(c.cache, c.atlas, c.matches, rec, c.dynNow, c.vg), c.mode) << c.why;
    }
    // Same first argument, different second one: both must have a part in the hash.
    EXPECT_NE(StaticCasterHash(1, 1), StaticCasterHash(1, 2));
}

// A cascade keeps its quarter, copies its still layer or is drawn whole as its record says; one
// without still casters is drawn whole, and the texels a moving caster covers follow its box.
TEST(SunCascadeCache, ModesFollowTheRecordAndMovingCastersCoverTheirTexels) {
    CascadeRecord rec;
    rec.matrix = glm::ortho(-10.0f, 10.0f, -10.0f, 10.0f, 0.0f, 100.0f);
    rec.resolution = 1024;
    rec.static_hash = 7;
    rec.casters = 3;
    rec.valid = true;
    rec.static_cached = true;
    // The camera position passed here is the origin, which equals the record's own default since
    // the test never sets it.
    EXPECT_TRUE(CascadeRecordMatches(rec, rec.matrix, glm::vec3(0.0f), 1024, 7, 3));
    EXPECT_FALSE(CascadeRecordMatches(rec, rec.matrix, glm::vec3(0.0f, 0.0f, 0.001f), 1024, 7, 3))
        << "the camera moved (levels of detail follow it)";
    EXPECT_FALSE(CascadeRecordMatches(rec, rec.matrix, glm::vec3(0.0f), 2048, 7, 3)) << "another resolution";
    // The hash is the same and only the number of casters differs, so the count is compared on its
    // own.
    EXPECT_FALSE(CascadeRecordMatches(rec, rec.matrix, glm::vec3(0.0f), 1024, 7, 2)) << "a still caster left";

    struct Case {
        const char* why;
        bool fits, matches, dynNow, dynBefore, cached;
        uint32_t still;
        int mode;
    };
    // The modes read as for a lamp's face. In the third case nothing moves now, but last frame's
    // mover is still in the picture, so the still layer has to be copied back once before the
    // cascade can be kept.
    const Case cases[] = {
        {"still and unchanged: kept", true, true, false, false, true, 3, -1},
        {"a moving caster over the cached layer", true, true, true, false, true, 3, 2},
        {"the last mover stopped: its texels restored", true, true, false, true, true, 3, 2},
        {"a still caster changed: the still layer drawn again", true, false, true, false, true, 3, 1},
        {"drawn whole last frame: the still layer filled", true, true, true, false, false, 3, 1},
        {"the camera moved: drawn whole", false, false, true, false, true, 3, 0},
        {"only moving casters: drawn whole", true, false, true, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        CascadeRecord r = rec;
        r.has_dynamic = c.dynBefore;
        r.static_cached = c.cached;
        EXPECT_EQ(CascadeMode(true, true, c.fits, c.matches, r, c.dynNow, false, c.still), c.mode) << c.why;
    }

    // The matrix maps x and y of -10 .. 10 m onto the 1024 texels: 51.2 texels a metre.
    const glm::ivec4 box = CascadeTexels(rec.matrix, glm::vec3(0.0f, 0.0f, -50.0f), glm::vec3(1.0f), 1024);
    EXPECT_EQ(box, glm::ivec4(459, 459, 565, 565)) << "the box's 102.4 texels and one more all round";
    EXPECT_EQ(CascadeTexels(rec.matrix, glm::vec3(9.9f, 0.0f, -50.0f), glm::vec3(1.0f), 1024).z, 1024)
        << "clamped to the quarter";
    // The box begins at 39 * 51.2, about texel 1997, beyond the 1024 of the quarter, so its range
    // comes out empty.
    const glm::ivec4 outside = CascadeTexels(rec.matrix, glm::vec3(30.0f, 0.0f, -50.0f), glm::vec3(1.0f), 1024);
    EXPECT_GE(outside.x, outside.z) << "a box outside covers nothing";
    // An empty range adds nothing to a union; taking plain minimums and maximums would stretch the
    // result towards the outside box.
    EXPECT_EQ(UniteTexels(outside, box), box);
    // The lower corner takes the smaller values and the upper corner the larger: x from 459 to 700
    // and y from 10 to 565.
    EXPECT_EQ(UniteTexels(box, glm::ivec4(600, 10, 700, 20)), glm::ivec4(459, 10, 700, 565));
}

TEST(SunCascadeFit, SplitsEndAtTheShadowDistanceAndStayTexelStable) {
    Camera cam;
    cam.near_plane = 0.1f;
    cam.far_plane = 1000.0f;
    CascadeSet set;
    // The sun shines straight down, parallel to the usual up vector. A view matrix built from
    // those two would have a zero cross product and fill with NaN.
    SunCascades(set, glm::vec3(0, -1, 0), cam, 16.0f / 9.0f, 120.0f, 2048);
    EXPECT_NEAR(set.splits.w, 120.0f, 1e-3f);
    EXPECT_LT(set.splits.x, set.splits.y);
    EXPECT_LT(set.splits.z, set.splits.w);
    for (int c = 0; c < 4; ++c) {
        EXPECT_TRUE(std::isfinite(set.matrix[c][0][0])) << "straight-down sun uses another up vector";
        // texel * 2048 is the cascade's width in world units, so each cascade is as deep as it is
        // wide plus 150 more.
        EXPECT_NEAR(set.depth[c], set.texel[c] * 2048.0f + 150.0f, 1e-2f);
    }
    CascadeSet farther;
    // Asks for 5000, beyond the camera's far distance of 1000, so the last split must end at 1000.
    SunCascades(farther, glm::vec3(0, -1, 0), cam, 16.0f / 9.0f, 5000.0f, 2048);
    EXPECT_NEAR(farther.splits.w, 1000.0f, 1e-2f) << "the camera's far distance caps the cascades";

    // Turning the camera keeps every cascade's size (the radius is quantised).
    Camera turned = cam;
    turned.yaw += 37.0f;
    CascadeSet t2;
    SunCascades(t2, glm::normalize(glm::vec3(0.3f, -1, 0.2f)), cam, 1.5f, 120.0f, 1024);
    CascadeSet t3;
    SunCascades(t3, glm::normalize(glm::vec3(0.3f, -1, 0.2f)), turned, 1.5f, 120.0f, 1024);
    // A texel that kept changing size as the camera turned would make the shadow edges crawl.
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(t2.texel[c], t3.texel[c]);
}

// ---- sky

TEST(SkyMap, ProceduralGradientProjectionAndTransmittance) {
    WorldSettings s;
    s.sky_zenith = glm::vec3(0, 0, 1);
    s.sky_horizon = glm::vec3(1, 1, 1);
    s.ground = glm::vec3(0, 0, 0);
    const std::vector<float> px = ProceduralSkyPicture(s);
    ASSERT_EQ(px.size(), 256u * 128u * 3u);
    // Reads the first pixel of a row. The gradient is checked along the height alone, with row 0
    // at the zenith and the horizon between rows 63 and 64.
    auto row = [&](int y) { return glm::vec3(px[y * 256 * 3], px[y * 256 * 3 + 1], px[y * 256 * 3 + 2]); };
    EXPECT_GT(row(0).b, 0.99f);
    EXPECT_LT(row(0).r, 0.1f);
    EXPECT_GT(row(63).r, 0.9f) << "white at the horizon";
    EXPECT_EQ(row(127), glm::vec3(0.0f)) << "black well below the horizon";

    // A picture of constant radiance gives that radiance from every direction.
    std::vector<float> grey(64 * 32 * 3, 0.5f);
    glm::vec3 sh[9];
    ProjectSh9(grey.data(), 64, 32, sh);
    // The first coefficient times the constant basis function 0.282095 is the average radiance, so
    // 0.5 needs a coefficient of about 1.77. The other eight functions average to zero over the
    // sphere.
    EXPECT_NEAR(sh[0].r * 0.282095f, 0.5f, 0.01f);
    for (int k = 1; k < 9; ++k) EXPECT_NEAR(sh[k].g, 0.0f, 0.02f) << k;
    // Values above 64 count as 64.
    std::vector<float> hot(64 * 32 * 3, 1000.0f);
    ProjectSh9(hot.data(), 64, 32, sh);
    // Without the cap this would come out near 1000, so a few extremely bright texels, such as a
    // sun in a picture, could swamp the ambient light.
    EXPECT_NEAR(sh[0].r * 0.282095f, 64.0f, 1.0f);

    EXPECT_EQ(SunTransmittance(s, glm::vec3(0, -0.2f, 1)), glm::vec3(0.0f)) << "below the horizon";
    const glm::vec3 noon = SunTransmittance(s, glm::vec3(0, 1, 0));
    EXPECT_GT(noon.r, noon.b) << "blue is scattered more";
    EXPECT_GT(noon.b, 0.5f);

    // The top edge of the map, v = 0, is straight up whatever u is, which agrees with row 0 being
    // the zenith.
    const glm::vec3 up = Environment::UVToDir({0.5f, 0.0f});
    EXPECT_NEAR(up.y, 1.0f, 1e-6f);
    EXPECT_NE(SkyCacheKey(s, glm::vec3(0, 1, 0), glm::vec3(1)), "");
    WorldSettings phys = s;
    phys.sky_physical = true;
    // The physical sky depends on where the sun is, so a key that left the sun out would bring
    // back a map made for another direction.
    EXPECT_NE(SkyCacheKey(phys, glm::vec3(0, 1, 0), glm::vec3(1)), SkyCacheKey(phys, glm::vec3(1, 0, 0), glm::vec3(1)));
    EXPECT_EQ(SkyCacheKey(s, glm::vec3(0, 1, 0), glm::vec3(1)), SkyCacheKey(s, glm::vec3(1, 0, 0), glm::vec3(1)))
        << "the procedural map does not depend on the sun";
}

} // namespace
} // namespace kx

namespace kx {

// The skinning dispatch's work groups: each mesh takes whole groups of 64 vertices, in its order,
// and knows its first; an empty mesh takes none and a group past the end of a mesh is never made.
TEST(SkinGroups, EachMeshTakesWholeGroupsInOrder) {
    std::vector<SkinJob> jobs(4);
    const uint32_t counts[4] = {1, 64, 0, 65};
    // 1 and 64 vertices take one group each, 0 takes none and 65 takes two, which makes four
    // groups in all.
    for (size_t i = 0; i < 4; ++i) jobs[i].vertex_count = counts[i];
    const std::vector<uint32_t> groups = PlanSkinGroups(jobs);
    // One entry for each group, naming the mesh it works on: mesh 2 is empty and never appears,
    // and mesh 3 appears twice.
    EXPECT_EQ(groups, (std::vector<uint32_t>{0, 1, 3, 3}));
    // An empty mesh still gets a first group, the one the next mesh starts at, so meshes 2 and 3
    // both say 2. The value alone does not show that a mesh has a group.
    const uint32_t firsts[4] = {0, 1, 2, 2};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(jobs[i].first_group, firsts[i]) << "mesh " << i;
}

} // namespace kx
