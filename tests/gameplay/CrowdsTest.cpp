// Crowds: spawning and the per-frame update, baking a skinned glTF model into flip-book meshes,
// the ground grid and flow field, steering, and the figures with their full-detail pool.
#include "gameplay/Crowds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "CrowdFigureModel.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

using namespace kx;
namespace fs = std::filesystem;

// Step and Run both advance the clock by this amount per update, so durations in the tests are
// exact frame counts: Run(6.0f) is 360 steps.
constexpr float kDt = 1.0f / 60.0f;

// A figure built in code: clips of `frames` frames at 12 fps, each frame one mesh part of its
// own, and `variants` material lists.
CrowdFigure CodeFigure(const std::vector<std::pair<std::string, int>>& clips, int variants = 1) {
    // The figure is returned without being registered; its index in crowds.figures becomes its id
    // once a test pushes it there.
    CrowdFigure f;
    f.name = "people.glb";
    for (const auto& [name, frames] : clips) {
        CrowdClip& c = f.clips.emplace_back();
        c.name = name;
        c.fps = 12.0f;
        // Keeps duration and frame count in agreement at 12 fps: 8 frames last 0.667 s, so a pose
        // time t falls on frame t * 12.
        c.duration = static_cast<float>(frames) / 12.0f;
        // A separate Mesh object per frame lets a test tell which frame is shown by comparing
        // pointers, though the geometry is the same everywhere.
        for (int i = 0; i < frames; ++i)
            c.frames.push_back({std::make_shared<Mesh>(std::vector<Vertex>(3), std::vector<uint32_t>{0, 1, 2})});
    }
    // One material per variant matches the one mesh part per frame, and its pointer identifies the
    // tint an agent wears.
    for (int v = 0; v < variants; ++v) f.variants.push_back({std::make_shared<Material>()});
    return f;
}

// Fixture for tests that drive Crowds through Spawn and Update with a real scene. Figure 0 is the
// figure built in code, so the first model a test bakes gets id 1.
struct CrowdWorld : ::testing::Test {
    Scene scene;
    Crowds crowds;
    fs::path dir;
    void SetUp() override {
        // Set before the first Mesh is made, so that figures, bakes and updates in these tests run
        // with the GL renderer marked inactive.
        GlRendererActive = false;
        // Naming the directory after the running test keeps one test's model files apart from
        // another's, and lets TearDown remove the whole directory.
        dir = fs::temp_directory_path() /
              ("kx_crowds_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
        // Clip order fixes the indices the tests expect: idle 0, walk 1, run 2. Three variants
        // make tints 0 to 2 valid.
        crowds.figures.push_back(CodeFigure({{"Idle", 12}, {"Walk", 12}, {"Run", 8}}, 3));
    }
    void TearDown() override { fs::remove_all(dir); }
    // Leaves the remaining fields at the CrowdGroup defaults. In particular no full-detail model
    // is named, so tests of the full level have to set one.
    CrowdGroup Options(int count, CrowdBehaviour behaviour = CrowdBehaviour::Wander) const {
        CrowdGroup o;
        o.figure = 0;
        o.count = count;
        o.behaviour = behaviour;
        return o;
    }
    // Without a time pointer the clock starts again at zero on each call: Step(3) followed by
    // Step(1) passes kDt to the last update, not 4 * kDt. The first update of a call already sees
    // one step of time. A test that depends on absolute time passes the pointer or calls Update
    // itself.
    void Step(int frames, const glm::vec3& view = glm::vec3(0.0f), float* time = nullptr) {
        float t = time ? *time : 0.0f;
        for (int i = 0; i < frames; ++i) crowds.Update(scene, nullptr, view, kDt, t += kDt);
        if (time) *time = t;
    }
    // Returns the path to hand to Bake or to a group's model. Tests that write several models give
    // each its own name, or the later one would take the place of the earlier.
    std::string Model(const crowdtest::ModelSpec& spec, const std::string& name = "model.gltf") {
        return crowdtest::WriteModel(dir / name, spec);
    }
};

// ---- spawning and the update

TEST_F(CrowdWorld, SpawnFillsTheDiscWithTheGroupsDrawsAndResolvesItsClips) {
    CrowdGroup o = Options(40);
    o.centre = glm::vec3(5, 1, -3);
    o.radius = 4.0f;
    // Clip names match without regard to case, so this finds the figure's "Idle".
    o.idle = "idle";
    o.walk = "stroll";   // missing: the idle clip
    const int g = crowds.Spawn(o);
    const CrowdGroup& group = crowds.groups[static_cast<size_t>(g)];
    EXPECT_EQ(group.idle_clip, 0);
    EXPECT_EQ(group.walk_clip, 0);
    EXPECT_EQ(group.run_clip, 2);
    // No wander radius was given, so the group takes over the radius of its spawn disc.
    EXPECT_FLOAT_EQ(group.wander_radius, 4.0f);
    ASSERT_EQ(group.agents.size(), 40u);
    // Spawn creates the agents at once but only queues their figures; the entities checked below
    // stay null until an Update works through the queue.
    EXPECT_EQ(crowds.spawn_queue.size(), 40u);
    // The same seed draws the same group.
    std::mt19937 random(1);
    // Repeats the group's own draw: the low 24 bits of the generator divided by 2^24, which gives
    // a value in [0, 1) that a float holds exactly.
    auto u = [&] { return static_cast<float>(random() & 0xFFFFFF) / 16777216.0f; };
    // The order of draws matters: the angle comes first and the heading second. An extra draw
    // before or between them would shift both expected values.
    const float angle = 0.3f * u();
    // The square root spreads agents evenly by area instead of crowding the middle. For the first
    // of 40 agents it gives 4 * sqrt(0.0125), about 0.447 m from the centre.
    EXPECT_NEAR(group.agents[0].position.x, 5.0f + std::cos(angle) * 4.0f * std::sqrt(0.5f / 40.0f), 1e-5f);
    EXPECT_NEAR(group.agents[0].heading, 6.2832f * u(), 1e-5f);
    for (const CrowdAgent& a : group.agents) {
        EXPECT_LE(glm::length(glm::vec2(a.position.x - 5.0f, a.position.z + 3.0f)), 4.0f + 1e-4f);
        // Speeds vary by 15% around the 1.4 m/s walk, so they lie between 1.19 and 1.61.
        EXPECT_GE(a.speed, 0.85f * 1.4f - 1e-5f);
        EXPECT_LE(a.speed, 1.15f * 1.4f + 1e-5f);
        EXPECT_GE(a.tint, 0);
        EXPECT_LT(a.tint, 3);
        EXPECT_EQ(a.lod, kCrowdCulled);
        EXPECT_EQ(a.entity, entt::null);
    }
}

TEST_F(CrowdWorld, EmptyGroupsAndTheAgentLimit) {
    crowds.max_agents = 30;
    // A group without agents still takes an index, so the ids here are 0, 1 and 2 and stay equal
    // to positions in crowds.groups. The group of 50 is cut to the 30 that fit, not refused.
    const int none = crowds.Spawn(Options(0));
    const int some = crowds.Spawn(Options(50));
    Step(1);
    const int past = crowds.Spawn(Options(10));   // the limit is reached: no agents
    Step(1);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(past, 2);
    EXPECT_TRUE(crowds.groups[0].agents.empty());
    EXPECT_EQ(crowds.groups[static_cast<size_t>(some)].agents.size(), 30u);
    EXPECT_TRUE(crowds.groups[2].agents.empty());
    EXPECT_EQ(crowds.agents, 30);
    // An empty group has no mean position; the origin is returned instead of a division by zero.
    EXPECT_EQ(crowds.Centre(0), glm::vec3(0.0f));
}

TEST_F(CrowdWorld, TheAgentLimitNeverPassesTheEnginesTotal) {
    crowds.max_agents = 100000;   // set past the total (the script call caps it too)
    testing::internal::CaptureStderr();
    // Leaves room for exactly ten more agents under the engine's total, although max_agents would
    // allow more.
    const int first = crowds.Spawn(Options(kMostCrowdAgents - 10));
    // No Update runs between the two calls, so Spawn has to count the agents just added itself and
    // not rely on a total refreshed once a frame.
    const int second = crowds.Spawn(Options(100000));   // in the same frame: counted at once
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(crowds.groups[static_cast<size_t>(first)].agents.size(), size_t(kMostCrowdAgents - 10));
    EXPECT_EQ(crowds.groups[static_cast<size_t>(second)].agents.size(), 10u);
    // 100000 were asked for and 10 fit, which leaves the 99990 the warning names.
    EXPECT_NE(log.find("warn  Crowds: 99990 of the group's 100000 agents are not started: the crowds would pass their most, " +
                       std::to_string(kMostCrowdAgents)),
              std::string::npos)
        << log;
}

TEST_F(CrowdWorld, TheSpawnPassBuildsOneGridAFrameAndKeepsToItsBudget) {
    for (int i = 0; i < 3; ++i) crowds.Spawn(Options(10));
    // One ground grid is built per update, so only the first group's ten agents get figures
    // although far more would fit the budget. The queue goes 30, 20, 10, 0 over the three updates.
    crowds.Update(scene, nullptr, glm::vec3(0.0f), kDt, 0.0f);
    EXPECT_EQ(crowds.spawned, 10);
    EXPECT_EQ(crowds.queued, 20);
    EXPECT_GT(crowds.groups[0].ground.columns, 0);
    EXPECT_EQ(crowds.groups[1].ground.columns, 0);
    crowds.Update(scene, nullptr, glm::vec3(0.0f), kDt, kDt);
    EXPECT_EQ(crowds.queued, 10);
    crowds.Update(scene, nullptr, glm::vec3(0.0f), kDt, 2 * kDt);
    EXPECT_EQ(crowds.queued, 0);
    EXPECT_EQ(crowds.agents, 30);

    // A single large group needs one grid, so here the limit on figures per update is what shows.
    // Copying the figures shares their meshes through the shared pointers.
    Crowds big;
    big.figures = crowds.figures;
    big.Spawn(Options(500));
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        big.Update(scene, nullptr, glm::vec3(0.0f), kDt, 0.0f);
        queued.push_back(big.queued);
    }
    // 200 figures are made per update: 500 leaves 300, then 100, and the third update takes the
    // last 100.
    EXPECT_EQ(queued, (std::vector<int>{300, 100, 0}));
    EXPECT_EQ(big.most_spawned, 200);
    // The view stands at the origin among them, yet they count as near and not full, as the group
    // names no model.
    EXPECT_EQ(big.near_count, 500);
}

