// The window on a display: an OpenGL 4.5 core context handed to the caller's loader, X events
// reaching the per-frame snapshot, cursor capture, and the headless branch.
#include "base/Window.h"

#include <gtest/gtest.h>

#include <string>

#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// GLFW's native access for X11 (its header also wants the XRandR headers).
extern "C" Display* glfwGetX11Display(void);
extern "C" XID glfwGetX11Window(GLFWwindow* window);

namespace {

using kx::InputState;

// What a renderer's loader takes from the window: the entry points this test draws with, looked
// up while the new context is current.
struct TestLoader {
    // These start out as zero, false and null, so a loader that was never called cannot pass for
    // one that worked.
    int calls = 0;
    bool context_current = false;
    bool core_extension_known = false;
    PFNGLGETINTEGERVPROC getIntegerv = nullptr;
    PFNGLVIEWPORTPROC viewport = nullptr;
    PFNGLCLEARCOLORPROC clearColor = nullptr;
    PFNGLCLEARPROC clear = nullptr;
    PFNGLREADPIXELSPROC readPixels = nullptr;
    PFNGLGETERRORPROC getError = nullptr;

    // The callback keeps a pointer to this object, which therefore must stay alive and in place
    // while the window may call it. It returns true when all six lookups gave a pointer; a false
    // result makes Create fail.
    kx::GlContextLoader Loader() {
        return [this](const auto& lookup, const auto& extensionSupported) {
            ++calls;
            // Recorded here, inside the callback, because a check after Create would not show that
            // the context was already current during the lookups.
            context_current = glfwGetCurrentContext() != nullptr;
            core_extension_known = extensionSupported("GL_ARB_texture_storage");
            getIntegerv = reinterpret_cast<PFNGLGETINTEGERVPROC>(lookup("glGetIntegerv"));
            viewport = reinterpret_cast<PFNGLVIEWPORTPROC>(lookup("glViewport"));
            clearColor = reinterpret_cast<PFNGLCLEARCOLORPROC>(lookup("glClearColor"));
            clear = reinterpret_cast<PFNGLCLEARPROC>(lookup("glClear"));
            readPixels = reinterpret_cast<PFNGLREADPIXELSPROC>(lookup("glReadPixels"));
            getError = reinterpret_cast<PFNGLGETERRORPROC>(lookup("glGetError"));
            return getIntegerv && viewport && clearColor && clear && readPixels && getError;
        };
    }
};

class GlWindow : public testing::Test {
protected:
    // The log is captured around Create alone and kept for the tests. The capture ends before the
    // assertion, so a failed Create does not leave stderr redirected for the next test.
    void SetUp() override {
        testing::internal::CaptureStderr();
        const bool ok = window.Create(320, 240, "Quillmoor test", false, false, false, gl.Loader());
        log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
    }
    void TearDown() override { window.Destroy(); }

    // Sends a synthetic X event to the window and waits until the server has queued it.
    void SendKey(KeySym sym, bool press) {
        // Uses GLFW's own connection to the X server, so that the XSync below covers the events
        // its next poll will read.
        Display* display = glfwGetX11Display();
        XEvent event{};
        // The key event is a member of the XEvent union, so filling it in fills the event that is
        // sent.
        XKeyEvent& key = event.xkey;
        key.type = press ? KeyPress : KeyRelease;
        key.display = display;
        // GLFW matches incoming events to its windows by this id.
        key.window = glfwGetX11Window(window.handle);
        key.root = DefaultRootWindow(display);
        key.time = CurrentTime;
        key.same_screen = True;
        // X events carry the keycode of a physical key, so the symbol is translated through the
        // keyboard map of the display.
        key.keycode = XKeysymToKeycode(display, sym);
        XSendEvent(display, key.window, True, press ? KeyPressMask : KeyReleaseMask, &event);
        // The round trip makes the server handle the request first. False keeps the queued events;
        // True would throw away the one just sent.
        XSync(display, False);
    }
    void SendButton(unsigned button, bool press) {
        Display* display = glfwGetX11Display();
        XEvent event{};
        XButtonEvent& b = event.xbutton;
        b.type = press ? ButtonPress : ButtonRelease;
        b.display = display;
        b.window = glfwGetX11Window(window.handle);
        b.root = DefaultRootWindow(display);
        b.same_screen = True;
        // X numbers buttons from 1 and reports the wheel as buttons too, so this also serves for
        // scrolling.
        b.button = button;
        XSendEvent(display, b.window, True, press ? ButtonPressMask : ButtonReleaseMask, &event);
        XSync(display, False);
    }

