// The ray-tracing scene on the CPU: the BVH builder, the scene build with its caches and change
// signal, deformed geometry, the lamp list and the path tracer's accumulation rule.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "render_data/RenderFlags.h"
#include "render/RenderSettings.h"
#include "render_data/Texture.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace kx {
namespace {

// Boxes of triangles: one unit box per x position.
struct Boxes {
    // Parallel arrays, one entry a box. A box is 0.5 wide, so boxes at different whole x positions
    // never touch.
    std::vector<glm::vec3> mins, maxs;
    explicit Boxes(const std::vector<float>& xs) {
        for (float x : xs) {
            mins.push_back({x, 0, 0});
            maxs.push_back({x + 0.5f, 0.5f, 0.5f});
        }
    }
};

// Counts the levels below node n. Children sit side by side, at left_first and left_first + 1. A
// node with no count and a left_first of 0 is the empty leaf: index 0 can't be a child when the
// root is there, so it ends the recursion too.
int Depth(const std::vector<BvhNode>& nodes, uint32_t n) {
    if (nodes[n].count > 0 || nodes[n].left_first == 0) return 0;
    return 1 + std::max(Depth(nodes, nodes[n].left_first), Depth(nodes, nodes[n].left_first + 1));
}

TEST(BuildBvh, LeavesSplitsAndDegenerateInput) {
    struct Case {
        const char* name;
        std::vector<float> xs;
        int leaf;
        bool splits;
    };
    // The 100 identical boxes stay in one leaf although the leaf size is 4, because no split can
    // tell them apart. The other rows split as soon as they hold more boxes than the leaf size.
    const Case cases[] = {
        {"one triangle", {0}, 4, false},
        {"four triangles", {0, 1, 2, 3}, 4, false},
        {"five along x", {0, 1, 2, 3, 4}, 4, true},
        {"100 identical", std::vector<float>(100, 0.0f), 4, false},
        {"two instances", {0, 100}, 2, false},
        {"three instances", {0, 100, 200}, 2, true},
    };
    for (const Case& c : cases) {
        Boxes b(c.xs);
        // The builder appends: with three nodes present the new root is node 3, and child indices
        // count from the start of the whole array.
        std::vector<BvhNode> nodes(3);  // something already in the array
        std::vector<uint32_t> order;
        const uint32_t root = BuildBvh(nodes, order, b.mins, b.maxs, c.leaf, 7);
        ASSERT_EQ(root, 3u) << c.name;
        ASSERT_EQ(order.size(), c.xs.size()) << c.name;
        if (!c.splits) {
            EXPECT_EQ(nodes[root].count, c.xs.size()) << c.name;
            // The last argument, 7, is added to a leaf's first position in order, so several
            // hierarchies can share one index table.
            EXPECT_EQ(nodes[root].left_first, 7u) << c.name;
            continue;
        }
        EXPECT_EQ(nodes[root].count, 0u) << c.name;
        const BvhNode &l = nodes[nodes[root].left_first], &r = nodes[nodes[root].left_first + 1];
        EXPECT_GT(nodes[root].left_first, root) << c.name;
        // An inner node has a count of 0, so this sum reaches the full number only if both
        // children are leaves. One split is enough for five boxes with a leaf size of 4.
        EXPECT_EQ(l.count + r.count, c.xs.size()) << c.name;
        if (c.xs.size() == 3) {
            // Three boxes with at most two in a leaf can only divide into one and two.
            EXPECT_EQ(std::min(l.count, r.count), 1u) << c.name;
        }
    }
    // No boxes: a leaf of nothing with an empty box.
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    BuildBvh(nodes, order, {}, {}, 4, 0);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].count, 0u);
    // Minimum above maximum marks the box as empty: growing it by another box gives just that
    // other box.
    EXPECT_GT(nodes[0].bmin.x, nodes[0].bmax.x);
}

