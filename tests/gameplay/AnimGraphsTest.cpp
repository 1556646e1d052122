// Animation graphs on characters: blend-space weights, state poses and pose blends; binding to
// the level's clips and bones; the evaluation's transitions, cross-fades, layers and parameters.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "gameplay/AnimGraphs.h"

using namespace kx;

namespace {

constexpr float kTol = 1e-4f;

AnimGraphDef::Motion Blend(AnimGraphDef::MotionType type, std::vector<AnimGraphDef::MotionPoint> points) {
    AnimGraphDef::Motion m;
    m.type = type;
    m.param_x = 0;
    m.param_y = type == AnimGraphDef::kBlend2d ? 1 : -1;
    m.points = std::move(points);
    return m;
}

void ExpectWeights(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], kTol) << what << " point " << i;
}

// "Bot" with an arm bone "Arm" under it, clips "Down", "Forward" and "Up" turning the arm about
// X by 0, 90 and 180 degrees over one second.
struct Bot {
    Scene scene;
    entt::entity bot, arm;
    Bot() {
        bot = scene.CreateEntity("Bot");
        arm = scene.CreateEntity("Arm");
        scene.registry.emplace<Parent>(arm, Parent{bot});
        AddClip("Down", 0.0f);
        AddClip("Forward", 90.0f);
        AddClip("Up", 180.0f);
        scene.UpdateWorldTransforms();
    }
    void AddClip(const char* name, float degrees) {
        const glm::quat q = glm::angleAxis(glm::radians(degrees), glm::vec3(1, 0, 0));
        Clip::Channel channel;
        channel.target = arm;
        channel.path = Clip::Path::Rotation;
        channel.times = {0.0f, 1.0f};
        channel.values = {{q.x, q.y, q.z, q.w}, {q.x, q.y, q.z, q.w}};
        Clip clip;
        clip.name = name;
        clip.duration = 1.0f;
        clip.channels.push_back(channel);
        clip.events = {{0.5f, std::string(name) + "_half"}};
        scene.clips.push_back(clip);
    }
    AnimGraph& Graph(const std::string& text) {
        AnimGraph& g = scene.registry.emplace_or_replace<AnimGraph>(bot);
        g.text = text;
        return g;
    }
    float ArmAngle() const {
        const glm::quat q = scene.registry.get<Transform>(arm).rotation;
        return glm::degrees(2.0f * std::acos(std::min(1.0f, std::abs(q.w))));
    }
};

// Idle plays Down; Move blends Forward at 1 and Up at 3 by speed; Idle -> Move above 0.5, back
// below 0.2, each over 0.2 s.
const char* kBotGraph = R"({"params": [{"name": "speed", "source": "speed"}, {"name": "go", "type": "trigger"}],
  "layers": [{"name": "Base", "states": [{"name": "Idle", "motion": {"clip": "Down"}},
      {"name": "Move", "motion": {"type": "blend1d", "param": "speed", "points": [{"clip": "Forward", "pos": 1}, {"clip": "Up", "pos": 3}]}},
      {"name": "Wave", "loop": false, "motion": {"clip": "Up"}}],
    "transitions": [{"from": "Idle", "to": "Move", "conditions": [{"param": "speed", "op": ">", "value": 0.5}]},
                    {"from": "Move", "to": "Idle", "conditions": [{"param": "speed", "op": "<", "value": 0.2}]},
                    {"to": "Wave", "duration": 0, "conditions": [{"param": "go", "op": "trigger"}]}]}]})";

} // namespace

