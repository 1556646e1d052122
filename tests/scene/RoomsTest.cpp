// Rooms and portals: the build from marked level objects, the camera's walk through portals,
// membership, room activity with streamed cells and the culling rule the renderers share.
#include <cmath>
#include <limits>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/NodeExtras.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {
namespace {

// A box mesh kept on the CPU (no GL context in these tests).
std::shared_ptr<Mesh> BoxMesh(glm::vec3 half) {
    GlRendererActive = false;
    return MakeBoxMesh(half, 1.0f);
}

entt::entity AddMarker(Scene& scene, const std::string& name, const std::string& props, glm::vec3 position,
                       glm::vec3 half, bool mesh = true) {
    Transform t;
    t.position = position;
    const entt::entity e = scene.CreateEntity(name, t);
    if (mesh) {
        MeshRenderer r;
        r.parts.push_back(MeshPart{BoxMesh(half), nullptr});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
    }
    scene.registry.emplace<CustomProps>(e, CustomProps{props});
    return e;
}

entt::entity AddCube(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half) {
    Transform t;
    t.position = position;
    const entt::entity e = scene.CreateEntity(name, t);
    MeshRenderer r;
    r.parts.push_back(MeshPart{BoxMesh(half), nullptr});
    scene.registry.emplace<MeshRenderer>(e, std::move(r));
    return e;
}

Camera CameraAt(glm::vec3 position, float yaw) {
    Camera c;
    c.position = position;
    c.yaw = yaw;
    return c;
}

constexpr float kLookNorth = -90.0f;  // along -z
constexpr float kLookSouth = 90.0f;   // along +z

// Room A (z from -4 to 4) and room B (z from -12 to -4), 3 m high, joined by a doorway in the
// wall at z = -4; room A also has a door to the outside in its wall at z = 4.
struct TwoRooms : ::testing::Test {
    void SetUp() override {
        AddMarker(scene, "RoomA", R"({"room": "A"})", {0, 1.5f, 0}, {4, 1.5f, 4});
        AddMarker(scene, "RoomB", R"({"room": "B", "room_reverb": "hall", "room_reverb_blend": 2})",
                  {0, 1.5f, -8}, {4, 1.5f, 4});
        // A thin doorway panel: the thinnest axis (z) is dropped.
        AddMarker(scene, "Door", R"({"portal": 1})", {0, 1.1f, -4}, {0.6f, 1.1f, 0.05f});
        AddMarker(scene, "Front", R"({"portal": true})", {0, 1.1f, 4}, {0.6f, 1.1f, 0.05f});
        red = AddCube(scene, "Red", {0, 0.5f, -10}, {0.5f, 0.5f, 0.5f});
        scene.UpdateWorldTransforms();
    }
    RoomCulling* Look(glm::vec3 eye, float yaw) { return Rooms::Update(scene, CameraAt(eye, yaw), 16.0f / 9.0f); }
    Portal& PortalNamed(const std::string& name) {
        for (Portal& p : RoomRegistry::Current(scene).portals)
            if (p.name == name) return p;
        throw std::runtime_error("no portal " + name);
    }
    Scene scene;
    entt::entity red{entt::null};
};

TEST_F(TwoRooms, BuildsRoomsAndPortalsFromMarkedObjects) {
    RoomCulling* r = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->rooms.size(), 2u);
    ASSERT_EQ(r->portals.size(), 2u);
    // Most recently added markers come first.
    EXPECT_EQ(r->rooms[0].name, "B");
    EXPECT_EQ(r->rooms[1].name, "A");
    EXPECT_EQ(r->rooms[0].reverb, "hall");
    EXPECT_FLOAT_EQ(r->rooms[0].reverb_blend, 2.0f);
    EXPECT_EQ(r->rooms[1].reverb, "room");
    EXPECT_NEAR(r->rooms[0].center.z, -8.0f, 1e-5f);
    const Portal& door = PortalNamed("Door");
    EXPECT_NEAR(door.center.z, -4.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(door.normal.z), 1.0f, 1e-5f);
    const int a = 1, b = 0;
    EXPECT_TRUE((door.front == a && door.back == b) || (door.front == b && door.back == a));
    const Portal& front = PortalNamed("Front");
    EXPECT_TRUE((front.front == a && front.back == -1) || (front.front == -1 && front.back == a));
    // The markers draw nothing; the cube does.
    for (const Room& room : r->rooms) EXPECT_FALSE(scene.registry.get<MeshRenderer>(room.entity).visible);
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(red).visible);
}

