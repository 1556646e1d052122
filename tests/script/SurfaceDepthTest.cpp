// The surface-depth query of scripts: depths inside, on and off an object in world metres, the
// objects that answer nil, the replacement of objects by their editable copies, and the cache
// of measuring meshes (one per object, capped, dropped with its object and at the level's end).
#include <gtest/gtest.h>

#include <cstdio>

#include "ScriptTestHost.h"
#include "physics/knife/EditMesh.h"
#include "render_data/Mesh.h"
#include "scene/components/Render.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// Builds the scene the depth tests query: a 1 m cube and a 2 m cube, both standing on script z =
// 0, and an entity without a mesh. Script axes are z up, so engine (x, y, z) reads as (x, -z, y):
// the cube at engine height 0.5 has its centre at script (0, 0, 0.5).
struct DepthLevel : Host {
    entt::entity cube, big, empty;

    DepthLevel() {
        GlRendererActive = false;
        cube = test::AddBoxEntity(scene, "Cube", {0, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Static);
        big = test::AddBoxEntity(scene, "Big", {10, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
        // The box keeps its half extents of 0.5 and is doubled by the transform alone. A query
        // that missed the scale would give 0.5 at its centre instead of 1.
        scene.registry.get<Transform>(big).scale = glm::vec3(2.0f);
        Transform t;
        empty = scene.CreateEntity("Empty", t);
        scene.UpdateWorldTransforms();
        Start();
        SetEntity("cube", cube);
        SetEntity("big", big);
        SetEntity("empty", empty);
    }
};

TEST(SurfaceDepth, DepthsInWorldMetresAndNilWhereThereIsNoAnswer) {
    DepthLevel level;
    const struct {
        const char* call;
        const char* value;
    } cases[] = {
        {"cube:surface_depth(vec3(0, 0, 0.5))", "0.5"},        // the centre
        {"cube:surface_depth(vec3(0, 0, 2))", "-1"},           // a metre above the top
        {"cube:surface_depth(vec3(0.5, 0, 0.5))", "0"},        // on a side
        {"cube:surface_depth(vec3(0.2, -0.4, 0.3))", "0.1"},    // nearest the front side
        {"big:surface_depth(vec3(10, 0, 1))", "1"},            // a 2 m cube: scaled by 2
        {"big:surface_depth(vec3(11.5, 0, 1))", "-0.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level.Eval(std::string("math.abs(") + c.call + " - (" + c.value + ")) < 0.001"), "true") << c.call;
    // In Lua 0/0 is NaN and 1/0 is infinity; such a point answers nil instead of a depth.
    EXPECT_EQ(level.Eval("cube:surface_depth(vec3(0/0, 0, 0))"), "nil");
    EXPECT_EQ(level.Eval("cube:surface_depth(vec3(1/0, 0, 0))"), "nil");
    EXPECT_EQ(level.Eval("empty:surface_depth(vec3(0, 0, 0))"), "nil");
    // The nil answer must not leave an entry behind, or objects without a mesh would take places
    // under the cache's cap.
    EXPECT_EQ(level.impl().depth_cache.count(level.empty), 0u);
}

TEST(SurfaceDepth, FollowsReplacementsAndRefusesConsumedObjects) {
    DepthLevel level;
    ScriptSystem::Impl& host = level.impl();
    // Measured by its own mesh the cube would answer -9.5 at this point, as its side is at x =
    // 0.5. Equal answers therefore show that the redirect was followed.
    host.entity_redirects[level.cube] = level.big;
    EXPECT_EQ(level.Eval("big:surface_depth(vec3(10, 0, 1)) == cube:surface_depth(vec3(10, 0, 1))"), "true");
    // With the redirect still in place the next query would go to big, and its nil would say
    // nothing about the cut_pieces entry.
    host.entity_redirects.clear();
    host.cut_pieces[level.cube] = true;
    EXPECT_EQ(level.Eval("cube:surface_depth(vec3(0, 0, 0.5))"), "nil");
}

TEST(SurfaceDepth, OneMeasuringMeshAnObjectCappedAndDroppedWithItsObject) {
    DepthLevel level;
    ScriptSystem::Impl& host = level.impl();
    ASSERT_EQ(level.Run("a = cube:surface_depth(vec3(0, 0, 0.5)); b = cube:surface_depth(vec3(0, 0, 0.25))"), "");
    ASSERT_EQ(host.depth_cache.size(), 1u);
    const auto first = host.depth_cache.at(level.cube).mesh;
    ASSERT_EQ(level.Run("c = cube:surface_depth(vec3(0, 0, 0.75))"), "");
    EXPECT_EQ(host.depth_cache.at(level.cube).mesh, first);  // not rebuilt: no skinned part

    // A sweep over many objects keeps the 64 most recently asked.
    std::vector<entt::entity> boxes;
    for (int i = 0; i < 70; ++i) {
        boxes.push_back(test::AddBoxEntity(level.scene, "Box" + std::to_string(i), {float(i) * 3.0f, 0.5f, 5.0f},
                                           glm::vec3(0.5f), BodyMotion::Static));
    }
    // The boxes were added after the fixture's own pass, so their world transforms have to be
    // computed before they are measured.
    level.scene.UpdateWorldTransforms();
    // The script name is reused, but the cache is keyed by entity. With the cube that makes 71
    // objects for 64 places, so seven go: the cube, asked first, and boxes 0 to 5.
    for (int i = 0; i < 70; ++i) {
        level.SetEntity("box", boxes[i]);
        ASSERT_EQ(level.Run("box:surface_depth(vec3(0, 0, 0))"), "");
    }
    EXPECT_EQ(host.depth_cache.size(), ScriptSystem::Impl::kMostMeasuringMeshes);
    EXPECT_EQ(host.depth_cache.count(level.cube), 0u);   // the least recently used went first
    EXPECT_EQ(host.depth_cache.count(boxes.back()), 1u);

    level.scene.DestroyTree(boxes.back());
    level.scripts.Update(0.016f);
    EXPECT_EQ(host.depth_cache.count(boxes.back()), 0u);
    EXPECT_EQ(host.depth_cache.size(), ScriptSystem::Impl::kMostMeasuringMeshes - 1);
}

TEST(SurfaceDepth, ASkinnedObjectIsMeasuredAgainInTheNextUpdateAfterItsPoseChanged) {
    DepthLevel level;
    Transform at;
    at.position = glm::vec3(0, 0.5f, 0);
    const entt::entity joint = level.scene.CreateEntity("Joint", at);
    const entt::entity body = level.scene.CreateEntity("Body", Transform{});
    std::vector<Vertex> vertices = MakeBoxMesh(glm::vec3(0.5f), 1.0f)->vertices;
    // Full weight on the first joint makes the whole box follow it. Body itself stays at the
    // origin, so without skinning the queried point would lie on the box's top and give 0, not
    // 0.5.
    for (Vertex& v : vertices) v.weights = glm::vec4(1, 0, 0, 0);
    MeshRenderer renderer;
    renderer.parts.push_back(
        MeshPart{std::make_shared<Mesh>(vertices, MakeBoxMesh(glm::vec3(0.5f), 1.0f)->indices), nullptr});
    level.scene.registry.emplace<MeshRenderer>(body, std::move(renderer));
    level.scene.registry.emplace<Skin>(body, Skin{{joint}, {}});
    level.scene.UpdateWorldTransforms();
    level.SetEntity("body", body);
    const char* centre = "math.abs(body:surface_depth(vec3(0, 0, 0.5)) - (%s)) < 0.001";
    const auto depth_is = [&](const char* value) {
        char text[128];
        std::snprintf(text, sizeof(text), centre, value);
        return level.Eval(text);
    };
    EXPECT_EQ(depth_is("0.5"), "true");
    // The box now spans z = 3 to 4, so the point at z = 0.5 is 2.5 m below it. The old answer
    // holds until an update has passed.
    level.scene.registry.get<Transform>(joint).position = glm::vec3(0, 3.5f, 0);
    level.scene.UpdateWorldTransforms();
    EXPECT_EQ(depth_is("0.5"), "true");   // checked once an update
    level.scripts.Update(0.016f);
    EXPECT_EQ(depth_is("-2.5"), "true");  // the box now stands 3 m higher
}

} // namespace
