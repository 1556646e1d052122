// Damageable objects: the hit's numbers, merging and the dent limit, the mesh copies and how the
// dents bend them, the damage level with a vehicle's handling, repair and on_damage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "physics/Damage.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "scene/Scene.h"

namespace {

using kx::Damage;
using kx::Damageable;

// What the damage model told the scripts.
class Recorded final : public kx::DamageEvents {
public:
    void Damaged(entt::entity object, const nlohmann::json& state) override { damaged.push_back({object, state}); }
    void PartLost(entt::entity object, const nlohmann::json& info) override { lost.push_back({object, info}); }
    std::vector<std::pair<entt::entity, nlohmann::json>> damaged, lost;
};

// The tests call the damage model directly with neither a network nor a physics body behind it, so
// each result follows from the components and the numbers passed in.
class Dents : public ::testing::Test {
protected:
    void SetUp() override { kx::GlRendererActive = false; }

    // A damageable object at `position` with a body component of `mass` (none for 0) and a box
    // mesh of half size `half` (none for 0).
    entt::entity Object(float mass, float half = 0.0f, glm::vec3 position = glm::vec3(0.0f)) {
        kx::Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity("Car", t);
        // Leaving the component out is not the same as a light body: the damage model then counts
        // the object as 800 kg.
        if (mass > 0.0f) {
            kx::PhysicsBody& body = scene.registry.emplace<kx::PhysicsBody>(e);
            body.motion = kx::BodyMotion::Dynamic;
            body.mass = mass;
        }
        if (half > 0.0f) {
            kx::MeshRenderer renderer;
            renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(half), 1.0f), nullptr});
            // The detail level is there only so that a test can see it removed once the mesh is
            // dented.
            renderer.lods.push_back(kx::MeshLod{});
            scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
        }
        damage.MakeDamageable(scene, e, {});
        scene.UpdateWorldTransforms();
        return e;
    }
    // Goes straight to HitObject, so e must be the damageable object itself; the search up the
    // parents belongs to ApplyHit. The returned value is what the hit added, and it has no health
    // entry if the hit did nothing.
    nlohmann::json Hit(entt::entity e, glm::vec3 point, float strength, float radius = 0.0f) {
        nlohmann::json result;
        damage.HitObject(scene, nullptr, &events, e, point, strength, radius, 0.0f, result);
        return result;
    }
    const Damageable& D(entt::entity e) { return scene.registry.get<Damageable>(e); }

    kx::Scene scene;
    Damage damage;
    Recorded events;
};

TEST_F(Dents, AHitsNumbersFollowTheMassAndTheThreshold) {
    struct Case {
        const char* what;
        float mass;       // 0: no body component (800 kg)
        float strength;
        bool dents;
        float health, depth, radius;
    };
    // With no strength set, the threshold is 2 x mass. What exceeds it costs excess / (25 x mass)
    // of health and widens the radius from 0.8 by excess / (20 x mass), at most to double. For
    // 12000 on 1000 kg the excess is 10000: health 1 - 0.4 = 0.6 and radius 0.8 x 1.5 = 1.2. The
    // depth has a lower bound too, 0.024 even for an excess of 1.
    const Case cases[] = {
        {"a hit equal to the threshold", 1000.0f, 2000.0f, false, 1.0f, 0.0f, 0.0f},
        {"the 1,000 kg car's heavy hit", 1000.0f, 27000.0f, true, 0.0f, 0.3f, 1.6f},
        {"just above the threshold", 1000.0f, 2001.0f, true, 1.0f - 1.0f / 25000.0f, 0.024f, 0.8f * (1.0f + 1.0f / 20000.0f)},
        {"halfway", 1000.0f, 12000.0f, true, 0.6f, 0.3f, 0.8f * 1.5f},
        {"without a body, 800 kg", 0.0f, 1600.0f + 8000.0f, true, 1.0f - 8000.0f / 20000.0f, 0.3f, 0.8f * 1.5f},
    };
    for (const Case& c : cases) {
        const entt::entity e = Object(c.mass);
        // The event list grows over all the rows, so each row compares with the count taken just
        // before its own hit.
        const std::size_t fired = events.damaged.size();
        const nlohmann::json result = Hit(e, glm::vec3(1.0f, 0.5f, 0.0f), c.strength);
        EXPECT_NEAR(D(e).health, c.health, 1e-5f) << c.what;
        ASSERT_EQ(D(e).dents.size(), c.dents ? 1u : 0u) << c.what;
        EXPECT_EQ(result["dents"].size(), c.dents ? 1u : 0u) << c.what;
        EXPECT_EQ(result.contains("health"), c.dents) << c.what;
        EXPECT_EQ(events.damaged.size(), fired + (c.dents ? 1 : 0)) << c.what;
        if (!c.dents) continue;
        EXPECT_NEAR(D(e).dents[0].depth, c.depth, 1e-5f) << c.what;
        EXPECT_NEAR(D(e).dents[0].radius, c.radius, 1e-5f) << c.what;
        EXPECT_NEAR(result["health"].get<float>(), c.health, 1e-5f) << c.what;
    }
}

