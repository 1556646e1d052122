// Level loading and spawning: the Blender-made fixture, files that can't be read, and crafted
// files that point outside what they hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "render/Material.h"
#include "render/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/GltfParse.h"
#include "scene/GltfTiny.h"
#include "scene/Loader.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "Base64Text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The level made by tests/data/make_level.py; the slow test points KX_GLTF_LEVEL at a fresh
// export so the same checks run against the Blender at hand.
const std::string kFixture = [] {
    const char* fresh = std::getenv("KX_GLTF_LEVEL");
    return fresh && *fresh ? std::string(fresh) : std::string(KX_TEST_DATA_DIR) + "/level.glb";
}();

entt::entity Named(kx::Scene& s, const char* name) { return s.FindEntity(name); }

template <class T>
size_t CountOf(kx::Scene& s) {
    return s.registry.storage<T>().size();
}

using scenetest::Base64;

std::vector<uint8_t> Floats(const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A one-triangle document with its buffer inline.
json Triangle(const std::vector<float>& positions = {0, 0, 0, 1, 0, 0, 0, 1, 0}) {
    std::vector<uint8_t> bin = Floats(positions);
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = json::array({{{"byteLength", bin.size()},
                                   {"uri", "data:application/octet-stream;base64," + Base64(bin)}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", bin.size()}}});
    doc["accessors"] = json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", positions.size() / 3},
                                     {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
    doc["nodes"] = json::array({{{"name", "Tri"}, {"mesh", 0}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return doc;
}

class GltfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        kx::GlRendererActive = false;  // no OpenGL context in unit tests
        root = fs::temp_directory_path() /
               ("kx_gltf_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        dir = root / "level";
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string Write(const std::string& name, const std::string& text) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string Write(const std::string& name, const json& doc) { return Write(name, doc.dump()); }

    // Loads and returns the log lines the load wrote.
    std::string Load(kx::Scene& scene, const std::string& path, bool* ok) {
        ::testing::internal::CaptureStderr();
        *ok = kx::LoadLevel(scene, path);
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path root, dir;
};

TEST_F(GltfFiles, BlenderLevelLoadsWithItsKeys) {
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, kFixture, &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_NE(log.find("Loaded " + kFixture + ": 7 meshes, 3 lights, 1 animations, 1 scripts"), std::string::npos)
        << log;
    EXPECT_EQ(CountOf<kx::MeshRenderer>(scene), 7u);
    EXPECT_EQ(CountOf<kx::Light>(scene), 3u);
    EXPECT_EQ(CountOf<kx::Script>(scene), 1u);
    ASSERT_EQ(scene.clips.size(), 1u);
    EXPECT_EQ(scene.clips[0].name, "BallAction");
    EXPECT_EQ(scene.title, fs::path(kFixture).stem().string());
    EXPECT_EQ(scene.levelPath, kFixture);

    // A mesh without keys: visible static mesh body.
    auto ground = Named(scene, "Ground");
    ASSERT_NE(ground, entt::null);
    ASSERT_TRUE(scene.registry.all_of<kx::PhysicsBody>(ground));
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(ground).motion, kx::BodyMotion::Static);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(ground).shape, kx::BodyShape::Mesh);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(ground).visible);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(ground).parts.empty());

    auto crate = Named(scene, "Crate");
    const auto& body = scene.registry.get<kx::PhysicsBody>(crate);
    EXPECT_EQ(body.motion, kx::BodyMotion::Dynamic);
    EXPECT_EQ(body.shape, kx::BodyShape::Box);
    EXPECT_FLOAT_EQ(body.mass, 20.0f);
    ASSERT_TRUE(scene.registry.all_of<kx::CustomProps>(crate));
    EXPECT_EQ(scene.registry.get<kx::CustomProps>(crate).json, "{\"door\":2}");
    // Blender's Z-up (2, 3, 0.5) arrives as glTF's Y-up (2, 0.5, -3).
    glm::vec3 at = scene.registry.get<kx::Transform>(crate).position;
    EXPECT_NEAR(at.x, 2.0f, 1e-5f);
    EXPECT_NEAR(at.y, 0.5f, 1e-5f);
    EXPECT_NEAR(at.z, -3.0f, 1e-5f);

    auto lid = Named(scene, "Crate_Lid");
    ASSERT_TRUE(scene.registry.all_of<kx::Parent>(lid));
    EXPECT_EQ(scene.registry.get<kx::Parent>(lid).parent, crate);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(lid).cast_shadows);
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(lid));
    EXPECT_FALSE(scene.registry.all_of<kx::CustomProps>(lid));

    auto ball = Named(scene, "Ball");
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(ball).shape, kx::BodyShape::Sphere);
    EXPECT_FLOAT_EQ(scene.registry.get<kx::PhysicsBody>(ball).restitution, 0.5f);
    EXPECT_FALSE(scene.registry.get<kx::PhysicsBody>(ball).grabbable);  // 0 as a number

    auto trigger = Named(scene, "Trigger");
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(trigger).motion, kx::BodyMotion::Trigger);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(trigger).visible);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(trigger).cast_shadows);

    const auto& lamp = scene.registry.get<kx::Light>(Named(scene, "Lamp"));
    EXPECT_EQ(lamp.kind, kx::LightKind::Point);
    EXPECT_FALSE(lamp.cast_shadows);
    EXPECT_NEAR(lamp.color.y, 0.8f, 1e-5f);
    const auto& sun = scene.registry.get<kx::Light>(Named(scene, "Sun"));
    EXPECT_EQ(sun.kind, kx::LightKind::Sun);
    EXPECT_FLOAT_EQ(sun.sun_angle, 0.5f);
    const auto& panel = scene.registry.get<kx::Light>(Named(scene, "Panel"));
    EXPECT_EQ(panel.kind, kx::LightKind::Area);
    EXPECT_FLOAT_EQ(panel.intensity, 25.0f);
    EXPECT_EQ(panel.area_size, glm::vec2(2.0f, 1.0f));
    EXPECT_TRUE(panel.disk);
    EXPECT_FLOAT_EQ(panel.range, 0.0f);  // -5 clamps to 0

    EXPECT_TRUE(scene.registry.all_of<kx::PlayerStart>(Named(scene, "PlayerStart")));
    EXPECT_TRUE(scene.registry.all_of<kx::Template>(Named(scene, "Spawner")));
    EXPECT_TRUE(scene.registry.all_of<kx::Template>(Named(scene, "Spawner_Box")));
    auto chair = Named(scene, "Room_Chair");
    ASSERT_TRUE(scene.registry.all_of<kx::DataLayer>(chair));
    EXPECT_EQ(scene.registry.get<kx::DataLayer>(chair).layer, "Props");
    EXPECT_FALSE(scene.registry.all_of<kx::DataLayer>(ground));

    // World transforms are up to date when the load returns.
    const glm::mat4 lidWorld = scene.registry.get<kx::WorldTransform>(lid).world;
    const glm::mat4 expected = scene.registry.get<kx::WorldTransform>(crate).world *
                               scene.registry.get<kx::Transform>(lid).Matrix();
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(lidWorld[c][r], expected[c][r], 1e-5f);
}