TEST(AnimGraphBlends, MotionWeightsOfBlendSpaces) {
    AnimGraph g;
    g.params = {0.0f, 0.0f};
    const AnimGraphDef::Motion line = Blend(AnimGraphDef::kBlend1d, {{"a", 0}, {"b", 1.5f}, {"c", 4}});
    for (const auto& [d, want] : std::vector<std::pair<float, std::vector<float>>>{
             {-1.0f, {1, 0, 0}}, {0.0f, {1, 0, 0}}, {2.75f, {0, 0.5f, 0.5f}}, {9.0f, {0, 0, 1}}}) {
        g.params[0] = d;
        ExpectWeights(MotionWeights(line, g), want, "line");
    }
    g.params[0] = 1.0f;
    ExpectWeights(MotionWeights(Blend(AnimGraphDef::kBlend1d, {{"a", 1}, {"b", 1}, {"c", 3}}), g), {1, 0, 0}, "equal x");
    const AnimGraphDef::Motion plane = Blend(AnimGraphDef::kBlend2d, {{"a", 0, 0}, {"b", 0, 1}, {"c", 1, 0}});
    for (const auto& [q, want] : std::vector<std::pair<glm::vec2, std::vector<float>>>{
             {{0, 0}, {1, 0, 0}}, {{0, 1}, {0, 1, 0}}, {{0, 0.5f}, {0.5f, 0.5f, 0}}}) {
        g.params = {q.x, q.y};
        ExpectWeights(MotionWeights(plane, g), want, "plane");
    }
    g.params = {5.0f, 5.0f};
    ExpectWeights(MotionWeights(Blend(AnimGraphDef::kBlend2d, {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}}), g),
                  {1.0f / 3, 1.0f / 3, 1.0f / 3}, "coincident");
}

TEST(AnimGraphBlends, StatePosesAndBlends) {
    Bot b;
    AnimGraph& g = b.Graph(kBotGraph);
    ASSERT_TRUE(BindAnimGraph(b.scene, b.bot, g));
    ASSERT_EQ(g.bones, std::vector<entt::entity>{b.arm});
    AnimGraph::Pose pose;
    // Half-way between Forward and Up: 135 degrees.
    g.params[0] = 2.0f;
    std::vector<AnimGraph::ClipWeight> weights;
    SampleGraphState(b.scene, g, g.def->layers[0].states[1], 1.7f, pose, &weights);
    ASSERT_EQ(pose.size(), 1u);
    EXPECT_NEAR(glm::degrees(2.0f * std::acos(std::abs(pose[0].rotation.w))), 135.0f, 0.01f);
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_EQ(weights[1].clip, "Up");
    EXPECT_NEAR(weights[1].weight, 0.5f, kTol);
    // A clip that moves the arm blended half and half with one that doesn't: half-way between
    // its position and the rest position (the clip without the channel counts as the rest).
    {
        Clip::Channel moved;
        moved.target = b.arm;
        moved.path = Clip::Path::Translation;
        moved.times = {0.0f, 1.0f};
        moved.values = {{0, 0, 4, 0}, {0, 0, 4, 0}};
        b.scene.clips[2].channels.push_back(moved);   // "Up" moves the arm to z = 4
        AnimGraph& h = b.Graph(kBotGraph);
        ASSERT_TRUE(BindAnimGraph(b.scene, b.bot, h));
        h.rest_pose[0].position = glm::vec3(0, 0, 2);
        h.params[0] = 2.0f;
        SampleGraphState(b.scene, h, h.def->layers[0].states[1], 1.7f, pose);
        EXPECT_NEAR(pose[0].position.z, 3.0f, kTol);
        EXPECT_EQ(pose[0].scale, h.rest_pose[0].scale) << "no clip scales: the rest scale as it is";
        b.scene.clips[2].channels.pop_back();
        ASSERT_TRUE(BindAnimGraph(b.scene, b.bot, b.Graph(kBotGraph)));
    }
    // A state whose clip is missing shows the rest pose.
    AnimGraphDef::State missing;
    missing.motion.points = {{"Nope"}};
    SampleGraphState(b.scene, g, missing, 0.5f, pose);
    EXPECT_EQ(pose[0].rotation, g.rest_pose[0].rotation);
    // q and -q blend to q; t = 0 leaves a.
    const glm::quat q = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    AnimGraph::Pose a(1), other(1);
    a[0].rotation = q;
    other[0].rotation = -q;
    BlendPoses(a, other, 0.5f);
    EXPECT_NEAR(std::abs(glm::dot(a[0].rotation, q)), 1.0f, kTol);
    other[0].position = glm::vec3(2, 0, 0);
    AnimGraph::Pose longer(3);
    BlendPoses(a, longer, 0.0f);
    EXPECT_NEAR(std::abs(glm::dot(a[0].rotation, q)), 1.0f, kTol);
    BlendPoses(a, other, 0.25f);
    EXPECT_NEAR(a[0].position.x, 0.5f, kTol);
}

