// The "mesh" edit applied: shared meshes, materials, lightmap tiles, levels of detail, refusals.
#include <gtest/gtest.h>

#include "LiveEditRig.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;

// Prepared data of one triangle per slot given.
std::shared_ptr<LiveEdits::MeshData> Prepared(std::vector<std::pair<std::string, int>> slots = {{"", 0}}) {
    auto data = std::make_shared<LiveEdits::MeshData>();
    for (const auto& [material, slot] : slots) {
        LiveEdits::Primitive p;
        p.vertices.resize(3);
        // The three vertices differ on purpose: the first has a place in the lightmap, the second
        // is marked as unmapped by -1, and the third is moved away from the first two.
        p.vertices[0].lightmap_uv = {0.1f, 0.2f};
        p.vertices[1].lightmap_uv = {-1.0f, -1.0f};
        p.vertices[2].position = {0, 1, 0};
        p.indices = {0, 1, 2};
        p.material = material;
        p.slot = slot;
        data->primitives.push_back(std::move(p));
    }
    // Each slot adds its own three vertices and one triangle; these totals are what ApplyMesh
    // reports in its reply.
    data->vertex_count = 3 * slots.size();
    data->triangle_count = slots.size();
    return data;
}

// A one-triangle mesh whose first vertex carries the given lightmap coordinate. The whole part of
// that coordinate says which tile the object has, the fraction where in the tile it lies.
std::shared_ptr<Mesh> Tile(glm::vec2 lightmap) {
    std::vector<Vertex> v(3);
    v[0].lightmap_uv = lightmap;
    return std::make_shared<Mesh>(v, std::vector<uint32_t>{0, 1, 2});
}

json MeshEdit(std::vector<std::string> objects) { return {{"op", "mesh"}, {"objects", objects}}; }

TEST(LiveMeshEdits, EveryObjectSharingTheMeshChangesButNotAStandIn) {
    LiveEditRig rig;
    auto rockMesh = MakeBoxMesh(glm::vec3(1), 1);
    auto stone = rig.NamedMaterial("Stone");
    std::vector<entt::entity> rocks{rig.Shown("Rock", rockMesh, stone)};
    for (int i = 1; i < 40; ++i) rocks.push_back(rig.Shown("Boulder." + std::to_string(i), rockMesh, stone));
    const entt::entity far = rig.Shown("Rock", rockMesh, stone);
    rig.scene.registry.emplace<StandIn>(far);
    // The override was made for the parts of the old mesh, so the edit has to remove it, though
    // this rock was never named in the message.
    rig.scene.registry.emplace<MaterialOverride>(rocks[5], MaterialOverride{{stone}});
    int sceneChanges = 0;
    rig.context.scene_changed = [&] { ++sceneChanges; };
    json reply;
    EXPECT_EQ(rig.edits.ApplyMesh(MeshEdit({"Rock"}), Prepared(), rig.context, nullptr, reply), "");
    EXPECT_EQ(reply["changed"], 40);
    EXPECT_EQ(reply["vertices"], 3u);
    EXPECT_EQ(reply["triangles"], 1u);
    EXPECT_EQ(reply["lods"], 0u);
    EXPECT_FALSE(reply.contains("fallback"));
    const std::shared_ptr<Mesh> made = rig.scene.registry.get<MeshRenderer>(rocks[0]).parts[0].mesh;
    EXPECT_NE(made, rockMesh);
    for (entt::entity rock : rocks) {
        const MeshRenderer& r = rig.scene.registry.get<MeshRenderer>(rock);
        EXPECT_EQ(r.parts[0].mesh, made) << "one new mesh, shared";
        EXPECT_EQ(r.parts[0].material, stone) << "the old material kept";
    }
    EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(far).parts[0].mesh, rockMesh);
    EXPECT_FALSE(rig.scene.registry.all_of<MaterialOverride>(rocks[5]));
    // The callback runs once for the whole edit, not once for each of the 40 objects.
    EXPECT_EQ(sceneChanges, 1);
    EXPECT_FALSE(rig.edits.retired.empty());
}