TEST_F(Dents, OnDamageCarriesTheStateAndTheScriptsPoint) {
    const entt::entity e = Object(1000.0f);
    Hit(e, glm::vec3(1.0f, 2.0f, 3.0f), 27000.0f);
    ASSERT_EQ(events.damaged.size(), 1u);
    const nlohmann::json& t = events.damaged[0].second;
    EXPECT_EQ(events.damaged[0].first, e);
    // Scripts get the point as (x, -z, y), so their third axis is up: the hit at (1, 2, 3) arrives
    // as (1, -3, 2).
    EXPECT_EQ(t["point"], nlohmann::json::array({1.0f, -3.0f, 2.0f}));
    EXPECT_FLOAT_EQ(t["impulse"].get<float>(), 27000.0f);
    EXPECT_EQ(t["dents"], 1);
    EXPECT_EQ(t["level"], 3);
    EXPECT_EQ(t["parts_lost"], 0);
}

TEST_F(Dents, NearHitsMergeAndTheSixtyFifthPushesOutTheFirst) {
    const entt::entity e = Object(1000.0f);
    Hit(e, glm::vec3(0.0f), 3000.0f);               // depth 0.024, radius 0.84
    Hit(e, glm::vec3(0.2f, 0.0f, 0.0f), 27000.0f);  // within 30 % of 0.84: deepens it
    ASSERT_EQ(D(e).dents.size(), 1u);
    EXPECT_FLOAT_EQ(D(e).dents[0].depth, 0.3f);     // capped at max_depth
    // The merged dent also takes the wider radius of the stronger hit. The distance was 0.2 and
    // the limit 0.3 x 0.84 = 0.252, so the reach of the existing dent decides whether hits merge.
    EXPECT_FLOAT_EQ(D(e).dents[0].radius, 1.6f);
    EXPECT_EQ(D(e).dents[0].point, glm::vec3(0.0f));  // it stays where it was
    // The merged dent is the first, and these 64 lie 10 apart, so the last of them is the 65th and
    // pushes the merged one out. Health was already used up by the 27000 hit, so dents must keep
    // being recorded at zero health.
    for (int i = 1; i < 65; ++i) Hit(e, glm::vec3(10.0f * i, 0.0f, 0.0f), 3000.0f);
    ASSERT_EQ(D(e).dents.size(), 64u);
    EXPECT_EQ(D(e).dents.front().point, glm::vec3(10.0f, 0.0f, 0.0f));
    EXPECT_EQ(D(e).dents.back().point, glm::vec3(640.0f, 0.0f, 0.0f));
}

