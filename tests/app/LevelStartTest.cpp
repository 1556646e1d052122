// The level start's camera placement, movement options and what it resets.
#include "app/LevelStart.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/Application.h"
#include "render_data/RenderFlags.h"

using namespace kx;

// Yaw is in degrees from +x towards +z: a target along -z gives atan2(-1, 0) = -90. Pitch is the
// angle above the horizon: (0, 1, 1) rises as far as it goes forward, so 45.
TEST(LevelStart, TheLevelCameraLooksAtItsTarget) {
    struct Case {
        const char* name;
        // An offset from the camera, not a place in the world; the camera's position is added in
        // the call.
        glm::vec3 target;
        float yaw, pitch;
    };
    const Case cases[] = {
        {"along -z", {0, 0, -1}, -90.0f, 0.0f},
        {"along +x", {1, 0, 0}, 0.0f, 0.0f},
        {"up and along +z", {0, 1, 1}, 90.0f, 45.0f},
        {"straight down", {0, -1, 0}, -90.0f, -90.0f},
        {"target on the camera keeps the view", {0, 0, 0}, 33.0f, 12.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera;
        // A view that no other case expects, so the case with the target on the camera can tell
        // "kept" from "reset to zero". That case has no direction to compute angles from.
        camera.yaw = 33.0f;
        camera.pitch = 12.0f;
        const glm::vec3 at(2.0f, 3.0f, 4.0f);
        AimCamera(camera, at, at + c.target);
        EXPECT_EQ(camera.position, at);
        EXPECT_NEAR(camera.yaw, c.yaw, 1e-3);
        EXPECT_NEAR(camera.pitch, c.pitch, 1e-3);
    }
}

// Leaves traces of an earlier level in the application, starts the scene, and checks what is
// reset, what is taken from the level and what is carried over. A second start then checks the
// count and the path.
TEST(LevelStart, StartResetsThePerLevelStateInOrder) {
    auto app = std::make_unique<Application>();
    app->window.InitHeadless(32, 32);
    GlRendererActive = false;   // no OpenGL context here: textures stay on the CPU
    app->scene.BuildTestLevel();
    // The level asks for no player. The start still creates an entity named Player, and the camera
    // is free.
    app->scene.environment.player = false;
    app->scene.environment.camera_set = true;
    // The camera is straight above its target, so the view has no heading of its own and yaw is
    // expected at -90, as in the "straight down" case above.
    app->scene.environment.camera_position = {0.0f, 10.0f, 0.0f};
    app->scene.environment.camera_target = {0.0f, 0.0f, 0.0f};
    app->scene.environment.flight = true;
    // Below the lowest speed allowed; the start raises it to 0.5.
    app->scene.environment.flight_speed = 0.1f;
    app->scene.environment.occlusion = kx::LevelOcclusion::Off;
    app->context.movement.walk_speed = 1.0f;   // changed by a script during the last level
    // Unlike the movement options, the game state passes from level to level: it stays as it is,
    // and a copy is taken at the start.
    app->context.game_state = R"({"coins": 3})";
    app->camera.roll = 20.0f;
    app->run.dev_tools = false;                // a packaged game's run

    app->StartScene();
    EXPECT_EQ(app->run.level_sequence, 1);
    EXPECT_TRUE(app->context.level_path.empty());   // the options name no level
    ASSERT_TRUE(app->scene.registry.valid(app->context.player_entity));
    EXPECT_EQ(app->scene.FindEntity("Player"), app->context.player_entity);
    EXPECT_TRUE(app->context.free_camera);
    EXPECT_EQ(app->camera.position, glm::vec3(0.0f, 10.0f, 0.0f));
    EXPECT_FLOAT_EQ(app->camera.yaw, -90.0f);
    EXPECT_FLOAT_EQ(app->camera.roll, 0.0f);
    EXPECT_FALSE(app->renderer.occlusion);
    // The script's 1.0 is gone and the default is back, so one level's changes don't slow the
    // player in the next.
    EXPECT_FLOAT_EQ(app->context.movement.walk_speed, 4.5f);
    // The two differ: "fly" stays off in this run without developer tools, while "flight" is what
    // the level itself allows.
    EXPECT_FALSE(app->context.player_options.fly);
    EXPECT_TRUE(app->context.player_options.flight);
    EXPECT_FLOAT_EQ(app->context.player_options.flight_speed, 0.5f);
    EXPECT_EQ(app->context.game_state_copy, app->context.game_state);

    // A relative path, which the start makes absolute. The file needn't exist, because StartScene
    // doesn't load it.
    app->options.level = "levels/castle.glb";
    app->StartScene();
    EXPECT_EQ(app->run.level_sequence, 2);
    EXPECT_TRUE(std::filesystem::path(app->context.level_path).is_absolute());
    EXPECT_NE(app->context.level_path.find("castle.glb"), std::string::npos);
}

// Each case is a level's action text. A bad one must give exactly one warning that names the place
// and the reason, and must not stop the level from starting.
TEST(LevelStart, TheLevelsInputActionsAreLoadedOrReportedOnce) {
    struct Case {
        const char* actions;
        const char* warning;  // empty: loaded without a word
    };
    const Case cases[] = {
        {R"({"contexts": {"walk": {"actions": {"fire": ["key:E", "pad:rt"]}}}})", ""},
        {R"({"contexts": {"menu": {"actions": [["ok", "key:Enter"], []]}}})", "menu: an action in a list wants a name"},
        {R"({"contexts": {"walk": {"actions": {"fire": "e"}}}})", "walk.fire: \"e\": wants a device, like key:E or pad:a"},
        {R"({"contexts": {"walk": {"actions": {"strafe": {"type": "axis1d", "bindings": "keys:W/S/A"}}}}})",
         "walk.strafe: \"keys:W/S/A\": a composite is 2 keys (positive/negative) or 4 (up/down/left/right)"},
        {R"({"actions": {"a": {}, "b": {"type": "trigger"}}})", "b: unknown type (button, axis1d, axis2d)"},
        {R"({"contexts": )", "not JSON"},
    };
    // One application for all the cases, so the actions loaded by one are still there in the next.
    // The checks after the loop depend on that.
    auto app = std::make_unique<Application>();
    app->window.InitHeadless(32, 32);
    GlRendererActive = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actions);
        app->scene.Clear();
        app->scene.BuildTestLevel();
        app->scene.input_actions = c.actions;
        testing::internal::CaptureStderr();
        app->StartScene();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string prefix = "[Quillmoor] warn  The level's input actions: ";
        if (!*c.warning) {
            EXPECT_EQ(err.find(prefix), std::string::npos) << err;
            continue;
        }
        // The line is matched up to its line break, so extra text after the reason would fail as
        // well.
        const std::string line = prefix + c.warning + "\n";
        const size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        // Searching on from just past the first match finds any second warning, whatever its
        // reason.
        EXPECT_EQ(err.find(prefix, at + 1), std::string::npos) << err;
    }
    // What loaded stays: the first level's context, and the actions defined before a failure.
    const InputActions& actions = app->input.actions;
    const int32_t walk = actions.FindContext("walk");
    ASSERT_GE(walk, 1);
    // The one entry is "fire" from the first case. The later texts for "walk" failed and added
    // nothing.
    EXPECT_EQ(actions.contexts[static_cast<size_t>(walk)].entries.size(), 1u);
    // Actions are taken in order until one fails: "a" was defined before the unknown type of "b"
    // ended the load.
    EXPECT_GE(actions.FindAction("a"), 0);
    EXPECT_EQ(actions.FindAction("b"), -1);
    EXPECT_EQ(actions.FindContext("menu"), -1);
}

