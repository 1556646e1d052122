/*
 * Compares shader noise and material rules, as the GPU computes them, with values worked out on
 * the CPU. A test uploads Points(), dispatches kProgram over them and passes the points and the
 * read-back results to ExpectMaterialFunctions. That check recomputes the noise with Perlin and
 * Fbm, which rest on Hash3, HashOf and Sin, and holds the edge cases against fixed numbers. The
 * result buffer needs room for kPoints + 3 vectors.
 */
#pragma once
// A compute kernel that runs the lit shaders' material functions (the graph library's node rules
// and noise, the extras' limits) over 1,000 points, and the C++ reference of the noise, for the
// tests that dispatch it on each API. Results: per point (kxPerlin, kxFbm(p, 3.5, 0.6, 2), 0, 0),
// then three records of edge cases (see the kernel).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <glm/glm.hpp>

namespace kx::shadertest {

// Must equal uCount in the kernel, which puts its edge cases at 1000, 1001 and 1002. With 64
// invocations a group, 16 groups cover the points, and the 24 invocations left over return at
// once.
constexpr int kPoints = 1000;

// The points, the same on every API: a fixed sequence in -3..3 on each axis.
inline std::vector<glm::vec4> Points() {
    std::vector<glm::vec4> points(kPoints);
    uint32_t seed = 12345u;
    const auto next = [&] {
        // Unsigned overflow wraps modulo 2^32, so the sequence repeats exactly: the first new seed
        // is 87628868. The upper 24 bits fit a float without rounding and here give 0.0204; the
        // result stays below 1.
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    for (glm::vec4& p : points) p = glm::vec4(next() * 6.0f - 3.0f, next() * 6.0f - 3.0f, next() * 6.0f - 3.0f, 0.0f);
    return points;
}

// The graph library's hash, gradient noise and fractal sum in single precision, operation by
// operation as the shader writes them.
inline float Sin(float x) {
    // Takes off the nearest whole number of turns. 2 pi is split in two: 6.28125 is 201/32, so its
    // product with k is exact for k up to 65536, and the small rest is subtracted after it. The
    // order of operations matters, because HashOf multiplies the sine by about 43758 and doubles
    // the fraction: a difference of 1e-7 here becomes about 0.009 there.
    const float k = std::floor(x * 0.15915494f + 0.5f);
    float r = x - k * 6.28125f;
    r = r - k * 0.0019353072f;
    // Folds the angle into -pi/2..pi/2, where the short polynomial is accurate, by sin(pi - r) =
    // sin(r): 2.0 becomes 1.1416.
    if (r > 1.5707964f) r = 3.1415927f - r;
    else if (r < -1.5707964f) r = -3.1415927f - r;
    const float r2 = r * r;
    float s = r2 * -2.5052108e-8f + 2.7557319e-6f;
    s = s * r2 + -1.9841270e-4f;
    s = s * r2 + 8.3333333e-3f;
    s = s * r2 + -1.6666667e-1f;
    s = s * r2;
    s = s * r + r;
    return s;
}
inline float HashOf(float q) {
    const float v = Sin(q) * 43758.5453123f;
    return -1.0f + 2.0f * (v - std::floor(v));
}
inline glm::vec3 Hash3(glm::vec3 p) {
    return {HashOf(p.x * 127.1f + p.y * 311.7f + p.z * 74.7f), HashOf(p.x * 269.5f + p.y * 183.3f + p.z * 246.1f),
            HashOf(p.x * 113.5f + p.y * 271.9f + p.z * 124.6f)};
}
inline float Perlin(glm::vec3 p) {
    const glm::vec3 i = glm::floor(p), f = p - i;
    // The fade curve is flat at 0 and 1, so neighbouring cells join without a crease; 0.5 stays
    // 0.5.
    const glm::vec3 u = f * f * f * (f * (6.0f * f - 15.0f) + 10.0f);
    float n[8];
    // The bits of c choose the corner, x lowest: 5 is (1, 0, 1). The pairs mixed below rely on
    // this order.
    for (int c = 0; c < 8; ++c) {
        const glm::vec3 corner(float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1));
        n[c] = glm::dot(Hash3(i + corner), f - corner);
    }
    const float x00 = glm::mix(n[0], n[1], u.x), x10 = glm::mix(n[2], n[3], u.x);
    const float x01 = glm::mix(n[4], n[5], u.x), x11 = glm::mix(n[6], n[7], u.x);
    return glm::mix(glm::mix(x00, x10, u.y), glm::mix(x01, x11, u.y), u.z) * 1.6f;
}
inline float Fbm(glm::vec3 p, float detail, float roughness, float lacunarity) {
    const float octaves = std::clamp(detail, 0.0f, 15.0f), whole = std::floor(octaves);
    const float gain = std::clamp(roughness, 0.0f, 1.0f);
    float sum = 0, total = 0, amp = 1, scale = 1;
    for (int i = 0; i <= int(whole); ++i) {
        sum += Perlin(p * scale) * amp;
        total += amp;
        amp *= gain;
        scale *= lacunarity;
    }
    float result = 0.5f * sum / total + 0.5f;
    const float r = octaves - whole;
    // After the loop amp and scale already belong to the next octave. A detail of 3.5 with
    // roughness 0.6 and lacunarity 2 sums four octaves (total 2.176), then blends halfway towards
    // the sum with a fifth of weight 0.1296 at scale 16, so the result changes gradually with
    // detail.
    if (r > 0.0f) result = glm::mix(result, 0.5f * (sum + Perlin(p * scale) * amp) / (total + amp) + 0.5f, r);
    return result;
}

// GLSL wants the version directive before other code, so it follows the opening bracket directly.
// Invocation 0 alone writes the three extra records, so no two invocations write the same element.
inline constexpr const char* kProgram = R"(#version 450 core
#define KX_GRAPH_LIB 1
#define KX_EXTRAS 1
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Results { vec4 results[]; };
const float PI = 3.14159265358979;
#include "brdf.glsl"
#include "material_extras.glsl"
#include "graph_lib.glsl"
vec3 ExtEnvironment(vec3 dir, float roughness) { return vec3(roughness); }
float ExtHeight(vec2 uv) { return 0.0; }
const int uCount = 1000;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uint(uCount)) return;
    vec3 p = points[i].xyz;
    results[i] = vec4(kxPerlin(p), kxFbm(p, 3.5, 0.6, 2.0), 0.0, 0.0);
    if (i == 0u) {
        results[uCount] = vec4(kxDiv(1.0, 0.0), kxPow(-8.0, 1.0 / 3.0), kxPow(-2.0, 3.0), kxWrap(5.0, 3.0, 3.0));
        Extras e = MakeExtras(vec4(1.0, 0.0, 0.0, 0.0), vec4(0.5, 0.5, 0.5, 0.0), vec4(0.0, 0.0, 0.0, 1.0),
                              vec4(0.0), true, false, vec3(0, 0, 1), vec3(0, 0, 1), vec4(1, 0, 0, 1));
        // Seen at a grazing angle (view z 0.01 in tangent space) the UV stays.
        vec2 uv = ParallaxUV(vec2(0.25, 0.5), normalize(vec3(1.0, 0.0, 0.01)), vec3(0, 0, 1), vec4(1, 0, 0, 1),
                             vec4(0.0, 0.05, 0.5, 0.0), vec2(0.01, 0.0), vec2(0.0, 0.01), vec3(0.01, 0, 0),
                             vec3(0, 0.01, 0));
        // Seen from straight above, a height field whose top is out of reach is marched into.
        vec2 deep = ParallaxUV(vec2(0.25, 0.5), normalize(vec3(0.5, 0.0, 1.0)), vec3(0, 0, 1), vec4(1, 0, 0, 1),
                               vec4(0.0, 0.05, 0.5, 0.0), vec2(0.01, 0.0), vec2(0.0, 0.01), vec3(0.01, 0, 0),
                               vec3(0, 0.01, 0));
        results[uCount + 1] = vec4(e.coatRoughness, e.sheenRoughness, uv);
        // No tangents: the anisotropy falls back to plain GGX.
        Extras a = MakeExtras(vec4(0.0, 0.0, 0.3, 0.8), vec4(0.0), vec4(0.0, 0.0, 0.0, 1.0), vec4(0.0), true,
                              false, vec3(0, 0, 1), vec3(0, 0, 1), vec4(0.0));
        results[uCount + 2] = vec4(a.anisotropy, deep, 0.0);
    }
}
)";

