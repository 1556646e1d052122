// Animation commands applied to an object or to a remote player's body: each group with its
// defaults, the order the groups are tried in, and the body's suffixed clips.
#include <gtest/gtest.h>

#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Animation.h"

using kx::Network;
using nlohmann::json;

namespace {

// A character with a child bone and clips that move the bone.
struct Character {
    // Members are initialised in declaration order: impl refers into net, and root and bone are
    // created in scene, so scene and net must stay above them.
    kx::Scene scene;
    Network net;
    Network::Impl& impl = net.impl();
    entt::entity root = scene.CreateEntity("Root");
    entt::entity bone = scene.CreateEntity("Bone");
    Character() {
        kx::GlRendererActive = false;
        impl.scene = &scene;
        scene.registry.emplace<kx::Parent>(bone, kx::Parent{root});
    }
    void AddClip(const std::string& name) {
        kx::Clip clip;
        clip.name = name;
        kx::Clip::Channel channel;
        channel.target = bone;
        channel.times = {0.0f, 1.0f};
        channel.values = {glm::vec4(0.0f), glm::vec4(1.0f)};
        clip.channels.push_back(channel);
        clip.duration = 1.0f;
        scene.clips.push_back(clip);
    }
    // An entry whose target is zero or below counts as not playing even if it is still listed. The
    // result points into scene.playing, so ask again after each event instead of keeping it.
    const kx::PlayingClip* Playing(const std::string& name) const {
        for (const kx::PlayingClip& p : scene.playing)
            if (scene.clips[static_cast<size_t>(p.clip)].name == name && p.target > 0.0f) return &p;
        return nullptr;
    }
    // The graph sits on the bone while the events are sent to the root, so a graph command has to
    // find it below the entity it was given.
    kx::AnimGraph& AddGraph() {
        kx::AnimGraph& g = scene.registry.emplace<kx::AnimGraph>(bone);
        auto def = std::make_shared<kx::AnimGraphDef>();
        EXPECT_TRUE(kx::ParseAnimGraph(json::parse(R"({"params": [{"name": "speed"}, {"name": "jump", "type": "trigger"}],
            "layers": [{"name": "base", "states": [{"name": "idle"}, {"name": "walk"}]},
                       {"name": "upper", "states": [{"name": "wave"}]}]})"),
                                       *def));
        g.def = def;
        // One runtime layer for each layer of the definition, in the same order: index 0 is
        // "base", index 1 is "upper". The weight of 0.5 makes a change to the default of 1
        // visible.
        g.layers.resize(2);
        g.layers[1].weight = 0.5f;
        return g;
    }
};

} // namespace

TEST(NetAnimEvents, OnlyTheElevenKeysAreCommands) {
    // Each key is given the plain value 1, whatever it normally takes: being a command depends on
    // the key, not on its value.
    for (const char* key : {"anim", "stop", "aspeed", "auto", "montage", "stop_montage", "mm", "aset", "atrig", "agoto",
                            "aweight"})
        EXPECT_TRUE(kx::IsAnimEvent({{key, 1}})) << key;
    EXPECT_FALSE(kx::IsAnimEvent({{"hit", 1}}));
    // An array holding the word is no command; it has to be a key of an object.
    EXPECT_FALSE(kx::IsAnimEvent(json::array({"anim"})));
    Character c;
    EXPECT_FALSE(c.impl.ApplyEvent(c.root, {{"hit", 1}}, ""));
}

TEST(NetAnimEvents, AnimPlaysOnceAtSpeedOneWithoutFadeAndStopOnlyWhenAlone) {
    Character c;
    c.AddClip("Walk");
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"anim", "Walk"}}, ""));
    const kx::PlayingClip* walk = c.Playing("Walk");
    ASSERT_NE(walk, nullptr);
    EXPECT_FALSE(walk->loop);
    EXPECT_FLOAT_EQ(walk->speed, 1.0f);
    EXPECT_FLOAT_EQ(walk->fade_rate, 0.0f);
    // "anim" comes first: with "stop" in the same event the clip only plays.
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"anim", "Walk"}, {"stop", "Walk"}, {"loop", true}, {"speed", 2}}, ""));
    ASSERT_NE(c.Playing("Walk"), nullptr);
    EXPECT_TRUE(c.Playing("Walk")->loop);
    // Without "speed" the clip goes back to 1, from the 2 set by the event before.
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"aspeed", "Walk"}}, ""));
    EXPECT_FLOAT_EQ(c.Playing("Walk")->speed, 1.0f);
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"stop", "Walk"}}, ""));
    EXPECT_EQ(c.Playing("Walk"), nullptr);
}

