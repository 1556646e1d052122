// The Vulkan frame's draw gathering and the plans its submission makes: which entities give
// draws, their fade codes, levels of detail and shadow-only copies, static ids after 30 still
// calls, the prepared (parallel) path against the sequential one, the sorts, and instanced runs,
// buckets and per-vertex lamp lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include <glm/gtc/matrix_transform.hpp>

#include "render/GlDrawList.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "vk/DrawRuns.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

// Mesh ranges handed out on first upload, materials numbered from 1 as they register.
class FakeTables final : public GatherTables {
public:
    const GatherMesh* FindMesh(const Mesh& mesh) const override {
        const auto it = meshes.find(mesh.id);
        return it == meshes.end() ? nullptr : &it->second;
    }
    const GatherMesh* MeshFor(const std::shared_ptr<Mesh>& shared) override {
        const Mesh& mesh = *shared;
        ++uploads;
        auto [it, added] = meshes.try_emplace(mesh.id);
        if (added) {
            it->second.firstIndex = next;
            it->second.indexCount = uint32_t(mesh.indices.size());
            it->second.vertexOffset = int32_t(next);
            next += uint32_t(mesh.indices.size());
        }
        return &it->second;
    }
    int32_t FindMaterial(const Material* m) const override {
        if (!m) return 0;
        const auto it = materials.find(m);
        return it == materials.end() ? -1 : it->second;
    }
    uint32_t MaterialIndex(const std::shared_ptr<Material>& m) override {
        if (!m) return 0;
        return uint32_t(materials.try_emplace(m.get(), int32_t(materials.size() + 1)).first->second);
    }
    uint32_t ClusterCapacity() const override { return clusterCapacity; }
    std::unordered_map<uint64_t, GatherMesh> meshes;
    std::unordered_map<const Material*, int32_t> materials;
    uint32_t clusterCapacity = 0;
    uint32_t next = 0;
    int uploads = 0;
};

struct Level {
    Scene scene;
    Camera camera;   // at (0, 1.7, 5) looking along -Z
    GatherView view;
    GatherOptions options;
    FakeTables tables;
    SceneGather gather;
    std::shared_ptr<Mesh> box, ball;
    std::shared_ptr<Material> red = std::make_shared<Material>(), glass = std::make_shared<Material>();

    Level() {
        GlRendererActive = false;
        box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
        ball = MakeSphereMesh(0.5f, 8, 4);
        glass->transmission = 1.0f;
        FrustumPlanes(camera.ProjectionMatrix(16.0f / 9.0f) * camera.ViewMatrix(), view.planes);
    }
    entt::entity Add(glm::vec3 at, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("Thing", t);
        MeshRenderer r;
        r.parts.push_back(MeshPart{std::move(mesh), std::move(material)});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
        return e;
    }
    void Run() {
        scene.UpdateWorldTransforms();
        ++gather.frame;
        gather.Run(scene, camera, view, options, tables);
    }
};

TEST(SceneGather, FadeCodesFollowOpacityAndTheDitherFlag) {
    const struct {
        float opacity;
        bool dither;
        uint32_t code;
    } cases[] = {{0.5f, false, 8192}, {0.5f, true, 8192 + 0x4000}, {0.9995f, false, 0}, {1.0f, true, 0},
                 {0.00001f, false, 1}, {0.9989f, false, 16365}};
    for (const auto& c : cases) EXPECT_EQ(FadeCode(c.opacity, c.dither), c.code) << c.opacity;

    Level l;
    l.scene.registry.get<MeshRenderer>(l.Add({0, 0, 0}, l.box, l.red)).fade = 0.5f;
    l.Add({1, 0, 0}, l.box, l.red);
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 2u);
    int masked = 0;
    for (const Draw& d : l.gather.opaque) masked += d.masked && d.fade == 8192;
    EXPECT_EQ(masked, 1);
}