TEST_F(Dents, TheFirstDentMakesTheMeshCopiesOnce) {
    const entt::entity e = Object(1000.0f, 1.0f);
    // The shared pointer keeps the original mesh alive after the renderer has switched to its
    // copy. Its vertices are also copied by value, because other objects may draw the same mesh
    // and it must come through a hit unchanged.
    const std::shared_ptr<kx::Mesh> level_mesh = scene.registry.get<kx::MeshRenderer>(e).parts[0].mesh;
    const std::vector<kx::Vertex> before = level_mesh->vertices;
    Hit(e, glm::vec3(1.0f, 1.0f, 1.0f), 27000.0f);
    const kx::MeshRenderer& renderer = scene.registry.get<kx::MeshRenderer>(e);
    ASSERT_EQ(D(e).meshes.size(), 1u);
    const std::shared_ptr<kx::Mesh> copy = renderer.parts[0].mesh;
    EXPECT_NE(copy, level_mesh);
    EXPECT_EQ(D(e).meshes[0].mesh, copy);
    EXPECT_TRUE(renderer.lods.empty());
    EXPECT_TRUE(scene.registry.all_of<kx::Deforming>(e));
    EXPECT_EQ(level_mesh->vertices.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(level_mesh->vertices[i].position, before[i].position);
    Hit(e, glm::vec3(-1.0f, -1.0f, -1.0f), 27000.0f);
    // The second hit has to bend the copy that is already there. Copying again would take the bent
    // mesh as the new rest shape, and a repair could no longer get back to the original.
    EXPECT_EQ(D(e).meshes.size(), 1u);
    EXPECT_EQ(scene.registry.get<kx::MeshRenderer>(e).parts[0].mesh, copy);
}

TEST_F(Dents, DentsPushVerticesInwardAndNeverPastTheMaximum) {
    const entt::entity e = Object(1000.0f, 1.0f);
    Hit(e, glm::vec3(1.0f, 1.0f, 1.0f), 27000.0f);  // the corner (1, 1, 1) towards the centre
    Damageable& d = scene.registry.get<Damageable>(e);
    // A second, overlapping dent at the same corner: together they would push 0.6.
    d.dents.push_back(d.dents[0]);
    // A dent added by hand doesn't move anything by itself. ApplyDents works the vertices out
    // again from the rest positions and all dents, so the first dent isn't counted twice.
    damage.ApplyDents(scene, e);
    const kx::DentedMesh& m = d.meshes[0];
    float deepest = 0.0f;
    for (std::size_t i = 0; i < m.rest.size(); ++i) {
        const float moved = glm::distance(m.mesh->vertices[i].position, m.rest[i].position);
        EXPECT_LE(moved, d.max_depth + 1e-5f);
        deepest = std::max(deepest, moved);
        if (m.rest[i].position == glm::vec3(1.0f)) {
            EXPECT_LT(glm::length(m.mesh->vertices[i].position), glm::length(m.rest[i].position));
        } else if (glm::distance(m.rest[i].position, glm::vec3(1.0f)) >= 1.6f) {
            // Beyond the radius of 1.6 a vertex must be exactly at rest, with no tolerance.
            EXPECT_EQ(m.mesh->vertices[i].position, m.rest[i].position);
        }
    }
    // The limit must be reached and not merely kept: the corner would be pushed 0.6 and has to
    // stop at 0.3.
    EXPECT_NEAR(deepest, d.max_depth, 1e-5f);
}

TEST_F(Dents, AHitAtTheCentreDentsStraightDown) {
    const entt::entity e = Object(1000.0f, 1.0f, glm::vec3(5.0f, 2.0f, 0.0f));
    Hit(e, glm::vec3(5.0f, 2.0f, 0.0f), 27000.0f);
    ASSERT_EQ(D(e).dents.size(), 1u);
    // A dent points from the hit towards the object's centre. A hit on the centre itself leaves no
    // such direction, so straight down is used instead of normalizing a zero vector.
    EXPECT_EQ(D(e).dents[0].direction, glm::vec3(0.0f, -1.0f, 0.0f));
    EXPECT_EQ(D(e).dents[0].point, glm::vec3(0.0f));  // in the object's own space
    // In the object's space this is (0, 2, 0). That is farther from the first dent than 0.3 x 1.6
    // = 0.48, so it becomes a second dent.
    Hit(e, glm::vec3(5.0f, 4.0f, 0.0f), 27000.0f);
    EXPECT_NEAR(D(e).dents[1].direction.y, -1.0f, 1e-6f);  // from above: towards the centre
}

TEST_F(Dents, TheLevelAndAVehiclesHandlingFollowTheDamage) {
    struct Case {
        const char* what;
        float health;
        std::vector<float> dent_x;  // a dent of depth 0.3 at each
        int level;
        float power, bias, wobble;
    };
    // The rows fit these sums, with h for health: power is 1 - 0.65 x (1 - h), the pull is 0.12 x
    // (1 - h) away from the dented side, and the wobble is 0.4 x (0.6 - h), none above 0.6. For h
    // = 0.4 that gives 0.61, 0.072 and 0.08. A single dent raises the level to 1 even at full
    // health.
    const Case cases[] = {
        {"whole", 1.0f, {}, 0, 1.0f, 0.0f, 0.0f},
        {"dents at full health pull nothing", 1.0f, {1.0f}, 1, 1.0f, 0.0f, 0.0f},
        {"positive x pulls negative", 0.5f, {1.0f}, 1, 0.675f, -0.06f, 0.04f},
        {"zero x counts as negative", 0.4f, {0.0f}, 2, 0.61f, 0.072f, 0.08f},
        {"sides cancel", 0.1f, {1.0f, -1.0f}, 3, 0.415f, 0.0f, 0.2f},
    };
    for (const Case& c : cases) {
        const entt::entity e = Object(1000.0f);
        scene.registry.emplace<kx::Vehicle>(e);
        Damageable& d = scene.registry.get<Damageable>(e);
        d.health = c.health;
        for (const float x : c.dent_x) d.dents.push_back(kx::Dent{glm::vec3(x, 0, 0), glm::vec3(0, -1, 0), 0.3f, 1.0f});
        // Health and dents were written directly, so the level and the vehicle's factors stay as
        // they were until this call works them out.
        damage.UpdateLevel(scene, e);
        const kx::Vehicle& v = scene.registry.get<kx::Vehicle>(e);
        EXPECT_EQ(scene.registry.get<Damageable>(e).level, c.level) << c.what;
        EXPECT_NEAR(v.throttle_factor, c.power, 1e-5f) << c.what;
        EXPECT_NEAR(v.steering_offset, c.bias, 1e-5f) << c.what;
        EXPECT_NEAR(v.steering_wobble, c.wobble, 1e-5f) << c.what;
    }
}

TEST_F(Dents, RepairRestoresTheMeshAndTheParts) {
    const entt::entity e = Object(1000.0f, 1.0f);
    const entt::entity door = scene.CreateEntity("Door");
    scene.registry.emplace<kx::Parent>(door, kx::Parent{e});
    damage.MakeDetachable(scene, door, {});
    scene.registry.get<kx::DamagePart>(door).damage_taken = 300.0f;
    Hit(e, glm::vec3(1.0f, 1.0f, 1.0f), 27000.0f);
    scene.registry.emplace<kx::Vehicle>(e);
    // The repair is asked for on the door but reaches the whole car: the damaged object is found
    // through the parent, and its dents, health and parts are all reset.
    damage.Repair(scene, nullptr, door);
    const Damageable& d = D(e);
    EXPECT_TRUE(d.dents.empty());
    EXPECT_EQ(d.health, 1.0f);
    EXPECT_EQ(d.level, 0);
    EXPECT_FLOAT_EQ(scene.registry.get<kx::Vehicle>(e).throttle_factor, 1.0f);
    EXPECT_EQ(scene.registry.get<kx::DamagePart>(door).damage_taken, 0.0f);
    ASSERT_EQ(d.meshes.size(), 1u);  // the copies stay, undented
    for (std::size_t i = 0; i < d.meshes[0].rest.size(); ++i)
        EXPECT_EQ(d.meshes[0].mesh->vertices[i].position, d.meshes[0].rest[i].position);
}

TEST_F(Dents, HitsFindTheirObjectUpTheParents) {
    const entt::entity car = Object(1000.0f);
    const entt::entity bonnet = scene.CreateEntity("Bonnet");
    scene.registry.emplace<kx::Parent>(bonnet, kx::Parent{car});
    const entt::entity loose = scene.CreateEntity("Rock");
    damage.ApplyHit(scene, nullptr, &events, bonnet, glm::vec3(0.0f, 1.0f, 0.0f), 27000.0f, 0.0f, 0.0f);
    // Neither the rock nor any parent of it is damageable, so the hit is dropped without an event.
    // The bonnet's hit, in contrast, is counted on the car.
    damage.ApplyHit(scene, nullptr, &events, loose, glm::vec3(0.0f), 27000.0f, 0.0f, 0.0f);
    EXPECT_EQ(D(car).dents.size(), 1u);
    EXPECT_EQ(events.damaged.size(), 1u);
    EXPECT_EQ(Damage::NameOf(scene, bonnet), "Bonnet");
    EXPECT_EQ(Damage::MassOf(scene, loose), 800.0f);
}

// A static body's mass (the component's 1 kg) isn't the object's: a wall of strength 50 hit with
// 200 loses 150 / (25 x 800) of its health, not all of it.
TEST_F(Dents, AStaticBodysMassIsNotTheObjects) {
    const entt::entity wall = scene.CreateEntity("Wall");
    scene.registry.emplace<kx::PhysicsBody>(wall);  // static, 1 kg
    // The strength of 50 given here takes the place of the threshold from the mass, which at 800
    // kg would be 1600 and would let the hit of 200 do nothing.
    damage.MakeDamageable(scene, wall, {50.0f, 0.0f, 0.3f, 0.8f});
    EXPECT_EQ(Damage::MassOf(scene, wall), 800.0f);
    damage.ApplyHit(scene, nullptr, &events, wall, glm::vec3(0.0f), 200.0f, 0.0f, 0.0f);
    EXPECT_NEAR(D(wall).health, 1.0f - 150.0f / 20000.0f, 1e-5f);
}

} // namespace

