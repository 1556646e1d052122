// The window's surface. Under X it presents through an X connection of its own: a driver that
// sends each picture over the socket (a software rasterizer on a server without DRI3, such as
// Xvfb) writes megabytes a frame from its window-system thread, and on the window's own
// connection that write holds the connection's lock, so the frame loop's event polling waits
// for it every frame. On its own connection the write goes on beside the next frame's work.
// Elsewhere, or when the connection can't be made, GLFW makes the surface on the window's.
#include <cstring>

#include <dlfcn.h>

#include "base/Log.h"
#include "vk/Context.h"

#include <GLFW/glfw3.h>

namespace kx::vk {
namespace {

// libxcb and GLFW's X11 hooks, looked up when the process has them (a GLFW built for X11, the
// instance made with VK_KHR_xcb_surface): nothing here is linked for a platform that lacks them.
struct XcbEntry {
    void* (*connect)(const char* display, int* screen) = nullptr;
    int (*hasError)(void* connection) = nullptr;
    void (*disconnect)(void* connection) = nullptr;
    unsigned long (*x11Window)(GLFWwindow* window) = nullptr;
    bool ok = false;
};

const XcbEntry& Xcb() {
    static const XcbEntry entry = [] {
        XcbEntry e;
        e.x11Window = reinterpret_cast<unsigned long (*)(GLFWwindow*)>(dlsym(RTLD_DEFAULT, "glfwGetX11Window"));
        void* lib = e.x11Window ? dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) : nullptr;
        if (!lib) return e;
        e.connect = reinterpret_cast<void* (*)(const char*, int*)>(dlsym(lib, "xcb_connect"));
        e.hasError = reinterpret_cast<int (*)(void*)>(dlsym(lib, "xcb_connection_has_error"));
        e.disconnect = reinterpret_cast<void (*)(void*)>(dlsym(lib, "xcb_disconnect"));
        e.ok = e.connect && e.hasError && e.disconnect;
        return e;
    }();
    return entry;
}

bool InstanceHasXcbSurface() {
    uint32_t n = 0;
    const char** exts = glfwGetRequiredInstanceExtensions(&n);
    for (uint32_t i = 0; exts && i < n; ++i)
        if (std::strcmp(exts[i], "VK_KHR_xcb_surface") == 0) return true;
    return false;
}

// VK_KHR_xcb_surface's create info, laid out as its header does (that header needs xcb's).
struct XcbSurfaceCreateInfo {
    VkStructureType sType;
    const void* pNext;
    VkFlags flags;
    void* connection;
    uint32_t window;
};
using CreateXcbSurface = VkResult(VKAPI_PTR*)(VkInstance, const XcbSurfaceCreateInfo*, const VkAllocationCallbacks*,
                                              VkSurfaceKHR*);

} // namespace

VkResult Context::CreateWindowSurface() {
    const XcbEntry& xcb = Xcb();
    const unsigned long xWindow = xcb.ok ? xcb.x11Window(window) : 0;
    auto create = reinterpret_cast<CreateXcbSurface>(vkGetInstanceProcAddr(instance, "vkCreateXcbSurfaceKHR"));
    if (xWindow && create && InstanceHasXcbSurface()) {
        // The same server as the window's: GLFW opens the display DISPLAY names.
        void* connection = xcb.connect(nullptr, nullptr);
        if (connection && !xcb.hasError(connection)) {
            XcbSurfaceCreateInfo info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR, nullptr, 0, connection,
                                      uint32_t(xWindow)};
            const VkResult r = create(instance, &info, nullptr, &surface);
            if (r == VK_SUCCESS) {
                surfaceConnection = connection;
                return r;
            }
            surface = VK_NULL_HANDLE;
        }
        if (connection) xcb.disconnect(connection);
        Log(LogLevel::Warn, "Vulkan: the window's surface couldn't have an X connection of its own; it shares the window's");
    }
    return glfwCreateWindowSurface(instance, window, nullptr, &surface);
}

void Context::DestroySurface() {
    if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
    surface = VK_NULL_HANDLE;
    if (surfaceConnection) Xcb().disconnect(surfaceConnection);
    surfaceConnection = nullptr;
}

} // namespace kx::vk
