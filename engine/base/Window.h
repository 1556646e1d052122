#pragma once
// The engine's desktop window (GLFW) and its per-frame keyboard and mouse snapshot.
// Everything here runs on the main thread; GLFW's callbacks run inside PollInput.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

struct GLFWwindow;

namespace kx {

inline constexpr int kWindowKeyCount = 512;   // indexed by GLFW key code
inline constexpr int kWindowButtonCount = 8;  // indexed by GLFW mouse button number

// What replays store of one frame's input: 544 bytes, no padding.
struct InputState {
    std::array<uint8_t, kWindowKeyCount> keys{};
    std::array<uint8_t, kWindowButtonCount> buttons{};
    glm::dvec2 cursor{0.0, 0.0};
    glm::vec2 mouse_delta{0.0f, 0.0f};
};
static_assert(sizeof(InputState) == 544, "InputState is stored by replays byte for byte");

// The game pad as the input map hands it to its pad hook (and replays store it): axes are left
// x, left y, right x, right y, left trigger, right trigger, the triggers resting at -1; the 16th
// button only the input map's virtual pad sets.
struct PadState {
    bool connected = false;
    std::array<bool, 16> buttons{};
    std::array<float, 6> axes{};
};

// One gamepad as GLFW maps it: buttons and axes in GLFW's gamepad order (the triggers rest at
// -1), the mapping's name and the joystick's GUID.
struct GamepadReading {
    std::array<bool, 15> buttons{};
    std::array<float, 6> axes{};
    std::string name;
    std::string guid;
};

// Position and size of a window on the desktop.
struct WindowRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

// One decoded icon image, RGBA8, top row first.
struct IconImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Fills the OpenGL entry points of a window's new context (the renderer's loader): called with
// the window system's procedure lookup and extension test while the context is current; false
// when the context lacks what the caller needs.
using GlContextLoader = std::function<bool(const std::function<void (*(const char* name))()>& lookup,
                                           const std::function<bool(const char* name)>& extensionSupported)>;

class Window {
public:
    Window() = default;
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Opens the window: with a loader, an OpenGL 4.5 core context whose entry points the loader
    // fills; without one (empty), no client API (Vulkan). On false (no window, or the loader
    // refused the context) the caller ends the run with its own message (call Destroy to clean
    // up).
    bool Create(int32_t width, int32_t height, const std::string& title, bool fullscreen,
                bool visible, bool focused, const GlContextLoader& openGl);
    // A run without a window (dedicated server, bot); every call below has a headless branch.
    void InitHeadless(int32_t width, int32_t height);
    // Destroys the window but keeps the window library and its display connection for the next
    // window (a renderer falling back opens another; on a display server that resets when its
    // last client leaves, terminating in between would lose the display).
    void Close();
    void Destroy();

    std::pair<int32_t, int32_t> FramebufferSize() const;
    bool IsFullscreen() const;
    // The dots per inch of the primary display from its size in millimetres; 0 when it reports
    // none (and without a window).
    float DisplayDpi() const;
    void SetFullscreen(bool on);

    bool KeyDown(int key) const;
    bool KeyPressed(int key) const;
    // This frame's press of the key belongs to someone else: KeyPressed answers false until the
    // next poll (KeyDown still holds).
    void ConsumeKeyPress(int key);
    bool MouseDown(int button) const;
    bool MousePressed(int button) const;
    // The key's name in the keyboard layout in use (GLFW's, upper case), while a window is open
    // (drawn with OpenGL or Vulkan alike); empty without one, or when the layout gives the key
    // no name.
    static std::string KeyLayoutName(int key);

    // Once per frame: window events, key and button states, cursor motion and scroll.
    void PollInput();

    // The first of joysticks 0..15 that has a gamepad mapping and gives a state; false when none
    // does, and always without a window of GLFW's (headless runs).
    bool ReadGamepad(GamepadReading& out) const;

    void InjectKey(int key, bool down);
    void InjectMouseButton(int button, bool down);
    void ClearInjectedInput();

    void GetInputState(InputState& out) const;
    void SetInputState(const InputState& in);

