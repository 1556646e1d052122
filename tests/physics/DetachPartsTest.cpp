// Detachable parts: hinged first, then knocked off with their own body, mass and fly-off speed;
// hinged parts pass hits to their owner; broken hinges and lost wheels.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PhysicsScene.h"
#include "physics/Damage.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Vehicles.h"

namespace physics_test {
namespace {

using kx::BodyMotion;
using kx::BodyShape;
using kx::DamagePart;

// Drives the damage code against a car with one door and checks when the door starts to hinge,
// when it comes off and which components it carries afterwards. MakeCar builds and registers both
// entities, so a test that uses Hit or Part calls it first. The outcome of a hit is read in three
// places: the JSON that Hit returns, the event calls gathered by this recorder, and the components
// left on the door and the car.
class Recorded final : public kx::DamageEvents {
public:
    // The JSON is copied into the list, because the reference is only good for the duration of the
    // call.
    void Damaged(entt::entity object, const nlohmann::json& state) override { damaged.push_back({object, state}); }
    void PartLost(entt::entity object, const nlohmann::json& info) override { lost.push_back({object, info}); }
    std::vector<std::pair<entt::entity, nlohmann::json>> damaged, lost;
};

class DetachParts : public PhysicsScene {
protected:
    // A 1,000 kg car with a body at the origin and a door of half size `door_half` on its +x side.
    void MakeCar(bool body, glm::vec3 door_half = glm::vec3(0.05f, 0.5f, 0.6f), kx::DetachableSettings settings = {}) {
        // Without a body the car is a bare entity with no mesh of its own, which
        // PartBoundsAreTheBoxOfItsOwnMeshes relies on.
        car = body ? Box("Car", glm::vec3(0.0f), glm::vec3(1.0f, 0.5f, 2.0f), BodyMotion::Dynamic, BodyShape::Box, 1000.0f)
                   : scene.CreateEntity("Car");
        damage.MakeDamageable(scene, car, {});
        kx::Transform t;
        // The car's side is at x = 1, so a door of half width 0.05 centred at 1.05 lies flush
        // against it, from 1.0 to 1.1. The position is relative to the parent, but the car sits at
        // the origin, so it is the world position too.
        t.position = glm::vec3(1.05f, 0.0f, 0.0f);
        door = scene.CreateEntity("Door", t);
        scene.registry.emplace<kx::Parent>(door, kx::Parent{car});
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(door_half, 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(door, std::move(renderer));
        damage.MakeDetachable(scene, door, settings);
        Build();
    }
    // The hit goes to the root of the entity, not to the entity itself, so hitting the door is a
    // hit on the car at a point near the door. The "parts" entry of the result lists pairs of part
    // name and what happened to it.
    nlohmann::json Hit(entt::entity e, glm::vec3 point, float strength) {
        nlohmann::json result;
        damage.HitObject(scene, &physics, &events, damage.RootOf(scene, e), point, strength, 0.0f, now, result);
        return result;
    }
    DamagePart& Part() { return scene.registry.get<DamagePart>(door); }

    kx::Damage damage;
    Recorded events;
    entt::entity car{entt::null}, door{entt::null};
    // Tests pass this same time to every call and never advance it, so expected times can be
    // written as now plus a duration.
    float now = 10.0f;
};

TEST_F(DetachParts, ADoorHingesAtItsStrengthAndComesOffAtTheNextHit) {
    // The door hinges once the hits on it add up to 400: the first 250 leaves it alone, the second
    // makes 500. The third value, 250, comes back below as the break force of the hinge joint.
    MakeCar(true, glm::vec3(0.05f, 0.5f, 0.6f), {400.0f, true, 250.0f, 0.0f});
    const glm::vec3 near_door(1.3f, 0.0f, 0.0f);  // outside its box, within the 0.4 grown one
    EXPECT_EQ(Hit(door, near_door, 250.0f)["parts"], nlohmann::json::array());
    EXPECT_FALSE(Part().hinged);
    EXPECT_EQ(Hit(door, near_door, 250.0f)["parts"], nlohmann::json::parse(R"([["Door", "hinge"]])"));
    ASSERT_TRUE(Part().hinged);
    EXPECT_FALSE(Part().lost);
    EXPECT_EQ(Part().owner, car);
    EXPECT_FALSE(scene.registry.all_of<kx::Parent>(door));  // a body of its own, in the world
    EXPECT_TRUE(physics.HasBody(door));
    const kx::Joint* joint = scene.registry.try_get<kx::Joint>(Part().hinge_joint);
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(Part().hinge_joint).name, "Door hinge");
    EXPECT_EQ(joint->kind, kx::JointKind::Hinge);
    EXPECT_EQ(joint->body_a, door);
    EXPECT_EQ(joint->body_b, car);
    EXPECT_TRUE(joint->has_ang_limits);
    EXPECT_FLOAT_EQ(joint->ang_max, 110.0f);
    EXPECT_FLOAT_EQ(joint->break_force, 250.0f);
    EXPECT_NEAR(std::fabs(joint->axis.y), 1.0f, 1e-5f);  // the door's own y axis
    // Hinging is not a loss: no PartLost call is made until the door leaves the car.
    EXPECT_TRUE(events.lost.empty());
    // Hinged, any hit inside its grown box knocks it off.
    EXPECT_EQ(Hit(door, glm::vec3(glm::vec3(scene.WorldMatrix(door)[3])), 1.0f)["parts"],
              nlohmann::json::parse(R"([["Door", "lost"]])"));
    EXPECT_TRUE(Part().lost);
    ASSERT_EQ(events.lost.size(), 1u);
    EXPECT_EQ(events.lost[0].first, car);
    EXPECT_EQ(events.lost[0].second, nlohmann::json::parse(R"({"part": "Door"})"));
    EXPECT_EQ(scene.registry.get<kx::Damageable>(car).parts_lost, 1);
    EXPECT_TRUE(joint->broken);
}

TEST_F(DetachParts, AHingedPartPassesItsHitsToItsOwner) {
    MakeCar(true, glm::vec3(0.05f, 0.5f, 0.6f), {400.0f, true, 250.0f, 0.0f});
    // Detaching directly, with a strength of 0, gets the door onto its hinge without any earlier
    // hits.
    ASSERT_TRUE(damage.DetachPart(scene, &physics, &events, door, glm::vec3(0.0f), 0.0f, now));
    ASSERT_TRUE(Part().hinged);
    EXPECT_EQ(damage.RootOf(scene, door), car);
    // The door is named as the target, yet the dent and the lost health land on the car, since
    // RootOf leads from a hinged part to its owner even though the Parent link is gone.
    damage.ApplyHit(scene, &physics, &events, door, glm::vec3(5.0f, 0.0f, 0.0f), 27000.0f, 0.0f, now);
    EXPECT_EQ(scene.registry.get<kx::Damageable>(car).dents.size(), 1u);
    EXPECT_NEAR(scene.registry.get<kx::Damageable>(car).health, 0.0f, 1e-5f);
    EXPECT_FALSE(Part().lost);  // the hit was far from the door
}

// The expected masses fit 400 kg per cubic metre of the box, held between 3 and 150 kg. Half sizes
// of 0.25 give 0.125 cubic metres and 50 kg; 0.05 gives 0.4 kg, raised to 3; the large box has 2
// cubic metres, so 800 kg is cut to 150.
TEST_F(DetachParts, AKnockedOffPartsMassFollowsItsBox) {
    struct Case {
        glm::vec3 half;
        float mass;
    } cases[] = {{glm::vec3(0.05f), 3.0f}, {glm::vec3(1.0f, 0.5f, 0.5f), 150.0f}, {glm::vec3(0.25f), 50.0f}};
    for (const Case& c : cases) {
        kx::Scene local;
        kx::Damage d;
        const entt::entity owner = local.CreateEntity("Owner");
        d.MakeDamageable(local, owner, {});
        const entt::entity part = local.CreateEntity("Part");
        local.registry.emplace<kx::Parent>(part, kx::Parent{owner});
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(c.half, 1.0f), nullptr});
        local.registry.emplace<kx::MeshRenderer>(part, std::move(renderer));
        // There is no physics world in this case, so the world matrices are brought up to date by
        // hand before the part is detached.
        local.UpdateWorldTransforms();
        // The owner has no body: the part comes off at once, even with a hinge asked.
        ASSERT_TRUE(d.DetachPart(local, nullptr, nullptr, part, glm::vec3(0.0f), 0.0f, now));
        EXPECT_TRUE(local.registry.get<DamagePart>(part).lost);
        const kx::PhysicsBody& body = local.registry.get<kx::PhysicsBody>(part);
        EXPECT_NEAR(body.mass, c.mass, 1e-3f);
        EXPECT_EQ(body.motion, BodyMotion::Dynamic);
        EXPECT_EQ(body.shape, BodyShape::Convex);
        EXPECT_TRUE(body.shrink);
        EXPECT_FLOAT_EQ(body.friction, 0.7f);
        EXPECT_FALSE(d.DetachPart(local, nullptr, nullptr, part, glm::vec3(0.0f), 100.0f, now));  // once
    }
}

