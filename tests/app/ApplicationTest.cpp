// The application object: building and destroying it, and the defaults every run starts from.
#include "app/Application.h"
#include "render_data/GlLoader.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kx {
namespace {

// Builds the application object and its render settings without a real run and pins the values
// other code starts from, along with how settings are read from names, the environment and GPU
// strings. The helpers before the first test give the tests their footing: thread and file counts
// compare the process before and after, one wrapper changes an environment variable for the length
// of a call, and one table check compares mixed numeric types as doubles. Working folder,
// environment and OpenGL function pointers belong to the whole process, so a test that changes one
// puts it back before the next test runs.
size_t ThreadCount() {
    size_t n = 0;
    // Linux lists one directory here for each live thread of the process, the calling thread
    // included, so the count is at least 1 and matters only as a difference between two readings.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Counts folders as well as files, at any depth, so zero means that nothing at all was created
// below dir. The folder itself is not counted, and it must exist, because the iterator throws on a
// missing path.
size_t FileCount(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
    return n;
}

// Runs f with an environment variable set to value (or unset when value is null), then
// puts the old value back.
template <class F>
void WithEnv(const char* name, const char* value, F&& f) {
    // The pointer refers to the environment's own storage, which setenv may replace. The text is
    // therefore copied into saved before the change, and afterwards old is only compared with
    // null.
    const char* old = std::getenv(name);
    // An unset variable and one set to nothing both leave saved empty. The null test on old, not
    // the text, decides at the end whether the variable is set again or removed.
    std::string saved = old ? old : "";
    // Null and "" are different requests: "" leaves the variable present but empty. The texture
    // streaming and lean shading tables depend on that difference.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    // The change lasts only while f runs, so an object that reads the variable in its constructor
    // has to be built inside f.
    f();
    if (old) setenv(name, saved.c_str(), 1);
    else unsetenv(name);
}

// One row of a defaults table. The constructor is a template with explicit casts so that bools,
// ints, floats and sizes can share one braced list; a plain aggregate of doubles would reject a
// size_t value as a narrowing conversion.
struct Check {
    template <class A, class E>
    Check(const char* n, A a, E e) : name(n), actual(static_cast<double>(a)), expected(static_cast<double>(e)) {}
    // Not copied, so it has to outlive the row. The tables pass string literals.
    const char* name;
    double actual;
    double expected;
};

// The tolerance absorbs the step from float to double: 0.6f becomes about 0.60000002, which is
// 2.4e-8 from the 0.6 in a table and passes. It is absolute, so for whole numbers and flags it
// amounts to equality. A failing row does not stop the loop, and its name goes into the message.
void ExpectAll(const std::vector<Check>& checks) {
    for (const Check& c : checks) EXPECT_NEAR(c.actual, c.expected, 1e-6) << c.name;
}

// Builds and destroys the object twice in one process, so that state left behind by the first
// destruction shows up in the second round.
TEST(Application, BuildsAndDestroysTwiceWithoutStartingAnything) {
    // A scratch working folder shows any file a constructor or destructor writes.
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("kx_app_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    // This has to come before the first construction, since a relative path is resolved against
    // the working folder at the moment a file is opened.
    std::filesystem::current_path(scratch);

    // Read once, before either round, so a thread left over from round 0 would fail round 1 as
    // well instead of becoming part of the baseline.
    const size_t threads_before = ThreadCount();
    for (int round = 0; round < 2; ++round) {
        auto app = std::make_unique<Application>();
        EXPECT_EQ(app->window.handle, nullptr) << "round " << round;
        EXPECT_FALSE(app->renderer.HoldsGlObjects());
        EXPECT_FALSE(app->audio.DeviceOpen());
        EXPECT_FALSE(app->scripts.Running());
        EXPECT_FALSE(app->xr.Running());
        EXPECT_FALSE(app->network.IsConnected());
        EXPECT_FALSE(app->live_link.Listening());
        EXPECT_FALSE(app->using_vulkan);
        // Owned pointers the run fills on first use start empty and destroy cleanly so.
        EXPECT_EQ(app->narrator, nullptr);
        EXPECT_EQ(app->script_debugger, nullptr);
        EXPECT_EQ(app->recording.recorder, nullptr);
        EXPECT_EQ(app->splash, nullptr);
        // Links the run makes between members must come apart in destruction order: the
        // ragdolls clear their hook in the physics world, which is destroyed after them, and
        // the plugin host forgets the application's plugins.
        app->ragdolls.Attach(app->physics);
        SetPluginHost(&app->plugins);
        // Destroys the object here, inside the loop body, because the checks that follow are about
        // what is left once the destructor has finished.
        app.reset();
        EXPECT_EQ(PluginHost(), nullptr);
        // The physics job threads and anything else a member started are gone again.
        EXPECT_EQ(ThreadCount(), threads_before) << "round " << round;
    }
    // Read after both destructors, so a file written on the way out is counted too.
    EXPECT_EQ(FileCount(scratch), 0u);

    // Leave the scratch folder before deleting it. Otherwise the process would be left in a folder
    // that no longer exists, and later calls to current_path would fail.
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(scratch);
}

// The run is expected to fail, and the options handed to it must still be found in the object
// afterwards. The copy therefore cannot depend on a run that succeeds.
TEST(Application, RunReplacesTheDefaultOptions) {
    auto app = std::make_unique<Application>();
    AppOptions given;
    given.level = "levels/forest.glb";
    given.width = 640;
    given.height = 360;
    given.title = "Given";
    given.scripts = {"a.lua", "b.lua"};
    given.server = true;
    given.timeout = 0.2f;   // a test run (scripts and a time-out) whose scripts never end it
    // A folder of this process alone stands in for the user folder during the run.
    const std::filesystem::path user =
        std::filesystem::temp_directory_path() / ("kx-app-run-" + std::to_string(::getpid()));
    WithEnv("KX_USER_DIR", user.c_str(), [&] { EXPECT_EQ(app->Run(given), kRunFailedExitCode); });
    // remove_all reports zero for a missing path instead of failing, so this works whether or not
    // the run created the folder.
    std::filesystem::remove_all(user);
    EXPECT_EQ(app->options.level, given.level);
    EXPECT_EQ(app->options.width, 640);
    EXPECT_EQ(app->options.height, 360);
    EXPECT_EQ(app->options.title, "Given");
    EXPECT_EQ(app->options.scripts, given.scripts);
    EXPECT_TRUE(app->options.server);
}

TEST(Application, CameraStartsLookingDownNegativeZ) {
    auto app = std::make_unique<Application>();
    const Camera& cam = app->camera;
    EXPECT_EQ(cam.position, glm::vec3(0.0f, 1.7f, 5.0f));
    const glm::vec3 f = cam.Forward();
    EXPECT_NEAR(f.x, 0.0f, 1e-6f);
    EXPECT_NEAR(f.y, 0.0f, 1e-6f);
    EXPECT_NEAR(f.z, -1.0f, 1e-6f);
    // The expected matrix spells out the lens: a vertical field of view of 70 degrees, a near
    // plane at 0.05 and a far plane at 1000. Changing one of them in the camera shows up in the
    // loop below.
    const glm::mat4 expected = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.05f, 1000.0f);
    const glm::mat4 got = cam.ProjectionMatrix(16.0f / 9.0f);
    // glm stores matrices by column, so the first index is the column and the message prints
    // column, then row.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(got[c][r], expected[c][r], 1e-5f) << c << "," << r;
    // The view maps the eye to the origin and a point ahead onto -Z.
    const glm::vec4 ahead = cam.ViewMatrix() * glm::vec4(0.0f, 1.7f, 0.0f, 1.0f);
    // The eye stands at z = 5 and the point at z = 0 on the same height, so the point lies 5 units
    // straight ahead and comes out at z = -5 in view space.
    EXPECT_NEAR(ahead.x, 0.0f, 1e-5f);
    EXPECT_NEAR(ahead.y, 0.0f, 1e-5f);
    EXPECT_NEAR(ahead.z, -5.0f, 1e-5f);
}

// A change to a default in one of these members has to be made here too. Numbers and flags go
// through the table; strings, containers and special values need their own checks below it.
TEST(Application, MemberDefaultsLaterCodeReliesOn) {
    auto app = std::make_unique<Application>();
    const Application& a = *app;
    ExpectAll({
        {"player walk speed", a.player.walk_speed, 4.5},
        {"player sprint speed", a.player.sprint_speed, 8.0},
        {"player eye height", a.player.eye_height, 1.65},
        {"player flight speed", a.player.flight_speed, 10.0},
        {"weather hour", a.weather.clock.hour, 12.0},
        {"weather blend", a.weather.blend, 1.0},
        {"weather day minutes", a.weather.clock.day_minutes, 24.0},
        {"weather latitude", a.weather.clock.latitude, 40.0},
        {"weather day of year", a.weather.clock.day_of_year, 172},
        {"grapple range", a.grapple.range, 40.0},
        {"grapple width", a.grapple.width, 0.02},
        {"grapple volume", a.grapple.volume, 0.8},
        {"ground print limit", a.ground.print_limit, 160},
        {"ground dry time", a.ground.dry_time, 90.0},
        {"ground dusty", a.ground.dusty, -1},
        {"ground depth cells", a.ground.depth.size(), 65536},
        {"ground refill cells", a.ground.refill.size(), 65536},
        {"vegetation on", a.vegetation.on, 1},
        {"vegetation recover", a.vegetation.recover, 1.2},
        {"vegetation range", a.vegetation.range, 40.0},
        {"effects max bursts", a.effects.max_bursts, 48},
        {"crowds far distance", a.crowds.far, 160.0},
        {"crowds max agents", a.crowds.max_agents, 5000},
        {"streaming distance", a.streaming.distance, 150.0},
        {"streaming fade", a.streaming.fade, 0.6},
        {"streaming hlod", a.streaming.hlod, 0.0},
        {"camera rig blend time", a.camera_rig.default_blend.time, 0.6},
        {"camera rig next id", a.camera_rig.next_id, 1},
        {"camera rig blend progress", a.camera_rig.blend_progress, 1.0},
        {"camera rig aspect", a.camera_rig.aspect, 1.7777778},
        {"subtitle size", a.accessibility.subtitle_size, 1.0},
        {"subtitle background", a.accessibility.subtitle_background, 0.6},
        {"aim assist strength", a.accessibility.aim_assist_strength, 0.5},
        {"persistence interval", a.persistence.save_interval, 30.0},
        {"network port", a.network.port, 27960},
        {"cinematics saved field of view", a.cinematics.saved_fov, 70.0},
        {"vr turn speed", a.xr_play.vr_state.turn_speed, 120.0},
        {"vr turn angle", a.xr_play.vr_state.turn_angle, -90.0},
        {"target exposure passes", a.script_views.target_exposure_passes, 1000},
        {"vr hand relaxed curl", a.xr_play.vr_poses[1].curls[2], 0.15},
        {"vr hand pose time", a.xr_play.vr_poses[0].last_time, -1.0},
        {"vr hand wrap blend", a.xr_play.vr_poses[1].wrap_blend, 0.0},
    });
    EXPECT_EQ(a.weather.name, "clear");
    EXPECT_EQ(a.weather.from, "clear");
    EXPECT_EQ(a.weather.climate, "temperate");
    // Modes, states and styles are kept as strings, so these checks pin the exact spelling that
    // comparisons elsewhere in the program would have to use.
    EXPECT_EQ(a.grapple.mode, "swing");
    EXPECT_EQ(a.grapple.vr_button, "trigger");
    EXPECT_EQ(a.camera_rig.app_state, "on_foot");
    EXPECT_EQ(a.camera_rig.default_blend.style, "ease");
    EXPECT_EQ(a.localisation.shown, "en");
    EXPECT_TRUE(a.localisation.preferred.empty());
    EXPECT_EQ(a.input.preset, "default");
    // The four slots are compared as one value, so a change in one of them, or in their order,
    // fails.
    EXPECT_EQ(a.input.bindings[kActionJump], (BindingSlots{32, -1, -1, 0}));
    EXPECT_FALSE(a.persistence.on);
    EXPECT_TRUE(a.mods_download);
    EXPECT_TRUE(a.mods_settings.is_null());
    EXPECT_TRUE(a.dev_tools.stats_overlay);
    EXPECT_FALSE(a.paused);
    EXPECT_TRUE(a.xr_play.vr_graphics);
    EXPECT_FALSE(a.xr_play.vr_state.smooth_turn);
    // NaN marks an origin that has not been set. It is unequal to everything, itself included, so
    // an equality check could never pass here and isnan is needed.
    EXPECT_TRUE(std::isnan(a.xr_play.vr_state.play_origin.x));
    // Compared with the named constant and not a literal, so the marker value can change in one
    // place without touching this test.
    EXPECT_EQ(a.ground.origin_x, Ground::kOriginUnset);
    EXPECT_TRUE(a.captions.items.empty());
    EXPECT_EQ(a.live_link.next_client_id, 1);
    EXPECT_TRUE(a.live_link.level_name.empty());
}

TEST(Application, AccessibilityDefaultsOfAFirstRun) {
    // Built directly, without an application around it, so the values are the type's own. A const
    // object with no initialiser also compiles only while the type has a constructor or gives its
    // plain members starting values.
    const AccessibilitySettings s;
    EXPECT_TRUE(s.subtitles);
    EXPECT_TRUE(s.speaker_names);
    EXPECT_TRUE(s.speaker_colors);
    EXPECT_TRUE(s.direction_indicators);
    EXPECT_FALSE(s.captions);
    EXPECT_EQ(s.color_filter, "none");
    EXPECT_EQ(s.color_filter_mode, "correct");
    EXPECT_EQ(s.crosshair, "dot");
    EXPECT_EQ(s.crosshair_color, "#ffffff");
    EXPECT_TRUE(s.aim_assist);
    EXPECT_FALSE(s.narration);
    EXPECT_FLOAT_EQ(s.narration_volume, 1.0f);
    EXPECT_FALSE(s.reduce_flashing);
}

TEST(Application, RenderSettingsDefaults) {
    // The renderer takes texture_streaming from this variable when it is constructed. The variable
    // is removed first and the application is built inside the call, so the result does not depend
    // on the shell that starts the tests.
    WithEnv("KX_TEXTURE_STREAMING", nullptr, [] {
        auto app = std::make_unique<Application>();
        const RenderSettings& s = app->renderer.settings();
        // Flags appear as 0 or 1 in this table, next to real numbers, because each value is turned
        // into a double.
        ExpectAll({
            {"aa", s.aa, 2},
            {"msaa_samples", s.msaa_samples, 4},
            {"taa_sharpen", s.taa_sharpen, 0.25},
            {"ssr", s.ssr, 1},
            {"mirrors", s.mirrors, 0},
            {"motion_blur_shutter", s.motion_blur_shutter, 0.5},
            {"vg_error", s.vg_error, 1.0},
            {"vrs_threshold", s.vrs_threshold, 0.01},
            {"render_scale", s.render_scale, 1.0},
            {"upscaler", s.upscaler, 0},
            {"frame_generation", s.frame_generation, 0},
            {"spatial_sharpness", s.spatial_sharpness, 0.5},
            {"fps_limit", s.fps_limit, 0.0},
            {"hdr", s.hdr, 0},
            {"hdr_paper_white", s.hdr_paper_white, 200.0},
            {"hdr_peak", s.hdr_peak, 1000.0},
            {"hud_brightness", s.hud_brightness, 1.0},
            {"path_tracing", s.path_tracing, 0},
            {"gi", s.gi, 0},
            {"gi_relocation", s.gi_relocation, 1},
            {"gi_counts x", s.gi_settings.counts[0], 24},
            {"gi_counts y", s.gi_settings.counts[1], 12},
            {"gi_counts z", s.gi_settings.counts[2], 24},
            {"gi default budget", s.gi_settings.default_budget, 768},
            {"gi fit limit", s.gi_settings.fit_limit, 200.0},
            {"gi probe limit", s.gi_settings.probe_limit, 8192},
            {"rt_hardware", s.rt_hardware, 1},
            {"virtual_texture", s.virtual_texture, 1},
            {"vt_pages", s.vt_pages, 1024},
            {"vt_bake", s.vt_bake, 24},
            {"path_bounces", s.path_bounces, 4},
            {"debug_view", s.debug_view, 0},
            {"contact_shadows", s.contact_shadows, 0},
            {"hair_lod_bias", s.hair_lod_bias, 1.0},
            {"cloth_lods", s.cloth_lods, 1},
            {"spacewarp", s.spacewarp, 0},
            {"texture_streaming", s.texture_streaming, 0},
            {"texture_budget_mb", s.texture_budget_mb, 0},
            {"light_cutoff", s.light_cutoff, 0.003},
            {"lod_bias", s.lod_bias, 1.0},
            {"shadow_resolution", s.shadow_resolution, 2048},
            {"shadow_distance", s.shadow_distance, 120.0},
            {"ao_radius", s.ao_radius, 0.6},
            {"ao_intensity", s.ao_intensity, 1.4},
            {"sun_shadows", s.sun_shadows, 1},
        });
        // The nine floats form a 3x3 identity matrix, which leaves colours unchanged. The diagonal
        // sits at indices 0, 4 and 8, the ones divisible by 4; index 5, for example, must be 0.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(s.colour_filter[i], (i % 4 == 0) ? 1.0f : 0.0f) << i;
        EXPECT_EQ(s.ocean, nullptr);
        EXPECT_EQ(s.weather, nullptr);
        EXPECT_EQ(s.tracks, nullptr);
        EXPECT_EQ(s.vegetation, nullptr);
        // The game context's renderer pointer exposes the settings block at the object's start.
        EXPECT_EQ(static_cast<const void*>(&s), static_cast<const void*>(&app->renderer));
    });
}

// The table fits a rule on the first character: unset is off, a leading 0 is off, and the other
// values are on. So "0x" is off although it is not the number zero, and a variable that is set but
// empty is on.
TEST(RenderSettings, TextureStreamingFromTheEnvironment) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{nullptr, false}, {"1", true}, {"yes", true}, {"", true}, {"0", false}, {"0x", false}};
    for (const auto& c : cases) {
        WithEnv("KX_TEXTURE_STREAMING", c.value, [&] {
            const Renderer r;
            // Streaming a null char pointer is undefined behaviour, so the unset case gets a text
            // of its own for the message.
            EXPECT_EQ(r.texture_streaming, c.expected) << (c.value ? c.value : "(unset)");
        });
    }
}

