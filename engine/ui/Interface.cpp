/*
 * Runs the Dear ImGui context through its life: started for one back end, taken through frames,
 * read out for drawing and shut down. StartInterface notes in g_started which back ends came up,
 * and later calls branch on those flags instead of being told the mode again. BeginInterfaceFrame
 * layers device, headset, simulated and replayed input in that order, then FinishInterfaceFrame or
 * AbandonInterfaceFrame closes the frame. Finished draw data goes to the screen through
 * DrawInterfaceOpenGl, or out as plain arrays through CollectInterfaceDrawing. Without a context
 * the frame calls do nothing or return false.
 */
#include "ui/Interface.h"

#include "ui/ImGuiCompat.h"
#include "ui/InterfaceDrawing.h"
#include "ui/InterfaceEvents.h"
#include "ui/SimulatedInput.h"
#include "ui/UiFonts.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <optional>
#include <cstdint>

#include "base/Log.h"

namespace kx::ui {

namespace {

// The back ends the run started, to stop the same ones again. The library keeps its context
// for the process; this follows it.
struct Started {
    // Set as soon as its back end is up, before the next one is tried, so a start that fails
    // halfway stops just what began.
    bool glfw = false;
    bool opengl = false;
    bool opengl_objects = false;   // made ahead of the first frame (MakeOpenGlDeviceObjects)
    bool headless = false;
    GLFWwindow* window = nullptr;   // the one the GLFW back end reads
} g_started;

#if IMGUI_VERSION_NUM < 18700
// This release reads keys as held states: a key pressed and let go between two frames (a slow
// frame, a driven run) would never reach a widget. Its release waits for the next frame, which
// sees the key down once. Later releases queue the events themselves.
struct QuickKeys {
    std::array<bool, 512> pressed{};          // since the last frame began
    // The key was let go before a frame saw its press; KeysDown is held true for it until one has.
    std::array<bool, 512> release_waits{};
    std::array<bool, 512> seen{};             // a frame saw it down: it goes up before the next
} g_quick_keys;

// The library reads modifiers from fields of their own, so they are worked out again whenever
// KeysDown is changed by hand here. Either the left or the right key is enough.
void UpdateModifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

// A quick tap traced: the press sets pressed, the release finds it still set and puts the key back
// down, NewFrame sees it down, MarkQuickKeysSeen moves it to seen, and the next ReleaseQuickKeys
// puts it up. A key held across a frame start has had pressed cleared, so its release goes
// straight through.
void LatchQuickKeys(GLFWwindow* window, int key, int scancode, int action, int mods) {
    ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
    // GLFW reports keys it can't name as -1, which must not become an array index.
    if (key < 0 || key >= static_cast<int>(g_quick_keys.pressed.size())) return;
    const size_t k = static_cast<size_t>(key);
    if (action == GLFW_PRESS) g_quick_keys.pressed[k] = true;
    if (action == GLFW_RELEASE && g_quick_keys.pressed[k]) {
        ImGuiIO& io = ImGui::GetIO();
        // The library's callback above has just put the key up; this undoes that until a frame has
        // begun.
        io.KeysDown[k] = true;
        g_quick_keys.release_waits[k] = true;
        UpdateModifiers(io);
    }
}

// Must run after the GLFW back end has installed its callbacks. The other way round, that back end
// would keep LatchQuickKeys as the previous callback and the two would call each other without
// end.
void InstallQuickKeys(GLFWwindow* window) { glfwSetKeyCallback(window, &LatchQuickKeys); }

// Before a frame begins: the quick keys the last frame saw down go up (never inside a frame,
// whose modifier state must hold still).
void ReleaseQuickKeys() {
    ImGuiIO& io = ImGui::GetIO();
    bool changed = false;
    for (size_t k = 0; k < g_quick_keys.seen.size(); ++k) {
        if (!g_quick_keys.seen[k]) continue;
        g_quick_keys.seen[k] = false;
        io.KeysDown[k] = false;
        changed = true;
    }
    // Skipped when no key went up, which leaves the modifiers as the key callback set them.
    if (changed) UpdateModifiers(io);
}

// After a frame began: it saw the waiting keys down, and new presses count from here.
void MarkQuickKeysSeen() {
    for (size_t k = 0; k < g_quick_keys.pressed.size(); ++k) {
        g_quick_keys.pressed[k] = false;
        // A waiting key was down in the NewFrame just made, so it may go up before the next one.
        if (g_quick_keys.release_waits[k]) g_quick_keys.seen[k] = true;
        g_quick_keys.release_waits[k] = false;
    }
}
#else
void InstallQuickKeys(GLFWwindow*) {}
void ReleaseQuickKeys() {}
void MarkQuickKeysSeen() {}
#endif

void StyleTheContext() {
    ImGuiIO& io = ImGui::GetIO();
    // A null name stops the library from loading or saving window positions in a file.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
}

} // namespace

bool StartInterface(InterfaceBackend backend, GLFWwindow* window) {
    // An existing context counts as success, whichever back end or window is asked for now.
    if (ImGui::GetCurrentContext()) return true;
    if (!IMGUI_CHECKVERSION()) {
        Log(LogLevel::Error, "Interface: the interface library's build doesn't match its headers: no interface");
        return false;
    }
    ImGui::CreateContext();
    StyleTheContext();
    // Cleared before the back ends start, because ShutdownInterface reads these flags when a start
    // fails.
    g_started = Started{};
    bool ok = true;
    switch (backend) {
        case InterfaceBackend::Headless: {
            // No keyboard reaches a headless run; navigation still wants every key named.
            ImGuiIO& io = ImGui::GetIO();
            compat::MapKeysToThemselves();
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            // Asking for the pixels is what builds the atlas, and NewFrame needs a built one. The
            // pointer and size aren't used here.
            io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
            io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(kInterfaceFontTexture)));
            g_started.headless = true;
            break;
        }
        case InterfaceBackend::OpenGl:
            // A null window fails the start before GLFW is touched. The true lets the back end
            // install its own window callbacks.
            ok = window && ImGui_ImplGlfw_InitForOpenGL(window, true);
            g_started.glfw = ok;
            g_started.window = ok ? window : nullptr;
            if (ok) InstallQuickKeys(window);
            // If this fails, glfw stays set and opengl doesn't, so the shutdown below stops GLFW
            // alone. The string becomes the version line of the back end's shaders.
            ok = ok && ImGui_ImplOpenGL3_Init("#version 450");
            g_started.opengl = ok;
            break;
        case InterfaceBackend::Vulkan: {
            ok = window && ImGui_ImplGlfw_InitForVulkan(window, true);
            g_started.glfw = ok;
            g_started.window = ok ? window : nullptr;
            if (ok) InstallQuickKeys(window);
            // No renderer back end builds the font atlas on Vulkan (the renderer's own interface
            // pass reads it), and a frame can't begin without one.
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            if (ok) {
                ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
                // The library puts this id on its font draws. CollectInterfaceDrawing passes it on
                // as the command's texture, where the renderer can tell the atlas by it.
                ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(kInterfaceFontTexture)));
            }
            break;
        }
    }
    if (!ok) {
        Log(LogLevel::Error, "Interface: its back ends didn't start: no interface");
        // Takes down the context too, so InterfaceStarted is false afterwards and a later
        // StartInterface begins afresh.
        ShutdownInterface();
    }
    return ok;
}

