// Agents of the crowd: joining it, moving, arriving, standing on the ground the physics world
// finds, turning toward their way, and the path queries.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "NavLevel.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Characters.h"
#include "scene/components/Transform.h"

namespace {

using namespace kx;
using test::NavLevel;

// The tests place boxes and agents in a scene, build the navigation over them, give targets with
// MoveTo and step time with Frames. Each agent has two positions: the crowd's own on the mesh, and
// the entity's Transform, which the update writes while the agent has a target. The checks compare
// the two, or compare either with the floor. Agents exist before Build, which takes them into the
// new crowd; the test of the ranges instead puts in a crowd that records its parameters. Frames
// refreshes the world transforms before every navigation step.
constexpr float kDt = 1.0f / 60.0f;

struct AgentLevel : NavLevel {
    // An agent whose box mesh reaches `feet` below its origin.
    entt::entity Agent(const std::string& name, glm::vec3 at, float feet = 0.9f, float radius = 0.4f) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeBoxMesh({0.3f, feet, 0.3f}, 1.0f), nullptr});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        NavAgent& agent = scene.registry.emplace<NavAgent>(e);
        agent.radius = radius;
        scene.registry.emplace<BodyFront>(e);
        return e;
    }
    void Frames(int n, PhysicsWorld* physics = nullptr) {
        for (int i = 0; i < n; ++i) {
            // World matrices come first, so the step sees parents and agents where the test has
            // just put them.
            scene.UpdateWorldTransforms();
            nav.Update(scene, physics, kDt);
        }
    }
    NavAgent& AgentOf(entt::entity e) { return scene.registry.get<NavAgent>(e); }
    glm::vec3 Position(entt::entity e) { return scene.registry.get<Transform>(e).position; }
    // Needs an agent that is in the crowd, with a crowd_index of 0 or more. The result is the
    // point on the mesh, without foot offset or ground correction.
    glm::vec3 CrowdPosition(entt::entity e) { return Impl().crowd->Position(AgentOf(e).crowd_index); }
    // Frames until the agent no longer has a target (at most `limit`): how many.
    int WalkUntilArrived(entt::entity e, int limit = 1200) {
        int n = 0;
        while (AgentOf(e).has_target && n < limit) Frames(1), ++n;
        return n;
    }
};

TEST_F(AgentLevel, AnAgentJoinsWithItsFeetOnTheFloor) {
    Floor();
    const entt::entity a = Agent("Walker", {-3.0f, 0.9f, 0.0f});
    ASSERT_TRUE(Build());
    EXPECT_NE(log.find(", 1 agents, 0 moving obstacles"), std::string::npos) << log;
    EXPECT_GE(AgentOf(a).crowd_index, 0);
    EXPECT_NEAR(AgentOf(a).foot_offset, 0.9f, 1e-4f);
    EXPECT_NEAR(CrowdPosition(a).y, 0.0f, 0.15f);
    EXPECT_FALSE(nav.AddAgent(scene, a)) << "already in";
    // A second build makes a new crowd, in which old indices mean nothing. The agent has to be
    // entered again and be active under its new index.
    ASSERT_TRUE(Build());
    EXPECT_NE(log.find(", 1 agents, 0 moving obstacles"), std::string::npos) << "a new build's crowd takes it again";
    EXPECT_GE(AgentOf(a).crowd_index, 0);
    EXPECT_TRUE(Impl().crowd->IsActive(AgentOf(a).crowd_index));
    ASSERT_TRUE(nav.MoveTo(scene, a, {3.0f, 0.0f, 0.0f}));
    Frames(30);
    // The crowd's height may lie a little above the floor. With no rays to find the ground, 0.1 m
    // is taken off instead: a crowd height of 0.1 puts the origin at 0.9.
    EXPECT_NEAR(Position(a).y, -0.1f + 0.9f, 0.15f) << "without a physics world: crowd height - 0.1 + offset";
}