TEST(SceneGather, HiddenFadedAndTemplateEntitiesGiveNothingAndOnlyCulledOnesCount) {
    Level l;
    l.scene.registry.get<MeshRenderer>(l.Add({0, 0, 0}, l.box, l.red)).visible = false;
    l.scene.registry.get<MeshRenderer>(l.Add({1, 0, 0}, l.box, l.red)).fade = 0.0f;
    l.scene.registry.emplace<Template>(l.Add({2, 0, 0}, l.box, l.red));
    l.Add({0, 0, 40}, l.box, l.red);   // behind the camera
    l.Add({0, 0, -3}, l.box, l.red);
    l.Run();
    EXPECT_EQ(l.gather.opaque.size(), 1u);
    EXPECT_EQ(l.gather.instances.size(), 1u);
    EXPECT_EQ(l.gather.stats.culledParts, 1);

    // A mirror can show what lies behind: nothing is culled while reflections are on.
    l.scene.registry.emplace<Mirror>(l.Add({0, 0, -6}, l.box, l.red));
    l.Run();
    EXPECT_EQ(l.gather.stats.culledParts, 0);
    EXPECT_EQ(l.gather.opaque.size(), 3u);
    l.options.ssr = false;
    l.Run();
    EXPECT_EQ(l.gather.stats.culledParts, 1);
}

// Clustered meshes go to the cluster draw unless they opt out or the CPU rewrites them (those get
// no clusters on the GPU); an entity tagged as deforming follows its mesh's last positions.
TEST(SceneGather, ClusterDrawsAndDeformingRecordsFollowTheMeshAndTheEntity) {
    struct Case {
        const char* what;
        bool optOut, dynamic, tagged;
        size_t clusterDraws;
        uint32_t morphCount;   // of the one shape-key record, 0: none
    };
    const Case cases[] = {
        {"clustered", false, false, false, 1, 0},
        {"opts out", true, false, false, 0, 0},
        {"rewritten", false, true, false, 0, 0},
        {"rewritten and tagged", false, true, true, 0, 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Level l;
        l.options.virtualGeometry = l.options.meshShading = true;
        l.tables.clusterCapacity = 8;
        auto mesh = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
        mesh->vg_clusters.resize(2);
        mesh->vg_indices = mesh->indices;
        mesh->no_virtual_geometry = c.optOut;
        mesh->dynamic = c.dynamic;
        GatherMesh& gpu = l.tables.meshes[mesh->id];
        gpu.indexCount = uint32_t(mesh->indices.size());
        gpu.vertexOffset = 40;
        gpu.clusterCount = 2;
        gpu.deformingBase = c.dynamic ? 300 : -1;
        const entt::entity e = l.Add({0, 0, 0}, mesh, l.red);
        if (c.tagged) l.scene.registry.emplace<Deforming>(e);
        l.Run();
        EXPECT_EQ(l.gather.clusters.size(), c.clusterDraws);
        EXPECT_EQ(l.gather.opaque.size(), 1u - c.clusterDraws);
        ASSERT_EQ(l.gather.morphs.size(), c.morphCount ? 1u : 0u);
        if (c.morphCount) {
            EXPECT_EQ(l.gather.morphs[0].count, c.morphCount);
            EXPECT_EQ(l.gather.morphs[0].deltaBase, 300u);
            EXPECT_EQ(l.gather.morphs[0].vertexOffset, 40);
            EXPECT_EQ(l.gather.opaque[0].morphSlot, 0);
        }
    }
}

TEST(SceneGather, AnEntityBehindTheCameraStaysWhenItsSphereIsInACascade) {
    Level l;
    l.Add({0, 0, 40}, l.box, l.red);
    l.view.sunShadows = true;
    for (auto& cascade : l.view.cascadePlanes)
        for (glm::vec4& plane : cascade) plane = glm::vec4(0, 1, 0, 100);   // everything above y = -100
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    l.view.sunShadows = false;
    l.Run();
    EXPECT_TRUE(l.gather.opaque.empty());
}

TEST(SceneGather, TheStaticIdComesOnThe31stStillCallAndMovementTakesItAway) {
    Level l;
    const entt::entity e = l.Add({0, 0, 0}, l.box, l.red);
    for (int call = 1; call <= 30; ++call) {
        l.Run();
        ASSERT_EQ(l.gather.opaque.size(), 1u);
        ASSERT_EQ(l.gather.opaque[0].staticId, 0u) << "call " << call;
    }
    l.Run();
    const uint32_t id = l.gather.opaque[0].staticId;
    EXPECT_NE(id, 0u);
    l.Run();
    EXPECT_EQ(l.gather.opaque[0].staticId, id);
    l.scene.registry.get<Transform>(e).position.x = 0.5f;
    l.Run();
    EXPECT_EQ(l.gather.opaque[0].staticId, 0u);
    // Last call's matrix follows the move.
    EXPECT_EQ(l.gather.previousInstances[0][3].x, 0.0f);
    EXPECT_EQ(l.gather.instances[0][3].x, 0.5f);
}

TEST(SceneGather, LastCallsMatrixFollowsMovesAndStartsAgainOutOfView) {
    Level l;
    const entt::entity e = l.Add({0, 0, 0}, l.box, l.red);
    glm::vec3& at = l.scene.registry.get<Transform>(e).position;
    const struct {
        glm::vec3 to;
        bool drawn;
        float previousX;   // of the drawn matrix's last-call twin
    } calls[] = {{{0, 0, 0}, true, 0.0f},  {{1, 0, 0}, true, 0.0f}, {{1, 0, 0}, true, 1.0f},
                 {{2, 0, 0}, true, 1.0f},  {{0, 0, 40}, false, 0}, {{3, 0, 0}, true, 3.0f},
                 {{3, 0, 0}, true, 3.0f}};
    for (const auto& c : calls) {
        at = c.to;
        l.Run();
        ASSERT_EQ(l.gather.instances.size(), c.drawn ? 1u : 0u) << c.to.x;
        if (c.drawn) {
            EXPECT_EQ(l.gather.previousInstances[0][3].x, c.previousX) << c.to.x;
        }
    }
}

TEST(SceneGather, APartsBoxFollowsNewVerticesOfItsMeshWhileTheEntityStandsStill) {
    Level l;
    l.Add({0, 0, -3}, l.box, l.red);
    l.Run();
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    EXPECT_EQ(l.gather.opaque[0].centre.x, 0.0f);
    std::vector<Vertex> moved = l.box->vertices;
    for (Vertex& v : moved) v.position.x += 4.0f;
    l.box->UpdateVertices(moved);   // the box now lies from x = 3.5 to 4.5
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    EXPECT_EQ(l.gather.opaque[0].centre.x, 4.0f);
}

TEST(SceneGather, LevelsOfDetailAndShadowOnlyCopies) {
    Level l;
    const entt::entity e = l.Add({0, 0, 0}, l.box, l.red);
    MeshRenderer& r = l.scene.registry.get<MeshRenderer>(e);
    r.lods.push_back(MeshLod{{MeshPart{l.ball, l.red}}, 0.2f});
    r.lods.push_back(MeshLod{{MeshPart{l.ball, l.glass}}, 0.05f});
    r.shadow_lod = 1;
    l.Run();   // near (a quarter of the view high): the base level, shadows from the second level
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    int view = 0, shadow = 0;
    for (const Draw& d : l.gather.opaque) {
        if (d.shadowOnly) {
            ++shadow;
            EXPECT_TRUE(d.castsShadow);
        } else {
            ++view;
            EXPECT_FALSE(d.castsShadow);
            EXPECT_EQ(d.indexCount, l.box->indices.size());
        }
    }
    EXPECT_EQ(view, 1);
    EXPECT_EQ(shadow, 0) << "the second level's glass part casts no shadow copy";
    r.lods[1].parts[0].material = l.red;
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 2u);
    EXPECT_EQ(l.gather.stats.lodInView, 0);

    // Far away the smaller level is drawn; a first threshold of 0 keeps the base at every size.
    l.scene.registry.get<Transform>(e).position.z = -200.0f;
    l.Run();
    ASSERT_FALSE(l.gather.opaque.empty());
    EXPECT_EQ(l.gather.stats.lodInView, 1);
    for (const Draw& d : l.gather.opaque) EXPECT_EQ(d.indexCount, l.ball->indices.size());
    r.lods[0].screen = 0.0f;
    r.shadow_lod = -1;
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    EXPECT_EQ(l.gather.opaque[0].indexCount, l.box->indices.size());
}

