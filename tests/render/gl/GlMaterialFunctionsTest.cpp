// The lit shaders' material functions run on the GPU by a compute dispatch and read back: the
// graph library's node rules and its noise against a C++ reference, and the extras' limits (clear
// coat and sheen roughness floors, a grazing parallax view).
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "ComputeKernel.h"
#include "GlPostFixture.h"
#include "MaterialFunctions.h"

namespace kx::gltest {
namespace {

using namespace kx::shadertest;

class GlMaterialFunctions : public GlPostContext {};

TEST_F(GlMaterialFunctions, GraphNodeRulesNoiseAndExtrasLimitsHoldOnTheGpu) {
    const std::vector<glm::vec4> points = Points();
    std::string log;
    const std::vector<glm::vec4> results = RunGlKernel(kProgram, points, kPoints + 3, (kPoints + 63) / 64, log);
    ASSERT_FALSE(results.empty()) << log;
    ExpectMaterialFunctions(points, results);
}

} // namespace
} // namespace kx::gltest
