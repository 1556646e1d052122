/* Loaded with LD_PRELOAD into the engine's Vulkan run (or present_floors vulkan): where the frame
 * loop's thread spends the time between two presents. Every call that can wait on the driver or
 * the X server is timed on the steady clock (vkWaitForFences, vkAcquireNextImageKHR,
 * vkQueueSubmit and vkQueueSubmit2, vkQueuePresentKHR, vkQueueWaitIdle, vkDeviceWaitIdle,
 * vkGetQueryPoolResults, vkGetFenceStatus) and summed between presents; the rest of the interval is
 * the thread's own work ("cpu": recording, the game's update, the gathering). At exit it prints
 * to stderr, over the frames after the first KX_WAITS_WARMUP (default 60):
 *   "waits: frames N interval MS present MS fence MS acquire MS submit MS idle MS query MS rest MS
 *    before MS record MS"
 * each the median a frame, and "waits: mean ..." the same as means (the means add up to the
 * mean interval). The engine looks up its entry points through vkGetInstanceProcAddr and
 * vkGetDeviceProcAddr, which it takes with dlsym from the loader: dlsym hands those two out
 * wrapped, and they hand out the timed calls.
 *   cc -shared -fPIC -O2 -o vk_frame_waits.so bench/frame/vk_frame_waits.c -ldl
 *   LD_PRELOAD=./vk_frame_waits.so build/bin/quillmoor level.glb --vulkan --frames 400 ... */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void (*VoidFn)(void);
typedef VoidFn (*ProcAddrFn)(void*, const char*);
typedef void* (*DlsymFn)(void*, const char*);

enum { kPresent, kFence, kAcquire, kSubmit, kIdle, kQuery, kXlib, kRest, kBefore, kRecord, kKinds, kMaxFrames = 20000 };
static const char* const kKindNames[kKinds] = {"present", "fence", "acquire", "submit", "idle", "query", "xlib",
                                               "rest", "before", "record"};
// "before": from the last present's return to the frame's first fence wait (the game's update and
// what else runs before the frame takes its slot); "record": from the frame's last acquire to
// its last submission (the recording of the frame's commands). Both are parts of "rest" (the
// waits inside them taken out) or of the waits.
static double lastAcquire, firstFence;
static double current[kKinds];
static float (*frames)[kKinds + 1];  // each frame's kinds and its interval
static int frameCount;
static double lastPresent;
static __thread int depth;  // a wrapped call made inside another (a layer's) counts once

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static DlsymFn real_dlsym(void) {
    static DlsymFn fn;
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return fn;
}

static int compare(const void* a, const void* b) {
    float x = *(const float*)a, y = *(const float*)b;
    return x < y ? -1 : x > y;
}

__attribute__((destructor)) static void report(void) {
    const char* w = getenv("KX_WAITS_WARMUP");
    const int warmup = w ? atoi(w) : 60;
    const int n = frameCount - warmup;
    if (n < 3) return;
    float* column = malloc(sizeof(float) * (size_t)n);
    double median[kKinds + 1], mean[kKinds + 1];
    for (int k = 0; k <= kKinds; ++k) {
        mean[k] = 0;
        for (int i = 0; i < n; ++i) mean[k] += (column[i] = frames[warmup + i][k]);
        mean[k] /= n;
        qsort(column, (size_t)n, sizeof(float), compare);
        median[k] = column[n / 2];
    }
    free(column);
    for (int pass = 0; pass < 2; ++pass) {
        const double* v = pass ? mean : median;
        fprintf(stderr, "waits: %s%s %d interval %.3f", pass ? "mean " : "", "frames", n, v[kKinds]);
        for (int k = 0; k < kKinds; ++k) fprintf(stderr, " %s %.3f", kKindNames[k], v[k]);
        fprintf(stderr, "\n");
    }
}

#define TIMED(kind, call)                      \
    do {                                       \
        const double t0_ = now_ms();           \
        ++depth;                               \
        r = call;                              \
        --depth;                               \
        if (!depth) current[kind] += now_ms() - t0_; \
    } while (0)

static ProcAddrFn real_instance_proc, real_device_proc;
typedef int (*FencesFn)(void*, uint32_t, const void*, uint32_t, uint64_t);
typedef int (*AcquireFn)(void*, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t*);
typedef int (*SubmitFn)(void*, uint32_t, const void*, uint64_t);
typedef int (*PresentFn)(void*, const void*);
typedef int (*QueueIdleFn)(void*);
typedef int (*QueryFn)(void*, uint64_t, uint32_t, uint32_t, size_t, void*, uint64_t, uint32_t);
typedef int (*FenceStatusFn)(void*, uint64_t);
static FencesFn real_fences;
static AcquireFn real_acquire;
static SubmitFn real_submit, real_submit2;
static PresentFn real_present;
static QueueIdleFn real_queue_idle, real_device_idle;
static QueryFn real_query;
static FenceStatusFn real_fence_status;
typedef int (*SwapchainFn)(void*, const void*, const void*, void*);
static SwapchainFn real_swapchain;

// Each swapchain's present mode and image count, as the program asks for them.
static int swapchain(void* d, const void* info, const void* alloc, void* out) {
    const char* p = info;
    const uint32_t images = *(const uint32_t*)(p + 32);  // VkSwapchainCreateInfoKHR's minImageCount
    const int mode = *(const int*)(p + 88);                // and its presentMode
    fprintf(stderr, "waits: swapchain with %u images, present mode %d\n", images, mode);
    return real_swapchain(d, info, alloc, out);
}

static int fences(void* d, uint32_t n, const void* f, uint32_t all, uint64_t timeout) {
    int r;
    if (firstFence == 0) firstFence = now_ms();
    TIMED(kFence, real_fences(d, n, f, all, timeout));
    return r;
}

