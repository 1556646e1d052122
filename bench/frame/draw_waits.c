/* Loaded with LD_PRELOAD into an OpenGL run (the engine's, or the floor tool's): the CPU's time
 * inside each draw call and, of that, the time the call spent waiting on a condition variable
 * (llvmpipe's wait for queued work: a draw whose bound textures include one that a queued scene
 * renders into, the sun's atlas the frame's cascades drew into sampled by the lit pass, waits in
 * the call for all the queued work to finish), zone by zone of the GPU profiler (a zone ends at
 * each glQueryCounter call, a frame at each glXSwapBuffers). One line a zone and frame to the
 * file named by KX_DRAW_WAITS:
 *   zone FRAME INDEX draws first_draw_ns longest_draw_ns all_draws_ns waited_ns
 * The engine's draws are hooked as mark_times.c hooks them (dlsym and glXGetProcAddressARB
 * wrapped); the floor tool's, linked to libGL, by definitions of the same names; the waits by a
 * definition of pthread_cond_wait, through which Mesa's waits go. pass_floors.py --waits sets the
 * lit pass's figures beside the lit floor's in the frame's sequence, both measured so.
 *   cc -shared -fPIC -O2 -o draw_waits.so draw_waits.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gl_hooks.h"

enum { kMaxZones = 32 };
static struct {
    long draws;
    long long first, longest, all, waited;
} zones[kMaxZones];
static int zone = -1, frame;
// Set on the thread inside a hooked draw: its condition waits count as the draw's.
static __thread int in_draw;
static __thread long long draw_waited;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void noted(long long ns, long long waited) {
    if (zone < 0 || zone >= kMaxZones) return;
    if (zones[zone].draws++ == 0) zones[zone].first = ns;
    if (ns > zones[zone].longest) zones[zone].longest = ns;
    zones[zone].all += ns;
    zones[zone].waited += waited;
}

typedef int (*CondWaitFn)(pthread_cond_t*, pthread_mutex_t*);

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    static CondWaitFn real;
    if (!real) real = (CondWaitFn)dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2");
    if (!in_draw) return real(cond, mutex);
    const long long start = now_ns();
    const int rc = real(cond, mutex);
    draw_waited += now_ns() - start;
    return rc;
}

static void frame_done(void) {
    static FILE* out;
    if (!out) {
        const char* path = getenv("KX_DRAW_WAITS");
        out = fopen(path ? path : "/dev/null", "w");
    }
    for (int z = 0; z <= zone && z < kMaxZones; ++z)
        fprintf(out, "zone %d %d %ld %lld %lld %lld %lld\n", frame, z, zones[z].draws, zones[z].first,
                zones[z].longest, zones[z].all, zones[z].waited);
    fflush(out);
    ++frame;
    zone = -1;
}

/* A timing wrapper for each hooked draw (its real function found in libGL when a definition of the
 * name was called), and that definition. */
#define HOOK(name, params, args)                                  \
    typedef void (*name##_fn) params;                             \
    static name##_fn real_##name;                                 \
    static void hook_##name params {                              \
        if (!real_##name) real_##name = (name##_fn)gl_symbol(#name); \
        const long long start = now_ns();                         \
        in_draw = 1;                                              \
        draw_waited = 0;                                          \
        real_##name args;                                         \
        in_draw = 0;                                              \
        noted(now_ns() - start, draw_waited);                     \
    }                                                             \
    void name params { hook_##name args; }
HOOK(glDrawArrays, (unsigned m, int f, int n), (m, f, n))
HOOK(glDrawArraysInstanced, (unsigned m, int f, int n, int i), (m, f, n, i))
HOOK(glDrawElements, (unsigned m, int n, unsigned t, const void* o), (m, n, t, o))
HOOK(glDrawElementsInstanced, (unsigned m, int n, unsigned t, const void* o, int i), (m, n, t, o, i))
HOOK(glDrawElementsBaseVertex, (unsigned m, int n, unsigned t, const void* o, int b), (m, n, t, o, b))
HOOK(glDrawElementsInstancedBaseVertex, (unsigned m, int n, unsigned t, const void* o, int i, int b),
     (m, n, t, o, i, b))
HOOK(glDrawElementsInstancedBaseInstance, (unsigned m, int n, unsigned t, const void* o, int i, unsigned b),
     (m, n, t, o, i, b))
HOOK(glMultiDrawElementsIndirect, (unsigned m, unsigned t, const void* o, int n, int s), (m, t, o, n, s))
HOOK(glMultiDrawElementsIndirectCountARB, (unsigned m, unsigned t, const void* o, intptr_t c, int n, int s),
     (m, t, o, c, n, s))

static CounterFn real_counter;
static void hook_glQueryCounter(unsigned id, unsigned target) {
    if (!real_counter) real_counter = (CounterFn)gl_symbol("glQueryCounter");
    real_counter(id, target);
    if (++zone < kMaxZones) memset(&zones[zone], 0, sizeof zones[zone]);
}
void glQueryCounter(unsigned id, unsigned target) { hook_glQueryCounter(id, target); }

void glXSwapBuffers(void* display, unsigned long drawable) {
    static SwapFn real;
    if (!real) real = (SwapFn)gl_symbol("glXSwapBuffers");
    real(display, drawable);
    frame_done();
}

static const GlHook kHooks[] = {GL_HOOK(glDrawArrays), GL_HOOK(glDrawArraysInstanced), GL_HOOK(glDrawElements),
    GL_HOOK(glDrawElementsInstanced), GL_HOOK(glDrawElementsBaseVertex),
    GL_HOOK(glDrawElementsInstancedBaseVertex), GL_HOOK(glDrawElementsInstancedBaseInstance),
    GL_HOOK(glMultiDrawElementsIndirect), GL_HOOK(glMultiDrawElementsIndirectCountARB),
    {"glQueryCounter", (VoidFn*)&real_counter, (VoidFn)hook_glQueryCounter}};

static VoidFn proc_address(const unsigned char* name) {
    return hooked_address(name, kHooks, sizeof kHooks / sizeof kHooks[0]);
}

void* dlsym(void* handle, const char* name) {
    return hooked_dlsym(handle, name, (void*)glXSwapBuffers, (void*)proc_address);
}
