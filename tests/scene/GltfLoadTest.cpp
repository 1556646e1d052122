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

#include "Base64Text.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The level made by tests/data/make_level.py; the slow test points KX_GLTF_LEVEL at a fresh
// export so the same checks run against the Blender at hand.
const std::string kFixture = [] {
    // Runs during static initialisation, before main. An empty KX_GLTF_LEVEL counts as unset, so
    // exporting the variable with no value still tests the stored fixture. The result is copied
    // into a std::string, so later changes to the environment don't affect it.
    const char* fresh = std::getenv("KX_GLTF_LEVEL");
    return fresh && *fresh ? std::string(fresh) : std::string(KX_TEST_DATA_DIR) + "/level.glb";
}();

// Looks an entity up by the name the loader gave it. The tests take entt::null to mean that no
// such entity was made, so check for it before calling registry.get on the result: get on a null
// entity is undefined behaviour in EnTT.
entt::entity Named(kx::Scene& s, const char* name) { return s.FindEntity(name); }

// Number of entities holding a T. Asking a non-const registry for its storage creates an empty one
// when no T was ever added, so a component the load didn't make gives 0 rather than an error. That
// is why the scene isn't const.
template <class T>
size_t CountOf(kx::Scene& s) {
    return s.registry.storage<T>().size();
}

using scenetest::Base64;

// Raw bytes of the floats, four to a value, in the host's byte order. glTF buffers are
// little-endian, so the files built from this are right on a little-endian host: 1.0f becomes 00
// 00 80 3f, which the index test below relies on.
std::vector<uint8_t> Floats(const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A one-triangle document with its buffer inline.
json Triangle(const std::vector<float>& positions = {0, 0, 0, 1, 0, 0, 0, 1, 0}) {
    // Nine floats make 36 bytes, and the same size goes into the buffer's byteLength and its one
    // view. Tests that append data to the buffer must replace both the URI and byteLength, and
    // start their own views at byte 36.
    std::vector<uint8_t> bin = Floats(positions);
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    // The explicit json::array matters: nlohmann turns a braced list of pairs that begin with
    // strings into an object, so a one-element list of objects is spelled out as an array here and
    // in the documents below.
    doc["buffers"] = json::array({{{"byteLength", bin.size()},
                                   {"uri", "data:application/octet-stream;base64," + Base64(bin)}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", bin.size()}}});
    // The count is vertices, not floats: 9 / 3 = 3. The min and max are fixed for the default
    // triangle and don't follow a caller's positions.
    doc["accessors"] = json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", positions.size() / 3},
                                     {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
    // The single node is named Tri and the default scene has node 0 as its root. Tests that
    // replace the nodes and leave the scenes alone therefore still start from their first node.
    doc["nodes"] = json::array({{{"name", "Tri"}, {"mesh", 0}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return doc;
}

// Gives each test its own directory on disk, helpers that write level files into it, and a load
// that hands back what was logged. Files have to be written before the load that names them, since
// models, images and buffers are looked up on disk while loading.
class GltfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        kx::GlRendererActive = false;  // no OpenGL context in unit tests
        // The test's name keeps directories apart when tests run side by side in separate
        // processes, and the seed does so between shuffled runs. current_test_info is set here
        // because SetUp runs as part of the test.
        root = fs::temp_directory_path() /
               ("kx_gltf_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that ended before TearDown may have left, so a stale file
        // can't make a missing-file check pass or fail by accident.
        fs::remove_all(root);
        // Levels go one folder below root, so a URI starting with ".." lands in a sibling folder
        // that TearDown still removes.
        dir = root / "level";
        fs::create_directories(dir);
    }
    // GoogleTest runs this after a failed ASSERT in the test body too, so the directory goes away
    // however the test ends.
    void TearDown() override { fs::remove_all(root); }

    // Writes the bytes as they are and returns the full path for Load. Binary mode stops newline
    // translation from changing .glb content, and the temporary stream is flushed and closed at
    // the end of its statement, before a caller can open the file.
    std::string Write(const std::string& name, const std::string& text) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // Both overloads accept something a string literal converts to, so a call with a bare literal
    // as the content is ambiguous. Callers pass a std::string for raw text and a json for a
    // document.
    std::string Write(const std::string& name, const json& doc) { return Write(name, doc.dump()); }

    // Loads and returns the log lines the load wrote.
    std::string Load(kx::Scene& scene, const std::string& path, bool* ok) {
        ::testing::internal::CaptureStderr();
        *ok = kx::LoadLevel(scene, path);
        // Ends the capture begun above. GoogleTest allows one stderr capture at a time, so a test
        // that captures for itself, as the prepared-file test does, must end its own before
        // calling Load.
        return ::testing::internal::GetCapturedStderr();
    }

    // root is the whole temporary tree; dir is the level folder inside it, the one that relative
    // URIs in written files start from.
    fs::path root, dir;
};

// Checks a real export key by key: the summary line first, then component counts, then single
// nodes by name. The counts repeat the numbers of the summary line, so a log that disagrees with
// the scene shows up. KX_GLTF_LEVEL can swap the file, so expectations on title and path derive
// from kFixture.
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
    // The title is the file name without folder or extension: ".../level.glb" gives "level".
    EXPECT_EQ(scene.title, fs::path(kFixture).stem().string());
    EXPECT_EQ(scene.level_path, kFixture);

    // A mesh without keys: visible static mesh body.
    auto ground = Named(scene, "Ground");
    // ASSERT rather than EXPECT wherever a get follows: reading a component from a null entity, or
    // one it doesn't have, is undefined and could take down the whole test program instead of
    // failing one test.
    ASSERT_NE(ground, entt::null);
    ASSERT_TRUE(scene.registry.all_of<kx::PhysicsBody>(ground));
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(ground).motion, kx::BodyMotion::Static);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(ground).shape, kx::BodyShape::Mesh);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(ground).visible);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(ground).parts.empty());

    // The crate's own handle is kept because the lid below is checked against it, both as parent
    // and for its world matrix.
    auto crate = Named(scene, "Crate");
    const auto& body = scene.registry.get<kx::PhysicsBody>(crate);
    EXPECT_EQ(body.motion, kx::BodyMotion::Dynamic);
    EXPECT_EQ(body.shape, kx::BodyShape::Box);
    EXPECT_FLOAT_EQ(body.mass, 20.0f);
    ASSERT_TRUE(scene.registry.all_of<kx::CustomProps>(crate));
    // Compared as text, so the custom properties must be compact JSON. The mass and body settings
    // are read into PhysicsBody and don't reappear here.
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

    // A trigger volume comes out hidden and without a shadow. NodePassKeys has the counterpart:
    // its Glass node is a trigger too, but sets kx_visible and stays visible while still casting
    // no shadow.
    auto trigger = Named(scene, "Trigger");
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(trigger).motion, kx::BodyMotion::Trigger);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(trigger).visible);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(trigger).cast_shadows);

    // These references point into the registry's storage. They stay good because the test adds and
    // removes nothing while it uses them.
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
    // The layer sits on the node that belongs to it; the ground, which has none, gets no DataLayer
    // component at all rather than one with an empty name. Code can therefore test for the
    // component alone.
    auto chair = Named(scene, "Room_Chair");
    ASSERT_TRUE(scene.registry.all_of<kx::DataLayer>(chair));
    EXPECT_EQ(scene.registry.get<kx::DataLayer>(chair).layer, "Props");
    EXPECT_FALSE(scene.registry.all_of<kx::DataLayer>(ground));

    // World transforms are up to date when the load returns.
    const glm::mat4 lidWorld = scene.registry.get<kx::WorldTransform>(lid).world;
    // The expected value is recomputed from its parts: the parent's world matrix times the child's
    // local one, in that order, because glm applies the right-hand matrix first. If the load left
    // world transforms for a later update, the lid's stored matrix would not match.
    const glm::mat4 expected = scene.registry.get<kx::WorldTransform>(crate).world *
                               scene.registry.get<kx::Transform>(lid).Matrix();
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(lidWorld[c][r], expected[c][r], 1e-5f);
}

