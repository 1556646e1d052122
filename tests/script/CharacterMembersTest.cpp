// The character members of scripts: montages and clip events, motion matching and the player's
// clips, animation graphs, hit reactions, and the character events they hand to other players.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "gameplay/HitReactions.h"
#include "gameplay/MotionMatching.h"
#include "scene/components/Transform.h"
#include "scene/components/Animation.h"
#include "script/ApiSurface.h"
#include "script/CharacterEvents.h"

using namespace kx;
using scripttest::Host;

namespace {

// A character "Waver" with a child "Head"; "Wave" moves the head, "Nod" too, with events.
struct Character : Host {
    // `stranger` stands outside the character's hierarchy and owns a clip that is also called
    // "Wave", so a lookup by name alone would be caught out.
    entt::entity waver, head, stranger;
    Character() {
        waver = scene.CreateEntity("Waver");
        head = scene.CreateEntity("Head");
        // This link makes Head part of the character: clips, montages and graphs on either entity
        // are found through it.
        scene.registry.emplace<Parent>(head, Parent{waver});
        stranger = scene.CreateEntity("Stranger");
        scripttest::AddRisingClip(scene, "Wave", head, 1.0f);
        // back() is the clip just added, so its duration and events have to be set before the next
        // AddRisingClip().
        scene.clips.back().duration = 2.0f;
        scene.clips.back().events = {{0.5f, "lift"}, {1.5f, "drop"}};
        // "Nod" is left without events, and the test of anim_events counts on its empty list.
        scripttest::AddRisingClip(scene, "Nod", head, 0.5f);
        scripttest::AddRisingClip(scene, "Wave", stranger, 2.0f);
        scene.clips.back().events = {{0.25f, "other"}};
        Start();
        SetEntity("waver", waver);
        SetEntity("head", head);
        SetEntity("stranger", stranger);
    }
};

// Options read from a Lua expression by one of the readers.
template <class Read> auto ReadFrom(Host& host, const std::string& table, Read read) {
    lua_State* L = host.L();
    // The call leaves exactly one result on the Lua stack, and the reader finds it at the top.
    EXPECT_EQ(host.Call("return " + table, 1), "") << table;
    const int top = lua_gettop(L);
    // Index 0 tells the reader that there is no table. "nil" takes this way and so yields the
    // defaults.
    auto options = read(L, lua_istable(L, top) ? top : 0);
    // The value is popped only after the reader is done with it, and the stack is left as it was
    // found, so one test can read many tables in a row.
    lua_pop(L, 1);
    return options;
}

// A graph with a float "speed", a bool "crouch", a trigger "jump", a base layer of idle, walk
// and jump, and an "upper" layer.
std::shared_ptr<AnimGraphDef> SmallGraph() {
    auto def = std::make_shared<AnimGraphDef>();
    // The tests rely on the order: speed, crouch and jump are parameters 0, 1 and 2.
    def->params = {{"speed", AnimGraphDef::kFloat, 0.5f}, {"crouch", AnimGraphDef::kBool, 0.0f},
                   {"jump", AnimGraphDef::kTrigger, 0.0f}};
    const auto layer = [](const char* name, std::vector<const char*> states) {
        AnimGraphDef::Layer l;
        l.name = name;
        for (const char* state : states) {
            AnimGraphDef::State s;
            // States get a name and nothing else, with no transitions between them, so in these
            // tests only anim_goto changes a state.
            s.name = state;
            l.states.push_back(s);
        }
        return l;
    };
    // In the base layer idle is state 0, walk 1 and jump 2; the checks on prev_state and
    // state_changes use these numbers.
    def->layers = {layer("base", {"idle", "walk", "jump"}), layer("upper", {"rest", "aim"})};
    return def;
}

} // namespace

// ---- montages