TEST_F(TwoRooms, WalkThroughPortalsByView) {
    struct Case {
        const char* what;
        glm::vec3 eye;
        float yaw;
        bool door_open;
        bool a, b, outside;
        int camera_room;
    };
    const Case cases[] = {
        {"in A facing the doorway", {0, 1.5f, 2}, kLookNorth, true, true, true, false, 1},
        {"in A facing away from the doorway", {0, 1.5f, -2}, kLookSouth, true, true, false, true, 1},
        {"in A facing the shut doorway", {0, 1.5f, 2}, kLookNorth, false, true, false, false, 1},
        {"outside facing the front door", {0, 1.5f, 10}, kLookNorth, true, true, true, true, -1},
        {"outside with its back to the house", {0, 1.5f, 10}, kLookSouth, true, false, false, true, -1},
        {"in B's doorway with its back to A", {0, 1.5f, -4.1f}, kLookNorth, true, true, true, false, 0},
        {"in B facing the doorway", {0, 1.5f, -10}, kLookSouth, true, true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Look({0, 1.5f, 0}, kLookNorth);
        PortalNamed("Door").open = c.door_open;
        RoomCulling* r = Look(c.eye, c.yaw);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->active);
        EXPECT_EQ(r->camera_room, c.camera_room);
        EXPECT_EQ(Rooms::IsRoomVisible(*r, 1), c.a);
        EXPECT_EQ(Rooms::IsRoomVisible(*r, 0), c.b);
        EXPECT_EQ(r->outside, c.outside);
    }
}

TEST_F(TwoRooms, CameraOnTheWrongSideOfAPortalDoesNotSeeThroughIt) {
    Look({0, 1.5f, 0}, kLookNorth);
    // The doorway's record says that A lies behind it, while the camera in A stands 6 m in front
    // of its plane: coming from its back side, it is not passed.
    Portal& door = PortalNamed("Door");
    ASSERT_EQ(door.front, 1);
    std::swap(door.front, door.back);
    RoomCulling* r = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(Rooms::IsRoomVisible(*r, 0));
    // Within 0.3 of its plane it still is.
    r = Look({0, 1.5f, -3.8f}, kLookNorth);
    EXPECT_TRUE(Rooms::IsRoomVisible(*r, 0));
}

TEST_F(TwoRooms, MembershipFollowsAnObjectThatMoves) {
    RoomCulling* r = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_NE(r, nullptr);
    const RoomMember* m = scene.registry.try_get<RoomMember>(red);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->room, 0);
    EXPECT_FALSE(m->spans);
    scene.registry.get<Transform>(red).position = {0, 0.5f, 1};
    scene.UpdateWorldTransforms();
    Look({0, 1.5f, 2}, kLookNorth);
    EXPECT_EQ(scene.registry.get<RoomMember>(red).room, 1);
    // Across the doorway it overlaps both; the first room by index takes it, spanning.
    scene.registry.get<Transform>(red).position = {0, 0.5f, -4};
    scene.UpdateWorldTransforms();
    Look({0, 1.5f, 2}, kLookNorth);
    EXPECT_EQ(scene.registry.get<RoomMember>(red).room, 0);
    EXPECT_TRUE(scene.registry.get<RoomMember>(red).spans);
    // Far outside, in no room.
    scene.registry.get<Transform>(red).position = {50, 0.5f, 50};
    scene.UpdateWorldTransforms();
    Look({0, 1.5f, 2}, kLookNorth);
    EXPECT_EQ(scene.registry.get<RoomMember>(red).room, -1);
}

