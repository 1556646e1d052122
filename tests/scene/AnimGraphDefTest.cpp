// The animation graph format: what a graph's JSON parses into, its defaults and word tables,
// and the reasons a graph can't be read; then the operations scripts and the network call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scene/AnimGraphDef.h"
#include "scene/Scene.h"

using kx::AnimGraphDef;
using nlohmann::json;

namespace {

// The parse of a JSON text: its definition, and the reason when it failed ("ok" when it didn't).
struct Parsed {
    AnimGraphDef def;
    std::string error = "ok";
};
// Gives tests one string to compare, "ok" or "failed: " plus the reason, so a failure with an
// empty reason still differs from success. The text itself must be well-formed JSON: json::parse
// throws on a syntax error before ParseAnimGraph is reached.
Parsed Parse(const std::string& text) {
    Parsed p;
    std::string error;
    if (!kx::ParseAnimGraph(json::parse(text), p.def, &error)) p.error = "failed: " + error;
    return p;
}

// A one-layer graph with the parameters and the layer's members given.
std::string Graph(const std::string& params, const std::string& layer) {
    // Both arguments are pasted in unquoted, so `params` has to be a complete JSON value such as
    // [] and `layer` the bare members without their surrounding braces.
    return R"({"params": )" + params + R"(, "layers": [{)" + layer + "}]}";
}

} // namespace

TEST(AnimGraphDef, FailuresNameTheirReason) {
    // Reasons are compared in full. "layers" given as an object counts as no layers, even though
    // parameters, states and points may be objects. A root that is an array fails with an empty
    // reason. The one "ok" row works because its transition's missing "to" reads as the empty
    // text, which is the name of the layer's single state.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"{}", "failed: no layers"},
        {R"({"layers": []})", "failed: no layers"},
        {R"({"layers": {"a": {"states": [{}]}}})", "failed: no layers"},
        {"[]", "failed: "},
        {R"({"layers": [{"name": "Legs"}]})", "failed: layer 'Legs' has no states"},
        {R"({"layers": [{"states": []}]})", "failed: layer 'Layer' has no states"},
        {R"({"layers": [{"name": "L", "states": [{"name": "a"}], "transitions": [{"from": "a"}]}]})",
         "failed: a transition in layer 'L' goes from or to a state it doesn't have"},
        {R"({"layers": [{"name": "L", "states": [{"name": "a"}], "transitions": [{"to": "a", "from": "b"}]}]})",
         "failed: a transition in layer 'L' goes from or to a state it doesn't have"},
        {R"({"layers": [{"states": [{"name": ""}], "transitions": [{}]}]})", "ok"},
        {R"({"layers": [{"states": [{"name": "a"}], "transitions": [{"to": "a", "conditions": [{"param": "x"}]}]}]})",
         "failed: a condition reads 'x', which isn't one of the graph's parameters"},
        {R"({"params": [{"name": "x"}], "layers": [{"states": [{"motion": {"type": "blend2d", "x": "x"}}]}]})",
         "failed: a blend space's parameter isn't one of the graph's"},
        {R"({"params": [{"name": "x"}], "layers": [{"states": [{"motion": {"type": "blend1d", "param": "x", "points": []}}]}]})",
         "failed: a blend space has no clips"},
        {R"({"params": [{"name": "x"}], "layers": [{"states": [{"motion": {"type": "1d", "param": "x"}}]}]})",
         "failed: a blend space has no clips"},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.text).error, c.error) << c.text;
    // A member of the wrong JSON type fails with the JSON library's words, never an exception.
    for (const char* text : {R"({"layers": [{"weight": "heavy", "states": [{}]}]})",
                             R"({"layers": [{"states": [{}], "transitions": [{"to": "", "conditions": ["speed"]}]}]})",
                             R"({"params": 5, "layers": [{"states": [{}]}]})", R"({"layers": ["Layer"]})",
                             R"({"layers": [{"states": [{"motion": 3}]}]})"}) {
        const Parsed p = Parse(text);
        // rfind with start 0 can match just at the beginning, so it returns 0 for a text with this
        // prefix and npos otherwise. The rest of the message is the library's wording and is left
        // unchecked.
        EXPECT_EQ(p.error.rfind("failed: [json.exception.type_error", 0), 0u) << text << " -> " << p.error;
    }
}