// The fuzz seed that carries every feature the pass reads: skins, morph targets, levels of
// detail, instancing, lights from the light's own extras, layers and templates.
TEST_F(GltfFiles, SeedWithEveryFeatureLoads) {
    // Loads crafted.gltf and checks one outcome per feature. The entities are looked up by name,
    // so renaming a node in that file breaks the test at the matching check.
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, std::string(KX_TEST_DATA_DIR) + "/crafted.gltf", &ok);
    ASSERT_TRUE(ok) << log;

    // The joints are compared as an ordered list: a vertex refers to a joint by its position in
    // the skin, so Hip and Hand swapped would bend the mesh with the wrong bones.
    auto skinned = Named(scene, "Skinned");
    ASSERT_TRUE(scene.registry.all_of<kx::Skin>(skinned));
    EXPECT_EQ(scene.registry.get<kx::Skin>(skinned).joints,
              (std::vector<entt::entity>{Named(scene, "Hip"), Named(scene, "Hand")}));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(skinned));  // skinned: no body unless asked
    const auto& hand = scene.registry.get<kx::PhysicsBody>(Named(scene, "Hand"));
    EXPECT_EQ(hand.motion, kx::BodyMotion::Kinematic);
    EXPECT_TRUE(hand.on_bone);

    // The weights follow the mesh's targets and not the node's list, so the surplus second weight
    // is dropped. Weights and target names therefore have the same length here, one each.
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
    // The panel checks that components from different sources meet on one entity: a light, a
    // player start and a transform.
    auto panel = Named(scene, "Panel");
    EXPECT_EQ(scene.registry.get<kx::Light>(panel).area_size, glm::vec2(1.0f, 2.0f));
    EXPECT_TRUE(scene.registry.all_of<kx::PlayerStart>(panel));
    EXPECT_NEAR(scene.registry.get<kx::Transform>(panel).position.x, 3.0f, 1e-6f);
    // Instances are named after their node with a zero-based index, so Crowd_1 is the second one
    // and its presence shows that the instancing was expanded.
    EXPECT_NE(Named(scene, "Crowd_1"), entt::null);
}

// A failed load must not leave half a level or the previous one. Each case starts with an entity
// in the scene and expects an empty one with the default title afterwards; the two other entry
// points, PrepareGltf and SpawnGltfFile, must refuse the same file with null and an empty list.
TEST_F(GltfFiles, UnreadableFilesLeaveTheSceneCleared) {
    const std::string missing = (dir / "missing.glb").string();
    // The length is given because the text holds zero bytes: 4 for the magic, 4 for version 2 and
    // 7 letters make 15, where a plain literal would stop after 5. The start looks like a binary
    // glTF, and the letters "garb" then stand where the total length belongs.
    const std::string garbage = Write("garbage.glb", std::string("glTF\x02\0\0\0garbage", 15));
    const std::string text = Write("text.gltf", std::string("this is not json"));
    // This JSON is sound and parses; it fails one stage later, when the buffer's file is looked
    // for. That is why its expected message speaks of buffers and not of parsing.
    const std::string noBuffers = Write("nobin.gltf", [] {
        json doc = Triangle();
        doc["buffers"][0]["uri"] = "absent.bin";
        return doc;
    }());
    // One unreadable file and the first line its load must log.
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
    // A fresh scene for each path, so what one case leaves behind can't satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        kx::Scene scene;
        scene.CreateEntity("Leftover");
        // Starts as true so that the false expected below has to come from the load.
        bool ok = true;
        std::string log = Load(scene, c.path, &ok);
        EXPECT_FALSE(ok);
        // The newline in the search pins the end of the message: the reason must not follow on the
        // same line. The loop below then checks the later lines. "\n", the bracketed prefix and a
        // space are 13 characters and the five-letter level ends at 18, where three spaces of
        // indent must stand.
        EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
        // One entry: the line, and its reason on the lines below it, each with the prefix and indented.
        for (size_t at = log.find("\n[Quillmoor] "); at != std::string::npos; at = log.find("\n[Quillmoor] ", at + 1))
            EXPECT_EQ(log.compare(at + 18, 3, "   "), 0) << "one entry: the line, its reason below it\n" << log;
        // Even the Leftover entity is gone: clearing happens on failure as well as on success.
        EXPECT_EQ(CountOf<kx::NameComponent>(scene), 0u);
        EXPECT_EQ(scene.title, "Untitled");
        EXPECT_EQ(kx::PrepareGltf(c.path), nullptr);
        EXPECT_TRUE(kx::SpawnGltfFile(scene, c.path, entt::null).empty());
    }
}

// A document of two nodes: "Tri" stands for the rest of the level and must always load; "Bad"
// (mesh 1: its own accessor 1 over its own buffer view 1) carries the part a case breaks.
json TwoNodes() {
    // 18 floats, 72 bytes: Tri's corners in the first 36 and Bad's, twice as large, in the second
    // 36. Separate views and accessors mean that a case can damage Bad's data without touching
    // Tri's.
    std::vector<uint8_t> bin = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0});
    json doc = Triangle();
    doc["buffers"] = json::array({{{"byteLength", bin.size()},
                                   {"uri", "data:application/octet-stream;base64," + Base64(bin)}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}},
                                      {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 36}}});
    // These accessors carry no min and max, unlike Triangle's, so cases can change positions or
    // counts without also contradicting declared bounds.
    doc["accessors"] = json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}},
                                    {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}},
                                 {{"primitives", json::array({{{"attributes", {{"POSITION", 1}}}}})}}});
    // Bad is node 1, mesh 1, accessor 1 and view 1, which is why the edits in the cases below keep
    // using index 1. New accessors that a case appends start at 2.
    doc["nodes"] = json::array({{{"name", "Tri"}, {"mesh", 0}}, {{"name", "Bad"}, {"mesh", 1}}});
    doc["scenes"] = json::array({{{"nodes", {0, 1}}}});
    return doc;
}

