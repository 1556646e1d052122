// Linking a streamed cell over several updates: its textures and meshes made a few an update
// ahead of the build, its bodies' shapes made meanwhile off the main thread, the cell loaded only
// when whole, and a cell left half-linked leaving nothing behind.
#include "StreamingCells.h"

#include <stb_image_write.h>

#include <algorithm>
#include <set>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Loader.h"

namespace {

using streamtest::StreamingWorld;

// Encodes a square RGBA picture in memory. The bytes run from `shade` to `shade` + 6; the largest
// shade used here is 80, so they end at 86 and the cast doesn't wrap.
std::vector<uint8_t> Png(int side, uint8_t shade) {
    std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(shade + i % 7);
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            // The encoded bytes belong to stb and are gone after the write, so they are copied
            // into `out`, which arrives as the untyped context pointer.
            auto* v = static_cast<std::vector<uint8_t>*>(context);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, side, side, 4, rgba.data(), side * 4);
    return out;
}

// A one-triangle cell with a static body whose material reads three embedded pictures: base
// colour (sRGB), normal and occlusion (linear).
std::string TexturedCell(const std::string& stem) {
    const std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<uint8_t> bin(positions.size() * 4);
    std::memcpy(bin.data(), positions.data(), bin.size());
    // View 0 holds the nine position floats, 36 bytes; the pictures follow in the same buffer,
    // picture k in view k + 1.
    nlohmann::json views = nlohmann::json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", bin.size()}}});
    nlohmann::json images = nlohmann::json::array(), textures = nlohmann::json::array();
    for (int k = 0; k < 3; ++k) {
        // The sides come out as 16, 32 and 64, so a texture's size tells which picture ended up in
        // which slot of the material.
        const std::vector<uint8_t> png = Png(16 << k, static_cast<uint8_t>(40 * k));
        while (bin.size() % 4) bin.push_back(0);
        // The offset is the buffer's size after the padding and before the picture is appended;
        // taken at another moment it would point at the wrong bytes.
        views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", png.size()}});
        bin.insert(bin.end(), png.begin(), png.end());
        images.push_back({{"bufferView", k + 1}, {"mimeType", "image/png"}});
        textures.push_back({{"source", k}});
    }
    nlohmann::json doc;
    doc["asset"] = {{"version", "2.0"}};
    // Written only once the last picture is in, since both the length and the base64 text cover
    // the whole buffer. The data URI keeps the cell in a single file.
    doc["buffers"] = nlohmann::json::array(
        {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + scenetest::Base64(bin)}}});
    doc["bufferViews"] = views;
    // In glTF 5126 means 32-bit float, so three VEC3 values cover the 36 bytes of view 0. A
    // position accessor has to carry its min and max.
    doc["accessors"] = nlohmann::json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3},
                                               {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
    doc["images"] = images;
    doc["textures"] = textures;
    doc["materials"] = nlohmann::json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}},
                                               {"normalTexture", {{"index", 1}}},
                                               {"occlusionTexture", {{"index", 2}}}}});
    doc["meshes"] = nlohmann::json::array(
        {{{"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", 0}}}, {"material", 0}}})}}});
    // CellEntitiesExist and Built look for this node's name, and the extra makes the one body the
    // tests count.
    doc["nodes"] = nlohmann::json::array({{{"name", "Mesh " + stem}, {"mesh", 0}, {"extras", {{"kx_body", "static"}}}}});
    doc["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return doc.dump();
}

// What a built cell came to, for comparing two ways of linking it.
struct BuiltCell {
    // A set, so the order in which the entities were made doesn't matter to the comparison, and
    // equal names count once.
    std::set<std::string> names;
    size_t bodies = 0;
    float fade = 0.0f;
    std::vector<std::pair<int, int>> texture_sizes;
    bool textures_made_ahead = false;
    bool mesh_made_ahead = false;
    // The fade is compared exactly, so two cells only come out equal if they got the same time
    // steps after they were built.
    bool operator==(const BuiltCell& o) const {
        return names == o.names && bodies == o.bodies && fade == o.fade && texture_sizes == o.texture_sizes &&
               textures_made_ahead == o.textures_made_ahead && mesh_made_ahead == o.mesh_made_ahead;
    }
};

class CellLinking : public StreamingWorld {
protected:
    // The grid cell is added first, then its file gets the textured document. The texture count is
    // read before streaming starts, so returning to it later means that the cell's textures were
    // released.
    void SetUp() override {
        StreamingWorld::SetUp();
        AddGridCell(0, 0, 0.0f, false);
        WriteFile("cell_0_0.gltf", TexturedCell("cell_0_0"));
        AddAuthoredFar("cell_0_0");
        live_before = kx::Texture::LiveCount();
    }

