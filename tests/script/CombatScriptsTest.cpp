// The `cover` and `perception` tables: argument rules, axes, owner keys, the errors the
// functions raise, the combat tick, and a fresh cover state at every level.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "script/ScriptTexts.h"

using namespace kx;
using scripttest::Host;

namespace {

// Starts the host in its constructor, so a test can call Run and Eval at once. Run answers the
// error text, empty when the code ran through; Eval answers the value as text, "nil" for nil. A
// second level on the same host needs Stop and then Start.
struct CombatHost : Host {
    CombatHost() { Start(); }
};

} // namespace

TEST(CombatScripts, AddGetAndTheScriptsAxes) {
    CombatHost h;
    EXPECT_EQ(h.Eval("cover.add{position = vec3(1, 2, 3), dir = vec3(0, 5, 0), height = 'high', lean = 'left'}"), "1");
    // Both sides go through Eval, so the check doesn't depend on how a vec3 is printed.
    EXPECT_EQ(h.Eval("cover.get(1).position"), h.Eval("vec3(1, 2, 3)"));
    // The direction is stored at unit length: (0, 5, 0) comes back as (0, 1, 0).
    EXPECT_EQ(h.Eval("cover.get(1).dir"), h.Eval("vec3(0, 1, 0)")) << "the scripts' +y";
    EXPECT_EQ(h.Eval("cover.get(1).height"), "high");
    EXPECT_EQ(h.Eval("cover.get(1).over"), "false");
    EXPECT_EQ(h.Eval("cover.get(1).lean_left and not cover.get(1).lean_right"), "true");
    EXPECT_EQ(h.Eval("cover.get(1).added and not cover.get(1).marker"), "true");
    // Id 2 doesn't exist yet, so this is nil and not an error; after the next add the same call
    // finds the point. 1.5 has no integer value and raises instead.
    EXPECT_EQ(h.Eval("cover.get(2.0)"), "nil") << "an integral float is an id";
    EXPECT_EQ(h.Eval("cover.add{position = vec3(0, 0, 0)}"), "2");
    EXPECT_EQ(h.Eval("cover.get(2.0).id"), "2");
    EXPECT_EQ(h.Eval("cover.get(2).dir"), h.Eval("vec3(0, 1, 0)")) << "no direction: the scripts' +y";
    EXPECT_NE(h.Eval("cover.get(1.5)").find(texts::kNotInteger), std::string::npos);
    EXPECT_EQ(h.Eval("cover.stats().added"), "2");
}