TEST(BuildBvh, DepthStaysWithinTheShadersStacksAndNumbersAreNoHazard) {
    // Boxes that grow geometrically split one off at a time: without a limit the tree would be
    // hundreds of levels deep.
    std::vector<float> xs;
    // The positions run from 1e-6 to about 4e25, which a float still holds.
    for (int i = 0; i < 400; ++i) xs.push_back(std::pow(1.2f, static_cast<float>(i)) * 1e-6f);
    Boxes b(xs);
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    BuildBvh(nodes, order, b.mins, b.maxs, 1, 0);
    // The leaf size is 1, so it is the depth limit and not the leaf size that stops the splitting
    // here. The count below shows that stopping early loses no box.
    EXPECT_LE(Depth(nodes, 0), kMaxBvhDepth);
    size_t inLeaves = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].count == 0) {
            // With this order a walk from the end of the array meets both children before their
            // parent, which is what a bottom-up update of the boxes needs.
            EXPECT_GT(nodes[i].left_first, i);  // children after parents
        }
        inLeaves += nodes[i].count;
    }
    EXPECT_EQ(inLeaves, xs.size());

    // A box that isn't a number lands in a bin like any other instead of past the bins.
    Boxes bad({0, 1, 2, 3, 4, 5, 6, 7});
    // Both corners of box 3 become NaN, so its centre is NaN as well and every comparison with it
    // is false. It must still end up in a leaf, so the total below stays 8.
    bad.mins[3] = bad.maxs[3] = glm::vec3(std::nanf(""));
    nodes.clear();
    BuildBvh(nodes, order, bad.mins, bad.maxs, 1, 0);
    inLeaves = 0;
    for (const BvhNode& n : nodes) inLeaves += n.count;
    EXPECT_EQ(inLeaves, 8u);
}

// A small level for the scene build.
struct Level {
    // The comma expression clears the global flag and yields true. Members are initialised in the
    // order they are declared, so this one has to stay above box. The flag is not put back
    // afterwards.
    bool noGl = (GlRendererActive = false, true);  // before the meshes below are made
    Scene scene;
    // Half a unit to each side of the centre and 12 triangles; the counts and distances in the
    // tests rest on both.
    std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    std::shared_ptr<Material> red = std::make_shared<Material>();

    Level() {
        red->base_color = {1, 0, 0, 1};
    }
    // Adds an entity with one part in the red material. Without a mesh it takes the shared box, so
    // such entities can share one hierarchy. It gets a WorldTransform and no Transform, so the
    // position given is the final one.
    entt::entity Add(glm::vec3 at, std::shared_ptr<Mesh> mesh = nullptr) {
        const entt::entity e = scene.registry.create();
        MeshRenderer mr;
        mr.parts.push_back({mesh ? mesh : box, red});
        scene.registry.emplace<MeshRenderer>(e, std::move(mr));
        WorldTransform w;
        w.world = glm::translate(glm::mat4(1.0f), at);
        scene.registry.emplace<WorldTransform>(e, w);
        return e;
    }
    // Writes the world matrix directly and notifies nothing; the next build has to find the change
    // by itself.
    void Move(entt::entity e, glm::vec3 at) {
        scene.registry.get<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    }
};

