// The virtual shadow maps' shader functions dispatched on the GPU against a page table the CPU
// filled: the level a point's footprint takes at the windows' margins, the page marks of
// pre-pass pixels (the sky and points past the reach mark nothing, a soft sun also marks two
// levels coarser), the marks read back into the keys the CPU keeps, and the pool texel of a drawn
// page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "vk/VirtualShadows.h"
#include "ComputeKernel.h"

namespace kx::vk {
namespace {

constexpr size_t kTableVec4s = kVsmTableBytes / 16;

const char* kProgram = R"(#version 460
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer In { vec4 data[]; };
layout(std430, binding = 1) buffer Out { vec4 results[]; };
float TableAt(ivec2 p) { const int i = p.y * 32 + p.x; return data[i / 4][i % 4]; }
#define VSM_TABLE(p) TableAt(p)
#define VSM_POOL(p) 1.0
#include "vsm.glsl"
void main() {
    const int q = 2576;
    const mat4 invViewProj = mat4(data[q], data[q + 1], data[q + 2], data[q + 3]);
    const vec4 eye = data[q + 4];
    const uint i = gl_GlobalInvocationID.x;
    const vec4 a = data[q + 5 + 2 * i], b = data[q + 6 + 2 * i];
    const Vsm v = VsmParams();
    if (a.x == 0.0) {
        results[i] = vec4(float(VsmLevel(v, a.yz, a.w, b.x)), 0.0, 0.0, 0.0);
    } else if (a.x == 1.0) {
        uint bit0, bit1;
        const int n = VsmMarkPixel(a.yz, a.w, invViewProj, vec4(eye.xyz, b.x), bit0, bit1);
        results[i] = vec4(float(n), float(bit0), float(bit1), 0.0);
    } else {
        results[i] = vec4(vec2(VsmFetch(v, int(a.y), ivec2(a.zw))), 0.0, 0.0);
    }
}
)";

struct Query {
    glm::vec4 a, b;
};

TEST(VulkanVirtualShadows, LevelsMarksAndFetchesAgreeWithThePageTable) {
    VsmPages pages;
    pages.Start(8192);
    const glm::vec3 sunDir = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
    const VsmSunFrame frame = VsmFrameOf(sunDir, glm::vec3(0.0f));
    // The camera a quarter metre along R and U (10 m up the sun): level 0's window starts 16
    // half-metre pages before it, level 1's 16 one-metre pages.
    const glm::vec3 camera = frame.R * 0.25f + frame.U * 0.25f - frame.D * 10.0f;
    pages.BeginFrame();
    pages.SetSun(sunDir, camera);
    pages.SetWindows(camera);
    const VsmWindow w0 = pages.Window(0);
    const uint64_t drawn = VsmKey(3, pages.Window(3).column + 5, pages.Window(3).row + 9);
    pages.Want(drawn);
    pages.Allocate();
    const float fov = glm::radians(60.0f), height = 720.0f;
    std::vector<float> table(kVsmTableBytes / 4);
    VsmTableView view;
    view.pixel = 2.0f * std::tan(fov * 0.5f) / height;
    view.maxDistance = 120.0f;
    pages.FillTable(table.data(), view);

    const glm::mat4 viewProj = glm::perspective(fov, 16.0f / 9.0f, 0.1f, 500.0f) *
                               glm::lookAt(camera, camera - glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f, 0.0f, -1.0f));
    const glm::mat4 inverse = glm::inverse(viewProj);
    // The pre-pass pixel of a world point: (uv, depth).
    const auto pixelOf = [&](const glm::vec3& p) {
        const glm::vec4 c = viewProj * glm::vec4(p, 1.0f);
        const glm::vec3 n = glm::vec3(c) / c.w;
        return glm::vec3(n.x * 0.5f + 0.5f, 0.5f - n.y * 0.5f, n.z * 0.5f + 0.5f);
    };