TEST(CharacterMembers, MontageOptionsTakeTheMaskFormsAndDefaults) {
    Character c;
    auto read = [](lua_State* L, int at) { return api::ReadMontageOptions(L, at); };
    const MontageOptions none = ReadFrom(c, "nil", read);
    EXPECT_TRUE(none.mask.empty());
    EXPECT_TRUE(none.children);
    EXPECT_FLOAT_EQ(none.blend_in, 0.1f);
    EXPECT_FLOAT_EQ(none.blend_out, 0.1f);
    EXPECT_FLOAT_EQ(none.speed, 1.0f);
    EXPECT_FLOAT_EQ(none.start, 0.0f);
    // A string is a mask of one name, a list keeps its strings and drops the rest, and a value of
    // another type leaves the mask empty.
    struct Case {
        const char* table;
        std::vector<std::string> mask;
    } cases[] = {
        {"{mask = 'upperarm_r'}", {"upperarm_r"}},
        {"{mask = {'spine', 3, 'neck'}}", {"spine", "neck"}},
        {"{mask = 5}", {}},
        {"{mask = {}}", {}},
    };
    for (const Case& k : cases) EXPECT_EQ(ReadFrom(c, k.table, read).mask, k.mask) << k.table;
    // 0/0 is NaN in Lua. Each bad value falls back to its own default and the good ones beside it
    // still count.
    const MontageOptions o = ReadFrom(c, "{children = false, blend_in = 0.3, blend_out = 0/0, speed = 2, start = '1'}", read);
    EXPECT_FALSE(o.children);
    EXPECT_FLOAT_EQ(o.blend_in, 0.3f);
    EXPECT_FLOAT_EQ(o.blend_out, 0.1f) << "NaN counts as absent";
    EXPECT_FLOAT_EQ(o.speed, 2.0f);
    EXPECT_FLOAT_EQ(o.start, 0.0f) << "a numeric string is no number";
}

TEST(CharacterMembers, MontagesPlayStopAndReadOnTheirCharacter) {
    Character c;
    // An unknown clip gives false and starts nothing, so the two reads after it still find no
    // montage.
    EXPECT_EQ(c.Eval("waver:play_montage('Nope')"), "false");
    EXPECT_EQ(c.Eval("waver.montage"), "nil");
    EXPECT_EQ(c.Eval("waver.montage_time"), "0.0");
    ASSERT_EQ(c.Eval("waver:play_montage('Nod')"), "true");
    ASSERT_EQ(c.scene.montages.size(), 1u);
    // The montage belongs to the entity it was called on, though "Nod" moves only the child.
    EXPECT_EQ(c.scene.montages[0].entity, c.waver);
    EXPECT_FLOAT_EQ(c.scene.montages[0].blend_in, 0.1f);
    // A second montage replaces the first, which blends out over the new blend-in.
    ASSERT_EQ(c.Eval("waver:play_montage('Wave', {blend_in = 0.25})"), "true");
    ASSERT_EQ(c.scene.montages.size(), 2u);
    EXPECT_TRUE(c.scene.montages[0].stopping);
    // The replaced montage takes the newcomer's blend-in of 0.25 as its blend-out, not its own
    // 0.1, so the two fades cover the same time.
    EXPECT_FLOAT_EQ(c.scene.montages[0].blend_out_time, 0.25f);
    EXPECT_EQ(c.Eval("waver.montage"), "Wave");
    EXPECT_EQ(c.Eval("head.montage"), "Wave") << "found on the character's child";
    EXPECT_EQ(c.Eval("stranger.montage"), "nil");
    // At speed 1 half a second of updates moves the montage's time to 0.5.
    c.scene.UpdateMontages(0.5f);
    EXPECT_EQ(c.Eval("waver.montage_time"), "0.5");
    EXPECT_EQ(c.Run("waver.montage = 'x'"), "sol: cannot write to a readonly property");
    EXPECT_EQ(c.Run("waver.montage_time = 1"), "sol: cannot write to a readonly property");
    // Stopping blends out at once as far as the reads go; the blend-out is 0.2 s by default.
    ASSERT_EQ(c.Run("waver:stop_montage()"), "");
    EXPECT_EQ(c.Eval("waver.montage"), "nil");
    // back() is the newest montage, "Wave", whether or not the replaced one is still in the list.
    EXPECT_FLOAT_EQ(c.scene.montages.back().blend_out_time, 0.2f);
    // The NaN and the second stop both arrive when the montage is already stopping.
    ASSERT_EQ(c.Run("waver:stop_montage(0/0) waver:stop_montage(1)"), "") << "nothing plays: no error";
    // A gone character: false, nothing, nil, 0 and an empty list.
    c.scene.registry.destroy(c.waver);
    EXPECT_EQ(c.Eval("waver:play_montage('Wave')"), "false");
    EXPECT_EQ(c.Run("waver:stop_montage()"), "");
    EXPECT_EQ(c.Eval("waver.montage"), "nil");
    EXPECT_EQ(c.Eval("#waver:anim_events('Wave')"), "0");
    // The argument's type is checked even for a gone entity, and a number isn't taken as a clip
    // name.
    EXPECT_NE(c.Run("waver:play_montage(3)"), "") << "the clip name is required";
}

