// The crowds table and the navigation calls from scripts: what each call hands the crowd system
// (through a recording stand-in), what a run without groups or a navigation mesh answers, and
// navigation agents joining, clamping, rejoining and leaving a stand-in crowd.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ScriptTestHost.h"
#include "gameplay/Crowds.h"
#include "gameplay/Navigation.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"

using namespace kx;
using scripttest::Host;

namespace {

// Remembers what the calls handed over; bakes a figure of a model whose name has "ok".
struct RecordingCrowds : Crowds {
    // One line of text per steering call, in call order, so a test can compare the whole sequence
    // at once.
    std::vector<std::string> calls;
    std::vector<std::string> baked_paths;
    std::vector<CrowdBakeOptions> bakes;
    std::vector<CrowdGroup> spawns;
    // The corners last handed to CountIn, in the engine's axes.
    glm::vec3 box_min{0.0f}, box_max{0.0f};

    // Records the path and options before it decides, so a refused bake can be inspected as well.
    // An accepted one is appended to the inherited `figures`, where the script's figure lookup
    // finds it, and answers its index from zero; the script sees that index plus one.
    int32_t Bake(Scene&, const std::string& path, const CrowdBakeOptions& settings) override {
        baked_paths.push_back(path);
        bakes.push_back(settings);
        if (path.find("ok") == std::string::npos) return -1;
        CrowdFigure& f = figures.emplace_back();
        f.name = path;
        f.triangles = 100;
        f.vertices = 60;
        f.height = 1.7f;
        // Without tints a figure still has one variant.
        f.variants.resize(std::max<size_t>(1, settings.tints.size()));
        CrowdClip& walk = f.clips.emplace_back();
        walk.name = "walk";
        walk.duration = 1.0f;
        walk.frames.resize(8);
        return static_cast<int32_t>(figures.size()) - 1;
    }
    // Accepts whatever it gets and answers the index from zero, so the first group is 0 here and 1
    // in the script.
    int32_t Spawn(const CrowdGroup& settings) override {
        spawns.push_back(settings);
        return static_cast<int32_t>(spawns.size()) - 1;
    }
    void Remove(Scene&, int group) override { calls.push_back("remove " + std::to_string(group)); }
    void Clear(Scene&) override { calls.push_back("clear"); }
    void SetGoal(int group, const glm::vec3& g) override {
        calls.push_back("goal " + std::to_string(group) + " " + Text(g));
    }
    void SetFormation(int group, CrowdFormation f, float spacing) override {
        calls.push_back("formation " + std::to_string(group) + " " + std::to_string(static_cast<int>(f)) + " " +
                        Number(spacing));
    }
    void Stampede(int group, float seconds) override {
        calls.push_back("stampede " + std::to_string(group) + " " + Number(seconds));
    }
    void AddThreat(const glm::vec3& p, const glm::vec3& v, float radius, float strength) override {
        calls.push_back("threat " + Text(p) + " " + Text(v) + " " + Number(radius) + " " + Number(strength));
    }
    // Group 0 has one agent at the engine's (1, 2, 3); other groups are empty, which stands for an
    // unknown group.
    std::vector<glm::vec3> Agents(int group) const override {
        return group == 0 ? std::vector<glm::vec3>{{1, 2, 3}} : std::vector<glm::vec3>{};
    }
    int32_t CountIn(int, const glm::vec3& min, const glm::vec3& max) const override {
        // CountIn is const, so the box is written through a cast. That is allowed because the
        // object itself, a member of CrowdLevel, isn't const.
        const_cast<RecordingCrowds*>(this)->box_min = min;
        const_cast<RecordingCrowds*>(this)->box_max = max;
        return 7;
    }
    static std::string Number(float v) {
        char text[32];
        // %g drops trailing zeros, so 6.0f is written "6" and 1.5f "1.5", but it keeps the sign of
        // a negative zero as "-0". The expected texts of the steering test rely on both.
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    static std::string Text(const glm::vec3& v) { return "(" + Number(v.x) + "," + Number(v.y) + "," + Number(v.z) + ")"; }
};

// A started host whose crowd calls land in the recorder. The level path and the crowds pointer are
// set before Start, and the path's folder, /levels/town, is what relative model names are resolved
// against.
struct CrowdLevel : Host {
    RecordingCrowds crowds;
    CrowdLevel() {
        GlRendererActive = false;
        context.level_path = "/levels/town/square.glb";
        context.crowds = &crowds;
        Start();
    }
};

} // namespace

TEST(CrowdCalls, BakeReadsItsOptionsAndPutsWhiteBeforeTheTints) {
    CrowdLevel level;
    // Refused because the name has no "ok", but it still leaves the default options in bakes[0].
    EXPECT_EQ(level.Eval("crowds.bake('missing.glb')"), "nil");
    // Mixes good and bad entries on purpose: the 5 among the clips and 'blue' among the tints are
    // skipped without an error.
    EXPECT_EQ(level.Eval("crowds.bake('people/ok.glb', {clips = {'walk', 5, 'run'}, fps = 24, triangles = 900, yaw = 90, "
                         "tints = {vec3(1, 0, 0), {0.5}, 'blue'}})"),
              "1");
    // The second figure, though the third bake: the refused one took no id.
    EXPECT_EQ(level.Eval("crowds.bake('engine:ok_guy.glb', {triangles = 50000})"), "2");
    ASSERT_EQ(level.crowds.bakes.size(), 3u);
    EXPECT_EQ(level.crowds.baked_paths[0], "/levels/town/missing.glb");
    EXPECT_EQ(level.crowds.baked_paths[1], "/levels/town/people/ok.glb");
    // A name starting with "engine:" isn't looked up in the level's folder.
    EXPECT_EQ(level.crowds.baked_paths[2].find("/levels/town"), std::string::npos) << level.crowds.baked_paths[2];
    const CrowdBakeOptions& first = level.crowds.bakes[0];
    EXPECT_TRUE(first.clips.empty());
    EXPECT_FLOAT_EQ(first.fps, 12.0f);
    EXPECT_EQ(first.triangles, 2500);
    EXPECT_FALSE(first.yaw.has_value());
    EXPECT_TRUE(first.tints.empty());
    const CrowdBakeOptions& s = level.crowds.bakes[1];
    EXPECT_EQ(s.clips, (std::vector<std::string>{"walk", "run"}));
    EXPECT_FLOAT_EQ(s.fps, 24.0f);
    EXPECT_EQ(s.triangles, 900);
    // Scripts give the yaw in degrees: 90 arrives as half of pi. Left out, it stays unset, which
    // is different from zero.
    EXPECT_NEAR(*s.yaw, 1.5707963f, 1e-6f);
    // White comes first, then the two usable tints. {0.5} has one number, and its missing parts
    // are filled with 1, giving (0.5, 1, 1).
    ASSERT_EQ(s.tints.size(), 3u);
    EXPECT_EQ(s.tints[0], glm::vec3(1, 1, 1));
    EXPECT_EQ(s.tints[1], glm::vec3(1, 0, 0));
    EXPECT_EQ(s.tints[2], glm::vec3(0.5f, 1, 1));
    // 50000 was asked for and is held to 20000.
    EXPECT_EQ(level.crowds.bakes[2].triangles, 20000);
    // Reads back what Bake put in the figure; the 3 tints are its variants, white included.
    EXPECT_EQ(level.Eval("(function() local f = crowds.figure(1) return f.triangles .. ' ' .. f.vertices .. ' ' .. f.tints "
                         ".. ' ' .. f.clips[1].name .. ' ' .. f.clips[1].frames end)()"),
              "100 60 3 walk 8");
    // Figure ids run from 1 to 2 here, so 0 and 3 are just outside on either side.
    EXPECT_EQ(level.Eval("crowds.figure(0)"), "nil");
    EXPECT_EQ(level.Eval("crowds.figure(3)"), "nil");
}

TEST(CrowdCalls, SpawnAndHerdHandEveryGroupSettingWithItsRules) {
    CrowdLevel level;
    // Put in without a bake, so it has a name but no clips, and the later bake of ok.glb becomes
    // index 1.
    level.crowds.figures.emplace_back().name = "people/walker.glb";
    // With neither goal nor behaviour the group wanders. A goal alone turns that into Goal, and a
    // behaviour given by name wins over the goal.
    EXPECT_EQ(level.Eval("crowds.spawn{figure = 1}"), "1");
    EXPECT_EQ(level.Eval("crowds.spawn{figure = 1, goal = vec3(1, 2, 3)}"), "2");
    EXPECT_EQ(level.Eval("crowds.spawn{figure = 1, goal = vec3(1, 2, 3), behaviour = 'wander'}"), "3");
    // `herd` makes the group a Herd even though another behaviour is named.
    EXPECT_EQ(level.Eval("crowds.herd{figure = 1, goal = vec3(0, 0, 1), behaviour = 'run'}"), "4");
    // Nearly every field at once, several out of range: count is cut from 99999 to 5000 and body
    // raised from -2 to 0. Tints 1 and 3 become 0 and 2, and 2.5 is dropped. Formation names are
    // case sensitive, so 'Line' gives none.
    EXPECT_EQ(level.Eval("crowds.spawn{figure = 1, full = false, count = 99999, centre = vec3(1, 2, 3), radius = 4, "
                         "behaviour = 'stand', tints = {1, 3, 2.5}, formation = 'Line', body = -2, seed = 9, "
                         "speed = 2, lead = false, shared = true, idle = 'rest', wander_radius = 3}"),
              "5");
    // Both spellings, `centre` and `center`, are read.
    EXPECT_EQ(level.Eval("crowds.spawn{figure = 1, formation = 'wedge', center = vec3(0, 5, 0)}"), "6");
    // The model is baked first; when that fails no group is spawned, which is why the next group
    // is 7 and not 8.
    EXPECT_EQ(level.Eval("crowds.spawn{model = 'missing.glb'}"), "nil");
    EXPECT_EQ(level.Eval("crowds.spawn{model = 'herd/ok.glb', count = 30}"), "7");
    EXPECT_EQ(level.Eval("crowds.spawn{}"), "nil");
    ASSERT_EQ(level.crowds.spawns.size(), 7u);
    const auto& g = level.crowds.spawns;
    EXPECT_EQ(g[0].figure, 0);
    // Left to itself the group takes its model from the figure's name; `full = false` in the fifth
    // group leaves it empty.
    EXPECT_EQ(g[0].model, "people/walker.glb");
    EXPECT_EQ(g[0].behaviour, CrowdBehaviour::Wander);
    EXPECT_EQ(g[0].count, 10);
    EXPECT_FLOAT_EQ(g[0].separation, 1.6f);
    EXPECT_TRUE(g[0].lead);
    EXPECT_EQ(g[1].behaviour, CrowdBehaviour::Goal);
    // The scripts' z is up and the engine's y is: (x, y, z) turns into (x, z, -y), so (1, 2, 3)
    // arrives as (1, 3, -2). Points and directions elsewhere in these tests turn the same way.
    EXPECT_EQ(g[1].goal, glm::vec3(1, 3, -2));
    EXPECT_EQ(g[2].behaviour, CrowdBehaviour::Wander);
    EXPECT_EQ(g[2].goal, glm::vec3(1, 3, -2));
    // The goal is handed over, but a wandering group isn't marked as herding toward it; the herd
    // below is.
    EXPECT_FALSE(g[2].herd_goal);
    EXPECT_EQ(g[3].behaviour, CrowdBehaviour::Herd);
    EXPECT_TRUE(g[3].herd_goal);
    EXPECT_EQ(g[4].model, "");
    EXPECT_EQ(g[4].count, 5000);
    EXPECT_EQ(g[4].centre, glm::vec3(1, 3, -2));
    EXPECT_EQ(g[4].behaviour, CrowdBehaviour::Stand);
    EXPECT_EQ(g[4].tints, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(g[4].formation, CrowdFormation::None);
    EXPECT_FLOAT_EQ(g[4].body, 0.0f);
    EXPECT_EQ(g[4].seed, 9u);
    EXPECT_FALSE(g[4].lead);
    EXPECT_TRUE(g[4].shared);
    EXPECT_EQ(g[4].idle, "rest");
    EXPECT_EQ(g[4].walk, "walk");
    EXPECT_FLOAT_EQ(g[4].wander_radius, 3.0f);
    EXPECT_EQ(g[5].formation, CrowdFormation::Wedge);
    EXPECT_EQ(g[5].centre, glm::vec3(0, 0, -5));
    EXPECT_EQ(g[6].figure, 1);
    EXPECT_EQ(g[6].count, 30);
    EXPECT_EQ(g[6].model, "/levels/town/herd/ok.glb");
}

TEST(CrowdCalls, SteeringCallsHandTheGroupFromZeroAndTheirDefaults) {
    CrowdLevel level;
    // Mixes calls with and without their optional arguments. The recorded lines show the defaults:
    // 6 seconds for a stampede, a spacing of 1.5, and a threat with no velocity, radius 0 and
    // strength 1.
    ASSERT_EQ(level.Run("crowds.stampede(2) crowds.stampede(1, 3) crowds.formation(1, 'line') "
                        "crowds.formation(2, 'Line', 4) crowds.goal(3, vec3(1, 2, 3)) crowds.threat(vec3(1, 2, 3)) "
                        "crowds.threat(vec3(0, 0, 0), {velocity = vec3(0, 1, 0), strength = 2, radius = 5}) "
                        "crowds.remove(1) crowds.clear()"),
              "");
    // Groups count from zero here, so stampede(2) is recorded as group 1. 'line' is formation 1
    // and the unknown 'Line' is 0. The "-0" comes from negating the scripts' y of 0 while turning
    // the axes; the default velocity isn't turned and stays "(0,0,0)".
    EXPECT_EQ(level.crowds.calls,
              (std::vector<std::string>{"stampede 1 6", "stampede 0 3", "formation 0 1 1.5", "formation 1 0 4",
                                        "goal 2 (1,3,-2)", "threat (1,3,-2) (0,0,0) 0 1", "threat (0,0,-0) (0,0,-1) 5 2",
                                        "remove 0", "clear"}));
    // The arguments are a centre and half sizes. The centre turns into (1, 3, -2) and the half
    // sizes into (-2, 1, -2), whose signs are dropped to (2, 1, 2). Centre minus and plus that
    // gives the corners (-1, 2, -4) and (3, 4, 0); without dropping the signs, min and max would
    // be swapped on x and z.
    EXPECT_EQ(level.Eval("crowds.count_in(1, vec3(1, 2, 3), vec3(-2, 2, 1))"), "7");
    EXPECT_EQ(level.crowds.box_min, glm::vec3(-1, 2, -4));
    EXPECT_EQ(level.crowds.box_max, glm::vec3(3, 4, 0));
    // The way back to the scripts' axes: the engine's (1, 2, 3) is (1, -3, 2) there. An unknown
    // group gives an empty list, not nil.
    EXPECT_EQ(level.Eval("tostring(crowds.agents(1)[1]) .. ' ' .. #crowds.agents(99)"), "vec3(1.000, -3.000, 2.000) 0");

    level.context.players_scare = false;
    level.context.scare_radius = 7.0f;
    // Without an options table just the switch changes, so the radius of 7 set above must survive.
    ASSERT_EQ(level.Run("crowds.players_scare(true)"), "");
    EXPECT_TRUE(level.context.players_scare);
    EXPECT_FLOAT_EQ(level.context.scare_radius, 7.0f);
    ASSERT_EQ(level.Run("crowds.players_scare(false, {radius = 3})"), "");
    EXPECT_FALSE(level.context.players_scare);
    EXPECT_FLOAT_EQ(level.context.scare_radius, 3.0f);
    EXPECT_FLOAT_EQ(level.context.scare_strength, 1.0f);

    // Fields left out of the table keep their values.
    ASSERT_EQ(level.Run("crowds.lod{near = 40}"), "");
    EXPECT_FLOAT_EQ(level.crowds.near, 40.0f);
    EXPECT_FLOAT_EQ(level.crowds.full, 15.0f);
    EXPECT_FLOAT_EQ(level.crowds.far, 160.0f);
    EXPECT_EQ(level.crowds.max_agents, 5000);
    // 200.0 is a float and not an integer, so max_agents is ignored without an error, while
    // far_every from the same table is still applied.
    ASSERT_EQ(level.Run("crowds.lod{max_agents = 200.0, far_every = 2}"), "");
    EXPECT_EQ(level.crowds.max_agents, 5000);
    EXPECT_EQ(level.crowds.far_every, 2);
    ASSERT_EQ(level.Run("crowds.lod{max_agents = 200}"), "");
    EXPECT_EQ(level.crowds.max_agents, 200);
    // The keys are names, which # doesn't count, so the loop goes through them.
    EXPECT_EQ(level.Eval("(function() local n = 0 for _ in pairs(crowds.stats()) do n = n + 1 end return n end)()"), "12");
}

TEST(CrowdCalls, WrongArgumentsRaiseTheBindingErrors) {
    CrowdLevel level;
    // Wrong argument types raise an error, unlike wrong values inside an options table, which are
    // skipped. crowds.figure refuses even 1.0, although its value is whole, while cover.get takes
    // such a float as an id.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"crowds.spawn(5)", "value is not a table or a userdata that can behave like one"},
        {"crowds.herd()", "value is not a table or a userdata that can behave like one"},
        {"crowds.lod('near')", "value is not a table or a userdata that can behave like one"},
        {"crowds.formation(1.5, 'line')",
         "not a numeric type that fits exactly an integer (number maybe has significant decimals)"},
        {"crowds.formation(1, 2)", "stack index 2, expected string"},
        {"crowds.players_scare(1)", "stack index 1, expected boolean"},
        {"crowds.count_in(1, vec3(0, 0, 0))", "stack index 3, expected vec3"},
        {"crowds.figure(1.0)", "not a numeric type that fits exactly an integer"},
    };
    for (const auto& c : cases) {
        const std::string error = level.Run(c.code);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.code << ": " << error;
    }
    // The arguments are checked before the crowd system is called, so a failed call leaves no
    // trace in the recorder.
    EXPECT_TRUE(level.crowds.calls.empty());
    EXPECT_TRUE(level.crowds.spawns.empty());
}

TEST(CrowdCalls, AFigureThatIsntThereMakesAGroupNeverDrawnAndARunWithoutCrowdsAnswersNoCrowd) {
    Host h;
    // The real crowd system this time, not the recorder.
    Crowds crowds;
    h.context.crowds = &crowds;
    h.Start();
    EXPECT_EQ(h.Eval("crowds.bake('missing.glb')"), "nil");
    // Figure 1 doesn't exist, yet the group is made and gets an id.
    EXPECT_EQ(h.Eval("crowds.spawn{figure = 1}"), "1");
    // There is no group 2, so nothing is counted.
    EXPECT_EQ(h.Eval("crowds.count_in(2, vec3(0, 0, 0), vec3(-2, 2, 1))"), "0");
    // Its ten agents wait in the queue; none has an entity, so none counts.
    EXPECT_EQ(h.Eval("#crowds.agents(1) .. ' ' .. crowds.stats().groups .. ' ' .. crowds.stats().agents"), "10 1 0");
    // Taken away after Start: the calls look at the context when they run, so they have to cope
    // with a null here.
    h.context.crowds = nullptr;
    // An empty table rather than nil, so a script can read a field of it without a check.
    EXPECT_EQ(h.Eval("next(crowds.stats())"), "nil");
    EXPECT_EQ(h.Eval("crowds.herd{figure = 1}"), "nil");
    EXPECT_EQ(h.Eval("crowds.count_in(1, vec3(0, 0, 0), vec3(1, 1, 1))"), "0");
    // With no crowd system, calls that have nothing to answer do nothing and raise no error.
    EXPECT_EQ(h.Run("crowds.lod{near = 1} crowds.threat(vec3(0, 0, 0)) crowds.stampede(1)"), "");
}

namespace {

// A crowd on a flat mesh that reaches 20 m from the origin: records the agents' comings and
// goings and what each was told.
struct StandInCrowd : NavCrowd {
    struct Agent {
        glm::vec3 position;
        AgentParams params;
        // A removed agent keeps its slot, so indices aren't reused: after "remove 0" the next one
        // added is 1.
        bool present = true;
        std::optional<glm::vec3> target;
    };
    // Both vectors belong to the test's level. The crowd itself is handed over to Navigation, so
    // the test reads what happened through these.
    std::vector<Agent>* agents;
    std::vector<std::string>* log;
    StandInCrowd(std::vector<Agent>* a, std::vector<std::string>* l) : agents(a), log(l) {}

