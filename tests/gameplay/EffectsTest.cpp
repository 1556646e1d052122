// The effects' frame: bursts from templates and their limit, tracers landing on their targets,
// ribbons laying points as their emitters move, trails losing their hosts, stopping and stale
// handles.
#include <gtest/gtest.h>

#include <cmath>

#include "gameplay/Effects.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// Steps effects through UpdateEffects and reads the results from the Effects lists and counters
// and from the scene's components. A spawn call creates an entity and records it in Effects; later
// updates move it, time it out or drop its record. The two can come apart, because an entity may
// be destroyed through the registry while Effects still holds its handle, and several tests rely
// on that. Bursts are copied from entities that carry both a ParticleEmitter and a Template, so a
// template must be added before SpawnBurst can find it by name. RibbonTest builds on the same
// fixture with an emitter moved by hand.
class EffectsTest : public ::testing::Test {
protected:
    // A life_rand of 0 makes burst end times exact: an end is the life stretched by its largest
    // random share, plus 0.5 s.
    entt::entity AddTemplate(const std::string& name, float life = 1.0f, float life_rand = 0.0f) {
        const entt::entity e = scene.CreateEntity(name);
        ParticleEmitter emitter;
        emitter.life = life;
        emitter.life_rand = life_rand;
        scene.registry.emplace<ParticleEmitter>(e, emitter);
        scene.registry.emplace<Template>(e);
        return e;
    }
    float Update(float dt) { return UpdateEffects(effects, scene, nullptr, dt); }
    // Counts entities in the scene itself, so it can tell whether something was really destroyed
    // or merely dropped from the Effects lists.
    int CountNamed(const std::string& name) {
        int n = 0;
        scene.registry.view<NameComponent>().each([&](entt::entity, NameComponent& c) { n += c.name == name; });
        return n;
    }
    entt::entity Named(const std::string& name) { return scene.FindEntity(name); }

    Scene scene;
    Effects effects;
};

TEST_F(EffectsTest, TheFortyNinthBurstIsRefusedUntilOneTimesOut) {
    AddTemplate("Sparks", 1.0f, 0.0f);  // ends 1.5 s after it was made
    // 48 bursts fill the limit. ASSERT stops at the first refusal, as the later counts would mean
    // nothing after it.
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 10));
    EXPECT_FALSE(SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 10));
    // At 1.0 s the bursts are still short of their end at 1.5 s, so they go on holding their
    // places and a new one is still refused.
    Update(1.0f);
    EXPECT_EQ(effects.bursts, 48);
    EXPECT_FALSE(SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 10));
    // The clock reaches exactly 1.5 and the whole batch goes in that update, entities included,
    // which frees the places.
    Update(0.5f);
    EXPECT_EQ(effects.bursts, 0);
    EXPECT_EQ(CountNamed("burst of Sparks"), 0);
    EXPECT_TRUE(SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 10));
    // Hits count bursts made, not bursts alive: 48 and the one after the expiry. The two refusals
    // add nothing, and expiry takes nothing away.
    EXPECT_EQ(effects.hits, 49);
}

TEST_F(EffectsTest, BurstsAreRefusedForBadNamesAndNumbers) {
    AddTemplate("Sparks");
    scene.CreateEntity("Plain");
    const float nan = std::nanf("");
    EXPECT_FALSE(SpawnBurst(effects, scene, "", {0, 0, 0}, {0, 1, 0}, 1));
    EXPECT_FALSE(SpawnBurst(effects, scene, "Missing", {0, 0, 0}, {0, 1, 0}, 1));
    // Plain exists but has no emitter or Template, so finding the name alone is not enough.
    EXPECT_FALSE(SpawnBurst(effects, scene, "Plain", {0, 0, 0}, {0, 1, 0}, 1));
    // Non-finite numbers are refused in the position as well as in the normal, before a burst is
    // made or counted.
    EXPECT_FALSE(SpawnBurst(effects, scene, "Sparks", {nan, 0, 0}, {0, 1, 0}, 1));
    EXPECT_FALSE(SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, INFINITY, 0}, 1));
    EXPECT_EQ(effects.hits, 0);
}