TEST(NetAnimEvents, TheGraphGroupWithItsDefaults) {
    Character c;
    kx::AnimGraph& g = c.AddGraph();
    // Each row is one event and the whole state expected after it, so a side effect on another
    // layer or parameter fails too. "aweight" alone takes "upper" from 0.5 to 1. With "layer"
    // given, that name decides: "x" is passed over and "base" drops to 0.25. An unknown layer
    // changes nothing.
    const struct {
        json ev;
        float speed, jump;
        int base_state;
        float base_weight, upper_weight;
    } cases[] = {
        {{{"aset", "speed"}, {"atrig", "jump"}}, 0.0f, 1.0f, 0, 1.0f, 0.5f},
        {{{"agoto", "walk"}}, 0.0f, 0.0f, 1, 1.0f, 0.5f},
        {{{"agoto", "walk"}, {"layer", "nope"}}, 0.0f, 0.0f, 0, 1.0f, 0.5f},
        {{{"aweight", "upper"}}, 0.0f, 0.0f, 0, 1.0f, 1.0f},
        {{{"aweight", "nope"}, {"v", 0.1}}, 0.0f, 0.0f, 0, 1.0f, 0.5f},
        {{{"aweight", "x"}, {"layer", "base"}, {"v", 0.25}}, 0.0f, 0.0f, 0, 0.25f, 0.5f},
        {{{"aset", "speed"}, {"v", 3}}, 3.0f, 0.0f, 0, 1.0f, 0.5f},
    };
    for (const auto& k : cases) {
        // All rows share one graph, so everything an event can move is put back first. Otherwise
        // the state 1 left by "agoto" would still be there in the next row.
        g.SetParam("speed", 0.0f);
        g.SetParam("jump", 0.0f);
        g.layers[0] = {};
        g.layers[0].weight = 1.0f;
        g.layers[1].weight = 0.5f;
        // True is expected for the unknown layers as well: the event counts as consumed even when
        // nothing changes.
        EXPECT_TRUE(c.impl.ApplyEvent(c.root, k.ev, "")) << k.ev.dump();
        EXPECT_FLOAT_EQ(g.GetParam("speed"), k.speed) << k.ev.dump();
        EXPECT_FLOAT_EQ(g.GetParam("jump"), k.jump) << k.ev.dump();
        EXPECT_EQ(g.layers[0].state, k.base_state) << k.ev.dump();
        EXPECT_FLOAT_EQ(g.layers[0].weight, k.base_weight) << k.ev.dump();
        EXPECT_FLOAT_EQ(g.layers[1].weight, k.upper_weight) << k.ev.dump();
    }
    // The last row has no "agoto" and its layer was reset, so the fade is 0 here and the 0.2 below
    // can only come from the new "agoto".
    EXPECT_FLOAT_EQ(g.layers[0].fade_duration, 0.0f);
    c.impl.ApplyEvent(c.root, {{"agoto", "walk"}}, "");
    EXPECT_FLOAT_EQ(g.layers[0].fade_duration, 0.2f);
}

TEST(NetAnimEvents, AGraphCommandWithoutAGraphIsConsumedWithoutEffect) {
    Character c;
    c.AddClip("Wave");
    // The graph group is tried before the montage and takes the event even with no graph to act
    // on, so "Wave" doesn't start. Sent alone below, the same montage does.
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"aset", "speed"}, {"montage", "Wave"}}, ""));
    EXPECT_TRUE(c.scene.montages.empty());
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"montage", "Wave"}}, ""));
    ASSERT_EQ(c.scene.montages.size(), 1u);
    EXPECT_FLOAT_EQ(c.scene.montages[0].blend_in, 0.15f);
    EXPECT_FLOAT_EQ(c.scene.montages[0].blend_out, 0.2f);
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"stop_montage", 0.5}}, ""));
    // A stopped montage stays in the list, marked as stopping.
    EXPECT_TRUE(c.scene.montages[0].stopping);
}

