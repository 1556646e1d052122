// A vehicle's own parts by name: the lamp names and levels, the lamps' search (once), their
// rewrites only when the lights or brakes change, the backward spot, the steering part's search,
// turn and rim.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/VehicleParts.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"

namespace kx {
namespace {

// Position and rotation are relative to the parent, and a null parent makes a root. World matrices
// don't follow until UpdateWorldTransforms runs.
entt::entity Node(Scene& scene, const std::string& name, entt::entity parent, glm::vec3 at = glm::vec3(0.0f),
                  glm::quat rotation = glm::quat(1, 0, 0, 0)) {
    Transform t;
    t.position = at;
    t.rotation = rotation;
    const entt::entity e = scene.CreateEntity(name, t);
    if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

// A mesh of rings in the XZ plane, one vertex ring per radius.
std::shared_ptr<Mesh> Rings(std::initializer_list<float> radii) {
    GlRendererActive = false;   // a mesh without OpenGL objects
    std::vector<Vertex> vertices;
    for (float r : radii)
        for (int i = 0; i < 12; ++i) {
            Vertex v;
            const float a = 6.2831853f * static_cast<float>(i) / 12.0f;
            // Every other vertex is raised by 1 cm, so the mesh has some height but stays thinnest
            // along Y, the axis a wheel turns about.
            v.position = {r * std::cos(a), 0.01f * static_cast<float>(i % 2), r * std::sin(a)};
            vertices.push_back(v);
        }
    std::vector<uint32_t> indices;
    // The one triangle needs three vertices; an empty list of radii gives a mesh with no indices,
    // so none points past the end.
    if (vertices.size() >= 3) indices = {0, 1, 2};
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// A quaternion and its negative are the same rotation, hence the absolute value of the dot
// product.
bool Same(const glm::quat& a, const glm::quat& b) { return std::abs(glm::dot(a, b)) > 1.0f - 1e-5f; }

class VehicleParts : public ::testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        // The car stands off the origin and turned by 90 degrees, so that a rotation taken in the
        // wrong space gives a different result.
        car = Node(scene, "Car", entt::null, {5, 0, 0}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
        scene.registry.emplace<Vehicle>(car);
    }
    // Looked up at each call, because a test may replace the whole scene and the component with
    // it.
    Vehicle& V() { return scene.registry.get<Vehicle>(car); }
    // A lamp under `parent` with a light and a mesh whose material glows.
    entt::entity Lamp(const std::string& name, entt::entity parent, LightKind kind, bool shadows, float intensity) {
        const entt::entity e = Node(scene, name, parent, {0, 0.5f, 2});
        Light light;
        light.kind = kind;
        light.cast_shadows = shadows;
        light.intensity = intensity;
        scene.registry.emplace<Light>(e, light);
        MeshRenderer renderer;
        renderer.parts.push_back({Rings({0.1f}), glow});
        // A part without a material, which the lamp code has to pass over.
        renderer.parts.push_back({Rings({0.1f}), nullptr});
        // The level of detail shares the material too, so it has to be dimmed along with the main
        // parts.
        renderer.lods.push_back({{{Rings({0.1f}), glow}}, 0.1f});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }
    float Intensity(entt::entity e) { return scene.registry.get<Light>(e).intensity; }
    glm::vec3 Glow(entt::entity e, bool lod = false) {
        const MeshRenderer& r = scene.registry.get<MeshRenderer>(e);
        return (lod ? r.lods[0].parts[0] : r.parts[0]).material->emissive;
    }
    // World matrices come first, as a frame would have them. The lamp update can turn a lamp, so a
    // test that reads world rotations afterwards has to update them again.
    void Frame() {
        scene.UpdateWorldTransforms();
        UpdateVehicleLamps(scene);
    }

    Scene scene;
    entt::entity car{entt::null};
    // One material shared by the lamps of a test, so a lamp that wrote to it directly would change
    // the others and show up in the checks.
    std::shared_ptr<Material> glow = [] {
        auto m = std::make_shared<Material>();
        m->emissive = glm::vec3(2.0f, 1.0f, 0.5f);
        return m;
    }();
};

TEST(VehiclePartNames, LampsTakeTheWordFirstAndSteeringPartsAnywhere) {
    struct Case {
        const char* name;
        int32_t lamp;
        float ratio;
    };
    // Case, spaces, dots, dashes and underscores don't matter. A lamp word has to start the name,
    // so "front headlight" is none (-1), while a steering word may stand anywhere. With both words
    // present steering wins: "HANDLEBAR steering" has ratio 4 and not 1; a ratio of 0 means no
    // steering part.
    const Case cases[] = {
        {"Head_Light.L", VehicleLamp::kHead, 0}, {"head light", VehicleLamp::kHead, 0},
        {"HEADLIGHT-2", VehicleLamp::kHead, 0},  {"front headlight", -1, 0},
        {"TailLight", VehicleLamp::kTail, 0},    {"tail_light_R", VehicleLamp::kTail, 0},
        {"Brake-Light", VehicleLamp::kBrake, 0}, {"Headlamp", -1, 0},
        {"brake", -1, 0},                        {"SteeringWheel", -1, 4},
        {"Car steering column", -1, 4},          {"Handlebars", -1, 1},
        {"HANDLEBAR steering", -1, 4},           {"Steer", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LampKindOfName(c.name), c.lamp);
        EXPECT_EQ(SteeringRatioOfName(c.name), c.ratio);
    }
}

TEST(VehiclePartNames, LampLevelsFollowTheLightsAndTheBrakes) {
    struct Case {
        int32_t code;   // braking x 2 + lights on
        float head, tail, brake;
    };
    // A tail lamp glows at a quarter with the lights and fully when braking, so in code 3 the
    // brake wins. Head lamps ignore the brakes and brake lamps ignore the lights.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 1, 0.25f, 0}, Case{2, 0, 1, 1}, Case{3, 1, 1, 1}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(LampLevel(VehicleLamp::kHead, c.code), c.head);
        EXPECT_EQ(LampLevel(VehicleLamp::kTail, c.code), c.tail);
        EXPECT_EQ(LampLevel(VehicleLamp::kBrake, c.code), c.brake);
    }
}

TEST_F(VehicleParts, LampsLightWithTheSwitchAndTheBrakesWithOwnMaterials) {
    // The tilted body stands between the car and the tail lamp, so facing backwards along the car
    // means undoing this rotation in the lamp's own.
    const entt::entity body = Node(scene, "Body", car, {0, 0.3f, 0}, glm::angleAxis(0.4f, glm::vec3(1, 0, 0)));
    const entt::entity head = Lamp("Head_Light.L", car, LightKind::Spot, true, 50.0f);
    const entt::entity tail = Lamp("TailLight", body, LightKind::Point, false, 10.0f);
    const entt::entity brake = Lamp("Brake-Light", car, LightKind::Point, true, 8.0f);
    const entt::entity other = Node(scene, "Other", entt::null);
    Lamp("HeadLight", other, LightKind::Spot, true, 1.0f);   // below no vehicle
    Frame();
    ASSERT_EQ(V().lamps.size(), 3u);
    // The first frame searches and applies code 0, lights off and no braking, so the state holds 0
    // from here on.
    EXPECT_EQ(V().lamp_state, 0.0f);

    // The lamps own their materials now; the level's shared one is untouched.
    EXPECT_NE(scene.registry.get<MeshRenderer>(head).parts[0].material, glow);
    EXPECT_EQ(glow->emissive, glm::vec3(2.0f, 1.0f, 0.5f));
    // Only the tail lamp's shadowless point light became a wide spot facing backwards.
    const Light& tail_light = scene.registry.get<Light>(tail);
    EXPECT_EQ(tail_light.kind, LightKind::Spot);
    EXPECT_FLOAT_EQ(tail_light.inner_cone, glm::radians(55.0f));
    EXPECT_FLOAT_EQ(tail_light.outer_cone, glm::radians(80.0f));
    EXPECT_EQ(scene.registry.get<Light>(brake).kind, LightKind::Point);
    // The frame turned the tail lamp after the world matrices were made, so they are updated again
    // before its world rotation is read.
    scene.UpdateWorldTransforms();
    const glm::quat backwards = scene.WorldRotation(car) * glm::angleAxis(3.14159265f, glm::vec3(0, 1, 0));
    EXPECT_TRUE(Same(scene.WorldRotation(tail), backwards));

    struct Step {
        bool lights;
        float brake, handbrake;
        float head, tail, brake_lamp;   // levels
    };
    // Either brake alone is enough, past its threshold: a pedal at 0.04 doesn't count, a handbrake
    // at 0.6 does and one at 0.4 doesn't. The last step returns to code 0, to show that the lamps
    // go dark again.
    const Step steps[] = {
        {false, 0, 0, 0, 0, 0},        {true, 0, 0, 1, 0.25f, 0},   {true, 1, 0, 1, 1, 1},
        {false, 0.04f, 0.6f, 0, 1, 1}, {false, 0.04f, 0.4f, 0, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.lights << " " << s.brake << " " << s.handbrake);
        V().lights_on = s.lights;
        V().brake_input = s.brake;
        V().handbrake_input = s.handbrake;
        Frame();
        EXPECT_FLOAT_EQ(Intensity(head), 50.0f * s.head);
        // The level scales the intensity the lamp had when it was found, not the current one: 10 *
        // 0.25 = 2.5 with the lights on, then 10 again when braking.
        EXPECT_FLOAT_EQ(Intensity(tail), 10.0f * s.tail);
        EXPECT_FLOAT_EQ(Intensity(brake), 8.0f * s.brake_lamp);
        EXPECT_EQ(Glow(head), glm::vec3(2.0f, 1.0f, 0.5f) * s.head);
        EXPECT_EQ(Glow(tail, true), glm::vec3(2.0f, 1.0f, 0.5f) * s.tail) << "the levels of detail glow too";
    }
}

TEST_F(VehicleParts, ScriptsChangesToALampStayUntilTheCodeChanges) {
    const entt::entity head = Lamp("HeadLight", car, LightKind::Spot, true, 50.0f);
    V().lights_on = true;
    Frame();
    ASSERT_FLOAT_EQ(Intensity(head), 50.0f);
    // Written while the code stays at 1. The two frames that follow find nothing changed and leave
    // the lamp alone.
    scene.registry.get<Light>(head).intensity = 7.0f;
    scene.registry.get<MeshRenderer>(head).parts[0].material->emissive = glm::vec3(0, 9, 0);
    Frame();
    Frame();
    EXPECT_FLOAT_EQ(Intensity(head), 7.0f);
    EXPECT_EQ(Glow(head), glm::vec3(0, 9, 0));
    // The code goes from 1 to 0 and back, and each change rewrites the lamp, which ends the
    // script's values.
    V().lights_on = false;
    Frame();
    EXPECT_FLOAT_EQ(Intensity(head), 0.0f);
    V().lights_on = true;
    Frame();
    EXPECT_FLOAT_EQ(Intensity(head), 50.0f) << "the remembered intensity, not the script's";
}

TEST_F(VehicleParts, AVehicleWithoutLampsIsSearchedOnceUntilItsPartsChange) {
    // A search that finds nothing still sets the state to 0, so vehicles without lamps cost no
    // search in later frames.
    Frame();
    EXPECT_EQ(V().lamp_state, 0.0f);
    EXPECT_TRUE(V().lamps.empty());
    const entt::entity late = Lamp("HeadLight", car, LightKind::Spot, true, 50.0f);
    V().lights_on = true;
    Frame();
    EXPECT_TRUE(V().lamps.empty()) << "not searched again";
    // The late lamp isn't listed, so nothing scales it and it keeps the intensity it was made
    // with.
    EXPECT_FLOAT_EQ(Intensity(late), 50.0f);
    // A reparenting asks for a new search: the late lamp joins, the listed ones aren't doubled.
    V().lamp_state = -1.0f;
    Frame();
    ASSERT_EQ(V().lamps.size(), 1u);
    // A search with the lamp already listed must neither add it twice nor lose the intensity
    // remembered for it.
    V().lamp_state = -1.0f;
    Frame();
    EXPECT_EQ(V().lamps.size(), 1u);
    EXPECT_FLOAT_EQ(Intensity(late), 50.0f);
}

TEST_F(VehicleParts, TheFirstSteeringPartBelowIsFoundOnceAndTurnsByItsRatio) {
    struct Case {
        const char* name;
        float ratio;
    };
    for (const Case& c : {Case{"SteeringWheel", 4.0f}, Case{"Handlebar", 1.0f}}) {
        SCOPED_TRACE(c.name);
        Scene fresh;
        scene = std::move(fresh);
        // The old car handle belongs to the replaced scene, so the set-up runs again to make a new
        // car for each case.
        SetUp();
        // The name fits but there is no vehicle above it, so the search must not pick it.
        Node(scene, "Steering of no car", entt::null);
        const glm::quat rest = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
        // Puts the steering part two levels below the car, so looking at direct children alone
        // wouldn't find it.
        const entt::entity dash = Node(scene, "Dash", car);
        const entt::entity part = Node(scene, c.name, dash, {0, 0.8f, -0.4f}, rest);
        PhysicsWorld physics;
        scene.UpdateWorldTransforms();
        EXPECT_TRUE(UpdateSteeringParts(scene, physics));
        EXPECT_TRUE(V().steering_searched);
        ASSERT_EQ(V().steering_part, part);
        EXPECT_EQ(V().steering_ratio, c.ratio);
        EXPECT_TRUE(Same(scene.registry.get<Transform>(part).rotation, rest)) << "no steering: at rest";

        EXPECT_TRUE(TurnSteeringPart(scene, V(), 0.1f));
        // The turn is applied after the rest rotation, about the part's own Y axis, so a tilted
        // wheel turns in its own plane. At 0.1 rad the wheel turns by 0.4 and the handlebar by
        // 0.1.
        const glm::quat turned = rest * glm::angleAxis(0.1f * c.ratio, glm::vec3(0, 1, 0));
        EXPECT_TRUE(Same(scene.registry.get<Transform>(part).rotation, turned));
        // A part added later is not looked for; a part that goes turns nothing.
        Node(scene, "Steering2", car);
        UpdateSteeringParts(scene, physics);
        EXPECT_EQ(V().steering_part, part);
        // The vehicle still holds the handle of the destroyed part, so the update has to notice
        // that it is no longer valid and report that nothing was turned.
        scene.registry.destroy(part);
        EXPECT_FALSE(UpdateSteeringParts(scene, physics));
    }
}

TEST(SteeringRims, TheRimIsMeasuredAndItsTubeKeptToSixMillimetresToFourCentimetres) {
    struct Case {
        const char* what;
        std::initializer_list<float> radii;
        float scale;
        float radius, tube;
    };
    // The radius is 0.93 of the outermost ring: 0.2 gives 0.186. The tube is half the distance to
    // the inside edge, (0.2 - 0.18) / 2 = 0.01. A ring at 0.1 is too far in to be that edge, so
    // the least tube of 0.006 is used. Scaled by 10, half of 0.25 is 0.125, held to 0.04.
    const Case cases[] = {
        {"a rim 2 cm thick", {0.2f, 0.18f, 0.05f}, 1.0f, 0.186f, 0.01f},
        {"a flat ring: the thinnest tube", {0.2f}, 1.0f, 0.186f, 0.006f},
        {"a hub but no inside edge", {0.2f, 0.1f}, 1.0f, 0.186f, 0.006f},
        {"scaled up: the thickest tube", {0.2f, 0.175f}, 10.0f, 1.86f, 0.04f},
        {"no vertices: no rim", {}, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        const entt::entity car = Node(scene, "Car", entt::null);
        scene.registry.emplace<Vehicle>(car);
        const entt::entity wheel = Node(scene, "SteeringWheel", car);
        // The scale belongs to the node and not to the mesh, so the rim comes out scaled only if
        // the measuring applies the node's transform.
        scene.registry.get<Transform>(wheel).scale = glm::vec3(c.scale);
        MeshRenderer renderer;
        renderer.parts.push_back({Rings(c.radii), nullptr});
        scene.registry.emplace<MeshRenderer>(wheel, std::move(renderer));
        // Has to run before the measuring, or the scale set above wouldn't be in the world
        // matrices yet.
        scene.UpdateWorldTransforms();
        const SteeringRim rim = MeasureSteeringRim(scene, wheel);
        EXPECT_NEAR(rim.radius, c.radius, 1e-4f);
        EXPECT_NEAR(rim.tube, c.tube, 1e-4f);
        // The search writes the rim into the vehicle, or leaves the default wheel.
        PhysicsWorld physics;
        UpdateSteeringParts(scene, physics);
        EXPECT_NEAR(scene.registry.get<Vehicle>(car).wheel_radius, c.radius, 1e-4f);
        EXPECT_NEAR(scene.registry.get<Vehicle>(car).wheel_tube, c.tube, 1e-4f);
    }
}

} // namespace
} // namespace kx