TEST(CombatScripts, TheFunctionsOwnErrorsAndRefusedNumbers) {
    CombatHost h;
    // In Lua 0/0 is a NaN and 1/0 an infinity, neither of which raises by itself, so the functions
    // have to refuse them. The claim case runs while no point 1 exists and still reports the
    // number.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"cover.add{}", "lua: error: cover.add: needs position"},
        {"cover.add{position = 3}", "lua: error: cover.add: needs position"},
        {"cover.find{}", "lua: error: cover.find: needs near = a position"},
        {"cover.find{near = 'here'}", "lua: error: cover.find: needs near = a position"},
        {"cover.add{position = vec3(0/0, 0, 0)}", "'position' holds a number that is not finite"},
        {"cover.find{near = vec3(0, 0, 0), max_dist = 1/0}", "'max_dist' is not a finite number"},
        {"cover.near(vec3(0, 0, 0), 0/0)", "not finite"},
        {"perception.light(vec3(1/0, 0, 0))", "not finite"},
        {"cover.claim(1, 0/0)", "not finite"},
        {"cover.add(5)", texts::kNotTable},
        {"cover.protects(1, 5)", texts::kNotUserdataOfType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string error = h.Run(c.code);
        // A substring is enough: some cases hold the whole message, others just the part that
        // tells the error apart.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(h.Eval("cover.stats().points"), "0") << "nothing was added";
    // Several of the refused calls were adds; had one used up an id, this would answer 2 or more.
    EXPECT_EQ(h.Eval("cover.add{position = vec3(0, 0, 0)}"), "1") << "refusals take no id";
}

TEST(CombatScripts, OwnerKeysFromStringsNumbersAndEntities) {
    CombatHost h;
    const entt::entity fighter = h.scene.CreateEntity("Fighter", Transform{});
    const entt::entity gone = h.scene.CreateEntity("Gone", Transform{});
    h.SetEntity("fighter", fighter);
    h.SetEntity("gone", gone);
    // Destroyed after the script got its handle, so `gone` is a stale entity on the Lua side, not
    // nil.
    h.scene.registry.destroy(gone);
    ASSERT_EQ(h.Run("a = cover.add{position = vec3(0, 0, 0)} b = cover.add{position = vec3(5, 0, 0)}"), "");
    // Fractions are cut toward zero, so -7.9 becomes -7 where rounding down would give -8. Tables,
    // nil, booleans and destroyed entities make no key: the claim is false and the point stays
    // unowned.
    const struct {
        const char* owner;
        const char* claimed;
        const char* key;
    } cases[] = {
        {"7.9", "true", "7"},     {"-7.9", "true", "-7"}, {"'brain1'", "true", "brain1"},
        {"{}", "false", "nil"},   {"nil", "false", "nil"}, {"true", "false", "nil"},
        {"gone", "false", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        // Releasing with a value that makes no key must pass without an error too.
        ASSERT_EQ(h.Run(std::string("cover.release(") + c.owner + ")"), "");
        EXPECT_EQ(h.Eval(std::string("cover.claim(a, ") + c.owner + ")"), c.claimed);
        EXPECT_EQ(h.Eval("cover.owner(a)"), c.key);
        // Frees the point for the next case: a claim left by 7 would make the one by -7 fail.
        ASSERT_EQ(h.Run(std::string("cover.release(") + c.owner + ")"), "");
    }
    EXPECT_EQ(h.Eval("cover.claim(a, fighter)"), "true");
    EXPECT_EQ(h.Eval("cover.claim(a, 'brain2')"), "false") << "held by the fighter";
    // Point b is free, so the refusal comes from the owner and not from the point.
    EXPECT_EQ(h.Eval("cover.claim(b, gone)"), "false");
    EXPECT_EQ(h.Eval("cover.owner(a) ~= nil"), "true") << "a gone entity's claim let nothing go";
    EXPECT_EQ(h.Eval("cover.get(a).claimed_by == cover.owner(a)"), "true");
    h.scene.registry.destroy(fighter);
    // The tick does the upkeep that drops claims of destroyed entities, so the owner is read after
    // it.
    h.scripts.Update(1.0f / 60.0f);
    EXPECT_EQ(h.Eval("cover.owner(a)"), "nil") << "released at the upkeep after the fighter went";
}

TEST(CombatScripts, FindAnswersAnEntryOrAList) {
    CombatHost h;
    // Both points lie 2 from the origin, which makes the tie below, and both face the scripts' -y.
    ASSERT_EQ(h.Run("cover.add{position = vec3(-2, 0, 0), dir = vec3(0, -1, 0)} "
                    "cover.add{position = vec3(2, 0, 0), dir = vec3(0, -1, 0)}"),
              "");
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0)}.id"), "1") << "a tie goes to the lower id";
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0)}.distance"), "2.0");
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0)}.protected"), "nil") << "no threat, no threat keys";
    EXPECT_EQ(h.Eval("#cover.find{near = vec3(0, 0, 0), count = 3}"), "2");
    // `list` changes the shape and not the count: one entry, but inside a table. A count of 3
    // gives a list by itself, here with the 2 points there are.
    EXPECT_EQ(h.Eval("#cover.find{near = vec3(0, 0, 0), list = true}"), "1");
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0), count = 1.5}.id"), "1") << "not an integer: ignored";
    EXPECT_EQ(h.Eval("#cover.find{near = vec3(0, 0, 0), count = 2.0}"), "2");
    // The threat stands at y = -10, on the side both points face, so they protect from it. With
    // the threat at y = 10 the same points are no answer.
    const std::string threat = "from = vec3(0, -10, 0)";
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0), " + threat + "}.can_shoot"), "true");
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0), " + threat + "}.peek"), h.Eval("vec3(-2, 0, 0)"));
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0), shoot = true}"), "nil");
    EXPECT_EQ(h.Eval("cover.find{near = vec3(0, 0, 0), from = vec3(0, 10, 0)}"), "nil") << "both face away";
    // The radius is inclusive: points at exactly 2 count for 2 and drop out at 1.9.
    EXPECT_EQ(h.Eval("#cover.near(vec3(0, 0, 0), 2)"), "2");
    EXPECT_EQ(h.Eval("#cover.near(vec3(0, 0, 0), 1.9)"), "0");
}