TEST_F(TwoRooms, ShutDoorwayHidesTheFarRoomsObjects) {
    RoomCulling* r = nullptr;
    for (int i = 0; i < 15; ++i) r = Look({0, 1.5f, 2}, kLookNorth);  // the 16th walk recounts
    PortalNamed("Door").open = false;
    r = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->updates, 16u);
    EXPECT_TRUE(Rooms::HidesMember(*r, scene.registry.try_get<RoomMember>(red)));
    // The cube is hidden; the doorway's panel, and room B's marker that holds the doorway, are in
    // both rooms.
    EXPECT_EQ(r->hidden, 1);
    // Counted every walk: open again, nothing is hidden at once.
    PortalNamed("Door").open = true;
    EXPECT_EQ(Look({0, 1.5f, 2}, kLookNorth)->hidden, 0);
}

// What lies across both rooms (a floor under both), the wall the doorway is cut in (held wholly
// by the lower room's margin) and a door in the doorway stay drawn from either side of the shut
// door; what is wholly behind it does not.
TEST_F(TwoRooms, WhatSpansTheRoomsIsHiddenOnlyWhenAllItsRoomsAre) {
    const entt::entity floor = AddCube(scene, "Floor", {0, -0.05f, -4}, {4, 0.05f, 8});
    const entt::entity wall = AddCube(scene, "DoorWall", {0, 1.5f, -4.1f}, {4, 1.5f, 0.1f});
    const entt::entity roof = AddCube(scene, "RoofB", {0, 3.05f, -8}, {4, 0.05f, 4});
    scene.UpdateWorldTransforms();
    Look({0, 1.5f, 2}, kLookNorth);
    PortalNamed("Door").open = false;
    for (const glm::vec3 eye : {glm::vec3(0, 1.5f, 2), glm::vec3(0, 1.5f, -8)}) {
        SCOPED_TRACE(eye.z);
        RoomCulling* r = Look(eye, eye.z > 0 ? kLookNorth : kLookSouth);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(Rooms::IsRoomVisible(*r, r->camera_room));
        EXPECT_FALSE(Rooms::HidesMember(*r, scene.registry.try_get<RoomMember>(floor)));
        EXPECT_FALSE(Rooms::HidesMember(*r, scene.registry.try_get<RoomMember>(wall)));
        EXPECT_EQ(Rooms::HidesMember(*r, scene.registry.try_get<RoomMember>(roof)), eye.z > 0);
        EXPECT_EQ(Rooms::HidesMember(*r, scene.registry.try_get<RoomMember>(red)), eye.z > 0);
    }
    const RoomMember& w = scene.registry.get<RoomMember>(wall);
    EXPECT_EQ(w.room, 0);
    EXPECT_EQ(w.more[0], 1);
}

TEST_F(TwoRooms, DisabledRoomsReturnNothingAndHideNothing) {
    RoomRegistry::Current(scene).enabled = false;
    EXPECT_EQ(Look({0, 1.5f, 2}, kLookNorth), nullptr);
    EXPECT_FALSE(RoomRegistry::Current(scene).active);
    EXPECT_FALSE(Rooms::HidesMember(RoomRegistry::Current(scene), nullptr));
}

TEST_F(TwoRooms, ScriptRoomsSurviveARebuildAheadOfTheLevels) {
    Look({0, 1.5f, 2}, kLookNorth);
    const glm::mat4 box = glm::scale(glm::translate(glm::mat4(1.0f), {20, 1, 0}), {2, 1, 2});
    EXPECT_EQ(Rooms::AddRoom(scene, "Shed", box), 2);
    AddMarker(scene, "RoomC", R"({"room": "C"})", {0, 1.5f, 30}, {2, 1.5f, 2});
    scene.UpdateWorldTransforms();
    RoomCulling* r = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_EQ(r->rooms.size(), 4u);
    EXPECT_EQ(r->rooms[0].name, "Shed");
    EXPECT_EQ(Rooms::RoomAt(*r, {20.5f, 1, 1.5f}), 0);
    EXPECT_EQ(Rooms::RoomAt(*r, {0, 1.5f, 30}), 1);
}