TEST(BuildRayScene, StaticInstancesShareOneHierarchyAndReportOnlyChanges) {
    Level l;
    std::vector<entt::entity> es;
    for (int i = 0; i < 10; ++i) es.push_back(l.Add({i * 2.0f, 0, 0}));
    // Not traced: no world transform, hidden, a template.
    const entt::entity noWorld = l.scene.registry.create();
    // The first of three entities that must not add to the count of 10: this one has a mesh but no
    // WorldTransform.
    l.scene.registry.emplace<MeshRenderer>(noWorld).parts.push_back({l.box, l.red});
    l.scene.registry.get<MeshRenderer>(l.Add({0, 5, 0})).visible = false;
    l.scene.registry.emplace<Template>(l.Add({0, 6, 0}));

    RayScene rs;
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    EXPECT_EQ(rs.instance_count, 10);
    // Ten instances of one mesh need one hierarchy and one copy of its 12 triangles; an instance
    // adds just its matrices and a reference to them.
    EXPECT_EQ(rs.static_blas.size(), 1u);
    EXPECT_EQ(rs.geometry_version, 1);
    EXPECT_EQ(rs.tris.size(), 12u);
    EXPECT_EQ(rs.materials.size(), 1u);
    EXPECT_EQ(rs.materials[0].base_color, glm::vec4(1, 0, 0, 1));
    for (const RtInstance& inst : rs.instances) EXPECT_EQ(inst.tri_count, 12u);

    // Nothing has changed, so the build reports false and appends nothing. No deformed geometry
    // follows the static nodes, so the two node counts agree.
    EXPECT_FALSE(BuildRayScene(rs, l.scene));
    EXPECT_EQ(rs.tris.size(), 12u);
    EXPECT_EQ(rs.nodes.size(), rs.static_node_count);

    // Moving one changes its matrices only.
    l.Move(es[3], {3, 1, 0});
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    EXPECT_EQ(rs.geometry_version, 1);
    int movedOnes = 0;
    for (const RtInstance& inst : rs.instances)
        if (inst.object_to_world[3] == glm::vec4(3, 1, 0, 1)) {
            // The inverse of a pure translation is the opposite translation. Both matrices must be
            // updated together, or rays would be tested in the wrong place.
            EXPECT_EQ(inst.world_to_object[3], glm::vec4(-3, -1, 0, 1));
            ++movedOnes;
        }
    EXPECT_EQ(movedOnes, 1);

    // A reset starts again and reports a change, even with nothing in the scene.
    rs.Reset();
    EXPECT_EQ(rs.geometry_version, 0);
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    Scene empty;
    RayScene none;
    // The first build of an empty scene still counts as a change, so the picture is started. The
    // top level then holds one root node and no instance indices.
    EXPECT_TRUE(BuildRayScene(none, empty));
    EXPECT_EQ(none.instance_count, 0);
    EXPECT_EQ(none.top_nodes.size(), 1u);
    EXPECT_TRUE(none.top_index.empty());
    none.Reset();
    EXPECT_TRUE(BuildRayScene(none, empty));
}

TEST(BuildRayScene, ReachLeavesOutFarInstancesAndDeformedEntities) {
    Level l;
    l.Add({0, 0, 0});
    // Distance is measured to the near side of the box and not to its centre: 11 - 0.5 = 10.5,
    // just past the reach of 10 set below.
    l.Add({10.5f + 0.5f, 0, 0});  // the box's near side is 10.5 away
    const entt::entity cloth = l.Add({0, 0, 30});
    l.scene.registry.emplace<Cloth>(cloth);
    RayScene rs;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.instance_count, 3);
    EXPECT_EQ(rs.out_of_range, 0);
    rs.reach = 10.0f;
    // Deformed entities have a reach of their own. The cloth's near side is at 29.5, so 20 leaves
    // it out as well, and the box at the origin is the one left.
    rs.deformed_reach = 20.0f;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.instance_count, 1);
    EXPECT_EQ(rs.out_of_range, 2);
}

TEST(BuildRayScene, AReusedMeshAddressWithANewSerialGetsANewHierarchy) {
    Level l;
    l.Add({0, 0, 0});
    RayScene rs;
    BuildRayScene(rs, l.scene);
    // The cache is keyed by the mesh's address, which a new mesh may take over once the old one is
    // freed. The serial tells the two apart; without it the old triangles would be drawn for the
    // new mesh.
    rs.static_blas[l.box.get()].mesh_serial = l.box->id + 1000;  // as if the address had been reused
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.geometry_version, 2);
    EXPECT_EQ(rs.static_blas[l.box.get()].mesh_serial, l.box->id);
    EXPECT_EQ(rs.instances[0].first_tri, 12u);  // the old triangles stay until a reset
}