TEST(SceneGather, ACutoutOf100000MakesAPartShadowOnly) {
    Level l;
    auto cut = std::make_shared<Material>();
    cut->camera_cutout = 100000.0f;
    l.Add({0, 0, 0}, l.box, cut);
    l.Run();
    ASSERT_EQ(l.gather.opaque.size(), 1u);
    EXPECT_TRUE(l.gather.opaque[0].shadowOnly);
    EXPECT_TRUE(l.gather.opaque[0].masked);
}

TEST(SceneGather, PreparedDrawsMatchTheSequentialOnesAndListsAreSorted) {
    Level l;
    auto blue = std::make_shared<Material>();
    for (int i = 0; i < 300; ++i) {
        const float x = float(i % 20) - 10.0f, z = -float(i / 20) - 2.0f;
        l.Add({x, 0, z}, i % 3 ? l.box : l.ball, i % 7 == 0 ? l.glass : (i % 2 ? blue : l.red));
    }
    l.gather.grain = 16;   // many tasks
    l.Run();               // first call: nothing is in the tables, the merge uploads
    const std::vector<Draw> first = l.gather.opaque, firstBlended = l.gather.blended;
    const int uploads = l.tables.uploads;
    l.Run();               // now the job finds everything and prepares the draws
    EXPECT_EQ(l.tables.uploads, uploads);
    ASSERT_EQ(l.gather.opaque.size(), first.size());
    ASSERT_EQ(l.gather.blended.size(), firstBlended.size());
    for (size_t i = 0; i < first.size(); ++i) {
        const Draw &a = first[i], &b = l.gather.opaque[i];
        EXPECT_EQ(a.owner, b.owner);
        EXPECT_EQ(a.object, b.object);
        EXPECT_EQ(a.material, b.material);
        EXPECT_EQ(a.firstIndex, b.firstIndex);
        EXPECT_EQ(a.centre, b.centre);
        EXPECT_EQ(a.castsShadow, b.castsShadow);
    }
    for (size_t i = 1; i < first.size(); ++i) {
        const Draw &a = first[i - 1], &b = first[i];
        EXPECT_TRUE(a.material < b.material || (a.material == b.material && a.vertexOffset <= b.vertexOffset));
    }
    ASSERT_GT(firstBlended.size(), 2u);
    for (size_t i = 1; i < firstBlended.size(); ++i) EXPECT_GE(firstBlended[i - 1].distance, firstBlended[i].distance);
}