// Quality() works from the current values and does not remember the last tier applied: one changed
// member is enough to turn a tier into custom, and the defaults alone already read as high.
TEST(RenderSettings, QualityTiers) {
    Renderer r;
    EXPECT_EQ(r.Quality(), kQualityHigh);

    r.ApplyQuality(kQualityUltra);
    EXPECT_EQ(r.Quality(), kQualityUltra);
    r.contact_shadows = false;
    EXPECT_EQ(r.Quality(), kQualityCustom);

    r.ApplyQuality(kQualityMedium);
    // The render scale is matched with some slack. 0.853 still reads as medium, while 0.86 is too
    // far off and reads as custom.
    r.render_scale = 0.853f;
    EXPECT_EQ(r.Quality(), kQualityMedium);
    r.render_scale = 0.86f;
    EXPECT_EQ(r.Quality(), kQualityCustom);

    r.ApplyQuality(kQualityLow);
    EXPECT_EQ(r.Quality(), kQualityLow);
    EXPECT_EQ(r.shadow_resolution, 1024);
    r.aa = 1;   // "msaa" with every other member of the row
    EXPECT_EQ(r.Quality(), kQualityCustom);

    // Applying a tier also puts TAA, bloom and sun shadows back.
    r.bloom = false;
    // The anti-aliasing mode is 1 and bloom is off at this point, so the checks below show that
    // applying a tier overwrites earlier hand-made changes.
    r.ApplyQuality(kQualityLow);
    EXPECT_EQ(r.aa, 2);
    EXPECT_TRUE(r.bloom);
    EXPECT_EQ(r.Quality(), kQualityLow);

    // "custom" changes nothing.
    r.shadow_distance = 77.0f;
    // The hand-set distance of 77 survives, and the shadow resolution keeps the 1024 from the low
    // tier applied before. Choosing custom therefore starts from whatever is current.
    r.ApplyQuality(kQualityCustom);
    EXPECT_EQ(r.shadow_distance, 77.0f);
    EXPECT_EQ(r.shadow_resolution, 1024);
}