// Everything that points outside what it names is refused where it is used, with one error line,
// and the level loads without that part: the rest stands as the file gives it.
TEST_F(GltfFiles, EachRefusalLeavesOutOnlyItsPart) {
    // One way to break a level: edit damages the document from TwoNodes, line is text the log must
    // contain, and check looks at what became of Bad. The name also becomes the file's name, so it
    // has to be a valid one.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* line;  // the one warning or error line
        std::function<void(kx::Scene&, entt::entity bad)> check;  // what still loads of Bad
    };
    // The expected result when a primitive can't be built: the node and its renderer remain, with
    // no parts. It returns void because ASSERT macros need that, and a failing ASSERT here leaves
    // just this lambda.
    auto noParts = [](kx::Scene& s, entt::entity bad) {
        ASSERT_NE(bad, entt::null);
        EXPECT_TRUE(s.registry.get<kx::MeshRenderer>(bad).parts.empty());
    };
    // The expected result when the broken thing isn't Bad's geometry: the mesh is still there with
    // its one primitive.
    auto intact = [](kx::Scene& s, entt::entity bad) {
        ASSERT_NE(bad, entt::null);
        EXPECT_EQ(s.registry.get<kx::MeshRenderer>(bad).parts.size(), 1u);
    };
    const Case cases[] = {
        {"accessor names no view", [](json& d) { d["accessors"][1]["bufferView"] = 5; },
         "error glTF: mesh 'Mesh1' primitive 0 can't be built: accessor 1 names buffer view 5, which does not exist",
         noParts},
        {"accessor past its view", [](json& d) { d["accessors"][1]["count"] = 1000; },
         "accessor 1 runs past the end of buffer view 1", noParts},
        {"view past its buffer", [](json& d) { d["bufferViews"][1]["byteLength"] = 4000; },
         "buffer view 1 runs past the end of buffer 0", noParts},
        {"view names no buffer", [](json& d) { d["bufferViews"][1]["buffer"] = 3; },
         "buffer view 1 names buffer 3, which does not exist", noParts},
        {"indices name no accessor", [](json& d) { d["meshes"][1]["primitives"][0]["indices"] = 9; },
         "mesh 'Mesh1' primitive 0 can't be built: accessor 9 does not exist", noParts},
        {"an index past the vertices",
         [](json& d) {
             // Bytes of the floats as indices: the top byte of 1.0f, 0x3f, is far past 3 vertices.
             d["accessors"].push_back({{"bufferView", 0}, {"byteOffset", 15}, {"componentType", 5121}, {"count", 3},
                                       {"type", "SCALAR"}});
             // Accessor 2 is the one just appended. It reads bytes 15, 16 and 17 of Tri's view,
             // which are 63, 0 and 0; three vertices allow indices 0 to 2, so the first index
             // already refuses the primitive. Tri reads the same bytes as floats and is
             // unaffected.
             d["meshes"][1]["primitives"][0]["indices"] = 2;
         },
         "index 63 at position 0 is past the 3 vertices", noParts},
        {"attribute names no accessor", [](json& d) { d["meshes"][1]["primitives"][0]["attributes"]["NORMAL"] = 9; },
         "accessor 9 does not exist", noParts},
        {"material names nothing", [](json& d) { d["meshes"][1]["primitives"][0]["material"] = 2; },
         "mesh 'Mesh1' primitive 0 names material 2, which does not exist; it has none",
         [](kx::Scene& s, entt::entity bad) {
             // A missing material doesn't cost the geometry: the part is kept with a null
             // material, so code that draws or inspects parts has to expect null.
             ASSERT_EQ(s.registry.get<kx::MeshRenderer>(bad).parts.size(), 1u);
             EXPECT_EQ(s.registry.get<kx::MeshRenderer>(bad).parts[0].material, nullptr);
         }},
        {"node names no mesh", [](json& d) { d["nodes"][1]["mesh"] = 3; },
         "node 'Bad' names mesh 3, which does not exist; it has no mesh",
         [](kx::Scene& s, entt::entity bad) { EXPECT_FALSE(s.registry.all_of<kx::MeshRenderer>(bad)); }},
        {"child names nothing", [](json& d) { d["nodes"][1]["children"] = {7}; }, "child node 7, which does not exist",
         intact},
        {"scene names nothing", [](json& d) { d["scenes"][0]["nodes"] = {0, 1, 9}; },
         "scene 0 names node 9, which does not exist", intact},
        {"default scene names nothing", [](json& d) { d["scene"] = 2; },
         "the default scene 2 does not exist; the first scene is used", intact},
        {"skin joint names nothing",
         [](json& d) {
             // The document has two nodes, so joint 6 can't exist. The whole skin goes, not just
             // the one joint, because vertices address joints by position and a shortened list
             // would shift them.
             d["skins"] = json::array({{{"joints", {6}}}});
             d["nodes"][1]["skin"] = 0;
         },
         "the skin of 'Bad' is left out: it names joint node 6, which does not exist",
         [](kx::Scene& s, entt::entity bad) { EXPECT_FALSE(s.registry.all_of<kx::Skin>(bad)); }},
        {"light names nothing", [](json& d) { d["nodes"][1]["extensions"] = {{"KHR_lights_punctual", {{"light", 3}}}}; },
         "node 'Bad' names light 3, which does not exist; it has no light",
         [](kx::Scene& s, entt::entity bad) { EXPECT_FALSE(s.registry.all_of<kx::Light>(bad)); }},
        {"texture names no image",
         [](json& d) {
             // The chain is material 0, texture 0, image 2, and it breaks at the last link, as the
             // document has no images. The material itself must survive, with an empty base colour
             // texture.
             d["textures"] = json::array({{{"source", 2}}});
             d["materials"] = json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
             d["meshes"][1]["primitives"][0]["material"] = 0;
         },
         "texture 0 names image 2, which does not exist",
         [](kx::Scene& s, entt::entity bad) {
             const auto& parts = s.registry.get<kx::MeshRenderer>(bad).parts;
             ASSERT_EQ(parts.size(), 1u);
             ASSERT_NE(parts[0].material, nullptr);
             EXPECT_EQ(parts[0].material->base_color_texture, nullptr);
         }},
        {"image names no view",
         [](json& d) {
             d["images"] = json::array({{{"bufferView", 7}, {"mimeType", "image/png"}}});
             // The missing sampler gets no line of its own: the count of log lines below allows
             // one for the image and one for the load.
             d["textures"] = json::array({{{"source", 0}, {"sampler", 4}}});  // no sampler 4 either: the default
             d["materials"] = json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
             d["meshes"][1]["primitives"][0]["material"] = 0;
         },
         "image 0 is left out: it names buffer view 7, which does not exist", intact},
        {"animation targets nothing",
         [](json& d) {
             // The sampler reads an existing accessor, so the channel's target is the one thing
             // wrong. The case after this turns it round: node 1 exists and the sampler's input
             // doesn't.
             d["animations"] = json::array({{{"samplers", json::array({{{"input", 0}, {"output", 0}}})},
                                             {"channels", json::array({{{"sampler", 0},
                                                                        {"target", {{"node", 8}, {"path", "translation"}}}}})}}});
         },
         "animation 'Animation0' channel 0 is left out: it targets node 8, which does not exist", intact},
        {"animation reads no accessor",
         [](json& d) {
             d["animations"] = json::array({{{"samplers", json::array({{{"input", 9}, {"output", 0}}})},
                                             {"channels", json::array({{{"sampler", 0},
                                                                        {"target", {{"node", 1}, {"path", "translation"}}}}})}}});
         },
         "animation 'Animation0' channel 0 is left out: accessor 9 does not exist", intact},
        {"instancing reads no accessor",
         [](json& d) {
             // With working instancing the renderer moves from the node to its instances, as
             // NodePassKeys shows for Crowd. When the instancing is refused, Bad must keep the
             // renderer itself, which is what intact checks.
             d["nodes"][1]["extensions"] = {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", 6}}}}}};
         },
         "the instancing of node 'Bad' is left out: accessor 6 does not exist", intact},
        {"node transform not finite", [](json& d) { d["nodes"][1]["translation"] = {0, 1e300, 0}; },
         "warn  glTF: node 'Bad' has a transform that isn't made of finite numbers",
         [](kx::Scene& s, entt::entity bad) {
             // 1e300 is a valid JSON number and a finite double, but too large for a float, where
             // it becomes infinity. The check must therefore be made on the value after narrowing.
             // The position falls back to zero and the mesh stays.
             EXPECT_EQ(s.registry.get<kx::Transform>(bad).position, glm::vec3(0.0f));
             EXPECT_EQ(s.registry.get<kx::MeshRenderer>(bad).parts.size(), 1u);
         }},
        {"position not finite",
         [](json& d) {
             // JSON has no way to write NaN, so it goes in through the buffer. It is float 12 of
             // 18, the x of Bad's second vertex. The byte count stays at 72, so the URI is all
             // that needs replacing.
             std::vector<uint8_t> bin = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                                                std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 2, 0});
             d["buffers"][0]["uri"] = "data:application/octet-stream;base64," + Base64(bin);
         },
         "accessor 1 holds a position that is not a finite number", noParts},
        {"unused accessor past its view",
         [](json& d) { d["accessors"].push_back({{"bufferView", 1}, {"componentType", 5126}, {"count", 99}, {"type", "VEC3"}}); },
         "error glTF: accessor 2 runs past the end of buffer view 1; nothing uses it", intact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the edits change the document in place and would
        // otherwise pile up.
        json doc = TwoNodes();
        c.edit(doc);
        const std::string path = Write(std::string(c.name) + ".gltf", doc);
        kx::Scene scene;
        bool ok = false;
        std::string log = Load(scene, path, &ok);
        ASSERT_TRUE(ok) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Exactly two newlines: the refusal is reported once, even though several stages of a load
        // may meet the same broken part, and nothing else is logged with it.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "the line and the load's own\n" << log;
        const entt::entity tri = Named(scene, "Tri");
        ASSERT_NE(tri, entt::null);
        EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(tri).parts.size(), 1u) << "the rest of the level loads";
        // Bad is looked up after the load and may be null if a case lost the node; the checks that
        // would read from a null entity first test for it or are expected to find the node.
        c.check(scene, Named(scene, "Bad"));
    }
}