namespace {

// Holds one frame's headset input: a second set before the frame replaces the first, and
// BeginInterfaceFrame empties it.
std::optional<VrInterfaceInput> g_vrInput;

// A dead zone at half travel: 0.4 gives 0, while 0.8 stays 0.8 and keeps its analog strength.
// Exactly 0.5 is still not pressed.
float Pressed(float value) { return value > 0.5f ? std::max(0.0f, value) : 0.0f; }

void ApplyVrInput(const VrInterfaceInput& in) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(in.width, in.height);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    // Without a pointer the mouse goes to -FLT_MAX, the library's mark for no mouse, so no widget
    // stays hovered. The button below is let go along with it.
    io.MousePos = in.pointer ? ImVec2(in.x, in.y) : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = in.pointer && in.button;
    // The library ignores gamepad navigation values unless this flag says that a gamepad is there.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.NavInputs[ImGuiNavInput_LStickUp] = Pressed(in.up);
    io.NavInputs[ImGuiNavInput_LStickDown] = Pressed(in.down);
    io.NavInputs[ImGuiNavInput_LStickLeft] = Pressed(in.left);
    io.NavInputs[ImGuiNavInput_LStickRight] = Pressed(in.right);
    io.NavInputs[ImGuiNavInput_Activate] = in.activate ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_Cancel] = in.cancel ? 1.0f : 0.0f;
}

} // namespace