TEST(RenderSettings, NameTables) {
    // A value no name maps to, so the first check on v proves that the parser wrote it.
    int v = -1;
    // Quality names are accepted in upper case as well.
    EXPECT_TRUE(ParseQuality("ULTRA", v));
    EXPECT_EQ(v, 3);
    // Custom has a display name at index 4 but cannot be parsed into a tier, since it describes a
    // mix of values and not a row that could be applied.
    EXPECT_FALSE(ParseQuality("custom", v));
    EXPECT_STREQ(QualityName(4), "custom");
    EXPECT_STREQ(QualityName(1), "medium");

    EXPECT_TRUE(ParseUpscaler("fsr3", v));
    EXPECT_EQ(v, 1);
    // A shortened name does not match "fsr3"; there is no lookup by prefix.
    EXPECT_FALSE(ParseUpscaler("FSR", v));
    // An index past the end of the table falls back to "taa", so a stale or damaged number still
    // gives a valid name.
    EXPECT_STREQ(UpscalerName(7), "taa");
    EXPECT_STREQ(UpscalerName(3), "dlss");

    EXPECT_EQ(UpscaleModeFor(0.59f), 2);
    // The mapping cannot be reversed for every scale: 0.75 gives mode 5, while the scale stored
    // for mode 5 is 1.0, as checked below. The real scale has to be kept separately from the mode.
    EXPECT_EQ(UpscaleModeFor(0.75f), 5);
    EXPECT_EQ(UpscaleModeFor(1.0f), 0);
    EXPECT_FALSE(ParseUpscaleMode("custom", v));
    EXPECT_TRUE(ParseUpscaleMode("ultra_performance", v));
    EXPECT_EQ(v, 4);
    EXPECT_FLOAT_EQ(UpscaleModeScale(5), 1.0f);
    // The lower limit depends on the index passed in: one half for index 0, one third for index 2.
    EXPECT_FLOAT_EQ(MinRenderScale(0), 0.5f);
    EXPECT_FLOAT_EQ(MinRenderScale(2), 0.33333334f);
}