TEST_F(EffectsTest, BurstTurnsFromUpToItsNormal) {
    AddTemplate("Sparks");
    struct Case {
        glm::vec3 normal;
        glm::quat rotation;  // (w, x, y, z)
    };
    const float h = std::sqrt(0.5f);
    // Straight down is a half turn about X, a zero normal means no turn, and length does not
    // matter. For +X the turn is -90 degrees about Z, which has w = cos 45 and z = -sin 45, so h
    // and -h.
    const Case cases[] = {
        {{0, -1, 0}, {0, 1, 0, 0}},
        {{0, 0, 0}, {1, 0, 0, 0}},
        {{0, 5, 0}, {1, 0, 0, 0}},
        {{1, 0, 0}, {h, 0, 0, -h}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SpawnBurst(effects, scene, "Sparks", {1, 2, 3}, c.normal, 4));
        const entt::entity e = effects.timed.back().entity;
        const Transform& t = scene.registry.get<Transform>(e);
        // A quaternion and its negative are the same rotation, so the dot product may be 1 or -1.
        EXPECT_NEAR(std::fabs(glm::dot(t.rotation, c.rotation)), 1.0f, 1e-5f) << c.normal.x << c.normal.y;
        EXPECT_EQ(t.position, glm::vec3(1, 2, 3));
        // The world matrix is already right without an Update in between, so a burst does not
        // spend a moment at the origin.
        EXPECT_EQ(scene.registry.get<WorldTransform>(e).world, t.Matrix());
        const glm::vec3 up = t.rotation * glm::vec3(0, 1, 0);
        // A zero normal cannot be normalised; the quaternion check above covers that case.
        if (glm::length(c.normal) > 0.0f) {
            EXPECT_NEAR(glm::distance(up, glm::normalize(c.normal)), 0.0f, 1e-5f);
        }
    }
}

TEST_F(EffectsTest, ABurstsCopyNeverBurstsAgainNorBecomesAFluid) {
    const entt::entity t = AddTemplate("Shell", 2.0f, 0.5f);
    ParticleEmitter& source = scene.registry.get<ParticleEmitter>(t);
    // These fields are set to values that must not reach the copy: links to other emitters, the
    // fluid flag, continuous emission and state left over from running.
    source.burst_from = "Other";
    source.hit_emitter = "Sparks";
    source.fluid = true;
    source.emitting = true;
    source.pending = 7;
    source.ribbon_trail.push_back({});
    ASSERT_TRUE(SpawnBurst(effects, scene, "Shell", {0, 0, 0}, {0, 1, 0}, 0));
    const ParticleEmitter& copy = scene.registry.get<ParticleEmitter>(effects.timed.back().entity);
    EXPECT_TRUE(copy.burst_from.empty());
    EXPECT_TRUE(copy.hit_emitter.empty());
    EXPECT_FALSE(copy.fluid);
    EXPECT_FALSE(copy.emitting);
    // The requested count was 0, and the copy is held to at least one particle.
    EXPECT_EQ(copy.burst, 1);
    EXPECT_EQ(copy.pending, 0);
    EXPECT_FALSE(copy.burst_done);
    EXPECT_TRUE(copy.ribbon_trail.empty());
    // Life 2 with a random share of 0.5 can last 2 x 1.5 = 3 s, and the margin makes the end 3.5
    // on a clock still at 0.
    EXPECT_FLOAT_EQ(effects.timed.back().end, 2.0f * 1.5f + 0.5f);
    // Were the copy a Template too, it could serve as a source for further bursts.
    EXPECT_FALSE(scene.registry.all_of<Template>(effects.timed.back().entity));
}