void SetVrInterfaceInput(const VrInterfaceInput& input) { g_vrInput = input; }

// The pointer is into g_vrInput and holds until the next BeginInterfaceFrame resets it.
const VrInterfaceInput* PendingVrInterfaceInput() { return g_vrInput ? &*g_vrInput : nullptr; }

bool InterfaceStarted() { return ImGui::GetCurrentContext() != nullptr; }

// The order matters: waiting releases first, then the back ends' reading of the devices, then the
// layers that override it, and NewFrame last, since it works from whatever the io holds at that
// moment.
void BeginInterfaceFrame(float dt, int width, int height) {
    if (!ImGui::GetCurrentContext()) return;
    detail::ReleaseTappedInput();
    if (g_started.glfw) ReleaseQuickKeys();
    if (g_started.headless) {
        ImGuiIO& io = ImGui::GetIO();
        // A negative size becomes 0, and the time step is at least 0.0001 s because the library
        // requires one above zero.
        io.DisplaySize = ImVec2(static_cast<float>(std::max(width, 0)), static_cast<float>(std::max(height, 0)));
        io.DeltaTime = std::max(1e-4f, dt);
    } else {
        if (g_started.opengl) ImGui_ImplOpenGL3_NewFrame();
        if (g_started.glfw) ImGui_ImplGlfw_NewFrame();
        // GLFW's clock measures the step; it must never be zero.
        ImGuiIO& io = ImGui::GetIO();
        // Written as a negated comparison so that a NaN step is replaced as well as a zero or
        // negative one.
        if (!(io.DeltaTime > 0.0f)) io.DeltaTime = std::max(1e-4f, dt);
    }
    // Comes after the back ends because the GLFW one writes the window's size and the mouse into
    // the same fields.
    if (g_vrInput) ApplyVrInput(*g_vrInput);
    g_vrInput.reset();
    // What scripts simulate stays over what the back ends just read of the devices.
    detail::ReapplySimulatedInput(!g_started.headless,
                                  g_started.window && glfwGetWindowAttrib(g_started.window, GLFW_FOCUSED) != 0);
    compat::ActivateWithEnter();
    // Has to be the last step before NewFrame: what it notes is then what the frame gets, headset
    // and simulated mouse and keys included, and played-back events replace the lot.
    detail::ApplyAndNoteInterfaceEvents();
    ImGui::NewFrame();
    // Only after NewFrame has read the keys may the waiting ones count as seen.
    if (g_started.glfw) MarkQuickKeysSeen();
}

bool InterfaceDisplaySize(float& width, float& height) {
    width = height = 0.0f;
    // WithinFrameScope comes from the library's internal header. It is true between NewFrame and
    // the end of the frame.
    if (!ImGui::GetCurrentContext() || !ImGui::GetCurrentContext()->WithinFrameScope) return false;
    width = ImGui::GetIO().DisplaySize.x;
    height = ImGui::GetIO().DisplaySize.y;
    return true;
}

bool InterfaceWantsMouse() { return ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureMouse; }

bool InterfaceTakesText() { return ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput; }

void SetInterfaceKeyboardNavigation(bool on) {
    if (!ImGui::GetCurrentContext()) return;
    ImGuiIO& io = ImGui::GetIO();
    if (on) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
}

void AbandonInterfaceFrame() {
    // EndFrame without Render leaves no valid draw data, since NewFrame had already invalidated
    // the previous frame's.
    if (ImGui::GetCurrentContext() && ImGui::GetCurrentContext()->WithinFrameScope) ImGui::EndFrame();
}

