/* Loaded with LD_PRELOAD into the engine and into its peer alike, so both are timed the same
 * way: every glXSwapBuffers call appends the steady clock (ns) and the process's CPU time (ns, all
 * threads, the rasterizer's included) to the file named by KX_SWAP_TIMES, one pair a line. The
 * CPU time a frame moves far less with the machine's load than the interval does. The peer links glXSwapBuffers directly; GLFW looks it up
 * with dlsym on libGL's handle, which a preloaded definition does not reach, so dlsym is
 * wrapped too and hands out this definition for that one name. The engine's Vulkan renderer
 * loads its entry points through vkGetInstanceProcAddr and vkGetDeviceProcAddr (looked up with
 * dlsym on the loader's handle): those two are handed out wrapped, and the vkQueuePresentKHR
 * they return notes the clock the same way. With KX_SWAP_AFTER set, a swap or present is noted
 * when it returns instead (the frame then is on the screen: the launch benchmark's mark).
 *   cc -shared -fPIC -O2 -o swap_times.so swap_times.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void (*SwapFn)(void*, unsigned long);
typedef void* (*DlsymFn)(void*, const char*);

static DlsymFn real_dlsym(void) {
    static DlsymFn fn;
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return fn;
}

static void note_swap(void) {
    static int fd = -2;
    if (fd == -2) {
        const char* path = getenv("KX_SWAP_TIMES");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    }
    if (fd < 0) return;
    struct timespec t, cpu;
    clock_gettime(CLOCK_MONOTONIC, &t);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    char line[64];
    const int n = snprintf(line, sizeof line, "%lld %lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec,
                           (long long)cpu.tv_sec * 1000000000LL + cpu.tv_nsec);
    if (write(fd, line, (size_t)n) < 0) fd = -1;
}

void glXSwapBuffers(void* display, unsigned long drawable) {
    static SwapFn real;
    if (!real) {
        void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
        if (!gl) gl = dlopen("libGL.so.1", RTLD_LAZY);
        real = (SwapFn)real_dlsym()(gl, "glXSwapBuffers");
    }
    const int after = getenv("KX_SWAP_AFTER") != NULL;
    if (!after) note_swap();
    real(display, drawable);
    if (after) note_swap();
}

typedef void (*VoidFn)(void);
typedef VoidFn (*ProcAddrFn)(void*, const char*);
typedef int (*PresentFn)(void*, const void*);
static ProcAddrFn real_instance_proc, real_device_proc;
static PresentFn real_present;

static int present_noting(void* queue, const void* info) {
    const int after = getenv("KX_SWAP_AFTER") != NULL;
    if (!after) note_swap();
    const int result = real_present(queue, info);
    if (after) note_swap();
    return result;
}

static VoidFn wrapped(const char* name, VoidFn fn);

static VoidFn instance_proc(void* instance, const char* name) {
    return wrapped(name, real_instance_proc(instance, name));
}

static VoidFn device_proc(void* device, const char* name) { return wrapped(name, real_device_proc(device, name)); }

static VoidFn wrapped(const char* name, VoidFn fn) {
    if (!fn) return fn;
    if (strcmp(name, "vkGetDeviceProcAddr") == 0) {
        real_device_proc = (ProcAddrFn)fn;
        return (VoidFn)device_proc;
    }
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) {
        real_instance_proc = (ProcAddrFn)fn;
        return (VoidFn)instance_proc;
    }
    if (strcmp(name, "vkQueuePresentKHR") == 0) {
        real_present = (PresentFn)fn;
        return (VoidFn)present_noting;
    }
    return fn;
}

void* dlsym(void* handle, const char* name) {
    if (strcmp(name, "glXSwapBuffers") == 0) return (void*)glXSwapBuffers;
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) return (void*)wrapped(name, (VoidFn)real_dlsym()(handle, name));
    return real_dlsym()(handle, name);
}