TEST(NetAnimEvents, MotionMatchingIsSetUpOrSwitchedOff) {
    Character c;
    // "speeds" is shorter than "mm": Walk gets 1.5 and Run, with no entry of its own, gets -1. The
    // scene holds neither clip, so the set-up only records the suffixed names.
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"mm", {"Walk", "Run"}}, {"speeds", {1.5}}}, "#net3"));
    const kx::MotionMatcher& matcher = c.scene.registry.get<kx::MotionMatcher>(c.root);
    ASSERT_EQ(matcher.clips.size(), 2u);
    EXPECT_EQ(matcher.clips[0].name, "Walk#net3");
    EXPECT_FLOAT_EQ(matcher.clips[0].speed, 1.5f);
    EXPECT_FLOAT_EQ(matcher.clips[1].speed, -1.0f);
    EXPECT_FLOAT_EQ(matcher.blend, 0.15f);
    EXPECT_FLOAT_EQ(matcher.responsiveness, 0.25f);
    EXPECT_TRUE(matcher.turn_in_place);
    EXPECT_TRUE(matcher.enabled);
    // Switching off keeps the component and clears its enabled flag.
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"mm", false}}, ""));
    EXPECT_FALSE(c.scene.registry.get<kx::MotionMatcher>(c.root).enabled);
}

TEST(NetAnimEvents, AutoReachesEveryCharacterBelow) {
    Character c;
    // The bone between the root and this entity has no CharacterAnimation, so the walk down must
    // not end at an entity without one.
    const entt::entity deeper = c.scene.CreateEntity("Deeper");
    c.scene.registry.emplace<kx::Parent>(deeper, kx::Parent{c.bone});
    const entt::entity outside = c.scene.CreateEntity("Outside");
    for (entt::entity e : {c.root, deeper, outside}) c.scene.registry.emplace<kx::CharacterAnimation>(e).current = "Idle";
    EXPECT_TRUE(c.impl.ApplyEvent(c.root, {{"auto", false}}, ""));
    for (entt::entity e : {c.root, deeper}) {
        EXPECT_FALSE(c.scene.registry.get<kx::CharacterAnimation>(e).auto_animate);
        EXPECT_EQ(c.scene.registry.get<kx::CharacterAnimation>(e).current, "");
    }
    EXPECT_TRUE(c.scene.registry.get<kx::CharacterAnimation>(outside).auto_animate);
}

TEST(NetAnimEvents, APlayersBodyPlaysItsOwnSuffixedClips) {
    Character c;
    c.AddClip("Wave");
    c.AddClip("Wave#net3");
    // Indexing creates the entry for player 3. Player 4 never gets one, so the last event of this
    // test is refused.
    Network::Impl::Remote& remote = c.impl.remotes[3];
    remote.avatar = c.root;
    EXPECT_FALSE(c.impl.ApplyPlayerEvent(3, {{"anim", "Wave"}}));   // its clips aren't made yet
    EXPECT_TRUE(c.scene.playing.empty());
    remote.clip_suffix = "#net3";
    EXPECT_TRUE(c.impl.ApplyPlayerEvent(3, {{"anim", "Wave"}}));
    EXPECT_NE(c.Playing("Wave#net3"), nullptr);
    // The unsuffixed clip is in the scene as well, which shows that the body's own copy is chosen
    // over it.
    EXPECT_EQ(c.Playing("Wave"), nullptr);
    EXPECT_FALSE(c.impl.ApplyPlayerEvent(4, {{"anim", "Wave"}}));
}

// The body's own locomotion would cut a played clip the next frame (both move the same bones):
// it waits while the clip runs, and takes over again once it is stopped.
TEST(NetAnimEvents, APlayedClipHoldsOffTheBodysLocomotion) {
    Character c;
    c.AddClip("Idle#net3");
    c.AddClip("Wave#net3");
    Network::Impl::Remote& remote = c.impl.remotes[3];
    remote.avatar = c.root;
    remote.clip_suffix = "#net3";
    // The bare name: PoseAvatar adds the suffix itself and plays "Idle#net3".
    remote.clips.idle = "Idle";
    c.impl.PoseAvatar(remote, {}, 0.0f, 0.0f, true, 0.016f, false);
    EXPECT_NE(c.Playing("Idle#net3"), nullptr);
    ASSERT_TRUE(c.impl.ApplyPlayerEvent(3, {{"anim", "Wave"}}));
    for (int frame = 0; frame < 3; ++frame) c.impl.PoseAvatar(remote, {}, 0.0f, 0.0f, true, 0.016f, false);
    EXPECT_NE(c.Playing("Wave#net3"), nullptr);
    EXPECT_EQ(c.Playing("Idle#net3"), nullptr);
    // "stop" takes the bare name too, and the player's suffix is added as for "anim".
    ASSERT_TRUE(c.impl.ApplyPlayerEvent(3, {{"stop", "Wave"}}));
    // One more pose is enough for idle to return.
    c.impl.PoseAvatar(remote, {}, 0.0f, 0.0f, true, 0.016f, false);
    EXPECT_NE(c.Playing("Idle#net3"), nullptr);
    EXPECT_EQ(c.Playing("Wave#net3"), nullptr);
}