TEST_F(EffectsTest, ATracerLandsExactlyOnItsTargetWithOneHitBurst) {
    AddTemplate("Impact");
    TracerOptions o;
    o.speed = 100.0f;
    o.length = 40.0f;  // its points live 0.4 s
    o.hit_name = "Impact";
    o.hit_count = 5;
    const entt::entity tracer = SpawnTracer(effects, scene, {0, 0, 0}, {0, 0, -15}, o);
    const ParticleEmitter& e = scene.registry.get<ParticleEmitter>(tracer);
    EXPECT_EQ(e.render, ParticleRender::Ribbon);
    // Life is length over speed, 40 / 100 = 0.4 s, so the ribbon trailing behind the head is as
    // long as asked for.
    EXPECT_FLOAT_EQ(e.life, 0.4f);
    EXPECT_FLOAT_EQ(e.ribbon_spacing, 10.0f);
    // At 100 m/s a step of 0.1 s covers 10 of the 15 metres, so the tracer is still in flight.
    Update(0.1f);
    EXPECT_EQ(effects.tracers, 1);
    EXPECT_EQ(scene.registry.get<Transform>(tracer).position, glm::vec3(0, 0, -10));
    // A full step would end at 20 metres; the tracer is stopped at 15 instead. It leaves the
    // flight count, but its entity stays so that the ribbon can fade.
    Update(0.1f);
    EXPECT_EQ(effects.tracers, 0);
    EXPECT_EQ(scene.registry.get<Transform>(tracer).position, glm::vec3(0, 0, -15));
    EXPECT_EQ(effects.hits, 1);
    ASSERT_EQ(effects.timed.size(), 1u);
    const Transform& burst = scene.registry.get<Transform>(effects.timed[0].entity);
    EXPECT_EQ(burst.position, glm::vec3(0, 0, -15));
    // The impact normal points back along the flight: +Z.
    EXPECT_NEAR(glm::distance(burst.rotation * glm::vec3(0, 1, 0), glm::vec3(0, 0, 1)), 0.0f, 1e-5f);
    // The last ribbon point lies on the target itself, even though 5 metres is less than the
    // spacing of 10. Without it the strip would end short of the impact.
    EXPECT_EQ(scene.registry.get<ParticleEmitter>(tracer).ribbon_trail.back().position, glm::vec3(0, 0, -15));
    // One more second is well beyond the 0.4 s the points live. The hit count must stay at 1, so a
    // landed tracer does not strike again while fading.
    for (int i = 0; i < 10; ++i) Update(0.1f);
    EXPECT_FALSE(scene.registry.valid(tracer));  // its ribbon faded
    EXPECT_EQ(effects.hits, 1);
}

TEST_F(EffectsTest, ATracerSpawnedAtItsTargetArrivesAtOnceFacingUp) {
    AddTemplate("Impact");
    TracerOptions o;
    o.hit_name = "Impact";
    // Start and target coincide, so there is no flight direction to turn round for the impact
    // normal. The burst falls back to no rotation, where w is 1 or -1.
    SpawnTracer(effects, scene, {2, 2, 2}, {2, 2, 2}, o);
    Update(0.016f);
    ASSERT_EQ(effects.timed.size(), 1u);
    const Transform& burst = scene.registry.get<Transform>(effects.timed[0].entity);
    EXPECT_NEAR(std::fabs(burst.rotation.w), 1.0f, 1e-6f);
}

// Sets up a ribbon that neither expires nor gets trimmed by itself: a life of 100 s, no randomness
// and room for 4096 points. With a spacing of 1 metre, point counts can be read straight off the
// distances.
class RibbonTest : public EffectsTest {
protected:
    void SetUp() override {
        ribbon = scene.CreateEntity("Ribbon");
        ParticleEmitter e;
        e.render = ParticleRender::Ribbon;
        e.life = 100.0f;
        e.life_rand = 0.0f;
        e.ribbon_spacing = 1.0f;
        e.max_particles = 4096;
        scene.registry.emplace<ParticleEmitter>(ribbon, e);
    }
    void MoveTo(const glm::vec3& p) { scene.registry.get<Transform>(ribbon).position = p; }
    // Returns the live vector, not a copy, so a call after an Update sees the new points.
    const std::vector<RibbonPoint>& Points() { return scene.registry.get<ParticleEmitter>(ribbon).ribbon_trail; }
    entt::entity ribbon;
};