    // Declared before the window and therefore destroyed after it, since the loader given to
    // Create points into this object.
    TestLoader gl;
    kx::Window window;
    std::string log;
};

TEST_F(GlWindow, HandsTheCallersLoaderACurrentOpenGl45CoreContext) {
    ASSERT_NE(window.handle, nullptr);
    EXPECT_EQ(window.FramebufferSize(), std::make_pair(320, 240));
    EXPECT_FALSE(window.IsFullscreen());
    EXPECT_EQ(gl.calls, 1);
    EXPECT_TRUE(gl.context_current);
    EXPECT_TRUE(gl.core_extension_known);

    GLint major = 0, minor = 0, profile = 0;
    gl.getIntegerv(GL_MAJOR_VERSION, &major);
    gl.getIntegerv(GL_MINOR_VERSION, &minor);
    gl.getIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // A driver may return a newer compatible version than the one requested, so anything from 4.5
    // up is accepted.
    EXPECT_TRUE(major > 4 || (major == 4 && minor >= 5)) << major << "." << minor;
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);

    // The looked-up pointers reach the driver: clear and read a pixel back.
    gl.viewport(0, 0, 320, 240);
    gl.clearColor(1.0f, 0.5f, 0.0f, 1.0f);
    gl.clear(GL_COLOR_BUFFER_BIT);
    unsigned char pixel[4] = {};
    gl.readPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    // 0.5 * 255 = 127.5 has no exact byte value, so both 127 and 128 are allowed.
    EXPECT_NEAR(pixel[1], 128, 1);
    EXPECT_EQ(pixel[2], 0);
    // Errors stay recorded until they are read, so one call at the end covers the calls before it.
    EXPECT_EQ(gl.getError(), static_cast<GLenum>(GL_NO_ERROR));

    EXPECT_NE(log.find("OpenGL 4.5"), std::string::npos) << log;
    EXPECT_NE(log.find("Window icon: emblem"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// The comma expression counts the call and then returns false. Destroy must cope with the failed
// Create and leave a null handle.
TEST(GlWindowLoader, ALoaderThatRefusesTheContextFailsTheCreate) {
    kx::Window window;
    int calls = 0;
    const bool ok = window.Create(64, 64, "Quillmoor test", false, false, false,
                                  [&](const auto&, const auto&) { return ++calls, false; });
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, 1);
    window.Destroy();
    EXPECT_EQ(window.handle, nullptr);
}

TEST_F(GlWindow, InjectedInputReachesTheSnapshot) {
    // Injected values are only staged here; PollInput turns them into the snapshot that the
    // queries read.
    window.InjectKey(GLFW_KEY_W, true);
    window.InjectMouseButton(GLFW_MOUSE_BUTTON_RIGHT, true);
    window.injected_motion = {3.0f, -2.0f};
    window.injected_scroll = {0.0f, 1.5f};
    window.PollInput();
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_W));
    EXPECT_TRUE(window.KeyPressed(GLFW_KEY_W));
    EXPECT_TRUE(window.MousePressed(GLFW_MOUSE_BUTTON_RIGHT));
    EXPECT_EQ(window.mouse_delta, glm::vec2(3.0f, -2.0f));
    // Keeps the injected share of the motion readable after injected_motion itself has been used
    // up.
    EXPECT_EQ(window.last_injected_motion, glm::vec2(3.0f, -2.0f));
    EXPECT_EQ(window.scroll, glm::vec2(0.0f, 1.5f));

    InputState state;
    // This copy is taken while W and the right button are down, and it is replayed at the end of
    // the test.
    window.GetInputState(state);
    EXPECT_EQ(state.keys[GLFW_KEY_W], 1);
    EXPECT_EQ(state.buttons[GLFW_MOUSE_BUTTON_RIGHT], 1);
    EXPECT_EQ(state.mouse_delta, glm::vec2(3.0f, -2.0f));