// The mask's names go from the Lua table to the montage without copies: each form reaches it.
TEST(CharacterMembers, PlayMontageMasksReachTheMontage) {
    Character c;
    const std::string unnamed(60, 'x');  // a long Lua string, not interned
    // `head` says whether the montage moves Head. "Waver" covers its child by default; with
    // children = false only the named entities count, so Head must then be named itself. Names
    // that match nothing are ignored beside one that does, and alone they mask everything out.
    struct Case {
        std::string options;
        bool head;
    } cases[] = {
        {"{mask = {'" + unnamed + "', 3, 'Head'}, children = false}", true},
        {"{mask = 'Nobody'}", false},
        {"{mask = {'" + unnamed + "'}}", false},
        {"{mask = 'Waver'}", true},
        {"{mask = 'Waver', children = false}", false},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(c.Eval("waver:play_montage('Wave', " + k.options + ")"), "true") << k.options;
        // The mask has one entry because "Wave" moves a single entity. Each call adds its montage
        // at the end, so back() is the one just started.
        EXPECT_EQ(c.scene.montages.back().mask, std::vector<bool>{k.head}) << k.options;
    }
}

TEST(CharacterMembers, AnimEventsComeFromTheClipThatAffectsTheEntity) {
    Character c;
    // Both clips are called "Wave". The one chosen moves the entity asked or something below it:
    // Waver gets the clip on its child, with two events, and Stranger gets its own.
    EXPECT_EQ(c.Eval("#waver:anim_events('Wave')"), "2");
    EXPECT_EQ(c.Eval("waver:anim_events('Wave')[1].name .. '@' .. waver:anim_events('Wave')[1].time"), "lift@0.5");
    EXPECT_EQ(c.Eval("waver:anim_events('Wave')[2].name .. '@' .. waver:anim_events('Wave')[2].time"), "drop@1.5");
    EXPECT_EQ(c.Eval("stranger:anim_events('Wave')[1].name"), "other");
    // A clip without events and a missing clip both give an empty list, not nil, so a script can
    // take its length or loop over it unchecked.
    EXPECT_EQ(c.Eval("#waver:anim_events('Nod')"), "0");
    EXPECT_EQ(c.Eval("#waver:anim_events('Missing')"), "0");
}

TEST(CharacterMembers, CharacterEventsCarryWhatTheOtherPlayersReplay) {
    // Parsed values are compared, so the order of the keys doesn't matter but the numbers do. 0.1f
    // widened to a double is 0.10000000149..., not equal to the parsed 0.1, so the event has to
    // hold the short decimal.
    const nlohmann::json wave = MontageEvent("wave", MontageOptions{});
    EXPECT_EQ(wave, nlohmann::json::parse(
                        R"({"montage":"wave","mask":[],"children":true,"in":0.1,"out":0.1,"speed":1,"start":0})"));
    MontageOptions masked;
    masked.mask = {"spine", "neck"};
    masked.speed = 1.5f;
    EXPECT_EQ(MontageEvent("reload", masked)["mask"], nlohmann::json::parse(R"(["spine","neck"])"));
    EXPECT_EQ(MontageEvent("reload", masked)["speed"].dump(), "1.5");
    // dump() compares the text itself: 0.2f must come out as 0.2, without the digits a widened
    // float would show.
    EXPECT_EQ(StopMontageEvent(0.2f).dump(), R"({"stop_montage":0.2})");
    EXPECT_EQ(MotionMatchOffEvent().dump(), R"({"mm":false})");
    MotionMatcher m;
    // A speed of -1 stands for a clip whose speed wasn't given, and it is sent on as it is.
    m.clips = {{"walk", -1.0f, true}, {"run", 4.0f, false}};
    EXPECT_EQ(MotionMatchEvent(m), nlohmann::json::parse(R"({"mm":["walk","run"],"speeds":[-1,4],"blend":0.15,
        "responsiveness":0.25,"turn_in_place":true})"));
    // The JSON library prints the float 1.0 as "1.0", so the plain 1 expected here means that
    // whole values are stored as integers.
    EXPECT_EQ(AnimSetEvent("crouch", 1.0f).dump(), R"({"aset":"crouch","v":1})");
    EXPECT_EQ(AnimTriggerEvent("jump").dump(), R"({"atrig":"jump"})");
    EXPECT_EQ(AnimGotoEvent("jump", 0.2f, ""), nlohmann::json::parse(R"({"agoto":"jump","fade":0.2,"layer":""})"));
    EXPECT_EQ(AnimWeightEvent("upper", 1.0f).dump(), R"({"aweight":"upper","v":1})");
    // A name past 256 bytes stays on this machine.
    EXPECT_TRUE(EventNamesFit(AnimSetEvent(std::string(256, 'a'), 1.0f)));
    EXPECT_FALSE(EventNamesFit(AnimSetEvent(std::string(257, 'a'), 1.0f)));
    // One long name in a mask is enough to hold back the whole event, so the lists inside an event
    // are checked too.
    masked.mask.push_back(std::string(300, 'b'));
    EXPECT_FALSE(EventNamesFit(MontageEvent("wave", masked)));
}

