// Other players' animation-graph messages replayed on a character's graph, hostile values
// included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/Network.h"
#include "scene/Scene.h"

using nlohmann::json;

// Messages go to the root while the graph sits on its child, so a changed value also shows that
// the graph is found below the character's entity. The cases share one graph, and later checks
// rely on the state and weights that earlier ones left.
TEST(AnimMessages, ReplayParametersTriggersJumpsAndWeights) {
    kx::Scene scene;
    const entt::entity root = scene.CreateEntity("Root");
    const entt::entity rig = scene.CreateEntity("Rig");
    scene.registry.emplace<kx::Parent>(rig, kx::Parent{root});
    kx::AnimGraph& g = scene.registry.emplace<kx::AnimGraph>(rig);
    auto def = std::make_shared<kx::AnimGraphDef>();
    ASSERT_TRUE(kx::ParseAnimGraph(json::parse(R"({"params": [{"name": "speed"}, {"name": "jump", "type": "trigger"}],
        "layers": [{"name": "base", "states": [{"name": "idle"}, {"name": "walk"}]}, {"name": "upper", "states": [{}]}]})"),
                                   *def));
    g.def = def;
    // One runtime entry for each layer of the definition, as the checks index both.
    g.layers.resize(2);
    const auto apply = [&](const char* text) { kx::Network::ApplyAnimMessage(scene, root, json::parse(text)); };
    apply(R"({"aset": "speed", "v": 2.5})");
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 2.5f);
    apply(R"({"aset": "speed", "v": "fast"})");
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 0.0f) << "the default 0";
    // 1e300 parses as a double but is past the float maximum of about 3.4e38.
    apply(R"({"aset": "speed", "v": 1e300})");
    EXPECT_FLOAT_EQ(g.GetParam("speed"), 0.0f) << "not finite as a float: 0";
    apply(R"({"atrig": "jump"})");
    EXPECT_FLOAT_EQ(g.GetParam("jump"), 1.0f);
    apply(R"({"agoto": "walk", "fade": 0.5, "layer": ""})");
    EXPECT_EQ(g.layers[0].state, 1);
    EXPECT_FLOAT_EQ(g.layers[0].fade_duration, 0.5f);
    // An unknown layer must not fall back to the first one, which would then go to state 0.
    apply(R"({"agoto": "idle", "layer": "nope"})");
    EXPECT_EQ(g.layers[0].state, 1);
    apply(R"({"aweight": "upper", "v": 0.25})");
    EXPECT_FLOAT_EQ(g.layers[1].weight, 0.25f);
    // The name under aweight picks the layer; x matches none, and the layer key doesn't stand in
    // for it.
    apply(R"({"aweight": "x", "layer": "base"})");
    EXPECT_FLOAT_EQ(g.layers[0].weight, 1.0f);
    apply(R"({"aweight": 3, "v": 0.5})");
    apply(R"([1, 2])");
    apply(R"({"aset": 7})");
    EXPECT_FLOAT_EQ(g.layers[0].weight, 1.0f) << "a layer name that is no string names no layer";
    EXPECT_FLOAT_EQ(g.layers[1].weight, 0.25f);
}