TEST_F(TwoRooms, WhatScriptsChangedOnTheLevelsOwnSurvivesARebuild) {
    // Before any view: the level's rooms are there for scripts to change.
    RoomCulling& r = Rooms::Refresh(scene);
    ASSERT_EQ(r.portals.size(), 2u);
    PortalNamed("Door").open = false;
    r.rooms[0].reverb = "cave";
    // A streamed cell's object with custom properties arrives: the rooms are built again.
    AddMarker(scene, "Crate", R"({"loot": 3})", {20, 0, 0}, {1, 1, 1});
    RoomCulling* seen = Look({0, 1.5f, 2}, kLookNorth);
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(PortalNamed("Door").open);
    EXPECT_TRUE(PortalNamed("Front").open);
    EXPECT_EQ(seen->rooms[0].reverb, "cave");
    EXPECT_FALSE(Rooms::IsRoomVisible(*seen, 0));
}

TEST(Rooms, MarkersThatMakeRoomsAndPortals) {
    struct Case {
        const char* props;
        size_t rooms, portals;
        const char* room_name;
    };
    const Case cases[] = {
        {R"({"room": "Hall"})", 1, 0, "Hall"},
        {R"({"room": 1})", 1, 0, "Obj"},
        {R"({"room": true})", 0, 0, ""},
        {R"({"room": false, "portal": false})", 0, 0, ""},
        {R"({"room": "Hall", "portal": "x"})", 1, 1, "Hall"},
        {R"({"room": "Hall")", 0, 0, ""},
        {R"(["room", "portal"])", 0, 0, ""},
        {R"({"rooms": "Hall"})", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.props);
        Scene scene;
        AddMarker(scene, "Obj", c.props, {0, 0, 0}, {1, 1, 1});
        RoomCulling& r = RoomRegistry::Current(scene);
        Rooms::Build(scene, r);
        ASSERT_EQ(r.rooms.size(), c.rooms);
        EXPECT_EQ(r.portals.size(), c.portals);
        if (c.rooms) {
            EXPECT_EQ(r.rooms[0].name, c.room_name);
        }
    }
}

TEST(Rooms, TemplatesAndObjectsWithoutTransformMakeNothing) {
    Scene scene;
    const entt::entity t = AddMarker(scene, "Tpl", R"({"room": "T"})", {0, 0, 0}, {1, 1, 1});
    scene.registry.emplace<Template>(t);
    const entt::entity bare = scene.NewEntity();
    scene.registry.emplace<CustomProps>(bare, CustomProps{R"({"room": "Bare"})"});
    RoomCulling& r = RoomRegistry::Current(scene);
    Rooms::Build(scene, r);
    EXPECT_TRUE(r.rooms.empty());
}

TEST(Rooms, BoxesOfRoomObjects) {
    Scene scene;
    // Without a mesh: the object's own cube (scaled by its transform).
    Transform t;
    t.position = {5, 0, 0};
    t.scale = {2, 3, 4};
    const entt::entity e = scene.CreateEntity("Plain", t);
    scene.registry.emplace<CustomProps>(e, CustomProps{R"({"room": "Plain"})"});
    // A flat mesh still has a half extent of 0.01.
    AddMarker(scene, "Flat", R"({"room": "Flat"})", {0, 0, 0}, {1, 0, 1});
    scene.UpdateWorldTransforms();
    RoomCulling& r = RoomRegistry::Current(scene);
    Rooms::Build(scene, r);
    ASSERT_EQ(r.rooms.size(), 2u);
    EXPECT_EQ(r.rooms[0].name, "Flat");
    EXPECT_EQ(Rooms::RoomAt(r, {0, 0.009f, 0}), 0);
    EXPECT_EQ(Rooms::RoomAt(r, {0, 0.02f, 0}), -1);
    EXPECT_EQ(Rooms::RoomAt(r, {6.9f, 2.9f, -3.9f}), 1);
    EXPECT_EQ(Rooms::RoomAt(r, {7.1f, 0, 0}), -1);
}

