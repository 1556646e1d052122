#pragma once
// A compute kernel run once on the test's OpenGL context: its GLSL (includes expanded), one storage
// buffer of vec4 inputs at binding 0 and one of vec4 results at binding 1, dispatched as the caller
// says and read back; for the tests that check shader functions on the GPU.
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "render_data/GlLoader.h"
#include "shaders/ShaderTable.h"

namespace kx::gltest {

// The kernel's program (includes expanded), or 0 when it doesn't compile or link (log says why).
inline GLuint LinkGlKernel(const std::string& glsl, std::string& log) {
    const std::string text = ExpandGlIncludes(glsl, 0);
    const GLuint cs = glCreateShader(GL_COMPUTE_SHADER);
    const char* src = text.c_str();
    glShaderSource(cs, 1, &src, nullptr);
    glCompileShader(cs);
    GLint ok = 0;
    glGetShaderiv(cs, GL_COMPILE_STATUS, &ok);
    char info[4096] = {};
    glGetShaderInfoLog(cs, sizeof info, nullptr, info);
    log = info;
    const GLuint program = glCreateProgram();
    glAttachShader(program, cs);
    glLinkProgram(program);
    glDeleteShader(cs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (ok != GL_TRUE || linked != GL_TRUE) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// The results, or none when the kernel doesn't compile or link (log says why).
inline std::vector<glm::vec4> RunGlKernel(const std::string& glsl, const std::vector<glm::vec4>& points,
                                          size_t outputs, unsigned groups, std::string& log) {
    const GLuint program = LinkGlKernel(glsl, log);
    if (!program) return {};
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(points.size() * sizeof(glm::vec4)), points.data(), GL_STATIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(outputs * sizeof(glm::vec4)), nullptr, GL_STATIC_READ);
    glUseProgram(program);
    glDispatchCompute(groups, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<glm::vec4> results(outputs);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(results.size() * sizeof(glm::vec4)), results.data());
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteBuffers(2, buffers);
    return results;
}

} // namespace kx::gltest
