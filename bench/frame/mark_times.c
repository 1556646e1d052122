/* Loaded with LD_PRELOAD into the engine's OpenGL run: appends the steady clock (ns) at every
 * glQueryCounter call ("mark ns": the GPU profiler's marks, one at the end of each zone) and at
 * the entry to and the return from every glXSwapBuffers ("swap ns ns") to the file named by
 * KX_MARK_TIMES. llvmpipe takes a timestamp when its rasterizer reaches the query in the scene's
 * tiles, and rasterises a scene when it is flushed: by the next target's first draw, or for the
 * window's last scene by the swap. The frame's last zone (the tonemap) therefore holds the time
 * from its mark to the swap, whatever the CPU does between (pass_floors.py --marks reads it).
 * GLFW looks up glXSwapBuffers and glXGetProcAddressARB with dlsym on libGL's handle, so dlsym
 * is wrapped to hand out these definitions, and the glQueryCounter glXGetProcAddressARB returns
 * is wrapped in turn.
 *   cc -shared -fPIC -O2 -o mark_times.so mark_times.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "gl_hooks.h"


static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void note(const char* line, int n) {
    static int fd = -2;
    if (fd == -2) {
        const char* path = getenv("KX_MARK_TIMES");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    }
    if (fd >= 0 && write(fd, line, (size_t)n) < 0) fd = -1;
}

static CounterFn real_counter;
static void counter_noting(unsigned id, unsigned target) {
    char line[48];
    note(line, snprintf(line, sizeof line, "mark %lld\n", now_ns()));
    real_counter(id, target);
}

void glXSwapBuffers(void* display, unsigned long drawable) {
    static SwapFn real;
    if (!real) real = (SwapFn)gl_symbol("glXSwapBuffers");
    const long long entry = now_ns();
    real(display, drawable);
    char line[64];
    note(line, snprintf(line, sizeof line, "swap %lld %lld\n", entry, now_ns()));
}

static const GlHook kHooks[] = {{"glQueryCounter", (VoidFn*)&real_counter, (VoidFn)counter_noting}};

static VoidFn proc_address(const unsigned char* name) {
    return hooked_address(name, kHooks, sizeof kHooks / sizeof kHooks[0]);
}

void* dlsym(void* handle, const char* name) {
    return hooked_dlsym(handle, name, (void*)glXSwapBuffers, (void*)proc_address);
}