// The flashlight of a new level: what a script left on goes, the level's allowance and its
// battery come in; a battery of 0 or less means none.
TEST(LevelStart, TheFlashlightTakesTheLevelsAllowanceAndBattery) {
    struct Case {
        const char* name;
        bool allowed;
        float battery;
        float expected_battery;
    };
    // A battery of 90 stays 90. Both 0 and -3 become -1, the one value that stands for no battery.
    for (const Case& c : {Case{"allowed, 90 s", true, 90.0f, 90.0f}, Case{"not allowed", false, 0.0f, -1.0f},
                          Case{"no battery", true, -3.0f, -1.0f}}) {
        SCOPED_TRACE(c.name);
        WorldSettings level;
        level.flashlight = c.allowed;
        level.flashlight_battery = c.battery;
        // Far too wide for a cone; it is brought down to 170.
        level.flashlight_angle = 400.0f;
        Flashlight light;
        // What the last level left behind: a light that is on with little battery. Neither may
        // carry over.
        light.on = true;
        light.battery = 2.0f;
        ResetFlashlight(light, level);
        EXPECT_EQ(light.allowed, c.allowed);
        EXPECT_FALSE(light.on);
        EXPECT_EQ(light.battery, c.expected_battery);
        // Capacity and charge are set together, so a new level begins with a full battery.
        EXPECT_EQ(light.battery_capacity, c.expected_battery);
        EXPECT_EQ(light.cone, 170.0f);
    }
}