TEST(BuildRayScene, BadMeshesAreLeftOutWithOneWarningEach) {
    Level l;
    auto nan = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    nan->vertices[2].position.y = std::nanf("");
    auto pastEnd = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    // The vertex count is the first index that is out of range, one past the last vertex.
    pastEnd->indices[4] = static_cast<uint32_t>(pastEnd->vertices.size());
    l.Add({0, 0, 0});
    l.Add({2, 0, 0}, nan);
    // The cloth goes through the deformed path and the NaN mesh through the static one, so both
    // paths have to check their input.
    l.scene.registry.emplace<Cloth>(l.Add({4, 0, 0}, pastEnd));
    RayScene rs;
    testing::internal::CaptureStderr();
    BuildRayScene(rs, l.scene);
    // A second build with the same bad meshes must not repeat the warnings, so the log holds 2 and
    // not 4.
    BuildRayScene(rs, l.scene);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rs.instance_count, 1);
    size_t warnings = 0;
    for (size_t at = log.find("Ray tracing leaves out"); at != std::string::npos;
         at = log.find("Ray tracing leaves out", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << log;
}

TEST(BuildRayScene, StaticTrianglesNoLongerDrawnAreDroppedAfterAWhile) {
    Level l;
    auto big = MakeSphereMesh(1.0f, 32, 16);
    const entt::entity e = l.Add({0, 0, 0}, big);
    l.Add({3, 0, 0});
    RayScene rs;
    BuildRayScene(rs, l.scene);
    const uint64_t both = rs.static_tri_count;
    l.scene.registry.destroy(e);
    // The sphere was last drawn in the first build. After kStaticWindow + 1 builds without it the
    // triangles are still held, so a mesh that soon returns needs no new hierarchy.
    for (uint64_t i = 0; i < RayScene::kStaticWindow + 1; ++i) BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.static_tri_count, both);  // still within the window
    BuildRayScene(rs, l.scene);
    // The next build drops them and packs what is left: the box's 12 triangles now start at 0, so
    // instances must take their first_tri anew.
    EXPECT_EQ(rs.static_tri_count, 12u);
    EXPECT_EQ(rs.instance_count, 1);
    EXPECT_EQ(rs.instances[0].first_tri, 0u);
}

TEST(BuildRayScene, TexturesAndMaterialsGrowOnce) {
    Level l;
    l.red->base_color_texture = Texture::FromRgba8(std::vector<uint8_t>(16, 255), 2, 2, true);
    l.Add({0, 0, 0});
    auto second = std::make_shared<Material>();
    // Two materials with the same texture object take one entry in the texture table.
    second->base_color_texture = l.red->base_color_texture;
    second->alpha_mode = 1;
    second->double_sided = true;
    const entt::entity other = l.Add({2, 0, 0});
    l.scene.registry.get<MeshRenderer>(other).parts[0].material = second;
    RayScene rs;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.textures.size(), 1u);
    EXPECT_EQ(rs.texture_version, 1);
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.texture_version, 1);
    ASSERT_EQ(rs.materials.size(), 2u);
    // The material's place is looked up in the map, as the test doesn't depend on the order in
    // which the materials were met.
    const int32_t at = rs.material_map[second.get()];
    EXPECT_EQ(rs.materials[at].params, glm::vec4(0.0f, 0.5f, 0.0f, 1.0f));
    EXPECT_EQ(rs.materials[at].flags, glm::vec4(1.0f, -1.0f, 0.0f, 0.0f));
    // An edit reaches the table on the next build and changes the signature.
    second->roughness = 0.9f;
    // No method was called to announce the edit, so the build has to compare the material's values
    // itself.
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    EXPECT_FLOAT_EQ(rs.materials[at].params.y, 0.9f);
}