TEST_F(CrowdWorld, FullDetailStartsBelowFifteenMetresAndEndsPastItsHysteresis) {
    CrowdGroup o = Options(1, CrowdBehaviour::Stand);
    o.model = Model({});
    // A zero radius puts the agent at the group's centre, so the distances below are measured from
    // one known point.
    o.radius = 0.0f;
    crowds.Spawn(o);
    // Starts far beyond the full-detail range, so the first promotion happens within the path
    // below and the counters can be checked against it.
    Step(1, glm::vec3(0, 0, 100));
    CrowdAgent& a = crowds.groups[0].agents[0];
    const glm::vec3 at = a.position;
    // The steps depend on the level before them. Going out, a level is kept a little past the
    // distance at which it starts: full starts below 15 m and ends between 17.2 and 17.3, near
    // ends past 65 but comes back only below 61, and culled starts just past 176 but ends below
    // 170. Reordering rows changes the expected levels.
    const struct {
        float distance;
        int lod;
    } path[] = {{15.0f, kCrowdNear}, {14.9f, kCrowdFull}, {17.2f, kCrowdFull}, {17.3f, kCrowdNear},
                {65.0f, kCrowdNear}, {66.1f, kCrowdFar},   {61.0f, kCrowdFar},  {59.0f, kCrowdNear},
                {175.9f, kCrowdFar}, {176.1f, kCrowdCulled}, {170.0f, kCrowdCulled}, {159.0f, kCrowdFar},
                {176.5f, kCrowdCulled}};
    for (const auto& step : path) {
        Step(1, at + glm::vec3(0, 0, step.distance));
        EXPECT_EQ(a.lod, step.lod) << step.distance;
    }
    // These two count changes over the whole path, one at 14.9 m and one at 17.3 m, while the
    // counts after them describe the last update.
    EXPECT_EQ(crowds.promoted, 1);
    EXPECT_EQ(crowds.demoted, 1);
    EXPECT_EQ(crowds.culled_count, 1);
    EXPECT_EQ(crowds.agents, 1);
    // Culling hides the renderer and keeps the entity, so the agent can be shown again without
    // another spawn.
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(a.entity).visible);
}

TEST_F(CrowdWorld, CommandsRemovalThreatsAndQueries) {
    crowds.Spawn(Options(5));
    crowds.Spawn(Options(5, CrowdBehaviour::Herd));
    Step(3);
    crowds.Stampede(1, 6.0f);
    // Stampede isn't given the time, so it stores the duration as a pending value, -(1000 + 6).
    // The next Update turns that into an end time on its own clock: 10 + 6 = 16.
    EXPECT_FLOAT_EQ(crowds.groups[1].stampede_until, -1006.0f);
    crowds.Update(scene, nullptr, glm::vec3(0.0f), kDt, 10.0f);
    EXPECT_FLOAT_EQ(crowds.groups[1].stampede_until, 16.0f);

    // Threats last for one update: they pile up until Update has steered by them and then are
    // cleared, so a lasting threat must be added again each frame.
    crowds.AddThreat(glm::vec3(1, 0, 0), glm::vec3(0.0f), 0.0f, 1.0f);
    crowds.AddThreat(glm::vec3(-1, 0, 0), glm::vec3(0.0f), 0.0f, 1.0f);
    EXPECT_EQ(crowds.threats.size(), 2u);
    crowds.Update(scene, nullptr, glm::vec3(0.0f), kDt, 10.1f);
    EXPECT_TRUE(crowds.threats.empty());

    // The handle is copied before Remove empties the agent list, so that its validity can still be
    // checked afterwards.
    const entt::entity figure = crowds.groups[0].agents[0].entity;
    crowds.Remove(scene, 0);
    EXPECT_FALSE(scene.registry.valid(figure));
    // The slot stays in crowds.groups, marked as not alive, so that group 1 keeps its index;
    // GroupCount still gives 2 below.
    EXPECT_FALSE(crowds.groups[0].alive);
    EXPECT_TRUE(crowds.Agents(0).empty());
    EXPECT_EQ(crowds.Centre(0), glm::vec3(0.0f));
    EXPECT_EQ(crowds.CountIn(0, glm::vec3(-100), glm::vec3(100)), 0);
    EXPECT_EQ(crowds.Walkable(0, glm::vec3(0.0f)), 1);   // its grid stays
    EXPECT_EQ(crowds.CountIn(1, glm::vec3(-100, 5, -100), glm::vec3(100, 5, 100)), 0);   // y beyond 3 m
    EXPECT_EQ(crowds.CountIn(1, glm::vec3(-100, 2.5f, -100), glm::vec3(100, 2.5f, 100)), 5);
    // A point outside the grid and an unknown group index both answer 0, without an error.
    EXPECT_EQ(crowds.Walkable(1, glm::vec3(1e6f, 0, 0)), 0);
    EXPECT_EQ(crowds.Walkable(7, glm::vec3(0.0f)), 0);
    EXPECT_EQ(crowds.GroupCount(), 2);

    // A herd given a goal remains a herd and notes the goal beside its behaviour. Its flow field
    // is ready on return, without waiting for an Update.
    crowds.SetGoal(1, glm::vec3(10, 0, 0));
    EXPECT_TRUE(crowds.groups[1].herd_goal);
    EXPECT_EQ(crowds.groups[1].behaviour, CrowdBehaviour::Herd);
    EXPECT_TRUE(crowds.groups[1].ground.flow_ready);
    crowds.SetFormation(1, CrowdFormation::Wedge, 2.0f);
    EXPECT_EQ(crowds.groups[1].formation, CrowdFormation::Wedge);
}