TEST_F(DetachParts, AKnockedOffPartFliesOffWithTheCarAndFadesAfterItsLife) {
    // Without a hinge the door comes off in one go.
    MakeCar(true, glm::vec3(0.05f), {400.0f, false, 250.0f, 5.0f});  // 3 kg
    SetVelocity(car, glm::vec3(0.0f, 0.0f, 4.0f));
    // From straight below-left of the door: pushed along +x.
    const glm::vec3 door_at(scene.WorldMatrix(door)[3]);
    // The hit point is 2 m to the -x side at the door's own height, so the push has no sideways
    // part, and the 4 m/s along z can only come from the car.
    ASSERT_TRUE(damage.DetachPart(scene, &physics, &events, door, door_at - glm::vec3(2.0f, 0.0f, 0.0f), 1000.0f, now));
    const glm::vec3 v = physics.GetVelocity(door);
    EXPECT_NEAR(v.x, 12.0f, 1e-3f);  // 1,000 / 3 × 0.15 = 50, at most 12
    EXPECT_NEAR(v.y, 1.5f, 1e-3f);
    EXPECT_NEAR(v.z, 4.0f, 1e-3f);
    const kx::BreakablePiece& loose = scene.registry.get<kx::BreakablePiece>(door);
    EXPECT_FLOAT_EQ(loose.despawn_time, now + 5.0f);
    EXPECT_FLOAT_EQ(loose.break_time, now);
    EXPECT_EQ(loose.parent, entt::entity{entt::null});
}