TEST_F(AgentLevel, ATargetOffTheMeshIsRefusedAndTheOldOneKept) {
    Floor(5.0f);
    const entt::entity a = Agent("Walker", {0.0f, 0.9f, 0.0f});
    ASSERT_TRUE(Build());
    ASSERT_TRUE(nav.MoveTo(scene, a, {3.0f, 0.0f, 3.0f}));
    const glm::vec3 kept(AgentOf(a).target[0], AgentOf(a).target[1], AgentOf(a).target[2]);
    // x = 10.65 lies far outside a floor that ends at 5, with no mesh near enough to move the
    // target onto. The refusal must leave both the old target and has_target as they were.
    EXPECT_FALSE(nav.MoveTo(scene, a, {7.65f + 3.0f, 0.0f, 0.0f})) << "3 m past the walkable edge";
    EXPECT_EQ(glm::vec3(AgentOf(a).target[0], AgentOf(a).target[1], AgentOf(a).target[2]), kept);
    EXPECT_TRUE(AgentOf(a).has_target);
}

// Two agents swap places, so they meet halfway. The reach grows with the radius but doesn't shrink
// with it forever: 0.5 m gives 0.75 m, while 0.1 m still gives 0.3 m.
TEST_F(AgentLevel, AgentsArriveWithinTheirRadiusAndDontOverlap) {
    const struct {
        float radius, arrival;
    } cases[] = {{0.5f, 0.75f}, {0.1f, 0.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        Scene fresh;
        // Each case starts with an empty scene, and the Build that follows replaces the navigation
        // of the case before.
        std::swap(scene, fresh);
        Floor();
        const entt::entity a = Agent("A", {-4.0f, 0.9f, 0.0f}, 0.9f, c.radius);
        // The 0.2 m in z keeps the two from meeting exactly head on.
        const entt::entity b = Agent("B", {4.0f, 0.9f, 0.2f}, 0.9f, c.radius);
        ASSERT_TRUE(Build());
        const glm::vec3 ta(4.0f, 0.0f, 0.0f), tb(-4.0f, 0.0f, 0.0f);
        ASSERT_TRUE(nav.MoveTo(scene, a, ta));
        ASSERT_TRUE(nav.MoveTo(scene, b, tb));
        EXPECT_FALSE(nav.HasArrived(scene, a));
        float closest = 1e9f;
        // At most 900 frames, or 15 s, so agents that never arrive fail the checks below instead
        // of hanging the test.
        for (int i = 0; i < 900 && (AgentOf(a).has_target || AgentOf(b).has_target); ++i) {
            Frames(1);
            const glm::vec3 d = CrowdPosition(a) - CrowdPosition(b);
            closest = std::min(closest, std::sqrt(d.x * d.x + d.z * d.z));
        }
        EXPECT_FALSE(AgentOf(a).has_target);
        EXPECT_FALSE(AgentOf(b).has_target);
        EXPECT_TRUE(nav.HasArrived(scene, a));
        for (auto [e, t] : {std::pair{a, ta}, std::pair{b, tb}}) {
            const glm::vec3 p = CrowdPosition(e);
            const float off = std::sqrt((p.x - t.x) * (p.x - t.x) + (p.z - t.z) * (p.z - t.z));
            EXPECT_LE(off, c.arrival + 1e-3f);
            // With a radius of 0.5 the agent must stop between 0.5 and 0.75 m from its target.
            // Closer would mean that it went on walking after it was within reach.
            EXPECT_GT(off, c.arrival - 0.25f) << "it stops as it comes within reach, not later";
        }
        // Distances are taken on the ground plane. The factor 0.8 allows a brief squeeze: two
        // agents of radius 0.5 must stay more than 0.8 m apart, centre to centre.
        EXPECT_GT(closest, 2.0f * c.radius * 0.8f) << "they passed without overlapping";
    }
}

TEST_F(AgentLevel, TheGroundRaysSkipTheAgentsOwnColliders) {
    // The mesh's floor is at 0 and the crowd agent stands on it (at most a cell higher); the
    // physics floor is lowered after the build to lie `below` the crowd agent (-1: left at 0);
    // the agent carries `plates` thin colliders of its own under its origin.
    enum Height { Floor0, Ground, CrowdLess01 };
    const struct {
        const char* what;
        float below;
        int plates;
        Height height;
    } cases[] = {{"the floor", -1.0f, 0, Floor0},
                 {"past one own plate", -1.0f, 1, Floor0},
                 {"ground 0.4 m below", 0.4f, 1, Ground},
                 {"ground 0.5 m below is ignored", 0.5f, 1, CrowdLess01},
                 {"four own plates and no ground", -1.0f, 4, CrowdLess01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene fresh;
        std::swap(scene, fresh);
        const entt::entity floor = Floor();
        const entt::entity a = Agent("Walker", {0.0f, 0.9f, 0.0f});
        ASSERT_TRUE(Build());
        const float crowdY = CrowdPosition(a).y;
        // The floor's top was at 0 and ends up at crowdY - below. With a crowd height of 0.1 and
        // 0.4 below, it sinks by 0.3 to -0.3. This comes after Build, so the mesh keeps its old
        // height.
        if (c.below >= 0.0f) scene.registry.get<Transform>(floor).position.y -= c.below - crowdY;
        for (int i = 0; i < c.plates; ++i) {
            test::BoxBody own;
            own.parent = a;
            // Positions are relative to the agent, whose origin is at 0.9: the plates lie at 0.4,
            // 0.3, 0.2 and 0.1 in the world, above the floor. A ray down meets them first and has
            // to pass them; with four in the way the floor is no longer reached.
            test::AddBoxEntity(scene, "Plate", {0.0f, -0.9f + 0.4f - 0.1f * i, 0.0f}, {0.3f, 0.01f, 0.3f},
                               BodyMotion::Static, own);
        }
        // The plates hang on the agent and the floor has moved, so their world matrices must be
        // current before the physics level is built from them.
        scene.UpdateWorldTransforms();
        PhysicsWorld physics;
        physics.BuildLevel(scene);
        // A target at its own spot keeps the agent in place, yet gives it a move, without which
        // the update leaves its Transform alone.
        ASSERT_TRUE(nav.MoveTo(scene, a, {0.0f, 0.0f, 0.0f}));
        Frames(2, &physics);
        const float expected = c.height == Floor0 ? 0.0f : c.height == Ground ? crowdY - c.below : crowdY - 0.1f;
        EXPECT_NEAR(Position(a).y - 0.9f, expected, 0.02f) << "crowd height " << crowdY;
    }
}

TEST_F(AgentLevel, TurningFollowsTheWayOfTravel) {
    Floor();
    // Eight metres apart: out of each other's reach, so nothing but their targets steers them.
    const entt::entity slow = Agent("Slow", {-3.0f, 0.9f, -8.0f});
    const entt::entity walker = Agent("Walker", {-3.0f, 0.9f, 0.0f});
    const entt::entity sideways = Agent("Sideways", {-3.0f, 0.9f, 8.0f});
    // A quarter turn of -90 degrees about Y takes -Z, the usual front, to +X.
    const glm::quat quarter = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0));
    scene.registry.get<BodyFront>(sideways).rotation = quarter;   // the model's front faces +X
    ASSERT_TRUE(Build());
    nav.SetAgentSpeed(scene, slow, 0.15f);
    ASSERT_TRUE(nav.MoveTo(scene, slow, {3.0f, 0.0f, -8.0f}));
    ASSERT_TRUE(nav.MoveTo(scene, walker, {6.0f, 0.0f, 0.0f}));
    ASSERT_TRUE(nav.MoveTo(scene, sideways, {6.0f, 0.0f, 8.0f}));
    nav.SetAgentSpeed(scene, walker, 1.0f);
    const glm::quat wanted = glm::quatLookAt(glm::vec3(1, 0, 0), glm::vec3(0, 1, 0));
    // The angle of the turn still missing between the walker's rotation and the wanted one.
    auto remaining = [&] { return glm::angle(scene.registry.get<Transform>(walker).rotation * glm::inverse(wanted)); };
    // Once it walks faster than 0.2 m/s each frame closes 8 × dt of the angle left.
    int turned = 0;
    for (int i = 0; i < 60; ++i) {
        const float before = remaining();
        Frames(1);
        const glm::vec3 v = nav.AgentVelocity(scene, walker);
        // Frames count only when the ratio means something: clearly faster than the 0.2 m/s
        // threshold, heading almost straight along x, and with more than 0.1 rad left. Then 1 -
        // 8/60 = 0.867 of the angle must remain after each frame.
        if (glm::length(glm::vec2(v.x, v.z)) > 0.3f && std::abs(v.z) < 0.01f * std::abs(v.x) && before > 0.1f) {
            EXPECT_NEAR(remaining() / before, 1.0f - 8.0f * kDt, 0.01f);
            ++turned;
        }
    }
    EXPECT_GT(turned, 5);
    // A w of 1 or -1 is the same unturned rotation, hence the absolute value.
    EXPECT_FLOAT_EQ(std::abs(scene.registry.get<Transform>(slow).rotation.w), 1.0f) << "at 0.15 m/s it doesn't turn";
    Frames(120);
    // The entity's rotation alone doesn't show where the model looks; its front is turned by
    // `quarter` on top of that.
    const glm::quat facing = scene.registry.get<Transform>(sideways).rotation * quarter;
    EXPECT_GT(glm::dot(facing * glm::vec3(0, 0, -1), glm::vec3(1, 0, 0)), 0.99f) << "its model's front leads";
}