// The level the issue tried: three meshes, two lights and an accessor nobody uses that runs past
// its data. It loads whole, with one error line naming the accessor.
TEST_F(GltfFiles, AnUnusedBadAccessorCostsNothing) {
    // Accessor 2 starts at byte 30 and needs 3 x 12 = 36 bytes, so it would end at 66 in a view of
    // 36. No primitive, animation or instancing names it.
    json doc = TwoNodes();
    doc["accessors"].push_back({{"bufferView", 0}, {"byteOffset", 30}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}});
    doc["nodes"].push_back({{"name", "Third"}, {"mesh", 0}});
    doc["nodes"].push_back({{"name", "Sun"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
    doc["nodes"].push_back({{"name", "Lamp"}, {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}}});
    doc["extensions"] = {{"KHR_lights_punctual", {{"lights", json::array({{{"type", "directional"}}, {{"type", "point"}}})}}}};
    // Replaces the root list so that the three nodes added above are reached; a node that no scene
    // lists and no parent names would not be spawned.
    doc["scenes"][0]["nodes"] = {0, 1, 2, 3, 4};
    const std::string path = Write("unused.gltf", doc);
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, path, &ok);
    ASSERT_TRUE(ok) << log;
    // Three meshes although the file defines two: Tri and Third share mesh 0, and the summary
    // counts nodes with a mesh rather than mesh records.
    EXPECT_NE(log.find("[Quillmoor] info  Loaded " + path + ": 3 meshes, 2 lights, 0 animations, 0 scripts"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[Quillmoor] error glTF: accessor 2 runs past the end of buffer view 0; nothing uses it"),
              std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A file whose parts are broken a thousand times over lists a hundred and says there are more.
TEST_F(GltfFiles, AFloodOfBrokenPartsIsCut) {
    // Uses Triangle for its valid header and buffer. Its one mesh is mesh 0, so each of the
    // thousand nodes naming mesh 5 is a separate problem to report.
    json doc = Triangle();
    doc["nodes"] = json::array();
    for (int i = 0; i < 1000; ++i) doc["nodes"].push_back({{"name", "N" + std::to_string(i)}, {"mesh", 5}});
    std::vector<int> roots(1000);
    for (int i = 0; i < 1000; ++i) roots[static_cast<size_t>(i)] = i;
    doc["scenes"][0]["nodes"] = roots;
    const std::string path = Write("flood.gltf", doc);
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, path, &ok);
    ASSERT_TRUE(ok);
    // 100 problems, one line saying there are more, and the load's summary: 102. The cut applies
    // to the log alone, as the entity count below is still the full thousand.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 102) << "a hundred, the last line, the load's own";
    EXPECT_NE(log.find("glTF: " + path + " has more problems; the rest are not listed"), std::string::npos);
    EXPECT_EQ(CountOf<kx::NameComponent>(scene), 1000u);
}

// Node graphs that aren't trees. The spawn has to end, make each reached node once, and stop at
// the depth cap; the expected entity counts tell these apart from endless recursion, repeated
// spawning and silent loss.
TEST_F(GltfFiles, NodeCyclesAndDeepChainsEnd) {
    struct Case {
        const char* name;
        int nodes;
        // Gives the children of node i. The cycle returns 1 - i, so node 0 has child 1 and node 1
        // has child 0, which a spawn without a record of visited nodes would follow for ever.
        std::function<std::vector<int>(int)> children;
        // For the chain of 100 this is 65: the root at depth 0 and the nodes at depths 1 to 64.
        // The other cases expect as many entities as they have nodes.
        size_t entities;
    };
    const Case cases[] = {
        {"cycle", 2, [](int i) { return std::vector<int>{1 - i}; }, 2},
        {"self", 1, [](int) { return std::vector<int>{0}; }, 1},
        // The nodes below the cap are dropped with one warning naming the level.
        {"chain of 100", 100, [](int i) { return i + 1 < 100 ? std::vector<int>{i + 1} : std::vector<int>{}; }, 65},
        // Every node names its successor twice: spawned once each, not 2^40 times.
        {"shared children", 40, [](int i) { return i + 1 < 40 ? std::vector<int>{i + 1, i + 1} : std::vector<int>{}; }, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene's root list, node 0, is kept from Triangle; the nodes are replaced, so the
        // walk starts at N0 in each case.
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
        const bool deep = std::string(c.name) == "chain of 100";
        // Compares two booleans, so the warning must appear for the deep chain and must be absent
        // for the other graphs: a cycle or a shared child is resolved without a word in the log.
        EXPECT_EQ(log.find("warn  glTF: " + path + " nests nodes more than 64 deep; the deeper ones are left out") !=
                      std::string::npos,
                  deep)
            << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), deep ? 2 : 1) << log;
    }
}

// Files a level names, as it names them: relative to its folder (".." allowed) or absolute, each
// through the game-path resolver; a missing one says the path it looked for.
TEST_F(GltfFiles, FilesAreFoundAsTheLevelNamesThem) {
    // HeadlessRun is shared by the whole test program, so its value is remembered and put back at
    // the end.
    const bool savedHeadless = kx::HeadlessRun.load();
    kx::HeadlessRun = true;  // any bytes decode, so an entry in `images` shows a file was read
    fs::create_directories(root / "textures");
    fs::create_directories(root / "mod");
    std::ofstream(root / "textures" / "wood.png") << "wood";
    std::ofstream(dir / "inside.png") << "inside";
    std::ofstream(root / "mod" / "replaced.png") << "from the mod";
    // An image URI as written in the level, whether a file is found for it, and the full path it
    // should come to. The path is checked for missing files as well, since the error message has
    // to show it.
    struct Case {
        std::string uri;
        bool read;
        std::string file;  // the path it names, after the resolver
    };
    const std::string wood = (root / "textures" / "wood.png").string();
    const Case images[] = {
        {"inside.png", true, (dir / "inside.png").string()},
        {"../textures/wood.png", true, wood},
        {"%2E%2E/textures/wood.png", true, wood},
        {wood, true, wood},
        {"sub/../../textures/missing.png", false, (root / "textures" / "missing.png").string()},
        {"$(touch pwned).png", false, (dir / "$(touch pwned).png").string()},  // a file name, never a command
        {"override.png", true, (root / "mod" / "replaced.png").string()},      // a mod's file in its place
    };
    // The services are one shared object. The resolver set here captures locals of this test by
    // reference, so it has to be removed before they go out of scope.
    auto& services = kx::GetLoaderServices();
    const std::string overridden = (dir / "override.png").string();
    const std::string replacement = (root / "mod" / "replaced.png").string();
    // Redirects a single path and returns the others unchanged. override.png itself is never
    // written, so that case can succeed only through the replacement.
    services.resolve_game_path = [&](const std::string& p) { return p == overridden ? replacement : p; };
    for (const Case& c : images) {
        SCOPED_TRACE(c.uri);
        json doc = Triangle();
        doc["images"] = json::array({{{"uri", c.uri}}});
        doc["textures"] = json::array({{{"source", 0}}});
        doc["materials"] = json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
        doc["meshes"][0]["primitives"][0]["material"] = 0;
        const std::string path = Write("image.gltf", doc);
        auto prepared = kx::PrepareGltf(path);
        ASSERT_NE(prepared, nullptr);
        // The prepared images are keyed by the image's index in the file, and a file that wasn't
        // found has no entry rather than an empty one.
        EXPECT_EQ(prepared->images.count(0), c.read ? 1u : 0u);
        // Checks the path in two steps, as the loader takes them: the URI is decoded and joined to
        // the level's folder, then the result goes through the resolver.
        // "%2E%2E/textures/wood.png" must become the same path as "../textures/wood.png".
        EXPECT_EQ(kx::ResolveGameFile(kx::ImageFilePath(prepared->data->images[0], dir.string())), c.file);
        kx::Scene scene;
        bool ok = false;
        const std::string log = Load(scene, path, &ok);
        ASSERT_TRUE(ok) << log;
        // A missing texture doesn't fail the load, it just gets a line. Comparing the two booleans
        // also requires that files that were read are not reported.
        EXPECT_EQ(log.find("Missing texture file: " + c.file) != std::string::npos, !c.read) << log;
    }
    // Had the odd file name been run by a shell, touch would have left a file called pwned in the
    // working directory; both that and the level folder are looked at.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // Buffers and kx_ asset paths the same way: a buffer in a sibling folder loads; a model
    // named by a path that leads nowhere says the path it looked for.
    fs::create_directories(root / "bin");
    // 36 zero bytes, the byteLength that Triangle declares. The triangle has no area, but its one
    // part must still be built.
    std::ofstream(root / "bin" / "tri.bin", std::ios::binary) << std::string(36, '\0');
    json doc = Triangle();
    doc["buffers"][0]["uri"] = "../bin/tri.bin";
    // Two levels up from the level folder is the parent of root, so the message checked below must
    // show the normalised path. The sound is an absolute path and is kept as it is written.
    doc["nodes"][0]["extras"] = {{"kx_model", "../../elsewhere.glb"}, {"kx_sound", "/sounds/wind.ogg"}};
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, Write("beside.gltf", doc), &ok);
    // Removed before the ASSERT that follows: a failed ASSERT returns at once, and the shared
    // services would be left with a resolver whose captured strings no longer exist.
    services.resolve_game_path = nullptr;
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(Named(scene, "Tri")).parts.size(), 1u);
    EXPECT_NE(log.find("Model " + (root.parent_path() / "elsewhere.glb").string() + " didn't load"), std::string::npos)
        << log;
    EXPECT_EQ(scene.registry.get<kx::SoundSource>(Named(scene, "Tri")).sound, "/sounds/wind.ogg");

    // A buffer that isn't there is a buffer failure that names the file.
    doc["buffers"][0]["uri"] = "../bin/none.bin";
    const std::string missing = Write("nobin.gltf", doc);
    kx::Scene failed;
    // ok was true after the load above, so the false expected here comes from this one. The full
    // message is then matched, with the resolved path in its reason.
    const std::string refused = Load(failed, missing, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(refused.find("Could not load buffers for " + missing + "\n[Quillmoor] error   buffer " + (root / "bin" / "none.bin").string() +
                           ": no such file\n"),
              std::string::npos)
        << refused;
    kx::HeadlessRun = savedHeadless;
}