    void RequestClose();
    bool ShouldClose() const;
    void SetTitle(const std::string& text);
    void SetMouseCaptured(bool on);
    // Files dropped on the window, handed over inside PollInput (at most kMaxDroppedFiles per
    // drop); an empty function removes the callback. Nothing is dropped on a headless window.
    static constexpr size_t kMaxDroppedFiles = 1024;
    void SetDropCallback(std::function<void(std::vector<std::string>)> callback);
    void SetVsync(bool on);
    void SwapBuffers();

    // --- state (fields in this order) ---
    std::string icon_path;    // game's icon picture (.png, .jpg or .ico); set before Create
    std::string emblem_path;  // the engine's emblem picture; not read by the window
    std::string icon_name;    // what the icon log line names
    std::function<void(bool)> presenter;  // vsync switch of a swapchain that owns presentation
    GLFWwindow* handle = nullptr;
    bool headless = false;
    bool close_requested = false;
    int32_t headless_width = 1280;
    int32_t headless_height = 720;
    std::array<uint8_t, kWindowKeyCount> keys{};
    std::array<uint8_t, kWindowKeyCount> prev_keys{};
    std::array<uint8_t, kWindowButtonCount> buttons{};
    std::array<uint8_t, kWindowButtonCount> prev_buttons{};
    std::array<uint8_t, kWindowKeyCount> key_latch{};
    std::array<uint8_t, kWindowButtonCount> button_latch{};
    glm::dvec2 cursor{0.0, 0.0};
    glm::vec2 mouse_delta{0.0f, 0.0f};
    bool reset_cursor = true;
    bool mouse_captured = false;
    std::array<uint8_t, kWindowKeyCount> injected_keys{};
    std::array<uint8_t, kWindowButtonCount> injected_buttons{};
    glm::vec2 scroll{0.0f, 0.0f};
    glm::vec2 scroll_accum{0.0f, 0.0f};
    glm::vec2 injected_scroll{0.0f, 0.0f};
    glm::vec2 injected_motion{0.0f, 0.0f};
    glm::vec2 last_injected_motion{0.0f, 0.0f};
    WindowRect windowed_rect{100, 100, 1600, 900};

private:
    void SetIcon();
    void DestroyHandle();
};

// --- pieces of window placement and the icon, usable without a display ---

// Shrinks a requested size to fit a work area, keeping the aspect ratio; a size that fits, a
// non-positive request or an empty work area is returned unchanged.
std::pair<int32_t, int32_t> FitToWorkArea(int32_t width, int32_t height, int32_t workWidth,
                                          int32_t workHeight);

// The monitor index (0-based) that a KX_MONITOR value selects among `monitorCount` monitors,
// or -1 when the value leaves placement to the window system. `adapterNames` are the monitors'
// display adapter names where the platform has them (empty strings otherwise).
int ChooseMonitor(const char* envValue, const std::vector<std::string>& adapterNames);

// Top-left corner that centres a window of the given size on a work area (no negative spare).
std::pair<int32_t, int32_t> CentreInWorkArea(const WindowRect& workArea, int32_t width,
                                             int32_t height);

// Index of the monitor whose area contains the point, the last one when several do, or
// `fallback` when none does.
int MonitorContaining(const std::vector<WindowRect>& monitorAreas, int32_t x, int32_t y,
                      int fallback);

// Runs `work` on a thread of its own with a hidden OpenGL 4.5 context that shares the objects
// of `window`'s context, and gives back the wait for it (main thread: it closes that context
// once the work is done and finished on the GPU). Empty, with nothing started, when no such
// context can be made.
std::function<void()> RunOnSharedGlContext(GLFWwindow* window, std::function<void()> work);

// The current OpenGL context's driver string of that name (GL_RENDERER, GL_VERSION, ...); empty
// without a context or when the driver gives none.
std::string CurrentGlString(unsigned name);

// The images of an icon file: the entries of an .ico, or one picture cut to a centred square
// with smaller copies of 16, 32, 48 and 256 pixels. Empty when nothing usable comes out.
std::vector<IconImage> ReadIconImages(const std::string& path);

// Box-filtered copy of an RGBA picture at n x n.
IconImage ScaleIconDown(const IconImage& source, int32_t n);

} // namespace kx
