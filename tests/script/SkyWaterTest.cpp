// The sky, clouds, wind, ocean and water from scripts: what each setter stores in the level's
// environment block, and the water sampler's three sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "ScriptTestHost.h"
#include "gameplay/Clouds.h"
#include "gameplay/Ocean.h"
#include "physics/PhysicsWorld.h"
#include "render/Renderer.h"

using namespace kx;
using scripttest::Host;

namespace {

// The renderer is handed to the script context before Start, so the host starts up with it already
// in place. Tests then read what a setter stored straight from the scene's environment block
// through w().
struct SkyHost : Host {
    Renderer renderer;
    SkyHost() {
        context.renderer = &renderer;
        Start();
    }
    WorldSettings& w() { return scene.environment; }
};

// A float as Lua reads it back exactly.
std::string Digits(float v) {
    // Seventeen significant digits are enough to bring back any double, and a float widens to
    // double without loss, so a script can subtract this text from a result and get exactly 0.0.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", double(v));
    return text;
}

// A river 2 m deep flowing along script +x at 1.5 m/s, wherever x is above 10.
struct River : WaterSampler {
    bool Any() const override { return true; }
    bool Sample(float x, float, WaterSample& out) const override {
        // On dry ground the sample is left unwritten, so a caller has to go by the return value.
        // The bound itself is dry: x = 10 gives no water, x = 12 does.
        if (x <= 10.0f) return false;
        out.height = 2.5f;
        // A unit vector in engine axes, since 0.64 + 0.36 = 1. A script's y is the engine's -z, so
        // it should read there as (0, 0.6, 0.8).
        out.normal = glm::vec3(0.0f, 0.8f, -0.6f);
        out.flow = glm::vec3(1.5f, 0.0f, 0.0f);
        out.depth = 2.0f;
        out.foam = 0.25f;
        out.river = true;
        return true;
    }
};

} // namespace

TEST(SkyWater, CloudsTakeTheirWordsAndClampsAndReportTheirTable) {
    SkyHost h;
    // One call mixes fields that are in range with ones that are not: towers rises from 0 to 0.1,
    // cirrus falls from 2 to 1, and 0/0 is Lua's way to make a NaN.
    ASSERT_EQ(h.Run("set_clouds{mode = 'layer', cover = 0.7, towers = 0, cirrus = 2, type = 'stratus', "
                    "wind = vec3(3, 4, 5), density = 0/0}"),
              "");
    EXPECT_EQ(h.w().clouds, kx::CloudMode::Layer);
    EXPECT_EQ(h.w().cloud_towers, 0.1f);
    EXPECT_EQ(h.w().cirrus_cover, 1.0f);
    EXPECT_EQ(h.w().cloud_type, kx::CloudType::Stratus);
    EXPECT_EQ(h.w().cloud_wind, glm::vec2(3.0f, -4.0f)) << "the wind's horizontal part in engine axes";
    EXPECT_EQ(h.w().cloud_density, 1.0f) << "a number that isn't finite keeps the field";
    ASSERT_EQ(h.Run("set_clouds{type = 'nimbus', mode = 'fog'}"), "");
    EXPECT_EQ(h.w().cloud_type, kx::CloudType::Stratus) << "an unknown type keeps the type";
    EXPECT_EQ(h.Eval("get_clouds().mode"), "off") << "any other mode word turns the clouds off";
    // Cover and cirrus outlive the time the clouds were off. The float 0.7 is slightly below the
    // decimal 0.7, and Lua prints it with 14 digits as 0.69999998807907.
    ASSERT_EQ(h.Run("set_clouds{mode = 'volumetric'} c = get_clouds()"), "");
    EXPECT_EQ(h.Eval("c.mode .. ' ' .. c.type .. ' ' .. c.cover .. ' ' .. c.cirrus"), "volumetric stratus 0.69999998807907 1.0");
    // The stored float 0.1 is not Lua's double 0.1, so this needs a tolerance rather than ==.
    EXPECT_EQ(h.Eval("math.abs(c.towers - 0.1) < 1e-6"), "true");
    EXPECT_EQ(h.Eval("c.scale"), "nil") << "only eight fields are reported";

    // The queries answer what the cloud layers hold at the point (Blender's y is the engine's -z).
    EXPECT_EQ(h.Eval("cloud_cover(vec3(300, 400, 0)) - " + Digits(Clouds::CoverAt(h.w(), 300.0f, -400.0f))), "0.0");
    EXPECT_EQ(h.Eval("cirrus_cover(vec3(300, 400, 0)) - " + Digits(Clouds::CirrusCoverAt(h.w(), 300.0f, -400.0f))),
              "0.0");
    ASSERT_EQ(h.Run("set_clouds{mode = 'off'}"), "");
    // The cover field still holds 0.7 here, so the zero comes from the mode.
    EXPECT_EQ(h.Eval("cloud_cover(vec3(300, 400, 0))"), "0.0") << "no layer, no cover";
    EXPECT_NE(h.Run("set_clouds(5)"), "");
    EXPECT_NE(h.Run("cloud_cover({0, 0, 0})"), "");
}