// A level in maps/ whose model sits in a folder beside it: the model's meshes load under the node.
TEST_F(GltfFiles, AModelInASiblingFolderLoads) {
    fs::create_directories(root / "lv");
    fs::create_directories(root / "maps");
    // The model's node is named Basic to show which name wins: it appears under the placement's
    // name instead.
    json model = Triangle();
    model["nodes"][0]["name"] = "Basic";
    std::ofstream(root / "lv" / "basic.glb") << model.dump();  // the format is read from the contents
    json level = Triangle();
    // The level's own triangle mesh is left in the file, but no node uses it, so the part found
    // below must come from the model.
    level["nodes"] = json::array({{{"name", "Statue"}, {"extras", {{"kx_model", "../lv/basic.glb"}}}}});
    const fs::path path = root / "maps" / "level.gltf";
    std::ofstream(path) << level.dump();
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, path.string(), &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(log.find("didn't load"), std::string::npos) << log;
    // The model's root takes over the name Statue and the level's node becomes Statue.model, its
    // parent. Scripts and lookups by the name used in the level thus reach the mesh itself. The
    // local variable hides the fixture's root path from here on.
    const entt::entity root = Named(scene, "Statue");
    ASSERT_NE(root, entt::null);
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(root).parts.size(), 1u);
    EXPECT_EQ(scene.registry.get<kx::Parent>(root).parent, Named(scene, "Statue.model"));
}

// A prepared file is read once and can be spawned many times. The test spawns it twice, under a
// parent and without one, and checks that each spawn makes its own entities with the same
// components while the meshes are shared.
TEST_F(GltfFiles, PreparedFilesSpawnIndependentTrees) {
    json doc = Triangle();
    // B has engine keys and custom properties, A_child only custom ones; Bad's numbers aren't
    // finite once they are floats.
    doc["nodes"] = json::array({{{"name", "A"}, {"mesh", 0}, {"children", {2, 3}}},
                                {{"name", "B"}, {"translation", {1, 2, 3}},
                                 {"extras", {{"door", 2}, {"kx_player_start", true}}}},
                                {{"name", "A_child"}, {"mesh", 0}, {"extras", {{"door", 1}}}},
                                {{"name", "Bad"}, {"translation", {1e300, 0, 0}}}});
    // The roots are A and B; A_child and Bad hang below A. A spawn therefore returns two entities
    // for the file's four nodes.
    doc["scenes"][0]["nodes"] = {0, 1};
    doc["scenes"][0]["extras"] = {{"kx_note", "é"}};
    auto prepared = kx::PrepareGltf(Write("two.gltf", doc));
    ASSERT_NE(prepared, nullptr);

    kx::Scene scene;
    auto parent = scene.CreateEntity("Holder");
    std::string extras;
    ::testing::internal::CaptureStderr();
    // The returned list holds the roots in the order of the scene's node list, so index 0 is A and
    // index 1 is B. The last argument receives the scene's extras and may be omitted, as the next
    // call does.
    auto first = kx::SpawnPreparedGltf(scene, prepared, parent, &extras);
    auto second = kx::SpawnPreparedGltf(scene, prepared, entt::null);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Every spawn of the prepared file says so of the bad node, as a load does.
    const std::string warning = "glTF: node 'Bad' has a transform that isn't made of finite numbers";
    // Finds the warning once and then again after that point. Both spawns ran inside one capture,
    // so two hits are needed.
    const size_t once = log.find(warning);
    ASSERT_NE(once, std::string::npos) << log;
    EXPECT_NE(log.find(warning, once + 1), std::string::npos) << log;
    for (const auto& roots : {first, second}) {
        ASSERT_EQ(roots.size(), 2u);
        const entt::entity b = roots[1];
        EXPECT_EQ(scene.registry.get<kx::Transform>(b).position, glm::vec3(1, 2, 3));
        // The engine key kx_player_start turned into a component and is gone from the custom
        // properties; the key without the prefix stays.
        EXPECT_EQ(scene.registry.get<kx::CustomProps>(b).json, "{\"door\":2}");
        EXPECT_TRUE(scene.registry.all_of<kx::PlayerStart>(b));
    }
    // Two entities carry this name by now. Either will do, as both spawns must give the same
    // components.
    const entt::entity child = Named(scene, "A_child");
    EXPECT_EQ(scene.registry.get<kx::CustomProps>(child).json, "{\"door\":1}");
    // The node asks for no body; having a mesh is enough to get a static one.
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(child).motion, kx::BodyMotion::Static);
    EXPECT_EQ(scene.registry.get<kx::Transform>(Named(scene, "Bad")).position, glm::vec3(0.0f));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(first[0]).name, "A");
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(first[1]).name, "B");
    EXPECT_EQ(scene.registry.get<kx::Parent>(first[0]).parent, parent);
    // Without a parent the root has no Parent component at all, as opposed to one holding a null
    // entity.
    EXPECT_FALSE(scene.registry.all_of<kx::Parent>(second[0]));
    EXPECT_NE(first[0], second[0]);
    // The scene's extras come back as compact JSON text, with the accented letter as UTF-8 and not
    // as an escape.
    EXPECT_EQ(extras, "{\"kx_note\":\"é\"}");
    // The two trees share their meshes.
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(first[0]).parts.at(0).mesh,
              scene.registry.get<kx::MeshRenderer>(second[0]).parts.at(0).mesh);
    // Two spawns times two nodes with a mesh, A and A_child.
    EXPECT_EQ(CountOf<kx::MeshRenderer>(scene), 4u);
    // Spawning doesn't use up the parsed data, so the same prepared file can be spawned again
    // later.
    EXPECT_NE(prepared->data, nullptr);
}

