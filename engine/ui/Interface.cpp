#include "ui/Interface.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>

#include "core/Log.h"

namespace kx::ui {

namespace {

// The back ends the run started, to stop the same ones again. The library keeps its context
// for the process; this follows it.
struct Started {
    bool glfw = false;
    bool opengl = false;
    bool headless = false;
} g_started;

void StyleTheContext() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
}

} // namespace

bool StartInterface(InterfaceBackend backend, GLFWwindow* window) {
    if (ImGui::GetCurrentContext()) return true;
    if (!IMGUI_CHECKVERSION()) {
        Log("error", "Interface: the interface library's build doesn't match its headers: no interface");
        return false;
    }
    ImGui::CreateContext();
    StyleTheContext();
    g_started = Started{};
    bool ok = true;
    switch (backend) {
        case InterfaceBackend::Headless: {
            // No keyboard reaches a headless run; navigation still wants every key named.
            ImGuiIO& io = ImGui::GetIO();
            for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
            g_started.headless = true;
            break;
        }
        case InterfaceBackend::OpenGl:
            ok = window && ImGui_ImplGlfw_InitForOpenGL(window, true);
            g_started.glfw = ok;
            ok = ok && ImGui_ImplOpenGL3_Init("#version 450");
            g_started.opengl = ok;
            break;
        case InterfaceBackend::Vulkan: {
            ok = window && ImGui_ImplGlfw_InitForVulkan(window, true);
            g_started.glfw = ok;
            // No renderer back end builds the font atlas on Vulkan (the renderer's own interface
            // pass reads it), and a frame can't begin without one.
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            if (ok) ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
            break;
        }
    }
    if (!ok) {
        Log("error", "Interface: its back ends didn't start: no interface");
        ShutdownInterface();
    }
    return ok;
}

bool InterfaceStarted() { return ImGui::GetCurrentContext() != nullptr; }

void BeginInterfaceFrame(float dt, int width, int height) {
    if (!ImGui::GetCurrentContext()) return;
    if (g_started.headless) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(std::max(width, 0)), static_cast<float>(std::max(height, 0)));
        io.DeltaTime = std::max(1e-4f, dt);
    } else {
        if (g_started.opengl) ImGui_ImplOpenGL3_NewFrame();
        if (g_started.glfw) ImGui_ImplGlfw_NewFrame();
        // GLFW's clock measures the step; it must never be zero.
        ImGuiIO& io = ImGui::GetIO();
        if (!(io.DeltaTime > 0.0f)) io.DeltaTime = std::max(1e-4f, dt);
    }
    ImGui::NewFrame();
}

void AbandonInterfaceFrame() {
    if (ImGui::GetCurrentContext() && ImGui::GetCurrentContext()->WithinFrameScope) ImGui::EndFrame();
}

void FinishInterfaceFrame(bool clean) {
    if (!ImGui::GetCurrentContext() || !ImGui::GetCurrentContext()->WithinFrameScope) return;
    ImGui::Render();
    if (clean) {
        ImDrawData* data = ImGui::GetDrawData();
        data->CmdListsCount = 0;
        data->TotalVtxCount = 0;
        data->TotalIdxCount = 0;
    }
}

bool InterfaceHasDrawing() {
    if (!ImGui::GetCurrentContext()) return false;
    const ImDrawData* data = ImGui::GetDrawData();
    return data && data->Valid && data->CmdListsCount > 0;
}

void DrawInterfaceOpenGl() {
    if (!g_started.opengl || !InterfaceHasDrawing()) return;
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void ShutdownInterface() {
    if (!ImGui::GetCurrentContext()) return;
    if (g_started.opengl) ImGui_ImplOpenGL3_Shutdown();
    if (g_started.glfw) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    g_started = Started{};
}

} // namespace kx::ui