TEST(BuildRtLights, RangesFromBrightnessAndTheSunLeftOut) {
    Scene scene;
    struct Case {
        LightKind kind;
        float intensity;
        float range;
        float expected;
    };
    const float pi = 3.14159265358979f;
    // A point lamp's intensity is divided by 4 pi, leaving 3 in the first row; 3 / d² falls to
    // 0.003 at d = sqrt(1000), about 31.6. The next two rows meet the limits of 1 and 150, and a
    // range set by hand, 7, is taken as it is. The sun's -1 is never compared.
    const Case cases[] = {
        {LightKind::Point, 3.0f * 4.0f * pi, 0.0f, std::sqrt(1000.0f)},
        {LightKind::Point, 1e-6f, 0.0f, 1.0f},
        {LightKind::Spot, 1e6f, 0.0f, 150.0f},
        {LightKind::Area, 1.0f, 7.0f, 7.0f},
        {LightKind::Sun, 5.0f, 0.0f, -1.0f},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const entt::entity e = scene.registry.create();
        Light light;
        light.kind = cases[i].kind;
        light.intensity = cases[i].intensity;
        light.range = cases[i].range;
        scene.registry.emplace<Light>(e, light);
        // The case number travels through the lamp's x position, so the checks below don't depend
        // on the order of the returned lamps.
        scene.registry.emplace<WorldTransform>(e).world[3].x = static_cast<float>(i);  // tells them apart
    }
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    ASSERT_EQ(lamps.size(), 4u);
    const float types[] = {0, 0, 1, 2};
    for (const GpuLight& lamp : lamps) {
        const size_t i = static_cast<size_t>(lamp.pos_range.x);
        ASSERT_LT(i, 4u);
        EXPECT_NEAR(lamp.pos_range.w, cases[i].expected, 1e-3f) << i;
        EXPECT_EQ(lamp.params.z, -1.0f);
        EXPECT_EQ(lamp.params.w, types[i]);
        // The transforms don't rotate, so the direction is the lamp's own forward axis, -Z.
        EXPECT_EQ(lamp.dir, glm::vec4(0, 0, -1, 0));
        if (i == 3) {
            EXPECT_NEAR(lamp.color.x, 1.0f / pi, 1e-6f);
        }
    }
}

// ---- deformed geometry

TEST(BuildRayScene, ClothKeepsItsTrianglesWhileTheUnchangedSetHolds) {
    Level l;
    auto cloth = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const entt::entity e = l.Add({0, 0, 0}, cloth);
    l.scene.registry.emplace<Cloth>(e);
    RayScene rs;
    // The second build is the first to see the set unchanged, and the triangles are kept from the
    // third on.
    const int kept[] = {0, 0, 1, 1};
    for (int build = 0; build < 4; ++build) {
        BuildRayScene(rs, l.scene);
        EXPECT_EQ(rs.kept_count, kept[build]) << build;
    }
    EXPECT_EQ(rs.cloth_built, 1);
    // New vertices: not kept; only reused while unchanged, it lost its cached hierarchy, so it
    // is built in full once and refitted from then on.
    std::vector<Vertex> moved = cloth->vertices;
    for (Vertex& v : moved) v.position.x += 0.01f;
    cloth->UpdateVertices(moved);
    // The cloth's positions differ from the last build's, which also counts as a change of the
    // picture.
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    EXPECT_EQ(rs.kept_count, 0);
    EXPECT_EQ(rs.cloth_built, 2);
    for (Vertex& v : moved) v.position.x += 0.01f;
    cloth->UpdateVertices(moved);
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.cloth_built, 2);
    // Looking at v0 alone is enough: every corner of the box's left face has the lowest x. Two
    // moves of 0.01 take it from -0.5 to -0.48.
    float minX = 1e30f;
    for (const RtTri& t : rs.tris) minX = std::min(minX, t.v0.x);
    EXPECT_NEAR(minX, -0.48f, 1e-6f);
}