// Node keys of the pass that the Blender fixture does not show.
TEST_F(GltfFiles, NodePassKeys) {
    json doc = Triangle();
    // Positions in this list are the indices used below: Statue 0, Far 1, Near 2, Crowd 3,
    // NeverSpawned 4, LonelyLod 5, Glass 6, Spot 7, Bulb 8. Inserting a node in the middle shifts
    // the children and the scene's roots.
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
    // The children marked kx_lod were folded into the parent's renderer. They are ordered by
    // screen size, largest first: Near with 0.5 precedes Far with 0.1, although the file lists Far
    // first.
    ASSERT_EQ(statue.lods.size(), 2u);
    EXPECT_FLOAT_EQ(statue.lods[0].screen, 0.5f);
    EXPECT_FLOAT_EQ(statue.lods[1].screen, 0.1f);
    // A node that became a level of detail is not an entity, and neither is anything below it:
    // NeverSpawned is Far's child.
    EXPECT_EQ(Named(scene, "Far"), entt::null);
    EXPECT_EQ(Named(scene, "NeverSpawned"), entt::null);

    // Three instances (the translation accessor's count), each with the renderer.
    auto crowd = Named(scene, "Crowd");
    // The renderer is handed on to the instances, so the node itself is left as their plain parent
    // and isn't drawn a second time.
    EXPECT_FALSE(scene.registry.all_of<kx::MeshRenderer>(crowd));
    for (const char* name : {"Crowd_0", "Crowd_1", "Crowd_2"}) {
        auto e = Named(scene, name);
        ASSERT_NE(e, entt::null) << name;
        EXPECT_TRUE(scene.registry.all_of<kx::MeshRenderer>(e));
        EXPECT_EQ(scene.registry.get<kx::Parent>(e).parent, crowd);
    }
    // The translations are read from accessor 0, the triangle's own positions. Its second corner
    // is (1, 0, 0), so the second instance stands at x = 1.
    EXPECT_NEAR(scene.registry.get<kx::Transform>(Named(scene, "Crowd_1")).position.x, 1.0f, 1e-6f);

    // A level of detail without a renderer to join is an ordinary node without a body.
    auto lonely = Named(scene, "LonelyLod");
    ASSERT_NE(lonely, entt::null);
    EXPECT_TRUE(scene.registry.all_of<kx::MeshRenderer>(lonely));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(lonely));

    auto glass = Named(scene, "Glass");
    ASSERT_TRUE(scene.registry.all_of<kx::Mirror>(glass));
    // The mirror's point is the middle of the corners: their x values are 0, 1 and 0, which
    // average to 1/3. The centre of the bounds would be 0.5.
    EXPECT_NEAR(scene.registry.get<kx::Mirror>(glass).point.x, 1.0f / 3.0f, 1e-5f);
    // The file has no materials, yet the part has one here, since the mirror flag needs a material
    // to sit on.
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(glass).parts.at(0).material->mirror);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(glass).visible);  // says kx_visible
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(glass).cast_shadows);

    const auto& spot = scene.registry.get<kx::Light>(Named(scene, "Spot"));
    EXPECT_EQ(spot.kind, kx::LightKind::Spot);
    EXPECT_EQ(spot.cookie, "cookie.png");
    // The light asks for a floor of 3.0, which is limited to 1.
    EXPECT_FLOAT_EQ(spot.cookie_floor, 1.0f);
    // Two values are kept for a cookie: the name as written in the file and the path it comes to,
    // relative to the level's folder.
    EXPECT_EQ(spot.cookie_path, (dir / "cookie.png").lexically_normal().string());
    auto bulb = Named(scene, "Bulb");
    EXPECT_TRUE(scene.registry.get<kx::Light>(bulb).cookie.empty());
    EXPECT_NE(log.find("kx_light_cookie on Bulb: only spot lamps take a cookie"), std::string::npos) << log;
    EXPECT_FALSE(scene.registry.all_of<kx::PlayerStart>(bulb));  // text never counts as true
}

// A node with kx_model gets the named file's nodes beneath it. Three outcomes are covered: a model
// that is found, one that names itself, and one that is missing. None of them makes the level
// fail.
TEST_F(GltfFiles, ModelsSpawnUnderTheirNodes) {
    json statue = Triangle();
    statue["nodes"][0]["name"] = "Carved";
    // The names in kx_model are relative to the level's folder, so these files are written beside
    // the level before it is loaded.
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
    // The nested copies are renamed as they take their placement's name, so this counts by prefix,
    // and also accepts the model's own names. The names of the other entities, Statue,
    // Statue.model and Gone, don't match.
    for (entt::entity e : scene.registry.view<kx::NameComponent>()) {
        const std::string& name = scene.registry.get<kx::NameComponent>(e).name;
        if (name.rfind("Loop", 0) == 0 || name == "Tri" || name == "Tri.model") ++loops;
    }
    EXPECT_EQ(loops, 5u);
    const std::string missing = (dir / "missing.gltf").string();
    EXPECT_NE(log.find("Model " + missing + " didn't load"), std::string::npos) << log;
    // Reaching the nesting limit is a quiet stop, unlike a missing file, which is reported with
    // its full path.
    EXPECT_EQ(log.find("self.gltf didn't load"), std::string::npos) << log;
    EXPECT_NE(Named(scene, "Gone"), entt::null);  // stays as an empty placeholder
}

// One tree of nodes, spawned in two ways: with a filter that asks for one layer, and with a layer
// marked as unloaded. The prepared file is shared by both blocks, so neither spawn may change it.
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
    // The roots are Hall, Crate and Vault. Room, the first node of the Props layer, sits below
    // Hall, and Lamp below it names the same layer again.
    doc["scenes"][0]["nodes"] = {0, 4, 5};
    auto prepared = kx::PrepareGltf(Write("layers.gltf", doc));
    ASSERT_NE(prepared, nullptr);

    // One-layer spawn: Room and its subtree once, Room placed where the file puts it.
    {
        kx::Scene scene;
        // The filter is global and would affect later spawns, so it is cleared right after the
        // call, ahead of the first ASSERT that could leave the test.
        kx::LayerFilter = "Props";
        auto roots = kx::SpawnPreparedGltf(scene, prepared, entt::null);
        kx::LayerFilter.clear();
        // One root, although Room and Lamp both name Props: Lamp comes along as part of Room's
        // subtree and must not be spawned again on its own.
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0], Named(scene, "Room"));
        // Hall isn't spawned, so its offset has to be carried into Room: (10, 0, 0) plus (0, 2, 0)
        // gives (10, 2, 0).
        EXPECT_EQ(scene.registry.get<kx::Transform>(roots[0]).position, glm::vec3(10, 2, 0));
        EXPECT_EQ(scene.registry.storage<kx::NameComponent>().size(), 3u);  // Room, Lamp, Bulb
        // Bulb names no layer itself; it gets the one of the nodes above it.
        EXPECT_EQ(scene.registry.get<kx::DataLayer>(Named(scene, "Bulb")).layer, "Props");
    }
    // An unloaded layer's nodes are skipped with their whole subtree.
    {
        auto& services = kx::GetLoaderServices();
        // Reset to null directly after the spawn, for the same reason as the filter: the services
        // outlive this test.
        services.is_layer_unloaded = [](const std::string& layer) { return layer == "Secret"; };
        kx::Scene scene;
        auto roots = kx::SpawnPreparedGltf(scene, prepared, entt::null);
        services.is_layer_unloaded = nullptr;
        // Hall and Crate remain. Vault is left out with Gold below it, even though Gold names no
        // layer.
        EXPECT_EQ(roots.size(), 2u);
        EXPECT_EQ(Named(scene, "Vault"), entt::null);
        EXPECT_EQ(Named(scene, "Gold"), entt::null);
        EXPECT_NE(Named(scene, "Bulb"), entt::null);
    }
}

// Whether a material has metallic-roughness values is the file's to say: without the object
// the engine's defaults stand; with it, even empty, glTF's values and defaults do.
TEST_F(GltfFiles, MetallicRoughnessIsReadAsTheFileWritesIt) {
    // A material as the file writes it and the values it must come to. The first two cases differ
    // in one empty object, yet give metallic 0 and roughness 0.5 against 1 and 1.
    struct Case {
        const char* name;
        json material;
        glm::vec4 color;
        float metallic, roughness;
    };
    const Case cases[] = {
        {"absent", json::object(), glm::vec4(1.0f), 0.0f, 0.5f},
        {"empty", {{"pbrMetallicRoughness", json::object()}}, glm::vec4(1.0f), 1.0f, 1.0f},
        {"white, metallic 1, roughness 1",
         {{"pbrMetallicRoughness", {{"baseColorFactor", {1, 1, 1, 1}}, {"metallicFactor", 1}, {"roughnessFactor", 1}}}},
         glm::vec4(1.0f), 1.0f, 1.0f},
        {"explicit values",
         {{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.25, 1, 1}}, {"metallicFactor", 0.2}, {"roughnessFactor", 0.7}}}},
         glm::vec4(0.5f, 0.25f, 1.0f, 1.0f), 0.2f, 0.7f},
    };
    // The two containers reach the JSON by different routes, so each material is tried in both and
    // must give the same result.
    for (const bool binary : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (binary ? " (.glb)" : " (.gltf)"));
            json doc = Triangle();
            // An earlier material with the object, so the one looked at is told apart by index.
            doc["materials"] = json::array({{{"pbrMetallicRoughness", json::object()}}, c.material});
            // Points at the second material. Reading the first one's object by mistake would make
            // the absent case come out with glTF's defaults and fail.
            doc["meshes"][0]["primitives"][0]["material"] = 1;
            std::string file = doc.dump();
            if (binary) {
                // The same document as the JSON chunk of a binary file (its buffer stays a data URI).
                while (file.size() % 4) file.push_back(' ');
                std::string glb = "glTF";
                // Appends a number lowest byte first, as the binary format stores it, whatever the
                // host's order: 2 becomes 02 00 00 00.
                auto u32 = [&glb](uint32_t v) { for (int i = 0; i < 4; ++i) glb.push_back(static_cast<char>(v >> (8 * i))); };
                u32(2);
                // The total length counts everything: 12 bytes of file header, 8 of chunk header
                // and the padded text. It has to be computed after the padding, as does the chunk
                // length on the next line.
                u32(static_cast<uint32_t>(20 + file.size()));
                u32(static_cast<uint32_t>(file.size()));
                u32(0x4E4F534Au);
                file = glb + file;
            }
            kx::Scene scene;
            bool ok = false;
            // The extension follows the container and the content goes through the std::string
            // overload, so the bytes of the binary file are written unchanged.
            const std::string log = Load(scene, Write(binary ? "pbr.glb" : "pbr.gltf", file), &ok);
            ASSERT_TRUE(ok) << log;
            const auto& m = scene.registry.get<kx::MeshRenderer>(Named(scene, "Tri")).parts.at(0).material;
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->base_color, c.color);
            EXPECT_FLOAT_EQ(m->metallic, c.metallic);
            EXPECT_FLOAT_EQ(m->roughness, c.roughness);
        }
    }
}

