// Sprite, scenario-point, trail and virtual-camera keys of a node.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "NodeKeysFixture.h"
#include "render_data/Texture.h"

namespace nodekeys_test {
namespace {

namespace fs = std::filesystem;

// A 3 x 2 red picture.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x9d, 0x74, 0x66, 0x1a, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x86, 0x19, 0x90, 0x39, 0x00, 0x9b, 0x7e, 0x0b,
    0xf5, 0x72, 0xb0, 0xb9, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// These tests hand JSON node keys to kx::ReadSprite, kx::ReadScenario and kx::ReadVirtualCamera
// and then compare the component that lands on a fresh entity. The main tests are tables: a case
// pairs a key object with a check, or with expected values, and one loop runs the reader over the
// table. The cases cover defaults, clamping, wrong types, lists of odd length and the turn from
// the level's axes to the engine's, (x, y, z) to (x, z, -y). The sprite tests also need real
// pictures, so this fixture writes a small folder tree to disk and points the loader at it before
// the test body runs.
class NodeKeysSprites : public NodeKeys {
protected:
    void SetUp() override {
        NodeKeys::SetUp();
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders.
        root = fs::temp_directory_path() / ("kx_nodekeys_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died earlier may have left a folder under the same process id; its files
        // would spoil the counts below.
        fs::remove_all(root);
        fs::create_directories(root / "level");
        // The length is passed because the picture holds zero bytes: built from the pointer alone,
        // the string would end after the first eight.
        Write(root / "level" / "leaf.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
        Write(root / "level" / "broken.png", "not a picture");
        // One level above the loader's folder, so a level can reach it only through ".." or an
        // absolute path.
        Write(root / "outside.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
        // Relative picture names are resolved against this folder, which is why "leaf.png" is
        // enough in the keys.
        loader.folder = (root / "level").string();
    }
    void TearDown() override { fs::remove_all(root); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // reader can open the file straight away. Binary mode keeps the bytes as given.
    static void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    fs::path root;
    // Pictures already asked for, by full path. The test framework builds a new fixture for each
    // test, so the size counts only what this test requested.
    kx::SpriteImageTable images;
};

// Keys and their effect on a sprite, from no keys at all to clamped, cut and rejected values.
TEST_F(NodeKeysSprites, SpriteKeys) {
    struct Case {
        json keys;
        // An ASSERT inside a check leaves only that lambda; the loop goes on with the next case.
        std::function<void(const kx::Sprite&)> check;
    };
    const Case cases[] = {
        {json::object(),
         [](const kx::Sprite& s) {
             // With no keys a component is still added and holds these defaults.
             EXPECT_EQ(s.first, 0);
             EXPECT_EQ(s.frame, 0);
             EXPECT_EQ(s.count, 1);
             EXPECT_EQ(s.size, glm::vec2(1));
             EXPECT_EQ(s.color, glm::vec4(1));
             EXPECT_EQ(s.axis_u, glm::vec3(1, 0, 0));
             EXPECT_EQ(s.axis_v, glm::vec3(0, 1, 0));
             EXPECT_TRUE(s.loop);
             EXPECT_TRUE(s.playing);
             EXPECT_TRUE(s.visible);
             EXPECT_EQ(s.image, nullptr);
             EXPECT_EQ(s.image_size, glm::ivec2(1));
         }},
        {{{"kx_sprite_first", 3}, {"kx_sprite_count", 0}, {"kx_sprite_grid", {4.7, 0}}, {"kx_sprite_size", {0, 2}}},
         [](const kx::Sprite& s) {
             // The key counts from one and the field from zero: 3 gives 2, and 0 in the next case
             // stays at 0 and does not become -1.
             EXPECT_EQ(s.first, 2);
             // The current frame starts on the first one, not on 0.
             EXPECT_EQ(s.frame, 2);
             // A count of 0 is raised to 1, so there is at least one frame to show.
             EXPECT_EQ(s.count, 1);
             // Fractions are cut off, 4.7 to 4, and a grid side of 0 becomes 1.
             EXPECT_EQ(s.grid_cols, 4);
             EXPECT_EQ(s.grid_rows, 1);
             // A side of 0 is lifted to 0.0001 so that the sprite keeps an area; the 2 passes
             // unchanged.
             EXPECT_EQ(s.size, glm::vec2(0.0001f, 2.0f));
         }},
        {{{"kx_sprite_first", 0}, {"kx_sprite_color", {1, 0, 0}}, {"kx_sprite_center", {0, 1, 2}}, {"kx_sprite_axis", "x"}},
         [](const kx::Sprite& s) {
             EXPECT_EQ(s.first, 0);
             EXPECT_EQ(s.color, glm::vec4(1));  // three numbers are not a colour
             // The level's (0, 1, 2) becomes (0, 2, -1): its z is the engine's y, and its y is the
             // engine's z negated.
             EXPECT_EQ(s.center, glm::vec3(0, 2, -1));
             // For axis "x" the cross product of axis_u and axis_v is (1, 0, 0), so the picture
             // faces along +x.
             EXPECT_EQ(s.axis_u, glm::vec3(0, 0, -1));
             EXPECT_EQ(s.axis_v, glm::vec3(0, 1, 0));
         }},
        {{{"kx_sprite_color", {1, 0, 0, 0.5, 9}}, {"kx_sprite_axis", "z"}, {"kx_sprite_loop", false},
          {"kx_sprite_pixelated", 1}, {"kx_sprite_flip_y", "yes"}, {"kx_visible", false}, {"kx_sprite_layer", 2.9}},
         [](const kx::Sprite& s) {
             // Five numbers are accepted and the spare 9 dropped, whereas a list that is too short
             // leaves the default.
             EXPECT_EQ(s.color, glm::vec4(1, 0, 0, 0.5f));
             EXPECT_EQ(s.axis_u, glm::vec3(1, 0, 0));
             // For axis "z" the cross product of u and v is (0, 1, 0), which is the level's z
             // after the turn.
             EXPECT_EQ(s.axis_v, glm::vec3(0, 0, -1));
             EXPECT_FALSE(s.loop);
             // A number other than 0 counts as true for a flag.
             EXPECT_TRUE(s.pixelated);
             EXPECT_FALSE(s.flip_y);  // text is never true
             EXPECT_FALSE(s.visible);
             // The layer is cut to a whole number, not rounded: 2.9 gives 2.
             EXPECT_EQ(s.layer, 2);
         }},
        {{{"kx_sprite_image", "leaf.png"}},
         [](const kx::Sprite& s) {
             ASSERT_NE(s.image, nullptr);
             // The size comes from the decoded picture and replaces the 1 x 1 that stands for no
             // image.
             EXPECT_EQ(s.image_size, glm::ivec2(3, 2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        // A new entity per case, so that no component is carried over from the case before.
        entt::entity e = Node();
        kx::ReadSprite(loader, images, e, c.keys);
        // Stops the test here, since the next line dereferences the pointer.
        ASSERT_NE(Get<kx::Sprite>(e), nullptr);
        c.check(*Get<kx::Sprite>(e));
    }
}

// A failed picture has to be remembered as well as a good one, or a level that uses it on many
// sprites would repeat the warning for each of them.
TEST_F(NodeKeysSprites, MissingPicturesWarnOncePerLoad) {
    ::testing::internal::CaptureStderr();
    // Each name comes twice: the first request may warn, the second must stay quiet.
    for (const char* name : {"missing.png", "missing.png", "broken.png", "broken.png", "leaf.png", "leaf.png"}) {
        entt::entity e = Node();
        kx::ReadSprite(loader, images, e, {{"kx_sprite_image", name}});
        ASSERT_NE(Get<kx::Sprite>(e), nullptr);  // the sprite stands without its picture
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string missing = (root / "level" / "missing.png").string();
    const std::string broken = (root / "level" / "broken.png").string();
    EXPECT_EQ(Count(log, "Sprite image missing or unreadable: " + missing), 1u) << log;
    EXPECT_EQ(Count(log, "Sprite image missing or unreadable: " + broken), 1u) << log;
    // The bare prefix is counted too: a total of 2 shows that leaf.png brought no warning of its
    // own.
    EXPECT_EQ(Count(log, "Sprite image missing or unreadable: "), 2u) << log;
    // One entry each for missing, broken and leaf; the failures take an entry too.
    EXPECT_EQ(images.size(), 3u);
    // Both sprites of one picture share its texture.
    EXPECT_NE(images[(root / "level" / "leaf.png").string()].texture, nullptr);
}

// A picture beside the level's folder is named relative to it or by its absolute path, as the
// level gives it: both are the one file.
TEST_F(NodeKeysSprites, PicturesInASiblingFolderOrByAbsolutePathAreRead) {
    for (const std::string& name : {std::string("../outside.png"), (root / "outside.png").string()}) {
        SCOPED_TRACE(name);
        entt::entity e = Node();
        // Both spellings go into the same table, so the second pass meets the entry of the first.
        kx::ReadSprite(loader, images, e, {{"kx_sprite_image", name}});
        EXPECT_NE(Get<kx::Sprite>(e)->image, nullptr);
    }
    // Keyed by the name as written, the two spellings would give two entries.
    EXPECT_EQ(images.size(), 1u);
}

// Scenario keys. Pairs and clip lists are taken whole or not at all, and limits are applied to the
// numbers afterwards.
TEST_F(NodeKeys, ScenarioPoints) {
    struct Case {
        json keys;
        std::function<void(const kx::ScenarioPoint&)> check;
    };
    const Case cases[] = {
        {{{"kx_scenario", "bench"}},
         [](const kx::ScenarioPoint& p) {
             // The type alone is enough; the lines below are the defaults: open from 0 to 24, with
             // a stay of 30 to 90.
             EXPECT_EQ(p.type, "bench");
             EXPECT_FLOAT_EQ(p.from, 0);
             EXPECT_FLOAT_EQ(p.to, 24);
             EXPECT_FLOAT_EQ(p.stay_min, 30);
             EXPECT_FLOAT_EQ(p.stay_max, 90);
             EXPECT_FALSE(p.axis_z);
         }},
        {{{"kx_scenario", "shop"}, {"kx_scenario_stay", {60, 10}}, {"kx_scenario_hours", {8}},
          {"kx_scenario_capacity", -3}, {"kx_scenario_radius", -1}, {"kx_scenario_axis", "z"}},
         [](const kx::ScenarioPoint& p) {
             EXPECT_FLOAT_EQ(p.stay_min, 60);
             // The upper bound is raised to the lower one, so {60, 10} becomes 60 to 60 and the
             // range is never reversed.
             EXPECT_FLOAT_EQ(p.stay_max, 60);
             EXPECT_FLOAT_EQ(p.from, 0);  // one number is not a pair
             EXPECT_FLOAT_EQ(p.to, 24);
             // Negative capacity and radius both end at 0.
             EXPECT_EQ(p.capacity, 0);
             EXPECT_FLOAT_EQ(p.radius, 0);
             EXPECT_TRUE(p.axis_z);
         }},
        {{{"kx_scenario", "cafe"}, {"kx_scenario_stay", {-5, 10}}, {"kx_scenario_hours", {8, 18}},
          {"kx_scenario_clips", {"sit", "drink", "stand"}}, {"kx_scenario_who", "adult"}, {"kx_scenario_axis", "Z"}},
         [](const kx::ScenarioPoint& p) {
             // Only the lower bound is below zero, so {-5, 10} becomes 0 to 10.
             EXPECT_FLOAT_EQ(p.stay_min, 0);
             EXPECT_FLOAT_EQ(p.stay_max, 10);
             EXPECT_FLOAT_EQ(p.from, 8);
             EXPECT_FLOAT_EQ(p.to, 18);
             // The three clips are read by position: enter, loop, exit.
             EXPECT_EQ(p.enter, "sit");
             EXPECT_EQ(p.loop, "drink");
             EXPECT_EQ(p.exit, "stand");
             EXPECT_EQ(p.who, "adult");
             // Axis names are matched by case: "Z" is not "z".
             EXPECT_FALSE(p.axis_z);
         }},
        {{{"kx_scenario", "odd"}, {"kx_scenario_clips", {"sit", 2, "stand"}}, {"kx_scenario_stay", {"a", 3}}},
         [](const kx::ScenarioPoint& p) {
             EXPECT_EQ(p.enter, "");  // a list with a wrong element counts as missing
             // Text in the pair throws out the whole pair, so the 3 is not used either.
             EXPECT_FLOAT_EQ(p.stay_min, 30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node();
        kx::ReadScenario(loader, e, c.keys);
        ASSERT_NE(Get<kx::ScenarioPoint>(e), nullptr);
        // ReadScenario also reads trails, and a scenario point must not bring one with it.
        EXPECT_EQ(Get<kx::TrailPath>(e), nullptr);
        c.check(*Get<kx::ScenarioPoint>(e));
    }
    entt::entity none = Node();
    // An empty type and a trail that is a number rather than text both count as absent, so the
    // node gets neither component.
    kx::ReadScenario(loader, none, {{"kx_scenario", ""}, {"kx_trail", 5}});
    EXPECT_EQ(Get<kx::ScenarioPoint>(none), nullptr);
    EXPECT_EQ(Get<kx::TrailPath>(none), nullptr);
}

// A trail's points come as one flat list of numbers, three to a point, and it takes at least two
// points to make a trail.
TEST_F(NodeKeys, Trails) {
    struct Case {
        json keys;
        size_t points;  // 0: no trail
        float width;
    };
    // Three numbers make one point: no trail. Seven make two points with the 9 left over, and the
    // width 0.1 is raised to 0.5. Nine make three points, with the default width of 4. Text in the
    // list voids it.
    const Case cases[] = {
        {{{"kx_trail", "road"}, {"kx_trail_points", {1, 2, 3}}}, 0, 0},
        {{{"kx_trail", "path"}, {"kx_trail_points", {0, 0, 0, 1, 2, 3, 9}}, {"kx_trail_width", 0.1}}, 2, 0.5f},
        {{{"kx_trail", "river"}, {"kx_trail_points", {0, 0, 0, 1, 2, 3, 4, 5, 6}}}, 3, 4.0f},
        {{{"kx_trail", "road"}, {"kx_trail_points", {0, 0, 0, "x", 2, 3}}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node();
        kx::ReadScenario(loader, e, c.keys);
        const kx::TrailPath* t = Get<kx::TrailPath>(e);
        // True on both sides or false on both: a trail exists exactly where the case expects
        // points.
        ASSERT_EQ(t != nullptr, c.points != 0);
        if (!t) continue;
        // Has to hold before points[1] is read.
        ASSERT_EQ(t->points.size(), c.points);
        // The cases with a trail share (1, 2, 3) as their second point, so one expected value
        // serves them.
        EXPECT_EQ(t->points[1], glm::vec3(1, 3, -2));
        EXPECT_FLOAT_EQ(t->width, c.width);
        EXPECT_EQ(t->kind, c.keys["kx_trail"].get<std::string>());
    }
}

// Virtual camera keys. Lists have a minimum length and are ignored below it; numbers past the last
// full group are dropped.
TEST_F(NodeKeys, VirtualCameras) {
    struct Case {
        json keys;
        std::function<void(const kx::VirtualCameraSource&)> check;
    };
    const Case cases[] = {
        {{{"kx_vcam", true}},
         [](const kx::VirtualCameraSource& s) {
             // A plain true turns the camera on with the orbit body and the defaults below.
             EXPECT_EQ(s.camera.body, kx::CameraBody::Orbit);
             EXPECT_EQ(s.camera.aim, kx::CameraAim::Composer);
             EXPECT_EQ(s.camera.priority, 10);
             EXPECT_FLOAT_EQ(s.camera.distance, 3.5f);
         }},
        {{{"kx_vcam", "dolly"}, {"kx_vcam_path", {0, 0, 0, 1, 2, 3, 7}}, {"kx_vcam_aim", "Look_at"}},
         [](const kx::VirtualCameraSource& s) {
             EXPECT_EQ(s.camera.body, kx::CameraBody::Dolly);
             // "Look_at" with a capital is no known aim, so the default stays; the next case
             // spells it right.
             EXPECT_EQ(s.camera.aim, kx::CameraAim::Composer);
             ASSERT_EQ(s.camera.path.size(), 2u);
             EXPECT_EQ(s.camera.path[1], glm::vec3(1, 3, -2));
         }},
        {{{"kx_vcam", "fixed"}, {"kx_vcam_path", {0, 0, 0, 1, 2}}, {"kx_vcam_pos", {1, 2, 3}},
          {"kx_vcam_offset", {1, 2, 3}}, {"kx_vcam_aim", "look_at"}},
         [](const kx::VirtualCameraSource& s) {
             EXPECT_EQ(s.camera.body, kx::CameraBody::Fixed);
             EXPECT_EQ(s.camera.aim, kx::CameraAim::LookAt);
             // Five numbers hold one full point, and a path needs two.
             EXPECT_TRUE(s.camera.path.empty());
             EXPECT_EQ(s.camera.position, glm::vec3(1, 3, -2));
             // An offset is turned differently from a position: y and z change places but the sign
             // stays, so (1, 2, 3) gives (1, 3, 2) here and (1, 3, -2) above.
             EXPECT_EQ(s.camera.offset, glm::vec3(1, 3, 2));
         }},
        {{{"kx_vcam", "orbit"}, {"kx_vcam_dir", {0, 1, 0}}, {"kx_vcam_orbit", {0.1, 0.5, 1.6, 1}}},
         [](const kx::VirtualCameraSource& s) {
             EXPECT_NEAR(s.camera.angles.x, 0.0f, 1e-4f);
             // The level's (0, 1, 0) becomes (0, 0, -1), which is a yaw of -90 degrees measured
             // from +x. The tolerance allows for the rounding of the trigonometry.
             EXPECT_NEAR(s.camera.angles.y, -90.0f, 1e-3f);
             // The first orbit number, 0.1, is below the smallest distance of 0.3. The fourth, 1,
             // switches collision on.
             EXPECT_FLOAT_EQ(s.camera.distance, 0.3f);
             EXPECT_TRUE(s.camera.collide);
         }},
        {{{"kx_vcam", "orbit"}, {"kx_vcam_dir", {0, 0, 1}}, {"kx_vcam_orbit", {9, 9, 9}}, {"kx_vcam_zones", {1, 2, 3, 4, 5, 6}}},
         [](const kx::VirtualCameraSource& s) {
             // Straight up in the level is straight up in the engine: a pitch of 90.
             EXPECT_NEAR(s.camera.angles.x, 90.0f, 1e-3f);
             EXPECT_FLOAT_EQ(s.camera.distance, 3.5f);  // three numbers: ignored
             EXPECT_FLOAT_EQ(s.camera.shoulder, 0.4f);
             EXPECT_FLOAT_EQ(s.camera.pivot_height, 1.55f);
             EXPECT_EQ(s.camera.screen, glm::vec2(0.5f));  // six numbers: ignored
         }},
        {{{"kx_vcam", "group"}, {"kx_vcam_confine", {5, 5, 0, -5, -5, 3}}, {"kx_vcam_zones", {1, 2, 3, 4, 5, 6, -1}},
          {"kx_vcam_group", {"A", 3, "B"}}, {"kx_vcam_follow", "Hero"}, {"kx_vcam_fov", -10}},
         [](const kx::VirtualCameraSource& s) {
             EXPECT_EQ(s.camera.body, kx::CameraBody::Group);
             EXPECT_TRUE(s.camera.confine);
             // The corners may come in either order. They turn into (5, 0, -5) and (-5, 3, 5), and
             // the smaller and larger value of each axis are then picked; sorting before the turn
             // would leave z reversed.
             EXPECT_EQ(s.camera.confine_min, glm::vec3(-5, 0, -5));
             EXPECT_EQ(s.camera.confine_max, glm::vec3(5, 3, 5));
             // The seventh zone number is the damping; -1 is raised to 0.
             EXPECT_FLOAT_EQ(s.camera.damping, 0.0f);
             EXPECT_EQ(s.camera.screen, glm::vec2(1, 2));
             // The 3 is skipped without voiding the list, unlike the text inside a list of numbers
             // above.
             EXPECT_EQ(s.group_names, (std::vector<std::string>{"A", "B"}));
             EXPECT_EQ(s.follow_name, "Hero");
             EXPECT_FLOAT_EQ(s.camera.fov, 0.0f);
             // Reading keeps just the name; the entity to follow is still null at this point.
             EXPECT_EQ(s.camera.follow, entt::entity(entt::null));
         }},
        {{{"kx_vcam", "first_person"}, {"kx_vcam_extra", {0.1, -1, 3, -2}}, {"kx_vcam_dolly", {1, 0, 2.5}},
          {"kx_vcam_priority", 30}, {"kx_vcam_dir", {0, 0, 0}}},
         [](const kx::VirtualCameraSource& s) {
             EXPECT_EQ(s.camera.body, kx::CameraBody::FirstPerson);
             // The four extras have limits of their own: 0.1 becomes 0.5, -1 and -2 become 0, and
             // 3 passes.
             EXPECT_FLOAT_EQ(s.camera.padding, 0.5f);
             EXPECT_FLOAT_EQ(s.camera.look_ahead, 0.0f);
             EXPECT_FLOAT_EQ(s.camera.speed_fov, 3.0f);
             EXPECT_FLOAT_EQ(s.camera.noise, 0.0f);
             // The three dolly numbers are loop, automatic movement and speed, the first two read
             // as flags.
             EXPECT_TRUE(s.camera.loop);
             EXPECT_FALSE(s.camera.auto_dolly);
             EXPECT_FLOAT_EQ(s.camera.path_speed, 2.5f);
             EXPECT_EQ(s.camera.priority, 30);
             EXPECT_EQ(s.camera.angles, glm::vec3(0));  // a direction of no length keeps the angles
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node();
        kx::ReadVirtualCamera(loader, e, c.keys);
        ASSERT_NE(Get<kx::VirtualCameraSource>(e), nullptr);
        c.check(*Get<kx::VirtualCameraSource>(e));
    }
}

} // namespace
} // namespace nodekeys_test