TEST_F(RibbonTest, PointsEverySpacingAndNoneUnderOne) {
    // The first update lays a point where the emitter stands, giving later moves something to
    // measure from.
    Update(0.1f);
    ASSERT_EQ(Points().size(), 1u);
    MoveTo({0.6f, 0, 0});
    Update(0.1f);
    EXPECT_EQ(Points().size(), 1u);  // waits for a whole spacing
    // Measured from the last point at 0, not from 0.6: whole metres at 1, 2 and 3 join the first
    // point to make 4, and the half metre left over waits for the next move.
    MoveTo({3.5f, 0, 0});
    Update(0.1f);
    ASSERT_EQ(Points().size(), 4u);
    EXPECT_NEAR(Points()[1].position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(Points()[3].position.x, 3.0f, 1e-5f);
    // Aged for where the emitter was along its move: the first new point the oldest.
    EXPECT_GT(Points()[1].age, Points()[3].age);
    EXPECT_EQ(effects.ribbons, 1);
    EXPECT_EQ(effects.ribbon_points, 5);  // the points and the live head
    EXPECT_TRUE(scene.registry.get<ParticleEmitter>(ribbon).ribbon_head_present);
}

TEST_F(RibbonTest, AJumpOverTwentyFiveMetresStartsANewStrip) {
    Update(0.1f);
    // 30 metres is past the limit of 25, so it is taken as a jump: one point marked as a break,
    // not 30 points drawn across the gap.
    MoveTo({30, 0, 0});
    Update(0.1f);
    ASSERT_EQ(Points().size(), 2u);
    EXPECT_TRUE(Points()[1].breaks);
    // Spacing is measured from the new strip's first point, so one more metre adds just one point.
    MoveTo({31, 0, 0});
    Update(0.1f);
    EXPECT_EQ(Points().size(), 3u);
}

TEST_F(RibbonTest, ExpiryFromTheFrontAndTheTrim) {
    scene.registry.get<ParticleEmitter>(ribbon).life = 0.25f;
    scene.registry.get<ParticleEmitter>(ribbon).max_particles = 0;  // held to 2
    // Each move of 1 metre lays a point. Age alone would leave about three, some 0, 0.1 and 0.2 s
    // old, so ending with two shows the trim at work.
    for (int i = 0; i < 5; ++i) {
        MoveTo({float(i), 0, 0});
        Update(0.1f);
    }
    EXPECT_EQ(Points().size(), 2u);
    // Whichever point is now the first must not be marked as a break, since nothing before it
    // remains to be cut off from.
    EXPECT_FALSE(Points().front().breaks);
    // Emission is stopped first, or the update would go on supplying a live head and new points.
    // One second then outlasts the life of 0.25 s.
    scene.registry.get<ParticleEmitter>(ribbon).emitting = false;
    Update(1.0f);
    EXPECT_TRUE(Points().empty());
    EXPECT_EQ(effects.ribbon_points, 0);
}

TEST_F(EffectsTest, ATrailWhoseHostGoesFadesAndIsDestroyed) {
    Transform at;
    at.position = {5, 0, 0};
    const entt::entity host = scene.CreateEntity("Car", at);
    ParticleEmitter e;
    e.life = 0.3f;
    e.life_rand = 0.0f;
    // The third argument is an offset from the host: (5, 0, 0) and (0, 1, 0) give (5, 1, 0) as
    // soon as it is spawned.
    const entt::entity trail = SpawnTrail(effects, scene, host, {0, 1, 0}, e);
    // Without a host nothing can be followed, and the null entity is returned.
    EXPECT_EQ(SpawnTrail(effects, scene, entt::null, {0, 0, 0}, e), entt::entity(entt::null));
    EXPECT_EQ(scene.registry.get<Transform>(trail).position, glm::vec3(5, 1, 0));
    scene.registry.get<Transform>(host).position = {6, 0, 0};
    Update(0.1f);
    EXPECT_EQ(scene.registry.get<Transform>(trail).position, glm::vec3(6, 1, 0));
    scene.registry.destroy(host);
    // The loss of the host is noticed in the update. The link goes and emission stops, but the
    // trail stays so that what it already laid can fade; 0.5 s more is enough for a life of 0.3 s.
    Update(0.1f);
    ASSERT_TRUE(scene.registry.valid(trail));
    EXPECT_FALSE(scene.registry.get<ParticleEmitter>(trail).emitting);
    EXPECT_TRUE(effects.trail_links.empty());
    for (int i = 0; i < 5; ++i) Update(0.1f);
    EXPECT_FALSE(scene.registry.valid(trail));
}

TEST_F(EffectsTest, StoppingTwiceQueuesOnceAndStaleHandlesDropOut) {
    ParticleEmitter e;
    e.life = 0.2f;
    const entt::entity a = SpawnTrailAt(effects, scene, {0, 0, 0}, e);
    StopEffect(effects, scene, a);
    StopEffect(effects, scene, a);
    EXPECT_EQ(effects.dying.size(), 1u);
    Update(0.1f);
    EXPECT_FALSE(scene.registry.valid(a));  // no ribbon point yet: at once
    // Stale handles in every list.
    const entt::entity host = scene.CreateEntity("Host");
    const entt::entity trail = SpawnTrail(effects, scene, host, {}, e);
    const entt::entity tracer = SpawnTracer(effects, scene, {0, 0, 0}, {0, 0, 100}, TracerOptions{});
    AddTemplate("Sparks");
    SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 1);
    const entt::entity burst = effects.timed.back().entity;
    // Pushed by hand so that the dying list also holds a handle about to go stale, next to those
    // in the link, tracer and burst lists.
    effects.dying.push_back(tracer);
    for (entt::entity x : {trail, tracer, burst}) scene.registry.destroy(x);
    // Both calls receive a handle whose entity is gone and must leave it alone, since fetching a
    // component of an invalid entity is undefined in EnTT.
    StopEffect(effects, scene, tracer);
    MoveEffect(scene, tracer, {1, 1, 1});
    Update(0.1f);
    EXPECT_TRUE(effects.trail_links.empty());
    EXPECT_TRUE(effects.tracer_list.empty());
    EXPECT_TRUE(effects.timed.empty());
    EXPECT_TRUE(effects.dying.empty());
}

