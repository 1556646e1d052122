// Teleporters: headings, destinations, touches and cooldowns, and what a move does to the player,
// its mount, what it holds and loose objects.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"
#include "scene/Teleporters.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

using namespace kx;

namespace {

// The game around the teleporters, kept in plain tables.
struct FakeWorld final : TeleportWorld {
    Scene* scene = nullptr;
    // Moves only when a test adds to it, so no cooldown runs out by itself.
    float now = 0.0f;
    entt::entity player = entt::null, mount = entt::null, follow = entt::null, held = entt::null;
    std::set<entt::entity> dynamic;
    // Lowest and highest corner. An entity without an entry has no bounds, and BodyBounds then
    // returns false with lo and hi untouched.
    std::map<entt::entity, std::pair<glm::vec3, glm::vec3>> bounds;
    std::map<entt::entity, glm::vec3> velocity, spin;
    glm::vec3 player_position{0.0f}, player_velocity{0.0f};
    int player_teleports = 0;
    float yaw = 0.0f;
    int snaps = 0;
    bool client = false, streams = false, cell_loaded = false;
    // Filled by RequestLevel; an empty level means that no change of level was asked for.
    std::string level, spawn;

    float GameTime() const override { return now; }
    entt::entity Player() const override { return player; }
    entt::entity PlayerMount() const override { return mount; }
    entt::entity CameraFollow() const override { return follow; }
    entt::entity Held() const override { return held; }
    bool IsDynamic(entt::entity e) const override { return dynamic.count(e) != 0; }
    bool BodyBounds(entt::entity e, glm::vec3& lo, glm::vec3& hi) const override {
        const auto it = bounds.find(e);
        if (it == bounds.end()) return false;
        lo = it->second.first, hi = it->second.second;
        return true;
    }
    glm::vec3 Velocity(entt::entity e) const override {
        // The player's velocity lives in its own field, the one SetPlayerVelocity writes, not in
        // the table.
        if (e == player) return player_velocity;
        const auto it = velocity.find(e);
        return it == velocity.end() ? glm::vec3(0.0f) : it->second;
    }
    glm::vec3 AngularVelocity(entt::entity e) const override {
        const auto it = spin.find(e);
        return it == spin.end() ? glm::vec3(0.0f) : it->second;
    }
    void SetVelocity(entt::entity e, const glm::vec3& v) override { velocity[e] = v; }
    void SetAngularVelocity(entt::entity e, const glm::vec3& w) override { spin[e] = w; }
    void SetPlayerVelocity(const glm::vec3& v) override { player_velocity = v; }
    glm::vec3 PlayerPosition() const override { return player_position; }
    void TeleportPlayer(const glm::vec3& p) override {
        player_position = p;
        // Stops the player, so velocity survives a teleport only if it is read before this call
        // and set again after it.
        player_velocity = glm::vec3(0.0f);
        ++player_teleports;
    }
    void TeleportBody(entt::entity e, const glm::vec3&, const glm::quat&) override {
        // Stops the body in the same way. The new pose isn't kept here; the tests read it from the
        // scene.
        velocity[e] = spin[e] = glm::vec3(0.0f);
    }
    float CameraYaw() const override { return yaw; }
    // Adds without wrapping, so a test sees which way round the view turned: -90 and 270 stay
    // different.
    void TurnView(float degrees) override { yaw += degrees; }
    void SnapCamera() override { ++snaps; }
    bool IsClient() const override { return client; }
    bool IsMine(entt::entity) const override { return true; }
    void BumpPlayerEpoch() override {}
    void BumpObjectEpoch(entt::entity) override {}
    bool StreamsCells() const override { return streams; }
    bool CellLoadedIn(const glm::vec3&, const glm::vec3&) const override { return cell_loaded; }
    bool RequestLevel(const std::string& l, const std::string& s) override {
        level = l, spawn = s;
        return true;
    }
};

// Used where it is built and not copied: world.scene points into the same object, and a copy would
// still point at the first one's scene.
struct Level {
    Scene scene;
    FakeWorld world;
    Teleporters teleporters;