TEST(CombatScripts, TheTickCallsCombatTickOnlyWhenThereIsOne) {
    CombatHost h;
    // With no `combat`, and then with a number in its place, the tick has to pass quietly.
    h.scripts.Update(0.1f);
    ASSERT_EQ(h.Run("combat = 5"), "");
    h.scripts.Update(0.1f);
    ASSERT_EQ(h.Run("combat = {_tick = function(dt) ticks = (ticks or 0) + 1 last = dt end}"), "");
    // 0.25 is exact in binary, so the float step prints as "0.25" once Lua holds it as a double;
    // 0.1f would show extra digits.
    h.scripts.Update(0.25f);
    h.scripts.Update(0.25f);
    EXPECT_EQ(h.Eval("ticks"), "2");
    EXPECT_EQ(h.Eval("last"), "0.25");
    ASSERT_EQ(h.Run("combat._tick = function() error('boom') end"), "");
    ::testing::internal::CaptureStderr();
    // The error ends up in the log, and Update returns to the test instead of throwing.
    h.scripts.Update(0.25f);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("combat.lua: "), std::string::npos) << log;
    EXPECT_NE(log.find("boom"), std::string::npos) << log;
}

TEST(CombatScripts, EveryLevelStartsWithNoPointsClaimsOrCounters) {
    CombatHost h;
    // The new id goes straight into the claim, so the first level leaves both a point and a claim
    // behind to be reset.
    ASSERT_EQ(h.Run("cover.claim(cover.add{position = vec3(0, 0, 0)}, 'brain1')"), "");
    EXPECT_EQ(h.Eval("cover.stats().claimed"), "1");
    h.scripts.Stop();
    h.Start();
    for (const char* key : {"points", "claimed", "raycasts", "dropped", "restored", "rebuilds", "dormant", "blocks"})
        EXPECT_EQ(h.Eval(std::string("cover.stats().") + key), "0") << key;
    EXPECT_EQ(h.Eval("cover.add{position = vec3(0, 0, 0)}"), "1") << "ids start again";
}

TEST(CombatScripts, PerceptionReadsTheLevel) {
    CombatHost h;
    h.scene.environment.fog = 0.02f;
    // 0.02f isn't exactly 0.02 as a double, hence the tolerance.
    EXPECT_NEAR(std::stod(h.Eval("perception.fog()")), 0.02, 1e-6);
    h.scene.environment.fog = -3.0f;
    // A negative fog reads as zero.
    EXPECT_EQ(h.Eval("perception.fog()"), "0.0");
    h.scene.environment.ambient = 0.0f;
    EXPECT_EQ(h.Eval("perception.light(vec3(0, 0, 0))"), "0.0");
    h.scene.environment.ambient = 1.0f;
    EXPECT_GT(std::stod(h.Eval("perception.light(vec3(0, 0, 0))")), 0.0);
    // select('#') counts the returned values even if some are nil. The third is the distance: (3,
    // 4, 0) is 5 from the origin.
    EXPECT_EQ(h.Eval("select('#', perception.sees(vec3(0, 0, 0), vec3(3, 4, 0)))"), "3");
    EXPECT_EQ(h.Eval("select(3, perception.sees(vec3(0, 0, 0), vec3(3, 4, 0)))"), "5.0");
}