TEST_F(CrowdWorld, SharedStateJumpsFarMovesAndCorrectsNearOnes) {
    CrowdGroup o = Options(2, CrowdBehaviour::Stand);
    // Only this group is shared; the second one is there to show that it is neither sent nor
    // changed.
    o.shared = true;
    o.radius = 1.0f;
    crowds.Spawn(o);
    crowds.Spawn(Options(2));
    Step(2);
    CrowdGroup& g = crowds.groups[0];
    g.agents[0].heading = 3.14159f;
    const auto state = crowds.NetState();
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].first, 0);
    // Three integers per agent: x and z in centimetres, then the heading in 256ths of a turn. Half
    // a turn, 3.14159, becomes 128.
    ASSERT_EQ(state[0].second.size(), 6u);
    EXPECT_EQ(state[0].second[0], static_cast<int>(std::lround(g.agents[0].position.x * 100.0f)));
    EXPECT_EQ(state[0].second[2], 128);

    // Copies, not references: ApplyNetState moves the agents and the checks compare with where
    // they stood before.
    const glm::vec3 a = g.agents[0].position, b = g.agents[1].position;
    // 20 m away jumps; 2 m away is paid out over the next frames; an extra agent's share is ignored.
    crowds.ApplyNetState(0, {static_cast<int>((a.x + 20) * 100), static_cast<int>(a.z * 100), 0,
                             static_cast<int>((b.x + 2) * 100), static_cast<int>(b.z * 100), 0, 999999, 5, 0});
    // The tolerance covers the cut to whole centimetres in the state sent above.
    EXPECT_NEAR(g.agents[0].position.x, a.x + 20.0f, 0.01f);
    EXPECT_EQ(g.agents[0].correction, glm::vec3(0.0f));
    EXPECT_NEAR(g.agents[1].correction.x, 2.0f, 0.01f);
    // The nearer agent hasn't moved yet: the 2 m are held in its correction, which later updates
    // work off so that it doesn't visibly jump.
    EXPECT_NEAR(g.agents[1].position.x, b.x, 1e-5f);
    Step(10);
    const float paid = g.agents[1].position.x - b.x;
    EXPECT_GT(paid, 0.5f);
    EXPECT_LT(paid, 2.0f);
    Step(200);
    EXPECT_NEAR(g.agents[1].position.x, b.x + 2.0f, 0.1f);

    // These are 1000 m in x and z, far enough to jump at once if the group were shared, so a
    // position below 100 m shows that the state was ignored.
    crowds.ApplyNetState(1, {100000, 100000, 0, 100000, 100000, 0});   // not shared: nothing
    EXPECT_LT(std::abs(crowds.groups[1].agents[0].position.x), 100.0f);
}

// ---- baking

