// The level made by tests/data/make_level_keys.py loads with its vehicle, sound, reverb,
// particle, camera, joint, sprite and virtual-geometry keys. The slow test points
// KX_NODEKEYS_LEVEL at a fresh export so the same checks run against the Blender at hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scripts/VehicleScripts.h"
#include "scene/components/Render.h"
#include "scene/components/Effects.h"
#include "scene/components/Physics.h"
#include "scene/components/Cameras.h"
#include "scene/components/Audio.h"
#include "scene/components/Vehicles.h"
#include "scene/components/World.h"

namespace {

namespace fs = std::filesystem;

// Worked out during static initialization, so the variable has to be in the environment before the
// test program starts. A variable that is set but empty counts as unset and gives the level from
// the test data folder.
const std::string kLevel = [] {
    const char* fresh = std::getenv("KX_NODEKEYS_LEVEL");
    return fresh && *fresh ? std::string(fresh) : std::string(KX_TEST_DATA_DIR) + "/level_keys.glb";
}();

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Loads the level once and then looks up its objects by name. The log is part of the result, since
// some checks count messages and others print it when they fail. ASSERT guards the places where a
// later line would dereference a missing record; a failure there skips the rest of the test.
TEST(NodeKeysLevel, BlenderLevelFillsEveryRecord) {
    // A global flag, set before the load so that the whole of LoadLevel runs under it. It isn't
    // put back afterwards.
    kx::GlRendererActive = false;
    kx::Scene scene;
    ::testing::internal::CaptureStderr();
    const bool ok = kx::LoadLevel(scene, kLevel);
    // Ends the capture before the first ASSERT. An ASSERT that fails returns at once, and the
    // capture would otherwise stay open for whatever test runs next.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    auto& reg = scene.registry;
    const std::string folder = fs::path(kLevel).parent_path().string();

    // The car: a vehicle record, its built-in driver, replicated; four wheels without bodies.
    const entt::entity car = scene.FindEntity("Car");
    ASSERT_NE(car, entt::null);
    const kx::Vehicle* vehicle = reg.try_get<kx::Vehicle>(car);
    ASSERT_NE(vehicle, nullptr) << log;
    EXPECT_EQ(vehicle->kind, kx::VehicleKind::Car);
    EXPECT_TRUE(vehicle->drivable);
    EXPECT_FLOAT_EQ(vehicle->torque, 800.0f);
    EXPECT_FLOAT_EQ(vehicle->top_speed, 10.0f);  // raised to its floor
    EXPECT_NEAR(vehicle->eye.y, -0.3f, 1e-6f);   // kept in the level's axes
    EXPECT_EQ(vehicle->route.size(), 2u);
    ASSERT_NE(reg.try_get<kx::Script>(car), nullptr);
    EXPECT_EQ(reg.get<kx::Script>(car).name, "Car (vehicle.lua, built in)");
    EXPECT_EQ(reg.get<kx::Script>(car).source, kx::BuiltInDriverScript());
    ASSERT_NE(reg.try_get<kx::Replicated>(car), nullptr);
    EXPECT_EQ(reg.get<kx::Replicated>(car).source, "Car");
    ASSERT_NE(reg.try_get<kx::PhysicsBody>(car), nullptr);
    EXPECT_FLOAT_EQ(reg.get<kx::PhysicsBody>(car).mass, 1200.0f);
    for (const char* name : {"Wheel0", "Wheel1", "Wheel2", "Wheel3"}) {
        SCOPED_TRACE(name);
        const entt::entity wheel = scene.FindEntity(name);
        ASSERT_NE(wheel, entt::null);
        EXPECT_TRUE(reg.all_of<kx::Wheel>(wheel));
        EXPECT_FALSE(reg.all_of<kx::PhysicsBody>(wheel));
        // Only the body is gone; the wheel keeps its renderer and can still be drawn.
        EXPECT_TRUE(reg.all_of<kx::MeshRenderer>(wheel));
    }

    // Sounds.
    const entt::entity wind = scene.FindEntity("Wind");
    ASSERT_NE(reg.try_get<kx::SoundSource>(wind), nullptr);
    const kx::SoundSource& sound = reg.get<kx::SoundSource>(wind);
    // The path is expected relative to the level's own folder, not the working directory, so the
    // check also holds for a level that KX_NODEKEYS_LEVEL points to elsewhere. lexically_normal
    // works on the text alone and doesn't touch the disk.
    EXPECT_EQ(sound.sound, (fs::path(folder) / "sounds" / "wind.ogg").lexically_normal().string());
    EXPECT_EQ(sound.bus, "ambience");
    EXPECT_TRUE(sound.loop);
    EXPECT_FALSE(sound.spatial);
    EXPECT_NEAR(sound.volume, 0.4f, 1e-6f);
    EXPECT_FLOAT_EQ(sound.doppler, 0.0f);
    const entt::entity birds = scene.FindEntity("Birds");
    ASSERT_NE(reg.try_get<kx::SoundSource>(birds), nullptr);
    EXPECT_EQ(reg.get<kx::SoundSource>(birds).cue, "birds");
    EXPECT_EQ(reg.get<kx::SoundSource>(birds).bus, "effects");

    // The reverb zone hides its mesh and drops its static body.
    const entt::entity hall = scene.FindEntity("Hall");
    ASSERT_NE(reg.try_get<kx::ReverbZone>(hall), nullptr);
    EXPECT_EQ(reg.get<kx::ReverbZone>(hall).preset, "hall");
    EXPECT_EQ(reg.get<kx::ReverbZone>(hall).min, glm::vec3(-2, -1, -3));
    EXPECT_EQ(reg.get<kx::ReverbZone>(hall).max, glm::vec3(2, 1, 3));
    EXPECT_FLOAT_EQ(reg.get<kx::ReverbZone>(hall).blend, 1.5f);
    // The renderer stays on the entity and is only switched off, so the mesh is hidden, not
    // removed.
    ASSERT_NE(reg.try_get<kx::MeshRenderer>(hall), nullptr);
    EXPECT_FALSE(reg.get<kx::MeshRenderer>(hall).visible);
    EXPECT_FALSE(reg.all_of<kx::PhysicsBody>(hall));

    // The particle emitter.
    const entt::entity fire = scene.FindEntity("Fire");
    ASSERT_NE(reg.try_get<kx::ParticleEmitter>(fire), nullptr);
    const kx::ParticleEmitter& p = reg.get<kx::ParticleEmitter>(fire);
    EXPECT_FLOAT_EQ(p.rate, 40.0f);
    EXPECT_EQ(p.max_particles, 500);
    // A size has no direction, so all three extents are positive, whereas a position turned from
    // Blender's axes by (x, z, -y) can get a minus in z.
    EXPECT_EQ(p.box, glm::vec3(1, 3, 2));
    EXPECT_NEAR(p.color_start.y, 0.5f, 1e-6f);
    EXPECT_EQ(p.color_curve.size(), 2u);
    EXPECT_EQ(p.shape, kx::ParticleShape::Sphere);
    EXPECT_EQ(p.lit, 0);
    EXPECT_FALSE(p.fluid);
    EXPECT_EQ(p.fluid_iterations, 3);  // fluid keys are read only for a fluid

    // The camera.
    const entt::entity rail = scene.FindEntity("Rail");
    ASSERT_NE(reg.try_get<kx::VirtualCameraSource>(rail), nullptr);
    EXPECT_EQ(reg.get<kx::VirtualCameraSource>(rail).camera.body, kx::CameraBody::Dolly);
    EXPECT_EQ(reg.get<kx::VirtualCameraSource>(rail).camera.path.size(), 2u);
    // The record holds the target's name as text, not an entity.
    EXPECT_EQ(reg.get<kx::VirtualCameraSource>(rail).follow_name, "Car");

    // The misspelt joint and the missing picture are each reported once.
    EXPECT_FALSE(reg.all_of<kx::Joint>(scene.FindEntity("Gate")));
    EXPECT_EQ(Count(log, "Gate: no joint type Hinge"), 1u) << log;
    // Two signs end up without a picture, yet there is one message: the failure is reported per
    // load, not per sprite.
    EXPECT_EQ(Count(log, "Sprite image missing or unreadable: "), 1u) << log;
    for (const char* name : {"Sign0", "Sign1"}) {
        const entt::entity sign = scene.FindEntity(name);
        ASSERT_NE(reg.try_get<kx::Sprite>(sign), nullptr) << name;
        // A missing picture doesn't cost the sprite its record; the image is null and the grid is
        // still read from the keys, so code that draws sprites has to expect a null image.
        EXPECT_EQ(reg.get<kx::Sprite>(sign).image, nullptr);
        EXPECT_EQ(reg.get<kx::Sprite>(sign).grid_cols, 4);
        EXPECT_EQ(reg.get<kx::Sprite>(sign).grid_rows, 1);
    }

    // Virtual geometry: 248 triangles are clustered and logged, 247 are not.
    EXPECT_EQ(Count(log, "Virtual geometry: "), 1u) << log;
    // Taken with the line above, which allows a single such message in all, this shows that the
    // message belongs to the mesh of 248 triangles and that the smaller one logged nothing.
    EXPECT_EQ(Count(log, "Virtual geometry: 248 triangles -> "), 1u) << log;
    // Looks at the first part only and gives 0 for a missing renderer, an empty part list or a
    // missing mesh. A count above 0 therefore also shows that the mesh was loaded.
    auto clusters = [&](const char* name) {
        const kx::MeshRenderer* r = reg.try_get<kx::MeshRenderer>(scene.FindEntity(name));
        return r && !r->parts.empty() && r->parts[0].mesh ? r->parts[0].mesh->vg_clusters.size() : size_t(0);
    };
    // The two meshes sit on either side of the limit, so moving it by one triangle in either
    // direction breaks one of these two checks.
    EXPECT_GT(clusters("Statue"), 0u);
    EXPECT_EQ(clusters("Bust"), 0u);
}

} // namespace
