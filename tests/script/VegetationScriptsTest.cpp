// The `vegetation` table over the engine's vegetation system, and its neutral answers without one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gameplay/Vegetation.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Render.h"
#include "ScriptTestHost.h"

using namespace kx;
using scripttest::Host;

namespace {

// Calls the `vegetation` functions from Lua and checks their effect directly in a Vegetation
// object owned by the host and in the motion vectors of materials. The constructor hooks that
// object into the context before the scripts start, or leaves it out for the test without a
// system. MotionOf adds a named material for the rules to find; the other functions change
// settings or the list of pushes, or read back what the test has put into the object. No frame or
// physics step runs, so what a test sees is the result of the calls themselves.
struct VegetationHost : Host {
    Vegetation vegetation;
    explicit VegetationHost(bool with_system = true) {
        GlRendererActive = false;
        if (with_system) context.vegetation = &vegetation;
        Start();
    }
    // Gives the live motion vector of a new material. The reference points into the shared
    // Material and not into the MeshRenderer, so it stays valid when a later call adds components
    // and the registry moves them.
    glm::vec4& MotionOf(const std::string& material) {
        const entt::entity e = scene.CreateEntity(material);
        auto m = std::make_shared<Material>();
        m->name = material;
        MeshRenderer r;
        r.parts.push_back({nullptr, m});
        return scene.registry.emplace_or_replace<MeshRenderer>(e, r).parts[0].material->motion;
    }
};

} // namespace

TEST(VegetationScripts, BendableAndSwayRules) {
    VegetationHost h;
    glm::vec4& grass = h.MotionOf("Meadow_Grass");
    glm::vec4& fern = h.MotionOf("fern");
    // The x of the motion is the kind of movement, 2 for plain swaying and 5 for bendable. The y
    // is the sway and z the stiffness, as the fern below shows.
    grass = glm::vec4(2, 0.4f, 1, 0);
    // Names match by part and without regard to case: 'GRASS' finds "Meadow_Grass". The result is
    // the number of materials matched.
    EXPECT_EQ(h.Eval("vegetation.bendable('GRASS')"), "1");
    EXPECT_EQ(grass, glm::vec4(5, 0.4f, 1, 0)) << "keeps its own sway";
    // Switching it off also removes the rule, which is why the list of rules is empty afterwards.
    EXPECT_EQ(h.Eval("vegetation.bendable('grass', false)"), "1");
    EXPECT_EQ(grass, glm::vec4(2, 0.4f, 1, 0)) << "back to plain swaying";
    EXPECT_TRUE(h.vegetation.rules.empty());
    // The sway goes to y and the stiffness to z. A flutter that is not a number is passed over,
    // leaving w at 0.
    EXPECT_EQ(h.Eval("vegetation.bendable('fern', {sway = 0.2, stiffness = 3, flutter = 'x'})"), "1");
    EXPECT_EQ(fern, glm::vec4(5, 0.2f, 3, 0));
    EXPECT_EQ(h.Eval("vegetation.bendable('fern', 7)"), "1");
    EXPECT_EQ(fern, glm::vec4(5, 0.2f, 3, 0)) << "a number is on with the defaults";
    EXPECT_EQ(h.Eval("vegetation.bendable('oak')"), "0");

    // The negative sway is held to 0, and with no sway the whole vector becomes zero, the kind
    // included.
    EXPECT_EQ(h.Eval("vegetation.sway('grass', {sway = -2})"), "1");
    EXPECT_EQ(grass, glm::vec4(0)) << "sway -2 applies 0: the wind off";
    // Without options the defaults are applied, which brings the grass back from all zeros.
    EXPECT_EQ(h.Eval("vegetation.sway('grass')"), "1");
    EXPECT_EQ(grass, glm::vec4(2, 0.3f, 1, 1));
    EXPECT_NE(h.Run("vegetation.bendable(5)"), "");
}

TEST(VegetationScripts, SettingsAreClampedAndReadBack) {
    VegetationHost h;
    // Each number is pulled into its own range: 2 becomes 0.85 for bounce, 5 becomes 3 for wake,
    // and 0 becomes 0.05 for both character and recover. Values of the wrong type and NaN are
    // skipped.
    ASSERT_EQ(h.Run("s = vegetation.settings{bounce = 2, strength = -1, character = 0, on = 1, range = 0/0, "
                    "wake = 5, recover = 0}"),
              "");
    EXPECT_FLOAT_EQ(h.vegetation.bounce, 0.85f);
    EXPECT_EQ(h.vegetation.strength, 0.0f);
    EXPECT_FLOAT_EQ(h.vegetation.character, 0.05f);
    EXPECT_TRUE(h.vegetation.on) << "1 isn't a boolean";
    EXPECT_EQ(h.vegetation.range, 40.0f) << "a NaN leaves the setting";
    EXPECT_EQ(h.vegetation.wake, 3.0f);
    EXPECT_FLOAT_EQ(h.vegetation.recover, 0.05f);
    // The returned table holds the values after clamping, so s.bounce is 0.85 and not the 2 that
    // was asked for.
    EXPECT_EQ(h.Eval("s.bounce == vegetation.settings().bounce and s.on"), "true");
    // 0.95 and 0.7 are floats widened to Lua's doubles, hence the long decimals; "3.0" shows a
    // float as well.
    EXPECT_EQ(h.Eval("s.wake_speed .. ' ' .. s.horse .. ' ' .. s.agent"), "3.0 0.94999998807907 0.69999998807907");
    int fields = 0;
    // Counts the returned fields, so a setting added to or removed from the table has to be
    // reflected in the 12 below.
    ASSERT_EQ(h.Run("n = 0 for _ in pairs(s) do n = n + 1 end"), "");
    fields = std::stoi(h.Eval("n"));
    EXPECT_EQ(fields, 12);
    ASSERT_EQ(h.Run("vegetation.settings{on = false}"), "");
    EXPECT_FALSE(h.vegetation.on);
}

