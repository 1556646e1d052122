// What a frame costs outside its passes on each renderer when it draws next to nothing: a window
// of the engine's size shown again and again under the same X server, as the engine's frame
// loop shows it, so the time the engine's frame spends outside its GPU zones can be set against
// the least either API needs for it.
//
//   present_floors vulkan [frames [vsync [fill]]]
//       an X window and a swapchain as the engine makes them (B8G8R8A8 sRGB, at least three
//       images, immediate else mailbox without vsync, FIFO with it), two frames in flight (a
//       fence, a command buffer and an acquire semaphore each, a present semaphore an image),
//       each frame: wait for the frame's fence, acquire, clear the image (and `fill` full-screen
//       clears of an RGBA16F target first: GPU work the present may overlap), present;
//   present_floors opengl [frames [vsync [fill]]]
//       a GLX window (double-buffered RGBA8, depth 24) with swap interval `vsync`, each frame
//       `fill` + 1 clears and glXSwapBuffers, as llvmpipe shows the engine's OpenGL frame;
//   -> "API interval_ms cpu_ms gpu_ms fence_ms acquire_ms present_ms" medians over the frames
//      after 30 of warm-up: the interval between presents (swaps), the process's CPU time a
//      frame (every thread: the rasterizer's and the window-system layer's), the frame's GPU
//      zone (Vulkan: its two timestamps; OpenGL: its timer query), the wall time spent in the
//      fence wait, the acquire and the present call (OpenGL: the swap in "present").
//
// Built and run by hand under the benchmark lock and the X server the frame benchmark uses:
//   cc -O2 -o present_floors bench/frame/present_floors.c -lvulkan -lGL -lX11 -lm
//   flock /tmp/bench.lock xvfb-run -a -s "-screen 0 1280x720x24" ./present_floors vulkan 300
// With LD_PRELOAD of xcb_trace.so it also shows which way the picture goes to the server.
#define VK_USE_PLATFORM_XLIB_KHR 1
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <time.h>

#include "vk_floor_common.h"

enum { kWidth = 1280, kHeight = 720, kWarmup = 30, kInFlight = 2 };

static double NowMs(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

typedef struct {
    double *interval, *cpu, *gpu, *fence, *acquire, *present;
    int n;
} Samples;

static Samples MakeSamples(int frames) {
    Samples s = {0};
    double** all[] = {&s.interval, &s.cpu, &s.gpu, &s.fence, &s.acquire, &s.present};
    for (int i = 0; i < 6; ++i) *all[i] = calloc((size_t)frames, sizeof(double));
    return s;
}

static void Report(const char* api, Samples* s) {
    if (s->n == 0) {
        fprintf(stderr, "too few frames\n");
        exit(1);
    }
    printf("%s %.3f %.3f %.3f %.3f %.3f %.3f\n", api, Median(s->interval, s->n), Median(s->cpu, s->n),
           Median(s->gpu, s->n), Median(s->fence, s->n), Median(s->acquire, s->n), Median(s->present, s->n));
}

static Window MakeWindow(Display* d, Visual* visual, int depth) {
    XSetWindowAttributes a = {0};
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), visual, AllocNone);
    a.event_mask = StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, depth, InputOutput, visual,
                             CWColormap | CWEventMask, &a);
    XMapWindow(d, w);
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    return w;
}

// ---- Vulkan