// The binding remembers which channel drives each bone; a clip emptied afterwards (the scene
// prunes clips whose targets are all gone) must not be read through those stale channel numbers.
TEST(AnimGraphEvaluation, AClipEmptiedAfterBindingPosesTheRest) {
    Bot b;
    b.Graph(kBotGraph);
    const float dt = 1.0f / 30.0f;
    for (int i = 0; i < 45; ++i) {
        b.scene.registry.get<Transform>(b.bot).position.x += 2.0f * dt;
        b.scene.UpdateWorldTransforms();
        UpdateAnimGraphs(b.scene, dt);
    }
    ASSERT_NEAR(b.ArmAngle(), 135.0f, 1.0f);
    for (Clip& clip : b.scene.clips) clip.channels.clear();
    b.scene.registry.get<Transform>(b.bot).position.x += 2.0f * dt;
    b.scene.UpdateWorldTransforms();
    UpdateAnimGraphs(b.scene, dt);
    EXPECT_EQ(b.scene.registry.get<Transform>(b.arm).rotation, b.scene.registry.get<AnimGraph>(b.bot).rest_pose[0].rotation);
}

TEST(AnimGraphEvaluation, BindingWarnsOnceAndMissingClipsStillBind) {
    Bot b;
    testing::internal::CaptureStderr();
    AnimGraph& broken = b.Graph(R"({"layers": []})");
    EXPECT_FALSE(BindAnimGraph(b.scene, b.bot, broken));
    EXPECT_FALSE(BindAnimGraph(b.scene, b.bot, broken)) << "tried once";
    AnimGraph& text = b.Graph("not json");
    EXPECT_FALSE(BindAnimGraph(b.scene, b.bot, text));
    AnimGraph& jump = b.Graph(R"({"layers": [{"states": [{"name": "a", "motion": {"clip": "Jump"}}, {"motion": {"clip": "Down"}}]}]})");
    EXPECT_TRUE(BindAnimGraph(b.scene, b.bot, jump));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Quillmoor] warn  Animation graph on 'Bot' can't be read: no layers\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("can't be read: no layers"), log.rfind("can't be read: no layers")) << log;
    EXPECT_NE(log.find("[Quillmoor] warn  Animation graph on 'Bot' can't be read: \n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Quillmoor] warn  Animation graph on 'Bot': no clip 'Jump'"), std::string::npos) << log;
    EXPECT_EQ(jump.clip_index, (std::vector<std::int32_t>{-1, 0}));
    EXPECT_TRUE(b.scene.registry.all_of<GraphPosed>(b.arm));
    ASSERT_EQ(jump.state_changes.size(), 1u);
}

TEST(AnimGraphEvaluation, MovementDrivesTransitionsAndTheArm) {
    Bot b;
    b.Graph(kBotGraph);
    UpdateAnimGraphs(b.scene, 0.0f);
    EXPECT_FALSE(b.scene.registry.get<AnimGraph>(b.bot).bound) << "dt 0 changes nothing";
    const float dt = 1.0f / 30.0f;
    auto step = [&](float speed, int frames) {
        for (int i = 0; i < frames; ++i) {
            b.scene.registry.get<Transform>(b.bot).position.x += speed * dt;
            b.scene.UpdateWorldTransforms();
            UpdateAnimGraphs(b.scene, dt);
        }
    };
    step(0.0f, 2);
    AnimGraph& g = b.scene.registry.get<AnimGraph>(b.bot);
    ASSERT_TRUE(g.bound);
    EXPECT_EQ(g.layers[0].state, 0);
    EXPECT_NEAR(b.ArmAngle(), 0.0f, 0.1f);
    step(2.0f, 45);
    EXPECT_EQ(g.layers[0].state, 1);
    EXPECT_NEAR(g.params[0], 2.0f, 0.01f);
    EXPECT_NEAR(b.ArmAngle(), 135.0f, 1.0f) << "half-way between Forward and Up";
    step(0.0f, 45);
    EXPECT_EQ(g.layers[0].state, 0);
    EXPECT_NEAR(b.ArmAngle(), 0.0f, 1.0f);
    ASSERT_GE(g.state_changes.size(), 3u);
    TakeAnimGraphStateChanges(b.scene);
    ASSERT_EQ(b.scene.anim_state_changes.size(), 3u);
    EXPECT_EQ(b.scene.anim_state_changes[0].state, "Idle");
    EXPECT_EQ(b.scene.anim_state_changes[1].state, "Move");
    EXPECT_EQ(b.scene.anim_state_changes[1].layer, "Base");
    EXPECT_TRUE(g.state_changes.empty());
    // A trigger fires the "*" transition at once and is consumed; a script's speed pins it.
    ASSERT_TRUE(g.Trigger("go"));
    step(0.0f, 1);
    EXPECT_EQ(g.layers[0].state, 2);
    EXPECT_FLOAT_EQ(g.params[1], 0.0f);
    EXPECT_NEAR(b.ArmAngle(), 180.0f, 0.5f) << "a 0 s transition switches in one frame";
    ASSERT_TRUE(g.SetParam("speed", 7.0f));
    step(0.0f, 3);
    EXPECT_FLOAT_EQ(g.params[0], 7.0f);
    // A jump of 10 units in 0.1 s keeps the velocity.
    const glm::vec3 before = g.velocity;
    b.scene.registry.get<Transform>(b.bot).position.x += 10.0f;
    b.scene.UpdateWorldTransforms();
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_EQ(g.velocity, before);
}