TEST(SkyWater, CloudShadowIsWholeSunlightWithoutAUsableSun) {
    SkyHost h;
    // The squared length is 0.49, just under the 0.5 at which the direction begins to count as a
    // sun. The second direction has length 1, so it passes that test and reaches the cloud layer
    // check instead.
    h.renderer.frame.stats.sun_direction = glm::vec3(0.0f, -0.7f, 0.0f);   // shorter than sqrt(0.5)
    EXPECT_EQ(h.Eval("cloud_shadow(vec3(1, 2, 3))"), "1.0");
    h.renderer.frame.stats.sun_direction = glm::vec3(0.0f, -1.0f, 0.0f);
    EXPECT_EQ(h.Eval("cloud_shadow(vec3(1, 2, 3))"), "1.0") << "no cloud layer is in the way";
}

TEST(SkyWater, SkyAndWindStoreEngineAxes) {
    SkyHost h;
    // The NaN strength and the string dust leave their fields at 1, while the good fields in the
    // same table are still stored. The sun's script up, (0, 0, 1), becomes engine (0, 1, -0); the
    // sign of that zero makes no difference to ==.
    ASSERT_EQ(h.Run("set_sky{physical = true, air = 2, strength = 0/0, sun = vec3(0, 0, 1), dust = 'x'}"), "");
    EXPECT_TRUE(h.w().sky_physical);
    EXPECT_EQ(h.w().sky_air, 2.0f);
    EXPECT_EQ(h.w().sky_strength, 1.0f);
    EXPECT_EQ(h.w().sky_dust, 1.0f);
    EXPECT_EQ(h.w().sky_sun_dir, glm::vec3(0.0f, 1.0f, -0.0f));

    struct Case {
        const char* call;
        glm::vec2 direction;
        float strength;
    };
    // Degrees turn from script +x towards script +y, stored as (cos, -sin): 90 gives (0, -1).
    // Strength is not clamped, so -2 stays. The fourth row shows that a call without a direction
    // keeps the earlier one, and the last that a word or a NaN leaves both starting values.
    const Case cases[] = {
        {"set_wind{direction = 0}", {1.0f, 0.0f}, 0.4f},
        {"set_wind{direction = 90}", {0.0f, -1.0f}, 0.4f},
        {"set_wind{direction = 180, strength = -2}", {-1.0f, 0.0f}, -2.0f},
        {"set_wind{direction = 90} set_wind{strength = 3}", {0.0f, -1.0f}, 3.0f},
        {"set_wind{direction = 'north', strength = 0/0}", {1.0f, 0.0f}, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each row needs a fresh host, because the expected values include fields the call leaves
        // at their starting state.
        SkyHost wind;
        ASSERT_EQ(wind.Run(c.call), "");
        EXPECT_NEAR(wind.w().wind_direction.x, c.direction.x, 1e-6f);
        EXPECT_NEAR(wind.w().wind_direction.y, c.direction.y, 1e-6f);
        EXPECT_EQ(wind.w().wind_strength, c.strength);
    }
    EXPECT_NE(h.Run("set_wind()"), "");
}

TEST(SkyWater, TheOceanSwitchesOnUnlessToldNotToAndTurnsItsDirection) {
    SkyHost h;
    // Giving only a level is enough to switch the ocean on.
    ASSERT_EQ(h.Run("set_ocean{level = 3}"), "");
    EXPECT_TRUE(h.w().ocean);
    EXPECT_EQ(h.w().ocean_level, 3.0f);
    ASSERT_EQ(h.Run("set_ocean{on = 'no', direction = 90, color = vec3(0.1, 0.2, 0.3)}"), "");
    EXPECT_TRUE(h.w().ocean) << "only the boolean false switches it off";
    // 90 degrees is stored in radians with the sign turned, -pi/2, because script y runs against
    // engine z.
    EXPECT_NEAR(h.w().ocean_direction, -1.5708f, 1e-4f);
    EXPECT_EQ(h.w().ocean_color, glm::vec3(0.1f, 0.2f, 0.3f)) << "a colour, not an axis conversion";
    // The other fields are still read when the same call switches the ocean off.
    ASSERT_EQ(h.Run("set_ocean{on = false, waves = 2}"), "");
    EXPECT_FALSE(h.w().ocean);
    EXPECT_EQ(h.w().ocean_waves, 2.0f);
}

TEST(SkyWater, WaterComesFromTheLevelsWaterElseAnActiveOceanElseNowhere) {
    SkyHost h;
    // No water at all.
    const char* dry = "water_height(p), water_normal(p), water_flow(p), water_info(p)";
    ASSERT_EQ(h.Run("p = vec3(0, 0, 0)"), "");
    // Lua cuts each call but the last in an argument list to one value, so a count of 4 shows that
    // water_info returns an explicit nil instead of nothing.
    EXPECT_EQ(h.Eval("select('#', " + std::string(dry) + ") .. tostring(water_height(p))"), "4nil");
    // Without water the normal is straight up, not nil, unlike the other three queries.
    EXPECT_EQ(h.Eval("water_normal(p)"), "vec3(0.000, 0.000, 1.000)");
    EXPECT_EQ(h.Eval("water_flow(p)"), "nil");
    EXPECT_EQ(h.Eval("water_info(p)"), "nil");

    // A switched-on ocean, still at its level; one switched off is no water.
    Ocean ocean;
    ocean.level = 1.25f;
    h.context.ocean = &ocean;
    EXPECT_EQ(h.Eval("water_height(p)"), "nil");
    ocean.on = true;
    EXPECT_EQ(h.Eval("water_height(p)"), "1.25");
    // The minus sign comes from the axis conversion, which negates an engine z of 0.
    EXPECT_EQ(h.Eval("water_normal(p)"), "vec3(0.000, -0.000, 1.000)");
    EXPECT_EQ(h.Eval("water_flow(p)"), "vec3(0.000, -0.000, 0.000)");
    EXPECT_EQ(h.Eval("water_info(p).river"), "false");
    EXPECT_EQ(h.Eval("water_info(p).depth"), "0.0");

    // The level's water object answers first, wherever it is; its vectors in script axes.
    River river;
    // The ocean stays attached and switched on, so the checks below also settle which of the two
    // is asked.
    h.context.water = &river;
    ASSERT_EQ(h.Run("q = vec3(12, 40, -3) i = water_info(q)"), "");
    EXPECT_EQ(h.Eval("water_height(q)"), "2.5");
    EXPECT_EQ(h.Eval("water_normal(q)"), "vec3(0.000, 0.600, 0.800)");
    EXPECT_EQ(h.Eval("water_flow(q)"), "vec3(1.500, -0.000, 0.000)");
    EXPECT_EQ(h.Eval("i.height .. ' ' .. i.depth .. ' ' .. i.foam .. ' ' .. tostring(i.river)"), "2.5 2.0 0.25 true");
    EXPECT_EQ(h.Eval("i.normal"), "nil") << "the normal is not in the table";
    EXPECT_EQ(h.Eval("water_height(p)"), "nil") << "the water object decides, the ocean isn't asked";
    // River's own test would let a NaN through, since NaN <= 10 is false, and would answer 2.5.
    // The nil therefore has to come from a check made before the sampler is asked.
    EXPECT_EQ(h.Eval("water_height(vec3(0/0, 0, 0))"), "nil");
    EXPECT_NE(h.Run("water_height(5)"), "");
}

TEST(SkyWater, SwimmingIsWhatTheFramePublishesAndTheSkysLightTheRenderers) {
    SkyHost h;
    EXPECT_EQ(h.Eval("player_swimming()"), "false");
    h.context.swimming = true;
    EXPECT_EQ(h.Eval("player_swimming()"), "true");
    // This source returns the direction it is given, so the result shows what was asked. Script up
    // arrives as (0, 1, -0) and comes back unchanged: the direction is converted on the way in,
    // the light is not converted on the way out.
    h.renderer.ambient_source = [](const glm::vec3& d) { return d; };
    EXPECT_EQ(h.Eval("sky_light()"), "vec3(0.000, 1.000, -0.000)") << "straight up, in engine axes";
    EXPECT_EQ(h.Eval("sky_light(vec3(1, 0, 0))"), "vec3(1.000, 0.000, -0.000)");
}
