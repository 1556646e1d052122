// Sound, reverb-zone and particle-emitter keys of a node.
#include <functional>
#include <string>

#include "NodeKeysFixture.h"

namespace nodekeys_test {
namespace {

namespace fs = std::filesystem;

// The row's bus doubles as a flag: a null one expects no component at all. A loop that is also
// non-spatial lands on "ambience", either setting alone stays on "effects", and an explicit
// kx_sound_bus overrides both. An empty file name or a volume without a sound or cue creates
// nothing.
TEST_F(NodeKeys, SoundSources) {
    struct Case {
        json keys;
        const char* bus;  // null: no sound source
    };
    const Case cases[] = {
        {{{"kx_sound", "wind.ogg"}, {"kx_sound_loop", true}, {"kx_sound_spatial", false}}, "ambience"},
        {{{"kx_sound", "wind.ogg"}, {"kx_sound_loop", true}}, "effects"},
        {{{"kx_sound", "door.ogg"}, {"kx_sound_spatial", false}}, "effects"},
        {{{"kx_sound", "wind.ogg"}, {"kx_sound_loop", true}, {"kx_sound_spatial", false}, {"kx_sound_bus", "music"}},
         "music"},
        {{{"kx_sound_cue", nullptr}}, "effects"},  // present, whatever its value
        {{{"kx_sound", ""}}, nullptr},
        {{{"kx_sound_volume", 0.5}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        // A fresh node for each row keeps a component left by an earlier row from satisfying this
        // one.
        entt::entity e = Node();
        kx::ReadSoundReverbParticles(loader, e, c.keys);
        const kx::SoundSource* s = Get<kx::SoundSource>(e);
        // Comparing the two null checks covers both directions. Once it passes, a non-null source
        // implies a non-null bus, so the string comparison below never reads a null pointer.
        ASSERT_EQ(s != nullptr, c.bus != nullptr);
        if (s) {
            EXPECT_EQ(s->bus, c.bus);
        }
    }

    entt::entity e = Node();
    // The value types are mixed on purpose: the integer 30 is read as a float, the number 1 counts
    // as true for autoplay, and the negative doppler is raised to 0.
    kx::ReadSoundReverbParticles(loader, e,
                                 {{"kx_sound", "sounds/wind.ogg"}, {"kx_sound_volume", 0.25}, {"kx_sound_radius", 30},
                                  {"kx_sound_doppler", -1}, {"kx_sound_autoplay", 1}, {"kx_sound_occlude", false}});
    const kx::SoundSource& s = *Get<kx::SoundSource>(e);
    EXPECT_EQ(s.sound, folder + "/sounds/wind.ogg");
    EXPECT_FLOAT_EQ(s.volume, 0.25f);
    EXPECT_FLOAT_EQ(s.radius, 30.0f);
    EXPECT_FLOAT_EQ(s.doppler, 0.0f);
    EXPECT_TRUE(s.autoplay);
    EXPECT_FALSE(s.occlude);

    // A cue alone: no file, the cue's name.
    entt::entity cue = Node();
    kx::ReadSoundReverbParticles(loader, cue, {{"kx_sound_cue", "birds"}});
    EXPECT_EQ(Get<kx::SoundSource>(cue)->sound, "");
    EXPECT_EQ(Get<kx::SoundSource>(cue)->cue, "birds");

    // A sound in a folder beside the level's is named as the level gives it.
    entt::entity beside = Node();
    kx::ReadSoundReverbParticles(loader, beside, {{"kx_sound", "../shared/wind.ogg"}});
    // lexically_normal folds the ".." as text without touching the disk, so the sound need not
    // exist. With a folder of /data/level the expected name is /data/shared/wind.ogg.
    EXPECT_EQ(Get<kx::SoundSource>(beside)->sound, (fs::path(folder) / "../shared/wind.ogg").lexically_normal().string());
}

TEST_F(NodeKeys, ReverbZones) {
    entt::entity e = Node();
    kx::MeshRenderer renderer;
    scene.registry.emplace<kx::MeshRenderer>(e, renderer);
    // The renderer and the body must be on the node before the keys are read, because the reader
    // is expected to change the first and remove the second.
    scene.registry.emplace<kx::PhysicsBody>(e);  // static
    kx::ReadSoundReverbParticles(loader, e,
                                 {{"kx_reverb", {{"min", {-2, -3, -1}}, {"max", {2, 3, 1}}, {"preset", "cave"}, {"blend", -1}}}});
    const kx::ReverbZone* z = Get<kx::ReverbZone>(e);
    ASSERT_NE(z, nullptr);
    // The file is Z-up, so its y and z trade places: min (-2, -3, -1) becomes (-2, -1, -3). The y
    // range runs from -3 to 3, so negating it gives the same pair of bounds; min must still end up
    // below max on each axis.
    EXPECT_EQ(z->min, glm::vec3(-2, -1, -3));
    EXPECT_EQ(z->max, glm::vec3(2, 1, 3));
    EXPECT_EQ(z->preset, "cave");
    EXPECT_FLOAT_EQ(z->blend, 0.0f);
    // The mesh and the static body only mark out the volume, so a zone hides the mesh, stops its
    // shadow and drops the body; otherwise the box would be seen and collided with.
    EXPECT_FALSE(Get<kx::MeshRenderer>(e)->visible);
    EXPECT_FALSE(Get<kx::MeshRenderer>(e)->cast_shadows);
    EXPECT_EQ(Get<kx::PhysicsBody>(e), nullptr);

    // A dynamic body stays; defaults for an empty group.
    entt::entity d = Node();
    kx::PhysicsBody dynamic;
    dynamic.motion = kx::BodyMotion::Dynamic;
    scene.registry.emplace<kx::PhysicsBody>(d, dynamic);
    // An empty object still counts as a group, so a zone is made from defaults alone: preset
    // "room" and a box from -1 to 1 on each axis.
    kx::ReadSoundReverbParticles(loader, d, {{"kx_reverb", json::object()}});
    EXPECT_NE(Get<kx::PhysicsBody>(d), nullptr);
    EXPECT_EQ(Get<kx::ReverbZone>(d)->preset, "room");
    EXPECT_EQ(Get<kx::ReverbZone>(d)->min, glm::vec3(-1));
    EXPECT_EQ(Get<kx::ReverbZone>(d)->max, glm::vec3(1));

    // A number, a string and an array are not JSON objects, so no zone is made. The static body
    // must then survive, which shows that its removal depends on a zone really being created.
    for (const json& notGroup : {json(1), json("hall"), json::array({1, 2})}) {
        entt::entity n = Node();
        scene.registry.emplace<kx::PhysicsBody>(n);
        kx::ReadSoundReverbParticles(loader, n, {{"kx_reverb", notGroup}});
        EXPECT_EQ(Get<kx::ReverbZone>(n), nullptr);
        EXPECT_NE(Get<kx::PhysicsBody>(n), nullptr);
    }
}

// Each row pairs the keys with a check of the finished emitter. The loop below adds kx_particles
// itself, so rows list only what they are about, and fields a row does not set show their
// defaults.
TEST_F(NodeKeys, ParticleEmitters) {
    struct Case {
        json keys;
        std::function<void(const kx::ParticleEmitter&)> check;
    };
    const Case cases[] = {
        {json::object(),
         [](const kx::ParticleEmitter& p) {
             EXPECT_FLOAT_EQ(p.rate, 20.0f);
             // lit has three states: -1 when the key is absent, 0 for false and 1 for true. Absent
             // must stay distinct from false.
             EXPECT_EQ(p.lit, -1);
             EXPECT_EQ(p.max_particles, 2000);
             EXPECT_EQ(p.shape, kx::ParticleShape::Box);
             EXPECT_TRUE(p.emitting);
             EXPECT_FALSE(p.fluid);
         }},
        {{{"kx_p_box", {1, 2, 3}}, {"kx_p_confine_center", {1, 2, 3}}, {"kx_p_confine_box", {4, 5, 6}}, {"kx_p_lit", false}},
         [](const kx::ParticleEmitter& p) {
             // Extents only swap y and z, since a size has no sign: (1, 2, 3) becomes (1, 3, 2).
             // The centre is a point, so its third component is also negated: (1, 3, -2).
             EXPECT_EQ(p.box, glm::vec3(1, 3, 2));
             EXPECT_EQ(p.confine_center, glm::vec3(1, 3, -2));
             EXPECT_EQ(p.confine_box, glm::vec3(4, 6, 5));
             EXPECT_EQ(p.lit, 0);
         }},
        {{{"kx_p_color_curve", {1, 0, 0, 1, 0, 1, 0, 0.5, 9}}, {"kx_p_size_curve", {0.1, 0.5, 1}}, {"kx_p_lit", 2}},
         [](const kx::ParticleEmitter& p) {
             // Colours take four numbers per stop, so nine numbers give two stops and the ninth is
             // dropped. The ASSERT leaves the lambda before index 1 is read from a shorter curve.
             ASSERT_EQ(p.color_curve.size(), 2u);
             EXPECT_EQ(p.color_curve[1], glm::vec4(0, 1, 0, 0.5f));
             EXPECT_EQ(p.size_curve, (std::vector<float>{0.1f, 0.5f, 1.0f}));
             EXPECT_EQ(p.lit, 1);
         }},
        {{{"kx_p_shape", "ring"}, {"kx_p_collide", "die"}, {"kx_p_confine", "keep"}, {"kx_p_render", "ribbon"},
          {"kx_p_burst_on", "hit"}, {"kx_p_hit_count", 0}, {"kx_p_ribbon_spacing", 0}, {"kx_p_ribbon_uv_length", 0}},
         [](const kx::ParticleEmitter& p) {
             EXPECT_EQ(p.shape, kx::ParticleShape::Ring);
             EXPECT_EQ(p.collide, kx::ParticleCollide::Die);
             EXPECT_EQ(p.confine, kx::ParticleConfine::Keep);
             EXPECT_EQ(p.render, kx::ParticleRender::Ribbon);
             EXPECT_TRUE(p.burst_on_hit);
             // Zero is raised to a small minimum in these three fields: one hit, 0.01 spacing and
             // 0.001 texture length.
             EXPECT_EQ(p.hit_count, 1);
             EXPECT_FLOAT_EQ(p.ribbon_spacing, 0.01f);
             EXPECT_FLOAT_EQ(p.ribbon_uv_length, 0.001f);
         }},
        {{{"kx_p_shape", "Sphere"}, {"kx_p_collide", "BOUNCE"}, {"kx_p_render", "mesh"}, {"kx_p_color_curve", {1, "x", 0, 1}}},
         [](const kx::ParticleEmitter& p) {
             // Names are case-sensitive: "Sphere" and "BOUNCE" match nothing and leave the
             // defaults, while lower-case "sphere" is accepted in a fluid row below. One
             // non-number in a colour curve discards the whole curve, not just its stop.
             EXPECT_EQ(p.shape, kx::ParticleShape::Box);
             EXPECT_EQ(p.collide, kx::ParticleCollide::None);
             EXPECT_EQ(p.render, kx::ParticleRender::Mesh);
             EXPECT_TRUE(p.color_curve.empty());
         }},
        // Counts that drive work are capped.
        {{{"kx_p_max", 2000000000}, {"kx_p_burst", 2000000000}, {"kx_p_burst_count", -5}, {"kx_p_hit_count", 1 << 30}},
         [](const kx::ParticleEmitter& p) {
             EXPECT_EQ(p.max_particles, kx::kMaxEmitterParticles);
             EXPECT_EQ(p.burst, kx::kMaxEmitterParticles);
             EXPECT_EQ(p.burst_count, 0);
             EXPECT_EQ(p.hit_count, kx::kMaxEmitterParticles);
         }},
        // Fluids.
        {{{"kx_p_fluid", true}, {"kx_p_box", {0.5, 0.5, 0.5}}, {"kx_p_fluid_spacing", 0.25}, {"kx_p_rate", 0}},
         [](const kx::ParticleEmitter& p) {
             EXPECT_TRUE(p.fluid);
             // The box holds half extents, so each side is 1.0 long; at a spacing of 0.25 that is
             // 4 cells per axis and 4 * 4 * 4 = 64 particles. With no rate, the block is filled by
             // one burst.
             EXPECT_EQ(p.burst, 64);
             EXPECT_EQ(p.shape, kx::ParticleShape::FluidBlock);
             EXPECT_FLOAT_EQ(p.radius, 0.25f);
             EXPECT_EQ(p.max_particles, 2000);
             // A fluid block is emitted once and not replenished, so its particles get a
             // practically endless life with no random variation.
             EXPECT_FLOAT_EQ(p.life, 1e9f);
             EXPECT_FLOAT_EQ(p.life_rand, 0.0f);
             EXPECT_FLOAT_EQ(p.speed_rand, 0.0f);
         }},
        {{{"kx_p_fluid", true}, {"kx_p_box", {0.5, 0.5, 0.5}}, {"kx_p_fluid_spacing", 0.25}, {"kx_p_rate", 0},
          {"kx_p_max", 10}, {"kx_p_fluid_iterations", 50}, {"kx_p_fluid_max_substeps", 0}},
         [](const kx::ParticleEmitter& p) {
             // The asked maximum of 10 is raised to the 64 that the block needs, or part of the
             // burst would have no room. Iterations are held between 1 and 10: 50 gives 10 here
             // and 0 gives 1 in the next row.
             EXPECT_EQ(p.max_particles, 64);
             EXPECT_EQ(p.fluid_iterations, 10);
             EXPECT_EQ(p.fluid_max_substeps, 1);
         }},
        {{{"kx_p_fluid", true}, {"kx_p_fluid_iterations", 0}, {"kx_p_shape", "sphere"}, {"kx_p_rate", 5},
          {"kx_p_fluid_density", 0}, {"kx_p_fluid_spacing", 0}},
         [](const kx::ParticleEmitter& p) {
             EXPECT_EQ(p.fluid_iterations, 1);
             EXPECT_EQ(p.burst, 0);  // it emits at a rate
             EXPECT_EQ(p.shape, kx::ParticleShape::Sphere);
             EXPECT_FLOAT_EQ(p.life, 2.0f);
             EXPECT_FLOAT_EQ(p.fluid_density, 1.0f);
             EXPECT_FLOAT_EQ(p.fluid_spacing, 0.01f);
         }},
        // A huge box asks for more cells than an emitter may hold.
        {{{"kx_p_fluid", true}, {"kx_p_box", {1e30, 1e30, 1e30}}, {"kx_p_rate", 0}},
         [](const kx::ParticleEmitter& p) {
             // Sides of 2e30 multiply to a volume past even a float's range, so the count has to
             // be limited before it is converted to an integer.
             EXPECT_EQ(p.burst, kx::kMaxEmitterParticles);
             EXPECT_EQ(p.max_particles, kx::kMaxEmitterParticles);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        json keys = c.keys;
        keys["kx_particles"] = true;
        entt::entity e = Node();
        kx::ReadSoundReverbParticles(loader, e, keys);
        ASSERT_NE(Get<kx::ParticleEmitter>(e), nullptr);
        c.check(*Get<kx::ParticleEmitter>(e));
    }
    entt::entity none = Node();
    // The text "true" is not accepted as the switch, and a kx_p_ key alone does not create an
    // emitter.
    kx::ReadSoundReverbParticles(loader, none, {{"kx_particles", "true"}, {"kx_p_rate", 5}});
    EXPECT_EQ(Get<kx::ParticleEmitter>(none), nullptr);
}

TEST_F(NodeKeys, ParticleTexturesThatAreMissingLeaveNone) {
    entt::entity e = Node();
    ::testing::internal::CaptureStderr();
    kx::ReadSoundReverbParticles(loader, e, {{"kx_particles", true}, {"kx_p_texture", "no_such_spark.png"}});
    // GetCapturedStderr also ends the capture, so it runs right after the read. A missing texture
    // must stay silent and keep its name, with only the pointer left null.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Get<kx::ParticleEmitter>(e)->texture, nullptr);
    EXPECT_EQ(Get<kx::ParticleEmitter>(e)->texture_name, "no_such_spark.png");
}

} // namespace
} // namespace nodekeys_test