static int acquire(void* d, uint64_t sc, uint64_t timeout, uint64_t sem, uint64_t fence, uint32_t* index) {
    int r;
    TIMED(kAcquire, real_acquire(d, sc, timeout, sem, fence, index));
    lastAcquire = now_ms();
    return r;
}

static int submit(void* q, uint32_t n, const void* s, uint64_t fence) {
    int r;
    if (lastAcquire != 0) current[kRecord] = now_ms() - lastAcquire;
    TIMED(kSubmit, real_submit(q, n, s, fence));
    return r;
}

static int submit2(void* q, uint32_t n, const void* s, uint64_t fence) {
    int r;
    if (lastAcquire != 0) current[kRecord] = now_ms() - lastAcquire;
    TIMED(kSubmit, real_submit2(q, n, s, fence));
    return r;
}

static int queue_idle(void* q) {
    int r;
    TIMED(kIdle, real_queue_idle(q));
    return r;
}

static int device_idle(void* d) {
    int r;
    TIMED(kIdle, real_device_idle(d));
    return r;
}

static int query(void* d, uint64_t pool, uint32_t first, uint32_t count, size_t size, void* data, uint64_t stride,
                 uint32_t flags) {
    int r;
    TIMED(kQuery, real_query(d, pool, first, count, size, data, stride, flags));
    return r;
}

static int fence_status(void* d, uint64_t f) {
    int r;
    TIMED(kFence, real_fence_status(d, f));
    return r;
}

static int present(void* q, const void* info) {
    const double t0 = now_ms();
    int r;
    ++depth;
    r = real_present(q, info);
    --depth;
    const double t1 = now_ms();
    current[kPresent] += t1 - t0;
    // A frame runs from the return of one present to the return of the next.
    if (lastPresent != 0) {
        if (!frames) frames = calloc(kMaxFrames, sizeof *frames);
        if (frames && frameCount < kMaxFrames) {
            double waited = 0;
            for (int k = 0; k < kRest; ++k) waited += current[k];
            current[kRest] = (t1 - lastPresent) - waited;
            current[kBefore] = firstFence != 0 ? firstFence - lastPresent : 0;
            for (int k = 0; k < kKinds; ++k) frames[frameCount][k] = (float)current[k];
            frames[frameCount][kKinds] = (float)(t1 - lastPresent);
            ++frameCount;
        }
    }
    memset(current, 0, sizeof current);
    lastPresent = t1;
    firstFence = lastAcquire = 0;
    return r;
}

static VoidFn wrapped(const char* name, VoidFn fn);

static VoidFn instance_proc(void* instance, const char* name) { return wrapped(name, real_instance_proc(instance, name)); }

static VoidFn device_proc(void* device, const char* name) { return wrapped(name, real_device_proc(device, name)); }

#define WRAP(str, real, mine)                   \
    if (strcmp(name, str) == 0) {               \
        real = (typeof(real))fn;                \
        return (VoidFn)mine;                    \
    }

static VoidFn wrapped(const char* name, VoidFn fn) {
    if (!fn) return fn;
    WRAP("vkGetDeviceProcAddr", real_device_proc, device_proc);
    WRAP("vkGetInstanceProcAddr", real_instance_proc, instance_proc);
    WRAP("vkWaitForFences", real_fences, fences);
    WRAP("vkAcquireNextImageKHR", real_acquire, acquire);
    WRAP("vkQueueSubmit", real_submit, submit);
    WRAP("vkQueueSubmit2", real_submit2, submit2);
    WRAP("vkQueueSubmit2KHR", real_submit2, submit2);
    WRAP("vkQueuePresentKHR", real_present, present);
    WRAP("vkQueueWaitIdle", real_queue_idle, queue_idle);
    WRAP("vkDeviceWaitIdle", real_device_idle, device_idle);
    WRAP("vkGetQueryPoolResults", real_query, query);
    WRAP("vkGetFenceStatus", real_fence_status, fence_status);
    WRAP("vkCreateSwapchainKHR", real_swapchain, swapchain);
    return fn;
}

// The window's event polling ("xlib": XPending, XEventsQueued, XFlush and XSync on the main
// thread, as GLFW polls): they take the X connection's lock, which the driver's window-system
// thread holds while it writes a picture over the same connection.
static void* x11(const char* name) {
    void* fn = real_dlsym()(RTLD_NEXT, name);
    if (!fn) {
        void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (lib) fn = real_dlsym()(lib, name);
    }
    return fn;
}

int XPending(void* display) {
    static int (*fn)(void*);
    if (!fn) fn = x11("XPending");
    int r;
    TIMED(kXlib, fn(display));
    return r;
}

int XEventsQueued(void* display, int mode) {
    static int (*fn)(void*, int);
    if (!fn) fn = x11("XEventsQueued");
    int r;
    TIMED(kXlib, fn(display, mode));
    return r;
}

int XFlush(void* display) {
    static int (*fn)(void*);
    if (!fn) fn = x11("XFlush");
    int r;
    TIMED(kXlib, fn(display));
    return r;
}

int XSync(void* display, int discard) {
    static int (*fn)(void*, int);
    if (!fn) fn = x11("XSync");
    int r;
    TIMED(kXlib, fn(display, discard));
    return r;
}

void* dlsym(void* handle, const char* name) {
    if (strcmp(name, "vkGetInstanceProcAddr") == 0 || strcmp(name, "vkGetDeviceProcAddr") == 0)
        return (void*)wrapped(name, (VoidFn)real_dlsym()(handle, name));
    return real_dlsym()(handle, name);
}