// The fuzz seed that carries every feature the pass reads: skins, morph targets, levels of
// detail, instancing, lights from the light's own extras, layers and templates.
TEST_F(GltfFiles, SeedWithEveryFeatureLoads) {
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, std::string(KX_TEST_DATA_DIR) + "/crafted.gltf", &ok);
    ASSERT_TRUE(ok) << log;

    auto skinned = Named(scene, "Skinned");
    ASSERT_TRUE(scene.registry.all_of<kx::Skin>(skinned));
    EXPECT_EQ(scene.registry.get<kx::Skin>(skinned).joints,
              (std::vector<entt::entity>{Named(scene, "Hip"), Named(scene, "Hand")}));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(skinned));  // skinned: no body unless asked
    const auto& hand = scene.registry.get<kx::PhysicsBody>(Named(scene, "Hand"));
    EXPECT_EQ(hand.motion, kx::BodyMotion::Kinematic);
    EXPECT_TRUE(hand.on_bone);

    auto tri = Named(scene, "Tri");
    const auto& morph = scene.registry.get<kx::MorphWeights>(tri);
    EXPECT_EQ(morph.weights, std::vector<float>{1.0f});  // one target; the node gives two weights
    EXPECT_EQ(morph.target_names, std::vector<std::string>{"Up"});
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(tri).lods.size(), 1u);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(tri).lock_2d, kx::Lock2d::Plane);
    EXPECT_TRUE(scene.registry.all_of<kx::Template>(tri));
    EXPECT_FALSE(scene.registry.all_of<kx::Template>(Named(scene, "Root")));
    EXPECT_EQ(scene.registry.get<kx::DataLayer>(tri).layer, "Props");
    EXPECT_EQ(scene.registry.get<kx::CustomProps>(Named(scene, "Root")).json, "{\"note\":\"root\"}");

    const auto& spot = scene.registry.get<kx::Light>(Named(scene, "Spot"));
    EXPECT_EQ(spot.cookie, "cookie.png");  // from the light's own extras
    EXPECT_FLOAT_EQ(spot.cookie_floor, 0.25f);
    EXPECT_FLOAT_EQ(spot.outer_cone, 0.6f);
    auto panel = Named(scene, "Panel");
    EXPECT_EQ(scene.registry.get<kx::Light>(panel).area_size, glm::vec2(1.0f, 2.0f));
    EXPECT_TRUE(scene.registry.all_of<kx::PlayerStart>(panel));
    EXPECT_NEAR(scene.registry.get<kx::Transform>(panel).position.x, 3.0f, 1e-6f);
    EXPECT_NE(Named(scene, "Crowd_1"), entt::null);
}