// A few bytes of JSON can ask for gigabytes: what a load decodes comes out of one budget, and
// what doesn't fit is refused with the reason while the rest of the level loads.
TEST_F(GltfFiles, DecodedBytesComeOutOfOneBudget) {
    json doc = TwoNodes();
    // Positions of 2^25 vertices without a buffer view: zeros, 2.8 GB of vertices.
    for (int i = 0; i < 8; ++i) {
        // 2^25 is 33,554,432 vertices. The 2944 MB in the expected message come to 92 bytes for
        // each of them, far beyond the 12 bytes of a position, so the cost is that of the decoded
        // form and not of the file.
        doc["accessors"].push_back({{"componentType", 5126}, {"count", 1 << 25}, {"type", "VEC3"}});
        doc["meshes"].push_back({{"primitives", json::array({{{"attributes", {{"POSITION", 2 + i}}}}})}});
        // TwoNodes has two accessors, meshes and nodes, so the additions line up: accessor, mesh
        // and node 2 + i belong together.
        doc["nodes"].push_back({{"name", "Huge" + std::to_string(i)}, {"mesh", 2 + i}});
        doc["scenes"][0]["nodes"].push_back(2 + i);
    }
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, Write("huge.gltf", doc), &ok);
    ASSERT_TRUE(ok) << log;
    // Tri, Bad and the eight huge nodes. A node whose mesh was refused keeps an empty renderer, so
    // it is still counted.
    EXPECT_EQ(CountOf<kx::MeshRenderer>(scene), 10u);
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(Named(scene, "Bad")).parts.size(), 1u);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(Named(scene, "Huge7")).parts.empty());
    // The message is the same for all eight: a refused request takes nothing from the budget, or
    // the later ones would report less left. What the two small triangles used doesn't show in
    // whole megabytes.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(log.find("mesh 'Mesh" + std::to_string(2 + i) + "' primitive 0 can't be built: it needs 2944 MB of "
                           "decoded data and the load has 1024 MB of its 1024 MB left"),
                  std::string::npos)
            << log;

    // A picture's pixels count from its header, before anything is decoded: a PNG of 16,384 x
    // 16,384 takes a gigabyte, more than what the triangle left of the budget.
    const bool savedHeadless = kx::HeadlessRun.load();
    // A headless run accepts any bytes as a picture, as the file lookup test uses; the size check
    // needs the real path.
    kx::HeadlessRun = false;
    // Just the start of a PNG: 8 bytes of signature, 4 of length, 4 of chunk type and 13 of header
    // data make the 29 given, needed because of the zero bytes. Both sides are 0x4000 = 16,384; at
    // 8 bits in four channels that is 2^28 pixels x 4 bytes = 1024 MB. There is no pixel data, so
    // the refusal has to come from the header.
    std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x40\0\0\0\x40\0\x08\x06\0\0\0", 29) + "crc!";
    std::ofstream(dir / "bomb.png", std::ios::binary) << png;
    json bomb = Triangle();
    bomb["images"] = json::array({{{"uri", "bomb.png"}}});
    bomb["textures"] = json::array({{{"source", 0}}});
    bomb["materials"] = json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
    bomb["meshes"][0]["primitives"][0]["material"] = 0;
    kx::Scene pictures;
    const std::string refused = Load(pictures, Write("bomb.gltf", bomb), &ok);
    // Restored before the ASSERT, so that a failed load here doesn't change the mode for the tests
    // that follow.
    kx::HeadlessRun = savedHeadless;
    ASSERT_TRUE(ok) << refused;
    EXPECT_NE(refused.find("error glTF: image 0 can't be decoded: it needs 1024 MB of decoded data"), std::string::npos)
        << refused;
    // Losing the picture leaves the part and its material in place, with no base colour texture.
    EXPECT_EQ(pictures.registry.get<kx::MeshRenderer>(Named(pictures, "Tri")).parts.at(0).material->base_color_texture,
              nullptr);
}

// JSON whose model would cost more to build than a load may use is refused: the parse stops as
// soon as what it has read passes the limit, before any model is built.
TEST_F(GltfFiles, JsonTooCostlyToParseIsRefusedUnparsed) {
    // Built as text instead of through a json document, which would itself hold three million
    // objects in the test's memory.
    std::string text = R"({"asset":{"version":"2.0"},"materials":[)";
    // Three million empty materials: a few bytes of text each, a whole material record each in
    // the model.
    for (int i = 0; i < 3000000; ++i) text += i ? ",{}" : "{}";
    text += "]}";
    const std::string path = Write("costly.gltf", text);
    kx::Scene scene;
    bool ok = true;
    const std::string log = Load(scene, path, &ok);
    EXPECT_FALSE(ok);
    // The refusal counts as a parse failure and has the same form as the others: the general line,
    // then the reason indented below it.
    EXPECT_NE(log.find("Could not parse " + path + "\n[Quillmoor] error   its JSON would take more than 1024 MB to read\n"), std::string::npos)
        << log;
}

