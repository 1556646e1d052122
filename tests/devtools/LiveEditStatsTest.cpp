// The live link's statistics and its descriptions of named objects.
#include <gtest/gtest.h>

#include "LiveEditRig.h"
#include "render_data/Texture.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;

// A mesh of one triangle spanning the box from `lo` to `hi`.
std::shared_ptr<Mesh> Spanning(glm::vec3 lo, glm::vec3 hi) {
    // The first two corners already span the box; the third keeps the triangle from collapsing
    // into a line.
    std::vector<Vertex> v(3);
    v[0].position = lo;
    v[1].position = hi;
    v[2].position = {lo.x, hi.y, lo.z};
    return std::make_shared<Mesh>(v, std::vector<uint32_t>{0, 1, 2});
}

TEST(LiveEditStats, AFreshRunCountsNothing) {
    LiveEdits edits;
    const json stats = edits.StatsJson();
    // The 22 keys are the 15 counters, the 3 times and the 4 values checked one by one below. A
    // new statistic fails here until the test lists it.
    EXPECT_EQ(stats.size(), 22u);
    for (const char* counter : {"clients", "edits", "meshes", "materials", "objects", "created", "deleted", "failed",
                                "fallbacks", "kept", "replayed", "nav_dirty", "nav_rebuilds", "colliders", "pings"})
        EXPECT_EQ(stats[counter], 0) << counter;
    // The times must be floating-point numbers in the JSON even at zero, so a reader sees the same
    // type before and after the first edit.
    for (const char* time : {"last_ms", "max_ms", "latency_ms"}) EXPECT_TRUE(stats[time].is_number_float()) << time;
    EXPECT_EQ(stats["blob_bytes"], 0u);
    EXPECT_EQ(stats["pending"], 0u);
    EXPECT_EQ(stats["note"], "");
    EXPECT_EQ(stats["stale_stand_ins"], json::array());
}

TEST(LiveEditStats, DescriptionsFindTheLastObjectOfANameAndNeverAStandIn) {
    LiveEditRig rig;
    rig.Shown("Rock", Spanning({0, 0, 0}, {1, 1, 1}), rig.NamedMaterial("Moss"));
    // Two objects share the name on purpose: the description must come from the one created later.
    rig.Shown("Rock", Spanning({0, 0, 0}, {1, 1, 1}), rig.NamedMaterial("Lichen"));
    const entt::entity far = rig.Shown("Ruin", Spanning({0, 0, 0}, {1, 1, 1}), nullptr);
    // This component alone hides the object, which otherwise has a mesh and a matching name.
    rig.scene.registry.emplace<StandIn>(far);
    EXPECT_EQ(rig.edits.DescribeObject(rig.scene, rig.physics, "Rock")["material"]["name"], "Lichen");
    EXPECT_EQ(rig.edits.DescribeObject(rig.scene, rig.physics, "Ruin"), (json{{"found", false}}));
    // The beginning of a name is no match; the whole name has to be equal.
    EXPECT_EQ(rig.edits.DescribeObject(rig.scene, rig.physics, "Roc"), (json{{"found", false}}));
}

TEST(LiveEditStats, AMeshIsMeasuredInTheToolsAxes) {
    LiveEditRig rig;
    const entt::entity e = rig.Shown("Post", Spanning({-1, 0, -2}, {1, 3, 2}), rig.NamedMaterial("Wood"));
    MeshRenderer& renderer = rig.scene.registry.get<MeshRenderer>(e);
    // A part without mesh or material still counts among the primitives, hence 2, but adds no
    // vertices, triangles or material name.
    renderer.parts.push_back(MeshPart{nullptr, nullptr});
    // The detail level reports its triangles: a box of 6 faces with 2 each gives 12, and the empty
    // part beside it adds none.
    renderer.lods.push_back(MeshLod{{MeshPart{MakeBoxMesh(glm::vec3(1), 1), nullptr}, MeshPart{}}, 0.3f});
    const json info = rig.edits.DescribeObject(rig.scene, rig.physics, "Post");
    // The engine's extents are 2 in x, 3 in y and 4 in z. The tool has z up, so height comes last:
    // 2, 4, 3.
    EXPECT_EQ(info["size"], json::array({2.0, 4.0, 3.0}));
    EXPECT_EQ(info["vertices"], 3u);
    EXPECT_EQ(info["triangles"], 1u);
    EXPECT_EQ(info["primitives"], 2u);
    EXPECT_EQ(info["materials"], json::array({"Wood"}));
    EXPECT_EQ(info["lods"], json::array({12u}));
    EXPECT_EQ(info["body"], false);
    EXPECT_EQ(info["breakable"], false);
}

