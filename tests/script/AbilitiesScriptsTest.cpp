// The built-in abilities script in a level's Lua state: its host (load, replacement file, tick),
// attributes with the effects' aggregation order, bounds, effects that last, stack and tick,
// hierarchical tags and the tags that block, inhibit and grant immunity, cues, and the guards
// against callbacks that set themselves off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ScriptTestHost.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace {

// A level with an object `hero` and an object `foe`, each an ability system.
struct AbilitiesHost : Host {
    entt::entity hero_entity, foe_entity;
    // Loading the script happens in here, so a test with a replacement file must set
    // KX_ABILITIES_SCRIPT, and start capturing stderr, before it constructs the host.
    AbilitiesHost() {
        Start();
        hero_entity = scene.CreateEntity("Hero", kx::Transform{});
        foe_entity = scene.CreateEntity("Foe", kx::Transform{});
        SetEntity("hero", hero_entity);
        SetEntity("foe", foe_entity);
    }
    // Goes through the engine's entry point, which logs script errors to stderr. Some tests call
    // abilities._tick(dt) from Lua instead, where an error would come back from Run. Several short
    // ticks and one long one are different cases for periodic effects, hence the count.
    void Tick(float dt, int times = 1) {
        for (int i = 0; i < times; ++i) kx::TickAbilities(L(), dt);
    }
    // Returns both kinds of failure in one string: what the script caught and printed, and, after
    // "raised: ", an error that escaped the chunk. GoogleTest allows a single stderr capture at a
    // time, so the caller must not have one open.
    std::string Stderr(const std::string& code) {
        testing::internal::CaptureStderr();
        const std::string error = Run(code);
        std::string err = testing::internal::GetCapturedStderr();
        if (!error.empty()) err += "raised: " + error;
        return err;
    }
};

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty `what` would match at each position and give the length plus one.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

