// The scripts' effects table: tracers and trails with their options and clamps, handles that are
// gone, bursts, emitting, ribbon points and the counters, with and without an effects system.
#include <gtest/gtest.h>

#include <string>

#include <lua.h>

#include "ScriptTestHost.h"
#include "gameplay/Effects.h"
#include "scene/Components.h"

using scripttest::Host;

namespace {

// A script host whose context points at an Effects member of its own, so a test can call the
// effects table from Lua and then read the very same lists and counters from C++.
struct EffectsHost : Host {
    kx::Effects effects;
    explicit EffectsHost(bool with_effects = true) {
        // The pointer goes in before Start(), so the scripts start with the effects system already
        // in place.
        if (with_effects) context.effects = &effects;
        Start();
    }
    // Scripts see an effect as a plain integer, the entity's raw value, so the printed number
    // converts straight back. Text that is no number makes std::stoul throw, which fails the test.
    // A refused call prints 0, which converts without complaint, so callers check valid() where
    // that matters.
    entt::entity Handle(const std::string& expression) {
        const std::string text = Eval(expression);
        return static_cast<entt::entity>(static_cast<std::uint32_t>(std::stoul(text)));
    }
    // The entity must hold an emitter, since get() does no check a caller could act on.
    const kx::ParticleEmitter& Emitter(entt::entity e) { return scene.registry.get<kx::ParticleEmitter>(e); }
};

TEST(EffectsScripts, WithoutAnEffectsSystemEveryCallGivesItsNeutralResult) {
    EffectsHost h(false);
    EXPECT_EQ(h.Eval("effects.tracer(vec3(0,0,0), vec3(1,0,0))"), "0");
    EXPECT_EQ(h.Eval("effects.trail(vec3(0,0,0))"), "0");
    EXPECT_EQ(h.Eval("effects.burst('Sparks', vec3(0,0,0))"), "false");
    // next() gives nil only for an empty table and raises an error on nil itself, so this also
    // shows that stats() still returns a table.
    EXPECT_EQ(h.Eval("next(effects.stats())"), "nil");
    // select(2, ...) skips the first result and looks at the count that follows it.
    EXPECT_EQ(h.Eval("select(2, effects.mesh_particles('x'))"), "0");
    // Run returns the error text, so an empty string means that both calls passed without raising.
    EXPECT_EQ(h.Run("effects.move(5, vec3(1,2,3)) effects.stop(5)"), "");
}

TEST(EffectsScripts, ATracerTakesItsOptionsClampedAndIsCounted) {
    EffectsHost h;
    const entt::entity e = h.Handle("effects.tracer(vec3(0,0,0), vec3(0,10,0), {speed = 0, width = 0, "
                                    "name = 'bolt', color = {0.2, 0.3}, hit_count = -4})");
    ASSERT_TRUE(h.scene.registry.valid(e));
    EXPECT_EQ(h.scene.registry.get<kx::NameComponent>(e).name, "bolt");
    ASSERT_EQ(h.effects.tracer_list.size(), 1u);
    // The speed of 0 is raised to 1, and the hit count of -4 below becomes 1.
    EXPECT_EQ(h.effects.tracer_list[0].speed, 1.0f);
    EXPECT_EQ(h.effects.tracer_list[0].hit_count, 1);
    // The scripts' +Y is the engine's -Z.
    EXPECT_NEAR(h.effects.tracer_list[0].target.z, -10.0f, 1e-5f);
    // The counters are read after one update. At speed 1 with ten units to go, a step of 0.01
    // leaves the tracer in flight: one tracer and no hit.
    kx::UpdateEffects(h.effects, h.scene, nullptr, 0.01f);
    EXPECT_EQ(h.Eval("effects.stats().tracers"), "1");
    EXPECT_EQ(h.Eval("effects.stats().hits"), "0");
    // The time differs from run to run, so only its Lua subtype is checked: a float, even when it
    // is zero.
    EXPECT_EQ(h.Eval("math.type(effects.stats().update_ms)"), "float");
}

// Each option lands in the emitter field its level key sets; the clamps apply to final values.
TEST(EffectsScripts, TrailOptionsMapOntoTheEmitter) {
    EffectsHost h;
    const entt::entity host = h.scene.CreateEntity("Cart");
    h.SetEntity("cart", host);
    // Five options lie outside their range on purpose: life 0 becomes 0.02, spacing 0 becomes
    // 0.01, width -1 becomes 0, uv_length 0 becomes 0.001 and max_points 10000 becomes 4096.
    const entt::entity e = h.Handle(
        "effects.trail(cart, {offset = vec3(0, 0, 2), life = 0, spacing = 0, width = -1, width_end = 0.3, "
        "color = vec3(0, 1, 0), color_end = {0.5}, additive = false, brightness = 3, flat = true, "
        "uv_length = 0, uv_scroll = 2, lit = true, max_points = 10000})");
    ASSERT_TRUE(h.scene.registry.valid(e));
    const kx::ParticleEmitter& p = h.Emitter(e);
    EXPECT_FLOAT_EQ(p.life, 0.02f);
    EXPECT_FLOAT_EQ(p.ribbon_spacing, 0.01f);
    EXPECT_FLOAT_EQ(p.size_start, 0.0f);
    EXPECT_FLOAT_EQ(p.size_end, 0.3f);
    // A vec3 carries no alpha, so the start colour keeps its default of 1.
    EXPECT_EQ(p.color_start, glm::vec4(0, 1, 0, 1));
    // The table gives red alone; green 0.5, blue 0.2 and alpha 0 are the default end colour's.
    EXPECT_EQ(p.color_end, glm::vec4(0.5f, 0.5f, 0.2f, 0.0f));
    EXPECT_FALSE(p.additive);
    EXPECT_FLOAT_EQ(p.brightness, 3.0f);
    EXPECT_TRUE(p.ribbon_flat);
    EXPECT_FLOAT_EQ(p.ribbon_uv_length, 0.001f);
    EXPECT_FLOAT_EQ(p.ribbon_uv_scroll, 2.0f);
    EXPECT_EQ(p.lit, 1);
    EXPECT_EQ(p.max_particles, 4096);
    EXPECT_TRUE(p.emitting);
    // A trail on an entity is tied to it by a link that holds the host and the offset.
    ASSERT_EQ(h.effects.trail_links.size(), 1u);
    EXPECT_EQ(h.effects.trail_links[0].host, host);
    // Two units up in script axes, (0, 0, 2), are (0, 2, 0) in the engine's.
    EXPECT_EQ(h.effects.trail_links[0].offset, glm::vec3(0, 2, 0));
}

// Scripts have no four-component vector: a table of four numbers is the colour with its alpha;
// missing or non-number entries, and values that are no colour at all, keep the default's.
TEST(EffectsScripts, ATrailsColourIsReadFromATableOfFourNumbers) {
    const glm::vec4 kDefault(1.0f, 0.9f, 0.6f, 1.0f);   // a trail's own colour
    // In the second row the string falls back to the default green of 0.9 while the blue after it
    // is still read. In the third only alpha is set, since entries 1 to 3 are nil.
    const struct {
        const char* color;
        glm::vec4 expected;
    } cases[] = {{"{1, 0, 0, 0.5}", {1, 0, 0, 0.5f}},
                 {"{0.2, 'red', 0.3}", {0.2f, kDefault.g, 0.3f, kDefault.a}},
                 {"{[4] = 0.25}", {kDefault.r, kDefault.g, kDefault.b, 0.25f}},
                 {"vec3(0, 0, 1)", {0, 0, 1, kDefault.a}},
                 {"3", kDefault},
                 {"'red'", kDefault}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        // A new host for each colour keeps one case's trail out of the next.
        EffectsHost h;
        h.SetEntity("cart", h.scene.CreateEntity("Cart"));
        const entt::entity e = h.Handle(std::string("effects.trail(cart, {color = ") + c.color + "})");
        ASSERT_TRUE(h.scene.registry.valid(e));
        EXPECT_EQ(h.Emitter(e).color_start, c.expected);
    }
}

TEST(EffectsScripts, ATrailCopiesANamedEmitterAndKeepsItsPointsInRange) {
    EffectsHost h;
    const entt::entity source = h.scene.CreateEntity("Smoke");
    kx::ParticleEmitter smoke;
    // Two values that the new trail can only have by copying this emitter.
    smoke.ribbon_uv_length = 4.0f;
    smoke.size_curve = {1.0f, 0.5f};
    h.scene.registry.emplace<kx::ParticleEmitter>(source, smoke);
    // The source is found by its entity's name. One point is raised to two, the fewest that span a
    // segment of ribbon.
    const entt::entity e = h.Handle("effects.trail(vec3(1, 2, 3), {emitter = 'Smoke', max_points = 1})");
    const kx::ParticleEmitter& p = h.Emitter(e);
    EXPECT_FLOAT_EQ(p.ribbon_uv_length, 4.0f);
    EXPECT_EQ(p.size_curve.size(), 2u) << "no width given: the curve stays";
    EXPECT_EQ(p.max_particles, 2);
    EXPECT_TRUE(h.effects.trail_links.empty()) << "a trail left at a point is not followed";
    // Script (x, y, z) is engine (x, z, -y), so (1, 2, 3) lands at (1, 3, -2).
    EXPECT_EQ(glm::vec3(h.scene.registry.get<kx::Transform>(e).position), glm::vec3(1, 3, -2));
}

TEST(EffectsScripts, GoneTargetsAndHandlesGiveTheirNeutralResults) {
    EffectsHost h;
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.SetEntity("gone", gone);
    // Destroyed only after Lua got it, so the global now refers to a dead entity.
    h.scene.registry.destroy(gone);
    EXPECT_EQ(h.Eval("effects.trail(gone)"), "0");
    EXPECT_EQ(h.Eval("effects.trail('nobody')"), "0");
    EXPECT_EQ(h.Eval("effects.points(0)"), "0");
    EXPECT_EQ(h.Eval("effects.points(-3)"), "0");
    EXPECT_EQ(h.Eval("effects.points(123456)"), "0");
    EXPECT_EQ(h.Run("effects.stop(123456) effects.move(-1, vec3(0,0,0)) effects.emitting(99, true)"), "");
    // A wrong argument type is an error that names the expected type, unlike a handle that is
    // merely gone, which is passed over in silence.
    EXPECT_NE(h.Run("effects.emitting(1, 1)").find("boolean"), std::string::npos);
    EXPECT_NE(h.Run("effects.tracer(1, vec3(0,0,0))").find("vec3"), std::string::npos);
}

TEST(EffectsScripts, StoppingEmittingAndPointsWorkOnAnyEmitter) {
    EffectsHost h;
    h.scene.CreateEntity("First");  // entity 0 is the handle that means "no effect"
    const entt::entity e = h.scene.CreateEntity("Fountain");
    kx::ParticleEmitter emitter;
    // Three laid points and the moving head make the four that points() reports.
    emitter.ribbon_trail.resize(3);
    emitter.ribbon_head_present = true;
    h.scene.registry.emplace<kx::ParticleEmitter>(e, emitter);
    const std::string handle = std::to_string(static_cast<std::uint32_t>(e));
    EXPECT_EQ(h.Eval("effects.points(" + handle + ")"), "4");
    ASSERT_EQ(h.Run("effects.emitting(" + handle + ", false)"), "");
    EXPECT_FALSE(h.Emitter(e).emitting);
    EXPECT_TRUE(h.scene.registry.valid(e)) << "emitting off does not remove";
    ASSERT_EQ(h.Run("effects.move(" + handle + ", vec3(4, 5, 6))"), "");
    EXPECT_EQ(h.scene.registry.get<kx::Transform>(e).position, glm::vec3(4, 6, -5));
    // Stopping, unlike switching emission off, enters the emitter in the dying list.
    ASSERT_EQ(h.Run("effects.stop(" + handle + ")"), "");
    EXPECT_EQ(h.effects.dying.size(), 1u);
}

TEST(EffectsScripts, BurstsCountAndAreRefusedWithoutATemplate) {
    EffectsHost h;
    EXPECT_EQ(h.Eval("effects.burst('nothing', vec3(0,0,0))"), "false");
    const entt::entity e = h.scene.CreateEntity("Sparks");
    h.scene.registry.emplace<kx::ParticleEmitter>(e);
    // A fractional count is accepted. The counter goes up by one for the burst, whatever its
    // count.
    EXPECT_EQ(h.Eval("effects.burst('Sparks', vec3(0,0,1), {count = 2.5})"), "true");
    EXPECT_EQ(h.effects.hits, 1);
    EXPECT_EQ(h.Eval("effects.stats().hits"), "1");
}

} // namespace