    window.PollInput();  // held, no longer new; motion and scroll were used up
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_W));
    EXPECT_FALSE(window.KeyPressed(GLFW_KEY_W));
    EXPECT_EQ(window.mouse_delta, glm::vec2(0.0f));
    EXPECT_EQ(window.scroll, glm::vec2(0.0f));

    // Injected keys and buttons stay down over any number of polls until they are cleared; the
    // poll that follows makes the release visible.
    window.ClearInjectedInput();
    window.PollInput();
    EXPECT_FALSE(window.KeyDown(GLFW_KEY_W));
    EXPECT_FALSE(window.MouseDown(GLFW_MOUSE_BUTTON_RIGHT));

    // A replayed snapshot replaces the polled state.
    window.SetInputState(state);
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_W));
    EXPECT_TRUE(window.MouseDown(GLFW_MOUSE_BUTTON_RIGHT));
    EXPECT_EQ(window.mouse_delta, glm::vec2(3.0f, -2.0f));
}

TEST_F(GlWindow, APressReleasedBetweenPollsIsHeldForOneFrame) {
    // Takes in whatever arrived while the window opened, so the next poll sees the events sent
    // below.
    window.PollInput();
    SendKey(XK_a, true);
    // Press and release are both queued before the poll. The key is already up when the poll ends,
    // so the press has to be remembered from its event or it would be lost.
    SendKey(XK_a, false);
    SendButton(Button1, true);
    SendButton(Button1, false);
    // GLFW turns the press of button 4 into one scroll step and ignores the release, which gives
    // 1.0 and not 2.0.
    SendButton(Button4, true);  // one step of scrolling up
    SendButton(Button4, false);
    window.PollInput();
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_A));
    EXPECT_TRUE(window.KeyPressed(GLFW_KEY_A));
    EXPECT_TRUE(window.MousePressed(GLFW_MOUSE_BUTTON_LEFT));
    EXPECT_EQ(window.scroll, glm::vec2(0.0f, 1.0f));

    // The remembered press lasts for a single poll, and the release then shows.
    window.PollInput();
    EXPECT_FALSE(window.KeyDown(GLFW_KEY_A));
    EXPECT_FALSE(window.MouseDown(GLFW_MOUSE_BUTTON_LEFT));
    EXPECT_EQ(window.scroll, glm::vec2(0.0f));

    // A key held across polls stays down until its release arrives.
    SendKey(XK_Escape, true);
    window.PollInput();
    window.PollInput();
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_ESCAPE));
    EXPECT_FALSE(window.KeyPressed(GLFW_KEY_ESCAPE));
    SendKey(XK_Escape, false);
    window.PollInput();
    EXPECT_FALSE(window.KeyDown(GLFW_KEY_ESCAPE));
}

TEST_F(GlWindow, CloseRequestsAndTitle) {
    window.SetTitle("Renamed");
    window.SetVsync(false);
    window.SwapBuffers();
    EXPECT_FALSE(window.ShouldClose());
    // The request just sets a flag: the window stays open until the fixture destroys it.
    window.RequestClose();
    EXPECT_TRUE(window.ShouldClose());
}

TEST(FocusedWindow, CursorMotionCountsOnlyWhileCapturedAndNotOnTheFirstPoll) {
    // GLFW moves the cursor only for a window with input focus.
    kx::Window window;
    ASSERT_TRUE(window.Create(320, 240, "Quillmoor test", false, true, true, {}));
    // Focus is granted asynchronously, so it is requested again up to 50 times with waits of at
    // most 0.02 s, about one second in total.
    for (int i = 0; i < 50 && !glfwGetWindowAttrib(window.handle, GLFW_FOCUSED); ++i) {
        glfwFocusWindow(window.handle);
        glfwWaitEventsTimeout(0.02);
    }
    ASSERT_TRUE(glfwGetWindowAttrib(window.handle, GLFW_FOCUSED));

    // Gives the first poll a known position; the move made after it is the one that must not
    // count.
    glfwSetCursorPos(window.handle, 50.0, 60.0);
    window.PollInput();
    glfwSetCursorPos(window.handle, 70.0, 65.0);
    window.PollInput();
    EXPECT_EQ(window.mouse_delta, glm::vec2(0.0f));  // not captured: no motion
    EXPECT_EQ(window.cursor, glm::dvec2(70.0, 65.0));

    window.SetMouseCaptured(true);
    // Measured from the last position (70, 65) this jump would be (-60, -45). Capturing drops that
    // reference, so the view does not jerk when capture begins.
    glfwSetCursorPos(window.handle, 10.0, 20.0);
    window.PollInput();
    EXPECT_EQ(window.mouse_delta, glm::vec2(0.0f));  // the reference was reset
    glfwSetCursorPos(window.handle, 15.0, 18.0);
    // The cursor moves by (15 - 10, 18 - 20) = (5, -2), and the injected (1, 1) brings that to (6,
    // -1).
    window.injected_motion = {1.0f, 1.0f};
    window.PollInput();
    EXPECT_EQ(window.mouse_delta, glm::vec2(6.0f, -1.0f));  // real and injected motion add up
    window.PollInput();
    EXPECT_EQ(window.mouse_delta, glm::vec2(0.0f));
    window.Destroy();
}