    const float t0 = kVsmFirstLevelSize / 4096.0f;
    const glm::vec2 corner0(float(w0.column) * 0.5f, float(w0.row) * 0.5f);
    const glm::vec3 ground = camera - glm::vec3(0.0f, 10.0f, 0.0f);
    const glm::vec3 groundPixel = pixelOf(ground), farPixel = pixelOf(camera - glm::vec3(0.0f, 200.0f, 0.0f));
    std::vector<Query> queries = {
        // A footprint finer than level 0's texels: exactly 4 texels inside keeps level 0, 3 moves on.
        {{0, corner0.x + 4.0f * t0, corner0.y + 100.0f * t0, 0.01f}, {4, 0, 0, 0}},
        {{0, corner0.x + 3.0f * t0, corner0.y + 100.0f * t0, 0.01f}, {4, 0, 0, 0}},
        {{0, corner0.x + 4092.0f * t0, corner0.y + 100.0f * t0, 0.01f}, {4, 0, 0, 0}},
        {{0, corner0.x + 4091.5f * t0, corner0.y + 100.0f * t0, 0.01f}, {4, 0, 0, 0}},
        {{0, 1e6f, 0.0f, 0.01f}, {4, 0, 0, 0}},   // outside every window
        // The ground 10 m below: a sharp sun marks its level's page, a soft one two levels more.
        {{1, groundPixel.x, groundPixel.y, groundPixel.z}, {0, 0, 0, 0}},
        {{1, groundPixel.x, groundPixel.y, groundPixel.z}, {1, 0, 0, 0}},
        {{1, groundPixel.x, groundPixel.y, 1.0f}, {1, 0, 0, 0}},            // the sky
        {{1, farPixel.x, farPixel.y, farPixel.z}, {1, 0, 0, 0}},            // past the reach
        // The drawn page's first texel and a texel of a page not drawn.
        {{2, 3, 5.0f * 128.0f, 9.0f * 128.0f}, {0, 0, 0, 0}},
        {{2, 3, 6.0f * 128.0f + 7.0f, 9.0f * 128.0f + 2.0f}, {0, 0, 0, 0}},
    };
    std::vector<glm::vec4> input(kTableVec4s);
    std::memcpy(input.data(), table.data(), kVsmTableBytes);
    for (int c = 0; c < 4; ++c) input.push_back(inverse[c]);
    input.push_back(glm::vec4(camera, 0.0f));
    for (const Query& q : queries) {
        input.push_back(q.a);
        input.push_back(q.b);
    }
    const test::KernelRun run = test::RunGlslKernel("vsm_functions.comp", kProgram, input, queries.size(),
                                                    uint32_t(queries.size()));
    if (!run.device) GTEST_SKIP() << "no Vulkan device\n" << run.log;
    ASSERT_TRUE(run.compiled) << run.log;
    const std::vector<glm::vec4>& r = run.results;
    ASSERT_EQ(r.size(), queries.size());
    EXPECT_EQ(r[0].x, 0.0f);
    EXPECT_EQ(r[1].x, 1.0f);
    EXPECT_EQ(r[2].x, 1.0f);
    EXPECT_EQ(r[3].x, 0.0f);
    EXPECT_EQ(r[4].x, -1.0f);

    // 10 m away a pixel is 1.6 cm, about level 2's texel; its page key comes back through the
    // request bits into the CPU's wanted set.
    ASSERT_EQ(r[5].x, 1.0f);
    const uint32_t bit = uint32_t(r[5].y);
    EXPECT_EQ(bit / 1024, 2u);
    ASSERT_EQ(r[6].x, 2.0f);
    EXPECT_EQ(uint32_t(r[6].y), bit);
    EXPECT_EQ(uint32_t(r[6].z) / 1024, 4u);
    EXPECT_EQ(r[7].x, 0.0f);
    EXPECT_EQ(r[8].x, 0.0f);
    std::vector<uint32_t> words(kVsmRequestWords, 0);
    words[bit / 32] |= 1u << (bit % 32);
    pages.RecordSlot(0);
    EXPECT_EQ(pages.ReadMarks(0, words.data()), 1u);
    pages.Allocate();
    const float page2 = VsmPageSize(2);
    const uint64_t key = VsmKey(2, int32_t(std::floor(glm::dot(frame.R, ground) / page2)),
                                int32_t(std::floor(glm::dot(frame.U, ground) / page2)));
    EXPECT_GE(pages.PageOf(key), 0) << "the marked page is the ground point's";

    // Page 0 is the first taken: its pool rectangle starts at (0, 0).
    EXPECT_EQ(r[9].x, 0.0f);
    EXPECT_EQ(r[9].y, 0.0f);
    EXPECT_EQ(r[10].x, -1.0f) << "a page not drawn isn't ready";
}

} // namespace
} // namespace kx::vk
