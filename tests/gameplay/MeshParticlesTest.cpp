// Mesh particles: the caps, the spread, the sequence seeded from the entity, hit bursts once a
// life and never on a graze, rest only on gentle ground, reused pieces, and emitters that can't
// spawn.
#include <gtest/gtest.h>

#include <cmath>

#include "../scene/BoxEntity.h"
#include "gameplay/Effects.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// Throws mesh particles from emitters that copy the "Shard" template and checks their number,
// motion, collisions and scene pieces. A step first turns elapsed time and bursts into pending
// spawns, then UpdateEffects consumes these, moves the particles and updates the piece entities
// that show them. Tests that set `pending` by hand call UpdateEffects alone, so that nothing else
// is added to their number. Particle state lives in `effects`, keyed by entity, while the pieces
// live in the scene, so both are checked.
class MeshParticlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        // The template mesh: a 0.2 m cube, off to the side.
        const entt::entity shard = test::AddBoxEntity(scene, "Shard", {100, 100, 100}, {0.1f, 0.1f, 0.1f},
                                                      BodyMotion::Static);
        // The template is needed only for its mesh, so its body goes before a derived fixture
        // builds the physics level.
        scene.registry.remove<PhysicsBody>(shard);
        scene.UpdateWorldTransforms();
    }
    // With no rate, the burst is the only source of particles. The life of 20 s without variation
    // outlasts the longest run here, 300 frames or 5 s, so a particle that vanishes early has
    // another cause. Tests override single fields afterwards.
    entt::entity AddEmitter(const glm::vec3& at, int burst) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("Thrower", t);
        ParticleEmitter m;
        m.render = ParticleRender::Mesh;
        m.mesh = "Shard";
        m.rate = 0.0f;
        m.burst = burst;
        m.life = 20.0f;
        m.life_rand = 0.0f;
        m.speed = 2.0f;
        m.gravity = 1.0f;
        m.drag = 0.0f;
        m.max_particles = 2048;
        scene.registry.emplace<ParticleEmitter>(e, m);
        return e;
    }
    ParticleEmitter& Emitter(entt::entity e) { return scene.registry.get<ParticleEmitter>(e); }
    // The order matters: spawns accumulated here are made by the UpdateEffects of the same step.
    // Without physics the particles meet nothing to collide with.
    void Step(float dt, const PhysicsWorld* physics = nullptr) {
        scene.AccumulateEmitterSpawns(dt);
        UpdateEffects(effects, scene, physics, dt);
    }
    // Looking up an emitter without state creates an empty one, so the answer is then an empty
    // list. The key is the whole entity id with its version, so a new entity in a reused slot
    // doesn't find the old particles.
    std::vector<MeshParticle>& Particles(entt::entity e) { return effects.mesh_states[entt::to_integral(e)].particles; }

    Scene scene;
    Effects effects;
};

TEST_F(MeshParticlesTest, TheCapHoldsBetweenOneAndTwoThousandFortyEight) {
    struct Case {
        int max;
        int burst;
        size_t alive;
    };
    // The cap is held to 1..2048 whatever the emitter asks for: 0 and -5 still allow one particle,
    // and 3000 allows 2048. The last case stays below its cap and gets all 3.
    const Case cases[] = {{0, 10, 1}, {-5, 10, 1}, {3000, 3000, 2048}, {5, 3, 3}};
    for (const Case& c : cases) {
        const entt::entity e = AddEmitter({0, 0, 0}, 0);
        Emitter(e).max_particles = c.max;
        Emitter(e).pending = c.burst;
        Emitter(e).burst_done = true;
        UpdateEffects(effects, scene, nullptr, 0.01f);
        EXPECT_EQ(Particles(e).size(), c.alive) << c.max;
        // Spawns over the cap are dropped, not saved for later: in the first case 1 of 10 appears
        // and the other 9 are gone.
        EXPECT_EQ(Emitter(e).pending, 0);
        scene.registry.destroy(e);
    }
}

TEST_F(MeshParticlesTest, SpreadZeroThrowsAlongLocalUpAndOneEightyOverTheSphere) {
    const entt::entity narrow = AddEmitter({0, 0, 0}, 200);
    Emitter(narrow).spread = 0.0f;
    // Without gravity the velocity after the step is still the one it was thrown with.
    Emitter(narrow).gravity = 0.0f;
    const entt::entity wide = AddEmitter({0, 0, 0}, 200);
    // Past 180 degrees there is nothing more to cover, so this must act as the whole sphere.
    Emitter(wide).spread = 250.0f;
    Emitter(wide).gravity = 0.0f;
    Step(0.001f);
    for (const MeshParticle& p : Particles(narrow))
        EXPECT_NEAR(glm::distance(glm::normalize(p.velocity), glm::vec3(0, 1, 0)), 0.0f, 1e-4f);
    // At 2 m/s, a fall faster than 0.5 m/s means a direction whose y is below -0.25. An even
    // spread puts 37.5% of the sphere there, about 75 of 200, so asking for more than 30 leaves
    // room for chance.
    int down = 0;
    for (const MeshParticle& p : Particles(wide)) down += p.velocity.y < -0.5f;
    EXPECT_GT(down, 30);
}

