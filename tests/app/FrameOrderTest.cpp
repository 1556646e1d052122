// The frame's phases: their fixed order, what the pause menu skips, the level switch that ends
// the frame, and the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Application.h"
#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "base/Log.h"
#include "base/Profiler.h"
#include "../scene/BoxEntity.h"
#include "scene/components/Characters.h"
#include "scene/components/World.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kWorld = {"Scripts", "Plugins", "Cinematics", "World", "Streaming",
                                         "Navigation", "Animation", "Physics", "Weather", "Particles",
                                         "Ground", "Vegetation", "Effects"};

// A headless application ready for frames, recording the phases it runs.
std::unique_ptr<Application> HeadlessApp(std::vector<std::string>& phases) {
    auto app = std::make_unique<Application>();
    app->options.server = true;
    app->options.tick_rate = 1000.0f;
    app->run.headless = true;
    GlRendererActive = false;   // no OpenGL context here: textures stay on the CPU
    app->window.InitHeadless(64, 64);
    app->run.phase_listener = [&phases](const char* name) { phases.emplace_back(name); };
    return app;
}

// The same with the test level in place of a missing one and its scripts running, given what the
// run's start gives the scripts.
std::unique_ptr<Application> AppWithTestLevel(std::vector<std::string>& phases) {
    auto app = HeadlessApp(phases);
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = "no_such_level.glb";
    app->Frame();
    return app;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(FrameOrder, PhasesRunInTheirFixedOrderAndThePauseMenuStopsTheWorld) {
    struct Case {
        const char* name;
        bool paused;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"running", false, Join(Join({"Frame", "Input"}, kWorld), {"Network", "Audio"})},
        {"paused", true, {"Frame", "Input", "Network", "Audio"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> phases;
        auto app = HeadlessApp(phases);
        app->paused = c.paused;
        const float gameTime = app->context.game_time;
        app->Frame();
        EXPECT_EQ(phases, c.expected);
        EXPECT_EQ(app->context.game_time == gameTime, c.paused);   // game time stands still while paused
    }
}

TEST(FrameOrder, TheProfilerRecordsEveryZoneOfTheFrame) {
    std::vector<std::string> phases;
    auto app = HeadlessApp(phases);
    app->context.profiler_on = true;   // a script's profiling request keeps the profiler on
    // The first frame switches profiling on once its first zones have begun; the third
    // frame's roll-over publishes the second one's zones.
    for (int i = 0; i < 3; ++i) app->Frame();
    std::set<std::string> zones;
    for (const ZoneStat& z : CpuProfiler::TopZones(0)) zones.insert(z.name);
    CpuProfiler::SetEnabled(false);
    for (const std::string& phase : phases) EXPECT_TRUE(zones.count(phase)) << phase;
}

TEST(FrameOrder, ALevelSwitchEndsTheFrameAndStartsTheNewLevel) {
    std::vector<std::string> phases;
    auto app = HeadlessApp(phases);
    app->context.requested_level = "no_such_level.glb";
    app->Frame();
    EXPECT_EQ(phases, (std::vector<std::string>{"Frame", "Input", "Scripts", "Plugins", "Cinematics"}));
    EXPECT_TRUE(app->context.requested_level.empty());
    EXPECT_EQ(app->options.level, "no_such_level.glb");
    EXPECT_EQ(app->run.level_sequence, 1);   // the test level started in its place
    EXPECT_TRUE(app->scene.registry.valid(app->context.player_entity));

    // A headless run draws no loading screen, so the screen doesn't hold the change there.
    app->context.requested_level = "other.glb";
    app->context.loading_screen.active = true;
    app->Frame();
    EXPECT_TRUE(app->context.requested_level.empty());
    EXPECT_EQ(app->run.level_sequence, 2);

    // A run that draws it holds a change until it has been drawn twice.
    app->run.headless = false;
    app->context.requested_level = "third.glb";
    app->context.loading_screen = LoadingScreen{};
    app->context.loading_screen.active = true;
    for (int drawn = 1; drawn <= 2; ++drawn) {
        phases.clear();
        app->Frame();
        EXPECT_EQ(app->context.requested_level, "third.glb");
        EXPECT_NE(std::find(phases.begin(), phases.end(), "World"), phases.end());
        EXPECT_EQ(app->context.loading_screen.draws, drawn);
    }
    app->Frame();
    EXPECT_TRUE(app->context.requested_level.empty());
    EXPECT_EQ(app->run.level_sequence, 3);
}

TEST(FrameOrder, TimeOutAsksTheWindowToCloseOnce) {
    const fs::path log = fs::temp_directory_path() / ("kx-frame-timeout-" + std::to_string(::getpid()) + ".txt");
    detail::ResetLogForTesting();
    OpenLogFile(log);
    std::vector<std::string> phases;
    auto app = HeadlessApp(phases);
    app->options.timeout = 1.0f;
    app->run.run_start = -5.0;   // the run started five seconds ago
    app->Frame();
    EXPECT_TRUE(app->window.ShouldClose());
    EXPECT_TRUE(app->run.timed_out);
    app->Frame();
    detail::ResetLogForTesting();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    size_t count = 0;
    for (size_t at = s.find("Timed out after 1 s"); at != std::string::npos; at = s.find("Timed out after 1 s", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << s;
    fs::remove(log);
}

TEST(FrameOrder, ScreenshotRunWithoutARendererFailsAfterItsFrames) {
    std::vector<std::string> phases;
    auto app = HeadlessApp(phases);
    app->options.screenshot = "out.png";
    app->options.frames = 3;
    app->run.screenshot_mode = true;
    for (int i = 0; i < 2; ++i) app->Frame();
    EXPECT_FALSE(app->window.ShouldClose());
    app->Frame();
    EXPECT_TRUE(app->window.ShouldClose());
    EXPECT_FALSE(app->run.failure.empty());
    EXPECT_FALSE(fs::exists("out.png"));
}

TEST(FrameOrder, ThePauseActionTogglesThePauseMenuWhenAllowed) {
    struct Case {
        const char* name;
        bool allowed, screenshot, pausedBefore, pausedAfter;
    };
    const Case cases[] = {
        {"opens", true, false, false, true},
        {"closes", true, false, true, false},
        {"not allowed: stays closed", false, false, false, false},
        {"not allowed: still closes", false, false, true, false},
        {"never in screenshot mode", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> phases;
        auto app = HeadlessApp(phases);
        app->context.pause_allowed = c.allowed;
        app->run.screenshot_mode = c.screenshot;
        app->options.frames = 1000;
        app->paused = c.pausedBefore;
        app->window.InjectKey(256, true);   // Escape, the pause action's key
        app->Frame();
        EXPECT_EQ(app->paused, c.pausedAfter);
        app->Frame();   // still held: no second press
        EXPECT_EQ(app->paused, c.pausedAfter);
    }
}

// A skip of a cinematic takes the press it acts on: after the skip, nothing later in the frame (the
// pause menu, Alt+Enter's full-screen switch, the scripts) sees the key or an action it drives as
// pressed. Without a skip the press stays.
TEST(FrameOrder, ACinematicSkipUsesUpThePressItActsOn) {
    struct Case {
        const char* name;
        int key;
        bool alt;              // an Alt key held with it
        const char* preset;    // the key bindings
        bool playing, skippable;
        int32_t action;        // an action the key drives, or -1
        bool skipped;
    };
    const Case cases[] = {
        {"Alt+Enter", 257, true, "default", true, true, -1, true},
        {"Escape, the pause action's key", 256, false, "default", true, true, kActionPause, true},
        {"Space, which drives jump and fly_up", 32, false, "default", true, true, kActionFlyUp, true},
        {"Enter, the use action's key in the right-hand preset", 257, false, "right_hand", true, true, kActionUse, true},
        {"Enter on a cinematic that can't be skipped", 257, true, "right_hand", true, false, kActionUse, false},
        {"Enter with no cinematic playing", 257, true, "right_hand", false, true, kActionUse, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> phases;
        auto app = HeadlessApp(phases);
        app->options.frames = 1000;
        app->scene.BuildTestLevel();
        app->scene.cinematics_text = std::string(R"({"intro": {"duration": 10, "skippable": )") +
                                    (c.skippable ? "true" : "false") + R"(, "cuts": [{"time": 0, "camera": "Nobody"}]}})";
        app->StartScene();
        ASSERT_TRUE(app->input.ApplyPreset(c.preset));
        if (c.playing) {
            ASSERT_TRUE(app->cinematics.Play("intro", {app->context.script_camera, app->context.player_input}, 0.0f));
        }
        app->Frame();   // the cinematic's first frame, nothing pressed
        app->window.InjectKey(c.key, true);
        if (c.alt) app->window.InjectKey(342, true);
        app->Frame();
        EXPECT_EQ(app->cinematics.playing, c.playing && !c.skipped ? 0 : -1);
        EXPECT_EQ(app->window.KeyPressed(c.key), !c.skipped);
        EXPECT_TRUE(app->window.KeyDown(c.key)) << "the key is still held";
        if (c.action >= 0) {
            EXPECT_EQ(app->input.Pressed(c.action), !c.skipped);
        }
        EXPECT_FALSE(app->paused);
    }
}

// The "Animation" phase: what the clips pose during it (here a stand-in clip that turns a block
// by the game time, as the clip player will once it plays the level's clips) reaches the world
// transforms by the end of the phase; the pause menu stops it.
TEST(FrameOrder, TheAnimationPhasePosesBeforeItsWorldTransforms) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        std::vector<std::string> phases;
        auto app = HeadlessApp(phases);
        const entt::entity block = app->scene.CreateEntity("Spinner");
        app->run.screenshot_mode = true;   // steps of exactly 1/60 s
        app->options.frames = 1000;
        app->context.time_scale = 2.0f;
        app->paused = paused;
        app->run.phase_listener = [&](const char* name) {
            if (std::string(name) != "Animation") return;
            app->scene.registry.get<Transform>(block).rotation =
                glm::angleAxis(app->context.game_time, glm::vec3(0.0f, 1.0f, 0.0f));
        };
        for (int i = 0; i < 3; ++i) app->Frame();
        const glm::mat4& world = app->scene.registry.get<WorldTransform>(block).world;
        const float turned = paused ? 0.0f : 3 * 2.0f / 60.0f;   // three game steps at twice the pace
        EXPECT_NEAR(world[0][0], std::cos(turned), 1e-4f);
        EXPECT_NEAR(world[0][2], -std::sin(turned), 1e-4f);
    }
}

// Off VR nothing can play the pulses scripts queued, but they never pile up; the plugins' frame
// callbacks run in their phase with the frame's step.
TEST(FrameOrder, TheHapticQueueEmptiesEveryFrameAndPluginsAreCalledBack) {
    std::vector<std::string> phases;
    auto app = HeadlessApp(phases);
    app->context.vr_haptics.resize(3);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kx_frame_plugin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "ticker");
    std::ofstream(folder / "ticker" / "plugin.json") << R"({"native": ")" << KX_TEST_PLUGIN << "\"}";
    testing::internal::CaptureStderr();
    app->plugins.Scan({folder.string()});
    app->Frame();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(app->context.vr_haptics.empty());
    EXPECT_NE(log.find("plugin ticker: first frame"), std::string::npos) << log;
    std::filesystem::remove_all(folder);
}

// The destruction step after each physics step carries out what a script asks every frame, so
// the lists never grow: the broken crate is put back and every kill field is laid.
TEST(FrameOrder, TheDestructionStepTakesTheScriptsRequestsEveryFrame) {
    std::vector<std::string> phases;
    auto app = AppWithTestLevel(phases);
    const entt::entity crate = test::AddBoxEntity(app->scene, "Crate", glm::vec3(0.0f, 50.0f, 0.0f), glm::vec3(0.5f),
                                                  BodyMotion::Static, {PhysicsBody{}.shape});
    app->scene.registry.emplace<Breakable>(crate).broken = true;
    app->scene.registry.emplace<Script>(
        crate, Script{"wrecker.lua",
                      "function on_update(self)\n"
                      "  destruction.blast(vec3(0, 0, 0), 5) destruction.strain(self, vec3(0, 0, 0), 1)\n"
                      "  destruction.kill_field(vec3(0, 0, 0), vec3(1, 1, 1), 2) self:unbreak()\n"
                      "end\n",
                      ""});
    app->scripts.AttachScriptFile(crate);
    for (int frame = 0; frame < 4; ++frame) app->Frame();
    const GameContext& context = app->context;
    EXPECT_TRUE(context.destruction_requests.empty());
    EXPECT_TRUE(context.unbreak_requests.empty());
    EXPECT_EQ(context.requests_dropped, 0u);
    EXPECT_EQ(context.unbreaks_dropped, 0u);
    EXPECT_FALSE(app->scene.registry.get<Breakable>(crate).broken);
    EXPECT_EQ(app->breakables.kill_fields.size(), 4u);
}

// A box falls on the floor: the physics step reports the impact only because the box's script
// has an on_collision, and the frame hands it to the script with the impact's speed.
TEST(FrameOrder, AnImpactAfterThePhysicsStepReachesTheScriptsOnCollision) {
    std::vector<std::string> phases;
    auto app = AppWithTestLevel(phases);
    Scene& scene = app->scene;
    const auto body = [&](const char* name, glm::vec3 at, glm::vec3 half, BodyMotion motion) {
        const entt::entity e = test::AddBoxEntity(scene, name, at, half, motion, {PhysicsBody{}.shape});
        scene.UpdateWorldTransforms();
        EXPECT_TRUE(app->physics.EnsureBody(scene, e));
        return e;
    };
    body("Slab", glm::vec3(500.0f, 99.5f, 500.0f), glm::vec3(5.0f, 0.5f, 5.0f), BodyMotion::Static);
    const entt::entity box = body("Faller", glm::vec3(500.0f, 103.0f, 500.0f), glm::vec3(0.5f), BodyMotion::Dynamic);
    scene.registry.emplace<Script>(box, Script{"faller.lua",
                                               "function on_collision(self, other, impulse, point, speed)\n"
                                               "  if not said then said = true print('impact ' .. other.name .. ' ' .. tostring(speed > 1)) end\n"
                                               "end",
                                               ""});
    app->scripts.AttachScriptFile(box);
    testing::internal::CaptureStderr();
    std::string log;
    // Frames last as long as the machine makes them: the fall takes as many as it needs.
    for (int frame = 0; frame < 20000 && log.find("impact ") == std::string::npos; ++frame) {
        app->Frame();
        log += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
    }
    log += testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("impact Slab true"), std::string::npos) << log;
}

TEST(FrameOrder, TheConnectionsCinematicsAndAnimationStatesReachTheScriptsAndEngineMessagesDont) {
    std::vector<std::string> phases;
    auto app = AppWithTestLevel(phases);
    const entt::entity listener = app->scene.CreateEntity("Listener", Transform{});
    app->scene.registry.emplace<Script>(
        listener, Script{"listener.lua",
                         "function on_net_message(self, name, data, sender) print('message ' .. name .. ' ' .. tostring(sender)) end\n"
                         "function on_player_left(self, player) print('left ' .. player) end\n"
                         "function on_disconnected(self, reason) print('disconnected ' .. reason) end\n"
                         "function on_cinematic_event(self, name, event, skipped) print('event ' .. name .. ' ' .. event) end\n"
                         "function on_cinematic_end(self, name, skipped) print('end ' .. name .. ' ' .. tostring(skipped)) end\n"
                         "function on_anim_state(self, state, layer) print('state ' .. state .. ' ' .. layer) end\n",
                         ""});
    app->scripts.AttachScriptFile(listener);
    const auto message = [](const char* name, nlohmann::json payload) {
        Network::Event e;
        e.kind = Network::Event::kMessage;
        e.name = name;
        e.player = 2;
        e.value = std::move(payload);
        return e;
    };
    Network::Event left;
    left.kind = Network::Event::kLeft;
    left.player = 3;
    Network::Event gone;
    gone.kind = Network::Event::kDisconnected;
    gone.name = "timeout";
    CinematicEvent cue{"intro", "door", false, false};
    CinematicEvent end{"intro", "", true, true};
    testing::internal::CaptureStderr();
    HandNetEventsToScripts(*app, {message("score", 5), message("__place", nlohmann::json::object()),
                                  message("__speeding", 9), message("__mod_get", "m1"), message("__abx", 1),
                                  message("__st_req", 1), message("__mod", 1), left, gone});
    HandCinematicEventsToScripts(app->scripts, {cue, end});
    app->scene.anim_state_changes.push_back({listener, "run", "legs"});
    app->Frame();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> heard;
    std::istringstream lines(log);
    // The listener's own lines: what it printed starts with one of its words (the abilities
    // script's refusal of "__abx" is printed too, and isn't the listener's).
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("lua: ");
        if (at == std::string::npos) continue;
        const std::string printed = line.substr(at + 5);
        for (const char* word : {"message ", "left ", "disconnected ", "event ", "end ", "state "})
            if (printed.rfind(word, 0) == 0) {
                heard.push_back(printed);
                break;
            }
    }
    // A structure request on a client and a name that only starts like a mod transfer are the scripts'.
    const std::vector<std::string> expected = {"message score 2", "message __st_req 2", "message __mod 2", "left 3",
                                               "disconnected timeout", "event intro door", "end intro true",
                                               "state run legs"};
    EXPECT_EQ(heard, expected) << log;
}