// A matrix with a negative determinant marks its draws mirrored, on the merge's first call and
// on the prepared path after it; the sort puts mirrored copies of a mesh after the others and
// keeps the order otherwise; a skin mirrors by its joints.
TEST(SceneGather, MirroredEntitiesGiveMirroredDrawsSortedAfterTheirUnmirroredTwins) {
    Level l;
    std::vector<entt::entity> boxes;
    for (int i = 0; i < 4; ++i) boxes.push_back(l.Add({float(i) - 1.5f, 0, -2}, l.box, l.red));
    l.scene.registry.get<Transform>(boxes[0]).scale = {-1.0f, 1.0f, 1.0f};
    l.scene.registry.get<Transform>(boxes[2]).scale = {1.0f, 1.0f, -2.0f};
    // Two negative scales turn space twice: not mirrored.
    l.Add({0, 1, -2}, l.box, l.red);
    l.scene.registry.get<Transform>(l.Add({0, -1, -2}, l.box, l.red)).scale = {-1.0f, -1.0f, 1.0f};
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "merged" : "prepared");
        l.Run();
        ASSERT_EQ(l.gather.opaque.size(), 6u);
        std::vector<int> mirrored;
        for (const Draw& d : l.gather.opaque) mirrored.push_back(d.mirrored);
        EXPECT_EQ(mirrored, (std::vector<int>{0, 0, 0, 0, 1, 1}));
        const auto owner = [](entt::entity e) { return uint32_t(entt::to_integral(e)); };
        const std::set<uint32_t> owners = {l.gather.opaque[4].owner, l.gather.opaque[5].owner};
        EXPECT_EQ(owners, (std::set<uint32_t>{owner(boxes[0]), owner(boxes[2])}));
    }

    // A skin is drawn with its joints' matrices: they say whether it mirrors, not its own.
    Transform flipped;
    flipped.scale = {-1.0f, 1.0f, 1.0f};
    const entt::entity mirroredJoint = l.scene.CreateEntity("Bone", flipped), joint = l.scene.CreateEntity("Bone", {});
    const entt::entity byJoint = l.Add({0, 0, -3}, l.box, l.red), byOwnMatrix = l.Add({1, 0, -3}, l.box, l.red);
    l.scene.registry.emplace<Skin>(byJoint).joints = {mirroredJoint};
    l.scene.registry.emplace<Skin>(byOwnMatrix).joints = {joint};
    l.scene.registry.get<Transform>(byOwnMatrix).scale = {-1.0f, 1.0f, 1.0f};
    l.Run();
    std::unordered_map<uint32_t, int> skinned;
    for (const Draw& d : l.gather.opaque)
        if (d.jointBase >= 0) skinned[d.owner] = d.mirrored;
    EXPECT_EQ(skinned, (std::unordered_map<uint32_t, int>{{uint32_t(entt::to_integral(byJoint)), 1},
                                                          {uint32_t(entt::to_integral(byOwnMatrix)), 0}}));
}