TEST(LiveEditStats, AnObjectWithoutPartsHasNoSizeNorMaterial) {
    LiveEditRig rig;
    // The renderer is there but has no parts. The counts are then given as zero, while size and
    // material are left out altogether, so a reader must test for those keys.
    rig.scene.registry.emplace<MeshRenderer>(rig.scene.CreateEntity("Empty"));
    const json info = rig.edits.DescribeObject(rig.scene, rig.physics, "Empty");
    EXPECT_EQ(info["vertices"], 0u);
    EXPECT_EQ(info["triangles"], 0u);
    EXPECT_EQ(info["primitives"], 0u);
    EXPECT_EQ(info["materials"], json::array());
    EXPECT_EQ(info["lods"], json::array());
    EXPECT_FALSE(info.contains("size"));
    EXPECT_FALSE(info.contains("material"));
}

TEST(LiveEditStats, ABareLightHasExactlyItsKeys) {
    LiveEditRig rig;
    Light light;
    light.intensity = 30.0f;
    light.outer_cone = 0.4f;
    rig.scene.registry.emplace<Light>(rig.scene.CreateEntity("Lamp"), light);
    const json info = rig.edits.DescribeObject(rig.scene, rig.physics, "Lamp");
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // The JSON object hands out its keys in alphabetical order, so this list must be kept sorted.
    // It also shows that a light without a mesh gets no mesh keys such as "vertices".
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "breakable", "found", "light_color", "light_energy", "spot_outer"}));
    // The intensity is passed on as it is, without a change of unit.
    EXPECT_FLOAT_EQ(info["light_energy"].get<float>(), 30.0f);
}

TEST(LiveEditStats, ABodysBoxIsGivenInTheToolsAxes) {
    LiveEditRig rig;
    rig.Box("Crate", {1, 2, 3});
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    const json info = rig.edits.DescribeObject(rig.scene, rig.physics, "Crate");
    ASSERT_EQ(info["body"], true);
    // Engine z 2.5..3.5 becomes the tool's y -3.5..-2.5.
    const float expectedMin[] = {0.5f, -3.5f, 1.5f}, expectedMax[] = {1.5f, -2.5f, 2.5f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(info["collider_min"][i].get<float>(), expectedMin[i], 0.05f) << i;
        EXPECT_NEAR(info["collider_max"][i].get<float>(), expectedMax[i], 0.05f) << i;
    }
}

TEST(LiveEditStats, TexturesAreNamedByARunNumberNotAnAddress) {
    LiveEditRig rig;
    auto texture = std::make_shared<Texture>();
    texture->width = 4;
    texture->height = 2;
    auto a = rig.NamedMaterial("A");
    auto b = rig.NamedMaterial("B");
    auto c = rig.NamedMaterial("C");
    // A and B point to the same Texture object, so they must report the same number. C has one of
    // its own and gets another, though its material is otherwise set up alike.
    a->base_color_texture = b->base_color_texture = texture;
    c->base_color_texture = std::make_shared<Texture>();
    rig.Shown("One", MakeBoxMesh(glm::vec3(1), 1), a);
    rig.Shown("Two", MakeBoxMesh(glm::vec3(1), 1), b);
    rig.Shown("Three", MakeBoxMesh(glm::vec3(1), 1), c);
    // Numbers are handed out as textures are first described, so the order of these three calls
    // decides which texture is "1" and which is "2".
    const json one = rig.edits.DescribeObject(rig.scene, rig.physics, "One")["material"];
    const json two = rig.edits.DescribeObject(rig.scene, rig.physics, "Two")["material"];
    const json three = rig.edits.DescribeObject(rig.scene, rig.physics, "Three")["material"];
    EXPECT_EQ(one["base_texture"], json::array({4, 2}));
    EXPECT_EQ(one["base_texture_id"], "1");
    EXPECT_EQ(two["base_texture_id"], "1");
    EXPECT_EQ(three["base_texture_id"], "2");
}

} // namespace
} // namespace kx