static int RunVulkan(int frames, int vsync, int fill) {
    static const char* const instanceExt[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    static const char* const deviceExt[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    instanceExtensions = instanceExt;
    instanceExtensionCount = 2;
    deviceExtensions = deviceExt;
    deviceExtensionCount = 1;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    if (!StartVulkan(NULL)) return 1;
    vkDestroyQueryPool(dev, queries, NULL);
    VkQueryPoolCreateInfo qpi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qpi.queryCount = 2 * kInFlight;
    CHECK(vkCreateQueryPool(dev, &qpi, NULL, &queries));
    Window w = MakeWindow(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)));
    VkXlibSurfaceCreateInfoKHR si = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    si.dpy = d;
    si.window = w;
    VkSurfaceKHR surface;
    CHECK(vkCreateXlibSurfaceKHR(instance, &si, NULL, &surface));
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(gpu, 0, surface, &supported);
    if (!supported) {
        fprintf(stderr, "the device can't show the window\n");
        return 1;
    }
    VkSurfaceCapabilitiesKHR caps;
    VkPresentModeKHR mode;
    const VkSwapchainKHR swapchain = WindowSwapchain(surface, kWidth, kHeight, vsync, &caps, &mode);
    if (!swapchain) {
        fprintf(stderr, "the swapchain couldn't be made\n");
        return 1;
    }
    uint32_t count = 8;
    VkImage images[8];
    CHECK(vkGetSwapchainImagesKHR(dev, swapchain, &count, images));
    fprintf(stderr, "vulkan: %u images (min %u, max %u), present mode %d\n", count, caps.minImageCount,
            caps.maxImageCount, (int)mode);
    VkSemaphoreCreateInfo sem = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore shown[8], acquired[kInFlight];
    for (uint32_t i = 0; i < count; ++i) CHECK(vkCreateSemaphore(dev, &sem, NULL, &shown[i]));
    VkFence fences[kInFlight];
    VkCommandBuffer cmds[kInFlight];
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool resettable;
    CHECK(vkCreateCommandPool(dev, &pci, NULL, &resettable));
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = resettable;
    ai.commandBufferCount = kInFlight;
    CHECK(vkAllocateCommandBuffers(dev, &ai, cmds));
    for (int i = 0; i < kInFlight; ++i) {
        CHECK(vkCreateFence(dev, &fi, NULL, &fences[i]));
        CHECK(vkCreateSemaphore(dev, &sem, NULL, &acquired[i]));
    }
    Image target = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                             kWidth, kHeight);
    Samples s = MakeSamples(frames);
    int written[kInFlight] = {0};
    double lastPresent = 0, lastCpu = 0;
    for (int frame = 0; frame < frames; ++frame) {
        const int fr = frame % kInFlight;
        double t0 = NowMs(CLOCK_MONOTONIC);
        CHECK(vkWaitForFences(dev, 1, &fences[fr], VK_TRUE, UINT64_MAX));
        double t1 = NowMs(CLOCK_MONOTONIC);
        double gpu_ms = 0;
        if (written[fr]) {
            uint64_t t[2];
            CHECK(vkGetQueryPoolResults(dev, queries, (uint32_t)fr * 2, 2, sizeof t, t, sizeof t[0], VK_QUERY_RESULT_64_BIT));
            gpu_ms = (double)(t[1] - t[0]) * tickNs / 1e6;
        }
        uint32_t index = 0;
        VkResult r = vkAcquireNextImageKHR(dev, swapchain, UINT64_MAX, acquired[fr], VK_NULL_HANDLE, &index);
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) CHECK(r);
        double t2 = NowMs(CLOCK_MONOTONIC);
        CHECK(vkResetFences(dev, 1, &fences[fr]));
        VkCommandBuffer cmd = cmds[fr];
        CHECK(vkResetCommandBuffer(cmd, 0));
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        CHECK(vkBeginCommandBuffer(cmd, &bi));
        vkCmdResetQueryPool(cmd, queries, (uint32_t)fr * 2, 2);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, queries, (uint32_t)fr * 2);
        const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (fill > 0) {
            SwapLayout(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            for (int i = 0; i < fill; ++i) {
                VkClearColorValue c = {{(float)i / (float)fill, 0.5f, 0.25f, 1.0f}};
                vkCmdClearColorImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &all);
                SwapLayout(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            }
        }
        SwapLayout(cmd, images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue c = {{0.2f, 0.4f, (float)(frame % 64) / 64.0f, 1.0f}};
        vkCmdClearColorImage(cmd, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &all);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, queries, (uint32_t)fr * 2 + 1);
        SwapLayout(cmd, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        CHECK(vkEndCommandBuffer(cmd));
        VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo sub = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        sub.waitSemaphoreCount = 1;
        sub.pWaitSemaphores = &acquired[fr];
        sub.pWaitDstStageMask = &stage;
        sub.commandBufferCount = 1;
        sub.pCommandBuffers = &cmd;
        sub.signalSemaphoreCount = 1;
        sub.pSignalSemaphores = &shown[index];
        CHECK(vkQueueSubmit(queue, 1, &sub, fences[fr]));
        written[fr] = 1;
        VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &shown[index];
        pi.swapchainCount = 1;
        pi.pSwapchains = &swapchain;
        pi.pImageIndices = &index;
        const double t3 = NowMs(CLOCK_MONOTONIC), cpu = NowMs(CLOCK_PROCESS_CPUTIME_ID);
        r = vkQueuePresentKHR(queue, &pi);
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) CHECK(r);
        const double t4 = NowMs(CLOCK_MONOTONIC);
        if (frame > kWarmup) {
            s.interval[s.n] = t3 - lastPresent;
            s.cpu[s.n] = cpu - lastCpu;
            s.gpu[s.n] = gpu_ms;
            s.fence[s.n] = t1 - t0;
            s.acquire[s.n] = t2 - t1;
            s.present[s.n] = t4 - t3;
            ++s.n;
        }
        lastPresent = t3;
        lastCpu = cpu;
    }
    CHECK(vkDeviceWaitIdle(dev));
    Report("vulkan", &s);
    return 0;
}

