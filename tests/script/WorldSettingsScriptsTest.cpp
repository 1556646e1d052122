// The world's setting globals: forest_settings, draw_distance and streaming_settings, with their
// clamps, the option types they take and the shape of their results.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "scene/WorldStreaming.h"

using scripttest::Host;

namespace {

// The rows share one host and build on each other, so their order matters. 5 is raised to 10 and
// 1e9 cut to 100000; a string or a NaN (0/0) leaves the value of the row before.
TEST(WorldSettingsScripts, DrawDistanceStaysWithinItsLimits) {
    Host h;
    h.Start();
    struct Case { const char* call; const char* result; } cases[] = {
        {"draw_distance()", "1000.0"},   {"draw_distance(5)", "10.0"},    {"draw_distance(1e9)", "100000.0"},
        {"draw_distance('far')", "100000.0"}, {"draw_distance(250)", "250.0"}, {"draw_distance(0/0)", "250.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
    EXPECT_EQ(h.scene.environment.draw_distance, 250.0f);
}

// The settings last from row to row: 9 is clamped to 3, the two floats leave that 3 in place, and
// -9 is clamped to -2.
TEST(WorldSettingsScripts, ForestSettingsTakeIntegersForTheShadowLevel) {
    Host h;
    h.Start();
    struct Case { const char* options; const char* key; const char* result; } cases[] = {
        {"", "shadow_lod", "-2"},
        {"{shadow_lod = 9}", "shadow_lod", "3"},
        {"{shadow_lod = 2.0}", "shadow_lod", "3"},      // a float counts as absent
        {"{shadow_lod = 1.5}", "shadow_lod", "3"},
        {"{shadow_lod = -9}", "shadow_lod", "-2"},
        {"{lod_scale = 0}", "lod_scale", "0.0099999997764826"},
        {"{lod_scale = 'big'}", "lod_scale", "0.0099999997764826"},
        {"{shadow_distance = 30}", "shadow_distance", "30.0"},
        {"{}", "trees", "0"},
        {"{}", "trees_placed", "0"},
    };
    // The long decimals are the lower limit 0.01 stored as a float and printed as a Lua number.
    for (const Case& c : cases) {
        const std::string call = std::string("forest_settings(") + c.options + ")." + c.key;
        EXPECT_EQ(h.Eval(call), c.result) << call;
    }
    EXPECT_EQ(h.scene.forest_shadow_lod, -2);
    EXPECT_EQ(h.scene.forest_shadow_distance, 30.0f);
}

TEST(WorldSettingsScripts, StreamingSettingsNeedTheStreaming) {
    Host h;
    h.Start();
    EXPECT_EQ(h.Eval("next(streaming_settings{distance = 10})"), "nil");   // no streaming: empty, nothing set

    kx::WorldStreaming streaming;
    Host s;
    // The pointer is set before Start, and the settings the scripts write go straight into this
    // object.
    s.context.streaming = &streaming;
    s.Start();
    // Also one running state. A bad distance is skipped while the fade beside it is still taken,
    // and hlod keeps its negative value where distance is raised to 1.
    struct Case { const char* call; const char* result; } cases[] = {
        {"streaming_settings().distance", "150.0"},
        {"streaming_settings{distance = 0}.distance", "1.0"},
        {"streaming_settings{hlod = -5}.hlod", "-5.0"},
        {"streaming_settings{fade = 2, distance = 'x'}.fade", "2.0"},
        {"streaming_settings().distance", "1.0"},
        {"streaming_settings().loaded", "0"},
        {"math.type(streaming_settings().hlod_shown)", "integer"},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Eval(c.call), c.result) << c.call;
    // The unload distance follows the load distance at a margin of 32, so it moved along when the
    // distance became 1.
    EXPECT_EQ(streaming.unload_distance, 1.0f + 32.0f);
    // Counts the keys with pairs, because # doesn't count named fields. A new field in the result
    // needs this number changed.
    EXPECT_EQ(s.Eval("(function() local n = 0 for _ in pairs(streaming_settings()) do n = n + 1 end return n end)()"),
              "9");
}

} // namespace