// A level of every kind of entry the merge meets: prepared ones, blended ones, a skinned one, one
// with shape keys (merged on the rendering thread), one with a shadow level, hidden ones.
void FillMixedLevel(Level& l, std::vector<entt::entity>& props) {
    auto blue = std::make_shared<Material>();
    for (int i = 0; i < 61; ++i) {
        const glm::vec3 at(float(i % 10) - 5.0f, 0.0f, -float(i / 10) - 2.0f);
        props.push_back(l.Add(at, i % 3 ? l.box : l.ball, i % 9 == 0 ? l.glass : (i % 2 ? blue : l.red)));
    }
    Registry& reg = l.scene.registry;
    reg.get<MeshRenderer>(props[4]).visible = false;
    reg.get<MeshRenderer>(props[13]).fade = 0.5f;
    reg.get<MeshRenderer>(props[50]).parts.push_back(MeshPart{l.ball, blue});
    reg.emplace<MorphWeights>(props[20]).weights = {0.5f};
    MeshRenderer& lods = reg.get<MeshRenderer>(props[33]);
    lods.lods.push_back(MeshLod{{MeshPart{l.ball, l.red}}, 0.0001f});
    lods.shadow_lod = 0;
    Transform bone;
    bone.position = {0.0f, 1.0f, 0.0f};
    const entt::entity joint = l.scene.CreateEntity("Bone", bone);
    reg.emplace<Skin>(props[41]).joints = {joint, joint};
}

// The fields a pass reads, as one comparable tuple.
auto Fields(const Draw& d) {
    return std::make_tuple(d.owner, d.object, d.material, d.firstIndex, d.indexCount, d.vertexOffset, d.jointBase,
                           d.morphSlot, d.castsShadow, d.shadowOnly, d.masked, d.mirrored, d.fade, d.staticId, d.centre.x,
                           d.centre.z, d.radius, d.distance);
}

TEST(SceneGather, TheMergeInBlocksGivesWhatOneBlockGivesCallAfterCall) {
    // Blocks of 3 entries (many of them mixing prepared and rendering-thread entries) against one
    // block; a call that only moves a prop, one that changes the sort keys, one that changes the
    // number of draws, and still calls between (which place the draws where the last call did).
    Level a, b;
    std::vector<entt::entity> pa, pb;
    FillMixedLevel(a, pa);
    FillMixedLevel(b, pb);
    a.gather.grain = 3;
    b.gather.grain = 100000;
    const auto change = [&](int call, Level& l, std::vector<entt::entity>& props) {
        Registry& reg = l.scene.registry;
        if (call == 4) reg.get<Transform>(props[7]).position.y = 0.5f;
        if (call == 6) reg.get<MeshRenderer>(props[7]).parts[0].material = l.red;
        if (call == 8) reg.get<MeshRenderer>(props[15]).visible = false;
        if (call == 10) reg.get<MeshRenderer>(props[15]).visible = true;
    };
    for (int call = 1; call <= 12; ++call) {
        change(call, a, pa);
        change(call, b, pb);
        a.Run();
        b.Run();
        const SceneGather &ga = a.gather, &gb = b.gather;
        ASSERT_EQ(ga.instances.size(), gb.instances.size()) << "call " << call;
        ASSERT_EQ(ga.opaque.size(), gb.opaque.size()) << "call " << call;
        ASSERT_EQ(ga.blended.size(), gb.blended.size()) << "call " << call;
        EXPECT_EQ(ga.instances, gb.instances) << "call " << call;
        EXPECT_EQ(ga.previousInstances, gb.previousInstances) << "call " << call;
        EXPECT_EQ(ga.joints.size(), gb.joints.size()) << "call " << call;
        EXPECT_EQ(ga.stats.culledParts, gb.stats.culledParts) << "call " << call;
        for (size_t i = 0; i < ga.opaque.size(); ++i) EXPECT_EQ(Fields(ga.opaque[i]), Fields(gb.opaque[i])) << i;
        for (size_t i = 0; i < ga.blended.size(); ++i) EXPECT_EQ(Fields(ga.blended[i]), Fields(gb.blended[i])) << i;

        // Every draw finds its owner's matrix (identity for the skinned one) and the opaque
        // draws come in key order.
        for (const std::vector<Draw>* list : {&ga.opaque, &ga.blended})
            for (const Draw& d : *list) {
                ASSERT_LT(d.object, ga.instances.size());
                const glm::mat4 world = d.jointBase >= 0 ? glm::mat4(1.0f)
                                                         : a.scene.registry.get<WorldTransform>(entt::entity{d.owner}).world;
                EXPECT_EQ(ga.instances[d.object], world) << "call " << call << " owner " << d.owner;
            }
        for (size_t i = 1; i < ga.opaque.size(); ++i) {
            const Draw &p = ga.opaque[i - 1], &q = ga.opaque[i];
            const auto key = [](const Draw& d) {
                return std::make_tuple(d.jointBase >= 0, d.material, d.vertexOffset, d.firstIndex, d.indexCount,
                                       d.doubleSided);
            };
            EXPECT_LE(key(p), key(q)) << "call " << call << " at " << i;
        }
    }
    // The props: 61, one hidden, one with two parts, a shadow copy, the glass ones blended.
    EXPECT_EQ(a.gather.instances.size(), 60u);
    EXPECT_EQ(a.gather.opaque.size() + a.gather.blended.size(), 62u);
    EXPECT_EQ(a.gather.blended.size(), 7u);
}