// ---- OpenGL

static int RunOpenGL(int frames, int vsync, int fill) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE, 24, None};
    XVisualInfo* vi = glXChooseVisual(d, DefaultScreen(d), attrs);
    if (!vi) {
        fprintf(stderr, "no GLX visual\n");
        return 1;
    }
    Window w = MakeWindow(d, vi->visual, vi->depth);
    GLXContext ctx = glXCreateContext(d, vi, NULL, True);
    glXMakeCurrent(d, w, ctx);
    typedef void (*SwapIntervalExt)(Display*, GLXDrawable, int);
    typedef int (*SwapIntervalMesa)(unsigned);
    SwapIntervalExt ext = (SwapIntervalExt)glXGetProcAddressARB((const GLubyte*)"glXSwapIntervalEXT");
    SwapIntervalMesa mesa = (SwapIntervalMesa)glXGetProcAddressARB((const GLubyte*)"glXSwapIntervalMESA");
    if (ext) ext(d, w, vsync);
    else if (mesa) mesa((unsigned)vsync);
    fprintf(stderr, "opengl: %s, swap interval %d\n", (const char*)glGetString(GL_RENDERER), vsync);
    GLuint query[kInFlight];
    glGenQueries(kInFlight, query);
    Samples s = MakeSamples(frames);
    double lastSwap = 0, lastCpu = 0;
    for (int frame = 0; frame < frames; ++frame) {
        const int fr = frame % kInFlight;
        double gpu_ms = 0;
        if (frame >= kInFlight) {
            GLuint64 ns = 0;
            glGetQueryObjectui64v(query[fr], GL_QUERY_RESULT, &ns);
            gpu_ms = (double)ns / 1e6;
        }
        glBeginQuery(GL_TIME_ELAPSED, query[fr]);
        for (int i = 0; i < fill; ++i) {
            glClearColor((float)i / (float)fill, 0.5f, 0.25f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glClearColor(0.2f, 0.4f, (float)(frame % 64) / 64.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEndQuery(GL_TIME_ELAPSED);
        const double t3 = NowMs(CLOCK_MONOTONIC), cpu = NowMs(CLOCK_PROCESS_CPUTIME_ID);
        glXSwapBuffers(d, w);
        const double t4 = NowMs(CLOCK_MONOTONIC);
        if (frame > kWarmup) {
            s.interval[s.n] = t3 - lastSwap;
            s.cpu[s.n] = cpu - lastCpu;
            s.gpu[s.n] = gpu_ms;
            s.present[s.n] = t4 - t3;
            ++s.n;
        }
        lastSwap = t3;
        lastCpu = cpu;
    }
    glFinish();
    Report("opengl", &s);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "vulkan") != 0 && strcmp(argv[1], "opengl") != 0)) {
        fprintf(stderr, "usage: present_floors vulkan|opengl [frames [vsync [fill]]]\n");
        return 2;
    }
    const int frames = argc > 2 ? atoi(argv[2]) : 300;
    const int vsync = argc > 3 ? atoi(argv[3]) : 0;
    const int fill = argc > 4 ? atoi(argv[4]) : 0;
    if (frames <= kWarmup + 2) {
        fprintf(stderr, "at least %d frames\n", kWarmup + 3);
        return 2;
    }
    return strcmp(argv[1], "vulkan") == 0 ? RunVulkan(frames, vsync, fill) : RunOpenGL(frames, vsync, fill);
}
