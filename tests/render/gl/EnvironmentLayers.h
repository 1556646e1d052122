/*
 * Builds the GLSL source of one compute shader and checks the numbers it writes. A test takes the
 * text from EnvironmentLayersKernel, expands its includes, dispatches it on its own API and hands
 * the results read back to ExpectEnvironmentLayers. The two functions are tied only by slot
 * number: what main stores in results[n] is what the checks read as r[n], so a case must be
 * changed on both sides together. Inside the shader the cases run in order and share the globals
 * frame and gWeather, so a case sees whatever the earlier ones left there unless it sets the value
 * itself.
 */
#pragma once
// A compute kernel that runs the lit programs' environment layers (ocean, wind, hair, trampled
// grass, weather, the splat blend and, where the API has the cloud noise bound, the cloud shadow)
// on their edge cases, for the tests that dispatch it on each API. The layers read the frame's
// values from a `frame` the kernel fills case by case, and the environment data from EnvAt.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glm/glm.hpp>

namespace kx::shadertest {

// Slots 0 to 11 of the results buffer. The caller sizes its output with this, and a case added to
// the kernel has to raise it.
constexpr int kLayerResults = 12;

// With clouds false the shader neither includes clouds.glsl nor calls CloudShadow, and slot 11
// gets a literal 1. That is the value expected of the real call, so the same checks serve both
// variants.
inline std::string EnvironmentLayersKernel(bool clouds) {
    // GLSL wants the version directive before anything else, so the defines come after it.
    std::string s = "#version 450 core\n#define VK_SET 0\n";
    if (clouds) s += "#define KX_TEST_CLOUDS 1\n";
    // The frame, EnvAt and the KX_ENV macros stand ahead of the includes because the included
    // layers read through them. The trample map's 16 cells fill 8 vec4s, two cells each, with (1,
    // 0) as the push of every cell. WeatherSurface changes the normal, base colour, roughness and
    // metalness it is given, so N, base and rough are set afresh before each further call. One
    // work group is enough: main does not look at its group id.
    s += R"(layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Results { vec4 results[]; };
struct FrameValues { vec4 wind0, wind1, ocean0, ocean1, clouds0, clouds1, clouds2, clouds3, clouds4, clouds5; };
FrameValues frame;
// The environment data: waves everywhere; the weather's shelter map (one 2 m cell at the origin,
// its roof at 3 m) with its header; the vegetation's trample map (4 x 4 cells of 1 m, all pushed
// along +x at full strength).
vec4 gWeather = vec4(1.0, 1.0, 0.0, 1.0);   // wetness, snow, puddles, on
vec4 EnvAt(int i) {
    if (i < 24576) return vec4(0.5, 0.5, 0.5, 0.9);
    if (i == 24576) return vec4(0.0, 0.0, 2.0, 1.0);
    if (i == 24577) return gWeather;
    if (i == 24578) return vec4(3.0, -1e6, -1e6, -1e6);
    if (i == 43016) return vec4(0.0, 0.0, 1.0, 4.0);
    if (i == 43017) return vec4(1.0, 0.0, 0.0, 0.0);
    if (i >= 43018 && i < 43018 + 8) return vec4(1.0, 0.0, 1.0, 0.0);
    return vec4(0.0);
}
#define KX_ENVIRONMENT_DATA 1
#define KX_ENV(i) EnvAt(i)
// The pictures (the cloud noise, the splat layers) are never read on the Vulkan run.
layout(binding = 2) uniform sampler2D uTextures[1];
#define TEXTURE_SLOT(i) 0
#ifdef KX_TEST_CLOUDS
#include "clouds.glsl"
#endif
#include "ocean.glsl"
#include "wind.glsl"
#include "weather.glsl"
#include "ground.glsl"
#include "splat.glsl"
void main() {
    frame.ocean0 = vec4(500.0, 97.0, 19.0, 0.0);
    frame.ocean1 = vec4(1.0, 0.0, 0.0, 0.0);   // foam strength 1, no ocean
    vec3 n;
    float foam;
    OceanSurface(vec2(3.0, 7.0), 10.0, n, foam);
    results[0] = vec4(length(OceanDisplace(vec2(3.0, 7.0), 10.0)), foam, n.y, 0.0);

    const vec4 tree = vec4(2.0, 2.0, 1.0, 0.5);
    frame.wind0 = vec4(1.0, 0.0, 0.0, 12.3);
    frame.wind1 = vec4(12.28, 0.0, 0.0, 0.0);
    results[1] = vec4(length(WindSway(vec3(1.0, 8.0, 2.0), vec3(1.0, 0.0, 2.0), tree, 12.3)), 0.0, 0.0, 0.0);
    // Gusts: fully on at strength 1.2, none at 0.5; the raw gust at the same place and time.
    float gust12, gust05;
    frame.wind0.z = 1.2;
    WindSwayFactor(vec2(1.0, 2.0), 1.0, 3.0, gust12);
    frame.wind0.z = 0.5;
    WindSwayFactor(vec2(1.0, 2.0), 1.0, 3.0, gust05);
    const float roll = 0.55 * 3.0 - dot(vec2(1.0, 2.0), vec2(1.0, 0.0)) * 0.035;
    results[2] = vec4(gust12, gust05, max(0.6 * sin(roll) + 0.4 * sin(2.3 * roll + 1.7), 0.0), 0.0);

    // Hair in a gale, the head moving fast: the root stays, the tip within 1.5 x motion.y.
    frame.wind0 = vec4(0.0, 1.0, 2.5, 3.0);
    const vec4 hair = vec4(7.0, 0.3, 0.5, 1.0);
    const vec3 velocity = vec3(0.0, 0.0, -20.0);
    results[3] = vec4(length(HairSway(vec3(0.1, 1.7, 0.0), 0.0, vec3(0.0, 0.0, 1.0), hair, 3.0, velocity)),
                      length(HairSway(vec3(0.1, 1.7, 0.0), 1.0, vec3(1.0, 0.0, 0.0), hair, 3.0, velocity)), 1.5 * hair.y,
                      0.0);

    // A 1 m blade pushed at full strength.
    frame.wind1 = vec4(3.0, 1.0, 0.0, 0.0);
    results[4] = vec4(Trample(vec3(2.0, 1.0, 2.0), vec3(2.0, 0.0, 2.0)), 0.0);
    frame.wind1.y = 0.0;
    results[5] = vec4(length(Trample(vec3(2.0, 1.0, 2.0), vec3(2.0, 0.0, 2.0))), 0.0, 0.0, 0.0);

    // Under the roof (3 m over the cell): 0.6 m below it closed, 0.1 m below it open.
    vec3 N = vec3(0.0, 1.0, 0.0), base = vec3(0.5);
    float rough = 0.5, metal = 0.0;
    WeatherSurface(vec3(1.0, 2.4, 1.0), vec3(0.0, 1.0, 0.0), vec3(0.0, 5.0, 5.0), vec3(0.0, 1.0, 0.0), N, base, rough,
                   metal);
    results[6] = vec4(WeatherExposure(vec3(1.0, 2.4, 1.0)), WeatherExposure(vec3(1.0, 2.9, 1.0)), base.r, rough);

    // Puddles: none on a surface whose normal's y is 0.92, none below a wetness of 0.35.
    gWeather = vec4(1.0, 0.0, 1.0, 1.0);
    N = vec3(0.0, 1.0, 0.0);
    base = vec3(0.5);
    rough = 0.5;
    const vec3 tilted = normalize(vec3(sqrt(1.0 - 0.92 * 0.92), 0.92, 0.0));
    WeatherSurface(vec3(5.3, 0.0, 5.7), tilted, vec3(0.0, 5.0, 5.0), tilted, N, base, rough, metal);
    results[7] = vec4(base.r, rough, 0.0, 0.0);
    gWeather = vec4(0.35, 0.0, 1.0, 1.0);
    N = vec3(0.0, 1.0, 0.0);
    base = vec3(0.5);
    rough = 0.5;
    WeatherSurface(vec3(5.3, 0.0, 5.7), vec3(0.0, 1.0, 0.0), vec3(0.0, 5.0, 5.0), vec3(0.0, 1.0, 0.0), N, base, rough,
                   metal);
    results[8] = vec4(base.r, rough, 0.0, 0.0);

    // The splat blend: a layer of weight 0.002 takes no part; without sharpness, the weights alone.
    results[9] = SplatBlend(vec4(0.002, 0.998, 0.0, 0.0), vec4(5.0, 1.0, 0.0, 0.0), 0.3, false);
    results[10] = SplatBlend(vec4(0.25, 0.75, 0.0, 0.0), vec4(3.0, 0.8, 0.0, 0.0), 0.0, false);
#ifdef KX_TEST_CLOUDS
    frame.clouds0 = vec4(1.0, 100.0, 200.0, 0.05);
    frame.clouds1 = vec4(0.0, 0.0, 1.0, 0.001);
    frame.clouds2 = vec4(0.0, 1.0, 0.0, 0.0);
    results[11] = vec4(CloudShadow(vec3(0.0), normalize(vec3(1.0, 0.02, 0.0))), 0.0, 0.0, 0.0);
#else
    results[11] = vec4(1.0, 0.0, 0.0, 0.0);
#endif
}
)";
    return s;
}