TEST(BuildRayScene, SkinnedPartsRefitUntilStretchedThenRebuild) {
    Level l;
    auto mesh = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    for (Vertex& v : mesh->vertices) {
        v.joints = glm::vec4(0, 1, 0, 0);
        // The weights add up to 1.2, and the expected position below holds only if they are used
        // as they stand.
        v.weights = glm::vec4(0.5f, 0.7f, 0, 0);   // not renormalised
    }
    const entt::entity e = l.Add({0, 0, 0}, mesh);
    const entt::entity j0 = l.scene.registry.create(), j1 = l.scene.registry.create();
    l.scene.registry.emplace<Transform>(j0);
    // The joints have a local Transform and no WorldTransform, so the skinning must work out their
    // matrices from that.
    l.scene.registry.emplace<Transform>(j1).position = glm::vec3(1, 0, 0);
    Skin skin;
    skin.joints = {j0, j1};
    l.scene.registry.emplace<Skin>(e, skin);
    RayScene rs;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.skinned_built, 1);
    // 0.5 x p + 0.7 x (p + (1, 0, 0)) for the corner (-0.5, -0.5, -0.5).
    float minX = 1e30f;
    for (const RtTri& t : rs.tris) minX = std::min(minX, t.v0.x);
    EXPECT_NEAR(minX, 1.2f * -0.5f + 0.7f, 1e-5f);
    // A small move refits.
    l.scene.registry.get<Transform>(j1).position = glm::vec3(1.05f, 0, 0);
    // The new pose must be reported as a change although no hierarchy is built anew: a refit keeps
    // the tree and updates its boxes.
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
    EXPECT_EQ(rs.skinned_built, 1);
    // Stretching far beyond 1.5 times the built area rebuilds and counts.
    l.scene.registry.get<Transform>(j1).scale = glm::vec3(20, 20, 20);
    BuildRayScene(rs, l.scene);
    // The factor on p grows from 1.2 to 0.5 + 0.7 x 20 = 14.5, so sides are about 12 times as long
    // and areas about 146 times as large. A refitted tree would be too loose to trace well.
    EXPECT_EQ(rs.skinned_built, 2);
}

TEST(BuildRayScene, ShapeKeysAreAppliedInWorldSpace) {
    Level l;
    auto mesh = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    std::vector<std::vector<glm::vec3>> deltas(30, std::vector<glm::vec3>(mesh->vertices.size(), glm::vec3(0)));
    // Just the last of the 30 keys moves anything, and just vertex 0. It also has the largest
    // weight, so it is kept whole when weaker keys are left out.
    deltas[29][0] = glm::vec3(0, 10, 0);
    mesh->SetMorphTargets(deltas, {});
    const entt::entity e = l.Add({0, 0, 0}, mesh);
    MorphWeights w;
    for (int i = 0; i < 30; ++i) w.weights.push_back(0.01f * (i + 1));
    l.scene.registry.emplace<MorphWeights>(e, w);
    RayScene rs;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.morph_built, 1);
    float maxY = -1e30f;
    // A triangle is stored as one corner and two edges, so the other corners are v0 + e1 and v0 +
    // e2. The lift of 0.30 x 10 = 3 puts vertex 0 above the rest of the box.
    for (const RtTri& t : rs.tris)
        for (const glm::vec4& c : {t.v0, t.v0 + t.e1, t.v0 + t.e2}) maxY = std::max(maxY, c.y);
    EXPECT_NEAR(maxY, mesh->vertices[0].position.y + 0.30f * 10.0f, 1e-4f);
    // A weight change is a change of the picture; the same weights are not.
    EXPECT_FALSE(BuildRayScene(rs, l.scene));
    l.scene.registry.get<MorphWeights>(e).weights[29] = 0.5f;
    EXPECT_TRUE(BuildRayScene(rs, l.scene));
}

TEST(StrongestMorphWeights, ThirtyRisingKeysFadeTheWeakestKept) {
    MorphWeights w;
    for (int i = 0; i < 30; ++i) w.weights.push_back(0.01f * (i + 1));
    int keys[kMaxMorphKeys];
    float weights[kMaxMorphKeys];
    // The 23 kept keys are 7 to 29; key 6, with 0.07, is the strongest one left out.
    ASSERT_EQ(StrongestMorphWeights(w, 30, keys, weights), 23);
    // Key 7 has 0.08, so t = (0.08 - 0.07) / 0.07 = 1/7, and the smooth step leaves about 0.0044
    // of its weight. A key near the cut therefore fades instead of popping when it is left out.
    // From twice the cut, 0.14, weights are whole.
    const float t = 1.0f / 7.0f;
    for (int k = 0; k < 23; ++k) {
        const float whole = 0.01f * (keys[k] + 1);
        EXPECT_GE(keys[k], 7);
        if (keys[k] == 7) {
            EXPECT_NEAR(weights[k], 0.08f * t * t * (3 - 2 * t), 1e-5f);
        }
        if (keys[k] >= 14) {
            EXPECT_NEAR(weights[k], whole, 1e-6f);
        }
    }
}