// ---- motion matching

TEST(CharacterMembers, MotionMatchReadsItsClipListAndSettings) {
    Character c;
    // An entry may be a name, a table with `clip`, or a table with the name in first place. The 5
    // and the empty string are dropped, which leaves three clips. The string given for
    // responsiveness leaves its default of 0.25.
    ASSERT_EQ(c.Eval("waver:motion_match{clips = {'walk', {clip = 'run', speed = 4}, {'jog', loop = false}, 5, ''}, "
                     "blend = 0.3, responsiveness = 'x', turn_in_place = false, search = 0.5}"),
              "true");
    const MotionMatcher& m = c.scene.registry.get<MotionMatcher>(c.waver);
    ASSERT_EQ(m.clips.size(), 3u);
    EXPECT_EQ(m.clips[0].name, "walk");
    EXPECT_FLOAT_EQ(m.clips[0].speed, -1.0f);
    EXPECT_TRUE(m.clips[0].loop);
    EXPECT_EQ(m.clips[1].name, "run");
    EXPECT_FLOAT_EQ(m.clips[1].speed, 4.0f);
    EXPECT_TRUE(m.clips[1].loop);
    EXPECT_EQ(m.clips[2].name, "jog");
    EXPECT_FALSE(m.clips[2].loop);
    EXPECT_FLOAT_EQ(m.blend, 0.3f);
    EXPECT_FLOAT_EQ(m.responsiveness, 0.25f);
    EXPECT_FALSE(m.turn_in_place);
    EXPECT_FLOAT_EQ(m.search, 0.5f);
    EXPECT_TRUE(m.enabled);

    // When an entry names a clip both ways, the one in first place wins.
    ASSERT_EQ(c.Eval("waver:motion_match{clips = {{'a', clip = 'b'}}}"), "true");
    // The matcher is fetched again after each call that may replace it, instead of keeping the
    // reference from above.
    EXPECT_EQ(c.scene.registry.get<MotionMatcher>(c.waver).clips[0].name, "a");
    // Without a usable clip nothing changes.
    for (const char* call : {"waver:motion_match{}", "waver:motion_match{clips = {'', 3}}", "waver:motion_match(true)",
                             "waver:motion_match()"})
        EXPECT_EQ(c.Eval(call), "false") << call;
    // A refused call leaves the earlier clip list in place.
    EXPECT_EQ(c.scene.registry.get<MotionMatcher>(c.waver).clips[0].name, "a");
    // false turns it off, with or without a matcher.
    EXPECT_EQ(c.Eval("waver:motion_match(false)"), "true");
    // Turning it off keeps the component and only clears `enabled`.
    EXPECT_FALSE(c.scene.registry.get<MotionMatcher>(c.waver).enabled);
    EXPECT_EQ(c.Eval("head:motion_match(false)"), "true");
    // Turning off what was never on succeeds, yet it adds no matcher.
    EXPECT_FALSE(c.scene.registry.all_of<MotionMatcher>(c.head));
}