// A Transform is relative to its parent, while the crowd works in the world. The update therefore
// has to bring position and heading into the space of a parent that is turned by 90 degrees and
// moves 0.6 m a second.
TEST_F(AgentLevel, AnAgentUnderAMovingTurnedParent) {
    Floor();
    Transform rig;
    rig.position = glm::vec3(2.0f, 0.5f, 1.0f);
    rig.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    const entt::entity parent = scene.CreateEntity("Rig", rig);
    // Local height 0.4 on a parent at 0.5 puts the origin at 0.9, so the feet are on the floor.
    const entt::entity a = Agent("Walker", {0.0f, 0.4f, 0.0f});
    scene.registry.emplace<Parent>(a, Parent{parent});
    ASSERT_TRUE(Build());
    ASSERT_TRUE(nav.MoveTo(scene, a, {6.0f, 0.0f, 1.0f}));
    for (int i = 0; i < 90; ++i) {
        scene.registry.get<Transform>(parent).position.z += 0.01f;
        Frames(1);
    }
    // The last step wrote the agent's local Transform after the matrices were made, so they are
    // refreshed once more before the comparison.
    scene.UpdateWorldTransforms();
    const glm::mat4 world = scene.WorldMatrix(a);
    const glm::vec3 crowd = CrowdPosition(a);
    EXPECT_NEAR(world[3].x, crowd.x, 0.05f);
    EXPECT_NEAR(world[3].z, crowd.z, 0.05f);
    EXPECT_NEAR(world[3].y, crowd.y - 0.1f + 0.9f, 0.05f);
    const glm::vec3 forward = -glm::normalize(glm::vec3(world[2]));
    EXPECT_GT(glm::dot(forward, glm::vec3(1, 0, 0)), 0.95f) << "facing its way in the world";
}