struct Groom {
    std::vector<glm::vec3> points;
    std::shared_ptr<Mesh> ribbon;
    // `strands` strands of `points` points each, laid out as the ribbon mesh draws them.
    Groom(int strands, int perStrand) {
        std::vector<uint32_t> indices;
        for (int s = 0; s < strands; ++s) {
            for (int p = 0; p < perStrand; ++p) points.push_back({s * 0.01f, -0.02f * p, 0});
            for (int p = 0; p + 1 < perStrand; ++p) {
                // Each point owns two neighbouring vertices, so point p of strand s starts at
                // twice its index. A segment joins its pair to the next one with two triangles,
                // and no triangle joins one strand to another.
                const uint32_t b = 2 * static_cast<uint32_t>(s * perStrand + p);
                indices.insert(indices.end(), {b, b + 1, b + 2, b + 1, b + 3, b + 2});
            }
        }
        // The vertices keep their default values, since the strand positions are passed through
        // the groom's world_points.
        ribbon = std::make_shared<Mesh>(std::vector<Vertex>(points.size() * 2), indices);
    }
};

TEST(HairRibbons, SegmentsBecomeCrossedRibbonsThinnedToAboutFourThousand) {
    // Level isn't used in this test, so the flag has to be cleared by hand before Groom makes its
    // meshes.
    GlRendererActive = false;
    HairGroom g;
    g.width = 0.01f;
    g.tip = 0.3f;
    Groom one(1, 2);
    g.world_points = one.points;
    RayScene rs;
    BlasRecord r = rs.HairRibbons(g, *one.ribbon, 1);
    // One segment has two ends with two crossed pairs each: 8 positions. Two ribbons of two
    // triangles make 4 triangles and 12 indices.
    EXPECT_EQ(rs.scratch_positions.size(), 8u);
    EXPECT_EQ(rs.scratch_indices.size(), 12u);
    EXPECT_EQ(r.tri_count, 4u);
    EXPECT_NEAR(glm::distance(rs.scratch_positions[0], rs.scratch_positions[1]), 0.01f, 1e-6f);
    // Positions 0 to 3 belong to the root and 4 to 7 to the tip, where the width is scaled by tip:
    // 0.01 x 0.3 = 0.003.
    EXPECT_NEAR(glm::distance(rs.scratch_positions[4], rs.scratch_positions[5]), 0.01f * 0.3f, 1e-6f);

    Groom many(10000, 2);
    g.world_points = many.points;
    r = rs.HairRibbons(g, *many.ribbon, 2);
    // Strands 0, 3, 6 and so on to 9999 are kept, 3,334 of them. Each is widened by sqrt(3), about
    // 1.73, to make up for part of the hair left out.
    EXPECT_EQ(r.tri_count, 3334u * 4u);  // stride 3
    EXPECT_NEAR(glm::distance(rs.scratch_positions[0], rs.scratch_positions[1]), 0.01f * std::sqrt(3.0f), 1e-5f);
    EXPECT_EQ(rs.hair_built, 2);
}

TEST(BuildRayScene, HairIsTracedFromItsGroomAndAOnePointGroomNotAtAll) {
    Level l;
    Groom strands(3, 4);
    const entt::entity ribbon = l.Add({0, 0, 0}, strands.ribbon);
    const entt::entity owner = l.scene.registry.create();
    HairGroom& g = l.scene.registry.emplace<HairGroom>(owner);
    // This links the groom to the entity that draws it, so the build can replace that entity's
    // mesh with ribbons made from the strands.
    g.drawn = ribbon;
    g.world_points = strands.points;
    RayScene rs;
    BuildRayScene(rs, l.scene);
    EXPECT_EQ(rs.instance_count, 1);
    // Three strands of four points have three segments each, and a segment gives four triangles:
    // 36.
    EXPECT_EQ(rs.hair_tris, 3 * 3 * 4);
    l.scene.registry.get<HairGroom>(owner).world_points.resize(1);
    BuildRayScene(rs, l.scene);
    // One point has no segment. The entity is then left out altogether and its ribbon mesh isn't
    // traced in place of the hair.
    EXPECT_EQ(rs.instance_count, 0);
}

