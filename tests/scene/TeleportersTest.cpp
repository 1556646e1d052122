// Where a teleport takes something: headings on the ground plane and the destination of an
// object or a trigger volume.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "scene/Teleporters.h"

using namespace kx;

TEST(Teleporters, HeadingsComeFromTheFlatAxisOfARotation) {
    const glm::vec3 x(1.0f, 0.0f, 0.0f), y(0.0f, 1.0f, 0.0f);
    struct Case {
        glm::quat rotation;
        std::optional<float> heading;
    };
    const Case cases[] = {
        {glm::quat(1.0f, 0.0f, 0.0f, 0.0f), -90.0f},                      // -Z
        {glm::angleAxis(glm::radians(-90.0f), y), 0.0f},                   // -Z turned onto +X
        // -Z vertical and +Y on the ground plane: the heading is +Y's.
        {glm::angleAxis(glm::radians(90.0f), x), 90.0f},
        {glm::angleAxis(glm::radians(-90.0f), x), -90.0f},
    };
    for (const Case& c : cases) {
        const std::optional<float> got = HeadingOf(c.rotation);
        ASSERT_TRUE(got.has_value());
        EXPECT_NEAR(*got, *c.heading, 1e-3f);
    }
    EXPECT_FALSE(YawOf(glm::vec3(0.0f, 1.0f, 0.0005f)).has_value());
    EXPECT_NEAR(*YawOf(glm::vec3(0.0f, 5.0f, 2.0f)), 90.0f, 1e-4f);
}

TEST(Teleporters, ThingsArriveOnTheFloorOfATriggerVolume) {
    Scene scene;
    Transform t;
    t.position = glm::vec3(2.0f, 3.0f, 4.0f);
    const entt::entity zone = scene.CreateEntity("Zone", t);
    const entt::entity mark = scene.CreateEntity("Mark", t);
    PhysicsBody trigger;
    trigger.motion = BodyMotion::Trigger;
    scene.registry.emplace<PhysicsBody>(zone, trigger);
    scene.registry.emplace<PhysicsBody>(mark, PhysicsBody{});
    scene.UpdateWorldTransforms();
    Teleporters teleporters;
    teleporters.Bind(scene, [](entt::entity, glm::vec3& lo, glm::vec3& hi) {
        lo = glm::vec3(1.0f, 2.0f, 3.0f);
        hi = glm::vec3(3.0f, 6.0f, 7.0f);
        return true;
    });
    EXPECT_EQ(teleporters.DestinationOf(zone).position, glm::vec3(2.0f, 2.0f, 5.0f));
    EXPECT_EQ(teleporters.DestinationOf(mark).position, t.position);   // a solid body: its origin
    // Nothing moves until the teleporters' own update lands.
    EXPECT_FALSE(teleporters.Teleport(mark, teleporters.DestinationOf(zone), entt::null, true, 0.0f));
}