// Prepared coordinates lie within one tile and are moved to the tile of the mesh being replaced.
// A's old (6.3, 2.7) lies in tile (6, 2), so the new (0.1, 0.2) becomes (6.1, 2.2). B's lies in
// (2, 4), which gives (2.1, 4.2), and C's in (0, 0), which changes nothing. Objects in different
// tiles therefore can't share one new mesh.
TEST(LiveMeshEdits, EachObjectKeepsItsOwnLightmapTile) {
    LiveEditRig rig;
    const entt::entity a = rig.Shown("A", Tile({6.3f, 2.7f}), nullptr);
    const entt::entity b = rig.Shown("B", Tile({2.5f, 4.1f}), nullptr);
    const entt::entity c = rig.Shown("C", Tile({0.4f, 0.4f}), nullptr);
    json reply;
    ASSERT_EQ(rig.edits.ApplyMesh(MeshEdit({"A", "B", "C"}), Prepared(), rig.context, nullptr, reply), "");
    const struct {
        entt::entity e;
        glm::vec2 first;
    } cases[] = {{a, {6.1f, 2.2f}}, {b, {2.1f, 4.2f}}, {c, {0.1f, 0.2f}}};
    for (const auto& k : cases) {
        const Mesh& mesh = *rig.scene.registry.get<MeshRenderer>(k.e).parts[0].mesh;
        EXPECT_NEAR(mesh.vertices[0].lightmap_uv.x, k.first.x, 1e-5f);
        EXPECT_NEAR(mesh.vertices[0].lightmap_uv.y, k.first.y, 1e-5f);
        // The -1 is a mark and not a position: adding A's tile would turn it into (5, 1), a spot
        // that looks mapped.
        EXPECT_EQ(mesh.vertices[1].lightmap_uv, glm::vec2(-1.0f)) << "an unmapped vertex stays unmapped";
    }
}

// A level made from the old mesh would show the old shape from afar, so the one at 0.3 is dropped.
// The impostor level is recognised by its material's motion.x and survives with its own screen
// size, so it moves up from index 1 to index 0.
TEST(LiveMeshEdits, ImpostorLevelsStayWhenTheEditHasNoLevels) {
    LiveEditRig rig;
    const entt::entity tree = rig.Shown("Tree", MakeBoxMesh(glm::vec3(1), 1), rig.NamedMaterial("Leaves"));
    auto impostor = rig.NamedMaterial("TreeCard");
    impostor->motion.x = MotionImpostorOct;
    MeshRenderer& r = rig.scene.registry.get<MeshRenderer>(tree);
    r.lods.push_back(MeshLod{{MeshPart{MakeBoxMesh(glm::vec3(1), 1), rig.NamedMaterial("Leaves")}}, 0.3f});
    r.lods.push_back(MeshLod{{MeshPart{MakeBoxMesh(glm::vec3(1), 1), impostor}}, 0.05f});
    json reply;
    ASSERT_EQ(rig.edits.ApplyMesh(MeshEdit({"Tree"}), Prepared(), rig.context, nullptr, reply), "");
    const MeshRenderer& after = rig.scene.registry.get<MeshRenderer>(tree);
    ASSERT_EQ(after.lods.size(), 1u);
    EXPECT_EQ(after.lods[0].parts[0].material, impostor);
    EXPECT_FLOAT_EQ(after.lods[0].screen, 0.05f);
}

