// The lit shaders' environment layers dispatched as a Vulkan compute shader (glslang to SPIR-V, as
// the renderer compiles them) on a headless context, checked on their edge cases as on OpenGL
// (the cloud shadow, which needs its noise image, is the OpenGL run's).
#include <gtest/gtest.h>

#include <vector>

#include "../../render/gl/EnvironmentLayers.h"
#include "ComputeKernel.h"

namespace kx::vk {
namespace {

using namespace kx::shadertest;

TEST(VulkanEnvironmentLayers, EdgeCasesHoldOnTheGpu) {
    const test::KernelRun run = test::RunGlslKernel("environment_layers.comp", EnvironmentLayersKernel(false),
                                                    std::vector<glm::vec4>(1, glm::vec4(0.0f)), kLayerResults, 1);
    if (!run.device) GTEST_SKIP() << "no Vulkan device\n" << run.log;
    ASSERT_TRUE(run.compiled) << run.log;
    ExpectEnvironmentLayers(run.results);
}

} // namespace
} // namespace kx::vk
