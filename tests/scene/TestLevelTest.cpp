// The built-in test level.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

// Builds the test level in a scene that already holds an entity, then checks the result in passes
// over the registry: names and counts, physics bodies, heights and the ramp's lean, and last the
// lights. The later passes rest on the first, which shows that no named entity has a parent, so a
// Transform can be read as a world pose.
TEST(TestLevel, StandsWithItsPieces) {
    kx::GlRendererActive = false;  // no OpenGL context in unit tests
    kx::Scene scene;
    // Made before the build, so that its absence afterwards shows that the build replaces the
    // scene's contents instead of adding to them.
    scene.CreateEntity("FromTheOldLevel");
    scene.BuildTestLevel();
    EXPECT_EQ(scene.title, "Built-in test level");
    EXPECT_EQ(scene.FindEntity("FromTheOldLevel"), entt::null);

    std::map<std::string, int> counts;
    size_t total = 0;
    for (entt::entity e : scene.registry.view<kx::NameComponent>()) {
        ++counts[scene.registry.get<kx::NameComponent>(e).name];
        ++total;
        EXPECT_FALSE(scene.registry.all_of<kx::Parent>(e));
    }
    EXPECT_EQ(total, 43u);
    const std::map<std::string, int> expected = {
        {"Floor", 1}, {"Wall_N", 1}, {"Wall_S", 1}, {"Wall_E", 1}, {"Wall_W", 1}, {"Stair", 10},
        {"Platform", 1}, {"Ramp", 1}, {"Pillar", 6}, {"Crate", 10}, {"Ball", 5}, {"Sun", 1},
        {"Lamp", 3}, {"PlayerStart", 1},
    };
    EXPECT_EQ(counts, expected);
    EXPECT_TRUE(scene.registry.all_of<kx::PlayerStart>(scene.FindEntity("PlayerStart")));

    for (entt::entity e : scene.registry.view<kx::PhysicsBody>()) {
        const std::string& name = scene.registry.get<kx::NameComponent>(e).name;
        const kx::PhysicsBody& body = scene.registry.get<kx::PhysicsBody>(e);
        SCOPED_TRACE(name);
        if (name == "Crate") {
            EXPECT_EQ(body.motion, kx::BodyMotion::Dynamic);
            EXPECT_EQ(body.shape, kx::BodyShape::Box);
            EXPECT_FLOAT_EQ(body.mass, 50.0f);
        } else if (name == "Ball") {
            EXPECT_EQ(body.motion, kx::BodyMotion::Dynamic);
            EXPECT_EQ(body.shape, kx::BodyShape::Sphere);
            EXPECT_FLOAT_EQ(body.mass, 10.0f);
            EXPECT_FLOAT_EQ(body.restitution, 0.5f);
            // Even balls blue, odd ones metal: the ball's x tells its index.
            const int i = static_cast<int>(std::lround((scene.registry.get<kx::Transform>(e).position.x + 2.0f) / 1.2f));
            const auto& material = *scene.registry.get<kx::MeshRenderer>(e).parts.at(0).material;
            // Balls stand 1.2 apart from x = -2: one at x = 0.4 gives (0.4 + 2) / 1.2 = 2, even,
            // so not metallic. The index is rounded because a quotient just under 2 would be cut
            // to 1 and flip the expected value.
            EXPECT_FLOAT_EQ(material.metallic, i % 2 == 0 ? 0.0f : 1.0f);
        } else {
            EXPECT_EQ(body.motion, kx::BodyMotion::Static);
            EXPECT_EQ(body.shape, kx::BodyShape::Mesh);
        }
    }

    // The tenth stair's top and the platform's top are both at y = 2, and the ramp leans.
    float stairTop = 0.0f;
    for (entt::entity e : scene.registry.view<kx::NameComponent>())
        if (scene.registry.get<kx::NameComponent>(e).name == "Stair") {
            const auto& mesh = *scene.registry.get<kx::MeshRenderer>(e).parts.at(0).mesh;
            float top = -1e9f;
            for (const auto& v : mesh.vertices) top = std::max(top, v.position.y);
            // Adding position.y alone gives the height only for a stair that is neither turned nor
            // scaled.
            stairTop = std::max(stairTop, top + scene.registry.get<kx::Transform>(e).position.y);
        }
    EXPECT_NEAR(stairTop, 2.0f, 1e-5f);
    auto platform = scene.FindEntity("Platform");
    // The top is taken as 1 above the platform's position, so position.y has to be 1.
    EXPECT_NEAR(scene.registry.get<kx::Transform>(platform).position.y + 1.0f, 2.0f, 1e-6f);
    // A quaternion that turns about X holds the sine of half the angle in x. 0.139626339 rad is 8
    // degrees, so the ramp is turned by -16 degrees.
    EXPECT_NEAR(scene.registry.get<kx::Transform>(scene.FindEntity("Ramp")).rotation.x, std::sin(-0.139626339f), 1e-6f);

    size_t sun = 0, point = 0;
    for (entt::entity e : scene.registry.view<kx::Light>()) {
        const kx::Light& light = scene.registry.get<kx::Light>(e);
        if (light.kind == kx::LightKind::Sun) {
            ++sun;
            EXPECT_FLOAT_EQ(light.intensity, 4.0f);
            // The sun's local +Z points along normalise(0.45, 0.8, 0.35).
            const glm::vec3 z = scene.registry.get<kx::Transform>(e).rotation * glm::vec3(0, 0, 1);
            // The dot product of two unit vectors reaches 1 only when they point the same way. A
            // roll about the light's own axis wouldn't show here.
            EXPECT_NEAR(glm::dot(z, glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f))), 1.0f, 1e-5f);
        } else {
            ++point;
            EXPECT_EQ(light.kind, kx::LightKind::Point);
            EXPECT_FLOAT_EQ(light.intensity, 400.0f);
            EXPECT_FLOAT_EQ(light.range, 20.0f);
        }
    }
    EXPECT_EQ(sun, 1u);
    EXPECT_EQ(point, 3u);
}

} // namespace