    Level() {
        world.scene = &scene;
        teleporters.Bind(scene, &world);
        // The player has an entity, but the tests read where it went from world.player_position.
        world.player = Add("Player", glm::vec3(0.0f));
    }
    entt::entity Add(const std::string& name, glm::vec3 at, glm::quat rotation = glm::quat(1, 0, 0, 0)) {
        Transform t;
        t.position = at;
        t.rotation = rotation;
        const entt::entity e = scene.CreateEntity(name, t);
        // Brings the cached world transforms up to date, so the new entity can be used at once.
        scene.UpdateWorldTransforms();
        return e;
    }
    // A pad sending to `target`, with the given heading of its own.
    entt::entity Pad(const std::string& name, glm::vec3 at, const std::string& target, float cooldown = 0.5f) {
        const entt::entity e = Add(name, at);
        Teleporter t;
        t.target = target;
        t.cooldown = cooldown;
        scene.registry.emplace<Teleporter>(e, t);
        return e;
    }
    glm::vec3 At(entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
    void Touch(entt::entity pad, entt::entity who, bool entered = true) {
        // One pass with one event, entering or leaving. A test calls Update({}) itself when time
        // should pass with no new event.
        teleporters.Update({{pad, who, entered}});
    }
};

TeleportDestination Point(glm::vec3 at, std::optional<float> heading = std::nullopt) {
    TeleportDestination d;
    d.valid = true;
    d.position = at;
    // Without a heading the 0 below is only a filler; has_heading tells it from a real heading of
    // 0, which is +X.
    d.has_heading = heading.has_value();
    d.heading = heading.value_or(0.0f);
    return d;
}

} // namespace

TEST(Teleporters, HeadingsComeFromTheFlatAxisOfARotation) {
    const glm::vec3 x(1.0f, 0.0f, 0.0f), y(0.0f, 1.0f, 0.0f);
    struct Case {
        glm::quat rotation;
        std::optional<float> heading;
    };
    // Degrees on the ground plane: +X is 0, +Z is 90 and -Z is -90.
    const Case cases[] = {
        {glm::quat(1.0f, 0.0f, 0.0f, 0.0f), -90.0f},                      // -Z
        {glm::angleAxis(glm::radians(-90.0f), y), 0.0f},                   // -Z turned onto +X
        // -Z vertical and +Y on the ground plane: the heading is +Y's.
        {glm::angleAxis(glm::radians(90.0f), x), 90.0f},
        {glm::angleAxis(glm::radians(-90.0f), x), -90.0f},
    };
    for (const Case& c : cases) {
        const std::optional<float> got = HeadingOf(c.rotation);
        // Must stop the test here, since reading an empty optional is undefined.
        ASSERT_TRUE(got.has_value());
        EXPECT_NEAR(*got, *c.heading, 1e-3f);
    }
    // Only the flat part counts. A length of 0.0005 is too short to give a direction, while (0, 5,
    // 2) is as good as +Z, however steep.
    EXPECT_FALSE(YawOf(glm::vec3(0.0f, 1.0f, 0.0005f)).has_value());
    EXPECT_NEAR(*YawOf(glm::vec3(0.0f, 5.0f, 2.0f)), 90.0f, 1e-4f);
    // Turns take the short way round.
    const float turns[][3] = {{0, 90, 90}, {0, 270, -90}, {170, -170, 20}, {-170, 170, -20}, {10, 10, 0}};
    // From 170 to -170 the plain difference is -340, which is the same turn as 20.
    for (const auto& t : turns) EXPECT_NEAR(HeadingTurn(t[0], t[1]), t[2], 1e-4f) << t[0] << " to " << t[1];
    // The turn about +Y moves a heading h to h + w.
    const glm::vec3 east = TurnAboutUp(90.0f) * x;
    EXPECT_NEAR(*YawOf(east), 90.0f, 1e-4f);
}

TEST(Teleporters, ThingsArriveOnTheFloorOfATriggerVolume) {
    Level level;
    const entt::entity zone = level.Add("Zone", {2.0f, 3.0f, 4.0f});
    const entt::entity mark = level.Add("Mark", {2.0f, 3.0f, 4.0f});
    PhysicsBody trigger;
    trigger.motion = BodyMotion::Trigger;
    level.scene.registry.emplace<PhysicsBody>(zone, trigger);
    level.scene.registry.emplace<PhysicsBody>(mark, PhysicsBody{});
    level.world.bounds[zone] = {glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(3.0f, 6.0f, 7.0f)};
    // Both bodies get the same bounds, so only the trigger motion can make their destinations
    // differ.
    level.world.bounds[mark] = level.world.bounds[zone];
    // The middle of the box in x and z, (1 + 3) / 2 = 2 and (3 + 7) / 2 = 5, at its lowest y, 2.
    EXPECT_EQ(level.teleporters.DestinationOf(zone).position, glm::vec3(2.0f, 2.0f, 5.0f));
    EXPECT_EQ(level.teleporters.DestinationOf(mark).position, glm::vec3(2.0f, 3.0f, 4.0f)) << "a solid body: its origin";
}

TEST(Teleporters, TwoPadsFacingEachOtherDontBounceThePlayerBack) {
    Level level;
    const entt::entity a = level.Pad("A", {0, 0, 0}, "B");
    const entt::entity b = level.Pad("B", {20, 0, 0}, "A");
    const entt::entity player = level.world.player;
    level.Touch(a, player);
    EXPECT_EQ(level.world.player_position, glm::vec3(20, 0, 0));
    const std::vector<TeleportMove> moves = level.teleporters.TakeTeleports();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].teleporter, a);
    EXPECT_EQ(moves[0].destination, b);
    // He arrives inside B and stays there, however long.
    level.Touch(b, player);
    for (int i = 0; i < 20; ++i) {
        level.world.now += 1.0f;
        level.teleporters.Update({});
    }
    EXPECT_EQ(level.world.player_position, glm::vec3(20, 0, 0));
    // Out and in again: back to A.
    level.Touch(b, player, false);
    level.Touch(b, player);
    EXPECT_EQ(level.world.player_position, glm::vec3(0, 0, 0));
    // An unresolvable destination warns once per touch, and the touch is disarmed.
    level.scene.registry.get<Teleporter>(a).target = "Nowhere";
    // Well past the 0.5 s cooldown of the trip back, so the touch gets as far as looking up the
    // destination.
    level.world.now += 5.0f;
    ::testing::internal::CaptureStderr();
    level.Touch(a, player, false);
    level.Touch(a, player);
    // He still stands on the pad in this pass; a touch that stayed armed would warn again.
    level.teleporters.Update({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "Teleporter A: its destination \"Nowhere\" isn't in the level";
    // Has to stop the test on failure: npos + 1 wraps to 0, and the search below would start from
    // the beginning.
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST(Teleporters, APlayersTurnTakesTheCameraAndTheVelocityAlong) {
    struct Case {
        float looking, heading, turned;
    };
    // turned is the short way from looking to heading, so 0 to 270 is -90, and equal angles give
    // no turn.
    const Case cases[] = {{0.0f, 90.0f, 90.0f}, {0.0f, 270.0f, -90.0f}, {-90.0f, -90.0f, 0.0f}};
    for (const Case& c : cases) {
        Level level;
        level.world.yaw = c.looking;
        level.world.player_velocity = glm::vec3(3.0f, 0.0f, 0.0f);
        const entt::entity box = level.Add("Box", {1, 1, 0});
        level.world.held = box;
        level.world.player_position = glm::vec3(0.0f);
        ASSERT_TRUE(level.teleporters.Teleport(level.world.player, Point({10, 0, 0}, c.heading), entt::null, true, 0.0f));
        EXPECT_NEAR(level.world.yaw, c.looking + c.turned, 1e-4f);
        // For a turn of 90, (3, 0, 0) becomes (0, 0, 3). TeleportPlayer has zeroed the velocity,
        // so this also shows that it was set again after the move.
        const glm::vec3 v = TurnAboutUp(c.turned) * glm::vec3(3.0f, 0.0f, 0.0f);
        EXPECT_NEAR(glm::distance(level.world.player_velocity, v), 0.0f, 1e-4f);
        EXPECT_EQ(level.world.snaps, 1);
        // What he holds comes along, turned about him: 1 m ahead and 1 m up stays so.
        const glm::vec3 held = level.At(box);
        // For a turn of 90 the offset (1, 1, 0) becomes (0, 1, 1), which puts the box at (10, 1,
        // 1).
        const glm::vec3 expected = glm::vec3(10, 0, 0) + TurnAboutUp(c.turned) * glm::vec3(1, 1, 0);
        EXPECT_NEAR(glm::distance(held, expected), 0.0f, 1e-4f);
        // The clock still reads 0, so an end time above 0.4 shows that the held box was given a
        // cooldown too.
        EXPECT_GT(level.teleporters.cooldowns.at(box).until, 0.4f);
    }
}

TEST(Teleporters, ObjectsArriveAboveTheFloorTurnedWithTheirMomentum) {
    Level level;
    // A box whose origin is 0.5 m above its lowest point, rolling along +X.
    const entt::entity box = level.Add("Box", {0, 5, 0});
    level.world.dynamic.insert(box);
    level.world.bounds[box] = {glm::vec3(-0.5f, 4.5f, -0.5f), glm::vec3(0.5f, 5.5f, 0.5f)};
    level.world.velocity[box] = glm::vec3(2, 0, 0);
    level.world.spin[box] = glm::vec3(0, 0, -1);
    ASSERT_TRUE(level.teleporters.Teleport(box, Point({10, 1, 0}, 90.0f), entt::null, true, 0.0f));
    // Floor at 1, plus 0.5 from the lowest point to the origin, plus a gap of 0.02.
    EXPECT_NEAR(level.At(box).y, 1.52f, 1e-5f);
    // The turn is measured from the direction of travel: +X is 0, so a heading of 90 turns it by
    // 90. Measured from the box's own -Z (-90) it would be 180 and give (-2, 0, 0).
    EXPECT_NEAR(glm::distance(level.world.velocity[box], glm::vec3(0, 0, 2)), 0.0f, 1e-5f);
    // The spin axis takes the same turn of 90, from -Z to +X.
    EXPECT_NEAR(glm::distance(level.world.spin[box], glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
    EXPECT_EQ(level.world.snaps, 0);
    // Standing still with -Z vertical: its heading is its +Y's (90), so a heading of 0 turns it -90.
    const glm::quat upright = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0));
    const entt::entity crate = level.Add("Crate", {0, 0, 0}, upright);
    ASSERT_TRUE(level.teleporters.Teleport(crate, Point({5, 0, 5}, 0.0f), entt::null, false, 0.0f));
    EXPECT_NEAR(*HeadingOf(level.scene.WorldRotation(crate)), 0.0f, 1e-3f);
    EXPECT_EQ(level.At(crate), glm::vec3(5, 0, 5)) << "not dynamic: not raised";
}

TEST(Teleporters, ARiderMovesWithHisHorse) {
    Level level;
    const entt::entity horse = level.Add("Horse", {0, 0, 0});
    level.world.mount = horse;
    level.world.dynamic.insert(horse);
    const entt::entity pad = level.Pad("Pad", {0, 0, 0}, "Exit");
    level.Add("Exit", {30, 0, 0});
    // The touch is the player's, but the thing moved, and the one named in the move record, is the
    // mount.
    level.Touch(pad, level.world.player);
    // The horse is dynamic but has no bounds in the table, so it arrives exactly at the
    // destination and isn't raised.
    EXPECT_EQ(level.At(horse), glm::vec3(30, 0, 0));
    EXPECT_EQ(level.world.player_teleports, 0) << "the player rides along";
    EXPECT_GE(level.world.snaps, 1);
    const std::vector<TeleportMove> moves = level.teleporters.TakeTeleports();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].moved, horse);
}