namespace {

// Every vertex moves by the sum over all dents that reach it, dents of any size anywhere.
TEST_F(Dents, EveryVertexMovesByAllTheDentsThatReachIt) {
    const entt::entity e = Object(1000.0f, 1.0f);
    kx::Transform& t = scene.registry.get<kx::Transform>(e);
    t.position = glm::vec3(3.0f, 1.0f, -2.0f);  // the dents are in the object's space
    scene.UpdateWorldTransforms();
    // Makes the mesh copies without a hit, so the object has rest positions to bend and no dents
    // besides those listed below.
    damage.PrepareMeshes(scene, e);
    Damageable& d = scene.registry.get<Damageable>(e);
    // Five dents of 0.2 push 1.0 at most, so a limit of 10 never cuts the sum and every vertex
    // shows the plain total.
    d.max_depth = 10.0f;
    // The radii run from 0.1 to 4.0 and several dents overlap, while the last lies far outside the
    // box and must move nothing. A shortcut that skips dents or vertices would show up as a wrong
    // sum.
    const struct {
        glm::vec3 at;
        float radius;
    } dents[] = {{{1, 1, 1}, 0.5f}, {{1, 1, 0.8f}, 1.9f}, {{-1, 0, 0}, 0.1f}, {{-1, -1, -1}, 4.0f}, {{9, 9, 9}, 1.0f}};
    for (const auto& dent : dents) d.dents.push_back(kx::Dent{dent.at, glm::vec3(0, -1, 0), 0.2f, dent.radius});
    damage.ApplyDents(scene, e);
    const kx::DentedMesh& m = d.meshes[0];
    for (std::size_t i = 0; i < m.rest.size(); ++i) {
        glm::vec3 push(0.0f);
        for (const kx::Dent& dent : d.dents) {
            const float dist = glm::distance(dent.point, m.rest[i].position);
            // The push falls with the square of the remaining distance: halfway out it is 0.5 x
            // 0.5 x 0.2 = 0.05, and at the rim it is 0. Distances are taken from the rest
            // position, so the order of the dents doesn't change the result.
            if (dist < dent.radius) push += (1.0f - dist / dent.radius) * (1.0f - dist / dent.radius) * dent.depth * dent.direction;
        }
        EXPECT_NEAR(glm::distance(m.mesh->vertices[i].position, m.rest[i].position + push), 0.0f, 1e-5f) << i;
    }
}

} // namespace