// The level holds a single primitive, at index 0 but with slot 1. Its material must come from the
// slot: going by the position within the level would give it Bark instead of Leaves.
TEST(LiveMeshEdits, NewLevelsTakeTheMaterialOfTheirSlot) {
    LiveEditRig rig;
    auto bark = rig.NamedMaterial("Bark"), leaves = rig.NamedMaterial("Leaves");
    const entt::entity tree = rig.Shown("Tree", MakeBoxMesh(glm::vec3(1), 1), bark);
    rig.scene.registry.get<MeshRenderer>(tree).parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(1), 1), leaves});
    auto data = Prepared({{"Bark", 0}, {"Leaves", 1}});
    // Prepared makes no levels, so the flag and the level itself are filled in by hand.
    data->has_lods = true;
    LiveEdits::LodLevel level;
    level.screen = 0.2f;
    level.primitives.push_back(data->primitives[1]);
    data->lods.push_back(level);
    json reply;
    ASSERT_EQ(rig.edits.ApplyMesh(MeshEdit({"Tree"}), data, rig.context, nullptr, reply), "");
    const MeshRenderer& r = rig.scene.registry.get<MeshRenderer>(tree);
    ASSERT_EQ(r.lods.size(), 1u);
    EXPECT_EQ(r.lods[0].parts[0].material, leaves);
    EXPECT_EQ(reply["lods"], 1u);
}

// Nothing in the scene uses Chrome, so there is no material to point at. The mesh is still
// replaced and keeps what slot 0 had before, and the fallback flag tells the sender that the look
// isn't complete.
TEST(LiveMeshEdits, AMaterialNewToTheLevelFallsBackToTheSlot) {
    LiveEditRig rig;
    auto paint = rig.NamedMaterial("Paint");
    const entt::entity car = rig.Shown("Car", MakeBoxMesh(glm::vec3(1), 1), paint);
    json reply;
    EXPECT_EQ(rig.edits.ApplyMesh(MeshEdit({"Car"}), Prepared({{"Chrome", 0}}), rig.context, nullptr, reply), "");
    EXPECT_EQ(reply["fallback"], true);
    EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(car).parts[0].material, paint);
}

// The name is looked up in the whole level before the slot counts: the car gets the bumper's
// Chrome, although its own slot 0 holds Paint, and no fallback is reported.
TEST(LiveMeshEdits, AMaterialOfThatNameElsewhereInTheLevelIsTaken) {
    LiveEditRig rig;
    auto chrome = rig.NamedMaterial("Chrome");
    rig.Shown("Bumper", MakeBoxMesh(glm::vec3(1), 1), chrome);
    const entt::entity car = rig.Shown("Car", MakeBoxMesh(glm::vec3(1), 1), rig.NamedMaterial("Paint"));
    json reply;
    EXPECT_EQ(rig.edits.ApplyMesh(MeshEdit({"Car"}), Prepared({{"Chrome", 0}}), rig.context, nullptr, reply), "");
    EXPECT_FALSE(reply.contains("fallback"));
    EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(car).parts[0].material, chrome);
}