TEST(GameContext, DefaultsBeforeTheRun) {
    auto app = std::make_unique<Application>();
    const GameContext& c = app->context;
    // Plain void pointers let links of unrelated types share one loop. A failure reports the
    // position in this list counted from 0, so "pointer 8" is c.player.
    const void* pointers[] = {
        c.scene, c.physics, c.audio, c.window, c.camera, c.input, c.navigation, c.renderer,
        c.player, c.grapple, c.network, c.voice, c.streaming, c.live_edits, c.cell_lighting,
        c.plugins, c.teleporters, c.ragdolls, c.damage, c.breakables, c.crowds, c.hit_reactions,
        c.replay, c.localisation, c.cinematics, c.speech, c.accessibility, c.captions, c.narrator,
        c.data_layers, c.camera_rig, c.barks, c.ocean, c.river_sounds, c.weather, c.ground,
        c.vegetation, c.effects, c.persistence, c.script_debugger,
    };
    for (size_t i = 0; i < std::size(pointers); ++i) EXPECT_EQ(pointers[i], nullptr) << "pointer " << i;
    EXPECT_EQ(c.upscalers, std::vector<std::string>{"taa"});
    EXPECT_EQ(c.title, "Quillmoor");
    // entt::null takes on the null value of the entity type it is compared with. Entity 0 is a
    // valid entity, so a zeroed handle would not mean "none".
    EXPECT_TRUE(c.player_entity == entt::null);
    EXPECT_TRUE(c.camera_follow == entt::null);
    EXPECT_FALSE(c.load_image);
    EXPECT_FALSE(c.set_player_body);
    EXPECT_FALSE(c.gpu_memory);
    EXPECT_FALSE(c.dedicated);
    EXPECT_FALSE(c.bot);
    EXPECT_FALSE(c.script_camera);
    EXPECT_TRUE(c.look_steers_follow);
    EXPECT_EQ(c.overlay_request, -1);
    EXPECT_EQ(c.pause_request, 0);
    // Walking, sprinting and flight speeds equal the ones the application's player member starts
    // with, so both places have to change together. Eye height does not follow that: it is 0 here
    // and 1.65 in the player.
    ExpectAll({
        {"time_scale", c.time_scale, 1.0},
        {"fade speed", c.fade_speed, 1.0},
        {"scare strength", c.scare_strength, 1.0},
        {"max_size", c.max_size, 2048},
        {"keep_seconds", c.keep_seconds, 10.0},
        {"walk_speed", c.movement.walk_speed, 4.5},
        {"sprint_speed", c.movement.sprint_speed, 8.0},
        {"jump", c.movement.jump, 5.5},
        {"max_slope", c.movement.max_slope, 50.0},
        {"crouch_speed", c.movement.crouch_speed, 2.2},
        {"body_cutout", c.movement.body_cutout, 0.36},
        {"eye_height", c.movement.eye_height, 0.0},
        {"flight_speed", c.player_options.flight_speed, 10.0},
        {"flight_boost", c.player_options.flight_boost, 2.5},
        {"flashlight intensity", c.flashlight.intensity, 2000.0},
        {"flashlight range", c.flashlight.range, 35.0},
        {"flashlight cone", c.flashlight.cone, 40.0},
        {"flashlight green", c.flashlight.color.g, 0.93},
        {"recording fps", c.recording.fps, 30},
        {"recording seconds", c.recording.seconds, 5.0},
        {"capture temperature", c.capture_look.temperature, 6500.0},
        {"capture vignette", c.capture_look.vignette, 0.35},
    });
    EXPECT_TRUE(c.player_options.respawn_key);
    EXPECT_TRUE(c.player_options.carrying);
    EXPECT_TRUE(c.player_options.fly);
    EXPECT_FALSE(c.player_options.flight);
    EXPECT_TRUE(c.player_options.vr_seated_body);
    EXPECT_TRUE(c.player_options.crouch);
    EXPECT_TRUE(c.recording.hide_hud);
    EXPECT_TRUE(c.recording.audio);
    // The two entries start with different values, so filling the whole array with one value would
    // break one of these checks.
    EXPECT_FALSE(c.layers_changed[0]);
    EXPECT_TRUE(c.layers_changed[1]);
}

} // namespace
} // namespace kx