TEST(CharacterMembers, MotionDesireAndInfoReadTheMatcher) {
    Character c;
    ASSERT_EQ(c.Run("head:motion_desire(vec3(1, 2, 3))"), "") << "no matcher: nothing";
    ASSERT_EQ(c.Eval("waver:motion_match{clips = {'walk'}}"), "true");
    ASSERT_EQ(c.Run("waver:motion_desire(vec3(1, 2, 3))"), "");
    MotionMatcher& m = c.scene.registry.get<MotionMatcher>(c.waver);
    // The script's (1, 2, 3) is (1, 3, -2) in engine axes. The height is then dropped, since a
    // desire is a velocity along the ground.
    EXPECT_EQ(m.desire, glm::vec3(1, 0, -2));
    EXPECT_TRUE(m.desire_active);
    // The age counts from the last desire, so right after the call it is 0.
    EXPECT_EQ(kx::MotionDesireAge(c.scene, c.waver), 0.0f);
    // One bad component rejects the whole vector, and the earlier desire stays.
    ASSERT_EQ(c.Run("waver:motion_desire(vec3(0/0, 1, 1))"), "");
    EXPECT_EQ(m.desire, glm::vec3(1, 0, -2)) << "a NaN velocity is no desire";
    EXPECT_NE(c.Run("waver:motion_desire({1, 2, 3})"), "") << "a vec3 only";

    EXPECT_EQ(c.Eval("waver:motion_info()"), "nil") << "not ready before its database";
    // The fields are filled by hand from here on, in place of a built database, so each value read
    // back can be traced to its source.
    m.built = true;
    m.left_locked = m.right_locked = true;
    m.left_lock_weight = 1.0f;
    // Both lock flags are set but the right weight is only 0.5. So locked_right reads false while
    // `locked`, the number of flags, is still 2.
    m.right_lock_weight = 0.5f;
    // `contacts` is reported as a number, 1 for the single entry set here.
    m.contacts = {0, 1, 0, 0};
    m.db_clips.resize(2);
    m.db_clips[0].speed = 1.2f;
    m.db_clips[1].speed = 3.5f;
    // Row 1 picks the second of the two clips, hence a speed of 3.5.
    m.clip_row = 1;
    m.poses.resize(240);
    m.time = 0.75f;
    m.rate = 1.25f;
    m.searches = 9;
    m.jumps = 2;
    m.clip_name = "run";
    ASSERT_EQ(c.Run("info = waver:motion_info()"), "");
    EXPECT_EQ(c.Eval("table.concat({tostring(info.locked_left), tostring(info.locked_right), info.locked, info.contacts, "
                     "info.speed, info.jumps, info.searches, info.poses, info.rate, info.time, info.clip}, ' ')"),
              "true false 2 1 3.5 2 9 240 1.25 0.75 run");
    // Row 7 lies past the two clips, so the speed reads 0 and nothing is indexed.
    m.clip_row = 7;
    EXPECT_EQ(c.Eval("waver:motion_info().speed"), "0.0");
}

TEST(CharacterMembers, PlayerMotionMatchSetsThePlayersClips) {
    Character c;
    // An empty table turns matching on with the three standard player clips.
    ASSERT_EQ(c.Eval("player_motion_match{}"), "true");
    EXPECT_TRUE(c.context.motion_match);
    ASSERT_EQ(c.context.motion_clips.size(), 3u);
    EXPECT_EQ(c.context.motion_clips[0].name, "player_idle");
    EXPECT_EQ(c.context.motion_clips[1].name, "player_walk");
    EXPECT_EQ(c.context.motion_clips[2].name, "player_run");
    EXPECT_FLOAT_EQ(c.context.motion_clips[2].speed, -1.0f);
    // The number 4 is dropped, but a table without a name in first place keeps its entry, so three
    // remain. This differs from the entity's motion_match, where `clip` is read and nameless
    // entries are left out.
    ASSERT_EQ(c.Eval("player_motion_match{clips = {'stroll', {'dash', speed = 6}, {clip = 'x'}, 4}}"), "true");
    ASSERT_EQ(c.context.motion_clips.size(), 3u);
    EXPECT_EQ(c.context.motion_clips[0].name, "stroll");
    EXPECT_EQ(c.context.motion_clips[1].name, "dash");
    EXPECT_FLOAT_EQ(c.context.motion_clips[1].speed, 6.0f);
    EXPECT_EQ(c.context.motion_clips[2].name, "") << "no clip key here: the empty name is kept";
    // The answer is the new state: nil turns matching off, gives false and empties the clip list.
    EXPECT_EQ(c.Eval("player_motion_match(nil)"), "false");
    EXPECT_FALSE(c.context.motion_match);
    EXPECT_TRUE(c.context.motion_clips.empty());
}

// ---- animation graphs

TEST(CharacterMembers, GraphsAnswerAsAbsentWithoutOneOrItsDefinition) {
    Character c;
    // Each pair holds an expression and its expected answer. They run twice, first with no graph
    // at all and then with one that has no definition.
    const char* reads[][2] = {
        {"waver.anim_graph", "false"},
        {"waver:anim_set('speed', 1)", "false"},
        {"waver:anim_get('speed')", "nil"},
        {"waver:anim_trigger('jump')", "false"},
        {"waver:anim_goto('walk')", "false"},
        {"waver:anim_state()", ""},
        {"waver:anim_layer_weight('', 0.5)", "0.0"},
        {"waver:anim_info()", "nil"},
    };
    for (const auto& r : reads) EXPECT_EQ(c.Eval(r[0]), r[1]) << r[0] << " without a graph";
    // Writing the flag without a graph is neither an error nor a way to create one.
    ASSERT_EQ(c.Run("waver.anim_graph = true"), "");
    // A level's graph whose definition isn't bound yet answers the same.
    c.scene.registry.emplace<AnimGraph>(c.head).text = "{}";
    for (const auto& r : reads)
        EXPECT_EQ(c.Eval(r[0]), std::string(r[0]) == "waver.anim_graph" ? "true" : r[1]) << r[0] << " unbound";
}