TEST_F(CrowdWorld, BakingSkinsEveryFrameOfTheChosenClipsAndCachesTheFigure) {
    crowdtest::ModelSpec spec;
    // At 12 fps the one-second clips give 12 frames. "walk" fits both Walk and walk_fast, which
    // makes the bake choose between them.
    spec.clips = {{"Idle", 1.0f}, {"Walk", 1.0f}, {"walk_fast", 0.5f}, {"Blink", 0.04f}};
    const std::string path = Model(spec);
    CrowdBakeOptions options;
    options.clips = {"idle", "walk", "blink", "swim"};
    ::testing::internal::CaptureStderr();
    const int32_t id = crowds.Bake(scene, path, options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(id, 1);
    const CrowdFigure& f = crowds.figures[1];
    // Four clips were named and "swim" doesn't exist: a missing clip is reported and left out, and
    // the bake goes on with the others.
    ASSERT_EQ(f.clips.size(), 3u);
    EXPECT_EQ(f.clips[1].name, "Walk");   // equal ignoring case beats walk_fast
    EXPECT_EQ(f.clips[0].frames.size(), 12u);
    EXPECT_EQ(f.clips[2].frames.size(), 1u);   // 0.48 frames round to none, then one
    EXPECT_EQ(f.triangles, 100);
    EXPECT_EQ(f.vertices, 66);
    EXPECT_NE(log.find("crowds: " + path + " has no clip 'swim'"), std::string::npos) << log;
    EXPECT_NE(log.find("crowds: baked " + path + ": 3 clips, 100 triangles, 66 vertices a figure"), std::string::npos)
        << log;
    // The head rises 0.2 m over the clip: the last frame stands higher than the first, in the
    // figure's own space (not 2 km down), with joint data cleared.
    const Mesh& first = *f.clips[1].frames[0][0];
    const Mesh& last = *f.clips[1].frames[11][0];
    EXPECT_NEAR(first.bounds_max.y, 1.6f, 1e-3f);
    // Frame 11 is sampled at 11/12 of the clip, not at its end, so a loop doesn't show the same
    // pose twice: 1.6 + 0.2 * 11 / 12 = 1.783 m.
    EXPECT_NEAR(last.bounds_max.y, 1.6f + 0.2f * 11.0f / 12.0f, 1e-3f);
    // The pose is already in the vertex positions; weights left in place would let a renderer skin
    // them a second time.
    EXPECT_EQ(first.vertices[0].weights, glm::vec4(0.0f));
    // The figure's height comes from its tallest baked frame, not from the first or the rest pose.
    EXPECT_NEAR(f.height, 1.6f + 0.2f * 11.0f / 12.0f, 1e-3f);
    // The entity the model is loaded under while baking must be gone from the scene afterwards.
    EXPECT_FALSE(scene.FindEntity("Crowd Bake") != entt::null);

    // The same bake, and one whose tints differ only in colour, come from the cache.
    CrowdBakeOptions tinted;
    tinted.tints = {glm::vec3(1), glm::vec3(1, 0, 0)};
    const int32_t red = crowds.Bake(scene, path, tinted);
    tinted.tints[1] = glm::vec3(0, 0, 1);
    const size_t before = crowds.figures.size();
    // The colours aren't part of what the cache compares, so the blue request gets the figure
    // baked with red, and variant 1 is still red in the check below.
    EXPECT_EQ(crowds.Bake(scene, path, tinted), red);
    EXPECT_EQ(crowds.Bake(scene, path, options), id);
    EXPECT_EQ(crowds.figures.size(), before);
    const CrowdFigure& r = crowds.figures[static_cast<size_t>(red)];
    ASSERT_EQ(r.variants.size(), 2u);
    EXPECT_EQ(r.variants[0][0]->base_color, glm::vec4(0.5f, 0.6f, 0.7f, 1.0f));
    // A tint multiplies the base colour per channel and leaves alpha alone: (0.5, 0.6, 0.7) times
    // (1, 0, 0) is (0.5, 0, 0).
    EXPECT_EQ(r.variants[1][0]->base_color, glm::vec4(0.5f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(r.clips.size(), 4u);   // no clip named: every clip

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(crowds.Bake(scene, (dir / "missing.glb").string(), options), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("crowds: can't bake " + (dir / "missing.glb").string() +
                                                            " (not read)"),
              std::string::npos);
}

TEST_F(CrowdWorld, BakeFrameCountsReductionAndYaw) {
    // The count is about duration times rate but at least one: 1 s at 12 fps gives 12, 0.5 s at 24
    // fps also 12, and 0.04 s at 12 fps, 0.48 of a frame, still gives one.
    const struct {
        float fps;
        float duration;
        size_t frames;
    } counts[] = {{12.0f, 1.0f, 12}, {0.5f, 1.0f, 1}, {12.0f, 0.04f, 1}, {24.0f, 0.5f, 12}};
    int file = 0;
    for (const auto& c : counts) {
        crowdtest::ModelSpec spec;
        spec.clips = {{"Walk", c.duration}};
        CrowdBakeOptions o;
        o.fps = c.fps;
        const int32_t id = crowds.Bake(scene, Model(spec, "count" + std::to_string(++file) + ".gltf"), o);
        // Stops the test on a failed bake: -1 cast to size_t would index far outside the figures.
        ASSERT_GE(id, 0);
        EXPECT_EQ(crowds.figures[static_cast<size_t>(id)].clips[0].frames.size(), c.frames) << c.fps << " " << c.duration;
    }

    crowdtest::ModelSpec big;
    big.columns = 100;
    big.rows = 50;   // 10,000 triangles
    const int32_t reduced = crowds.Bake(scene, Model(big, "big.gltf"), CrowdBakeOptions{});
    const CrowdFigure& f = crowds.figures[static_cast<size_t>(reduced)];
    // The reduction aims at 2,500 triangles but can't hit it exactly, so anything from 1,250 to
    // 3,125 is accepted.
    EXPECT_LE(f.triangles, 2500 + 2500 / 4);
    EXPECT_GE(f.triangles, 2500 / 2);
    // The vertex count describes the reduced mesh, not the model as loaded.
    EXPECT_EQ(f.vertices, static_cast<int32_t>(f.clips[0].frames[0][0]->vertices.size()));
    crowdtest::ModelSpec small;
    small.columns = 40;
    small.rows = 25;   // 2,000 triangles: kept whole
    EXPECT_EQ(crowds.figures[static_cast<size_t>(crowds.Bake(scene, Model(small, "small.glb"), CrowdBakeOptions{}))]
                  .triangles,
              2000);

    // The yaw undoes the way the model faces. A facing close to a quarter turn is taken as that
    // quarter turn, so 95 degrees gives -90, while 30 is undone as it stands.
    const struct {
        float facing;
        float yaw;
    } yaws[] = {{95.0f, -90.0f}, {30.0f, -30.0f}, {0.0f, 0.0f}};
    for (const auto& y : yaws) {
        crowdtest::ModelSpec spec;
        spec.facing_degrees = y.facing;
        const int32_t id = crowds.Bake(scene, Model(spec, "yaw" + std::to_string(static_cast<int>(y.facing)) + ".gltf"),
                                       CrowdBakeOptions{});
        EXPECT_NEAR(crowds.figures[static_cast<size_t>(id)].yaw, y.yaw * 3.14159265f / 180.0f, 1e-4f) << y.facing;
    }
}

TEST(CrowdClipNames, ScoresFavourExactThenSuffixThenContainedAndShorterNames) {
    // Each kind of match has its own whole number: 3 for equal, 2 for a suffix after "_" or ".", 1
    // for contained. The last two add 0.5 / length, so length decides only within a kind: npc_walk
    // has 8 letters, 2 + 0.0625. "|" doesn't count as a separator, and an empty wanted name
    // matches nothing.
    const struct {
        const char* clip;
        const char* wanted;
        float score;
    } cases[] = {{"Walk", "walk", 3.0f},          {"npc_walk", "walk", 2.0625f},         {"Armature|walk", "walk", 1.0f + 0.5f / 13},
                 {"walk_fast", "walk", 1.0f + 0.5f / 9}, {"rig.Walk", "WALK", 2.0f + 0.5f / 8}, {"Idle", "walk", 0.0f},
                 {"walk", "", 0.0f},           {"alk", "walk", 0.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(ClipNameScore(c.clip, c.wanted), c.score) << c.clip << " " << c.wanted;
    EXPECT_GT(ClipNameScore("npc_walk", "walk"), ClipNameScore("npc_walk_fast", "walk"));
    // Both are merely contained, so the shorter name wins: 1 + 0.5 / 13 against 1 + 0.5 / 18.
    EXPECT_GT(ClipNameScore("Armature|walk", "walk"), ClipNameScore("Armature|walk_slow", "walk"));
}

// ---- ground grid and flow field

TEST(CrowdGroundGrid, ExtentsAndCellSizes) {
    // The first grid spans 60 m in 0.5 m cells, 120 plus one so that a cell is centred on the
    // group. Wider areas stop at 301 cells and get larger cells instead: 280 m / 300 = 0.933 m.
    // Cells stop growing at 4 m, so the last grid reaches about 600 m each way and not the goal at
    // 1500.
    const struct {
        CrowdBehaviour behaviour;
        glm::vec3 goal;
        int cells;
        float cell;
    } cases[] = {{CrowdBehaviour::Wander, glm::vec3(0.0f), 121, 0.5f},
                 {CrowdBehaviour::Herd, glm::vec3(0.0f), 301, 280.0f / 300.0f},
                 {CrowdBehaviour::Goal, glm::vec3(1500, 0, 0), 301, 4.0f}};
    for (const auto& c : cases) {
        Crowds crowds;
        CrowdGroup g;
        g.radius = g.wander_radius = 10.0f;
        g.behaviour = c.behaviour;
        g.goal = c.goal;
        ::testing::internal::CaptureStderr();
        // An empty nearest-point function stands for having no navigation mesh; the grid is still
        // laid out.
        crowds.BuildGround(CrowdNearestPoint{}, g);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.ground.columns, c.cells);
        EXPECT_EQ(g.ground.rows, c.cells);
        EXPECT_NEAR(g.ground.cell, c.cell, 1e-4f);
        EXPECT_NE(log.find("crowds: ground for a group of 0: " + std::to_string(c.cells) + "x" + std::to_string(c.cells)),
                  std::string::npos)
            << log;
        if (c.behaviour == CrowdBehaviour::Goal) {
            // The goal lies outside: the flow leads to the nearest edge cell, +x.
            crowds.BuildFlowField(g);
            // Column 150 of row 150 is the middle cell of 301 by 301. Flow vectors hold x and z,
            // so (1, 0) is straight along +x.
            EXPECT_EQ(g.ground.flow[static_cast<size_t>(150 + 150 * 301)], glm::vec2(1, 0));
        }
    }
}

// A navigation mesh that is the square |x|, |z| <= 20 with a hole |x|, |z| < 2 at its centre, at
// height 0.5.
std::optional<glm::vec3> SquareMesh(const glm::vec3& p) {
    // Behaves like a nearest-point query: a point off the mesh is moved to its edge and the
    // distance moved tells the grid how far off it was. From x = 23.25 the answer is x = 20, 3.25
    // m away.
    glm::vec3 q(std::clamp(p.x, -20.0f, 20.0f), 0.5f, std::clamp(p.z, -20.0f, 20.0f));
    if (std::abs(q.x) < 2.0f && std::abs(q.z) < 2.0f) {
        // Leaves the hole along the axis on which the point is already farther out. On a tie z is
        // moved: (0.25, 0.25) goes to (0.25, 2).
        if (std::abs(q.x) > std::abs(q.z))
            q.x = q.x < 0 ? -2.0f : 2.0f;
        else
            q.z = q.z < 0 ? -2.0f : 2.0f;
    }
    return q;
}

TEST(CrowdGroundGrid, NavigationMeshCellsHolesOpenGroundAndBodies) {
    const struct {
        float body;
        int blocked;   // cells blocked inside the hole's neighbourhood
    } bodies[] = {{0.35f, 0}, {1.35f, 1}};
    for (const auto& b : bodies) {
        Crowds crowds;
        CrowdGroup g;
        g.radius = 10.0f;
        g.body = b.body;
        ::testing::internal::CaptureStderr();
        crowds.BuildGround(SquareMesh, g);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.ground.cell, 0.5f);
        auto walkable = [&](float x, float z) { return g.ground.IsWalkable(glm::vec3(x, 0, z)); };
        // Cells on the mesh are walkable and cells near but off it are blocked. Far from the mesh
        // it has nothing to say, and the ground counts as open again.
        EXPECT_TRUE(walkable(10.25f, 10.25f));
        EXPECT_FALSE(walkable(0.25f, 0.25f));      // the hole
        EXPECT_FALSE(walkable(23.25f, 0.25f));     // 3 m beyond the mesh's edge
        EXPECT_TRUE(walkable(29.75f, 0.25f));      // 9.75 m beyond: open ground
        // The height is the mesh's, whatever y the caller passes.
        EXPECT_FLOAT_EQ(g.ground.Height(glm::vec3(10.25f, 7.0f, 10.25f)), 0.5f);
        // The hole's last blocked cells are centred at x = 1.5; a body of 1.35 m on 0.5 m cells
        // blocks 2.5 cells around each of them, out to the cell centred at 2.5.
        EXPECT_FALSE(walkable(1.25f, 0.25f));
        // x = 1.75 falls in the cell centred at 2.0, 2.25 in the one at 2.5 and 2.75 in the one at
        // 3.0. The wide body blocks the first two and the narrow one neither, while the third lies
        // past both.
        EXPECT_EQ(walkable(1.75f, 0.25f), b.blocked == 0);
        EXPECT_EQ(walkable(2.25f, 0.25f), b.blocked == 0);
        EXPECT_TRUE(walkable(2.75f, 0.25f));
    }
}

TEST(CrowdGroundGrid, FlowLeadsDownhillWithoutCuttingCorners) {
    Crowds crowds;
    CrowdGroup g;
    g.radius = 2.0f;
    g.behaviour = CrowdBehaviour::Goal;
    g.goal = glm::vec3(0, 0, 8);
    ::testing::internal::CaptureStderr();
    crowds.BuildGround(CrowdNearestPoint{}, g);
    ::testing::internal::GetCapturedStderr();
    CrowdGround& ground = g.ground;
    // A wall across x = [-6, 6] at z = 4, the way round at its ends.
    for (int c = 0; c < ground.columns; ++c) {
        const float x = ground.origin.x + (static_cast<float>(c) + 0.5f) * ground.cell;
        // Dividing by the column count and multiplying again gives the first cell of the row
        // holding z = 4.1. The wall has to be in the grid before BuildFlowField runs, as the flow
        // is worked out from the walkable cells.
        if (std::abs(x) < 6.0f) ground.walkable[static_cast<size_t>(c + ground.CellOf(0, 4.1f) / ground.columns * ground.columns)] = 0;
    }
    crowds.BuildFlowField(g);
    ASSERT_TRUE(ground.flow_ready);
    // Follow the flow from behind the wall: every step reaches a cell nearer the goal in path
    // terms (it ends there), and no diagonal step passes a blocked corner.
    int cell = ground.CellOf(0.1f, -2.0f);
    const int goal = ground.CellOf(0.0f, 8.0f);
    int steps = 0;
    // The limit ends the walk if the flow ever led in a circle; the check after the loop then
    // fails instead of the test hanging.
    for (; cell != goal && steps < 500; ++steps) {
        const glm::vec2 d = ground.flow[static_cast<size_t>(cell)];
        ASSERT_NE(d, glm::vec2(0.0f)) << steps;
        // Dividing by the larger component and rounding turns a unit vector into a step to one of
        // the eight neighbours: (0.707, 0.707) becomes (1, 1). The zero vector was ruled out just
        // above, so the divisor isn't zero.
        const int dx = static_cast<int>(std::lround(d.x / std::max(std::abs(d.x), std::abs(d.y)))),
                  dz = static_cast<int>(std::lround(d.y / std::max(std::abs(d.x), std::abs(d.y))));
        const int c = cell % ground.columns, r = cell / ground.columns;
        ASSERT_TRUE(ground.walkable[static_cast<size_t>(c + dx + (r + dz) * ground.columns)]);
        if (dx != 0 && dz != 0) {
            EXPECT_TRUE(ground.walkable[static_cast<size_t>(c + dx + r * ground.columns)]);
            EXPECT_TRUE(ground.walkable[static_cast<size_t>(c + (r + dz) * ground.columns)]);
        }
        cell = c + dx + (r + dz) * ground.columns;
    }
    EXPECT_EQ(cell, goal);
    // Straight through the wall, from z = -2 to z = 8 in 0.5 m cells, would be exactly 20 steps.
    EXPECT_GT(steps, 20);   // it went round the wall
}

// ---- steering

struct SteerGroup : ::testing::Test {
    // Fixture that calls Steer directly on a group of its own, outside crowds.groups, so no
    // spawning, level choice or scene takes part. What Update would prepare, such as the ground or
    // the threats, the test sets itself.
    Crowds crowds;
    CrowdGroup g;
    float time = 0.0f;
    // A fixed seed makes the random choices, and with them the measured shares, the same on every
    // run.
    void SetUp() override { g.random.seed(1); }
    // The reference holds until the next Add, which may move the agents in memory.
    CrowdAgent& Add(const glm::vec3& p, float speed = 1.4f) {
        CrowdAgent& a = g.agents.emplace_back();
        a.position = p;
        a.speed = speed;
        // Puts the next choice of a wander target out of reach, so that an agent moves for the
        // reason under test alone.
        a.wander_time = 1e9f;
        return a;
    }
    void Run(float seconds) {
        // The member clock runs on from one call to the next, unlike the one in CrowdWorld::Step.
        for (int i = 0; i < static_cast<int>(seconds * 60.0f); ++i) crowds.Steer(g, kDt, time += kDt);
    }
    // Tests that skip this steer on a group without a grid, where agents move freely with no cells
    // to block them.
    void Grid() {
        ::testing::internal::CaptureStderr();
        crowds.BuildGround(CrowdNearestPoint{}, g);
        ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(SteerGroup, StandersSpawnedTooCloseArePushedApartAndComeToRest) {
    g.behaviour = CrowdBehaviour::Stand;
    // The three start between 0.27 and 0.32 m apart, well inside the spacing of more than 0.55 m
    // that is expected at the end.
    Add(glm::vec3(0, 0, 0));
    Add(glm::vec3(0.3f, 0, 0));
    Add(glm::vec3(0.1f, 0, 0.25f));
    Run(6.0f);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_LT(glm::length(g.agents[i].velocity), 0.05f);
        for (size_t j = i + 1; j < 3; ++j) EXPECT_GT(glm::length(g.agents[i].position - g.agents[j].position), 0.55f);
    }
}

TEST_F(SteerGroup, WanderersPickTargetsEveryThreeToNineSecondsAndPauseSometimes) {
    g.behaviour = CrowdBehaviour::Wander;
    g.wander_radius = 10.0f;
    int picks = 0, pauses = 0;
    for (int i = 0; i < 200; ++i) {
        CrowdAgent& a = Add(glm::vec3(static_cast<float>(i) * 10.0f, 0, 0));
        // Undoes the far-off time set by Add: the first choice is due on the first step.
        a.wander_time = 0.0f;
    }
    for (int frame = 0; frame < 60 * 30; ++frame) {
        std::vector<float> before;
        std::vector<glm::vec3> at;
        for (const CrowdAgent& a : g.agents) {
            before.push_back(a.wander_time);
            // Positions are noted before steering because a pause is a target equal to the place
            // where the agent stood when it chose.
            at.push_back(a.position);
        }
        crowds.Steer(g, kDt, time += kDt);
        for (size_t i = 0; i < g.agents.size(); ++i) {
            const CrowdAgent& a = g.agents[i];
            // The stored time changes only when a new target is chosen, so an exact comparison
            // finds the step of each choice.
            if (a.wander_time == before[i]) continue;
            ++picks;
            EXPECT_GE(a.wander_time - time, 3.0f - 1e-4f);
            EXPECT_LE(a.wander_time - time, 9.0f + 1e-4f);
            if (a.wander_target == at[i]) ++pauses;
        }
    }
    // With the first choice at once and at most 9 s between choices, 30 s holds at least four per
    // agent.
    EXPECT_GT(picks, 200 * 3);
    EXPECT_NEAR(static_cast<float>(pauses) / static_cast<float>(picks), 0.35f, 0.05f);
}

TEST_F(SteerGroup, GoalGroupsFollowTheirFlowAndStopAtTheGoal) {
    g.behaviour = CrowdBehaviour::Goal;
    g.radius = 2.0f;
    g.goal = glm::vec3(6, 0, 0);
    Add(glm::vec3(0, 0, 0));
    Grid();
    // The grid exists but flow_ready isn't set, and a goal group waits in place instead of heading
    // straight for its goal.
    Run(2.0f);   // no flow field yet: nothing moves
    EXPECT_EQ(g.agents[0].position, glm::vec3(0.0f));
    crowds.BuildFlowField(g);
    Run(10.0f);
    EXPECT_LT(glm::length(g.agents[0].position - g.goal), 0.5f + 0.05f);
    EXPECT_LT(glm::length(g.agents[0].velocity), 0.05f);
}

TEST_F(SteerGroup, HerdsFleeThreatsAndStampedeForwardWithoutALead) {
    g.behaviour = CrowdBehaviour::Herd;
    g.lead = false;
    g.flee_radius = 12.0f;
    for (int i = 0; i < 9; ++i) {
        CrowdAgent& a = Add(glm::vec3(static_cast<float>(i % 3) * 1.5f, 0, static_cast<float>(i / 3) * 1.5f));
        a.wander_target = a.position;   // pausing: only the threat moves them
    }
    // A small threat scares out to the flee radius; one right on an agent pushes that agent nothing.
    const glm::vec3 before(1.5f, 0.0f, 1.5f);
    // The threat stays 10.5 m from the middle of the 3 by 3 block, within the 12 m flee radius, so
    // the herd is driven toward +x.
    for (int i = 0; i < 60; ++i) {
        crowds.threats = {{glm::vec3(-9.0f, 0, 1.5f), glm::vec3(0.0f), 1.0f, 1.0f}};
        crowds.Steer(g, kDt, time += kDt);
    }
    glm::vec3 centre(0.0f);
    for (const CrowdAgent& a : g.agents) centre += a.position / 9.0f;
    EXPECT_GT(centre.x, before.x + 0.3f);
    CrowdGroup lone;
    lone.behaviour = CrowdBehaviour::Herd;
    lone.random.seed(1);
    lone.agents.push_back(CrowdAgent{});
    lone.agents[0].wander_time = 1e9f;
    // A threat exactly on the agent gives no direction to flee in; normalising the zero offset
    // would put NaN into the velocity, which the check below would catch.
    crowds.threats = {{glm::vec3(0.0f), glm::vec3(0.0f), 0.0f, 1.0f}};
    crowds.Steer(lone, kDt, 0.0f);
    EXPECT_EQ(lone.agents[0].velocity, glm::vec3(0.0f));

    crowds.threats.clear();
    // Set as an absolute end time on the test's clock, since Update isn't there to convert a
    // pending one.
    g.stampede_until = time + 100.0f;
    const glm::vec3 start = centre;
    Run(3.0f);
    centre = glm::vec3(0.0f);
    for (const CrowdAgent& a : g.agents) centre += a.position / 9.0f;
    // The herd has just fled toward +x, yet without a lead it stampedes along +z.
    EXPECT_GT(centre.z - start.z, 5.0f);
    EXPECT_LT(std::abs(centre.x - start.x), 2.0f);
    EXPECT_GT(g.agents[0].velocity.z, 3.0f);
}

TEST_F(SteerGroup, WallsSlideDiagonalsAndStopInCorners) {
    g.behaviour = CrowdBehaviour::Goal;
    g.radius = 2.0f;
    g.goal = glm::vec3(0.0f);
    Grid();
    CrowdGround& ground = g.ground;
    // Blocks the whole grid first, so that the strip opened below is the only walkable ground.
    std::fill(ground.walkable.begin(), ground.walkable.end(), 0);
    // Everything flows diagonally toward +x +z, far away.
    g.goal = glm::vec3(100, 0, 100);
    // The flow is written by hand in place of BuildFlowField, to push steadily into the walls. It
    // needs one vector per cell, as it is read with the same index as walkable.
    ground.flow.assign(ground.walkable.size(), glm::normalize(glm::vec2(1.0f)));
    ground.flow_ready = true;
    // An open strip z in [0.25, 1.25) for x in [-3.25, 2.75): a corner at its +x end.
    for (float x = -3.0f; x < 3.0f; x += 0.5f) {
        ground.walkable[static_cast<size_t>(ground.CellOf(x, 0.25f))] = 1;
        ground.walkable[static_cast<size_t>(ground.CellOf(x, 0.75f))] = 1;
    }
    CrowdAgent& a = Add(glm::vec3(0, 0, 0.5f));
    a.velocity = glm::vec3(1.0f, 0.0f, 1.0f);
    // A full second at about 1 m/s would bring z to 1.5, past the strip's edge at 1.25. The move
    // is tried again along one axis, and the blocked part of the velocity is cleared.
    crowds.Steer(g, 1.0f, 0.0f);   // the diagonal move would leave the strip: slides along x
    EXPECT_GT(a.position.x, 0.5f);
    EXPECT_FLOAT_EQ(a.position.z, 0.5f);
    EXPECT_EQ(a.velocity.z, 0.0f);
    a.position = glm::vec3(2.6f, 0, 1.1f);
    a.velocity = glm::vec3(1.0f, 0.0f, 1.0f);
    // Half a second on, x would pass 2.75 and z would pass 1.25, so neither axis is free and the
    // agent keeps its place.
    crowds.Steer(g, 0.5f, 0.0f);   // both ways are blocked: stops
    EXPECT_EQ(a.velocity, glm::vec3(0.0f));
    EXPECT_EQ(a.position, glm::vec3(2.6f, 0, 1.1f));
}

TEST_F(SteerGroup, HeadingsTurnTheShortWayAndClipsFollowTheSpeed) {
    g.behaviour = CrowdBehaviour::Stand;
    g.idle_clip = 0;
    g.walk_clip = 1;
    g.run_clip = 2;
    CrowdAgent& rest = Add(glm::vec3(0.0f));
    rest.heading = 1.0f;
    // At 0.1 m/s the direction is little more than jitter: the heading stays as it was and the
    // idle clip is kept.
    rest.velocity = glm::vec3(0.1f, 0, 0);
    crowds.Steer(g, kDt, 0.0f);
    EXPECT_FLOAT_EQ(rest.heading, 1.0f);
    EXPECT_EQ(rest.clip, 0);

    const struct {
        // The pairs sit closely on either side of the changes, 0.25 m/s from idle to walk and
        // about 2.7 m/s from walk to run.
        float speed;
        int clip;
    } speeds[] = {{0.24f, 0}, {0.26f, 1}, {2.69f, 1}, {2.71f, 2}};
    for (const auto& s : speeds) {
        CrowdGroup one = g;
        one.agents = {CrowdAgent{}};
        one.agents[0].velocity = glm::vec3(s.speed, 0, 0);
        one.agents[0].speed = s.speed;
        one.behaviour = CrowdBehaviour::Goal;   // no flow: the velocity only eases by 3 m/s^2
        // The tiny step keeps the speed on its side of the limit: 3 m/s^2 over 1e-4 s changes it
        // by 0.0003, against margins of 0.01.
        crowds.Steer(one, 1e-4f, 0.0f);
        EXPECT_EQ(one.agents[0].clip, s.clip) << s.speed;
    }
    CrowdGroup turn = g;
    turn.agents = {CrowdAgent{}};
    turn.agents[0].heading = 3.0f;
    // A heading h points along (sin h, cos h) in x and z. From 3.0 to -3.0 it is 0.28 rad across
    // pi but 6 rad back through zero.
    turn.agents[0].velocity = glm::vec3(std::sin(-3.0f), 0, std::cos(-3.0f)) * 2.0f;
    turn.behaviour = CrowdBehaviour::Goal;
    crowds.Steer(turn, kDt, 0.0f);
    EXPECT_GT(turn.agents[0].heading, 3.0f);   // across +-pi, not back through 0
}

// ---- figures and full-detail instances

// A big figure gets coarser levels, each a fraction of the level before it, skinned at every
// frame of every clip from the same pose as the full one; one quad is too small to gain any.
TEST_F(CrowdWorld, BigFiguresBakeCoarserLevelsOfEveryFrame) {
    crowdtest::ModelSpec big;
    big.columns = 100;
    big.rows = 50;   // 10,000 triangles
    // The reference f is used only until the second Bake below, which adds another figure to the
    // list.
    const CrowdFigure& f = crowds.figures[static_cast<size_t>(crowds.Bake(scene, Model(big, "big.gltf"), {}))];
    ASSERT_EQ(f.lod_screens, (std::vector<float>{0.11f, 0.04f}));
    for (const CrowdClip& c : f.clips) {
        ASSERT_EQ(c.lods.size(), 2u) << c.name;
        // Levels are indexed as level, frame, part. Drawing picks the same frame number in a
        // coarser level, so each level needs as many frames as the full one.
        for (const auto& level : c.lods) ASSERT_EQ(level.size(), c.frames.size()) << c.name;
    }
    auto triangles = [](const std::vector<std::shared_ptr<Mesh>>& frame) {
        size_t n = 0;
        for (const auto& m : frame) n += m->indices.size() / 3;
        return n;
    };
    const CrowdClip& walk = f.clips[1];
    size_t before = static_cast<size_t>(f.triangles);
    for (const auto& level : walk.lods) {
        ASSERT_EQ(level[0].size(), walk.frames[0].size());
        EXPECT_GT(triangles(level[0]), 0u);
        // The first comparison is with the already reduced full mesh: from 2,500 triangles the
        // levels may hold at most 1,500 and then 900.
        EXPECT_LE(triangles(level[0]), before * 6 / 10);
        before = triangles(level[0]);
    }
    // The coarse head rises with the full one: the same pose, in the figure's space.
    for (size_t i : {size_t{0}, size_t{11}})
        EXPECT_NEAR(walk.lods[1][i][0]->bounds_max.y, walk.frames[i][0]->bounds_max.y, 0.05f) << i;

    crowdtest::ModelSpec quad;
    quad.columns = quad.rows = 1;
    const CrowdFigure& q = crowds.figures[static_cast<size_t>(crowds.Bake(scene, Model(quad, "quad.gltf"), {}))];
    // With no coarser level both the screen sizes and the clips' level lists stay empty, so the
    // two always have the same length.
    EXPECT_TRUE(q.lod_screens.empty());
    EXPECT_TRUE(q.clips[0].lods.empty());
}

// A figure entity's renderer holds the frame at every coarser level with the tint's materials and
// casts its shadow from the coarsest; a figure without coarser levels keeps the renderer's one.
TEST_F(CrowdWorld, FigureEntitiesDrawTheirFrameAtEveryLevel) {
    crowdtest::ModelSpec big;
    big.columns = 60;
    big.rows = 40;
    CrowdBakeOptions tinted;
    tinted.tints = {glm::vec3(1), glm::vec3(1, 0, 0)};
    CrowdGroup o = Options(2, CrowdBehaviour::Stand);
    o.figure = crowds.Bake(scene, Model(big, "big.gltf"), tinted);
    // The list holds variant indices, not colours, so both agents wear variant 1.
    o.tints = {1};
    crowds.Spawn(o);
    crowds.Spawn(Options(1, CrowdBehaviour::Stand));   // the code figure: no coarser levels
    // Two groups need two updates to get their grids and figures, as one grid is built per update.
    Step(3);
    const CrowdFigure& f = crowds.figures[static_cast<size_t>(o.figure)];
    CrowdGroup& g = crowds.groups[0];
    CrowdAgent& a = g.agents[0];
    ASSERT_EQ(a.lod, kCrowdNear);
    a.clip = g.walk_clip;
    a.velocity = glm::vec3(g.run_speed, 0, 0);   // the model has no run: its walk stands in at that speed
    for (const auto& [time, frame] : {std::pair{0.5f, size_t{6}}, std::pair{0.25f, size_t{3}}}) {
        a.anim_time = time;
        // The zero step leaves anim_time as set, so the frame follows from it directly: 0.5 s is
        // frame 6 and 0.25 s is frame 3. Standing in for the missing run, the walk plays at its
        // normal rate at run speed.
        crowds.PoseFigure(scene, g, a, 0.0f);
        const MeshRenderer& r = scene.registry.get<MeshRenderer>(a.entity);
        const CrowdClip& clip = f.clips[static_cast<size_t>(a.clip)];
        ASSERT_EQ(r.lods.size(), 2u);
        EXPECT_EQ(r.shadow_lod, 1);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(r.lods[k].screen, f.lod_screens[k]);
            ASSERT_EQ(r.lods[k].parts.size(), 1u);
            // Compares pointers: the renderer shares the baked meshes and materials instead of
            // copying them.
            EXPECT_EQ(r.lods[k].parts[0].mesh, clip.lods[k][frame][0]) << time << " level " << k;
            EXPECT_EQ(r.lods[k].parts[0].material, f.variants[1][0]);
        }
        EXPECT_EQ(r.parts[0].mesh, clip.frames[frame][0]);
    }
    const MeshRenderer& plain = scene.registry.get<MeshRenderer>(crowds.groups[1].agents[0].entity);
    EXPECT_TRUE(plain.lods.empty());
    EXPECT_EQ(plain.shadow_lod, -1);
}

TEST_F(CrowdWorld, FiguresShowTheFrameTheirClipReachesAtTheirRate) {
    CrowdGroup o = Options(1, CrowdBehaviour::Stand);
    o.tints = {7};   // past the variants: the last one
    crowds.Spawn(o);
    Step(1);
    CrowdGroup& g = crowds.groups[0];
    CrowdAgent& a = g.agents[0];
    EXPECT_EQ(a.tint, 2);
    const CrowdFigure& f = crowds.figures[0];
    auto shown = [&] { return scene.registry.get<MeshRenderer>(a.entity).parts[0].mesh; };
    EXPECT_EQ(scene.registry.get<MeshRenderer>(a.entity).parts[0].material, f.variants[2][0]);

    // At walking speed the frame is time * 12, wrapped: 1.25 s is 15, so 3. The walk's rate
    // follows the agent's speed within limits: at twice the speed it plays 1.5 times as fast, 0.5
    // s giving 9, and at a tenth it still plays at half rate, 1 s giving 6. Idle ignores speed,
    // and a negative time shows frame 0.
    const struct {
        int clip;
        float speed;       // the agent's velocity, as a multiple of the group's walking speed
        float time;
        int frame;
    } cases[] = {{1, 1.0f, 0.5f, 6}, {1, 1.0f, 1.25f, 3}, {1, 2.0f, 0.5f, 9}, {1, 0.1f, 1.0f, 6}, {0, 3.0f, 0.5f, 6},
                 {0, 0.0f, -0.5f, 0}};
    for (const auto& c : cases) {
        a.clip = c.clip;
        a.velocity = glm::vec3(c.speed * g.speed, 0, 0);
        a.anim_time = c.time;
        crowds.PoseFigure(scene, g, a, 0.0f);
        EXPECT_EQ(shown(), f.clips[static_cast<size_t>(c.clip)].frames[static_cast<size_t>(c.frame)][0])
            << c.clip << " " << c.speed << " " << c.time;
    }
    // A destroyed figure is no longer posed, shown or hidden: it counts as culled.
    scene.registry.destroy(a.entity);
    const float t = a.anim_time;
    Step(1);
    EXPECT_EQ(a.lod, kCrowdCulled);
    EXPECT_EQ(crowds.culled_count, 1);
    // The agent itself lives on without its figure, and its animation clock keeps running.
    EXPECT_GT(a.anim_time, t);
}

TEST_F(CrowdWorld, TheFullDetailPoolHoldsSixteenAndIsEmptiedByClear) {
    CrowdGroup o = Options(17, CrowdBehaviour::Stand);
    o.model = Model({});
    o.radius = 3.0f;
    crowds.Spawn(o);
    ::testing::internal::CaptureStderr();
    // The 17 agents stand within 3 m of the view, so they all qualify for full detail and the
    // pool's size decides who gets it.
    Step(2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(crowds.full_count, 16);
    EXPECT_EQ(crowds.near_count, 1);
    EXPECT_EQ(crowds.full_instances.size(), 16u);
    const CrowdFullInstance& inst = crowds.full_instances[0];
    EXPECT_EQ(scene.registry.get<NameComponent>(inst.root).name, "Crowd Full " + o.model);
    ASSERT_FALSE(inst.meshes.empty());
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(inst.meshes[0]).visible);
    // One full agent walks off: the waiting one takes its instance.
    CrowdAgent& away = crowds.groups[0].agents[0];
    const int slot = away.full_instance;
    // 40 m is past the end of full detail and inside the near range, so the agent gives up its
    // instance but stays visible.
    away.position = glm::vec3(0, 0, 40);
    crowds.groups[0].behaviour = CrowdBehaviour::Stand;
    Step(2);
    EXPECT_EQ(away.lod, kCrowdNear);
    EXPECT_EQ(crowds.full_count, 16);
    EXPECT_EQ(crowds.full_instances.size(), 16u);
    // Index 16 is the seventeenth agent, the one that had to wait. It takes over the freed slot,
    // so the pool doesn't grow.
    EXPECT_EQ(crowds.full_instances[static_cast<size_t>(slot)].agent, 16);

    // Copied first, because Clear empties the list that inst refers into.
    const entt::entity root = inst.root;
    crowds.Clear(scene);
    EXPECT_FALSE(scene.registry.valid(root));
    EXPECT_TRUE(crowds.full_instances.empty());
    EXPECT_TRUE(crowds.groups.empty());
    // Clear drops groups and instances but keeps the figures, so a later Spawn needs no new bake.
    EXPECT_EQ(crowds.figures.size(), 1u);
    crowds.Spawn(o);
    Step(2);
    EXPECT_EQ(crowds.full_instances.size(), 16u);
    EXPECT_TRUE(scene.registry.valid(crowds.full_instances[0].root));
}

TEST_F(CrowdWorld, AClearAfterTheSceneWasReplacedLeavesTheNewLevelAlone) {
    CrowdGroup o = Options(5, CrowdBehaviour::Stand);
    o.model = Model({});
    crowds.Spawn(o);
    Step(2);
    ASSERT_EQ(crowds.full_count, 5);
    const entt::entity figure = crowds.groups[0].agents[0].entity;
    scene = Scene();
    std::vector<entt::entity> level;
    // The new registry hands out the same handles again from the start, so enough entities make
    // the old crowd's handles name these.
    for (int i = 0; i < 400; ++i) level.push_back(scene.CreateEntity("Level Thing"));
    // Confirms the trap is set: the stale handle passes a validity check, so validity alone can't
    // tell Clear that the entity isn't its own.
    ASSERT_TRUE(scene.registry.valid(figure));   // the old figure's handle names a level entity now
    crowds.Clear(scene);
    for (entt::entity e : level) EXPECT_TRUE(scene.registry.valid(e));
    EXPECT_TRUE(crowds.groups.empty());
    EXPECT_TRUE(crowds.full_instances.empty());
}

} // namespace