    // The point 20 m west of the cell, in range but not over it.
    const glm::vec3 near{-20, 0, -32};
    const glm::vec3 away{-500, 0, -32};
    int64_t live_before = 0;

    // The cell's document has a single node, so finding its name is enough to tell that the build
    // has reached the scene.
    bool CellEntitiesExist() {
        for (entt::entity e : scene.registry.view<kx::NameComponent>())
            if (scene.registry.get<kx::NameComponent>(e).name == "Mesh cell_0_0") return true;
        return false;
    }

    // Call it only while the cell is loaded: it reads the mesh entity and the cell's prepared data
    // without checking for them.
    BuiltCell Built() {
        BuiltCell b;
        const kx::StreamedCell& cell = streaming.cells[0];
        for (entt::entity e : scene.registry.view<kx::NameComponent>())
            b.names.insert(scene.registry.get<kx::NameComponent>(e).name);
        b.bodies = scene.registry.storage<kx::PhysicsBody>().size();
        b.fade = cell.fade;
        const kx::MeshRenderer& r = scene.registry.get<kx::MeshRenderer>(scene.FindEntity("Mesh cell_0_0"));
        const kx::Material& m = *r.parts.at(0).material;
        // The spawn took the mesh and the textures made ahead instead of making its own.
        const std::vector<std::shared_ptr<kx::Mesh>>& meshes = cell.prepared->meshes;
        // Compares pointers, not contents: the renderer has to hold the very mesh made ahead, and
        // an equal copy wouldn't count.
        b.mesh_made_ahead = std::find(meshes.begin(), meshes.end(), r.parts[0].mesh) != meshes.end();
        for (const auto& t : {m.base_color_texture, m.normal_texture, m.occlusion_texture}) {
            // A missing texture is noted as 0 by 0, so it shows up as a wrong size instead of a
            // null access.
            b.texture_sizes.emplace_back(t ? t->width : 0, t ? t->height : 0);
            for (const auto& [key, made] : cell.prepared->textures) b.textures_made_ahead |= made == t;
        }
        return b;
    }

    // Steps until the cell is loaded; the number of updates its link took after the load.
    int LinkUpdates() {
        // This first update only starts the load and isn't counted. The limit of 20 turns a cell
        // that never finishes into a failed check instead of an endless loop.
        streaming.Update(scene, host, {near});  // the load starts
        int updates = 0;
        while (streaming.LoadedCount() == 0 && updates < 20) {
            Step({near}, 0.05);
            ++updates;
            if (streaming.LoadedCount() == 0) {
                EXPECT_FALSE(CellEntitiesExist()) << "nothing of a half-linked cell is in the scene";
                EXPECT_EQ(streaming.PendingCount(), 1);
            }
        }
        return updates;
    }
};

TEST_F(CellLinking, ACellLinkedOverSeveralUpdatesEndsAsOneLinkedAtOnce) {
    streaming.Start(scene, away);
    streaming.link_budget_ms = 1e6;  // the textures, the mesh and the build in one update
    const int allAtOnce = LinkUpdates();
    Step({near}, 0.1);
    const BuiltCell whole = Built();

    // The fade stood at 0.1 / 0.6, about 0.17, and drops to 0 here, so the second link starts from
    // an unloaded cell.
    Step({away}, 0.5);
    Step({away}, 0.5);
    ASSERT_EQ(streaming.LoadedCount(), 0);
    // Even without a budget each update gets one item done, or the link would never end.
    streaming.link_budget_ms = 0.0;  // one texture an update
    const int apart = LinkUpdates();
    Step({near}, 0.1);
    EXPECT_EQ(allAtOnce, 1);
    EXPECT_EQ(apart, 5) << "three textures, the mesh, then the build";
    EXPECT_EQ(Built(), whole);
    EXPECT_TRUE(whole.textures_made_ahead);
    EXPECT_TRUE(whole.mesh_made_ahead);
    EXPECT_EQ(whole.texture_sizes, (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {64, 64}}));
    EXPECT_EQ(whole.bodies, 1u);
    EXPECT_GT(whole.fade, 0.0f);
    EXPECT_LT(whole.fade, 1.0f) << "fading in against its far version";
}