TEST(AnimGraphEvaluation, LayersOverrideAddAndSkipByWeight) {
    Bot b;
    b.Graph(R"({"layers": [{"states": [{"motion": {"clip": "Forward"}}]},
                           {"name": "Top", "weight": 1.5, "states": [{"motion": {"clip": "Up"}}]}]})");
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_NEAR(b.ArmAngle(), 180.0f, 0.5f) << "weight 1.5 overrides like 1";
    AnimGraph& g = b.scene.registry.get<AnimGraph>(b.bot);
    g.layers[1].weight = -1.0f;
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_NEAR(b.ArmAngle(), 90.0f, 0.5f) << "weight -1 has no effect";
    b.scene.registry.get<Transform>(b.arm).rotation = glm::quat(1, 0, 0, 0);  // the rest the next binding takes
    b.Graph(R"({"layers": [{"states": [{"motion": {"clip": "Forward"}}]},
                           {"blend": "additive", "states": [{"motion": {"clip": "Forward"}}]}]})");
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_NEAR(b.ArmAngle(), 180.0f, 0.5f) << "the additive layer adds its 90 degrees from the rest";
    // A disabled graph, or one under an enabled matcher, doesn't move.
    b.scene.registry.get<Transform>(b.arm).rotation = glm::quat(1, 0, 0, 0);
    b.scene.registry.emplace<MotionMatcher>(b.bot);
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_NEAR(b.ArmAngle(), 0.0f, 0.01f);
}