// What the kernel must have written for these points.
inline void ExpectMaterialFunctions(const std::vector<glm::vec4>& points, const std::vector<glm::vec4>& results) {
    ASSERT_EQ(results.size(), size_t(kPoints + 3));
    float worstPerlin = 0, worstFbm = 0;
    for (int i = 0; i < kPoints; ++i) {
        const glm::vec3 p(points[size_t(i)]);
        worstPerlin = std::max(worstPerlin, std::abs(results[size_t(i)].x - Perlin(p)));
        worstFbm = std::max(worstFbm, std::abs(results[size_t(i)].y - Fbm(p, 3.5f, 0.6f, 2.0f)));
    }
    EXPECT_LE(worstPerlin, 1e-4f);
    EXPECT_LE(worstFbm, 1e-4f);

    const glm::vec4 rules = results[kPoints];
    EXPECT_EQ(rules.x, 0.0f) << "kxDiv(1, 0)";
    EXPECT_EQ(rules.y, 0.0f) << "kxPow(-8, 1/3): no real power of a negative base to a fraction";
    EXPECT_NEAR(rules.z, -8.0f, 1e-4f) << "kxPow(-2, 3)";
    EXPECT_EQ(rules.w, 3.0f) << "kxWrap(5, 3, 3)";
    const glm::vec4 limits = results[kPoints + 1];
    EXPECT_NEAR(limits.x, 0.03f, 1e-6f) << "clear-coat roughness 0 is used as 0.03";
    EXPECT_NEAR(limits.y, 0.07f, 1e-6f) << "sheen roughness 0 as 0.07";
    EXPECT_EQ(limits.z, 0.25f) << "a grazing parallax view is not displaced";
    EXPECT_EQ(limits.w, 0.5f);
    const glm::vec4 more = results[kPoints + 2];
    EXPECT_EQ(more.x, 0.0f) << "anisotropy without tangents";
    // The view leans towards +x, so marching away from it lowers the x coordinate from its start
    // at 0.25.
    EXPECT_LT(more.y, 0.25f) << "a view from above the height field is marched into it, away from the view";
}

} // namespace kx::shadertest
