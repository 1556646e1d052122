// The lit programs' environment layers run on the GPU by a compute dispatch and read back: their
// edge cases (no ocean, calm and gusty wind, hair roots and tips, a trampled blade, a roof over the
// weather, puddles' limits, the splat blend, the cloud shadow at a low sun).
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "ComputeKernel.h"
#include "EnvironmentLayers.h"
#include "GlPostFixture.h"

namespace kx::gltest {
namespace {

using namespace kx::shadertest;

class GlEnvironmentLayers : public GlPostContext {};

TEST_F(GlEnvironmentLayers, EdgeCasesHoldOnTheGpu) {
    std::string log;
    const std::vector<glm::vec4> results =
        RunGlKernel(EnvironmentLayersKernel(true), std::vector<glm::vec4>(1, glm::vec4(0.0f)), kLayerResults, 1, log);
    ASSERT_FALSE(results.empty()) << log;
    ExpectEnvironmentLayers(results);
}

} // namespace
} // namespace kx::gltest
