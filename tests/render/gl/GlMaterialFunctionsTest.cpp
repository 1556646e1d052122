// The lit shaders' material functions run on the GPU by a compute dispatch and read back: the
// graph library's node rules and its noise against a C++ reference, and the extras' limits (clear
// coat and sheen roughness floors, a grazing parallax view).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "GlPostFixture.h"
#include "MaterialFunctions.h"
#include "shaders/ShaderTable.h"

namespace kx::gltest {
namespace {

using namespace kx::shadertest;

class GlMaterialFunctions : public GlPostContext {};

TEST_F(GlMaterialFunctions, GraphNodeRulesNoiseAndExtrasLimitsHoldOnTheGpu) {
    const std::string text = ExpandGlIncludes(kProgram, 0);
    const GLuint cs = glCreateShader(GL_COMPUTE_SHADER);
    const char* src = text.c_str();
    glShaderSource(cs, 1, &src, nullptr);
    glCompileShader(cs);
    GLint ok = 0;
    glGetShaderiv(cs, GL_COMPILE_STATUS, &ok);
    char log[4096] = {};
    glGetShaderInfoLog(cs, sizeof log, nullptr, log);
    ASSERT_EQ(ok, GL_TRUE) << log;
    const GLuint program = glCreateProgram();
    glAttachShader(program, cs);
    glLinkProgram(program);
    glDeleteShader(cs);
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    ASSERT_EQ(ok, GL_TRUE);

    constexpr int kPoints = 1000;
    const std::vector<glm::vec4> points = Points();
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(points.size() * sizeof(glm::vec4)), points.data(), GL_STATIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr((kPoints + 3) * sizeof(glm::vec4)), nullptr, GL_STATIC_READ);
    glUseProgram(program);
    glDispatchCompute((kPoints + 63) / 64, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<glm::vec4> results(kPoints + 3);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(results.size() * sizeof(glm::vec4)), results.data());
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteBuffers(2, buffers);

    ExpectMaterialFunctions(points, results);
}

} // namespace
} // namespace kx::gltest