TEST_F(CellLinking, ACellLeftHalfLinkedLeavesNothingBehind) {
    streaming.Start(scene, away);
    streaming.link_budget_ms = 0.0;
    // Counted after Start, so the far version's entities are part of the baseline and only the
    // cell's own would show as a difference.
    const size_t named = scene.registry.storage<kx::NameComponent>().size();
    const size_t placed = scene.registry.storage<kx::Transform>().size();
    streaming.Update(scene, host, {near});
    Step({near});
    Step({near});
    Step({near});  // the three textures made, the mesh not yet
    // Guards the rest of the test: if the link had already finished or not begun, leaving now
    // would test something else.
    ASSERT_NE(streaming.cells[0].linking, nullptr);
    EXPECT_GT(kx::Texture::LiveCount(), live_before);
    // Empties the list of changed areas, so that what is taken after leaving can only come from
    // dropping the link.
    streaming.TakeNavmeshAreas();

    // One step out of range is enough to drop the link; there is no fade to wait for, since
    // nothing was built.
    Step({away});
    EXPECT_EQ(streaming.cells[0].linking, nullptr);
    EXPECT_EQ(streaming.PendingCount(), 0);
    EXPECT_EQ(streaming.LoadedCount(), 0);
    EXPECT_EQ(scene.registry.storage<kx::NameComponent>().size(), named);
    EXPECT_EQ(scene.registry.storage<kx::Transform>().size(), placed);
    EXPECT_EQ(kx::Texture::LiveCount(), live_before);
    EXPECT_TRUE(streaming.TakeNavmeshAreas().empty()) << "nothing was added, so nothing changed";
    EXPECT_EQ(host.spawns, 0);

    // Back in range, it links afresh.
    EXPECT_EQ(LinkUpdates(), 5);
    EXPECT_TRUE(Built().textures_made_ahead);
    EXPECT_TRUE(Built().mesh_made_ahead);
}

TEST_F(CellLinking, TheBuildWaitsForTheBodiesShapesAndACellLeftMeanwhileLeavesNothing) {
    streaming.Start(scene, away);
    streaming.link_budget_ms = 1e6;
    // The host keeps the shapes unfinished until LetShapesBe is called, so the test decides when
    // they are ready and not a thread's timing.
    host.hold_shapes = true;
    streaming.Update(scene, host, {near});
    Step({near});  // the textures and the mesh made, the shapes asked for
    EXPECT_EQ(host.shapes_asked, 1);
    Step({near});
    EXPECT_EQ(streaming.LoadedCount(), 0) << "the shapes aren't made yet";
    EXPECT_FALSE(CellEntitiesExist());
    host.LetShapesBe();
    Step({near});
    EXPECT_EQ(streaming.LoadedCount(), 1);
    // Still 1 after an update spent waiting: the request is made once for a link and not repeated
    // while it is pending.
    EXPECT_EQ(host.shapes_asked, 1);
    EXPECT_TRUE(Built().mesh_made_ahead);

    Step({away}, 0.5);
    Step({away}, 0.5);
    ASSERT_EQ(streaming.LoadedCount(), 0);
    // The baseline is taken again, with the cell unloaded, for the second half of the test.
    const size_t named = scene.registry.storage<kx::NameComponent>().size();
    streaming.Update(scene, host, {near});
    Step({near});
    ASSERT_EQ(host.shapes_asked, 2);
    streaming.TakeNavmeshAreas();
    Step({away});  // gone while its shapes are still being made: nothing waits for them
    EXPECT_EQ(streaming.PendingCount(), 0);
    EXPECT_EQ(streaming.LoadedCount(), 0);
    EXPECT_EQ(scene.registry.storage<kx::NameComponent>().size(), named);
    EXPECT_EQ(kx::Texture::LiveCount(), live_before);
    EXPECT_TRUE(streaming.TakeNavmeshAreas().empty());
    // The shapes are finished after their cell was dropped. The spawn count stays at the 1 of the
    // first load, so the late result builds nothing.
    host.LetShapesBe();
    EXPECT_EQ(host.spawns, 1);
}

TEST_F(CellLinking, APointOverAHalfLinkedCellBuildsItInThatUpdate) {
    streaming.Start(scene, away);
    streaming.link_budget_ms = 0.0;
    streaming.Update(scene, host, {near});
    Step({near});  // one texture made
    ASSERT_EQ(streaming.LoadedCount(), 0);
    // This point is over the cell, which overrides the budget of 0: the two textures left, the
    // mesh and the build are done in this step, where they would otherwise take four.
    Step({glm::vec3(32, 0, -32)});
    EXPECT_EQ(streaming.LoadedCount(), 1);
    // Someone standing in the cell gets it in full at once, with no crossfade.
    EXPECT_EQ(streaming.cells[0].fade, 1.0f);
    EXPECT_TRUE(Built().textures_made_ahead);
    EXPECT_TRUE(Built().mesh_made_ahead);
}

} // namespace