// Without a target, the update writes nothing to the entity, so the position must match exactly.
// The crowd agent stays behind meanwhile: a new MoveTo pulls the entity back to it, while
// ResetAgent does the reverse and brings the crowd agent to the entity.
TEST_F(AgentLevel, AStoppedAgentIsLeftToItsScript) {
    Floor();
    const entt::entity a = Agent("Walker", {-3.0f, 0.9f, 0.0f});
    ASSERT_TRUE(Build());
    ASSERT_TRUE(nav.MoveTo(scene, a, {3.0f, 0.0f, 0.0f}));
    Frames(20);
    nav.Stop(scene, a);
    const glm::vec3 crowd = CrowdPosition(a);
    scene.registry.get<Transform>(a).position = glm::vec3(7.0f, 3.0f, 7.0f);
    Frames(30);
    EXPECT_EQ(Position(a), glm::vec3(7.0f, 3.0f, 7.0f));
    EXPECT_LT(glm::length(CrowdPosition(a) - crowd), 0.5f) << "the crowd agent stays about where it was";
    EXPECT_TRUE(nav.HasArrived(scene, a));
    ASSERT_TRUE(nav.MoveTo(scene, a, {3.0f, 0.0f, 0.0f}));
    Frames(2);
    EXPECT_LT(Position(a).x, 6.0f) << "a new move takes it back";
    EXPECT_TRUE(nav.ResetAgent(scene, a));
    EXPECT_FALSE(AgentOf(a).has_target);
    EXPECT_NEAR(CrowdPosition(a).x, Position(a).x, 0.5f);
}

