// Vulkan structures are initialised by their sType alone; the rest is zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The hair ribbons' compute shader on a headless device: a strand of three points becomes two
// vertices a point across the strand, facing the eye, as wide as the root narrowing to the tip,
// with the strand's UVs and tangent; the vertices' old positions go to the morph buffer first.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "shaders/ShaderTable.h"
#include "vk/Context.h"
#include "vk/Spirv.h"

#include "ComputeKernel.h"
#include "TestEnv.h"

namespace kx::vk::test {
namespace {

struct Push {
    glm::mat4 toWorld;
    glm::vec4 eyeWidth, centreTip;
    glm::uvec4 counts;
};

constexpr uint32_t kFloats = 22;  // a vertex

// Runs the shader once over the four buffers (points, along, vertices, morphs); the vertices and
// the morphs are read back into `vertices` and `morphs`.
void RunRibbons(Context& c, const std::vector<uint32_t>& words, const std::vector<float>& points,
                const std::vector<glm::uvec4>& along, std::vector<float>& vertices, std::vector<glm::vec4>& morphs,
                const Push& push) {
    const void* data[4] = {points.data(), along.data(), vertices.data(), morphs.data()};
    const size_t bytes[4] = {points.size() * 4, along.size() * 16, vertices.size() * 4, morphs.size() * 16};
    std::vector<Buffer> buffers(4);
    for (int i = 0; i < 4; ++i) buffers[i] = c.CreateBuffer(bytes[i], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    const bool mapped = std::all_of(buffers.begin(), buffers.end(), [](const Buffer& b) { return b.mapped; });
    EXPECT_TRUE(mapped);
    if (mapped) {
        for (int i = 0; i < 4; ++i) {
            std::memcpy(buffers[i].mapped, data[i], bytes[i]);
            c.FlushBuffer(buffers[i]);
        }
        EXPECT_TRUE(DispatchOverBuffers(c, words, buffers, &push, sizeof push, (push.counts.x + 63u) / 64u));
        std::memcpy(vertices.data(), buffers[2].mapped, bytes[2]);
        std::memcpy(morphs.data(), buffers[3].mapped, bytes[3]);
    }
    for (Buffer& b : buffers) c.DestroyBuffer(b);
}

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

glm::vec3 At(const std::vector<float>& v, uint32_t vertex, uint32_t field) {
    const float* p = &v[(vertex) * kFloats + field];
    return {p[0], p[1], p[2]};
}

// A vertical strand of three points at x = 1 (the hair moved 1 m along x), seen from +z: its
// ribbon lies across x, 2 cm wide at the root narrowing to 30% at the tip; the mesh's vertices
// start at 1 in the shared buffer, its previous positions at morph entry 2.
TEST(HairRibbonsVk, AStrandBecomesARibbonFacingTheEye) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    testing::internal::CaptureStderr();
    const bool device = c.Init(nullptr, true, nullptr);
    const std::string initLog = testing::internal::GetCapturedStderr();
    if (!device) GTEST_SKIP() << "no Vulkan device: " << initLog;
    const EmbeddedShader* row = shaders::Find("vk_hair_ribbons.comp");
    ASSERT_TRUE(row);
    std::vector<uint32_t> words;
    std::string log;
    AcquireGlslang();
    const bool compiled = CompileGlslToSpirv("vk_hair_ribbons.comp", ExpandGlIncludes(row->source, 0), "",
                                             SpirvTarget::Vulkan13, words, log);
    ReleaseGlslang();
    ASSERT_TRUE(compiled) << log;

    const std::vector<float> points = {0, 0, 0, 0, -0.5f, 0, 0, -1, 0};
    // Before, after, fraction along, column (0: not textured).
    const std::vector<glm::uvec4> along = {{0, 1, Bits(0.0f), 0}, {0, 2, Bits(0.5f), 0}, {1, 2, Bits(1.0f), 0}};
    std::vector<float> vertices((1 + 6) * kFloats, 7.0f);
    std::vector<glm::vec4> morphs(2 + 6, glm::vec4(-1.0f));
    Push push{};
    push.toWorld = glm::mat4(1.0f);
    push.toWorld[3] = glm::vec4(1, 0, 0, 1);
    push.eyeWidth = glm::vec4(1, -0.5f, 5, 0.02f);
    push.centreTip = glm::vec4(1, -0.5f, 0, 0.3f);
    push.counts = glm::uvec4(3, 1, 2, 0);
    RunRibbons(c, words, points, along, vertices, morphs, push);
    c.Shutdown();

    const float widths[3] = {0.02f, 0.02f * 0.65f, 0.02f * 0.3f};
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const glm::vec3 p(1.0f, -0.5f * float(k), 0.0f);
        for (uint32_t s = 0; s < 2; ++s) {
            const uint32_t v = 1 + 2 * k + s;
            const glm::vec3 pos = At(vertices, v, 0);
            EXPECT_NEAR(glm::distance(pos, p), widths[k] / 2, 1e-5f);
            EXPECT_NEAR(pos.y, p.y, 1e-5f) << "across the strand";
            EXPECT_NEAR(pos.z, 0.0f, 1e-5f) << "facing the eye";
            EXPECT_GT(At(vertices, v, 3).z, 0.3f) << "the normal faces the eye";
            EXPECT_FLOAT_EQ(vertices[v * kFloats + 6], float(s));
            EXPECT_FLOAT_EQ(vertices[v * kFloats + 7], 0.5f * float(k));
            EXPECT_EQ(At(vertices, v, 8), glm::vec3(0, -1, 0)) << "the tangent runs down the strand";
            EXPECT_FLOAT_EQ(vertices[v * kFloats + 11], 1.0f);
            EXPECT_FLOAT_EQ(vertices[v * kFloats + 12], 7.0f) << "only the first 12 floats are written";
            EXPECT_EQ(morphs[2 + 2 * k + s], glm::vec4(7, 7, 7, 1)) << "the old position was kept";
        }
        // The two sides lie on either side of the point.
        EXPECT_LT(glm::dot(At(vertices, 1 + 2 * k, 0) - p, At(vertices, 2 + 2 * k, 0) - p), 0.0f);
    }
    EXPECT_EQ(vertices[0], 7.0f) << "the vertex before the mesh's is left alone";
    EXPECT_EQ(morphs[1], glm::vec4(-1.0f));
}

} // namespace
} // namespace kx::vk::test