TEST(FrameOrder, TheHostsPlacementMovesThePlayerAndASpeedingReportReachesTheScripts) {
    std::vector<std::string> phases;
    auto app = AppWithTestLevel(phases);
    const entt::entity listener = app->scene.CreateEntity("Listener", Transform{});
    app->scene.registry.emplace<Script>(
        listener, Script{"placed.lua",
                         "function on_placed(self, p, why) print('placed ' .. p[1] .. ' ' .. p[2] .. ' ' .. p[3] .. ' ' .. why) end\n"
                         "function on_player_speeding(self, id, speed) print('speeding ' .. id .. ' ' .. speed) end\n",
                         ""});
    app->scripts.AttachScriptFile(listener);
    const auto message = [](const char* name, nlohmann::json payload) {
        Network::Event e;
        e.kind = Network::Event::kMessage;
        e.name = name;
        e.player = 1;
        e.value = std::move(payload);
        return e;
    };
    app->camera.yaw = 10.0f;
    testing::internal::CaptureStderr();
    HandNetEventsToScripts(*app, {message("__place", {{"p", {1, 2}}}),   // not three numbers: nothing
                                  message("__place", {{"p", {4, 5, 6}}, {"why", "speed"}}),
                                  message("__place", {{"p", {1, 2, 3}}, {"yaw", 30}}),
                                  message("__speeding", 9.5)});
    app->Frame();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("placed 4.0 5.0 6.0 speed"), std::string::npos) << log;
    EXPECT_NE(log.find("placed 1.0 2.0 3.0 \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("placed 1.0 2.0 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("speeding 1 9.5"), std::string::npos) << log;
    EXPECT_FLOAT_EQ(app->camera.yaw, 30.0f);
    EXPECT_FLOAT_EQ(app->player_play.player_body.facing_yaw, 30.0f);
    EXPECT_EQ(app->network.impl().player_epoch, 2);   // one new epoch for each placement
}