TEST_F(DetachParts, ABrokenHingeCountsAsLostInTheSameFramesPass) {
    MakeCar(true, glm::vec3(0.05f, 0.5f, 0.6f), {400.0f, true, 250.0f, 0.0f});
    ASSERT_TRUE(damage.DetachPart(scene, &physics, &events, door, glm::vec3(0.0f), 0.0f, now));
    damage.Update(scene, &physics, &events, {}, now);
    EXPECT_FALSE(Part().lost);
    // Sets the flag by hand in place of a hinge that gave way under load. The Update before it
    // shows that an intact hinge leaves the part alone.
    scene.registry.get<kx::Joint>(Part().hinge_joint).broken = true;
    damage.Update(scene, &physics, &events, {}, now);
    EXPECT_TRUE(Part().lost);
    ASSERT_EQ(events.lost.size(), 1u);
    EXPECT_EQ(events.lost[0].first, car);
    EXPECT_EQ(scene.registry.get<kx::Damageable>(car).parts_lost, 1);
}

TEST_F(DetachParts, AWheelLeavesItsVehicle) {
    MakeCar(true);
    scene.registry.emplace<kx::Vehicle>(car);
    scene.registry.emplace<kx::Wheel>(door);
    ASSERT_TRUE(damage.DetachPart(scene, &physics, &events, door, glm::vec3(0.0f), 200.0f, now));
    EXPECT_FALSE(scene.registry.all_of<kx::Wheel>(door));
    EXPECT_TRUE(Part().lost);
}

TEST_F(DetachParts, PartBoundsAreTheBoxOfItsOwnMeshes) {
    MakeCar(false, glm::vec3(0.1f, 0.2f, 0.3f));
    // Both corners start at 7, outside the box, so the bounds must be written afresh: merely
    // growing the given values would leave hi at 7.
    glm::vec3 lo(7.0f), hi(7.0f);
    ASSERT_TRUE(kx::Damage::PartBounds(scene, door, lo, hi));
    EXPECT_EQ(lo, glm::vec3(-0.1f, -0.2f, -0.3f));
    EXPECT_EQ(hi, glm::vec3(0.1f, 0.2f, 0.3f));
    glm::vec3 a(7.0f), b(7.0f);
    // The car has no mesh, and its child door's mesh doesn't count, so the call fails and leaves
    // the corner as it was.
    EXPECT_FALSE(kx::Damage::PartBounds(scene, car, a, b));
    EXPECT_EQ(a, glm::vec3(7.0f));
}

} // namespace
} // namespace physics_test
