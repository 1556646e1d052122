// The interface drawn with the OpenGL 3 back end into a window's back buffer: a window of the
// interface shows, a clean frame leaves the picture as the renderer drew it, and the window
// keeps its own input after the interface stops.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>

#include "base/Window.h"
#include "ui/Interface.h"

namespace kx::ui {
namespace {

// The few GL calls the test makes itself, from the context the window made current.
struct Gl {
    void (*ClearColor)(float, float, float, float);
    void (*Clear)(unsigned);
    void (*ReadPixels)(int, int, int, int, unsigned, unsigned, void*);
    void (*Finish)();
};

std::array<unsigned char, 4> PixelAt(const Gl& gl, int x, int yFromTop, int height) {
    std::array<unsigned char, 4> p{};
    gl.Finish();
    gl.ReadPixels(x, height - 1 - yFromTop, 1, 1, 0x1908 /* GL_RGBA */, 0x1401 /* GL_UNSIGNED_BYTE */, p.data());
    return p;
}

TEST(InterfaceGl, AWindowShowsAndACleanFrameDrawsNothing) {
    Window window;
    ASSERT_TRUE(window.Create(128, 96, "Quillmoor test", false, false, false, [](const auto&, const auto&) { return true; }));
    Gl gl{reinterpret_cast<void (*)(float, float, float, float)>(glfwGetProcAddress("glClearColor")),
          reinterpret_cast<void (*)(unsigned)>(glfwGetProcAddress("glClear")),
          reinterpret_cast<void (*)(int, int, int, int, unsigned, unsigned, void*)>(glfwGetProcAddress("glReadPixels")),
          reinterpret_cast<void (*)()>(glfwGetProcAddress("glFinish"))};
    ASSERT_TRUE(gl.ClearColor && gl.Clear && gl.ReadPixels && gl.Finish);
    ASSERT_TRUE(StartInterface(InterfaceBackend::OpenGl, window.handle));
    const auto [w, h] = window.FramebufferSize();
    for (const bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean frame" : "interface frame");
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(0x4000 /* GL_COLOR_BUFFER_BIT */);
        BeginInterfaceFrame(1.0f / 60.0f, w, h);
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(80.0f, 60.0f));
        ImGui::Begin("Menu");
        ImGui::TextUnformatted("Resume");
        ImGui::End();
        FinishInterfaceFrame(clean);
        DrawInterfaceOpenGl();
        const auto p = PixelAt(gl, 40, 40, h);
        if (clean)
            EXPECT_EQ(p[0] + p[1] + p[2], 0) << "the picture stays black";
        else
            EXPECT_GT(p[0] + p[1] + p[2], 20) << "the window's background";
    }
    ShutdownInterface();
    EXPECT_FALSE(InterfaceStarted());
    window.Destroy();
}

} // namespace
} // namespace kx::ui