// A crowd that keeps what it is told.
struct RecordingCrowd : NavCrowd {
    AgentParams added, updated;
    int slots = 0;
    // Keeps the parameters first, then hands out the slots 0, 1, 2 and so on; the comma makes the
    // slot the returned value.
    int AddAgent(const glm::vec3&, const AgentParams& p) override { return added = p, slots++; }
    void RemoveAgent(int) override {}
    // Every point counts as being on the mesh, so an agent can join without a floor or a build.
    std::optional<glm::vec3> NearestPoint(const glm::vec3& p) const override { return p; }
    bool RequestMove(int, const glm::vec3&) override { return true; }
    void ResetMove(int) override {}
    glm::vec3 Velocity(int) const override { return glm::vec3(0.0f); }
    void UpdateParams(int, const AgentParams& p) override { updated = p; }
};

TEST_F(AgentLevel, TopSpeedSetsTheRangesItLooksAround) {
    const entt::entity a = Agent("Walker", {0.0f, 0.9f, 0.0f});
    auto owned = std::make_unique<RecordingCrowd>();
    // Ownership passes to the navigation in the next step; the reference stays usable as long as
    // it holds this crowd.
    RecordingCrowd& crowd = *owned;
    nav.SetCrowd(std::move(owned));
    ASSERT_TRUE(nav.AddAgent(scene, a));
    EXPECT_FLOAT_EQ(crowd.added.collision_range, 12.0f * 0.4f);
    EXPECT_FLOAT_EQ(crowd.added.path_range, 30.0f * 0.4f);
    nav.SetAgentSpeed(scene, a, 6.0f);
    EXPECT_FLOAT_EQ(crowd.updated.max_speed, 6.0f);
    // At 6 m/s the speed sets the ranges, 1.2 and 4 times as large in metres. Both exceed what the
    // 0.4 m radius gives, 4.8 and 12.
    EXPECT_FLOAT_EQ(crowd.updated.collision_range, 7.2f);
    EXPECT_FLOAT_EQ(crowd.updated.path_range, 24.0f);
    nav.SetAgentAcceleration(scene, a, 25.0f);
    EXPECT_FLOAT_EQ(crowd.updated.max_acceleration, 25.0f);
    // A change of acceleration sends the full set again, so the speed set earlier must still be in
    // it.
    EXPECT_FLOAT_EQ(crowd.updated.max_speed, 6.0f);
}

