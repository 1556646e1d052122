// A mesh edit's blob decoded into primitives with tangents, and its simplified levels of detail.
#include <gtest/gtest.h>

#include "LiveEditRig.h"
#include "MeshBlob.h"
#include "render_data/VirtualGeometry.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;
using test::MeshBlob;

// Shortens the calls below, where most cases want neither levels of detail nor virtual geometry.
// PrepareMesh needs no scene, only the message, the blob and these choices.
std::shared_ptr<LiveEdits::MeshData> Prepare(const json& message, std::shared_ptr<BlobBytes> blob,
                                             LiveEdits::LodList lods = {}, bool virtualGeometry = false) {
    return LiveEdits::PrepareMesh(message, std::move(blob), std::move(lods), virtualGeometry);
}

// Failures come back in the data's error text, with no primitives, and the pointer itself is never
// null. A key of the wrong type is reported this way too; no exception leaves PrepareMesh.
TEST(LiveMeshPrep, ShortOrInconsistentArraysAreRefused) {
    auto full = test::Triangle().Bytes();
    auto cut = std::make_shared<BlobBytes>(full->begin(), full->end() - 1);
    auto pastTheEnd = test::Triangle();
    // Three vertices allow the indices 0 to 2, so 3 is the first one out of range.
    pastTheEnd.indices[2] = 3;
    // A vertex takes 24 bytes for position and normal, a triangle 12 for its indices: 3 * 24 + 12
    // = 84. Texture coordinates add 8 a vertex, hence 108. Zero vertices are refused even though
    // 84 bytes cover the 12 needed. With both counts at 2^62 the products would wrap to 0 in 64
    // bits and the blob would seem long enough, so the size has to stop at the largest value
    // instead.
    const struct {
        const char* what;
        json message;
        std::shared_ptr<BlobBytes> blob;
        const char* error;
    } cases[] = {
        {"84 bytes", {{"verts", 3}, {"tris", 1}}, full, ""},
        {"83 bytes", {{"verts", 3}, {"tris", 1}}, cut, "the mesh's arrays are short (83 of 84 bytes)"},
        {"no blob", {{"verts", 3}, {"tris", 1}}, nullptr, "the mesh's arrays are short (0 of 84 bytes)"},
        {"no vertices", {{"verts", 0}, {"tris", 1}}, full, "the mesh's arrays are short (84 of 12 bytes)"},
        {"uv counted", {{"verts", 3}, {"tris", 1}, {"uv", true}}, full, "the mesh's arrays are short (84 of 108 bytes)"},
        {"counts past any blob", {{"verts", 1ull << 62}, {"tris", 1ull << 62}}, full,
         "the mesh's arrays are short (84 of 18446744073709551615 bytes)"},
        {"an index equal to verts", {{"verts", 3}, {"tris", 1}}, pastTheEnd.Bytes(),
         "a triangle names a vertex past the end"},
        {"verts as a text", {{"verts", "3"}, {"tris", 1}}, full, "a key has the wrong type: verts"},
        {"a slot that isn't an object", {{"verts", 3}, {"tris", 1}, {"slots", {1}}}, full,
         "a key has the wrong type: slots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = Prepare(c.message, c.blob);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->error, c.error);
        EXPECT_EQ(data->primitives.empty(), *c.error != 0);
    }
}

// Without a slots key the whole mesh becomes one primitive in slot 0. The levels and the cluster
// hierarchy stay absent, as neither was asked for.
TEST(LiveMeshPrep, OneTriangleBecomesOnePrimitive) {
    const auto data = Prepare({{"verts", 3}, {"tris", 1}}, test::Triangle().Bytes());
    ASSERT_EQ(data->primitives.size(), 1u);
    const LiveEdits::Primitive& p = data->primitives[0];
    EXPECT_EQ(p.vertices.size(), 3u);
    EXPECT_EQ(p.indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(p.material, "");
    EXPECT_EQ(p.slot, 0);
    EXPECT_EQ(data->vertex_count, 3u);
    EXPECT_EQ(data->triangle_count, 1u);
    EXPECT_FALSE(data->has_lods);
    EXPECT_EQ(p.hierarchy, nullptr);
}

TEST(LiveMeshPrep, AxesAndTextureCoordinatesAreTheEngines) {
    MeshBlob b = test::Triangle();
    b.positions[0] = {1, 2, 3};
    b.normals[0] = {0, 1, 0};
    b.uv = {{0.25f, 0.75f}, {0, 0}, {1, 1}};
    const auto withUv = Prepare({{"verts", 3}, {"tris", 1}, {"uv", true}}, b.Bytes());
    ASSERT_EQ(withUv->error, "");
    const Vertex& v = withUv->primitives[0].vertices[0];
    EXPECT_EQ(v.position, glm::vec3(1, 3, -2));
    EXPECT_EQ(v.normal, glm::vec3(0, 0, -1));
    EXPECT_EQ(v.uv, glm::vec2(0.25f, 0.25f));
    EXPECT_EQ(v.lightmap_uv, glm::vec2(-1, -1)) << "no uv1";
    EXPECT_NE(v.tangent, glm::vec4(0.0f)) << "tangents were computed";

    // The blob now holds one more array, so the message has to announce uv1 too: its flags are
    // what tells the reader which arrays to expect.
    b.uv1 = {{0.5f, 0.25f}, {0, 0}, {1, 1}};
    const auto withUv1 = Prepare({{"verts", 3}, {"tris", 1}, {"uv", true}, {"uv1", true}}, b.Bytes());
    ASSERT_EQ(withUv1->error, "");
    EXPECT_EQ(withUv1->primitives[0].vertices[0].lightmap_uv, glm::vec2(0.5f, 0.75f));
}

// The three triangles share no vertices, and each vertex has its triangle's number as x, so a
// vertex shows which triangle it came from.
TEST(LiveMeshPrep, SlotsTakeTheirOwnTriangles) {
    MeshBlob b;
    for (int t = 0; t < 3; ++t)
        for (int k = 0; k < 3; ++k) {
            b.positions.push_back({float(t), float(k), 0});
            b.normals.push_back({0, 0, 1});
            b.indices.push_back(uint32_t(3 * t + k));
        }
    // A slot's number is its place in the list unless a slot key says otherwise, as with 5. A
    // range past the end (2 + 5 of 3 triangles) is skipped whole, and the next entry keeps its
    // place, 1. An empty list means the same as no list, one primitive of all 9 vertices, whereas
    // a list whose entries are all skipped gives no primitives and no error.
    const struct {
        const char* what;
        json slots;
        std::vector<std::pair<int, std::size_t>> primitives;  // slot, vertex count
    } cases[] = {
        {"two slots",
         {{{"first", 0}, {"count", 2}, {"material", "A"}}, {{"first", 2}, {"count", 1}, {"material", "B"}, {"slot", 5}}},
         {{0, 6}, {5, 3}}},
        {"a slot past the end", {{{"first", 2}, {"count", 5}}, {{"first", 0}, {"count", 1}}}, {{1, 3}}},
        {"an empty list", json::array(), {{0, 9}}},
        {"every slot skipped", {{{"first", 0}, {"count", 0}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = Prepare({{"verts", 9}, {"tris", 3}, {"slots", c.slots}}, b.Bytes());
        ASSERT_EQ(data->error, "");
        ASSERT_EQ(data->primitives.size(), c.primitives.size());
        for (std::size_t i = 0; i < c.primitives.size(); ++i) {
            EXPECT_EQ(data->primitives[i].slot, c.primitives[i].first);
            EXPECT_EQ(data->primitives[i].vertices.size(), c.primitives[i].second);
        }
    }
    const auto two = Prepare({{"verts", 9}, {"tris", 3}, {"slots", cases[0].slots}}, b.Bytes());
    EXPECT_EQ(two->primitives[1].material, "B");
    EXPECT_EQ(two->primitives[1].vertices[0].position, glm::vec3(2, 0, 0)) << "triangle 2's first vertex";
}

// The pairs are the share of triangles to keep and the screen size of the level. The grid has 200
// triangles, so 600 indices.
TEST(LiveMeshPrep, LevelsOfDetailAreSimplifiedToTheirShare) {
    const auto data = Prepare({{"verts", 11 * 11}, {"tris", 200}, {"uv", true}}, test::Grid(10).Bytes(),
                              {{0.5f, 0.3f}, {0.1f, 0.1f}});
    ASSERT_EQ(data->error, "");
    EXPECT_TRUE(data->has_lods);
    ASSERT_EQ(data->lods.size(), 2u);
    EXPECT_FLOAT_EQ(data->lods[0].screen, 0.3f);
    EXPECT_FLOAT_EQ(data->lods[1].screen, 0.1f);
    const std::size_t full = data->primitives[0].indices.size();
    const std::size_t half = data->lods[0].primitives[0].indices.size();
    const std::size_t tenth = data->lods[1].primitives[0].indices.size();
    // Simplifying can't always hit its target exactly, so an eighth of the full count is allowed
    // on top: 300 + 75 = 375 indices at most.
    EXPECT_LE(half, full / 2 + full / 8);
    EXPECT_LT(tenth, half);
    EXPECT_GE(tenth, 3u);
    const LiveEdits::Primitive& lod = data->lods[1].primitives[0];
    // Dropping the unused vertices renumbers the rest, so the indices have to be rewritten to
    // match the shorter array.
    for (uint32_t i : lod.indices) ASSERT_LT(i, lod.vertices.size());
    EXPECT_LT(lod.vertices.size(), data->primitives[0].vertices.size()) << "unused vertices dropped";
}

// A ratio above 1 behaves as 1 and keeps every index. One below 0 is held at the bottom of the
// range, and even then something must be left to draw.
TEST(LiveMeshPrep, RatiosAreHeldBetweenNothingAndEverything) {
    LiveEdits::Primitive full;
    const MeshBlob grid = test::Grid(10);
    const auto data = Prepare({{"verts", 121}, {"tris", 200}, {"uv", true}}, grid.Bytes());
    ASSERT_EQ(data->error, "");
    full = data->primitives[0];
    EXPECT_EQ(LiveEdits::SimplifyPrimitive(full, 1.5f).indices.size(), full.indices.size());
    const std::size_t least = LiveEdits::SimplifyPrimitive(full, -1.0f).indices.size();
    EXPECT_GT(least, 0u);
    EXPECT_LE(least, LiveEdits::SimplifyPrimitive(full, 0.1f).indices.size());
}

TEST(LiveMeshPrep, ThePreparationsLevelsComeFromTheMessageOrTheTarget) {
    LiveEditRig rig;
    const entt::entity target = rig.Shown("Rock", MakeBoxMesh(glm::vec3(1), 1), nullptr);
    MeshRenderer& renderer = rig.scene.registry.get<MeshRenderer>(target);
    std::vector<Vertex> v(3);
    // Only the index counts matter here, which is why all indices can be 0. The target's levels
    // have 500 and 100 of its 1000, so their shares come out as 0.5 and 0.1; the screen sizes 0.4
    // and 0.1 are copied as they are.
    renderer.parts[0].mesh = std::make_shared<Mesh>(v, std::vector<uint32_t>(1000, 0));
    renderer.lods.push_back(MeshLod{{MeshPart{std::make_shared<Mesh>(v, std::vector<uint32_t>(500, 0)), nullptr}}, 0.4f});
    renderer.lods.push_back(MeshLod{{MeshPart{std::make_shared<Mesh>(v, std::vector<uint32_t>(100, 0)), nullptr}}, 0.1f});
    // Levels in the message win over the target's: the first case gets the screen size 0.3 and not
    // 0.4. A list with only unusable elements still counts as given, so nothing is copied in its
    // place. An edit of a single level gets no levels of its own, and a list of 20000 is cut to
    // kMaxLiveLods.
    const struct {
        const char* what;
        json message;
        LiveEdits::LodList lods;
    } cases[] = {
        {"given", {{"lods", {{0.5, 0.3}, {0.1, 0.1}}}, {"objects", {"Rock"}}}, {{0.5f, 0.3f}, {0.1f, 0.1f}}},
        {"bad elements", {{"lods", {1, {0.5}, "x"}}, {"objects", {"Rock"}}}, {}},
        {"a level itself", {{"lod_of", "Rock"}, {"objects", {"Rock"}}}, {}},
        {"copied from the target", {{"objects", {"Rock"}}}, {{0.5f, 0.4f}, {0.1f, 0.1f}}},
        {"no such target", {{"objects", {"Boulder"}}}, {}},
        {"more than eight given", {{"lods", json(20000, {0.5, 0.3})}, {"objects", {"Rock"}}},
         LiveEdits::LodList(LiveEdits::kMaxLiveLods, {0.5f, 0.3f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool virtualGeometry = false;
        EXPECT_EQ(LiveEdits::ChooseLods(c.message, rig.context, virtualGeometry), c.lods);
        EXPECT_FALSE(virtualGeometry);
    }
}

TEST(LiveMeshPrep, VirtualGeometryIsKeptWhenTheTargetHadIt) {
    LiveEditRig rig;
    const entt::entity target = rig.Shown("Cliff", MakeBoxMesh(glm::vec3(1), 1), nullptr);
    // One cluster, even an empty one, is enough to mark the old mesh as virtual geometry.
    rig.scene.registry.get<MeshRenderer>(target).parts[0].mesh->vg_clusters.resize(1);
    bool virtualGeometry = false;
    // The returned list isn't needed; the call is made for the flag, which it sets through its
    // last argument and which is then handed to the preparation.
    LiveEdits::ChooseLods({{"objects", {"Cliff"}}}, rig.context, virtualGeometry);
    EXPECT_TRUE(virtualGeometry);
    // A grid of 30 by 30 cells has 31 * 31 vertices and 2 * 30 * 30 = 1800 triangles; both counts
    // must match the blob, or it is refused.
    const auto data =
        Prepare({{"verts", 31 * 31}, {"tris", 1800}, {"uv", true}}, test::Grid(30).Bytes(), {}, virtualGeometry);
    ASSERT_EQ(data->error, "");
    ASSERT_NE(data->primitives[0].hierarchy, nullptr);
    EXPECT_GT(data->primitives[0].hierarchy->clusters.size(), 0u);
}

} // namespace
} // namespace kx