TEST_F(MeshParticlesTest, RenamingTheMeshStartsTheSameSequenceAgain) {
    scene.CreateEntity("Other");
    const entt::entity e = AddEmitter({0, 0, 0}, 5);
    Emitter(e).spread = 90.0f;
    Step(0.01f);
    // Copies of the particles and of the piece handles, since the renaming below empties the
    // originals.
    const std::vector<MeshParticle> first = Particles(e);
    const auto pieces = effects.mesh_states[entt::to_integral(e)].pieces;
    ASSERT_EQ(first.size(), 5u);
    Emitter(e).mesh = "Other";  // no mesh there: the old pieces go, nothing spawns
    Step(0.01f);
    for (entt::entity piece : pieces) EXPECT_FALSE(scene.registry.valid(piece));
    EXPECT_TRUE(Particles(e).empty());
    Emitter(e).mesh = "Shard";
    // The first step has used up the burst, so the same five spawns are requested by hand.
    Emitter(e).pending = 5;
    UpdateEffects(effects, scene, nullptr, 0.01f);
    ASSERT_EQ(Particles(e).size(), 5u);
    // Compared exactly: with the same seed, the same count and the same time step, nothing may
    // differ.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Particles(e)[i].position, first[i].position);
        EXPECT_EQ(Particles(e)[i].velocity, first[i].velocity);
        EXPECT_EQ(Particles(e)[i].spin_rate, first[i].spin_rate);
    }
}

TEST_F(MeshParticlesTest, AMissingTemplateKeepsPendingAtZero) {
    const entt::entity e = AddEmitter({0, 0, 0}, 30);
    Emitter(e).mesh = "Nowhere";
    // Each step would add 100 * 0.1 = 10 spawns on top of the burst of 30. They must not pile up,
    // or a template that appears later would release them all at once.
    Emitter(e).rate = 100.0f;
    for (int i = 0; i < 3; ++i) {
        Step(0.1f);
        EXPECT_EQ(Emitter(e).pending, 0);
        EXPECT_EQ(Emitter(e).pending_time, 0.0f);
    }
    EXPECT_TRUE(Particles(e).empty());
}

TEST_F(MeshParticlesTest, NonFiniteSettingsSpawnNothing) {
    const entt::entity e = AddEmitter({0, 0, 0}, 30);
    Emitter(e).speed = std::nanf("");
    Step(0.1f);
    // A second step shows that the refused emitter stays empty and saves up no spawns either.
    Step(0.1f);
    EXPECT_TRUE(Particles(e).empty());
    EXPECT_TRUE(effects.mesh_states[entt::to_integral(e)].warned);
    EXPECT_EQ(Emitter(e).pending, 0);
}

TEST_F(MeshParticlesTest, SparePiecesHideAndShowAgain) {
    const entt::entity e = AddEmitter({0, 0, 0}, 4);
    Emitter(e).life = 0.5f;
    Step(0.1f);
    const auto pieces = effects.mesh_states[entt::to_integral(e)].pieces;
    ASSERT_EQ(pieces.size(), 4u);
    for (entt::entity piece : pieces) EXPECT_TRUE(scene.registry.get<MeshRenderer>(piece).visible);
    // While an emitter uses it, the template itself is hidden and only its pieces are seen.
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(scene.FindEntity("Shard")).visible);
    // Together with the first step this makes 0.7 s, past the life of 0.5 s. The pieces must
    // outlive their particles, hidden, to be used again.
    for (int i = 0; i < 6; ++i) Step(0.1f);
    EXPECT_TRUE(Particles(e).empty());
    for (entt::entity piece : pieces) {
        ASSERT_TRUE(scene.registry.valid(piece));
        EXPECT_FALSE(scene.registry.get<MeshRenderer>(piece).visible);
    }
    Emitter(e).pending = 2;
    UpdateEffects(effects, scene, nullptr, 0.1f);
    EXPECT_EQ(effects.mesh_states[entt::to_integral(e)].pieces, pieces);  // reused, none made
    // Particles take the pieces in order from the front, so two particles show pieces 0 and 1 and
    // leave the rest hidden.
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(pieces[0]).visible);
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(pieces[1]).visible);
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(pieces[2]).visible);
    EXPECT_EQ(effects.mesh_particles, 2);
    // Only the component goes and the entity stays. That must be enough for the next update to
    // drop the state and destroy the pieces, hidden ones included.
    scene.registry.remove<ParticleEmitter>(e);
    UpdateEffects(effects, scene, nullptr, 0.1f);
    EXPECT_TRUE(effects.mesh_states.empty());
    for (entt::entity piece : pieces) EXPECT_FALSE(scene.registry.valid(piece));
}