Draw Make(uint32_t object, uint32_t material, int32_t jointBase = -1) {
    Draw d;
    d.object = object;
    d.material = material;
    d.firstIndex = 6;
    d.indexCount = 36;
    d.vertexOffset = 100;
    d.jointBase = jointBase;
    return d;
}

TEST(DrawRuns, IdenticalUnskinnedDrawsMergeIntoInstancedRuns) {
    const Draw a = Make(3, 1), b = Make(8, 1), skinned = Make(9, 1, 0), other = Make(4, 2);
    struct Case {
        std::vector<const Draw*> list;
        std::vector<uint32_t> instances;   // per call
    } cases[] = {
        {{&a, &b}, {2}},
        {{&a, &skinned}, {1, 1}},
        {{&a, &b, &other, &a}, {2, 1, 1}},
    };
    for (const Case& c : cases) {
        InstanceIds ids;
        std::vector<PlannedDraw> out;
        PlanDrawList(c.list, RunSettings{}, ids, out);
        ASSERT_EQ(out.size(), c.instances.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].instances, c.instances[i]);
    }
    InstanceIds ids;
    std::vector<PlannedDraw> out;
    PlanDrawList({&a, &b}, RunSettings{}, ids, out);
    EXPECT_EQ(out[0].push.object, 0xFFFFFFFFu);
    EXPECT_EQ(ids.ids, (std::vector<uint32_t>{3, 8}));
    EXPECT_EQ(out[0].firstInstance, 0u);

    // A run the id buffer can't hold is drawn member by member, never written past the end.
    ids.capacity = 3;
    out.clear();
    PlanDrawList({&a, &b}, RunSettings{}, ids, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].push.object, 3u);
    EXPECT_EQ(out[1].push.object, 8u);
    EXPECT_EQ(ids.ids.size(), 2u);
}

// A mirrored draw winds clockwise and never shares a run with unmirrored copies of its mesh,
// except in a shadow view, which culls nothing and reads no facing.
TEST(DrawRuns, MirroredDrawsWindClockwiseAndRunApartOutsideShadowViews) {
    const Draw a = Make(3, 1), b = Make(8, 1);
    Draw m = Make(5, 1), n = Make(6, 1);
    m.mirrored = n.mirrored = 1;
    RunSettings camera, mirrorView, shadow;
    mirrorView.frontFaces = true;
    shadow.view = 1;
    shadow.shadowView = true;
    const struct Case {
        const char* what;
        const RunSettings* settings;
        std::vector<const Draw*> list;
        std::vector<uint32_t> instances;   // per call
        std::vector<bool> clockwise;
    } cases[] = {
        {"plain pair, mirrored pair", &camera, {&a, &b, &m, &n}, {2, 2}, {false, true}},
        {"mirrored between", &camera, {&a, &m, &b}, {1, 1, 1}, {false, true, false}},
        {"the mirror's view", &mirrorView, {&a, &m, &n}, {1, 2}, {false, true}},
        {"shadow view", &shadow, {&a, &m, &b}, {3}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstanceIds ids;
        std::vector<PlannedDraw> out;
        PlanDrawList(c.list, *c.settings, ids, out);
        ASSERT_EQ(out.size(), c.instances.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].instances, c.instances[i]) << i;
            EXPECT_EQ(out[i].clockwise, c.clockwise[i]) << i;
        }
    }
}