// Sparse accessors are read as glTF defines them: the base values with the listed ones replaced.
TEST_F(GltfFiles, SparseAccessorsAreApplied) {
    // The buffer is laid out as 36 bytes of positions, 4 bytes with one index and 12 bytes with
    // the replacing value, 52 together. The views added below use the offsets 36 and 40 to match.
    std::vector<uint8_t> bin = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const std::vector<uint8_t> indices = {2, 0, 0, 0};  // one unsigned int: element 2
    const std::vector<uint8_t> values = Floats({5, 5, 5});
    bin.insert(bin.end(), indices.begin(), indices.end());
    bin.insert(bin.end(), values.begin(), values.end());
    json doc = Triangle();
    doc["buffers"][0] = {{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + Base64(bin)}};
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 4}});
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 40}, {"byteLength", 12}});
    // One replacement: view 1 says which element, view 2 gives its new value. The same description
    // is used over two different bases, so a difference in the results can come only from the
    // base.
    json sparse = {{"count", 1}, {"indices", {{"bufferView", 1}, {"componentType", 5125}}}, {"values", {{"bufferView", 2}}}};
    doc["accessors"][0]["sparse"] = sparse;  // over the triangle's own positions
    doc["accessors"].push_back({{"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"sparse", sparse}});  // over zeros
    doc["meshes"].push_back({{"primitives", json::array({{{"attributes", {{"POSITION", 1}}}}})}});
    doc["nodes"].push_back({{"name", "Zeros"}, {"mesh", 1}});
    doc["scenes"][0]["nodes"] = {0, 1};
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, Write("sparse.gltf", doc), &ok);
    ASSERT_TRUE(ok) << log;
    const auto& tri = scene.registry.get<kx::MeshRenderer>(Named(scene, "Tri")).parts.at(0).mesh->vertices;
    EXPECT_EQ(tri[1].position, glm::vec3(1, 0, 0));
    // Element 2 was (0, 1, 0) in the buffer and is replaced; element 1 above must stay as it was.
    EXPECT_EQ(tri[2].position, glm::vec3(5, 5, 5));
    const auto& zeros = scene.registry.get<kx::MeshRenderer>(Named(scene, "Zeros")).parts.at(0).mesh->vertices;
    // Without a buffer view the base is zeros, so the vertices that aren't listed lie at the
    // origin.
    EXPECT_EQ(zeros[0].position, glm::vec3(0));
    EXPECT_EQ(zeros[2].position, glm::vec3(5, 5, 5));
}

// Indices of an accessor without a buffer view are zeros, or sparse values over zeros, as glTF
// defines them; a buffer view that doesn't exist refuses the primitive alone.
TEST_F(GltfFiles, IndicesWithoutABufferViewAreReadAsGltfSays) {
    std::vector<uint8_t> bin = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
    // Positions to replace and the indices to put there, a byte each. Replacing 0, 1 and 2 by 2, 1
    // and 0 gives the reversed triangle, a result that neither zeros nor the unreversed order can
    // be mistaken for.
    const std::vector<uint8_t> where = {0, 1, 2}, values = {2, 1, 0};
    bin.insert(bin.end(), where.begin(), where.end());
    bin.insert(bin.end(), values.begin(), values.end());
    json doc = Triangle();
    doc["buffers"][0] = {{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + Base64(bin)}};
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 3}});
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 39}, {"byteLength", 3}});
    doc["accessors"].push_back({{"componentType", 5121}, {"count", 3}, {"type", "SCALAR"},
                                {"sparse", {{"count", 3}, {"indices", {{"bufferView", 1}, {"componentType", 5121}}},
                                            {"values", {{"bufferView", 2}}}}}});
    doc["accessors"].push_back({{"componentType", 5125}, {"count", 6}, {"type", "SCALAR"}});
    // Accessors 1, 2 and 3 are now the sparse one, the one of six zeros and the one naming a view
    // that isn't there. The loop below makes meshes 0, 1 and 2 from them in that order, hence
    // Mesh2 in the error line.
    doc["accessors"].push_back({{"bufferView", 9}, {"componentType", 5125}, {"count", 3}, {"type", "SCALAR"}});
    doc["meshes"] = json::array();
    for (int indices : {1, 2, 3}) doc["meshes"].push_back({{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}, {"indices", indices}}})}});
    doc["nodes"] = json::array({{{"name", "Sparse"}, {"mesh", 0}}, {{"name", "Zeros"}, {"mesh", 1}}, {{"name", "Gone"}, {"mesh", 2}}});
    doc["scenes"][0]["nodes"] = {0, 1, 2};
    kx::Scene scene;
    bool ok = false;
    const std::string path = Write("indices.gltf", doc);
    const std::string log = Load(scene, path, &ok);
    ASSERT_TRUE(ok) << log;
    // Gives a mesh's indices, or a lone 99 when the primitive was refused. With three vertices 99
    // can't be a real index, so a refused primitive can't be confused with one that has an empty
    // index list.
    auto indicesOf = [&](const char* name) {
        const auto& parts = scene.registry.get<kx::MeshRenderer>(Named(scene, name)).parts;
        return parts.empty() ? std::vector<uint32_t>{99} : parts[0].mesh->indices;
    };
    EXPECT_EQ(indicesOf("Sparse"), (std::vector<uint32_t>{2, 1, 0}));
    // Six zeros, the accessor's count, even though the triangles they describe have no area.
    EXPECT_EQ(indicesOf("Zeros"), (std::vector<uint32_t>(6, 0)));
    EXPECT_EQ(indicesOf("Gone"), std::vector<uint32_t>{99});
    EXPECT_NE(log.find("mesh 'Mesh2' primitive 0 can't be built: accessor 3 names buffer view 9, which does not exist"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A replicated object inside a model takes its identity from the level's placement node; a
// level that names a lightmap reads each node's lightmap coordinates.
TEST_F(GltfFiles, ModelsTakeTheirPlacementsIdentityAndLightmapsTheirCoordinates) {
    json door = Triangle();
    door["nodes"] = json::array({{{"name", "Door"}, {"extras", {{"kx_replicate", true}, {"kx_net_id", 7}}}, {"children", {1}}},
                                 {{"name", "Handle"}, {"extras", {{"kx_replicate", true}, {"kx_net_id", 9}}}}});
    Write("door.gltf", door);
    // Nine position floats, then three pairs of lightmap coordinates: 24 bytes starting at byte
    // 36, as the view added below says. The first pair is (0.25, 0.5).
    std::vector<uint8_t> bin = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 0.25f, 0.5f, 0.75f, 1, 0, 0});
    json level = Triangle();
    level["buffers"][0] = {{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + Base64(bin)}};
    level["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 24}});
    level["accessors"].push_back({{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}});
    level["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_1"] = 1;
    level["nodes"] = json::array({{{"name", "Gate"}, {"extras", {{"kx_model", "door.gltf"}}}},
                                  {{"name", "Wall"}, {"mesh", 0}, {"extras", {{"kx_lightmap_uv", 1}}}}});
    level["scenes"][0]["nodes"] = {0, 1};
    // The lightmap is named on the scene, while kx_lightmap_uv on the node says which set of
    // coordinates to use, here TEXCOORD_1. The picture itself isn't written, and the level must
    // load all the same.
    level["scenes"][0]["extras"] = {{"kx_lightmap", "baked.hdr"}};
    kx::Scene scene;
    bool ok = false;
    const std::string log = Load(scene, Write("gate.gltf", level), &ok);
    ASSERT_TRUE(ok) << log;
    const entt::entity gate = Named(scene, "Gate");  // the model's root took the placement's name
    ASSERT_NE(gate, entt::null);
    // The numbers 7 and 9 written inside the model are not used: both ids come out as 0 and the
    // source name identifies the object instead. A number fixed in a model file would repeat with
    // each placement of it.
    EXPECT_EQ(scene.registry.get<kx::Replicated>(gate).id, 0);
    EXPECT_EQ(scene.registry.get<kx::Replicated>(gate).source, "Gate");
    const entt::entity handle = Named(scene, "Handle");
    EXPECT_EQ(scene.registry.get<kx::Replicated>(handle).id, 0);
    // Only the model's root is renamed to its placement; the handle below it keeps its own name as
    // its source.
    EXPECT_EQ(scene.registry.get<kx::Replicated>(handle).source, "Handle");
    const auto& wall = scene.registry.get<kx::MeshRenderer>(Named(scene, "Wall")).parts.at(0).mesh->vertices;
    EXPECT_EQ(wall[0].lightmap_uv, glm::vec2(0.25f, 0.5f));
}

// One instanced node can ask for a very large number of entities. The load must stop at
// kMaxEntitiesPerLoad, say so, and still succeed with what it has made.
TEST_F(GltfFiles, EntityCountIsCapped) {
    // A node asking for more instances than one load may make.
    const size_t instances = kx::kMaxEntitiesPerLoad + 5;
    // Three floats for each instance, all at the origin: where they stand doesn't matter, their
    // number does.
    std::vector<float> floats(instances * 3, 0.0f);
    std::vector<uint8_t> translations = Floats(floats);
    json doc = Triangle();
    std::vector<uint8_t> first = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
    std::vector<uint8_t> all = first;
    all.insert(all.end(), translations.begin(), translations.end());
    // The data is really in the buffer, 36 bytes of triangle and then 12 for each instance, so the
    // accessor is valid and the entity cap is what stops the spawn.
    doc["buffers"][0] = {{"byteLength", all.size()}, {"uri", "data:application/octet-stream;base64," + Base64(all)}};
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", first.size()}, {"byteLength", translations.size()}});
    doc["accessors"].push_back({{"bufferView", 1}, {"componentType", 5126}, {"count", instances}, {"type", "VEC3"}});
    doc["nodes"][0]["extensions"] = {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", 1}}}}}};
    kx::Scene scene;
    bool ok = false;
    std::string log = Load(scene, Write("many.gltf", doc), &ok);
    ASSERT_TRUE(ok);
    // Exactly the cap, with the instanced node counted in, so the number of instances made is
    // smaller than the cap itself.
    EXPECT_EQ(CountOf<kx::NameComponent>(scene), kx::kMaxEntitiesPerLoad);
    EXPECT_NE(log.find("makes more than"), std::string::npos);
}

} // namespace