TEST(AnimGraphDef, ParametersKeepTheFirstOfANameAndReadTheirWords) {
    const Parsed p = Parse(Graph(R"([{"name": "speed", "type": "float", "default": 2, "source": "speed"},
        {"name": "speed", "type": "bool", "default": true},
        {"name": ""},
        {"name": "crouch", "type": "bool", "default": true, "source": "crouching"},
        {"name": "jump", "type": "trigger", "default": "yes"},
        {"name": "mood", "type": "text", "default": false, "source": "turn"}])",
                                 R"("states": [{}])"));
    ASSERT_EQ(p.error, "ok");
    // Six entries go in and four come out: the second "speed" is dropped as a repeat and the entry
    // with an empty name is dropped too.
    ASSERT_EQ(p.def.params.size(), 4u);
    // The rows show the fallbacks. A default of true becomes 1 and false becomes 0, while the text
    // "yes" becomes 0. The type word "text" gives a float, and the source word "crouching" gives
    // kScript, as does leaving the source out.
    const struct {
        const char* name;
        int type;
        float value;
        int source;
    } expected[] = {{"speed", AnimGraphDef::kFloat, 2.0f, AnimGraphDef::kSpeed},
                    {"crouch", AnimGraphDef::kBool, 1.0f, AnimGraphDef::kScript},
                    {"jump", AnimGraphDef::kTrigger, 0.0f, AnimGraphDef::kScript},
                    {"mood", AnimGraphDef::kFloat, 0.0f, AnimGraphDef::kTurn}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.def.params[i].name, expected[i].name);
        EXPECT_EQ(p.def.params[i].type, expected[i].type) << expected[i].name;
        EXPECT_FLOAT_EQ(p.def.params[i].default_value, expected[i].value) << expected[i].name;
        EXPECT_EQ(p.def.params[i].source, expected[i].source) << expected[i].name;
    }
    // Indices count the kept parameters, not the entries of the JSON: "jump" is the fifth entry
    // but has index 2. The lookup is case-sensitive.
    EXPECT_EQ(p.def.ParamIndex("jump"), 2);
    EXPECT_EQ(p.def.ParamIndex("Jump"), -1);
    // Parameters given as an object are read in their keys' order.
    const Parsed keyed = Parse(R"({"params": {"b": {"name": "second"}, "a": {"name": "first"}}, "layers": [{"states": [{}]}]})");
    // The entry under key "a" comes first although "b" is written first, because nlohmann::json
    // keeps object members sorted by key. A parameter's name still comes from its "name" member,
    // not from the key.
    ASSERT_EQ(keyed.def.params.size(), 2u);
    EXPECT_EQ(keyed.def.params[0].name, "first");
}