TEST(AnimGraphEvaluation, ExitTimesAnyStateEventsAndBinding) {
    Bot b;
    // A looping clip of the graph that plays already stops when the graph binds; a one-shot plays on.
    AnimationOptions looping;
    looping.loop = true;
    ASSERT_TRUE(b.scene.PlayAnimation("Up", looping, b.bot));
    ASSERT_TRUE(b.scene.PlayAnimation("Forward", AnimationOptions{}, b.bot));
    b.Graph(R"({"params": [{"name": "go", "type": "bool"}],
      "layers": [{"states": [{"name": "A", "motion": {"clip": "Down"}}, {"name": "B", "motion": {"clip": "Forward"}}],
                  "transitions": [{"from": "A", "to": "B", "exit_time": 0.9, "duration": 0},
                                  {"to": "A", "duration": 0, "conditions": [{"param": "go", "op": "true"}]}]},
                 {"name": "Top", "weight": 0.4, "states": [{"name": "T", "motion": {"clip": "Up"}}]}]})");
    UpdateAnimGraphs(b.scene, 0.5f);
    AnimGraph& g = b.scene.registry.get<AnimGraph>(b.bot);
    ASSERT_TRUE(g.bound);
    ASSERT_EQ(b.scene.playing.size(), 1u);
    EXPECT_FALSE(b.scene.playing[0].loop);
    EXPECT_EQ(g.layers[0].state, 0) << "0.5 of a pass is short of the exit time";
    // The base layer's events fire; the second layer's only at a weight of 0.5 or more.
    std::vector<std::string> events;
    for (const AnimEvent& e : b.scene.anim_events) events.push_back(e.event);
    EXPECT_EQ(events, std::vector<std::string>{"Down_half"});
    b.scene.anim_events.clear();
    UpdateAnimGraphs(b.scene, 0.45f);
    EXPECT_EQ(g.layers[0].state, 0) << "transitions are tested before the state advances";
    UpdateAnimGraphs(b.scene, 0.01f);
    EXPECT_EQ(g.layers[0].state, 1) << "0.95 passes the exit time";
    // "*" doesn't re-enter the state it goes to, however long its condition holds.
    ASSERT_TRUE(g.SetParam("go", 1.0f));
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_EQ(g.layers[0].state, 0);
    const size_t entries = g.state_changes.size();
    UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_EQ(g.state_changes.size(), entries);
    // Back in A, the exit time is met again once its time passes 0.9.
    ASSERT_TRUE(g.SetParam("go", 0.0f));
    for (int i = 0; i < 30 && g.layers[0].state == 0; ++i) UpdateAnimGraphs(b.scene, 0.1f);
    EXPECT_EQ(g.layers[0].state, 1);
    g.layers[1].weight = 0.6f;
    b.scene.anim_events.clear();
    g.layers[1].time = 0.2f;
    UpdateAnimGraphs(b.scene, 0.5f);
    bool top = false;
    for (const AnimEvent& e : b.scene.anim_events) top = top || e.event == "Up_half";
    EXPECT_TRUE(top) << "a second layer at 0.6 fires its events";
}

TEST(AnimGraphEvaluation, CrossFadesFreezeAndTheRootStopsAtAStreamedCell) {
    Bot b;
    b.Graph(R"({"params": [{"name": "speed", "source": "speed"}],
      "layers": [{"states": [{"name": "A", "motion": {"clip": "Down"}}, {"name": "B", "motion": {"clip": "Up"}},
                             {"name": "C", "motion": {"clip": "Forward"}}]}]})");
    UpdateAnimGraphs(b.scene, 0.1f);
    AnimGraph& g = b.scene.registry.get<AnimGraph>(b.bot);
    ASSERT_TRUE(g.GoTo("B", 1.0f, 0));
    UpdateAnimGraphs(b.scene, 0.5f);
    EXPECT_NEAR(g.layers[0].fade, 0.5f, kTol);
    const float halfway = b.ArmAngle();
    EXPECT_GT(halfway, 10.0f);
    EXPECT_LT(halfway, 170.0f);
    // A transition during the fade fades from the blended pose of that moment.
    AnimGraph::Pose now;
    SampleGraphState(b.scene, g, g.def->layers[0].states[1], g.layers[0].time, now);
    AnimGraph::Pose before;
    SampleGraphState(b.scene, g, g.def->layers[0].states[0], g.layers[0].prev_time, before);
    BlendPoses(before, now, 0.5f);
    g.BeginTransition(0, 2, 1.0f, &before);
    EXPECT_EQ(g.layers[0].prev_state, -1);
    UpdateAnimGraphs(b.scene, 1e-6f);
    EXPECT_NEAR(b.ArmAngle(), halfway, 0.5f) << "starts from the frozen pose";

    // Inside a streamed cell the character root is the highest ancestor below the cell's root.
    Bot c;
    const entt::entity cell = c.scene.CreateEntity("Cell");
    c.scene.registry.emplace<StreamCellRoot>(cell);
    const entt::entity holder = c.scene.CreateEntity("Holder");
    c.scene.registry.emplace<Parent>(holder, Parent{cell});
    c.scene.registry.emplace<Parent>(c.bot, Parent{holder});
    c.Graph(R"({"params": [{"name": "speed", "source": "speed"}], "layers": [{"states": [{}]}]})");
    for (int i = 0; i < 20; ++i) {
        c.scene.registry.get<Transform>(holder).position.x += 0.1f;
        c.scene.UpdateWorldTransforms();
        UpdateAnimGraphs(c.scene, 0.1f);
    }
    // The holder walks at 1 m/s; a root climbed up to the cell would stand still.
    EXPECT_NEAR(c.scene.registry.get<AnimGraph>(c.bot).params[0], 1.0f, 0.05f);
}
