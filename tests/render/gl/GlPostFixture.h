/*
 * Gives the post-pass tests a shared GL context and short ways to make inputs and read results
 * back. The window and one vertex array live as long as the suite, while textures and framebuffers
 * made through the helpers are recorded and deleted after each test. Derived fixtures call the
 * base SetUp first and stop if it failed, and release their own GL objects before calling the base
 * TearDown. The helpers leave their texture or framebuffer bound, so a test must bind what it
 * needs before drawing.
 */
#pragma once
// A hidden window with an OpenGL context for the post-pass tests, and small texture helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "../../render_data/gl/GlWindowFixture.h"
#include "render_data/GlLoader.h"
#include "render/Shader.h"

namespace kx::gltest {

// The suite's window, a vertex array for full-screen passes, and the test's textures and
// framebuffers, deleted after it.
class GlPostContext : public GlWindowSuite {
protected:
    static void SetUpTestSuite() {
        GlWindowSuite::SetUpTestSuite();
        if (ok_) glGenVertexArrays(1, &vao_);
    }
    static void TearDownTestSuite() {
        if (ok_) glDeleteVertexArrays(1, &vao_);
        // The name is static and outlives the window, so it is cleared to keep a later suite from
        // using a stale one.
        vao_ = 0;
        GlWindowSuite::TearDownTestSuite();
    }
    void SetUp() override {
        GlWindowSuite::SetUp();
        if (HasFatalFailure()) return;
        // glGetError hands out one recorded error per call, so it is repeated until none is left
        // and this test is not blamed for an earlier one's.
        while (glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override {
        if (!ok_) return;
        GlWindowSuite::TearDown();
        for (uint32_t t : textures_) glDeleteTextures(1, &t);
        for (uint32_t f : fbos_) glDeleteFramebuffers(1, &f);
        textures_.clear();
        fbos_.clear();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    // A full-screen program from the embedded sources; fails the test when it does not link.
    static void Link(Shader& shader, const char* fragment, const char* defines = "") {
        ::testing::internal::CaptureStderr();
        const bool ok = LinkGlProgram(shader, "fullscreen.vert", fragment, defines);
        // The capture is ended before the assertion, which may return; a capture left open would
        // break the next one.
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A failure returns from Link only. The calling test goes on unless it checks
        // HasFatalFailure().
        ASSERT_TRUE(ok) << log;
    }

    // A float colour texture (nearest unless `linear`), filled from RGBA floats when given.
    uint32_t Texture(GLenum internalFormat, int w, int h, const std::vector<glm::vec4>& rgba, bool linear = false) {
        return Texture(internalFormat, w, h, &rgba, linear);
    }
    uint32_t Texture(GLenum internalFormat, int w, int h, const std::vector<glm::vec4>* rgba = nullptr,
                     bool linear = false) {
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_2D, t);
        // With no data the storage is allocated but its contents are undefined; otherwise the
        // vector must hold at least w x h texels.
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), w, h, 0, GL_RGBA, GL_FLOAT,
                     rgba ? rgba->data() : nullptr);
        // The default minifying filter expects mipmaps, and with level 0 alone the texture would
        // be incomplete, so a filter without mipmaps is set.
        const GLint f = linear ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textures_.push_back(t);
        return t;
    }
    uint32_t DepthTexture(int w, int h, const std::vector<float>& depth) {
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_2D, t);
        // Depth comparison stays off, so shaders read the plain value; a test that needs a shadow
        // map turns it on itself.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, w, h, 0, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textures_.push_back(t);
        return t;
    }
    uint32_t Framebuffer(uint32_t colour) {
        GLuint f = 0;
        glGenFramebuffers(1, &f);
        glBindFramebuffer(GL_FRAMEBUFFER, f);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        fbos_.push_back(f);
        return f;
    }
    static std::vector<glm::vec4> Read(uint32_t texture, int w, int h, int level = 0) {
        std::vector<glm::vec4> out(static_cast<size_t>(w) * h);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // w and h must be the size of `level` itself, for example 32 x 32 for level 1 of a 64 x 64
        // texture, or the read overruns the vector.
        glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_FLOAT, out.data());
        return out;
    }
    static std::vector<glm::vec4> Filled(int w, int h, glm::vec4 value) {
        return std::vector<glm::vec4>(static_cast<size_t>(w) * h, value);
    }

    static inline uint32_t vao_ = 0;
    std::vector<uint32_t> textures_, fbos_;
};

} // namespace kx::gltest