// The spawn point's order of preference: a pending position, the named object, a player start
// (the last one added), the origin.
TEST(LevelStart, TheSpawnPointFollowsItsOrderOfPreference) {
    GlRendererActive = false;
    Scene scene;
    Transform first, last, named;
    first.position = {1, 0, 0};
    last.position = {2, 0, 0};
    named.position = {3, 0, 0};
    named.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0));   // +Y turned to +Z
    // The order matters: StartB is added last and is the start expected when no better place is
    // known.
    scene.registry.emplace<PlayerStart>(scene.CreateEntity("StartA", first));
    scene.registry.emplace<PlayerStart>(scene.CreateEntity("StartB", last));
    scene.CreateEntity("Gate", named);
    // Works out the world transforms of the new entities before a spawn place is chosen from them.
    scene.UpdateWorldTransforms();
    struct Case {
        const char* name;
        bool position_set;
        const char* spawn_name;
        glm::vec3 expected;
        // The gate's +Y points along +Z, which is a yaw of 90. The unturned player start is
        // expected at -90, looking along -z.
        float yaw;
    };
    // Each case takes away the better choice of the one before. The first also names the gate, to
    // show that a pending position wins over it.
    const Case cases[] = {
        {"pending position", true, "Gate", {9, 8, 7}, 45.0f},
        {"named object", false, "Gate", {3, 0, 0}, 90.0f},
        {"unknown name: a player start", false, "Nowhere", {2, 0, 0}, -90.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameContext context;
        context.spawn_position_set = c.position_set;
        context.spawn_position = {9, 8, 7};
        context.spawn_name = c.spawn_name;
        // The 45 is the yaw to use when the place has none of its own, as with a pending position.
        const SpawnPlace place = ChooseSpawnPlace(scene, context, 45.0f);
        EXPECT_NEAR(glm::length(place.position - c.expected), 0.0f, 1e-5f);
        EXPECT_NEAR(place.yaw, c.yaw, 1e-3f);
    }
    // Nothing to choose from: no pending position, no name and no player start in an empty scene.
    EXPECT_EQ(ChooseSpawnPlace(Scene(), GameContext(), 45.0f).position, glm::vec3(0.0f)) << "the origin";
}

// The level's grading and exposure become the live grading at the level start.
TEST(LevelStart, TheLevelsGradingBecomesTheLiveGrading) {
    auto app = std::make_unique<Application>();
    app->window.InitHeadless(32, 32);
    GlRendererActive = false;
    app->scene.BuildTestLevel();
    app->scene.environment.saturation = 0.4f;
    app->scene.environment.filmic = false;
    app->scene.environment.grade_lut = "looks/dusk.png";
    app->scene.environment.exposure_range = 5.0f;
    // Differs from the level's 0.4, so the check fails if the start leaves the live value alone.
    app->grading.saturation = 2.0f;   // a script's change in the last level
    app->StartScene();
    EXPECT_EQ(app->grading.saturation, 0.4f);
    EXPECT_FALSE(app->grading.filmic);
    EXPECT_EQ(app->grading.lut, "looks/dusk.png");
    EXPECT_EQ(app->grading.exposure_range, 5.0f);
}

// A screenshot run seeds every level alike, so scripts drawing random numbers give the same
// picture from one run to the next.
TEST(LevelStart, AScreenshotRunSeedsEveryLevelAlike) {
    // Two separate applications stand for two runs. The seeds are compared with each other, not
    // with a fixed number.
    int32_t seeds[2] = {};
    for (int32_t& seed : seeds) {
        auto app = std::make_unique<Application>();
        app->window.InitHeadless(32, 32);
        GlRendererActive = false;
        // Has to be set before StartScene, which chooses the level's seed.
        app->run.screenshot_mode = true;
        app->scene.BuildTestLevel();
        app->StartScene();
        seed = app->context.level_seed;
    }
    EXPECT_EQ(seeds[0], seeds[1]);
}

// The first start plays a cinematic that takes the controls away, and a recording is begun. The
// second start has to end the one and enter the level in the other.
TEST(LevelStart, ACinematicLeftPlayingGivesTheControlsBackAndARecordingTakesTheSeed) {
    auto app = std::make_unique<Application>();
    app->window.InitHeadless(32, 32);
    GlRendererActive = false;
    app->scene.BuildTestLevel();
    app->scene.cinematics_text = R"({"c": {"duration": 10, "cuts": [{"time": 0, "camera": "Nobody"}]}})";
    app->StartScene();
    // Play is handed the context's own two flags and changes them in place, which is why
    // player_input is false right after.
    ASSERT_TRUE(app->cinematics.Play("c", {app->context.script_camera, app->context.player_input}, 0.0f));
    EXPECT_FALSE(app->context.player_input);
    // The process number in the name keeps test runs going on at the same time from writing to one
    // file.
    const std::string file =
        (std::filesystem::temp_directory_path() / ("kx_levelstart_" + std::to_string(::getpid()) + ".kxreplay")).string();
    ASSERT_TRUE(app->replay.Record(file));

    app->StartScene();
    EXPECT_TRUE(app->context.player_input);
    EXPECT_FALSE(app->context.script_camera);
    EXPECT_EQ(app->cinematics.playing, -1);
    // The recording was begun in the middle of a level, and its first entry is the level started
    // after that. The size is asserted before the entry is read.
    ASSERT_EQ(app->replay.levels.size(), 1u);
    // The recording holds the seed the level really used, so that playing it back can draw the
    // same random numbers.
    EXPECT_EQ(app->context.level_seed, app->replay.levels[0].seed);
    EXPECT_FALSE(app->replay.pending);
    // Turned off before the application goes and before the file is removed.
    app->replay.mode = kReplayOff;   // nothing recorded to write
    std::filesystem::remove(file);
}