namespace kx {
namespace {

// Close pairs of names show that the vendor does not decide alone: the Arc with a model number
// gets tier 2, the Arc without one gets 1, and UHD graphics from the same vendor get 0. The
// llvmpipe row is Mesa's software renderer, which draws on the CPU. No row expects 3, the ultra
// tier.
TEST(RenderSettings, FirstRunTierFromTheGpu) {
    const struct {
        const char* renderer;
        const char* vendor;
        int tier;
    } cases[] = {
        {"AMD Radeon 780M Graphics", "AMD", 1},
        {"AMD Radeon(TM) Graphics", "AMD", 0},
        {"AMD Radeon RX 7900 XTX", "Advanced Micro Devices, Inc.", 2},
        {"Radeon HD 5870", "ATI Technologies Inc.", 2},
        {"Intel(R) Arc(TM) A770 Graphics", "Intel", 2},
        {"Intel(R) Arc(TM) Graphics", "Intel", 1},
        {"Intel(R) UHD Graphics 770", "Intel", 0},
        {"Mesa Intel(R) Xe Graphics", "Intel", 0},
        {"NVIDIA GeForce MX450", "NVIDIA Corporation", 1},
        {"NVIDIA GeForce RTX 4090", "NVIDIA Corporation", 2},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa", 0},
        {"Mali-G710", "ARM", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QualityForGpu(c.renderer, c.vendor), c.tier) << c.renderer;
}

// The variable outranks the renderer name in both directions: "0" turns lean shading off even on
// llvmpipe, and "1" turns it on for a fast card. With the variable unset, the name decides. Set
// but empty counts as on.
TEST(RenderSettings, LeanShading) {
    const struct {
        const char* lean;   // null: unset
        const char* renderer;
        bool expected;
    } cases[] = {
        {nullptr, "llvmpipe", true},
        {nullptr, "NVIDIA GeForce RTX 4090", false},
        {"", "NVIDIA GeForce RTX 4090", true},
        {"1", "NVIDIA GeForce RTX 4090", true},
        {"0", "llvmpipe", false},
    };
    for (const auto& c : cases)
        WithEnv("KX_LEAN", c.lean, [&] {
            EXPECT_EQ(UseLeanShading(c.renderer, ""), c.expected) << (c.lean ? c.lean : "(unset)") << " " << c.renderer;
        });
}

} // namespace
} // namespace kx


namespace kx {
namespace {

// Counting stand-ins for the OpenGL delete calls the renderer's destructor may make.
struct GlDeletes {
    // OpenGL entry points carry no user pointer, so the replacements must be plain static
    // functions and can record only into static storage. inline lets that storage be defined
    // inside the struct.
    static inline std::vector<GLuint> programs, buffers, queries;
    static inline int syncs = 0;
    // APIENTRY gives the function the calling convention OpenGL uses on the platform; without it
    // the assignment to the loader's pointer would not compile where that differs from the
    // default.
    static void APIENTRY Program(GLuint p) { programs.push_back(p); }
    // Appends the n names starting at b. A count of zero adds nothing.
    static void APIENTRY Buffers(GLsizei n, const GLuint* b) { buffers.insert(buffers.end(), b, b + n); }
    static void APIENTRY Queries(GLsizei n, const GLuint* q) { queries.insert(queries.end(), q, q + n); }
    static void APIENTRY Sync(GLsync) { ++syncs; }
};

// Swaps four of the loader's global function pointers for the recorders around each test, so that
// a test can see which objects a destructor deletes without a live OpenGL context.
class RendererTeardown : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first assignment below, otherwise the recorders themselves would be
        // stored as the originals.
        saved = {glDeleteProgram, glDeleteBuffers, glDeleteQueries, glDeleteSync};
        glDeleteProgram = &GlDeletes::Program;
        glDeleteBuffers = &GlDeletes::Buffers;
        glDeleteQueries = &GlDeletes::Queries;
        glDeleteSync = &GlDeletes::Sync;
        // The records are static and outlive the fixture, so they are emptied for each test.
        GlDeletes::programs.clear();
        GlDeletes::buffers.clear();
        GlDeletes::queries.clear();
        GlDeletes::syncs = 0;
    }
    // GoogleTest calls this after a failed check as well, so later tests get the loader's own
    // pointers back.
    void TearDown() override {
        glDeleteProgram = std::get<0>(saved);
        glDeleteBuffers = std::get<1>(saved);
        glDeleteQueries = std::get<2>(saved);
        glDeleteSync = std::get<3>(saved);
    }
    // The order is program, buffers, queries, sync. TearDown reads the entries by index, so both
    // places must keep it.
    std::tuple<PFNGLDELETEPROGRAMPROC, PFNGLDELETEBUFFERSPROC, PFNGLDELETEQUERIESPROC, PFNGLDELETESYNCPROC> saved;
};

TEST_F(RendererTeardown, ARunWithoutOpenGlMakesNoOpenGlCall) {
    auto app = std::make_unique<Application>();
    // The object has to be destroyed inside the test body, while the recorders are still
    // installed; TearDown would take them away first.
    app.reset();
    EXPECT_TRUE(GlDeletes::programs.empty());
    EXPECT_TRUE(GlDeletes::buffers.empty());
    EXPECT_TRUE(GlDeletes::queries.empty());
    EXPECT_EQ(GlDeletes::syncs, 0);
}

} // namespace
} // namespace kx