// ---- the accumulation rule

TEST(PathAccumulation, StillCountsUpMovesResetAndSmallChangesCap) {
    PathAccumulation acc;
    const glm::mat4 vp = glm::perspective(1.0f, 1.5f, 0.1f, 100.0f);
    std::vector<GpuLight> lamps(1);
    lamps[0].color = glm::vec4(1, 1, 1, 0);
    // The lamps are captured by reference, so an edit of the list below reaches the next step. The
    // first argument, which forces a reset, stays false.
    auto step = [&](const glm::mat4& m, bool changed = false) {
        return acc.Update(false, changed, 3, m, lamps, {0, 1, 0}, {1, 1, 1}, 1.0f, 1.0f, 4);
    };
    EXPECT_TRUE(acc.Update(true, true, 3, vp, lamps, {0, 1, 0}, {1, 1, 1}, 1.0f, 1.0f, 4).reset);
    // The forced reset gave the first sample, and 29 unchanged steps bring it to 30.
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(step(vp).reset);
    EXPECT_EQ(acc.samples, 30);
    EXPECT_EQ(acc.frame_counter, 30);
    // A moved camera restarts every frame.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(step(glm::translate(vp, glm::vec3(0.001f * i, 0, 0))).reset);
    EXPECT_EQ(acc.samples, 1);
    // The same matrix as the last move, so counting goes on from 1 and reaches 31 after the loop.
    const glm::mat4 moved = glm::translate(vp, glm::vec3(0.003f, 0, 0));
    for (int i = 0; i < 30; ++i) step(moved);
    // A flickering lamp, or something moving in the scene: at most 16 samples' weight stay.
    lamps[0].color.x = 1.01f;
    const PathAccumulation::Decision d = step(moved);
    EXPECT_FALSE(d.reset);
    EXPECT_TRUE(d.small_change);
    // The 31 samples are cut to 16 before the new one is added. Old light fades out in a few
    // frames this way, without the noise of a full restart.
    EXPECT_EQ(acc.samples, 17);
    // The lamps now match the last step, so the change flag alone causes the cap: 17 is cut to 16
    // and one is added.
    EXPECT_TRUE(step(moved, true).small_change);
    EXPECT_EQ(acc.samples, 17);
    // An object added: reset.
    EXPECT_TRUE(acc.Update(false, true, 4, moved, lamps, {0, 1, 0}, {1, 1, 1}, 1.0f, 1.0f, 4).reset);
}

TEST(PathAccumulation, BouncesAndSunDisc) {
    // The setting is limited to 1 to 16, so zero and negative values still trace one bounce.
    const std::pair<int, int> bounces[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {40, 16}, {-3, 1}};
    for (auto [setting, traced] : bounces) EXPECT_EQ(PathBounces(setting), traced) << setting;
    EXPECT_FLOAT_EQ(SunCosAngle(0.0f), std::cos(0.0047f));
    // The setting is the sun's full angular width, so 0.02 gives the cosine of half of it, 0.01. A
    // width of 0 takes a half angle of 0.0047 instead of shrinking the disc to a point.
    EXPECT_FLOAT_EQ(SunCosAngle(0.02f), std::cos(0.01f));
    EXPECT_FLOAT_EQ(PathAspect(320, 180), 320.0f / 180.0f);
    EXPECT_FLOAT_EQ(PathAspect(320, 0), 320.0f) << "a height of 0 counts as 1";
    uint64_t a = kChangeHashStart, b = kChangeHashStart;
    const float x = 0.123441f, y = 0.123449f;
    // Values are scaled and made whole before hashing: 1234.41 and 1234.49 both become 1234, so
    // tiny jitter doesn't count as a change. The result is folded into the hash passed in, so the
    // order of calls matters.
    HashFloats(a, &x, 1, 1e4f);
    HashFloats(b, &y, 1, 1e4f);
    EXPECT_EQ(a, b);  // the same at the hash's resolution
    HashFloats(b, &y, 1, 1e5f);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace kx