// Blender's X-Y plane, which the exporter's Y-up turn makes the node's X and -Z.
TEST(Rooms, PortalObjectWithoutMeshIsTheSquareOfItsBlenderXYPlane) {
    Scene scene;
    AddMarker(scene, "R", R"({"room": "R"})", {0, 0, 0}, {2, 2, 2});
    Transform t;
    const entt::entity p = scene.CreateEntity("P", t);
    scene.registry.emplace<CustomProps>(p, CustomProps{R"({"portal": 0})"});
    scene.UpdateWorldTransforms();
    RoomCulling& r = RoomRegistry::Current(scene);
    Rooms::Build(scene, r);
    ASSERT_EQ(r.portals.size(), 1u);
    const Portal& portal = r.portals[0];
    EXPECT_EQ(portal.corners[0], glm::vec3(-1, 0, 1));
    EXPECT_EQ(portal.corners[1], glm::vec3(1, 0, 1));
    EXPECT_EQ(portal.corners[2], glm::vec3(1, 0, -1));
    EXPECT_EQ(portal.corners[3], glm::vec3(-1, 0, -1));
    EXPECT_EQ(portal.normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(portal.front, 0);
    EXPECT_EQ(portal.back, 0);
}

TEST(Rooms, NestedBoxesLowerIndexWins) {
    Scene scene;
    const glm::mat4 big = glm::scale(glm::mat4(1.0f), {10, 10, 10});
    const glm::mat4 small = glm::scale(glm::mat4(1.0f), {1, 1, 1});
    EXPECT_EQ(Rooms::AddRoom(scene, "Small", small), 0);
    EXPECT_EQ(Rooms::AddRoom(scene, "Big", big), 1);
    const RoomCulling& r = RoomRegistry::Current(scene);
    EXPECT_EQ(Rooms::RoomAt(r, {0.5f, 0, 0}), 0);
    EXPECT_EQ(Rooms::RoomAt(r, {5, 0, 0}), 1);
    EXPECT_EQ(Rooms::RoomAt(r, {11, 0, 0}), -1);
    // An object wholly inside the small box is its member; one that sticks out of it but lies
    // in the big box belongs to the big one.
    const entt::entity inner = AddCube(scene, "Inner", {0, 0, 0}, {0.5f, 0.5f, 0.5f});
    const entt::entity wider = AddCube(scene, "Wider", {0, 0, 0}, {3, 0.5f, 0.5f});
    scene.UpdateWorldTransforms();
    ASSERT_NE(Rooms::Update(scene, CameraAt({0, 0, 0}, kLookNorth), 1.0f), nullptr);
    EXPECT_EQ(scene.registry.get<RoomMember>(inner).room, 0);
    EXPECT_EQ(scene.registry.get<RoomMember>(wider).room, 1);
    EXPECT_FALSE(scene.registry.get<RoomMember>(wider).spans);
}

// Three rooms in a row, A to B through a doorway and through a window above it, B to C through
// a wide opening that both show: the opening is reached twice by the walk and passed once.
TEST(Rooms, PortalSeenTwiceThroughALoopIsPassedOnce) {
    Scene scene;
    auto room = [](float z) { return glm::scale(glm::translate(glm::mat4(1.0f), {0, 1.5f, z}), {4, 1.5f, 4}); };
    Rooms::AddRoom(scene, "A", room(0));
    Rooms::AddRoom(scene, "B", room(-8));
    Rooms::AddRoom(scene, "C", room(-16));
    auto opening = [](float z, float half_width, float y0, float y1) {
        return std::array<glm::vec3, 4>{glm::vec3(-half_width, y0, z), glm::vec3(half_width, y0, z),
                                        glm::vec3(half_width, y1, z), glm::vec3(-half_width, y1, z)};
    };
    Rooms::AddPortal(scene, "Door", opening(-4, 1, 0, 2));
    Rooms::AddPortal(scene, "Window", opening(-4, 1, 2.1f, 2.9f));
    Rooms::AddPortal(scene, "Arch", opening(-12, 2, 0, 3));
    for (const Portal& p : RoomRegistry::Current(scene).portals) ASSERT_NE(p.front, p.back) << p.name;
    const Camera cam = CameraAt({0, 1.5f, 3}, kLookNorth);
    RoomCulling* r = Rooms::Update(scene, cam, 1.0f);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Rooms::IsRoomVisible(*r, i)) << i;
    EXPECT_EQ(r->portals_seen, 3);
    // The next walk passes them again.
    r = Rooms::Update(scene, cam, 1.0f);
    EXPECT_EQ(r->portals_seen, 3);
    // Through the window alone the arch is still seen.
    r->portals[0].open = false;
    r = Rooms::Update(scene, cam, 1.0f);
    EXPECT_EQ(r->portals_seen, 2);
    EXPECT_TRUE(Rooms::IsRoomVisible(*r, 2));
}