TEST(CharacterMembers, GraphCallsSetParametersJumpAndWeightLayers) {
    Character c;
    // `g` is used up to the end of the test, which adds no second graph that could move it.
    AnimGraph& g = c.scene.registry.emplace<AnimGraph>(c.head);
    g.def = SmallGraph();
    // Found from the character's root, breadth first.
    EXPECT_EQ(c.scene.FindAnimGraph(c.waver), &g);
    EXPECT_EQ(c.Eval("waver.anim_graph"), "true");
    // The graph stays disabled from here on, and the calls below answer all the same: setting
    // parameters and states doesn't depend on the flag.
    ASSERT_EQ(c.Run("waver.anim_graph = false"), "");
    EXPECT_FALSE(g.enabled);
    EXPECT_NE(c.Run("waver.anim_graph = 1"), "");

    // Each row makes a call and then reads a parameter back. All rows share one graph and run in
    // order: the last finds jump still true from the trigger four rows above it.
    struct Set {
        const char* call;
        const char* result;
        const char* read;
        const char* value;
    } sets[] = {
        {"waver:anim_set('crouch', true)", "true", "waver:anim_get('crouch')", "true"},
        {"waver:anim_set('crouch', 0)", "true", "waver:anim_get('crouch')", "false"},
        {"waver:anim_set('crouch', 5)", "true", "waver:anim_get('crouch')", "true"},
        {"waver:anim_set('speed', 'fast')", "true", "waver:anim_get('speed')", "0.0"},
        {"waver:anim_set('speed', 2.5)", "true", "waver:anim_get('speed')", "2.5"},
        {"waver:anim_set('speed', 0/0)", "true", "waver:anim_get('speed')", "0.0"},
        {"waver:anim_set('missing', 1)", "false", "waver:anim_get('missing')", "nil"},
        {"waver:anim_trigger('jump')", "true", "waver:anim_get('jump')", "true"},
        {"waver:anim_set('crouch', false)", "true", "waver:anim_get('crouch')", "false"},
        {"waver:anim_trigger('crouch')", "true", "waver:anim_get('crouch')", "true"},
        {"waver:anim_trigger('missing')", "false", "waver:anim_get('jump')", "true"},
    };
    // A bool takes any number other than 0 as true. A float takes text or NaN as 0, not as its
    // default of 0.5. anim_trigger also works on a bool and sets it.
    for (const Set& s : sets) {
        EXPECT_EQ(c.Eval(s.call), s.result) << s.call;
        EXPECT_EQ(c.Eval(s.read), s.value) << s.call;
    }

    // All three are marked, jump too, although only anim_trigger touched it.
    EXPECT_EQ(g.script_set, std::vector<bool>(3, true)) << "what scripts set, their sources no longer move";
    EXPECT_EQ(c.Eval("waver:anim_goto('walk', 0)"), "true") << "an unbound graph answers true";
    EXPECT_EQ(c.Eval("waver:anim_state()"), "") << "and has no state to change";
    // Giving the graph its runtime layers by hand stands in for binding it; both start in state 0.
    g.layers.resize(2);
    EXPECT_EQ(c.Eval("waver:anim_goto('walk', 0)"), "true");
    EXPECT_EQ(c.Eval("waver:anim_state()"), "walk");
    EXPECT_EQ(c.Eval("waver:anim_goto('jump')"), "true");
    // Without a fade argument the transition takes 0.2 seconds. It starts at 0 and remembers walk,
    // state 1, as the state it leaves.
    EXPECT_FLOAT_EQ(g.layers[0].fade_duration, 0.2f);
    EXPECT_FLOAT_EQ(g.layers[0].fade, 0.0f);
    EXPECT_EQ(g.layers[0].prev_state, 1);
    // Only the two jumps made since the layers exist are recorded; the one on the unbound graph
    // left no entry.
    ASSERT_EQ(g.state_changes.size(), 2u);
    EXPECT_EQ(g.state_changes[1].state, 2);
    // With a layer name the state is looked up in that layer. Without one only the first layer is
    // searched, which is why 'aim' fails below.
    EXPECT_EQ(c.Eval("waver:anim_goto('aim', 0.1, 'upper')"), "true");
    EXPECT_EQ(c.Eval("waver:anim_state('upper')"), "aim");
    EXPECT_EQ(c.Eval("waver:anim_goto('aim')"), "false") << "not a state of the first layer";
    EXPECT_EQ(c.Eval("waver:anim_goto('walk', 0.2, 'legs')"), "false");
    EXPECT_EQ(c.Eval("waver:anim_state('legs')"), "");

    g.layers.clear();
    // Weights are held between 0 and 1: 2 becomes 1 and -1 becomes 0. Without a number the call
    // only reads.
    EXPECT_EQ(c.Eval("waver:anim_layer_weight('upper', 2)"), "1.0");
    EXPECT_EQ(g.layers.size(), 2u) << "the runtime list is made for the definition's layers";
    EXPECT_EQ(c.Eval("waver:anim_layer_weight('upper')"), "1.0");
    EXPECT_EQ(c.Eval("waver:anim_layer_weight('upper', -1)"), "0.0");
    EXPECT_EQ(c.Eval("waver:anim_layer_weight('nope')"), "0.0");
}

