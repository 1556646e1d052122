// The characters' surface slots the Vulkan lit shader reads from the environment data (after the
// ground's cells, an object's slot its index mod 512): dispatched as a compute shader against a
// table the test fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComputeKernel.h"

namespace kx::vk {
namespace {

// Slot 3 holds object 515's surface (515 mod 512 = 3): feet at 0.1 m, 1.8 m tall, wet 0.5, mud
// 0.25, wet line 0.4; points[0].x says whether characters' surfaces are on.
const char* kKernel = R"(#version 450 core
#define VK_SET 0
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Results { vec4 results[]; };
struct FrameValues { vec4 wind0, wind1, ocean0, ocean1; };
FrameValues frame;
vec4 EnvAt(int i) {
    const int surfaces = 25606 + 2 + 16384;
    if (i == 25607) return vec4(1.0, 0.0, points[0].x, 0.0);
    if (i == surfaces + 6) return vec4(516.0, 0.1, 1.8, 1.0);
    if (i == surfaces + 7) return vec4(0.5, 0.0, 0.25, 0.4);
    return vec4(0.0);
}
#define KX_ENVIRONMENT_DATA 1
#define KX_ENV(i) EnvAt(i)
#include "ground.glsl"
void main() {
    const uint objects[4] = uint[4](515u, 3u, 4u, 0xFFFFFFFFu);
    for (int k = 0; k < 4; ++k) {
        vec4 a, b;
        const bool found = CharacterSlot(objects[k], a, b);
        results[2 * k] = vec4(found ? 1.0 : 0.0, a.xyz);
        results[2 * k + 1] = b;
    }
}
)";

TEST(VulkanGroundSurfaces, AnObjectReadsOnlyItsOwnSlotAndOnlyWhileSurfacesAreOn) {
    for (float on : {1.0f, 0.0f}) {
        const test::KernelRun run = test::RunGlslKernel("ground_surfaces.comp", kKernel, {glm::vec4(on)}, 8, 1);
        if (!run.device) GTEST_SKIP() << "no Vulkan device\n" << run.log;
        ASSERT_TRUE(run.compiled) << run.log;
        const std::vector<glm::vec4>& r = run.results;
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(r[0].x, on) << "object 515 owns slot 3";
        if (on > 0.5f) {
            EXPECT_EQ(r[0].y, 1.0f) << "CharacterSurface's a: on, the feet's height, the body's height";
            EXPECT_FLOAT_EQ(r[0].z, 0.1f);
            EXPECT_FLOAT_EQ(r[0].w, 1.8f);
            EXPECT_EQ(r[1], glm::vec4(0.5f, 0.0f, 0.25f, 0.4f)) << "and b: wet, dust, mud, the wet line";
        }
        EXPECT_EQ(r[2].x, 0.0f) << "object 3 shares the slot but not its surface";
        EXPECT_EQ(r[4].x, 0.0f) << "an empty slot";
        EXPECT_EQ(r[6].x, 0.0f) << "an instanced draw has no object of its own";
    }
}

} // namespace
} // namespace kx::vk