TEST(FrameOrder, ABotsShotAimsAtTheAgentInFrontOfItAndTheScriptsHearWhatItHit) {
    std::vector<std::string> phases;
    auto app = AppWithTestLevel(phases);
    Scene& scene = app->scene;
    // An agent 10 m along +x from the shooter (yaw 0), a little off the straight line.
    Transform t;
    t.position = glm::vec3(510.0f, 100.0f, 501.0f);
    const entt::entity agent = scene.CreateEntity("Walker", t);
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f, 2.0f, 0.5f), 1.0f), nullptr});
    scene.registry.emplace<MeshRenderer>(agent, std::move(renderer));
    PhysicsBody body;
    body.motion = BodyMotion::Static;
    scene.registry.emplace<PhysicsBody>(agent, body);
    scene.registry.emplace<NavAgent>(agent);
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(app->physics.EnsureBody(scene, agent));
    const entt::entity listener = scene.CreateEntity("Listener", Transform{});
    scene.registry.emplace<Script>(
        listener, Script{"listener.lua",
                         "function on_bot_shot(self, player, info)\n"
                         "  print('shot ' .. player .. ' ' .. (info and info.entity and info.entity.name or 'nothing'))\n"
                         "end",
                         ""});
    app->scripts.AttachScriptFile(listener);
    testing::internal::CaptureStderr();
    HandleBotShot(*app, 4, {{"from", {500.0, 101.2, 500.0}}, {"yaw", 0.0}});
    HandleBotShot(*app, 4, {{"from", {500.0, 101.2, 500.0}}, {"yaw", 180.0}});  // facing away
    HandleBotShot(*app, 4, {{"from", {500.0, 101.2}}});                          // no point: no shot
    HandleBotShot(*app, 4, {{"from", {1e300, 101.2, 500.0}}});                   // nor one past a float
    HandleBotShot(*app, 4, nlohmann::json::array({1, 2, 3}));
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t hit = log.find("shot 4 Walker");
    EXPECT_NE(hit, std::string::npos) << log;
    EXPECT_NE(log.find("shot 4 nothing", hit), std::string::npos) << log;
    EXPECT_EQ(log.find("shot 4", log.find("shot 4 nothing") + 1), std::string::npos) << log;
}