TEST_F(AgentLevel, AFullCrowdIsToldOnce) {
    const int count = NavCrowd::kCapacity + 2;
    Floor(20.0f);
    for (int i = 0; i < count; ++i)
        Agent("Agent" + std::to_string(i), {-19.0f + (i % 24) * 1.6f, 0.9f, -19.0f + (i / 24) * 1.6f}, 0.9f, 0.3f);
    ASSERT_TRUE(Build());
    const std::string full = "Navigation: the crowd is full (" + std::to_string(NavCrowd::kCapacity) + " agents); ";
    const size_t first = log.find(full);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(" doesn't walk the mesh\n", first), std::string::npos) << log;
    EXPECT_EQ(log.find(full, first + 1), std::string::npos) << "once a level";
    // The build's summary counts the agents in the scene, including the two that found no slot.
    EXPECT_NE(log.find(", " + std::to_string(count) + " agents,"), std::string::npos);
    int out = 0;
    // An index below 0 marks an agent outside the crowd, and MoveTo refuses it even for a target
    // on the mesh.
    for (auto e : scene.registry.view<NavAgent>())
        if (AgentOf(e).crowd_index < 0) {
            ++out;
            EXPECT_FALSE(nav.MoveTo(scene, e, {0.0f, 0.0f, 0.0f}));
        }
    EXPECT_EQ(out, 2);
}

TEST_F(AgentLevel, PathsGoAroundWallsAndStopAtTheIslandsEdge) {
    Floor();
    // The wall leaves a gap from z = 6 to the floor's edge at 10, so a path from one side to the
    // other has to go through there.
    Box("Wall", {0.0f, 1.0f, -2.0f}, {0.2f, 1.0f, 8.0f});   // from z = -10 to 6
    Box("Island", {30.0f, -0.1f, 0.0f}, {5.0f, 0.1f, 5.0f});
    ASSERT_TRUE(Build());
    const std::vector<glm::vec3> around = nav.FindPath({-4.0f, 0.0f, 0.0f}, {4.0f, 0.0f, 0.0f});
    ASSERT_GE(around.size(), 3u);
    EXPECT_LT(glm::length(around.back() - glm::vec3(4.0f, 0.0f, 0.0f)), 0.2f);
    float farthest = -1e9f;
    for (const glm::vec3& p : around) farthest = std::max(farthest, p.z);
    EXPECT_GT(farthest, 6.0f) << "round the wall's end";
    for (size_t i = 0; i + 1 < around.size(); ++i)
        if ((around[i].x < 0.0f) != (around[i + 1].x < 0.0f)) {
            EXPECT_GT(std::min(around[i].z, around[i + 1].z), 6.0f);
        }
    const std::vector<glm::vec3> toIsland = nav.FindPath({0.0f, 0.0f, 8.0f}, {30.0f, 0.0f, 0.0f});
    ASSERT_FALSE(toIsland.empty());
    // The island can't be reached, so the path stops at the nearest point that can. The mesh keeps
    // 0.35 m from the floor's edge at 10, which gives 9.65.
    EXPECT_NEAR(toIsland.back().x, 9.65f, 0.3f) << "the start island's edge nearest the end";
    EXPECT_TRUE(nav.FindPath({0.0f, 0.0f, 0.0f}, {60.0f, 0.0f, 0.0f}).empty()) << "an end off the mesh";
    // A fixed seed makes the twenty draws the same on each run.
    SeedRandom(5);
    for (int i = 0; i < 20; ++i) {
        const std::optional<glm::vec3> near = nav.RandomPoint(glm::vec3(30.0f, 0.0f, 0.0f), 2.0f);
        ASSERT_TRUE(near.has_value());
        // The floor ends at 10 and the island begins at 25, so x > 24 is enough to tell that the
        // point is on the island.
        EXPECT_GT(near->x, 24.0f) << "reachable from the centre's polygon: the island";
        ASSERT_TRUE(nav.RandomPoint(std::nullopt, 0.0f).has_value());
    }
}

} // namespace