TEST(Teleporters, WhatAPadMayMove) {
    Level level;
    const entt::entity pad = level.Pad("Pad", {0, 0, 0}, "Exit");
    level.Add("Exit", {30, 0, 0});
    const entt::entity barrel = level.Add("Barrel", {0, 0, 0});
    const entt::entity statue = level.Add("Statue", {0, 0, 0});
    const entt::entity held = level.Add("Held", {0, 0, 0});
    for (entt::entity e : {barrel, held}) level.world.dynamic.insert(e);
    level.world.held = held;
    // Set before the touches, so all three begin while the pad refuses objects.
    level.scene.registry.get<Teleporter>(pad).objects = false;
    for (entt::entity e : {barrel, statue, held}) level.Touch(pad, e);
    EXPECT_EQ(level.At(barrel), glm::vec3(0, 0, 0)) << "objects off: a rolling barrel passes through";
    level.scene.registry.get<Teleporter>(pad).objects = true;
    // No new event is passed in: the pad remembers who stands on it, so switching objects on moves
    // the barrel in the next pass.
    level.teleporters.Update({});
    EXPECT_EQ(level.At(barrel), glm::vec3(30, 0, 0));
    EXPECT_EQ(level.At(statue), glm::vec3(0, 0, 0)) << "not dynamic";
    EXPECT_EQ(level.At(held), glm::vec3(0, 0, 0)) << "never the held object";
    level.scene.registry.get<Teleporter>(pad).objects = false;
    // The clock hasn't moved since the barrel went, so a pad's cooldown holds for the thing it
    // moved and doesn't keep others waiting.
    level.Touch(pad, level.world.player);
    EXPECT_EQ(level.world.player_position, glm::vec3(30, 0, 0)) << "the player does travel";
}