TEST(AnimGraphDef, LayersStatesAndTransitions) {
    // One graph covers both spellings of most members: the first layer sets nearly everything,
    // with states as an object whose keys run against the written order, and the second leaves
    // nearly everything to its defaults.
    const Parsed p = Parse(R"({"params": [{"name": "speed"}, {"name": "go", "type": "trigger"}],
        "layers": [{"name": "Base", "weight": 0.5, "blend": "additive", "mask": ["Spine", "Neck"], "mask_children": false,
                    "states": {"b": {"name": "walk", "speed": 2, "loop": false, "motion": {"clip": "Walk"}},
                               "a": {"name": "idle"}},
                    "transitions": [{"from": "idle", "to": "walk", "duration": -1, "exit_time": 0,
                                     "conditions": [{"param": "speed", "op": ">=", "value": 0.5}, {"param": "go", "op": "trigger"},
                                                    {"param": "speed", "op": "~", "value": true}]},
                                    {"to": "idle"}]},
                   {"blend": "Additive", "states": [{"name": "x"}, {"name": "y"}, {"name": "x"}], "start": "x",
                    "transitions": [{"to": "x", "from": "x"}]}]})");
    ASSERT_EQ(p.error, "ok");
    ASSERT_EQ(p.def.layers.size(), 2u);
    const AnimGraphDef::Layer& base = p.def.layers[0];
    EXPECT_EQ(base.name, "Base");
    EXPECT_FLOAT_EQ(base.weight, 0.5f);
    EXPECT_TRUE(base.additive);
    EXPECT_EQ(base.mask, (std::vector<std::string>{"Spine", "Neck"}));
    EXPECT_FALSE(base.mask_children);
    ASSERT_EQ(base.states.size(), 2u);
    EXPECT_EQ(base.states[0].name, "idle") << "the object's key a comes first";
    EXPECT_EQ(base.start, 0);
    EXPECT_EQ(base.states[0].motion.type, AnimGraphDef::kClip);
    ASSERT_EQ(base.states[0].motion.points.size(), 1u);
    EXPECT_EQ(base.states[0].motion.points[0].clip, "") << "a state without motion plays the empty name";
    EXPECT_FLOAT_EQ(base.states[1].speed, 2.0f);
    EXPECT_FALSE(base.states[1].loop);
    EXPECT_EQ(base.states[1].motion.points[0].clip, "Walk");
    ASSERT_EQ(base.transitions.size(), 2u);
    // Transitions store state indices, resolved after the states were put in key order: "idle"
    // under key a is 0 and "walk" under key b is 1, although "walk" is written first.
    const AnimGraphDef::Transition& t = base.transitions[0];
    EXPECT_EQ(t.from, 0);
    EXPECT_EQ(t.to, 1);
    EXPECT_FLOAT_EQ(t.duration, 0.0f) << "a negative duration is 0";
    EXPECT_FLOAT_EQ(t.exit_time, 0.0f);
    ASSERT_EQ(t.conditions.size(), 3u);
    EXPECT_EQ(t.conditions[0].op, AnimGraphDef::kGreaterEqual);
    EXPECT_FLOAT_EQ(t.conditions[0].value, 0.5f);
    // A condition also stores an index, here into the graph's parameters: "go" is the second of
    // them, so 1.
    EXPECT_EQ(t.conditions[1].param, 1);
    EXPECT_EQ(t.conditions[1].op, AnimGraphDef::kTriggered);
    EXPECT_EQ(t.conditions[2].op, AnimGraphDef::kGreater) << "an unknown word is >";
    // The value was written as true, which reads as 1, just as a parameter's default does.
    EXPECT_FLOAT_EQ(t.conditions[2].value, 1.0f);
    EXPECT_EQ(base.transitions[1].from, -1) << "no from is any state";
    EXPECT_FLOAT_EQ(base.transitions[1].duration, 0.2f);
    // An exit time left out is -1, which keeps it distinct from the explicit 0 of the first
    // transition.
    EXPECT_FLOAT_EQ(base.transitions[1].exit_time, -1.0f);
    // The second layer: "Additive" is no word of its; the later "x" wins the name.
    const AnimGraphDef::Layer& second = p.def.layers[1];
    EXPECT_EQ(second.name, "Layer");
    EXPECT_FALSE(second.additive);
    // Unlike parameters, states with a repeated name are all kept, so the indices still match the
    // list as written. Looking up "x" gives the last one, index 2, for the start as well as for
    // both ends of the transition.
    EXPECT_EQ(second.states.size(), 3u);
    EXPECT_EQ(second.start, 2);
    EXPECT_EQ(second.transitions[0].to, 2);
    EXPECT_EQ(second.transitions[0].from, 2);
    // A lone "param" condition is "> 0".
    const Parsed lone = Parse(Graph(R"([{"name": "s"}])", R"("states": [{}], "transitions": [{"to": "", "conditions": [{"param": "s"}]}])"));
    // The graph is valid because the empty "to" finds the state {}, whose missing name is the
    // empty text.
    ASSERT_EQ(lone.error, "ok");
    EXPECT_EQ(lone.def.layers[0].transitions[0].conditions[0].op, AnimGraphDef::kGreater);
    EXPECT_FLOAT_EQ(lone.def.layers[0].transitions[0].conditions[0].value, 0.0f);
    // An unknown start is the first state.
    EXPECT_EQ(Parse(Graph("[]", R"("states": [{"name": "a"}, {"name": "b"}], "start": "c")")).def.layers[0].start, 0);
}