// Levels are counted from 1, with 0 standing for the full mesh, which this kind of edit can't
// reach. With one level present, 1 changes lods[0], while 0 and 2 are refused.
TEST(LiveMeshEdits, ALevelOfDetailEdit) {
    const struct {
        const char* what;
        int level;
        const char* error;
    } cases[] = {{"level 0", 0, "no such level of detail"}, {"level 2 of 1", 2, "no such level of detail"},
                 {"level 1", 1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        auto full = MakeBoxMesh(glm::vec3(1), 1), low = MakeBoxMesh(glm::vec3(1), 1);
        const entt::entity rock = rig.Shown("Rock", full, nullptr);
        rig.scene.registry.get<MeshRenderer>(rock).lods.push_back(MeshLod{{MeshPart{low, nullptr}}, 0.2f});
        json reply;
        EXPECT_EQ(rig.edits.ApplyMesh({{"lod_of", "Rock"}, {"lod_level", c.level}}, Prepared(), rig.context, nullptr, reply),
                  c.error);
        const MeshRenderer& r = rig.scene.registry.get<MeshRenderer>(rock);
        EXPECT_EQ(r.parts[0].mesh, full) << "the full mesh is never touched";
        // The level's mesh is replaced exactly when no error is expected; a refused edit must
        // leave the old pointer in place.
        EXPECT_EQ(r.lods[0].parts[0].mesh != low, *c.error == 0);
        EXPECT_FLOAT_EQ(r.lods[0].screen, 0.2f);
    }
}

// An object missing from a streamed level may simply not be loaded yet, so the edit is recorded
// under its name and counts as accepted. Without streaming there is nothing to wait for, and the
// same message is an error with nothing recorded.
TEST(LiveMeshEdits, AnObjectNotLoadedIsKeptInAStreamedLevel) {
    for (const bool streams : {true, false}) {
        SCOPED_TRACE(streams ? "streamed" : "not streamed");
        LiveEditRig rig;
        if (streams) rig.Stream();
        json reply;
        const std::string error = rig.edits.ApplyMesh(MeshEdit({"Rock"}), Prepared(), rig.context, nullptr, reply);
        EXPECT_EQ(error, streams ? "" : "no object called Rock");
        EXPECT_EQ(reply["kept"], streams);
        EXPECT_EQ(rig.edits.kept, 1);
        EXPECT_EQ(rig.edits.recorded.count("Rock"), streams ? 1u : 0u);
    }
}

// Prop could be edited and stands first in the list. It must still have its old mesh after Hero is
// refused, so every target has to be checked before the first one is changed.
TEST(LiveMeshEdits, ARefusedObjectLeavesEveryObjectAsItWas) {
    const struct {
        const char* what;
        int refused;  // 0 skinned, 1 cloth, 2 breakable, 3 no mesh
        const char* error;
    } cases[] = {
        {"skinned", 0, "a skinned, cloth or breakable mesh is re-exported whole"},
        {"cloth", 1, "a skinned, cloth or breakable mesh is re-exported whole"},
        {"breakable", 2, "a skinned, cloth or breakable mesh is re-exported whole"},
        {"without a mesh", 3, "it had no mesh (an object that gets one is re-exported whole)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        auto propMesh = MakeBoxMesh(glm::vec3(1), 1);
        const entt::entity prop = rig.Shown("Prop", propMesh, nullptr);
        // CreateEntity gives Hero a name but no MeshRenderer, so it is found and then refused for
        // having no mesh, which is a different error from an unknown object.
        const entt::entity other = c.refused == 3 ? rig.scene.CreateEntity("Hero")
                                                  : rig.Shown("Hero", MakeBoxMesh(glm::vec3(1), 1), nullptr);
        if (c.refused == 0) rig.scene.registry.emplace<Skin>(other);
        if (c.refused == 1) rig.scene.registry.emplace<Cloth>(other);
        if (c.refused == 2) rig.scene.registry.emplace<Breakable>(other);
        json reply;
        EXPECT_EQ(rig.edits.ApplyMesh(MeshEdit({"Prop", "Hero"}), Prepared(), rig.context, nullptr, reply), c.error);
        EXPECT_EQ(reply["fallback"], true);
        EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(prop).parts[0].mesh, propMesh);
    }
}

// The physics level is built before the edit, so the crate already has a body made for its old
// mesh. The edit has to replace that body as well: one collider is counted, and the crate must not
// be left without a body.
TEST(LiveMeshEdits, AnEditedBodyIsMadeAgain) {
    LiveEditRig rig;
    const entt::entity crate = rig.Box("Crate", {0, 1, 0}, BodyMotion::Dynamic);
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    json reply;
    ASSERT_EQ(rig.edits.ApplyMesh(MeshEdit({"Crate"}), Prepared(), rig.context, nullptr, reply), "");
    EXPECT_EQ(rig.edits.colliders, 1);
    EXPECT_TRUE(rig.physics.HasBody(crate));
}

} // namespace
} // namespace kx