// A ring of portals that lead back: two rooms with two doorways between them. Each walk ends.
TEST(Rooms, RingOfPortalsEnds) {
    Scene scene;
    auto room = [](float z) { return glm::scale(glm::translate(glm::mat4(1.0f), {0, 1.5f, z}), {4, 1.5f, 4}); };
    Rooms::AddRoom(scene, "A", room(0));
    Rooms::AddRoom(scene, "B", room(-8));
    for (float x : {-2.0f, 2.0f})
        Rooms::AddPortal(scene, "D", {glm::vec3(x - 1, 0, -4), glm::vec3(x + 1, 0, -4), glm::vec3(x + 1, 2, -4),
                                      glm::vec3(x - 1, 2, -4)});
    // Standing in the wall's plane sees through both doorways whole, from either side.
    RoomCulling* r = Rooms::Update(scene, CameraAt({0, 1.5f, -4.05f}, 0.0f), 1.0f);
    ASSERT_NE(r, nullptr);
    EXPECT_LE(r->portals_seen, 2);
    EXPECT_TRUE(Rooms::IsRoomVisible(*r, 0));
    EXPECT_TRUE(Rooms::IsRoomVisible(*r, 1));
}

TEST(Rooms, RoomsOfAStreamedCellTakePartOnlyWhileItIsLoaded) {
    Scene scene;
    StreamCell cell;
    cell.file = "cells/room_Big_Kitchen.glb";
    scene.environment.stream_cells.push_back(cell);
    Rooms::AddRoom(scene, "Big Kitchen", glm::mat4(1.0f));
    Rooms::AddRoom(scene, "Hall", glm::translate(glm::mat4(1.0f), {5, 0, 0}));
    const Camera cam = CameraAt({0, 0, 0}, kLookNorth);
    RoomCulling* r = Rooms::Update(scene, cam, 1.0f);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->rooms[0].active);
    EXPECT_TRUE(r->rooms[1].active);
    EXPECT_EQ(r->camera_room, -1);
    const entt::entity root = scene.CreateEntity("Cell room_Big_Kitchen");
    scene.registry.emplace<StreamCellRoot>(root);
    r = Rooms::Update(scene, cam, 1.0f);
    EXPECT_TRUE(r->rooms[0].active);
    EXPECT_EQ(r->camera_room, 0);
    scene.registry.destroy(root);
    r = Rooms::Update(scene, cam, 1.0f);
    EXPECT_FALSE(r->rooms[0].active);
}

// Portals the walk never passes: one with the same room on both sides, and one whose far room
// belongs to a streamed cell that isn't loaded.
TEST(Rooms, PortalsThatLeadNowhereAreNotPassed) {
    Scene scene;
    StreamCell cell;
    cell.file = "cells/room_Cellar.gltf";
    scene.environment.stream_cells.push_back(cell);
    Rooms::AddRoom(scene, "Hall", glm::scale(glm::translate(glm::mat4(1.0f), {0, 1.5f, 0}), {4, 1.5f, 4}));
    Rooms::AddRoom(scene, "Cellar", glm::scale(glm::translate(glm::mat4(1.0f), {0, 1.5f, -8}), {4, 1.5f, 4}));
    auto across_z = [](float z) {
        return std::array<glm::vec3, 4>{glm::vec3(-1, 0, z), glm::vec3(1, 0, z), glm::vec3(1, 2, z), glm::vec3(-1, 2, z)};
    };
    Rooms::AddPortal(scene, "Inside", across_z(-1));
    Rooms::AddPortal(scene, "Down", across_z(-4));
    const Camera cam = CameraAt({0, 1.5f, 3}, kLookNorth);
    RoomCulling* r = Rooms::Update(scene, cam, 1.0f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->portals[0].front, r->portals[0].back);
    EXPECT_EQ(r->portals_seen, 0);
    EXPECT_FALSE(Rooms::IsRoomVisible(*r, 1));
    const entt::entity root = scene.CreateEntity("Cell room_Cellar");
    scene.registry.emplace<StreamCellRoot>(root);
    r = Rooms::Update(scene, cam, 1.0f);
    EXPECT_EQ(r->portals_seen, 1);
    EXPECT_TRUE(Rooms::IsRoomVisible(*r, 1));
}

