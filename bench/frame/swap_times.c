/* Loaded with LD_PRELOAD into the engine and into its peer alike, so both are timed the same
 * way: every glXSwapBuffers call appends the steady clock (ns) and the process's CPU time (ns, all
 * threads, the rasterizer's included) to the file named by KX_SWAP_TIMES, one pair a line. The
 * CPU time a frame moves far less with the machine's load than the interval does. The peer links glXSwapBuffers directly; GLFW looks it up
 * with dlsym on libGL's handle, which a preloaded definition does not reach, so dlsym is
 * wrapped too and hands out this definition for that one name.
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
    note_swap();
    real(display, drawable);
}

void* dlsym(void* handle, const char* name) {
    if (strcmp(name, "glXSwapBuffers") == 0) return (void*)glXSwapBuffers;
    return real_dlsym()(handle, name);
}