TEST(AnimGraphDef, BlendSpacesSortTheirPointsAndReadPositions) {
    const Parsed p = Parse(Graph(R"([{"name": "speed"}, {"name": "turn"}])", R"("states": [
        {"motion": {"type": "blend1d", "param": "speed", "points": [{"clip": "Run", "pos": 4}, {"clip": "Walk", "pos": 1.5},
                                                                    {"clip": "Idle"}]}},
        {"motion": {"type": "blend2d", "x": "turn", "y": "speed", "points": {"b": {"clip": "B", "pos": [1]},
                    "a": {"clip": "A", "pos": [2, 3, 9]}, "c": {"clip": "C", "pos": "far"}}}}])"));
    ASSERT_EQ(p.error, "ok");
    // A one-dimensional space is ordered by position, whatever order the JSON has: "Idle" has no
    // position and counts as 0, then "Walk" at 1.5 and "Run" at 4.
    const AnimGraphDef::Motion& one = p.def.layers[0].states[0].motion;
    EXPECT_EQ(one.type, AnimGraphDef::kBlend1d);
    EXPECT_EQ(one.param_x, 0);
    // The second axis is unused in one dimension and is marked with -1, not with 0, which would be
    // a valid parameter index.
    EXPECT_EQ(one.param_y, -1);
    ASSERT_EQ(one.points.size(), 3u);
    EXPECT_EQ(one.points[0].clip, "Idle");
    EXPECT_EQ(one.points[1].clip, "Walk");
    EXPECT_EQ(one.points[2].clip, "Run");
    const AnimGraphDef::Motion& two = p.def.layers[0].states[1].motion;
    EXPECT_EQ(two.type, AnimGraphDef::kBlend2d);
    // The axes are indices into the parameters, and they cross here: x reads "turn", which is 1,
    // and y reads "speed", which is 0.
    EXPECT_EQ(two.param_x, 1);
    EXPECT_EQ(two.param_y, 0);
    ASSERT_EQ(two.points.size(), 3u);
    // Points of a two-dimensional space stay in reading order, here that of the keys a, b, c.
    // Sorted by x they would run C, B, A, since their x values are 2, 1 and 0.
    EXPECT_EQ(two.points[0].clip, "A");
    EXPECT_FLOAT_EQ(two.points[0].x, 2.0f);
    // The third number of A's position, 9, is ignored. B's list has one number, so its y stays 0.
    EXPECT_FLOAT_EQ(two.points[0].y, 3.0f);
    EXPECT_FLOAT_EQ(two.points[1].x, 1.0f);
    EXPECT_FLOAT_EQ(two.points[1].y, 0.0f);
    EXPECT_FLOAT_EQ(two.points[2].x, 0.0f) << "a position that is no number is the origin";
}

// ---- the operations on a component

TEST(AnimGraphOperations, ParametersLayersAndJumps) {
    // A component without a definition must answer each of these calls with a refusal rather than
    // reach through the empty `def`.
    kx::AnimGraph g;
    EXPECT_FALSE(g.SetParam("speed", 1.0f)) << "not parsed";
    EXPECT_EQ(g.LayerIndex(""), -1);
    EXPECT_FALSE(g.GoTo("idle", 0.2f, 0));
    auto def = std::make_shared<AnimGraphDef>();
    ASSERT_TRUE(kx::ParseAnimGraph(json::parse(R"({"params": [{"name": "speed", "default": 0.5, "source": "speed"},
        {"name": "go", "type": "bool"}], "layers": [{"name": "base", "states": [{"name": "idle"}, {"name": "walk"}]},
        {"name": "base", "states": [{"name": "idle"}]}]})"),
                                   *def));
    g.def = def;
    // Before binding: the defaults, and a set sizes the values first.
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 0.5f);
    EXPECT_FLOAT_EQ(g.GetParam("missing"), 0.0f);
    // The first set fills `params` from the defaults, giving {0.5, 0}, and then writes its own
    // entry. A bool parameter keeps the 3 as given instead of turning it into 1. `script_set`
    // marks just the parameter that was set, so "speed" stays false there.
    EXPECT_TRUE(g.SetParam("go", 3.0f));
    EXPECT_EQ(g.params, (std::vector<float>{0.5f, 3.0f}));
    EXPECT_EQ(g.script_set, (std::vector<bool>{false, true}));
    // "speed" has a source other than script, and a set is accepted all the same. The check after
    // it would catch a stored NaN, because NaN compares equal to nothing.
    EXPECT_TRUE(g.SetParam("speed", std::nanf("")));
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 0.0f) << "a NaN is stored as 0";
    EXPECT_TRUE(g.Trigger("speed")) << "any parameter can be triggered";
    // Triggering writes 1 over the 0 that the NaN left behind.
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 1.0f);
    EXPECT_FALSE(g.Trigger("missing"));
    // With a definition in place the empty name means layer 0; the same call gave -1 before `def`
    // was set.
    EXPECT_EQ(g.LayerIndex(""), 0);
    EXPECT_EQ(g.LayerIndex("base"), 0) << "a shared name is the lower layer";
    EXPECT_EQ(g.LayerIndex("upper"), -1);
    // Jumps: true but nothing done while unbound; with a layer entry, a fresh cross-fade.
    EXPECT_TRUE(g.GoTo("walk", 0.2f, 0));
    EXPECT_TRUE(g.state_changes.empty());
    // The state is looked up in the layer asked for: layer 1 has "idle" alone, so "walk" fails
    // there. Index 2 lies past the graph's two layers.
    EXPECT_FALSE(g.GoTo("walk", 0.2f, 1));
    EXPECT_FALSE(g.GoTo("walk", 0.2f, 2));
    // This stands in for binding: the jump now has an entry per layer to work on. The old state
    // and its time of 0.7 move to the prev_ fields, and both the new state's time and the fade
    // start from 0.
    g.layers.resize(2);
    g.layers[0].time = 0.7f;
    ASSERT_TRUE(g.GoTo("walk", 0.3f, 0));
    EXPECT_EQ(g.layers[0].state, 1);
    EXPECT_EQ(g.layers[0].prev_state, 0);
    EXPECT_FLOAT_EQ(g.layers[0].prev_time, 0.7f);
    EXPECT_FLOAT_EQ(g.layers[0].fade, 0.0f);
    EXPECT_FLOAT_EQ(g.layers[0].time, 0.0f);
    // The current state again restarts it from itself; 0 and negative durations switch at once.
    g.layers[0].fade = 1.0f;
    // Each pass leaves the fade at 1, so the next jump again starts from a finished cross-fade and
    // takes the current state, 1, as its previous one.
    for (float duration : {0.0f, -1.0f}) {
        ASSERT_TRUE(g.GoTo("walk", duration, 0));
        EXPECT_EQ(g.layers[0].prev_state, 1);
        EXPECT_FLOAT_EQ(g.layers[0].fade, 1.0f) << duration;
    }
    // One jump with a duration of 0.3 and two immediate ones were recorded; the jump made while
    // `layers` was empty was not.
    EXPECT_EQ(g.state_changes.size(), 3u);
    // A transition during a cross-fade with a pose freezes that pose.
    g.layers[0].fade = 0.4f;
    // The layer is 0.4 into a fade, so what is on show is a mix that no single state can
    // reproduce. The three-entry pose is kept as the fade's starting point, and a previous state
    // of -1 says that there is no state to play for it.
    const kx::AnimGraph::Pose pose(3);
    g.BeginTransition(0, 0, 0.2f, &pose);
    EXPECT_EQ(g.layers[0].prev_state, -1);
    EXPECT_EQ(g.layers[0].frozen_pose.size(), 3u);
    EXPECT_EQ(g.ClipSlot("x"), -1);
    g.clip_names = {"Idle", "Walk"};
    // A slot is the position in `clip_names`, so it changes if that list is reordered.
    EXPECT_EQ(g.ClipSlot("Walk"), 1);
}