    int AddAgent(const glm::vec3& position, const AgentParams& params) override {
        agents->push_back({position, params, true, std::nullopt});
        log->push_back("add " + std::to_string(agents->size() - 1));
        return static_cast<int>(agents->size()) - 1;
    }
    void RemoveAgent(int index) override {
        (*agents)[index].present = false;
        log->push_back("remove " + std::to_string(index));
    }
    // Drops the point straight down or up to the plane y = 0. More than 20 out on x or z, or more
    // than 4 above or below, there is no mesh: (8, 0, -3) is found and x = 100 isn't.
    std::optional<glm::vec3> NearestPoint(const glm::vec3& p) const override {
        if (std::abs(p.x) > 20 || std::abs(p.z) > 20 || std::abs(p.y) > 4) return std::nullopt;
        return glm::vec3(p.x, 0.0f, p.z);
    }
    bool RequestMove(int index, const glm::vec3& target) override {
        (*agents)[index].target = target;
        log->push_back("move " + std::to_string(index));
        return true;
    }
    // Not logged, so a stop shows up in the agent's target and not in the log.
    void ResetMove(int index) override { (*agents)[index].target.reset(); }
    // Nothing really moves; an agent with a target reports a speed of 1 so that `moving` can be
    // true.
    glm::vec3 Velocity(int index) const override { return (*agents)[index].target ? glm::vec3(1, 0, 0) : glm::vec3(0.0f); }
    void UpdateParams(int index, const AgentParams& params) override { (*agents)[index].params = params; }
};

struct AgentLevel : Host {
    Navigation navigation;
    std::vector<StandInCrowd::Agent> agents;
    std::vector<std::string> log;
    entt::entity walker;
    AgentLevel(bool crowd) {
        GlRendererActive = false;
        Transform t;
        t.position = {2, 0, 0};
        walker = scene.CreateEntity("Walker", t);
        scene.UpdateWorldTransforms();
        if (crowd) navigation.SetCrowd(std::make_unique<StandInCrowd>(&agents, &log));
        context.navigation = &navigation;
        Start();
        SetEntity("walker", walker);
    }
    // Looks the component up anew on each call, so the values are current. The walker needs an
    // add_agent first, because get expects the component to be there.
    const NavAgent& Agent() { return scene.registry.get<NavAgent>(walker); }
};

} // namespace

TEST(NavigationCalls, WithoutAMeshQueriesAreEmptyAndAgentsOnlyStoreTheirSettings) {
    AgentLevel level(false);
    EXPECT_EQ(level.Eval("#find_path(vec3(0, 0, 0), vec3(5, 0, 0))"), "0");
    EXPECT_EQ(level.Eval("random_point()"), "nil");
    EXPECT_EQ(level.Eval("random_point(vec3(0, 0, 0), 0)"), "nil");
    EXPECT_EQ(level.Eval("nearest_point(vec3(0, 0, 0))"), "nil");
    EXPECT_NE(level.Run("find_path(vec3(0, 0, 0))").find("stack index 2, expected vec3"), std::string::npos);
    // Without an agent there is nowhere left to go, which counts as arrived.
    EXPECT_EQ(level.Eval("walker.arrived"), "true");
    // Given options are held to their ranges: radius 50 becomes 10, speed -1 becomes 0 and
    // acceleration 0 becomes 0.1. The call answers the entity itself, so it can be chained.
    EXPECT_EQ(level.Eval("walker:add_agent{radius = 50, speed = -1, acceleration = 0} == walker"), "true");
    EXPECT_FLOAT_EQ(level.Agent().radius, 10.0f);
    EXPECT_FLOAT_EQ(level.Agent().speed, 0.0f);
    EXPECT_FLOAT_EQ(level.Agent().accel, 0.1f);
    // No crowd to join, so the settings are stored and the index stays -1.
    EXPECT_EQ(level.Agent().crowd_index, -1);
    // Having an agent doesn't make move_to work: without a mesh it answers false and the walker
    // still counts as arrived.
    EXPECT_EQ(level.Eval("tostring(walker.has_agent) .. ' ' .. tostring(walker.arrived) .. ' ' .. tostring(walker.moving) "
                         ".. ' ' .. tostring(walker:move_to(vec3(3, 0, 0)))"),
              "true true false false");
    ASSERT_EQ(level.Run("walker.nav_speed = 100 walker.nav_acceleration = -4"), "");
    // The properties are clamped as well, to 60 and 0.1. The long number is the float 0.1 printed
    // as a double.
    EXPECT_EQ(level.Eval("walker.nav_speed .. ' ' .. walker.nav_acceleration"), "60.0 0.10000000149012");
    // Without an options table nothing is clamped.
    level.scene.registry.get<NavAgent>(level.walker).radius = 30.0f;
    EXPECT_EQ(level.Eval("walker:add_agent() == walker"), "true");
    EXPECT_FLOAT_EQ(level.Agent().radius, 30.0f);
    // The second call finds nothing left to remove.
    EXPECT_EQ(level.Eval("tostring(walker:remove_agent()) .. ' ' .. tostring(walker:remove_agent())"), "true false");
    EXPECT_EQ(level.Eval("walker.has_agent"), "false");
    EXPECT_EQ(level.Eval("walker.nav_speed"), "0.0");

    // Without the navigation system the writes change nothing at all.
    level.context.navigation = nullptr;
    // add_agent still stores its speed of 5, but the later write of 9 through the property is
    // dropped.
    ASSERT_EQ(level.Run("walker:add_agent{speed = 5} walker.nav_speed = 9"), "");
    EXPECT_FLOAT_EQ(level.Agent().speed, 5.0f);
    EXPECT_EQ(level.Eval("tostring(walker.arrived) .. ' ' .. tostring(walker.moving)"), "true false");
}

TEST(NavigationCalls, AnAgentRejoinsTheCrowdForANewSizeAndResumesItsTarget) {
    AgentLevel level(true);
    EXPECT_EQ(level.Eval("walker:add_agent{speed = 2} == walker"), "true");
    EXPECT_EQ(level.Agent().crowd_index, 0);
    EXPECT_EQ(level.Eval("walker.arrived"), "true");  // never given a target
    EXPECT_EQ(level.Eval("walker:move_to(vec3(8, 3, 0))"), "true");
    EXPECT_EQ(level.Eval("walker:move_to(vec3(100, 0, 0))"), "false");  // off the mesh
    // Still the first target, in the engine's axes: the refused move to x = 100 didn't replace it.
    EXPECT_FLOAT_EQ(level.Agent().target[0], 8.0f);
    EXPECT_FLOAT_EQ(level.Agent().target[2], -3.0f);
    EXPECT_EQ(level.Eval("tostring(walker.arrived) .. ' ' .. tostring(walker.moving)"), "false true");

    // A new speed keeps its place in the crowd and updates its ranges.
    EXPECT_EQ(level.Eval("walker:add_agent{speed = 5} == walker"), "true");
    // Neither a second "add" nor a "remove", so the agent kept index 0 and its target.
    EXPECT_EQ(level.log, (std::vector<std::string>{"add 0", "move 0"}));
    EXPECT_FLOAT_EQ(level.agents[0].params.max_speed, 5.0f);
    EXPECT_FLOAT_EQ(level.agents[0].params.collision_range, 6.0f);
    EXPECT_FLOAT_EQ(level.agents[0].params.path_range, 20.0f);

    // A new radius leaves and joins again, and goes on to the target.
    EXPECT_EQ(level.Eval("walker:add_agent{radius = 1} == walker"), "true");
    // The resumed move comes after the new add, because the target has to be given to the new
    // index, 1.
    EXPECT_EQ(level.log, (std::vector<std::string>{"add 0", "move 0", "remove 0", "add 1", "move 1"}));
    EXPECT_EQ(level.Agent().crowd_index, 1);
    EXPECT_FLOAT_EQ(level.agents[1].params.radius, 1.0f);
    // Options that aren't named keep their values: the speed of 5 survives a call that gives just
    // the radius.
    EXPECT_FLOAT_EQ(level.agents[1].params.max_speed, 5.0f);
    // Stops the test here if the target is missing, since the next line dereferences it.
    ASSERT_TRUE(level.agents[1].target.has_value());
    EXPECT_EQ(*level.agents[1].target, glm::vec3(8, 0, -3));

    ASSERT_EQ(level.Run("walker.nav_speed = 1 walker:stop()"), "");
    // With radius 1 both ranges are larger than at the first join (12 against 6 and 30 against
    // 20), although the speed has dropped from 5 to 1.
    EXPECT_FLOAT_EQ(level.agents[1].params.collision_range, 12.0f);
    EXPECT_FLOAT_EQ(level.agents[1].params.path_range, 30.0f);
    EXPECT_FALSE(level.agents[1].target.has_value());
    EXPECT_FALSE(level.Agent().has_target);
    EXPECT_EQ(level.Eval("tostring(walker.arrived) .. ' ' .. tostring(walker.moving)"), "true false");
    EXPECT_EQ(level.Eval("walker:remove_agent()"), "true");
    EXPECT_FALSE(level.agents[1].present);
}

TEST(NavigationCalls, AWalkerPlacedByAScriptJoinsTheCrowdAgainIdleWhereItStands) {
    AgentLevel level(true);
    ASSERT_EQ(level.Eval("walker:add_agent() == walker"), "true");
    ASSERT_EQ(level.Eval("walker:move_to(vec3(8, 3, 0))"), "true");
    // Writing the position takes the agent out and adds it again where it now stands, so it can't
    // walk on from the old place.
    ASSERT_EQ(level.Run("walker.position = vec3(-5, 2, 0)"), "");
    // No "move 1" at the end: unlike a change of radius, being placed drops the target.
    EXPECT_EQ(level.log, (std::vector<std::string>{"add 0", "move 0", "remove 0", "add 1"}));
    EXPECT_EQ(level.Agent().crowd_index, 1);
    EXPECT_FALSE(level.Agent().has_target);
    // (-5, 2, 0) in the scripts' axes is (-5, 0, -2) here.
    EXPECT_EQ(level.agents[1].position, glm::vec3(-5, 0, -2));
    EXPECT_EQ(level.Eval("walker.arrived"), "true");
    ASSERT_EQ(level.Eval("walker:remove_agent()"), "true");
    // The same write after remove_agent must not bring the walker back into the crowd.
    ASSERT_EQ(level.Run("walker.position = vec3(1, 1, 0)"), "");
    EXPECT_EQ(level.Agent().crowd_index, -1) << "out of the crowd it stays out";
}