TEST_F(EffectsTest, ResetForgetsTheListsButNotTheClock) {
    AddTemplate("Sparks");
    SpawnBurst(effects, scene, "Sparks", {0, 0, 0}, {0, 1, 0}, 1);
    SpawnTracer(effects, scene, {0, 0, 0}, {0, 0, 1000}, TracerOptions{});
    Update(0.5f);
    // Reset empties the records and counters only. The tracer's entity remains in the scene with
    // nothing in Effects to move or destroy it, so removing it is up to the caller.
    ResetEffects(effects);
    EXPECT_TRUE(effects.timed.empty());
    EXPECT_TRUE(effects.tracer_list.empty());
    EXPECT_EQ(effects.hits, 0);
    // The clock runs on from 0.5, the time already passed, rather than starting again at 0.
    EXPECT_FLOAT_EQ(effects.clock, 0.5f);
    EXPECT_EQ(CountNamed("tracer"), 1);  // nothing destroyed
}

TEST_F(EffectsTest, MoveEffectPlacesOnlyEmitters) {
    const entt::entity plain = scene.CreateEntity("Plain");
    ParticleEmitter e;
    const entt::entity trail = SpawnTrailAt(effects, scene, {0, 0, 0}, e);
    // An entity without a ParticleEmitter is ignored, so a wrong handle cannot shift ordinary
    // scene objects.
    MoveEffect(scene, plain, {1, 2, 3});
    MoveEffect(scene, trail, {1, 2, 3});
    EXPECT_EQ(scene.registry.get<Transform>(plain).position, glm::vec3(0));
    EXPECT_EQ(scene.registry.get<Transform>(trail).position, glm::vec3(1, 2, 3));
    // Column 3 of the world matrix is the translation. It is written together with the Transform,
    // so the new place holds before the next Update.
    EXPECT_EQ(scene.registry.get<WorldTransform>(trail).world[3], glm::vec4(1, 2, 3, 1));
}

} // namespace
} // namespace kx