TEST(Teleporters, FixedPointsOutsideTheLoadedCellsAndOtherLevels) {
    Level level;
    const entt::entity crate = level.Add("Crate", {0, 0, 0});
    // Cells are streamed and cell_loaded is still false, so the point at x = 500 counts as not
    // loaded.
    level.world.streams = true;
    EXPECT_FALSE(level.teleporters.Teleport(crate, Point({500, 0, 0}), entt::null, true, 0.0f));
    EXPECT_TRUE(level.teleporters.Teleport(level.world.player, Point({500, 0, 0}), entt::null, true, 0.0f))
        << "the player is moved whatever is loaded";
    level.world.cell_loaded = true;
    EXPECT_TRUE(level.teleporters.Teleport(crate, Point({500, 0, 0}), entt::null, true, 0.0f));

    // Names a level and a spawn in it instead of a position.
    TeleportDestination other;
    other.valid = true;
    other.level = "levels/two.glb";
    other.spawn = "Start";
    EXPECT_FALSE(level.teleporters.Teleport(crate, other, entt::null, true, 0.0f)) << "only the player changes level";
    level.world.client = true;
    EXPECT_FALSE(level.teleporters.Teleport(level.world.player, other, entt::null, true, 0.0f));
    // Still empty: on a client the teleport is refused before any level is requested.
    EXPECT_EQ(level.world.level, "");
    level.world.client = false;
    // The fake only records the request, so the scene stays as it is and the names can be checked.
    EXPECT_TRUE(level.teleporters.Teleport(level.world.player, other, entt::null, true, 0.0f));
    EXPECT_EQ(level.world.level, "levels/two.glb");
    EXPECT_EQ(level.world.spawn, "Start");
}