void FinishInterfaceFrame(bool clean) {
    if (!ImGui::GetCurrentContext() || !ImGui::GetCurrentContext()->WithinFrameScope) return;
    // Render ends the frame itself, so no EndFrame is needed before it.
    ImGui::Render();
    if (clean) {
        ImDrawData* data = ImGui::GetDrawData();
        // With the list count at 0, InterfaceHasDrawing answers false and both drawing paths skip
        // the frame. The widgets have still run and kept their state.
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

// Flattens the library's draw lists into one vertex and one index array. The arrays are emptied
// first, even when there is nothing to draw, and keep their memory for the next frame.
bool CollectInterfaceDrawing(InterfaceDrawing& out) {
    out.vertices.clear();
    out.indices.clear();
    out.commands.clear();
    if (!InterfaceHasDrawing()) return false;
    const ImDrawData* data = ImGui::GetDrawData();
    out.display_pos[0] = data->DisplayPos.x;
    out.display_pos[1] = data->DisplayPos.y;
    out.display_size[0] = data->DisplaySize.x;
    out.display_size[1] = data->DisplaySize.y;
    out.scale[0] = data->FramebufferScale.x;
    out.scale[1] = data->FramebufferScale.y;
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &out.font_width, &out.font_height);
    // Points into the library's atlas, so it holds only until the atlas is rebuilt or the context
    // destroyed.
    out.font_pixels = pixels;
    out.vertices.reserve(size_t(data->TotalVtxCount));
    out.indices.reserve(size_t(data->TotalIdxCount));
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        // Where this list starts in the joined arrays. If earlier lists held 100 vertices and 150
        // indices, a command with IdxOffset 6 and VtxOffset 0 gets first_index 156 and
        // vertex_offset 100.
        const int32_t firstVertex = int32_t(out.vertices.size());
        const uint32_t firstIndex = uint32_t(out.indices.size());
        for (const ImDrawVert& v : list->VtxBuffer) out.vertices.push_back({v.pos.x, v.pos.y, v.uv.x, v.uv.y, v.col});
        // Indices are widened but not shifted; each command's vertex_offset does that at draw
        // time.
        for (const ImDrawIdx i : list->IdxBuffer) out.indices.push_back(uint32_t(i));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Callbacks are the OpenGL back end's business; nothing on this path installs one.
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            InterfaceCommand c;
            // From interface units to framebuffer pixels. With the display at 0,0 and scale 2, a
            // clip of 10, 20, 110, 70 becomes 20, 40, 220, 140.
            c.clip[0] = (cmd.ClipRect.x - data->DisplayPos.x) * data->FramebufferScale.x;
            c.clip[1] = (cmd.ClipRect.y - data->DisplayPos.y) * data->FramebufferScale.y;
            c.clip[2] = (cmd.ClipRect.z - data->DisplayPos.x) * data->FramebufferScale.x;
            c.clip[3] = (cmd.ClipRect.w - data->DisplayPos.y) * data->FramebufferScale.y;
            c.first_index = firstIndex + cmd.IdxOffset;
            c.index_count = cmd.ElemCount;
            c.vertex_offset = firstVertex + int32_t(cmd.VtxOffset);
            c.texture = uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId));
            out.commands.push_back(c);
        }
    }
    return !out.commands.empty();
}

void DestroyFontTextureOpenGl() {
    if (g_started.opengl) ImGui_ImplOpenGL3_DestroyFontsTexture();
}

bool CreateFontTextureOpenGl() { return g_started.opengl && ImGui_ImplOpenGL3_CreateFontsTexture(); }

void MakeOpenGlDeviceObjects() {
    if (!g_started.opengl || g_started.opengl_objects) return;
    // The flag stays false when creation fails, so a later call tries again.
    g_started.opengl_objects = ImGui_ImplOpenGL3_CreateDeviceObjects();
}

void ShutdownInterface() {
    if (!ImGui::GetCurrentContext()) return;
    // Both back ends stop before the context goes, because their shutdown still uses its io.
    if (g_started.opengl) ImGui_ImplOpenGL3_Shutdown();
    if (g_started.glfw) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    g_started = Started{};
    detail::ResetSimulatedInput();
}

} // namespace kx::ui