TEST(CharacterMembers, AnimInfoShowsATransitionWhileItRuns) {
    Character c;
    AnimGraph& g = c.scene.registry.emplace<AnimGraph>(c.waver);
    g.def = SmallGraph();
    g.layers.resize(2);
    ASSERT_EQ(c.Eval("waver:anim_goto('walk', 0.4)"), "true");
    AnimGraph::LayerState& base = g.layers[0];
    // A fresh layer is in state 0, so the jump to walk starts from idle.
    EXPECT_EQ(base.prev_state, 0);
    // These values put the layer halfway through its transition without running an update.
    base.fade = 0.5f;
    base.time = 0.2f;
    // idle appears twice, as it may when two sources play one clip. The weights are added by name:
    // 0.25 + 0.25 = 0.5.
    base.clip_weights = {{"idle", 0.25f}, {"walk", 0.5f}, {"idle", 0.25f}};
    ASSERT_EQ(c.Run("info = waver:anim_info()"), "");
    // Lua prints 14 significant digits, so 0.2f widened to a double shows as 0.20000000298023.
    EXPECT_EQ(c.Eval("info.state .. ' ' .. info.from .. ' ' .. info.blend .. ' ' .. info.time .. ' ' .. info.weight"),
              "walk idle 0.5 0.20000000298023 1.0");
    EXPECT_EQ(c.Eval("info.weights.idle .. ' ' .. info.weights.walk"), "0.5 0.5");
    base.fade = 1.0f;
    EXPECT_EQ(c.Eval("waver:anim_info().from"), "nil") << "after the transition";
    // The jump moved only the first layer, so 'upper' is still in its first state with no
    // transition to report.
    EXPECT_EQ(c.Eval("waver:anim_info('upper').state"), "rest");
    EXPECT_EQ(c.Eval("waver:anim_info('upper').from"), "nil");
    EXPECT_EQ(c.Eval("waver:anim_info('nope')"), "nil");
}

// ---- hit reactions