// What the kernel must have written.
inline void ExpectEnvironmentLayers(const std::vector<glm::vec4>& r) {
    // Ends this function before any slot is indexed, for instance when the kernel did not compile
    // and the caller got an empty vector.
    ASSERT_EQ(r.size(), size_t(kLayerResults));
    // Compared exactly, not within a tolerance: a layer that is off must leave its inputs
    // untouched, not merely change them little.
    EXPECT_EQ(r[0].x, 0.0f) << "no ocean: no displacement";
    EXPECT_EQ(r[0].y, 0.0f) << "no ocean: no foam";
    EXPECT_EQ(r[0].z, 1.0f);
    EXPECT_EQ(r[1].x, 0.0f) << "wind 0: no motion";
    // Keeps the next check from comparing zero with zero. Here roll is 1.65 - 0.035 = 1.615, and
    // the raw gust comes to about 0.29.
    EXPECT_GT(r[2].z, 0.05f) << "a moment with a gust";
    EXPECT_NEAR(r[2].x, r[2].z, 1e-5f) << "strength 1.2: the gusts fully on";
    EXPECT_EQ(r[2].y, 0.0f) << "strength 0.5: no gusts";
    EXPECT_EQ(r[3].x, 0.0f) << "a hair root never moves";
    // The tip has to move at all, or the upper bound below would pass with the sway missing.
    EXPECT_GT(r[3].y, 0.0f);
    // motion.y is 0.3, so the limit is 0.45 m; the factor 1.0001 leaves room for float rounding.
    EXPECT_LE(r[3].y, r[3].z * 1.0001f) << "a tip at most 1.5 x motion.y";
    // The blade's tip is 1 m above its root, so it moves sideways by sin 1.22, about 0.939, and
    // down by 1 - cos 1.22, about 0.656.
    EXPECT_NEAR(r[4].x, std::sin(1.22f), 1e-4f) << "a fully pushed blade bends 1.22 rad";
    EXPECT_NEAR(r[4].y, std::cos(1.22f) - 1.0f, 1e-4f) << "its tip sinks by h (1 - cos 1.22)";
    // The map pushes along +x only, so nothing may leak into z.
    EXPECT_NEAR(r[4].z, 0.0f, 1e-6f);
    EXPECT_EQ(r[5].x, 0.0f) << "the vegetation off: no trampling";
    // The roof is at 3 m: the first point, at 2.4 m, counts as sheltered, while the second, at 2.9
    // m, is close enough to the roof to count as its open top side.
    EXPECT_NEAR(r[6].x, 0.0f, 1e-6f) << "0.6 m under the roof: closed";
    EXPECT_NEAR(r[6].y, 1.0f, 1e-6f) << "0.1 m under it: open";
    // Base colour and roughness both went in as 0.5 with wetness and snow at 1, so getting 0.5
    // back shows that the shelter cancelled both.
    EXPECT_EQ(r[6].z, 0.5f) << "under a roof no wetness or snow";
    EXPECT_EQ(r[6].w, 0.5f);
    // Only the wetness (no puddle): base x mix(1, 0.55, wet x face), roughness towards 0.35 x.
    const float face = 0.6f + 0.4f * 1.0f;   // smoothstep(-0.2, 0.6, 0.92) is 1
    // face is 1 and the wetness 1, so the base colour is 0.5 x 0.55 = 0.275 and the roughness 0.35
    // x 0.5 = 0.175. A puddle would move them away from these values.
    EXPECT_NEAR(r[7].x, 0.5f * (1.0f - 0.45f * face), 1e-4f) << "a normal's y of 0.92: no puddle";
    EXPECT_NEAR(r[7].y, 0.5f + (0.175f - 0.5f) * face, 1e-4f);
    // Level ground at wetness 0.35: the base colour is 0.5 x (1 - 0.1575) = 0.42125 and the
    // roughness 0.5 - 0.325 x 0.35 = 0.38625.
    EXPECT_NEAR(r[8].x, 0.5f * (1.0f - 0.45f * 0.35f), 1e-4f) << "wetness 0.35: no puddle";
    EXPECT_NEAR(r[8].y, 0.5f + (0.175f - 0.5f) * 0.35f, 1e-4f);
    // The ignored layer carries the larger value in the second argument, 5 against 1, so it would
    // show here if it took part.
    EXPECT_EQ(r[9].x, 0.0f) << "a splat weight of 0.002 is ignored";
    EXPECT_NEAR(r[9].y, 1.0f, 1e-6f);
    // The weights already add up to 1 and must come back as they are, although the second argument
    // favours the first layer with 3 against 0.8.
    EXPECT_NEAR(r[10].x, 0.25f, 1e-6f) << "sharpness 0: the weights alone";
    EXPECT_NEAR(r[10].y, 0.75f, 1e-6f);
    EXPECT_EQ(r[11].x, 1.0f) << "the sun at L.y 0.02: no cloud shadow";
}

} // namespace kx::shadertest