TEST(AbilitiesHost, TheScriptRunsAtLevelStartAndAFileCanReplaceIt) {
    {
        // The inner block destroys this host before the replacement cases start, so they don't
        // share a Lua state with it.
        AbilitiesHost h;
        EXPECT_EQ(h.Eval("type(abilities.system)"), "function");
        EXPECT_EQ(h.Eval("type(tags.matches)"), "function");
        EXPECT_EQ(h.Eval("abilities.ATTR.health.default"), "100");
        EXPECT_EQ(h.Eval("abilities.ATTR.health.max"), "max_health");
        EXPECT_EQ(h.Eval("type(hero.attr)"), "function") << "the members reach every Entity";
        EXPECT_EQ(h.Eval("abilities.stats.cues"), "0");
    }
    const scripttest::fs::path dir = scripttest::FreshFolder();
    scripttest::WriteFile(dir / "mine.lua", "abilities = {mine = true}");
    scripttest::WriteFile(dir / "broken.lua", "this is not lua");
    // `mine` and `system` are the texts expected from the two Eval calls below, and `error` says
    // whether loading must log. A file that opens but doesn't compile is an error and leaves no
    // system, while a path that doesn't open falls back silently.
    const struct {
        std::string file;
        const char* mine;
        const char* system;
        bool error;
    } cases[] = {
        {(dir / "mine.lua").string(), "true", "nil", false},
        {(dir / "missing.lua").string(), "nil", "function", false},  // doesn't open: the built-in text
        {(dir / "broken.lua").string(), "nil", "nil", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The variable is read while the host is constructed, so it is set just before and cleared
        // just after. Left set, it would make later tests in this process load the replacement
        // too.
        setenv("KX_ABILITIES_SCRIPT", c.file.c_str(), 1);
        testing::internal::CaptureStderr();
        AbilitiesHost h;
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("KX_ABILITIES_SCRIPT");
        // The `abilities and` guard is for broken.lua: its text never ran, so the global may be
        // nil and indexing it would raise an error instead of giving "nil".
        EXPECT_EQ(h.Eval("abilities and abilities.mine"), c.mine);
        EXPECT_EQ(h.Eval("abilities and type(abilities.system)"), c.system == std::string("nil") ? "nil" : c.system);
        // Checked in both directions: the broken file must log under this prefix, and the other
        // two must not.
        EXPECT_EQ(err.find("error abilities.lua: ") != std::string::npos, c.error) << err;
        h.Tick(0.1f);  // a tick without _tick does nothing
    }
}

TEST(AbilitiesHost, TheTickAdvancesTheClockAndItsErrorsAreLogged) {
    AbilitiesHost h;
    // abilities.effect returns the definition, so its name can be passed straight to apply_effect.
    // Two ticks of 0.25 add up to exactly 0.5 in binary, which shows that an effect expires on the
    // tick that reaches its duration, not on the one after.
    ASSERT_EQ(h.Run("hero:abilities{} hero:apply_effect(abilities.effect('short', {duration = 0.5}).name)"), "");
    h.Tick(0.25f);
    EXPECT_EQ(h.Eval("hero:has_effect('short')"), "true");
    h.Tick(0.25f);
    EXPECT_EQ(h.Eval("hero:has_effect('short')"), "false");
    // The host looks up abilities._tick when it ticks, so replacing the function from Lua takes
    // effect on the next frame. The error must end up in the log and not leave TickAbilities.
    ASSERT_EQ(h.Run("abilities._tick = function() error('tick broke') end"), "");
    testing::internal::CaptureStderr();
    h.Tick(0.1f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error abilities.lua: "), std::string::npos) << err;
    EXPECT_NE(err.find("tick broke"), std::string::npos) << err;
    ASSERT_EQ(h.Run("abilities = 5"), "");
    h.Tick(0.1f);  // not a table: nothing
}

TEST(AbilitiesModel, ASystemStartsWithTheDefinedAttributesAndTheSingleHeroNumbers) {
    AbilitiesHost h;
    EXPECT_EQ(h.Eval("abilities.system(nil)"), "nil");
    // Has to come before the next line, which creates the system. Until then the entity has the
    // member functions but no ability state.
    EXPECT_EQ(h.Eval("abilities.system(hero, false)"), "nil") << "make = false makes none";
    ASSERT_EQ(h.Run("s = abilities.system(hero)"), "");
    EXPECT_EQ(h.Eval("abilities.system(hero) == s"), "true");
    EXPECT_EQ(h.Eval("hero:attr('health')"), "100");
    EXPECT_EQ(h.Eval("hero:attr('stamina')"), "100");
    // Without a duration the effect is instant and changes the base for good: 100 - 30 = 70 in
    // both attr and attr_base. The lasting 'boost' below leaves the base at 70 and shows only in
    // the current value, 70 + 10 = 80.
    ASSERT_EQ(h.Run("abilities.effect('hit', {modifiers = {{'health', 'add', -30}}})"), "");
    EXPECT_EQ(h.Eval("hero:apply_effect('hit')"), "0") << "an instant effect answers 0";
    EXPECT_EQ(h.Eval("hero:attr('health')"), "70");
    EXPECT_EQ(h.Eval("hero:attr_base('health')"), "70");
    ASSERT_EQ(h.Run("abilities.effect('boost', {duration = 2, modifiers = {{'health', 'add', 10}}})"), "");
    // The first lasting effect gets handle 1, so the instant one before it used up no number. An
    // instant effect's 0 can't be mistaken for a handle.
    EXPECT_EQ(h.Eval("hero:apply_effect('boost')"), "1");
    EXPECT_EQ(h.Eval("hero:attr('health')"), "80");
    EXPECT_EQ(h.Eval("hero:attr_base('health')"), "70");
    // Three ticks of 0.5 use 1.5 of the 2 seconds, and the fourth brings the remaining time to 0.
    h.Tick(0.5f, 3);
    EXPECT_EQ(h.Eval("hero:effects()[1].remaining"), "0.5");
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("hero:attr('health')"), "70") << "back once it expired";
    EXPECT_EQ(h.Eval("#hero:effects()"), "0");
    EXPECT_EQ(h.Eval("hero:attr('mana')"), "0") << "an attribute it lacks";
    // With a second argument attr writes, and here it also gives the entity the attribute. The
    // value written doesn't become the default, which the next line reads as 0.
    EXPECT_EQ(h.Eval("hero:attr('mana', 40)"), "40");
    EXPECT_EQ(h.Eval("abilities.ATTR.mana.default"), "0");
    EXPECT_EQ(h.Eval("foe:abilities{attributes = {mana = 12}, hud = true}.hud"), "true");
    EXPECT_EQ(h.Eval("foe:attr('mana')"), "12");
    // Without a tag the call lists the entities that have a system, here hero and foe. reset()
    // then drops them both.
    EXPECT_EQ(h.Eval("#abilities.with_tag()"), "2");
    h.Run("abilities.reset()");
    EXPECT_EQ(h.Eval("#abilities.with_tag()"), "0");
}

TEST(AbilitiesModel, EffectsAggregateBaseThenAddsThenMultipliesThenTheLastOverride) {
    // Base power is 10, bonus is 3 and the effects are applied at level 2. An add and a multiply
    // give (10 + 5) * 2 = 30 in either order, 'mul' is accepted for 'multiply' and gives (10 - 4)
    // * 3 = 18, and the function gives 10 + 2 * 3 = 16. An override discards the adds, and the
    // last one applied wins.
    const struct {
        const char* effects;  // lasting effects, in the order they are applied
        const char* value;
    } cases[] = {
        {"{{'power', 'add', 5}}", "15"},
        {"{{'power', 'add', 5}}, {{'power', 'multiply', 2}}", "30"},
        {"{{'power', 'multiply', 2}}, {{'power', 'add', 5}}", "30"},  // the order of application doesn't matter
        {"{{'power', 'mul', 3}, {'power', 'add', -4}}", "18"},
        {"{{'power', 'override', 7}}, {{'power', 'add', 5}}", "7"},
        {"{{'power', 'add', 5}}, {{'power', 'override', 7}}, {{'power', 'override', 9}}", "9"},
        {"{{attr = 'power', op = 'multiply', value = 1.5}}, {{attr = 'power', op = 'multiply', value = 1.5}}", "22.5"},
        {"{{'power', 'add', {attr = 'bonus', scale = 2, add = 1}}}", "17"},  // 10 + 3 * 2 + 1
        {"{{'power', 'add', function(spec) return spec.level * 3 end}}", "16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.effects);
        AbilitiesHost h;
        // Each braced group in the case becomes the modifier list of its own effect, named e1, e2
        // and so on in order of application. A group with two modifiers is therefore still one
        // effect.
        ASSERT_EQ(h.Run("hero:abilities{attributes = {power = 10, bonus = 3}}\n"
                        "for i, mods in ipairs({" + std::string(c.effects) + "}) do\n"
                        "  abilities.effect('e' .. i, {duration = 'infinite', modifiers = mods})\n"
                        "  hero:apply_effect('e' .. i, {level = 2})\n"
                        "end"),
                  "");
        // %g prints 30 and 30.0 alike, so the case doesn't depend on whether the script produced
        // an integer or a float.
        EXPECT_EQ(h.Eval("string.format('%g', hero:attr('power'))"), c.value);
        EXPECT_EQ(h.Eval("hero:attr_base('power')"), "10");
    }
}

TEST(AbilitiesModel, BoundsFollowOtherAttributesAndAnEffectOnTheBoundComesAndGoes) {
    AbilitiesHost h;
    ASSERT_EQ(h.Run("hero:abilities{}\n"
                    "abilities.effect('vigour', {duration = 'infinite', modifiers = {{'max_health', 'add', 50}}})\n"
                    "handle = hero:apply_effect('vigour')"),
              "");
    // 150 fits because 'vigour' has raised max_health from 100 to 150. Once the effect is removed
    // the base keeps 150 and the value read is clamped to the current maximum, so bounds apply on
    // reading and nothing is written back.
    EXPECT_EQ(h.Eval("hero:attr('health', 150)"), "150");
    EXPECT_EQ(h.Eval("hero:remove_effect(handle)"), "1");
    EXPECT_EQ(h.Eval("hero:attr('health')"), "100") << "bounded by max_health again";
    EXPECT_EQ(h.Eval("hero:attr_base('health')"), "150");
    EXPECT_EQ(h.Eval("hero:attr('health', -5)"), "0") << "min 0";
    ASSERT_EQ(h.Run("abilities.attribute('focus', {default = 5, max = 'wisdom'})"), "");
    EXPECT_EQ(h.Eval("hero:attr('focus', 80)"), "80") << "a bound naming an attribute it lacks bounds nothing";
    // 0/0 is NaN, which compares false with any number, so a clamp against it would silently do
    // nothing. It is refused at definition instead.
    EXPECT_NE(h.Run("abilities.attribute('odd', {min = 0/0})").find("finite number"), std::string::npos);
}

TEST(AbilitiesModel, StackingRaisesRefreshesOrAddsInstances) {
    // Power ends at 13 in all three cases, so the instance and stack counts are what tell the
    // modes apart. 'none' makes three instances of one stack, 'target' one instance capped at 3
    // stacks despite four applications, and 'source' one with 2 stacks for hero and one with a
    // single stack for foe.
    const struct {
        const char* stacking;
        const char* sources;  // who applies, in order
        const char* instances;
        const char* stacks;   // of the first instance
        const char* power;
    } cases[] = {
        {"'none'", "{hero, hero, hero}", "3", "1", "13"},
        {"'target'", "{hero, foe, hero, foe}", "1", "3", "13"},  // limit 3
        {"'source'", "{hero, foe, hero}", "2", "2", "13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stacking);
        AbilitiesHost h;
        // One second passes after each application. In the 'target' case that is 4 seconds, the
        // whole duration, so the instance is still there only because applying again renewed its
        // time.
        ASSERT_EQ(h.Run(std::string("hero:abilities{attributes = {power = 10}}\n"
                                    "abilities.effect('rage', {duration = 4, stacking = ") +
                        c.stacking +
                        ", stack_limit = 3, modifiers = {{'power', 'add', 1}}})\n"
                        "for _, src in ipairs(" + c.sources + ") do\n"
                        "  hero:apply_effect('rage', {source = src})\n"
                        "  abilities._tick(1)\n"
                        "end"),
                  "");
        EXPECT_EQ(h.Eval("#hero:effects()"), c.instances);
        EXPECT_EQ(h.Eval("hero:effects()[1].stacks"), c.stacks);
        EXPECT_EQ(h.Eval("hero:attr('power')"), c.power);
    }
    AbilitiesHost h;
    ASSERT_EQ(h.Run("hero:abilities{attributes = {power = 10}}\n"
                    "abilities.effect('haste', {duration = 9, stacking = 'target', stack_limit = 2,"
                    " modifiers = {{'power', 'multiply', 1.5}}})\n"
                    "hero:apply_effect('haste') hero:apply_effect('haste')"),
              "");
    EXPECT_EQ(h.Eval("hero:attr('power')"), "22.5") << "1.5 with 2 stacks is 1.5 * 1.5";
    // 'haste' has 9 seconds and is still running, so 'slow' is the second instance in the list. 3
    // of its 4 seconds are gone before it is applied again, leaving 1, where a refresh would give
    // 4.
    ASSERT_EQ(h.Run("hero:abilities{}\n"
                    "abilities.effect('slow', {duration = 4, stacking = 'target', refresh = false})\n"
                    "hero:apply_effect('slow') abilities._tick(3) hero:apply_effect('slow')"),
              "");
    EXPECT_EQ(h.Eval("hero:effects()[2].remaining"), "1") << "refresh = false keeps the time";
}

TEST(AbilitiesModel, PeriodicEffectsExecuteOnApplyAndAtEveryFrameBoundary) {
    // Powers of two are exact in binary, so the accumulated time lands exactly on the period
    // boundaries. A step such as 0.1 could fall just short of one and shift an execution by a
    // frame.
    const float steps[] = {1.0f, 0.5f, 0.25f, 0.125f};
    for (float dt : steps) {
        SCOPED_TRACE(dt);
        AbilitiesHost h;
        ASSERT_EQ(h.Run("hero:abilities{attributes = {poison = 0}}\n"
                        "abilities.effect('dot', {duration = 5, period = 1, modifiers = {{'poison', 'add', 1}}})\n"
                        "hero:apply_effect('dot')"),
                  "");
        EXPECT_EQ(h.Eval("hero:attr('poison')"), "1") << "executes when applied";
        // Adding 0.5 rounds to the nearest count: 5 frames at a step of 1, 40 at 0.125. One frame
        // before the end, the effect has executed on apply and at 1, 2, 3 and 4 seconds, which
        // makes 5.
        const int frames = static_cast<int>(5.0f / dt + 0.5f);
        h.Tick(dt, frames - 1);
        EXPECT_EQ(h.Eval("hero:attr('poison')"), "5");
        EXPECT_EQ(h.Eval("hero:has_effect('dot')"), "true");
        h.Tick(dt);
        EXPECT_EQ(h.Eval("hero:attr('poison')"), "6") << "at 5 s it runs once more and expires in the same tick";
        EXPECT_EQ(h.Eval("hero:has_effect('dot')"), "false");
    }
    AbilitiesHost h;
    ASSERT_EQ(h.Run("hero:abilities{attributes = {poison = 0}}\n"
                    "abilities.effect('late', {duration = 'infinite', period = 2, execute_on_apply = false,"
                    " modifiers = {{'poison', 'add', 1}}})\n"
                    "hero:apply_effect('late')"),
              "");
    EXPECT_EQ(h.Eval("hero:attr('poison')"), "0");
    // The period is 2, so 3 seconds cover one execution and carry 1 second over. The next 4.5 make
    // 5.5, which is two more periods with 1.5 left, hence 3 in total.
    h.Tick(3.0f);
    EXPECT_EQ(h.Eval("hero:attr('poison')"), "1");
    h.Tick(4.5f);
    EXPECT_EQ(h.Eval("hero:attr('poison')"), "3") << "a long frame catches up every period it covered";
}

TEST(AbilitiesModel, MalformedDefinitionsAreRefusedWithTheirNames) {
    AbilitiesHost h;
    // `error` is a part of the message to look for, since Run's text may have more around it. The
    // last case fails when the effect is applied, the others when it is defined.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"abilities.effect('tick0', {duration = 3, period = 0})", "the period of \"tick0\" must be a number of seconds above 0"},
        {"abilities.effect('tickneg', {period = -1})", "\"tickneg\""},
        {"abilities.effect('ticknan', {period = 0/0})", "\"ticknan\""},
        {"abilities.effect('bad', {modifiers = {{'health', 'divide', 2}}})", "a modifier is {attribute, add|multiply|override, value}"},
        {"abilities.effect('bad', {modifiers = {5}})", "a modifier is {attribute, add|multiply|override, value}"},
        {"abilities.effect('bad', {modifiers = {{'health', 'add', 1/0}}})", "a modifier is"},
        {"abilities.effect('bad', {duration = -2})", "the duration of \"bad\""},
        {"hero:apply_effect('nothing')", "no effect \"nothing\" (abilities.effect first)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string error = h.Run(c.code);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A refused definition must leave nothing registered, or a later apply_effect would find a
    // half-checked effect.
    EXPECT_EQ(h.Eval("abilities.EFFECTS.tick0"), "nil");
    // With a default of 0, as 'mana' got above, multiplying would have no effect. Starting at 1
    // makes the factor count.
    EXPECT_EQ(h.Eval("abilities.effect('scaled', {modifiers = {{'grit', 'multiply', 2}}}) and abilities.ATTR.grit.default"),
              "1") << "a multiply modifier defines its attribute at 1";
}

TEST(AbilitiesTags, HierarchicalMatching) {
    AbilitiesHost h;
    // The query must equal the tag or be a leading run of its whole dot-separated parts.
    // "State.Stun" therefore doesn't match "State.Stunned", a parent doesn't match a query for its
    // child, and an empty query matches nothing.
    const struct {
        const char* tag;
        const char* query;
        const char* result;
    } cases[] = {
        {"state.stunned", "state", "true"},       {"State.Stunned.Frozen", "State.Stunned", "true"},
        {"State.Stunned.Frozen", "State", "true"}, {"State.Stunned", "State.Stun", "false"},
        {"state", "state.stunned", "false"},      {"state", "state", "true"},
        {"states", "state", "false"},             {"a.b", "", "false"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.Eval(std::string("tags.matches('") + c.tag + "', '" + c.query + "')"), c.result)
            << c.tag << " against " << c.query;
    }
}

TEST(AbilitiesTags, LooseTagsCountListAndRemove) {
    AbilitiesHost h;
    ASSERT_EQ(h.Run("tags.add(hero, 'state.stunned') tags.add(hero, 'state.slowed', 3) tags.add(hero, 'mark')"), "");
    EXPECT_EQ(h.Eval("tags.has(hero, 'state')"), "true");
    EXPECT_EQ(h.Eval("hero:has_tag('state.slowed')"), "true");
    // A parent's count is the sum over its children: 1 for stunned plus 3 for slowed. The list
    // below shows each tag once whatever its count, in alphabetical order and not the order of
    // adding.
    EXPECT_EQ(h.Eval("tags.count(hero, 'state')"), "4");
    EXPECT_EQ(h.Eval("table.concat(tags.list(hero), ',')"), "mark,state.slowed,state.stunned");
    EXPECT_EQ(h.Eval("tags.has_any(hero, {'x', 'mark'})"), "true");
    EXPECT_EQ(h.Eval("tags.has_all(hero, {'x', 'mark'})"), "false");
    EXPECT_EQ(h.Eval("tags.has_all(hero, {'state', 'mark'})"), "true");
    h.Run("tags.remove(hero, 'state.slowed', 2)");
    EXPECT_EQ(h.Eval("tags.count(hero, 'state.slowed')"), "1");
    // The count is 1 + 5 = 6 here, so removing a single one would leave the tag in place.
    h.Run("tags.add(hero, 'state.slowed', 5) tags.remove(hero, 'state.slowed')");
    EXPECT_EQ(h.Eval("tags.has(hero, 'state.slowed')"), "false") << "without a count: whatever its count";
    EXPECT_EQ(h.Eval("tags.has(foe, 'state')"), "false");
}

TEST(AbilitiesTags, GrantsOngoingImmunityBlocksRequirementsAndChance) {
    AbilitiesHost h;
    ASSERT_EQ(h.Run("hero:abilities{attributes = {speed = 10}}\n"
                    "abilities.effect('wet', {duration = 'infinite', grant_tags = 'state.wet'})\n"
                    "abilities.effect('chill', {duration = 'infinite', ongoing_tags = 'state.wet', tags = 'element.cold',"
                    " modifiers = {{'speed', 'add', -4}}})\n"),
              "");
    // An ongoing tag granted by another effect works in either order.
    for (const char* order : {"hero:apply_effect('chill') hero:apply_effect('wet')",
                              "hero:apply_effect('wet') hero:apply_effect('chill')"}) {
        SCOPED_TRACE(order);
        // Both effects are removed first because the previous round leaves 'chill' behind,
        // inhibited. In the first round there is nothing to remove, and that isn't an error.
        ASSERT_EQ(h.Run(std::string("hero:remove_effect('wet') hero:remove_effect('chill') ") + order), "");
        EXPECT_EQ(h.Eval("hero:attr('speed')"), "6");
        h.Run("hero:remove_effect('wet')");
        EXPECT_EQ(h.Eval("hero:attr('speed')"), "10") << "inhibited without its ongoing tag";
        // An inhibited effect stays in the list and only stops modifying: speed goes back from 6
        // to 10, and the effect can work again when its tag returns.
        EXPECT_EQ(h.Eval("hero:effects()[1].inhibited"), "true");
    }
    ASSERT_EQ(h.Run("abilities.effect('warm', {duration = 'infinite', immunity = 'element.cold'})"), "");
    // Defining 'warm' changes nothing yet; its immunity starts when it is applied. It then removes
    // 'chill' even though that is inhibited, and since it is infinite it also refuses the next
    // attempt.
    EXPECT_EQ(h.Eval("hero:has_effect('chill')"), "true");
    h.Run("hero:apply_effect('warm')");
    EXPECT_EQ(h.Eval("hero:has_effect('chill')"), "false") << "applying immunity removes what it blocks";
    // A refused application gives the reason as its second result, which select(2, ...) picks out.
    EXPECT_EQ(h.Eval("select(2, hero:apply_effect('chill'))"), "immune");
    ASSERT_EQ(h.Run("abilities.effect('stun', {duration = 1, block_tags = 'state.warded', require_tags = 'state.wet'})\n"
                    "abilities.effect('never', {chance = 0})"),
              "");
    // 'wet' was removed at the end of the loop, so the required tag is missing. With 'wet' back
    // and 'state.warded' added, the requirement holds and block_tags refuses, with the same
    // "immune" as an immunity effect.
    EXPECT_EQ(h.Eval("select(2, hero:apply_effect('stun'))"), "requirements");
    h.Run("hero:apply_effect('wet') tags.add(hero, 'state.warded')");
    EXPECT_EQ(h.Eval("select(2, hero:apply_effect('stun'))"), "immune");
    // Repeated because a chance is a matter of luck: a single refusal wouldn't show that 0 never
    // lets the effect through.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(h.Eval("select(2, hero:apply_effect('never'))"), "chance");
    ASSERT_EQ(h.Run("abilities.effect('cleanse', {remove_tags = 'state'})"), "");
    h.Run("hero:apply_effect('cleanse')");
    // 'wet' has no tags of its own, only the granted 'state.wet', and 'state' matches that as its
    // parent.
    EXPECT_EQ(h.Eval("hero:has_effect('wet')"), "false") << "remove_tags reach grant tags too";
}

TEST(AbilitiesCues, DefinedCuesAndHandlersFireOnTheirEvents) {
    AbilitiesHost h;
    ASSERT_EQ(h.Run("seen = {}\n"
                    "abilities.define_cue('cue.hit', {fn = function(t, ev, p) seen[#seen + 1] = 'fn ' .. ev end})\n"
                    "abilities.define_cue('cue.gone', {on = 'removed', fn = function(t, ev) seen[#seen + 1] = 'gone' end})\n"
                    "abilities.on_cue('cue', function(t, ev, p) seen[#seen + 1] = 'handler ' .. ev .. ' ' .. tostring(p.magnitude) end)\n"
                    "abilities.effect('burn', {duration = 1, modifiers = {{'health', 'add', -5}}, cues = {'cue.hit', 'cue.gone'}})\n"
                    "hero:abilities{}"),
              "");
    // One handler is registered above, so this is the second. It listens for 'x' and adds nothing
    // to the traces below.
    EXPECT_EQ(h.Eval("abilities.on_cue('x', function() end)"), "2") << "its number";
    h.Run("abilities.cue('cue.hit.crit', hero, {magnitude = 3})");
    EXPECT_EQ(h.Eval("table.concat(seen, '; ')"), "fn executed; handler executed 3") << "cue.hit.crit matches cue.hit";
    h.Run("seen = {} hero:apply_effect('burn')");
    h.Tick(1.0f);
    // Both cues are raised when 'burn' is added and again when it is removed, and the handler on
    // the parent 'cue' hears all four. Without an `on`, the function of cue.hit runs for added but
    // not for removed, while cue.gone runs only for removed. No magnitude is passed, hence nil.
    EXPECT_EQ(h.Eval("table.concat(seen, '; ')"), "fn added; handler added nil; handler added nil; handler removed nil; gone; handler removed nil");
    // Counts cues raised, not callbacks run: one direct call, two on adding and two on removing.
    EXPECT_EQ(h.Eval("abilities.stats.cues"), "5");
}

TEST(AbilitiesCues, ErrorsInCallbacksAreCaughtAndRunawayCallbacksStopAt16Levels) {
    AbilitiesHost h;
    // The failing watcher is registered first, so the second one can only run if the error is
    // caught per callback and doesn't end the loop.
    ASSERT_EQ(h.Run("hero:abilities{}\n"
                    "calls = 0\n"
                    "hero:on_attr('health', function() error('watcher broke') end)\n"
                    "hero:on_attr('health', function(o, new, old) calls = calls + 1 last = old .. '>' .. new end)"),
              "");
    std::string err = h.Stderr("hero:attr('health', 50)");
    EXPECT_NE(err.find("abilities: on_attr(health): "), std::string::npos) << err;
    EXPECT_EQ(h.Eval("last"), "100>50") << "the other watcher still ran";

    ASSERT_EQ(h.Run("depth = 0\n"
                    "hero:on_attr('stamina', function(o, new) depth = depth + 1 o:attr('stamina', new - 1) end)"),
              "");
    // The write of 90 calls the watcher, which writes 89, and so on. The 16th call writes 90 - 16
    // = 74; that value is kept, but its watcher call is refused, so the chain ends with one report
    // instead of one per level.
    err = h.Stderr("hero:attr('stamina', 90)");
    EXPECT_EQ(Count(err, "more than 16 levels deep"), 1u) << err;
    EXPECT_EQ(h.Eval("depth"), "16");
    EXPECT_EQ(h.Eval("hero:attr('stamina')"), "74");

    ASSERT_EQ(h.Run("echoes = 0\n"
                    "abilities.on_cue('echo', function(t) echoes = echoes + 1 abilities.cue('echo', t) end)"),
              "");
    // The same limit holds for cues: a handler that raises its own cue runs 16 times.
    err = h.Stderr("abilities.cue('echo', hero)");
    EXPECT_EQ(Count(err, "more than 16 levels deep"), 1u) << err;
    EXPECT_EQ(h.Eval("echoes"), "16");
    err = h.Stderr("abilities.cue('echo', hero)");
    EXPECT_EQ(Count(err, "more than 16 levels deep"), 1u) << "each runaway reports once: " << err;
}

TEST(AbilitiesModel, OnApplyAndOnRemoveHearTheInstanceAndWhyItWent) {
    // Each route ends the same 'mark' instance, and the reason passed to on_remove depends on the
    // route. 'purge' and 'immune' name the parent tag 'debuff', which matches 'debuff.mark'.
    const struct {
        const char* route;
        const char* reason;
    } cases[] = {
        {"abilities._tick(2)", "expired"},
        {"hero:remove_effect('mark')", "removed"},
        {"hero:remove_effect(handle)", "removed"},
        {"hero:apply_effect('purge')", "removed"},    // its remove_tags
        {"hero:apply_effect('immune')", "immunity"},  // its immunity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        AbilitiesHost h;
        ASSERT_EQ(h.Run("heard = {}\n"
                        "abilities.effect('mark', {duration = 1, tags = 'debuff.mark',"
                        " on_apply = function(o, inst) heard[#heard + 1] = 'on ' .. inst.name .. ' ' .. tostring(o == hero) end,"
                        " on_remove = function(o, inst, why) heard[#heard + 1] = 'off ' .. why end})\n"
                        "abilities.effect('purge', {remove_tags = 'debuff'})\n"
                        "abilities.effect('immune', {duration = 5, immunity = 'debuff'})\n"
                        "handle = hero:apply_effect('mark')"),
                  "");
        ASSERT_EQ(h.Run(c.route), "");
        // The whole string is compared, so a callback that ran twice or in the wrong order would
        // fail too.
        EXPECT_EQ(h.Eval("table.concat(heard, ', ')"), std::string("on mark true, off ") + c.reason);
    }
    AbilitiesHost h;
    // Instant effects call on_apply as well. An error in it is caught and logged under the
    // effect's name.
    const std::string err = h.Stderr("abilities.effect('bad', {on_apply = function() error('no good') end})\n"
                                     "hero:apply_effect('bad')");
    EXPECT_NE(err.find("abilities: bad on_apply: "), std::string::npos) << err;
}
