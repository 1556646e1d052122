#pragma once
// One hidden window (64 x 64 unless a suite asks for another size) with its OpenGL context for a
// whole suite, as in a run. Each test starts with the OpenGL renderer marked active and must
// leave no OpenGL error behind.
#include <gtest/gtest.h>

#include <string>

#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"

namespace kx::gltest {

template <int Width = 64, int Height = 64>
class GlWindowSuiteOf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = new Window();
        ::testing::internal::CaptureStderr();
        ok_ = window_->Create(Width, Height, "Quillmoor test", false, false, false, kx::LoadGlContext);
        log_ = ::testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        GlRendererActive = false;
        ForgetMeshGpuPool();   // the next suite's context starts its own shared mesh buffers
        window_->Destroy();
        delete window_;
        window_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << log_;
        GlRendererActive = true;
        HeadlessRun = false;
    }
    void TearDown() override {
        if (ok_) {
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
    }

    static inline Window* window_ = nullptr;
    static inline bool ok_ = false;
    static inline std::string log_;
};

class GlWindowSuite : public GlWindowSuiteOf<> {};

} // namespace kx::gltest