// The empty loader is what selects a window without a client API. No context exists then, so the
// vsync setting goes to the presenter callback instead of to GLFW.
TEST(WindowWithoutClientApi, OpensForVulkanWithoutAContext) {
    kx::Window window;
    ASSERT_TRUE(window.Create(200, 100, "Quillmoor test", false, false, false, {}));
    ASSERT_NE(window.handle, nullptr);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    EXPECT_EQ(glfwGetWindowAttrib(window.handle, GLFW_CLIENT_API), GLFW_NO_API);
    // Starts as true so that the callback's false can be told from no call at all.
    bool vsync = true;
    window.presenter = [&](bool on) { vsync = on; };
    window.SetVsync(false);
    EXPECT_FALSE(vsync);
    window.SwapBuffers();  // the presenter owns presentation: nothing happens
    window.Destroy();
    EXPECT_EQ(window.handle, nullptr);
}

TEST(HeadlessWindow, FollowsInjectedInputOnly) {
    kx::Window window;
    // Sizes below 1 are raised to 1, so (0, -5) becomes 1x1 and later divisions by the size cannot
    // hit zero.
    window.InitHeadless(0, -5);
    EXPECT_TRUE(window.headless);
    EXPECT_EQ(window.FramebufferSize(), std::make_pair(1, 1));
    window.InitHeadless(640, 360);
    EXPECT_EQ(window.FramebufferSize(), std::make_pair(640, 360));

    window.InjectKey(GLFW_KEY_SPACE, true);
    window.InjectKey(20, true);    // below the polled range: still follows injection headless
    window.InjectKey(-1, true);    // out of range: ignored
    // The first index past the end: keys run from 0 to 511 and buttons from 0 to 7.
    window.InjectKey(512, true);
    window.InjectMouseButton(8, true);
    window.injected_motion = {1.0f, 2.0f};
    window.PollInput();
    EXPECT_TRUE(window.KeyPressed(GLFW_KEY_SPACE));
    EXPECT_TRUE(window.KeyDown(20));
    // The queries check the range as well, so a bad index answers false instead of reading outside
    // the arrays.
    for (int key : {-1, 512, 100000}) EXPECT_FALSE(window.KeyDown(key)) << key;
    for (int button : {-1, 8}) EXPECT_FALSE(window.MouseDown(button)) << button;
    EXPECT_EQ(window.mouse_delta, glm::vec2(1.0f, 2.0f));
    // PollInput empties the staged motion; otherwise the same movement would repeat every frame.
    EXPECT_EQ(window.injected_motion, glm::vec2(0.0f));

    window.PollInput();
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_SPACE));
    EXPECT_FALSE(window.KeyPressed(GLFW_KEY_SPACE));
    EXPECT_EQ(window.mouse_delta, glm::vec2(0.0f));

    window.SetTitle("ignored");
    window.SetMouseCaptured(true);
    // The captured flag is kept without a real window, so code that asks for it behaves the same
    // when headless.
    EXPECT_TRUE(window.mouse_captured);
    EXPECT_FALSE(window.ShouldClose());
    window.RequestClose();
    EXPECT_TRUE(window.ShouldClose());
    window.Destroy();
    // Destroy also leaves headless mode, not just a real window.
    EXPECT_FALSE(window.headless);
}

} // namespace
