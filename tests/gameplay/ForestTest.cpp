// Forests: the library built once per file version, the instances file placed under its anchor
// with the trees' names and pieces, the files refused, the settings and the shadows near the
// camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gameplay/Forest.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Instances copies this struct byte for byte into the file, so its layout is the file's record: 4
// + 12 + 16 + 12 = 44 bytes, with no padding. The cuts in BrokenInstanceFilesPlaceNothing count on
// that 44; a field added here changes the files written and moves where those cuts fall.
struct Record {
    uint32_t tree;
    float position[3];
    float rotation[4] = {0, 0, 0, 1};
    float scale[3] = {1, 1, 1};
};

// Writes small glTF and instances files into a folder of its own, loads them into `scene` and lets
// the tests look at the resulting entities. Library and Level both go through Document. The files
// name each other by bare file name, so they must lie side by side in `dir`.
class Forests : public ::testing::Test {
protected:
    void SetUp() override {
        kx::GlRendererActive = false;
        // The hook is held outside the fixture and would outlast the test, so TearDown sets it
        // back to null.
        kx::GetLoaderServices().read_forests = kx::ReadForestInstances;
        // The test's name is part of the folder's, so two of these tests running at once don't
        // overwrite each other's files.
        dir = fs::temp_directory_path() /
              ("kx_forest_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
        // One triangle: 9 floats, the 36 bytes that Document declares as the buffer's length. The
        // stream is a temporary, so the file is flushed and closed before the next statement.
        const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        std::ofstream(dir / "tri.bin", std::ios::binary).write(reinterpret_cast<const char*>(tri), sizeof(tri));
    }
    void TearDown() override {
        kx::GetLoaderServices().read_forests = nullptr;
        fs::remove_all(dir);
    }

    // A document of named mesh nodes; `extras` per node, `children` of node 0.
    std::string Document(const std::string& name, const std::vector<std::string>& nodes,
                         const std::vector<json>& extras, const std::vector<std::vector<int>>& children) {
        json doc;
        doc["asset"] = {{"version", "2.0"}};
        doc["buffers"] = json::array({{{"byteLength", 36}, {"uri", "tri.bin"}}});
        doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteLength", 36}}});
        doc["accessors"] = json::array(
            {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
        doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
        json list = json::array(), roots = json::array();
        // The first index in each list of `children` is the parent and the rest hang under it: {0,
        // 1, 2, 3} puts nodes 1 to 3 under node 0. Flagged nodes stay out of the scene's roots, as
        // glTF wants only root nodes there.
        std::vector<bool> child(nodes.size(), false);
        for (const auto& c : children)
            for (size_t k = 1; k < c.size(); ++k) child[size_t(c[k])] = true;
        for (size_t k = 0; k < nodes.size(); ++k) {
            json n = {{"name", nodes[k]}};
            // The key "empty" is a marker for this helper alone: whatever its value, the node gets
            // no mesh and the key is not written to the file. A null json gives a mesh and no
            // extras.
            json e = extras[k];
            if (e.is_object() && e.contains("empty")) e.erase("empty");
            else n["mesh"] = 0;
            if (e.is_object() && !e.empty()) n["extras"] = e;
            list.push_back(n);
            if (!child[k]) roots.push_back(k);
        }
        // Runs after the list is complete, because it writes into the parent's entry by index.
        for (const auto& c : children) {
            json kids = json::array();
            for (size_t k = 1; k < c.size(); ++k) kids.push_back(c[k]);
            list[size_t(c[0])]["children"] = kids;
        }
        doc["nodes"] = list;
        doc["scenes"] = json::array({{{"nodes", roots}}});
        doc["scene"] = 0;
        const fs::path p = dir / name;
        std::ofstream(p) << doc.dump();
        return p.string();
    }
    // The library: a pine with two trunk pieces and a leafy child without a body, and a fir.
    std::string Library(const std::string& name = "trees.gltf") {
        // The pine has three children but only two pieces: `kx_body` set to "none" leaves the
        // leaves out. The fir is a root of its own with no children.
        return Document(name, {"KXForest_Pine", "Trunk a", "Trunk b", "Leaves", "Fir"},
                        {json(), json(), json(), json{{"kx_body", "none"}}, json()}, {{0, 1, 2, 3}});
    }
    std::string Instances(const std::string& name, const std::vector<std::string>& names,
                          const std::vector<Record>& records, size_t cut = 0, const char* magic = "KXFOREST") {
        // Layout: 8 bytes of magic, the version, the number of names, each name as a 16-bit length
        // and its letters, the number of records, then the records. Numbers go out in the
        // machine's own byte order.
        std::vector<uint8_t> b(magic, magic + 8);
        auto put = [&b](const void* p, size_t n) {
            b.resize(b.size() + n);
            std::memcpy(b.data() + b.size() - n, p, n);
        };
        const int32_t version = 1;
        const uint32_t count = uint32_t(names.size()), m = uint32_t(records.size());
        put(&version, 4);
        put(&count, 4);
        for (const std::string& n : names) {
            const uint16_t l = uint16_t(n.size());
            put(&l, 2);
            put(n.data(), n.size());
        }
        put(&m, 4);
        for (const Record& r : records) put(&r, sizeof(Record));
        // The bytes come off the end after the counts were written, so a cut file still promises
        // everything it has lost. `cut` must not exceed the file's size, or the subtraction wraps
        // round.
        b.resize(b.size() - cut);
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p.string();
    }
    // A level with one forest anchor.
    std::string Level(const std::string& anchor, const std::string& library, const std::string& forest,
                      json more = json::object()) {
        // Only the file name is kept, which the loader resolves beside level.gltf. A test that
        // needs a path with folders in it has to call Document itself.
        more["kx_forest_library"] = fs::path(library).filename().string();
        more["kx_forest"] = fs::path(forest).filename().string();
        more["empty"] = true;
        return Document("level.gltf", {anchor}, {more}, {});
    }
    std::string Load(const std::string& path) {
        ::testing::internal::CaptureStderr();
        // The level has to load even when its forest is refused; what went wrong is seen only in
        // the returned stderr text.
        EXPECT_TRUE(kx::LoadLevel(scene, path));
        return ::testing::internal::GetCapturedStderr();
    }
    bool Has(const char* name) { return scene.FindEntity(name) != entt::null; }

    fs::path dir;
    kx::Scene scene;
};

TEST_F(Forests, InstancesAreNamedAfterTheirTreeAndCell) {
    // Three of the 13 records are spoilt below, each in a different way, which leaves the 10 trees
    // counted further down.
    std::vector<Record> records(13, Record{0, {5, 0, 0}});
    records[3].tree = 1;   // the oak the library lacks
    records[7].tree = 2;   // past the names
    records[9].position[1] = std::numeric_limits<float>::quiet_NaN();
    const std::string log = Load(Level("Forest cell_2_5", Library(),
                                       Instances("cell.kxf", {"KXForest_Pine", "Oak"}, records)));
    EXPECT_NE(log.find("Forest: " + (dir / "cell.kxf").string() + " has no tree Oak"), std::string::npos) << log;
    // The name is the tree's without its KXForest_ prefix, the anchor's cell, then the record's
    // index in the file. Dropped records leave gaps: the last one is still 12, not 9.
    EXPECT_TRUE(Has("Pine.2_5.12"));
    EXPECT_TRUE(Has("Pine.2_5.12_trunk"));
    EXPECT_TRUE(Has("Pine.2_5.12_trunk2"));
    EXPECT_FALSE(Has("Pine.2_5.12_trunk3"));   // the leaves have no body
    for (const char* gone : {"Pine.2_5.3", "Oak.2_5.3", "Pine.2_5.7", "Pine.2_5.9"}) EXPECT_FALSE(Has(gone)) << gone;
    EXPECT_EQ(scene.trees_placed, 10);
    EXPECT_EQ(scene.registry.storage<kx::ForestTree>().size(), 10u);
    EXPECT_FALSE(Has("Forest library"));
    EXPECT_FALSE(Has("KXForest_Pine"));   // the library's own entities are gone
    const entt::entity tree = scene.FindEntity("Pine.2_5.12");
    EXPECT_TRUE((scene.registry.all_of<kx::FixedTransform, kx::MeshRenderer>(tree)));   // the load's pass took the New mark
    // The anchor stands at the origin, so the tree's place in the world is the record's own
    // position.
    EXPECT_FLOAT_EQ(scene.registry.get<kx::WorldTransform>(tree).world[3].x, 5.0f);
    EXPECT_EQ(scene.registry.get<kx::Parent>(tree).parent, scene.FindEntity("Forest cell_2_5"));
    const entt::entity trunk = scene.FindEntity("Pine.2_5.12_trunk");
    EXPECT_TRUE(scene.registry.all_of<kx::PhysicsBody>(trunk));
    EXPECT_EQ(scene.registry.get<kx::Parent>(trunk).parent, tree);
}

TEST_F(Forests, BrokenInstanceFilesPlaceNothing) {
    const std::vector<Record> two{Record{0, {0, 0, 0}}, Record{0, {1, 0, 0}}};
    // The whole file is 8 + 4 + 4 + 15 + 4 + 88 = 123 bytes. Cutting 4 takes the last float of the
    // second record; cutting 95 leaves 28 bytes, which end three letters before the name does;
    // cutting 114 leaves 9, too few for the version.
    struct Case { const char* what; size_t cut; const char* magic; const char* warning; } cases[] = {
        {"a record short", 4, "KXFOREST", "is cut short"},
        {"its names short", 44 * 2 + 4 + 3, "KXFOREST", "is cut short"},
        {"another magic", 0, "KXFORESX", "isn't a forest's instances file"},
        {"nothing past the magic", 44 * 2 + 4 + 16 + 2 + 4, "KXFOREST", "isn't a forest's instances file"},
    };
    const std::string library = Library();
    for (const Case& c : cases) {
        const std::string forest = Instances("f.kxf", {"KXForest_Pine"}, two, c.cut, c.magic);
        const std::string log = Load(Level("Forest", library, forest));
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(scene.trees_placed, 0) << c.what;
    }
    // The same names and records, uncut, place both trees, so the refusals above come from the
    // damage alone.
    Load(Level("Forest", library, Instances("f.kxf", {"KXForest_Pine"}, two)));
    EXPECT_EQ(scene.trees_placed, 2);
    EXPECT_TRUE(Has("Pine.0"));   // an anchor without a cell name adds no suffix
}

TEST_F(Forests, ALibraryIsBuiltOncePerFileVersion) {
    const std::string library = Library();
    const std::shared_ptr<kx::TreeLibrary> first = kx::LoadForestLibrary(scene, library);
    ASSERT_EQ(first->trees.size(), 5u);
    // Compares the pointers: the second call must hand back the very same object, not an equal
    // one.
    EXPECT_EQ(kx::LoadForestLibrary(scene, library), first);
    // Only the time stamp moves and the contents stay the same, so the time alone has to count as
    // a new version. `first` keeps the old library alive, so a new one can't turn up at the same
    // address.
    fs::last_write_time(library, fs::last_write_time(library) + std::chrono::seconds(5));
    const std::shared_ptr<kx::TreeLibrary> again = kx::LoadForestLibrary(scene, library);
    EXPECT_NE(again, first);
    EXPECT_EQ(again->trees.size(), 5u);
    ASSERT_EQ(again->trees.at("KXForest_Pine").pieces.size(), 2u);
}

TEST_F(Forests, ALibraryThatNamesItselfIsRefusedOnce) {
    // The instances file is real and names the tree Loop, so it gives no other reason for a
    // refusal.
    const std::string forest = Instances("f.kxf", {"Loop"}, {Record{0, {0, 0, 0}}});
    const std::string library =
        Document("loop.gltf", {"Loop"}, {json{{"kx_forest_library", "loop.gltf"}, {"kx_forest", "f.kxf"}}}, {});
    ::testing::internal::CaptureStderr();
    kx::LoadForestLibrary(scene, library);
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    // Each search starts one past the last find, so repeated warnings are counted and not just the
    // first.
    for (size_t at = log.find("names itself"); at != std::string::npos; at = log.find("names itself", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
}

TEST_F(Forests, PathsOutsideTheLevelFolderAreRefused) {
    // Built with Document because Level would strip the "../" from the path.
    const std::string level = Document("level.gltf", {"Forest"},
                                       {json{{"kx_forest_library", "../trees.gltf"}, {"kx_forest", "f.kxf"}, {"empty", true}}}, {});
    const std::string out = Load(level);
    EXPECT_NE(out.find("Forest: ../trees.gltf lies outside the level's folder"), std::string::npos) << out;
}

TEST_F(Forests, SettingsClampAndReachEveryTree) {
    const entt::entity tree = scene.CreateEntity("Tree");
    kx::MeshRenderer renderer;
    renderer.lods.resize(2);
    renderer.lods[0].screen = 0.5f;
    renderer.lods[1].screen = 0.2f;
    scene.registry.emplace<kx::MeshRenderer>(tree, renderer);
    // The record keeps the unscaled switch sizes, and SetForestSettings has to scale from these.
    // Over the three cases the second switch goes 0.4, 0.002, 0.2; scaling the renderer's last
    // value instead would end at 0.004.
    kx::ForestTree record;
    record.lod_count = 2;
    record.lod_switch[0] = 0.5f;
    record.lod_switch[1] = 0.2f;
    record.shadow_lod = 1;
    scene.registry.emplace<kx::ForestTree>(tree, record);
    // The scale is raised to at least 0.01 and the shadow level held between -2 and 3. At -2 a
    // tree takes the level in its own record, here 1; 3 and -1 reach the renderer as they are.
    struct Case { float scale; int32_t lod; float storedScale; int32_t storedLod; int8_t treeLod; } cases[] = {
        {2.0f, 9, 2.0f, 3, 3}, {0.0f, -7, 0.01f, -2, 1}, {1.0f, -1, 1.0f, -1, -1}};
    for (const Case& c : cases) {
        const int32_t generation = scene.forest_revision;
        kx::SetForestSettings(scene, c.scale, 12.0f, c.lod);
        EXPECT_EQ(scene.forest_lod_scale, c.storedScale);
        EXPECT_EQ(scene.forest_shadow_lod, c.storedLod);
        EXPECT_EQ(scene.forest_shadow_distance, 12.0f);
        EXPECT_EQ(scene.forest_revision, generation + 1);
        const kx::MeshRenderer& r = scene.registry.get<kx::MeshRenderer>(tree);
        EXPECT_FLOAT_EQ(r.lods[1].screen, 0.2f * c.storedScale);
        EXPECT_EQ(r.shadow_lod, c.treeLod);
    }
}

TEST_F(Forests, TreesCastShadowsOnlyNearTheCamera) {
    std::vector<Record> records{Record{0, {10, 0, 0}}, Record{0, {29, 0, 0}}, Record{0, {31, 0, 0}}};
    Load(Level("Forest", Library(), Instances("f.kxf", {"Fir"}, records), json{{"kx_forest_shadow_distance", 30.0}}));
    ASSERT_EQ(scene.trees_placed, 3);
    scene.UpdateWorldTransforms();
    for (const char* name : {"Fir.0", "Fir.1", "Fir.2"})
        EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(scene.FindEntity(name)).cast_shadows) << name;
    // A fresh ForestShadows makes its first pass at once, wherever the camera is. From the origin
    // the trees at 10 and 29 m are within the 30 m set on the anchor and the one at 31 m is not.
    kx::ForestShadows shadows;
    shadows.Update(scene, glm::vec3(0.0f));
    const bool expected[] = {true, true, false};
    const char* names[] = {"Fir.0", "Fir.1", "Fir.2"};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(scene.FindEntity(names[k])).cast_shadows, expected[k]) << names[k];
    // Fir.2 is now 29.5 m away and in range, yet it keeps its old state because no pass is made.
    shadows.Update(scene, glm::vec3(1.5f, 0, 0));   // under 2 m: no pass
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(scene.FindEntity("Fir.2")).cast_shadows);
    // The distance moved counts from the last pass, not the last call: 2.5 m from the origin makes
    // a pass, though it is only 1 m from the previous camera position.
    shadows.Update(scene, glm::vec3(2.5f, 0, 0));
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(scene.FindEntity("Fir.2")).cast_shadows);
}

} // namespace