// A floor tilted by `degrees` about Z, under a dropper 2 m above.
class MeshParticlesOnGround : public MeshParticlesTest {
protected:
    // The box is 0.5 m in half height and centred at y = -0.5, so level ground has its top at y =
    // 0. The tilt turns it about its centre: at 65 degrees the surface above the origin is at -0.5
    // + 0.5 / cos(65) = 0.68, still well below the 6 m drop. World transforms are brought up to
    // date before the level is built from them.
    void Build(float degrees) {
        test::BoxBody tilt;
        tilt.rotation = glm::angleAxis(glm::radians(degrees), glm::vec3(0, 0, 1));
        test::AddBoxEntity(scene, "Ground", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static, tilt);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    PhysicsWorld physics;
};

TEST_F(MeshParticlesOnGround, ParticlesComeToRestOnLevelGround) {
    Build(0.0f);
    const entt::entity e = AddEmitter({0, 2, 0}, 20);
    Emitter(e).collide = ParticleCollide::Bounce;
    Emitter(e).spread = 30.0f;
    Emitter(e).bounce = 0.3f;
    for (int i = 0; i < 300; ++i) Step(1.0f / 60.0f, &physics);
    const auto [positions, resting] = MeshParticlePositions(effects.mesh_states, e);
    ASSERT_EQ(positions.size(), 20u);
    EXPECT_EQ(resting, 20);
    for (const glm::vec3& p : positions) EXPECT_TRUE(p.y > -0.01f && p.y < 0.4f) << p.y;
}

TEST_F(MeshParticlesOnGround, NoRestOnASlopeSteeperThanSixtyDegrees) {
    Build(65.0f);
    const entt::entity e = AddEmitter({0, 6, 0}, 10);
    Emitter(e).collide = ParticleCollide::Bounce;
    Emitter(e).speed = 0.0f;
    // Full friction and no bounce take away what could keep a particle moving, so the steepness
    // alone has to prevent rest.
    Emitter(e).friction = 1.0f;
    Emitter(e).bounce = 0.0f;
    for (int i = 0; i < 240; ++i) {
        Step(1.0f / 60.0f, &physics);
        // Checked after every step, because a rest that lasted only a few frames would be missed
        // at the end.
        for (const MeshParticle& p : Particles(e)) ASSERT_FALSE(p.resting);
    }
}

TEST_F(MeshParticlesOnGround, HardHitsBurstOnceALifeAndGrazesNever) {
    Build(0.0f);
    const entt::entity sparks = scene.CreateEntity("Sparks");
    scene.registry.emplace<ParticleEmitter>(sparks);
    scene.registry.emplace<Template>(sparks);
    struct Case {
        float height;
        float bounce;
        std::int32_t bursts;
    };
    // From 0.05 m a particle lands at about 1 m/s: a graze. From 3 m at 7.7 m/s: a hard hit that
    // bounces back up many times.
    const Case cases[] = {{0.05f, 0.9f, 0}, {3.0f, 0.9f, 1}};
    for (const Case& c : cases) {
        // The hit count adds up over all updates, so each case starts from a fresh Effects.
        effects = Effects{};
        const entt::entity e = AddEmitter({0, c.height, 0}, 1);
        Emitter(e).collide = ParticleCollide::Bounce;
        Emitter(e).speed = 0.0f;
        // For the 3 m drop, 0.9 of 7.7 m/s brings the particle down again at about 6.9 m/s, also a
        // hard hit. Only the limit of one burst a life keeps the count at 1.
        Emitter(e).bounce = c.bounce;
        Emitter(e).hit_emitter = "Sparks";
        for (int i = 0; i < 240; ++i) Step(1.0f / 60.0f, &physics);
        EXPECT_EQ(effects.hits, c.bursts) << c.height;
        scene.registry.destroy(e);
    }
}

TEST_F(MeshParticlesOnGround, DieEndsAParticleAtItsFirstHit) {
    Build(0.0f);
    const entt::entity e = AddEmitter({0, 1, 0}, 3);
    Emitter(e).collide = ParticleCollide::Die;
    Emitter(e).speed = 0.0f;
    // A fall of 1 m takes about 0.45 s, or 27 frames, so the 60 frames include the hit but end
    // long before the life of 20 s does.
    for (int i = 0; i < 60; ++i) Step(1.0f / 60.0f, &physics);
    EXPECT_TRUE(Particles(e).empty());
}

TEST(SizeCurve, LinearWithoutSamplesAndSampledUniformlyWithThem) {
    ParticleEmitter m;
    m.size_start = 1.0f;
    m.size_end = 3.0f;
    EXPECT_FLOAT_EQ(EvaluateSizeCurve(m, 0.5f), 2.0f);
    // Three samples lie at 0, 0.5 and 1 and replace size_start and size_end. At 0.25 the size is
    // halfway from 0 to 4, at 0.75 halfway from 4 to 2, and at 1 it is the last sample, with none
    // after it to blend with.
    m.size_curve = {0.0f, 4.0f, 2.0f};
    EXPECT_FLOAT_EQ(EvaluateSizeCurve(m, 0.25f), 2.0f);
    EXPECT_FLOAT_EQ(EvaluateSizeCurve(m, 0.75f), 3.0f);
    EXPECT_FLOAT_EQ(EvaluateSizeCurve(m, 1.0f), 2.0f);
}

} // namespace
} // namespace kx
