// The lit programs' environment layers run on the GPU by a compute dispatch and read back: their
// edge cases (no ocean, calm and gusty wind, hair roots and tips, a trampled blade, a roof over the
// weather, puddles' limits, the splat blend, the cloud shadow at a low sun).
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "EnvironmentLayers.h"
#include "GlPostFixture.h"
#include "shaders/ShaderTable.h"

namespace kx::gltest {
namespace {

using namespace kx::shadertest;

class GlEnvironmentLayers : public GlPostContext {};

TEST_F(GlEnvironmentLayers, EdgeCasesHoldOnTheGpu) {
    const std::string text = ExpandGlIncludes(EnvironmentLayersKernel(true), 0);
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

    GLuint buffers[2];
    glGenBuffers(2, buffers);
    const glm::vec4 none(0.0f);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof none, &none, GL_STATIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(kLayerResults * sizeof(glm::vec4)), nullptr, GL_STATIC_READ);
    glUseProgram(program);
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<glm::vec4> results(kLayerResults);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(results.size() * sizeof(glm::vec4)), results.data());
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteBuffers(2, buffers);

    ExpectEnvironmentLayers(results);
}

} // namespace
} // namespace kx::gltest