TEST_F(GltfFiles, UnreadableFilesLeaveTheSceneCleared) {
    const std::string missing = (dir / "missing.glb").string();
    const std::string garbage = Write("garbage.glb", std::string("glTF\x02\0\0\0garbage", 15));
    const std::string text = Write("text.gltf", std::string("this is not json"));
    const std::string noBuffers = Write("nobin.gltf", [] {
        json doc = Triangle();
        doc["buffers"][0]["uri"] = "absent.bin";
        return doc;
    }());
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {missing, "Could not parse " + missing},
        {garbage, "Could not parse " + garbage},
        {text, "Could not parse " + text},
        {noBuffers, "Could not load buffers for " + noBuffers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        kx::Scene scene;
        scene.CreateEntity("Leftover");
        bool ok = true;
        std::string log = Load(scene, c.path, &ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(CountOf<kx::NameComponent>(scene), 0u);
        EXPECT_EQ(scene.title, "Untitled");
        EXPECT_EQ(kx::PrepareGltf(c.path), nullptr);
        EXPECT_TRUE(kx::SpawnGltfFile(scene, c.path, entt::null).empty());
    }
}

// Crafted files whose references point outside what they hold: each is refused with one line.
TEST_F(GltfFiles, CraftedReferencesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* reason;
    };
    const Case cases[] = {
        {"accessor view", [](json& d) { d["accessors"][0]["bufferView"] = 5; }, "buffer view 5"},
        {"accessor count", [](json& d) { d["accessors"][0]["count"] = 1000; }, "accessor 0 runs past"},
        {"accessor offset", [](json& d) { d["accessors"][0]["byteOffset"] = 32; }, "accessor 0"},
        {"view length", [](json& d) { d["bufferViews"][0]["byteLength"] = 4000; }, "buffer view 0 runs past"},
        {"view buffer", [](json& d) { d["bufferViews"][0]["buffer"] = 3; }, "buffer"},
        {"indices", [](json& d) { d["meshes"][0]["primitives"][0]["indices"] = 9; }, "indices"},
        {"attribute", [](json& d) { d["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = 4; }, "accessor 4"},
        {"material", [](json& d) { d["meshes"][0]["primitives"][0]["material"] = 2; }, "missing material"},
        {"node mesh", [](json& d) { d["nodes"][0]["mesh"] = 3; }, "missing mesh"},
        {"child", [](json& d) { d["nodes"][0]["children"] = {7}; }, "missing child"},
        {"scene node", [](json& d) { d["scenes"][0]["nodes"] = {0, 4}; }, "missing node"},
        {"default scene", [](json& d) { d["scene"] = 2; }, "default scene"},
        {"skin joint", [](json& d) { d["skins"] = json::array({{{"joints", {6}}}}); }, "joint"},
        {"light", [](json& d) {
             d["nodes"][0]["extensions"] = {{"KHR_lights_punctual", {{"light", 3}}}};
         }, "missing light"},
        {"texture source", [](json& d) { d["textures"] = json::array({{{"source", 2}}}); }, "missing image"},
        {"animation target", [](json& d) {
             d["animations"] = json::array({{{"samplers", json::array({{{"input", 0}, {"output", 0}}})},
                                             {"channels", json::array({{{"sampler", 0},
                                                                        {"target", {{"node", 8}, {"path", "translation"}}}}})}}});
         }, "missing node"},
        {"instancing", [](json& d) {
             d["nodes"][0]["extensions"] = {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", 6}}}}}};
         }, "accessor 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = Triangle();
        c.edit(doc);
        const std::string path = Write(std::string(c.name) + ".gltf", doc);
        kx::Scene scene;
        bool ok = true;
        std::string log = Load(scene, path, &ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find("Could not "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(CountOf<kx::NameComponent>(scene), 0u);
        EXPECT_EQ(kx::PrepareGltf(path), nullptr);
    }

    // Positions that are not finite numbers, in the vertices or in the node.
    const std::string nanVertex = Write("nan.gltf", Triangle({0, 0, 0, nan, 0, 0, 0, 1, 0}));
    json infNode = Triangle();
    infNode["nodes"][0]["translation"] = {0, std::numeric_limits<double>::infinity(), 0};  // dumps as null
    std::string infText = infNode.dump();
    infText.replace(infText.find("null"), 4, "1e999");
    const std::string infPath = Write("inf.gltf", infText);
    for (const std::string& path : {nanVertex, infPath}) {
        SCOPED_TRACE(path);
        kx::Scene scene;
        bool ok = true;
        std::string log = Load(scene, path, &ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find("Could not parse " + path), std::string::npos) << log;
        EXPECT_EQ(CountOf<kx::NameComponent>(scene), 0u);
    }
}

TEST_F(GltfFiles, NodeCyclesAndDeepChainsEnd) {
    struct Case {
        const char* name;
        int nodes;
        std::function<std::vector<int>(int)> children;
        size_t entities;
    };
    const Case cases[] = {
        {"cycle", 2, [](int i) { return std::vector<int>{1 - i}; }, 2},
        {"self", 1, [](int) { return std::vector<int>{0}; }, 1},
        {"chain of 100", 100, [](int i) { return i + 1 < 100 ? std::vector<int>{i + 1} : std::vector<int>{}; }, 65},
        // Every node names its successor twice: spawned once each, not 2^40 times.
        {"shared children", 40, [](int i) { return i + 1 < 40 ? std::vector<int>{i + 1, i + 1} : std::vector<int>{}; }, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = Triangle();
        doc["nodes"] = json::array();
        for (int i = 0; i < c.nodes; ++i) {
            json node = {{"name", "N" + std::to_string(i)}};
            std::vector<int> kids = c.children(i);
            if (!kids.empty()) node["children"] = kids;
            doc["nodes"].push_back(node);
        }
        const std::string path = Write(std::string(c.name) + ".gltf", doc);
        kx::Scene scene;
        bool ok = false;
        std::string log = Load(scene, path, &ok);
        ASSERT_TRUE(ok) << log;
        EXPECT_EQ(CountOf<kx::NameComponent>(scene), c.entities);
    }
}

TEST_F(GltfFiles, FilesOutsideTheLevelFolderAreNotRead) {
    // The game folder is the level's own here, so that nothing else is allowed.
    const std::string savedGame = kx::GameFolder();
    kx::SetGameFolder(dir.string());
    const bool savedHeadless = kx::HeadlessRun.load();
    kx::HeadlessRun = true;  // any bytes decode, so an entry in `images` shows a file was read

    std::ofstream(root / "secret.png") << "outside";
    std::ofstream(dir / "inside.png") << "inside";
    std::ofstream(root / "outside.bin", std::ios::binary) << std::string(36, '\0');

    struct Case {
        const char* uri;
        bool read;
        bool inside;
    };
    const Case images[] = {
        {"inside.png", true, true},
        {"../secret.png", false, false},
        {"%2E%2E/secret.png", false, false},
        {"sub/../../secret.png", false, false},
        {"/etc/passwd", false, false},
        {"$(touch pwned).png", false, true},  // a plain (missing) file name, never a command
    };
    for (const Case& c : images) {
        SCOPED_TRACE(c.uri);
        json doc = Triangle();
        doc["images"] = json::array({{{"uri", c.uri}}});
        auto prepared = kx::PrepareGltf(Write("image.gltf", doc));
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(prepared->images.count(0), c.read ? 1u : 0u);
        EXPECT_EQ(kx::ImageFilePath(prepared->data->images[0], dir.string()).empty(), !c.inside);
    }
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // A buffer beside the level's folder is not loaded, even though the file exists.
    json doc = Triangle();
    doc["buffers"][0]["uri"] = "../outside.bin";
    const std::string path = Write("outside.gltf", doc);
    kx::Scene scene;
    bool ok = true;
    std::string log = Load(scene, path, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Could not load buffers for " + path), std::string::npos) << log;

    // Asset paths named by keys stay inside too.
    json model = Triangle();
    model["nodes"][0]["extras"] = {{"kx_model", "../../elsewhere.glb"}};
    kx::Scene modelScene;
    log = Load(modelScene, Write("model.gltf", model), &ok);
    EXPECT_TRUE(ok) << log;
    EXPECT_NE(log.find("Model ../../elsewhere.glb didn't load"), std::string::npos) << log;

    kx::HeadlessRun = savedHeadless;
    kx::SetGameFolder(savedGame);
}

TEST_F(GltfFiles, PreparedFilesSpawnIndependentTrees) {
    json doc = Triangle();
    doc["nodes"] = json::array({{{"name", "A"}, {"mesh", 0}, {"children", {2}}}, {{"name", "B"}},
                                {{"name", "A_child"}, {"mesh", 0}}});
    doc["scenes"][0]["nodes"] = {0, 1};
    doc["scenes"][0]["extras"] = {{"kx_note", "é"}};
    auto prepared = kx::PrepareGltf(Write("two.gltf", doc));
    ASSERT_NE(prepared, nullptr);

    kx::Scene scene;
    auto parent = scene.CreateEntity("Holder");
    std::string extras;
    auto first = kx::SpawnPreparedGltf(scene, prepared, parent, &extras);
    auto second = kx::SpawnPreparedGltf(scene, prepared, entt::null);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(first[0]).name, "A");
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(first[1]).name, "B");
    EXPECT_EQ(scene.registry.get<kx::Parent>(first[0]).parent, parent);
    EXPECT_FALSE(scene.registry.all_of<kx::Parent>(second[0]));
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(extras, "{\"kx_note\":\"é\"}");
    // The two trees share their meshes.
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(first[0]).parts.at(0).mesh,
              scene.registry.get<kx::MeshRenderer>(second[0]).parts.at(0).mesh);
    EXPECT_EQ(CountOf<kx::MeshRenderer>(scene), 4u);
    EXPECT_NE(prepared->data, nullptr);
}

// Node keys of the pass that the Blender fixture does not show.
TEST_F(GltfFiles, NodePassKeys) {
    json doc = Triangle();
    doc["nodes"] = json::array({
        {{"name", "Statue"}, {"mesh", 0}, {"children", {1, 2, 3}}},
        {{"name", "Far"}, {"mesh", 0}, {"extras", {{"kx_lod", 1}, {"kx_lod_screen", 0.1}}}, {"children", {4}}},
        {{"name", "Near"}, {"mesh", 0}, {"extras", {{"kx_lod", 1}, {"kx_lod_screen", 0.5}}}},
        {{"name", "Crowd"}, {"mesh", 0}, {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", 0}}}}}}}},
        {{"name", "NeverSpawned"}},
        {{"name", "LonelyLod"}, {"mesh", 0}, {"extras", {{"kx_lod", 1}}}},
        {{"name", "Glass"}, {"mesh", 0}, {"extras", {{"kx_mirror", true}, {"kx_body", "trigger"}, {"kx_visible", true}}}},
        {{"name", "Spot"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}},
        {{"name", "Bulb"}, {"extras", {{"kx_light_cookie", "c.png"}, {"kx_player_start", "true"}}},
         {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}}},
    });
    doc["extensions"] = {{"KHR_lights_punctual",
                          {{"lights", json::array({{{"type", "spot"}, {"spot", json::object()}, {"extras", {{"kx_light_cookie", "cookie.png"},
                                                                                   {"kx_light_cookie_floor", 3.0}}}},
                                                   {{"type", "point"}}})}}}};
    doc["extensionsUsed"] = {"KHR_lights_punctual", "EXT_mesh_gpu_instancing"};
    doc["scenes"][0]["nodes"] = {0, 5, 6, 7, 8};
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, Write("keys.gltf", doc), &ok);
    ASSERT_TRUE(ok) << log;

    const auto& statue = scene.registry.get<kx::MeshRenderer>(Named(scene, "Statue"));
    ASSERT_EQ(statue.lods.size(), 2u);
    EXPECT_FLOAT_EQ(statue.lods[0].screen, 0.5f);
    EXPECT_FLOAT_EQ(statue.lods[1].screen, 0.1f);
    EXPECT_EQ(Named(scene, "Far"), entt::null);
    EXPECT_EQ(Named(scene, "NeverSpawned"), entt::null);

    // Three instances (the translation accessor's count), each with the renderer.
    auto crowd = Named(scene, "Crowd");
    EXPECT_FALSE(scene.registry.all_of<kx::MeshRenderer>(crowd));
    for (const char* name : {"Crowd_0", "Crowd_1", "Crowd_2"}) {
        auto e = Named(scene, name);
        ASSERT_NE(e, entt::null) << name;
        EXPECT_TRUE(scene.registry.all_of<kx::MeshRenderer>(e));
        EXPECT_EQ(scene.registry.get<kx::Parent>(e).parent, crowd);
    }
    EXPECT_NEAR(scene.registry.get<kx::Transform>(Named(scene, "Crowd_1")).position.x, 1.0f, 1e-6f);

    // A level of detail without a renderer to join is an ordinary node without a body.
    auto lonely = Named(scene, "LonelyLod");
    ASSERT_NE(lonely, entt::null);
    EXPECT_TRUE(scene.registry.all_of<kx::MeshRenderer>(lonely));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(lonely));

    auto glass = Named(scene, "Glass");
    ASSERT_TRUE(scene.registry.all_of<kx::Mirror>(glass));
    EXPECT_NEAR(scene.registry.get<kx::Mirror>(glass).point.x, 1.0f / 3.0f, 1e-5f);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(glass).parts.at(0).material->mirror);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(glass).visible);  // says kx_visible
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(glass).cast_shadows);

    const auto& spot = scene.registry.get<kx::Light>(Named(scene, "Spot"));
    EXPECT_EQ(spot.kind, kx::LightKind::Spot);
    EXPECT_EQ(spot.cookie, "cookie.png");
    EXPECT_FLOAT_EQ(spot.cookie_floor, 1.0f);
    EXPECT_EQ(spot.cookie_path, (dir / "cookie.png").lexically_normal().string());
    auto bulb = Named(scene, "Bulb");
    EXPECT_TRUE(scene.registry.get<kx::Light>(bulb).cookie.empty());
    EXPECT_NE(log.find("kx_light_cookie on Bulb: only spot lamps take a cookie"), std::string::npos) << log;
    EXPECT_FALSE(scene.registry.all_of<kx::PlayerStart>(bulb));  // text never counts as true
}

TEST_F(GltfFiles, ModelsSpawnUnderTheirNodes) {
    json statue = Triangle();
    statue["nodes"][0]["name"] = "Carved";
    Write("statue.gltf", statue);
    // A model that names itself stops after a few nested spawns, without a message.
    json self = Triangle();
    self["nodes"][0]["extras"] = {{"kx_model", "self.gltf"}};
    Write("self.gltf", self);

    json level = Triangle();
    level["nodes"] = json::array({{{"name", "Statue"}, {"extras", {{"kx_model", "statue.gltf"}}}},
                                  {{"name", "Loop"}, {"extras", {{"kx_model", "self.gltf"}}}},
                                  {{"name", "Gone"}, {"extras", {{"kx_model", "missing.gltf"}}}}});
    level["scenes"][0]["nodes"] = {0, 1, 2};
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, Write("models.gltf", level), &ok);
    ASSERT_TRUE(ok) << log;

    auto placement = Named(scene, "Statue.model");
    ASSERT_NE(placement, entt::null);
    auto root = Named(scene, "Statue");
    ASSERT_NE(root, entt::null);
    EXPECT_EQ(scene.registry.get<kx::Parent>(root).parent, placement);
    EXPECT_TRUE(scene.registry.all_of<kx::MeshRenderer>(root));

    // Loop: the level's node plus four nested spawns of self.gltf.
    size_t loops = 0;
    for (entt::entity e : scene.registry.view<kx::NameComponent>()) {
        const std::string& name = scene.registry.get<kx::NameComponent>(e).name;
        if (name.rfind("Loop", 0) == 0 || name == "Tri" || name == "Tri.model") ++loops;
    }
    EXPECT_EQ(loops, 5u);
    const std::string missing = (dir / "missing.gltf").string();
    EXPECT_NE(log.find("Model " + missing + " didn't load"), std::string::npos) << log;
    EXPECT_EQ(log.find("self.gltf didn't load"), std::string::npos) << log;
    EXPECT_NE(Named(scene, "Gone"), entt::null);  // stays as an empty placeholder
}

TEST_F(GltfFiles, DataLayers) {
    json doc = Triangle();
    doc["nodes"] = json::array({
        {{"name", "Hall"}, {"translation", {10, 0, 0}}, {"children", {1}}},
        {{"name", "Room"}, {"translation", {0, 2, 0}}, {"extras", {{"kx_layer", "Props"}}}, {"children", {2}}},
        {{"name", "Lamp"}, {"extras", {{"kx_layer", "Props"}}}, {"children", {3}}},
        {{"name", "Bulb"}},
        {{"name", "Crate"}},
        {{"name", "Vault"}, {"extras", {{"kx_layer", "Secret"}}}, {"children", {6}}},
        {{"name", "Gold"}},
    });
    doc["scenes"][0]["nodes"] = {0, 4, 5};
    auto prepared = kx::PrepareGltf(Write("layers.gltf", doc));
    ASSERT_NE(prepared, nullptr);

    // One-layer spawn: Room and its subtree once, Room placed where the file puts it.
    {
        kx::Scene scene;
        kx::LayerFilter = "Props";
        auto roots = kx::SpawnPreparedGltf(scene, prepared, entt::null);
        kx::LayerFilter.clear();
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0], Named(scene, "Room"));
        EXPECT_EQ(scene.registry.get<kx::Transform>(roots[0]).position, glm::vec3(10, 2, 0));
        EXPECT_EQ(scene.registry.storage<kx::NameComponent>().size(), 3u);  // Room, Lamp, Bulb
        EXPECT_EQ(scene.registry.get<kx::DataLayer>(Named(scene, "Bulb")).layer, "Props");
    }
    // An unloaded layer's nodes are skipped with their whole subtree.
    {
        auto& services = kx::GetLoaderServices();
        services.isLayerUnloaded = [](const std::string& layer) { return layer == "Secret"; };
        kx::Scene scene;
        auto roots = kx::SpawnPreparedGltf(scene, prepared, entt::null);
        services.isLayerUnloaded = nullptr;
        EXPECT_EQ(roots.size(), 2u);
        EXPECT_EQ(Named(scene, "Vault"), entt::null);
        EXPECT_EQ(Named(scene, "Gold"), entt::null);
        EXPECT_NE(Named(scene, "Bulb"), entt::null);
    }
}

TEST_F(GltfFiles, EntityCountIsCapped) {
    // A node asking for more instances than one load may make.
    const size_t instances = kx::kMaxEntitiesPerLoad + 5;
    std::vector<float> floats(instances * 3, 0.0f);
    std::vector<uint8_t> translations = Floats(floats);
    json doc = Triangle();
    std::vector<uint8_t> first = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
    std::vector<uint8_t> all = first;
    all.insert(all.end(), translations.begin(), translations.end());
    doc["buffers"][0] = {{"byteLength", all.size()}, {"uri", "data:application/octet-stream;base64," + Base64(all)}};
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", first.size()}, {"byteLength", translations.size()}});
    doc["accessors"].push_back({{"bufferView", 1}, {"componentType", 5126}, {"count", instances}, {"type", "VEC3"}});
    doc["nodes"][0]["extensions"] = {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", 1}}}}}};
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, Write("many.gltf", doc), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(CountOf<kx::NameComponent>(scene), kx::kMaxEntitiesPerLoad);
    EXPECT_NE(log.find("makes more than"), std::string::npos);
}

} // namespace
