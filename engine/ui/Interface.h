#pragma once
// The interface library's context (Dear ImGui) and its back ends: the one the menus, overlays
// and the scripts' interface draw into. Headless runs only build the font atlas; OpenGL runs
// take the window's input through the GLFW back end and draw with the OpenGL 3 back end; Vulkan
// runs take the input the same way and leave the drawing to the Vulkan renderer's own pass.
// Main thread only.
struct GLFWwindow;

namespace kx::ui {

enum class InterfaceBackend { Headless, OpenGl, Vulkan };

// Creates the context (no ini file, keyboard and gamepad navigation, dark colours, rounded
// windows and frames) and starts the back ends. False (logged, nothing left made) when the
// library or a back end can't start; the run goes on without an interface.
bool StartInterface(InterfaceBackend backend, GLFWwindow* window);
// What a headset's controllers give the next interface frame, over what the back ends read:
// the panel's display (scale 1), the pointer or none, its left button, and gamepad navigation
// with analog values (0 when not pressed).
struct VrInterfaceInput {
    float width = 1280.0f, height = 720.0f;
    bool pointer = false;
    float x = 0.0f, y = 0.0f;
    bool button = false;
    float up = 0.0f, down = 0.0f, left = 0.0f, right = 0.0f;
    bool activate = false, cancel = false;
};
// Applied once, by the next BeginInterfaceFrame; the pending one (null for none).
void SetVrInterfaceInput(const VrInterfaceInput& input);
const VrInterfaceInput* PendingVrInterfaceInput();

// Whether a context exists.
bool InterfaceStarted();
// Starts an interface frame: a headless run gives the display size and frame time itself, the
// others ask their back ends. Does nothing without a context.
void BeginInterfaceFrame(float dt, int width, int height);
// The display's size in interface units inside a frame; false outside one (or without a context).
bool InterfaceDisplaySize(float& width, float& height);
// Whether the mouse is the interface's this frame: over one of its windows (as the last frame
// left them), or pressed there and still held. False without a context.
bool InterfaceWantsMouse();
// Whether a text field is being typed into (as the last frame left it). False without a context.
bool InterfaceTakesText();
// Keyboard navigation of the interface's widgets on or off (the model viewer's keys are its own).
void SetInterfaceKeyboardNavigation(bool on);
// Ends the frame without drawing anything (a level switch ends the frame early).
void AbandonInterfaceFrame();
// Ends the frame and builds its draw lists; a clean frame keeps none, so nothing of the
// interface reaches the picture.
void FinishInterfaceFrame(bool clean);
// Draws the finished frame's lists into the current framebuffer (OpenGL).
void DrawInterfaceOpenGl();
// Whether the last finished frame has anything to draw.
bool InterfaceHasDrawing();
// Stops the back ends and destroys the context; the window's own input callbacks are back.
void ShutdownInterface();

} // namespace kx::ui