TEST(VegetationScripts, PushesBendAtAndStats) {
    VegetationHost h;
    // Options count only as the third argument. In the first case the table stands where the
    // radius belongs, so the radius is 1 and the velocity is ignored. A radius of 0 is raised to
    // 0.05 and an amount of 3 held to 1.
    const struct {
        const char* call;
        float radius, amount;
        glm::vec3 velocity;
    } cases[] = {
        {"vegetation.push(vec3(1, 2, 3), {velocity = vec3(9, 0, 0)})", 1.0f, 1.0f, glm::vec3(0)},
        {"vegetation.push(vec3(1, 2, 3), nil, {velocity = vec3(9, 1, 0)})", 1.0f, 1.0f, glm::vec3(9, 0, -1)},
        {"vegetation.push(vec3(1, 2, 3), 0, {amount = 3})", 0.05f, 1.0f, glm::vec3(0)},
        {"vegetation.push(vec3(1, 2, 3), 2.5, {amount = 0.25})", 2.5f, 0.25f, glm::vec3(0)},
    };
    for (const auto& c : cases) {
        h.vegetation.pushes.clear();
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        ASSERT_EQ(h.vegetation.pushes.size(), 1u) << c.call;
        const VegetationPush& p = h.vegetation.pushes[0];
        // The script's z points up and the engine's y does, so (x, y, z) becomes (x, z, -y): (1,
        // 2, 3) is stored as (1, 3, -2). The velocity (9, 1, 0) likewise becomes (9, 0, -1).
        EXPECT_EQ(p.position, glm::vec3(1, 3, -2)) << c.call;
        EXPECT_FLOAT_EQ(p.radius, c.radius) << c.call;
        EXPECT_FLOAT_EQ(p.amount, c.amount) << c.call;
        EXPECT_EQ(p.velocity, c.velocity) << c.call;
    }
    h.vegetation.pushes.clear();
    ASSERT_EQ(h.Run("vegetation.push(vec3(0/0, 0, 0), 1)"), "");
    EXPECT_TRUE(h.vegetation.pushes.empty()) << "a NaN position is dropped";
    EXPECT_NE(h.Run("vegetation.push(5)"), "");

    // Both results come back even far from any push, with a length of 0.
    EXPECT_EQ(h.Eval("select('#', vegetation.bend_at(vec3(500, 0, 0)))"), "2");
    EXPECT_EQ(h.Eval("vegetation.bend_at(vec3(500, 0, 0))"), "0.0");
    // A push stamped at engine (0.25, 0.25): beside it, at engine z 0.25 - 1, it points to -z,
    // which is the script's +y.
    h.vegetation.MoveGrid(glm::vec3(0.0f));
    h.vegetation.Stamp(glm::vec3(0.25f, 0.0f, 0.25f), glm::vec3(0.0f), 1.0f, 1.0f);
    // The script point (0.25, 0.75, 0) is (0.25, 0, -0.75) in engine axes, one unit from the stamp
    // along -z. The bend leads away from the stamp, so dir.y is positive and dir.x close to 0.
    ASSERT_EQ(h.Run("len, dir = vegetation.bend_at(vec3(0.25, 0.75, 0))"), "");
    EXPECT_EQ(h.Eval("len > 0.1 and dir.y > 0.1 and math.abs(dir.x) < 1e-6 and dir.z == 0"), "true");

    h.vegetation.bodies = 3;
    h.vegetation.update_ms = 0.5f;
    EXPECT_EQ(h.Eval("vegetation.stats().bodies .. ' ' .. vegetation.stats().update_ms"), "3 0.5");
    // The setting `on` starts as true, so the false here shows that stats reports something other
    // than the setting.
    EXPECT_EQ(h.Eval("vegetation.stats().on"), "false");
}

TEST(VegetationScripts, NeutralWithoutAVegetationSystem) {
    VegetationHost h(false);
    // A matching material exists, so the zeros below come from the absent system and not from a
    // name that found nothing.
    h.MotionOf("grass");
    EXPECT_EQ(h.Eval("vegetation.bendable('grass')"), "0");
    EXPECT_EQ(h.Eval("vegetation.sway('grass')"), "0");
    // next gives nil for an empty table: the call still returns a table that scripts can index.
    EXPECT_EQ(h.Eval("next(vegetation.settings{bounce = 0.5})"), "nil");
    EXPECT_EQ(h.Eval("next(vegetation.stats())"), "nil");
    EXPECT_EQ(h.Run("vegetation.push(vec3(0, 0, 0), 1)"), "");
    EXPECT_EQ(h.Eval("select(2, vegetation.bend_at(vec3(0, 0, 0)))"), "vec3(0.000, 0.000, 0.000)");
}