// The camera's list goes nearest first inside each material run: copies of one mesh that merge
// into an instanced call move together at their nearest member's distance, material runs and the
// skinned draws' place after the others stay, ties keep their order.
TEST(DrawRuns, TheCameraListGoesNearestFirstWithinEachMaterialRun) {
    const auto at = [](uint32_t object, uint32_t material, uint32_t vertexOffset, float distance,
                       int32_t jointBase = -1) {
        Draw d = Make(object, material, jointBase);
        d.vertexOffset = vertexOffset;
        d.distance = distance;
        return d;
    };
    // Material 1: a far mesh, two copies of another (one near), a middle one; material 2 after.
    const Draw far = at(1, 1, 0, 50.0f), copyFar = at(2, 1, 100, 40.0f), copyNear = at(3, 1, 100, 5.0f),
               middle = at(4, 1, 200, 20.0f), tie = at(5, 1, 300, 20.0f), other = at(6, 2, 0, 1.0f),
               otherFar = at(7, 2, 100, 9.0f), skinnedFar = at(8, 1, 400, 30.0f, 0),
               skinnedNear = at(9, 1, 500, 2.0f, 4), lost = at(10, 3, 0, NAN), found = at(11, 3, 100, 3.0f);
    std::vector<const Draw*> list = {&far,   &copyFar,    &copyNear,    &middle, &tie,   &other,
                                     &otherFar, &skinnedFar, &skinnedNear, &lost,   &found};
    OrderNearestFirst(list);
    std::vector<uint32_t> objects;
    for (const Draw* d : list) objects.push_back(d->object);
    EXPECT_EQ(objects, (std::vector<uint32_t>{2, 3, 4, 5, 1, 6, 7, 9, 8, 11, 10}));
    // The two copies still make one call.
    InstanceIds ids;
    std::vector<PlannedDraw> out;
    PlanDrawList(list, RunSettings{}, ids, out);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0].instances, 2u);
}

TEST(DrawRuns, PushBlocksCullModesAndOtherViewJoints) {
    Draw d = Make(1, 2, 12);
    d.otherJointBase = 7;
    d.fade = 8192;
    InstanceIds ids;
    std::vector<PlannedDraw> out;
    RunSettings camera, shadow;
    shadow.view = 1;
    shadow.shadowView = true;
    PlanDrawList({&d}, camera, ids, out);
    PlanDrawList({&d}, shadow, ids, out);
    d.doubleSided = 1;
    PlanDrawList({&d}, camera, ids, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].push.jointBase, 12);
    EXPECT_EQ(out[0].push.view, 8192u << 16);
    EXPECT_EQ(out[0].cull, Cull::Back);
    EXPECT_EQ(out[1].push.jointBase, 7);
    EXPECT_EQ(out[1].push.view, 1u);
    EXPECT_EQ(out[1].cull, Cull::None);
    EXPECT_EQ(out[2].cull, Cull::None);

    std::vector<MorphRecord> morphs(1);
    morphs[0].count = 2;
    morphs[0].keys[1] = 0x3C000001u;
    Draw morphed = Make(1, 2);
    morphed.morphSlot = 0;
    RunSettings withMorphs;
    withMorphs.morphs = &morphs;
    out.clear();
    PlanDrawList({&morphed, &morphed}, withMorphs, ids, out);
    ASSERT_EQ(out.size(), 2u) << "draws with shape keys never merge";
    EXPECT_EQ(out[0].pushBytes, 120u);
    EXPECT_EQ(out[0].push.morphCount, 2u);
    EXPECT_EQ(out[0].push.morphKeys[1], 0x3C000001u);
}

TEST(DrawRuns, VertexLampListsAndBuckets) {
    Draw d = Make(1, 1);
    d.radius = 1.0f;
    std::vector<LightRecord> lamps(9);
    for (size_t i = 0; i < lamps.size(); ++i) lamps[i].posRange = glm::vec4(float(i) * 0.1f, 0, 0, 1);
    uint32_t words[2];
    VertexLampWords({&d}, lamps, words);
    EXPECT_EQ(words[0], 0xFFFFFFFEu) << "nine lamps reach: all";
    lamps.resize(2);
    VertexLampWords({&d}, lamps, words);
    EXPECT_EQ(words[0], 0xFFFF0100u);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);
    for (LightRecord& lamp : lamps) lamp.posRange = glm::vec4(50, 0, 0, 1);
    VertexLampWords({&d}, lamps, words);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);

    Draw plain = Make(1, 1), masked = Make(2, 1), cut = Make(3, 1);
    masked.masked = 1;
    cut.masked = cut.cutOut = 1;
    Buckets b;
    SplitBuckets({&plain, &masked, &cut}, true, "", b);
    EXPECT_EQ(b.plain.size(), 1u);
    EXPECT_EQ(b.equal.size(), 2u);
    SplitBuckets({&plain, &masked, &cut}, true, "equal,cutout", b);
    EXPECT_EQ(b.plain.size(), 1u);
    EXPECT_TRUE(b.equal.empty());
    SplitBuckets({&plain, &masked, &cut}, false, "cutout", b);
    EXPECT_EQ(b.masked.size(), 2u);
    EXPECT_FALSE(SkipNamed("", "blend"));
    EXPECT_TRUE(SkipNamed("sky", ""));
}

} // namespace
} // namespace kx::vk