TEST(Rooms, CullingRule) {
    RoomCulling r;
    r.rooms.resize(2);
    r.rooms[0].visible = true;
    r.active = true;
    struct Case {
        bool outside;
        bool has_member;
        int room;
        bool spans;
        bool hidden;
    };
    const Case cases[] = {
        {true, false, -1, false, false}, {false, false, -1, false, true}, {false, true, -1, false, true},
        {false, true, 0, false, false},  {false, true, 1, false, true},   {true, true, 1, false, true},
        {true, true, 1, true, false},    {false, true, 1, true, true},    {false, true, 0, true, false},
        {false, true, 7, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outside << c.has_member << c.room << c.spans);
        r.outside = c.outside;
        RoomMember m;
        m.room = static_cast<std::int16_t>(c.room);
        m.spans = c.spans;
        EXPECT_EQ(Rooms::HidesMember(r, c.has_member ? &m : nullptr), c.hidden);
    }
    r.active = false;
    EXPECT_FALSE(Rooms::HidesMember(r, nullptr));
}

TEST(Rooms, RefusedInput) {
    Scene scene;
    const float inf = std::numeric_limits<float>::infinity();
    glm::mat4 bad(1.0f);
    bad[3][0] = inf;
    EXPECT_EQ(Rooms::AddRoom(scene, "Bad", bad), -1);
    EXPECT_EQ(Rooms::AddRoom(scene, "Flat", glm::scale(glm::mat4(1.0f), {1, 0, 1})), -1);
    EXPECT_EQ(Rooms::AddPortal(scene, "Bad", {glm::vec3(inf), glm::vec3(0), glm::vec3(0), glm::vec3(0)}), -1);
    EXPECT_TRUE(RoomRegistry::Current(scene).rooms.empty());
    EXPECT_TRUE(RoomRegistry::Current(scene).portals.empty());

    // Level objects: a room object scaled by a non-finite amount and a portal joining no room
    // are refused with a warning naming them.
    Transform t;
    t.scale = {inf, 1, 1};
    const entt::entity e = scene.CreateEntity("Broken", t);
    scene.registry.emplace<CustomProps>(e, CustomProps{R"({"room": "Broken"})"});
    AddMarker(scene, "Lonely", R"({"portal": 1})", {100, 0, 0}, {1, 1, 0.1f});
    scene.UpdateWorldTransforms();
    testing::internal::CaptureStderr();
    Rooms::Build(scene, RoomRegistry::Current(scene));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Broken"), std::string::npos) << log;
    EXPECT_NE(log.find("Lonely"), std::string::npos) << log;
    EXPECT_TRUE(RoomRegistry::Current(scene).rooms.empty());
    EXPECT_TRUE(RoomRegistry::Current(scene).portals.empty());
}

TEST(Rooms, AtMostMaxRooms) {
    Scene scene;
    for (size_t i = 0; i < kMaxRooms; ++i)
        ASSERT_EQ(Rooms::AddRoom(scene, "r", glm::translate(glm::mat4(1.0f), {float(i) * 3, 0, 0})), int(i));
    EXPECT_EQ(Rooms::AddRoom(scene, "one more", glm::mat4(1.0f)), -1);
}

TEST(Rooms, ClearingTheSceneDropsItsRooms) {
    Scene scene;
    Rooms::AddRoom(scene, "Script", glm::mat4(1.0f));
    ASSERT_NE(Rooms::Find(scene), nullptr);
    scene.Clear();
    EXPECT_EQ(Rooms::Find(scene), nullptr);
}

} // namespace
} // namespace kx
