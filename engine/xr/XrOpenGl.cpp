// The OpenGL path: the instance and the session over the window's GLX context, and the
// framebuffers over the headset's textures.
// The Xlib binding of OpenXR's platform header, before kx::Xr's state brings the header in.
#define XR_USE_PLATFORM_XLIB
#include <X11/Xlib.h>
#include <GL/glx.h>
#include <GLFW/glfw3.h>

// GLFW's native X11 and GLX access (its native header also wants the XRandR headers).
extern "C" {
// Hands the window's GLX context to the VR runtime and wraps the runtime's textures in
// framebuffers that can be drawn into. InitOpenGL goes through binding, instance, requirements and
// session in that order and calls Destroy if one of them fails. MakeFramebuffers and
// ReleaseFramebuffers work on a Swapchain record and look up their GL functions on the spot, so
// the window's context must be current on the calling thread.
Display* glfwGetX11Display(void);
GLXContext glfwGetGLXContext(GLFWwindow* window);
GLXWindow glfwGetGLXWindow(GLFWwindow* window);
}

#include <algorithm>

#include "base/Log.h"
#include "xr/XrState.h"

namespace kx {

namespace {

constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kColourAttachment0 = 0x8CE0;

// The OpenGL calls the framebuffers need, from the current context.
struct GlCalls {
    void (*genFramebuffers)(GLsizei, GLuint*) = nullptr;
    void (*deleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
    void (*bindFramebuffer)(GLenum, GLuint) = nullptr;
    void (*framebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;

    // Succeeds only when the four pointers were all found, so a caller can use them without
    // further null checks.
    bool Load() {
        genFramebuffers = reinterpret_cast<decltype(genFramebuffers)>(glfwGetProcAddress("glGenFramebuffers"));
        deleteFramebuffers = reinterpret_cast<decltype(deleteFramebuffers)>(glfwGetProcAddress("glDeleteFramebuffers"));
        bindFramebuffer = reinterpret_cast<decltype(bindFramebuffer)>(glfwGetProcAddress("glBindFramebuffer"));
        framebufferTexture2D =
            reinterpret_cast<decltype(framebufferTexture2D)>(glfwGetProcAddress("glFramebufferTexture2D"));
        return genFramebuffers && deleteFramebuffers && bindFramebuffer && framebufferTexture2D;
    }
};

// Step 3: the Xlib binding of the window's GLX context: display, FBConfig, visual, drawable
// and context.
bool FillBinding(GLFWwindow* window, XrGraphicsBindingOpenGLXlibKHR& binding) {
    Display* display = glfwGetX11Display();
    GLXContext context = glfwGetGLXContext(window);
    const GLXWindow drawable = glfwGetGLXWindow(window);
    using QueryContext = int (*)(Display*, GLXContext, int, int*);
    using ChooseConfig = GLXFBConfig* (*)(Display*, int, const int*, int*);
    using VisualOf = XVisualInfo* (*)(Display*, GLXFBConfig);
    auto query = reinterpret_cast<QueryContext>(glfwGetProcAddress("glXQueryContext"));
    auto choose = reinterpret_cast<ChooseConfig>(glfwGetProcAddress("glXChooseFBConfig"));
    auto visualOf = reinterpret_cast<VisualOf>(glfwGetProcAddress("glXGetVisualFromFBConfig"));
    if (!display || !context || !query || !choose || !visualOf) return false;
    int id = 0;
    // The context reports the id of the config it was made with, and choosing by that id below
    // finds the same config rather than a similar one.
    if (query(display, context, GLX_FBCONFIG_ID, &id) != Success) return false;
    const int wanted[] = {GLX_FBCONFIG_ID, id, None};
    int count = 0;
    GLXFBConfig* configs = choose(display, DefaultScreen(display), wanted, &count);
    if (!configs || count < 1) return false;
    binding.xDisplay = display;
    binding.glxFBConfig = configs[0];
    XVisualInfo* visual = visualOf(display, configs[0]);
    // A config may have no visual; the id is then 0 and the binding still counts as filled.
    binding.visualid = visual ? uint32_t(visual->visualid) : 0;
    if (visual) XFree(visual);
    // Freed after the last use of configs[0]. The array belongs to the caller, but the config
    // handle copied into the binding outlives it.
    XFree(configs);
    binding.glxDrawable = drawable;
    binding.glxContext = context;
    return true;
}

} // namespace

bool Xr::InitOpenGL(GLFWwindow* window, const std::string& title, float scale) {
    Impl& s = *impl_;
    EndSession();
    // Limits the scale, so 3.0 becomes 2.0 and 0.2 becomes 0.5.
    s.render_scale = std::clamp(scale, 0.5f, 2.0f);
    XrGraphicsBindingOpenGLXlibKHR binding{XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR};
    const bool bound = window && FillBinding(window, binding);
    if (!bound) Log(LogLevel::Warn, "VR: the window's OpenGL context couldn't be handed to the VR runtime; playing on the desktop");
    if (bound && CreateInstance(title, "XR_KHR_opengl_enable", "OpenGL")) {
        PFN_xrVoidFunction fn = nullptr;
        // The loader doesn't export extension functions, so the address is asked for by name; fn
        // stays null if there is none.
        xrGetInstanceProcAddr(s.instance, "xrGetOpenGLGraphicsRequirementsKHR", &fn);
        auto get = reinterpret_cast<PFN_xrGetOpenGLGraphicsRequirementsKHR>(fn);
        XrGraphicsRequirementsOpenGLKHR wants{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
        // The order of the && matters: OpenXR refuses xrCreateSession for OpenGL unless the
        // requirements were queried first.
        if (get && Check(get(s.instance, s.system, &wants), "OpenGL requirements") && CreateSession(&binding))
            return true;
    }
    Destroy();
    return false;
}

bool Xr::MakeFramebuffers(Swapchain& record) {
    GlCalls gl;
    if (!gl.Load() || !XrSwapchainImages(record.handle, XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR, record.gl_images)) {
        Log(LogLevel::Warn, "VR: couldn't make a view of the headset's image");
        return false;
    }
    // One framebuffer per swapchain image at the same index, so the image index the runtime hands
    // out also picks the framebuffer.
    record.framebuffers.assign(record.gl_images.size(), 0);
    gl.genFramebuffers(GLsizei(record.framebuffers.size()), record.framebuffers.data());
    for (size_t i = 0; i < record.gl_images.size(); ++i) {
        gl.bindFramebuffer(kFramebuffer, record.framebuffers[i]);
        gl.framebufferTexture2D(kFramebuffer, kColourAttachment0, GL_TEXTURE_2D, record.gl_images[i].image, 0);
    }
    gl.bindFramebuffer(kFramebuffer, 0);
    return true;
}

// In Vulkan mode the list is empty, so ReleaseSwapchain can call this without a GL function being
// looked up.
void Xr::ReleaseFramebuffers(Swapchain& record) {
    GlCalls gl;
    if (!record.framebuffers.empty() && gl.Load())
        gl.deleteFramebuffers(GLsizei(record.framebuffers.size()), record.framebuffers.data());
    record.framebuffers.clear();
}

} // namespace kx