namespace kx::vk {
namespace {

// The mirror view's list: a floor mirror (y = 0, facing up) with a wide-open frustum; each case a
// draw's sphere and what the mirror list makes of it.
TEST(MirrorDrawList, KeepsWhatTheMirrorSeesAndUsesTheOtherViewJoints) {
    glm::vec4 open[6];
    for (glm::vec4& p : open) p = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);   // every point inside
    const glm::vec4 floorPlane(0.0f, 1.0f, 0.0f, 0.0f);
    const uint32_t mirror = 7;
    struct Case {
        const char* name;
        glm::vec3 centre;
        float radius;
        uint32_t owner;
        uint8_t shadowOnly;
        int32_t jointBase, otherJointBase;
        bool kept;
        int32_t mirrorJointBase;
    } cases[] = {
        {"above the plane", {0, 1, 0}, 0.5f, 1, 0, -1, -1, true, -1},
        {"straddling the plane", {0, -0.2f, 0}, 0.5f, 2, 0, -1, -1, true, -1},
        {"wholly behind the plane", {0, -2, 0}, 0.5f, 3, 0, -1, -1, false, 0},
        {"the mirror itself", {0, 0, 0}, 2.0f, mirror | (1u << 20), 0, -1, -1, false, 0},
        {"shadow only", {0, 1, 0}, 0.5f, 4, 1, -1, -1, false, 0},
        {"an other-view joint base of 40", {0, 1, 0}, 0.5f, 5, 0, 12, 40, true, 40},
        {"no other-view joints", {0, 1, 0}, 0.5f, 6, 0, 12, -1, true, 12},
    };
    std::vector<Draw> draws;
    for (const Case& c : cases) {
        Draw d;
        d.centre = c.centre;
        d.radius = c.radius;
        d.owner = c.owner;
        d.shadowOnly = c.shadowOnly;
        d.jointBase = c.jointBase;
        d.otherJointBase = c.otherJointBase;
        draws.push_back(d);
    }
    const std::vector<Draw> kept = MirrorDrawList(draws, mirror, open, floorPlane);
    size_t k = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const bool found = k < kept.size() && kept[k].owner == cases[i].owner;
        EXPECT_EQ(found, cases[i].kept);
        if (!found) continue;
        EXPECT_EQ(kept[k].jointBase, cases[i].mirrorJointBase);
        EXPECT_EQ(draws[i].jointBase, cases[i].jointBase) << "the camera view keeps its own joints";
        ++k;
    }
    EXPECT_EQ(k, kept.size());

    // Outside the mirror view's frustum: left out.
    glm::vec4 shut[6];
    std::copy(std::begin(open), std::end(open), std::begin(shut));
    shut[0] = glm::vec4(1.0f, 0.0f, 0.0f, -10.0f);   // only x above 10 is inside
    EXPECT_TRUE(MirrorDrawList(draws, mirror, shut, floorPlane).empty());
}

TEST(MirrorDrawList, TheReflectionMirrorsPointsAcrossThePlane) {
    const glm::mat4 r = MirrorReflection(glm::vec4(0.0f, 1.0f, 0.0f, -2.0f));   // y = 2
    const glm::vec3 p(r * glm::vec4(1.0f, 5.0f, -3.0f, 1.0f));
    EXPECT_NEAR(glm::distance(p, glm::vec3(1.0f, -1.0f, -3.0f)), 0.0f, 1e-5f);
    const glm::vec3 onPlane(r * glm::vec4(4.0f, 2.0f, 1.0f, 1.0f));
    EXPECT_NEAR(glm::distance(onPlane, glm::vec3(4.0f, 2.0f, 1.0f)), 0.0f, 1e-5f);
}

} // namespace
} // namespace kx::vk