TEST(CharacterMembers, HitOptionsTakeTheirDefaultsAndForms) {
    Character c;
    auto read = [](lua_State* L, int at) { return api::ReadHitOptions(L, at); };
    const HitOptions d = ReadFrom(c, "nil", read);
    EXPECT_FLOAT_EQ(d.strength, 1.0f);
    EXPECT_FLOAT_EQ(d.mass, 75.0f);
    EXPECT_TRUE(d.can_stagger);
    EXPECT_FLOAT_EQ(d.stagger_threshold, 0.9f);
    EXPECT_TRUE(d.can_fall);
    EXPECT_FLOAT_EQ(d.fall_threshold, 3.0f);
    EXPECT_FLOAT_EQ(d.recover, 0.45f);
    EXPECT_FLOAT_EQ(d.wounded, 3.0f);
    EXPECT_FLOAT_EQ(d.brace, 0.8f);
    EXPECT_FLOAT_EQ(d.brace_time, 1.2f);
    EXPECT_FLOAT_EQ(d.get_up_delay, -1.0f);
    EXPECT_EQ(d.get_up_front, "");
    EXPECT_EQ(d.get_up_back, "");
    // Each row lists the fields after reading its table, and those the table doesn't touch must
    // keep their defaults. That catches an option that changes a neighbour.
    struct Case {
        const char* table;
        bool can_stagger;
        float stagger;
        bool can_fall;
        float fall;
        float wounded;
        float get_up;
    } cases[] = {
        {"{stagger = 0.5, stagger_at = 0.7}", true, 0.7f, true, 3.0f, 3.0f, -1.0f},
        {"{stagger = 0.5}", true, 0.5f, true, 3.0f, 3.0f, -1.0f},
        {"{stagger = false}", false, 0.9f, true, 3.0f, 3.0f, -1.0f},
        {"{fall_at = false}", true, 0.9f, false, 3.0f, 3.0f, -1.0f},
        {"{fall_at = 5}", true, 0.9f, true, 5.0f, 3.0f, -1.0f},
        {"{wounded = true}", true, 0.9f, true, 3.0f, 3.0f, -1.0f},
        {"{wounded = false}", true, 0.9f, true, 3.0f, 0.0f, -1.0f},
        {"{wounded = -1}", true, 0.9f, true, 3.0f, 0.0f, -1.0f},
        {"{get_up = true}", true, 0.9f, true, 3.0f, 3.0f, 1.5f},
        {"{get_up = false}", true, 0.9f, true, 3.0f, 3.0f, -1.0f},
        {"{get_up = -2}", true, 0.9f, true, 3.0f, 3.0f, 0.0f},
        {"{get_up = 4, stagger_at = 'x'}", true, 0.9f, true, 3.0f, 3.0f, 4.0f},
    };
    for (const Case& k : cases) {
        const HitOptions o = ReadFrom(c, k.table, read);
        EXPECT_EQ(o.can_stagger, k.can_stagger) << k.table;
        EXPECT_FLOAT_EQ(o.stagger_threshold, k.stagger) << k.table;
        EXPECT_EQ(o.can_fall, k.can_fall) << k.table;
        EXPECT_FLOAT_EQ(o.fall_threshold, k.fall) << k.table;
        EXPECT_FLOAT_EQ(o.wounded, k.wounded) << k.table;
        EXPECT_FLOAT_EQ(o.get_up_delay, k.get_up) << k.table;
    }
    // A name that isn't a string stays empty, and a brace time of 0 is a real value, not an absent
    // one.
    const HitOptions named = ReadFrom(c, "{get_up_front = 'up_front', get_up_back = 3, strength = 2, brace_time = 0}", read);
    EXPECT_EQ(named.get_up_front, "up_front");
    EXPECT_EQ(named.get_up_back, "");
    EXPECT_FLOAT_EQ(named.strength, 2.0f);
    EXPECT_FLOAT_EQ(named.brace_time, 0.0f);
}

TEST(CharacterMembers, HitReactAnswersNilUntilAReactionHappens) {
    Character c;
    // The context has no hit reaction system yet, and the call answers nil without an error.
    EXPECT_EQ(c.Eval("waver:hit_react(nil, vec3(1, 0, 0))"), "nil") << "no hit reaction system";
    HitReactions reactions;
    c.context.hit_reactions = &reactions;
    // The first argument may be nil, an entity or a point, and even a plain number raises no
    // error. None of these calls brings about a reaction here, the last because its impulse is
    // NaN.
    for (const char* call : {"waver:hit_react(nil, vec3(1, 0, 0))", "waver:hit_react(head, vec3(1, 0, 0), {stagger = 2})",
                             "waver:hit_react(vec3(0, 0, 1), vec3(0, 5, 0))", "waver:hit_react(3, vec3(0/0, 0, 0))"})
        EXPECT_EQ(c.Eval(call), "nil") << call;
    EXPECT_NE(c.Run("waver:hit_react(nil, 5)"), "") << "the impulse is a vec3";
    EXPECT_EQ(c.Eval("waver.staggering"), "false");
    // The component is set by hand, since no reaction in this test gets that far.
    c.scene.registry.emplace<HitReaction>(c.waver).staggering = true;
    EXPECT_EQ(c.Eval("waver.staggering"), "true");
    EXPECT_EQ(c.Run("waver.staggering = false"), "sol: cannot write to a readonly property");
    // `reactions` is declared after the host and so destroyed before it. Clearing the pointer
    // keeps the host from holding a dead address, and the check below shows that without the
    // system the flag reads false whatever the component says.
    c.context.hit_reactions = nullptr;
    EXPECT_EQ(c.Eval("waver.staggering"), "false");
    EXPECT_EQ(HitReactionStateName(HitReactionState::Stagger), std::string("stagger"));
    // None has no name and gives a null pointer, so callers have to test it before making a string
    // of it.
    EXPECT_EQ(HitReactionStateName(HitReactionState::None), nullptr);
}