TEST(AnimGraphOperations, FindAnimGraphSearchesBreadthFirst) {
    kx::Scene scene;
    const entt::entity root = scene.CreateEntity("Root");
    const entt::entity child = scene.CreateEntity("Child");
    // The tree is built from Parent components alone, each pointing upwards; the search goes down
    // it from the root.
    scene.registry.emplace<kx::Parent>(child, kx::Parent{root});
    const entt::entity grandchild = scene.CreateEntity("Grandchild");
    scene.registry.emplace<kx::Parent>(grandchild, kx::Parent{child});
    EXPECT_EQ(scene.FindAnimGraph(root), nullptr);
    kx::AnimGraph& deep = scene.registry.emplace<kx::AnimGraph>(grandchild);
    entt::entity where = entt::null;
    // The address is compared, not a value, so the result must be the component stored in the
    // registry and not a copy of it.
    EXPECT_EQ(scene.FindAnimGraph(root, &where), &deep);
    EXPECT_EQ(where, grandchild);
    // Past 4,096 visited entities nothing is found.
    kx::Scene wide;
    // The starting entity counts towards the limit: "Top" and its 4,096 leaves make 4,097
    // entities, one too many.
    const entt::entity top = wide.CreateEntity("Top");
    for (int i = 0; i < 4096; ++i) wide.registry.emplace<kx::Parent>(wide.CreateEntity("Leaf"), kx::Parent{top});
    // The positions checked below rest on the search visiting the leaves in the order that
    // Children returns them.
    const std::vector<entt::entity> children = wide.Children(top);
    ASSERT_EQ(children.size(), 4096u);
    wide.registry.emplace<kx::AnimGraph>(children.back());
    EXPECT_EQ(wide.FindAnimGraph(top), nullptr) << "the 4,097th entity of the search";
    wide.registry.remove<kx::AnimGraph>(children.back());
    // The next to last leaf is the 4,095th child, and with "Top" before it the 4,096th entity
    // visited, just inside the limit.
    wide.registry.emplace<kx::AnimGraph>(children[children.size() - 2]);
    EXPECT_NE(wide.FindAnimGraph(top), nullptr) << "the 4,096th";
}
