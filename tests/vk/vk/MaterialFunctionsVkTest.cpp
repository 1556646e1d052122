// The lit shaders' material functions dispatched as a Vulkan compute shader (glslang to SPIR-V, as
// the renderer compiles them) on a headless context, checked as on OpenGL: the graph library's
// node rules and noise against the C++ reference, and the extras' limits.
#include <gtest/gtest.h>

#include <vector>

#include "../../render/gl/MaterialFunctions.h"
#include "ComputeKernel.h"

namespace kx::vk {
namespace {

using namespace kx::shadertest;

TEST(VulkanMaterialFunctions, GraphNodeRulesNoiseAndExtrasLimitsHoldOnTheGpu) {
    const std::vector<glm::vec4> points = Points();
    const test::KernelRun run =
        test::RunGlslKernel("material_functions.comp", kProgram, points, size_t(kPoints + 3), (kPoints + 63) / 64);
    if (!run.device) GTEST_SKIP() << "no Vulkan device\n" << run.log;
    ASSERT_TRUE(run.compiled) << run.log;
    ExpectMaterialFunctions(points, run.results);
}

} // namespace
} // namespace kx::vk
