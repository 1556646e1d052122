// The rooms table: boxes and portals made from script options in the scripts' axes, the name
// lookups, the strict argument types and what the last room update reads as.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "scene/Camera.h"
#include "scene/Rooms.h"

using scripttest::Host;

namespace {

TEST(RoomsScripts, RoomsFromOptions) {
    Host h;
    h.Start();
    struct Case {
        const char* call;
        const char* result;
    } cases[] = {
        {"rooms.add{}", "1"},
        {"rooms.at(vec3(1.9, -1.9, 1.9))", "room"},
        {"rooms.at(vec3(2.1, 0, 0))", "nil"},
        {"rooms.add{center = vec3(0, 10, 1), size = vec3(2, 6, 3), name = 'Tall', reverb = 'hall', reverb_blend = 3}",
         "2"},
        {"rooms.at(vec3(0, 12.9, 2.4))", "Tall"},
        {"rooms.at(vec3(0, 13.1, 1))", "nil"},
        // Turned by 90 degrees the long side runs along script X.
        {"rooms.add{center = vec3(50, 0, 0), size = vec3(2, 10, 2), yaw = 90, name = 'Turned'}", "3"},
        {"rooms.at(vec3(54, 0, 0))", "Turned"},
        {"rooms.at(vec3(50, 4, 0))", "nil"},
        {"table.concat(rooms.list(), ',')", "room,Tall,Turned"},
        {"rooms.stats().rooms", "3"},
        {"rooms.stats().active", "false"},
        {"rooms.current()", "nil"},
        {"rooms.visible('Tall')", "true"},   // not active: every name reads as visible
        {"rooms.visible('outside')", "true"},
        {"select(2, pcall(rooms.add, {size = vec3(0, 1, 1)}))", "rooms.add: a box of size 0 x 1 x 1 holds nothing"},
        {"select(2, pcall(rooms.at, 5)) ~= nil", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
    const kx::RoomCulling& r = kx::RoomRegistry::Current(h.scene);
    ASSERT_EQ(r.rooms.size(), 3u);
    EXPECT_EQ(r.rooms[0].reverb, "room");
    EXPECT_EQ(r.rooms[1].reverb, "hall");
    EXPECT_FLOAT_EQ(r.rooms[1].reverb_blend, 3.0f);
    // Engine axes: the script centre (0, 10, 1) is (0, 1, -10).
    EXPECT_NEAR(r.rooms[1].center.y, 1.0f, 1e-5f);
    EXPECT_NEAR(r.rooms[1].center.z, -10.0f, 1e-5f);
}

TEST(RoomsScripts, PortalsAndNames) {
    Host h;
    h.Start();
    ASSERT_EQ(h.Run("rooms.add{center = vec3(0, 2, 1), name = 'North'}; rooms.add{center = vec3(0, -2, 1), name = 'South'}"
                    "; rooms.add{center = vec3(0, -2, 1), name = 'South'}"),
              "");
    EXPECT_EQ(h.Eval("rooms.portal{center = vec3(0, 0, 1), name = 'door'}"), "1");
    EXPECT_EQ(h.Eval("rooms.portal{corners = {vec3(1, 1, 1)}}"), "2");
    const kx::RoomCulling& r = kx::RoomRegistry::Current(h.scene);
    ASSERT_EQ(r.portals.size(), 2u);
    const kx::Portal& door = r.portals[0];
    // An upright 1.2 x 2.2 opening across the script's Y axis, its normal along the script's -Y
    // (the engine's +z), which points into South.
    EXPECT_NEAR(door.corners[0].x, -0.6f, 1e-5f);
    EXPECT_NEAR(door.corners[0].y, -0.1f, 1e-5f);
    EXPECT_NEAR(door.corners[2].x, 0.6f, 1e-5f);
    EXPECT_NEAR(door.corners[2].y, 2.1f, 1e-5f);
    EXPECT_NEAR(door.normal.z, 1.0f, 1e-5f);
    EXPECT_EQ(door.front, 1);
    EXPECT_EQ(door.back, 0);
    EXPECT_EQ(r.portals[1].corners[1], glm::vec3(0.0f));
    // The second, degenerate one faces (0, 0, 1) from its centre and joins the two rooms as well.
    EXPECT_EQ(h.Eval("rooms.stats().portals_joined"), "2");
    EXPECT_NE(h.Run("rooms.set_open('door', 1)"), "");
    EXPECT_TRUE(r.portals[0].open);
    EXPECT_EQ(h.Run("rooms.set_open('nothing', false)"), "");
    EXPECT_EQ(h.Run("rooms.set_open('door', false)"), "");
    EXPECT_FALSE(r.portals[0].open);
    EXPECT_EQ(h.Run("rooms.set_reverb('South', 'cave', 4)"), "");
    EXPECT_EQ(r.rooms[1].reverb, "cave");
    EXPECT_EQ(r.rooms[2].reverb, "cave");
    EXPECT_FLOAT_EQ(r.rooms[2].reverb_blend, 4.0f);
    EXPECT_EQ(h.Run("rooms.set_reverb('South', 'hall', 'x')"), "");
    EXPECT_FLOAT_EQ(r.rooms[2].reverb_blend, 4.0f);
    EXPECT_NE(h.Run("rooms.set_reverb('South')"), "");
}

TEST(RoomsScripts, TheLastUpdateAndTheSwitch) {
    Host h;
    h.Start();
    ASSERT_EQ(h.Run("rooms.add{center = vec3(0, 0, 1), size = vec3(4, 4, 4), name = 'Hall'}"
                    "; rooms.add{center = vec3(0, 8, 1), size = vec3(4, 4, 4), name = 'Far'}"),
              "");
    kx::Camera camera;
    camera.position = glm::vec3(0.0f, 1.0f, 1.0f);  // in Hall, looking along -z: towards Far, with no portal
    ASSERT_NE(kx::Rooms::Update(h.scene, camera, 1.0f), nullptr);
    struct Case {
        const char* call;
        const char* result;
    } on[] = {
        {"rooms.current()", "Hall"},         {"rooms.visible('Hall')", "true"}, {"rooms.visible('Far')", "false"},
        {"rooms.visible('outside')", "false"}, {"rooms.visible('Nowhere')", "false"},
        {"rooms.stats().camera_room", "Hall"}, {"rooms.stats().active", "true"}, {"rooms.stats().outside", "false"},
    };
    for (const Case& c : on) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
    EXPECT_EQ(h.Eval("rooms.enabled(false)"), "false");
    EXPECT_EQ(kx::Rooms::Update(h.scene, camera, 1.0f), nullptr);
    const Case off[] = {
        {"rooms.current()", "nil"},          {"rooms.visible('Far')", "true"}, {"rooms.visible('outside')", "true"},
        {"rooms.stats().active", "false"},   {"rooms.stats().hidden", "0"},   {"rooms.stats().camera_room", "nil"},
        {"rooms.enabled('yes')", "false"},   {"rooms.enabled(true)", "true"},
    };
    for (const Case& c : off) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
}

} // namespace
