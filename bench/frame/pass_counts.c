/* Loaded with LD_PRELOAD into the engine's OpenGL run: counts, zone by zone of the GPU profiler
 * (a zone ends at each glQueryCounter call, a frame at each glXSwapBuffers), the draws and the
 * state the CPU sends (uniform calls, texture and buffer binds, program changes) and what the
 * rasterizer did for them (the pipeline statistics: vertices shaded, primitives clipped,
 * fragments shaded). One line a zone and frame to the file named by KX_PASS_COUNTS:
 *   zone FRAME INDEX draws uniforms textures buffers programs vs_invocations clip_in clip_out fs_invocations
 * Reading the statistics waits for the frame: a counting run is not a timing run. Hooked as
 * mark_times.c hooks (dlsym and glXGetProcAddressARB wrapped).
 *   cc -shared -fPIC -O2 -o pass_counts.so pass_counts.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gl_hooks.h"

enum { kDraws, kUniforms, kTextures, kBuffers, kPrograms, kCounts };
enum { kStats = 4, kMaxZones = 32 };
static const unsigned kStatTargets[kStats] = {0x82F0 /* vertex shader invocations */, 0x82F6 /* clipping input */,
                                              0x82F7 /* clipping output */, 0x82F4 /* fragment shader invocations */};
static long counts[kMaxZones][kCounts];
static unsigned queries[kMaxZones][kStats];
static int zone = -1, frame;

typedef void (*BeginFn)(unsigned, unsigned);
typedef void (*EndFn)(unsigned);
typedef void (*GenFn)(int, unsigned*);
typedef void (*ResultFn)(unsigned, unsigned, uint64_t*);

static void stats_begin(int z) {
    static GenFn gen;
    if (!gen) gen = (GenFn)real_proc()((const unsigned char*)"glGenQueries");
    if (!queries[z][0]) gen(kStats, queries[z]);
    BeginFn begin = (BeginFn)real_proc()((const unsigned char*)"glBeginQuery");
    for (int s = 0; s < kStats; ++s) begin(kStatTargets[s], queries[z][s]);
}

static void stats_end(void) {
    EndFn end = (EndFn)real_proc()((const unsigned char*)"glEndQuery");
    for (int s = 0; s < kStats; ++s) end(kStatTargets[s]);
}

static void zone_next(void) {
    if (zone >= 0 && zone < kMaxZones) stats_end();
    ++zone;
    if (zone < kMaxZones) {
        memset(counts[zone], 0, sizeof counts[zone]);
        stats_begin(zone);
    }
}

static void frame_done(void) {
    static FILE* out;
    if (!out) {
        const char* path = getenv("KX_PASS_COUNTS");
        out = fopen(path ? path : "/dev/null", "w");
    }
    if (zone >= 0 && zone < kMaxZones) stats_end();
    ResultFn result = (ResultFn)real_proc()((const unsigned char*)"glGetQueryObjectui64v");
    for (int z = 0; z <= zone && z < kMaxZones; ++z) {
        uint64_t v[kStats];
        for (int s = 0; s < kStats; ++s) result(queries[z][s], 0x8866 /* GL_QUERY_RESULT */, &v[s]);
        fprintf(out, "zone %d %d %ld %ld %ld %ld %ld %llu %llu %llu %llu\n", frame, z, counts[z][kDraws],
                counts[z][kUniforms], counts[z][kTextures], counts[z][kBuffers], counts[z][kPrograms],
                (unsigned long long)v[0], (unsigned long long)v[1], (unsigned long long)v[2], (unsigned long long)v[3]);
    }
    fflush(out);
    ++frame;
    zone = -1;
}

static void count(int what) {
    if (zone >= 0 && zone < kMaxZones) ++counts[zone][what];
}

/* A counting wrapper for each hooked entry point: its real function, its kind and its
 * parameters. */
#define HOOK(name, kind, params, args)                                 \
    typedef void (*name##_fn) params;                                  \
    static name##_fn real_##name;                                      \
    static void hook_##name params {                                   \
        count(kind);                                                   \
        real_##name args;                                              \
    }
HOOK(glDrawArrays, kDraws, (unsigned m, int f, int n), (m, f, n))
HOOK(glDrawArraysInstanced, kDraws, (unsigned m, int f, int n, int i), (m, f, n, i))
HOOK(glDrawElementsBaseVertex, kDraws, (unsigned m, int n, unsigned t, const void* o, int b), (m, n, t, o, b))
HOOK(glDrawElementsInstancedBaseVertex, kDraws, (unsigned m, int n, unsigned t, const void* o, int i, int b),
     (m, n, t, o, i, b))
HOOK(glMultiDrawElementsIndirect, kDraws, (unsigned m, unsigned t, const void* o, int n, int s), (m, t, o, n, s))
HOOK(glMultiDrawElementsIndirectCountARB, kDraws, (unsigned m, unsigned t, const void* o, intptr_t c, int n, int s),
     (m, t, o, c, n, s))
HOOK(glUniform1i, kUniforms, (int l, int a), (l, a))
HOOK(glUniform1ui, kUniforms, (int l, unsigned a), (l, a))
HOOK(glUniform1f, kUniforms, (int l, float a), (l, a))
HOOK(glUniform2f, kUniforms, (int l, float a, float b), (l, a, b))
HOOK(glUniform3i, kUniforms, (int l, int a, int b, int c), (l, a, b, c))
HOOK(glUniform4i, kUniforms, (int l, int a, int b, int c, int d), (l, a, b, c, d))
HOOK(glUniform1iv, kUniforms, (int l, int n, const int* v), (l, n, v))
HOOK(glUniform1fv, kUniforms, (int l, int n, const float* v), (l, n, v))
HOOK(glUniform2fv, kUniforms, (int l, int n, const float* v), (l, n, v))
HOOK(glUniform3fv, kUniforms, (int l, int n, const float* v), (l, n, v))
HOOK(glUniform4fv, kUniforms, (int l, int n, const float* v), (l, n, v))
HOOK(glUniformMatrix3fv, kUniforms, (int l, int n, unsigned char t, const float* v), (l, n, t, v))
HOOK(glUniformMatrix4fv, kUniforms, (int l, int n, unsigned char t, const float* v), (l, n, t, v))
HOOK(glBindTexture, kTextures, (unsigned t, unsigned n), (t, n))
HOOK(glBindBufferBase, kBuffers, (unsigned t, unsigned i, unsigned b), (t, i, b))
HOOK(glUseProgram, kPrograms, (unsigned p), (p))

static CounterFn real_counter;
static void hook_glQueryCounter(unsigned id, unsigned target) {
    real_counter(id, target);
    zone_next();
}

void glXSwapBuffers(void* display, unsigned long drawable) {
    static SwapFn real;
    if (!real) real = (SwapFn)gl_symbol("glXSwapBuffers");
    real(display, drawable);
    frame_done();
}

static const GlHook kHooks[] = {GL_HOOK(glDrawArrays), GL_HOOK(glDrawArraysInstanced),
    GL_HOOK(glDrawElementsBaseVertex), GL_HOOK(glDrawElementsInstancedBaseVertex),
    GL_HOOK(glMultiDrawElementsIndirect), GL_HOOK(glMultiDrawElementsIndirectCountARB), GL_HOOK(glUniform1i),
    GL_HOOK(glUniform1ui), GL_HOOK(glUniform1f), GL_HOOK(glUniform2f), GL_HOOK(glUniform3i),
    GL_HOOK(glUniform4i), GL_HOOK(glUniform1iv), GL_HOOK(glUniform1fv), GL_HOOK(glUniform2fv),
    GL_HOOK(glUniform3fv), GL_HOOK(glUniform4fv), GL_HOOK(glUniformMatrix3fv), GL_HOOK(glUniformMatrix4fv),
    GL_HOOK(glBindTexture), GL_HOOK(glBindBufferBase), GL_HOOK(glUseProgram),
    {"glQueryCounter", (VoidFn*)&real_counter, (VoidFn)hook_glQueryCounter}};

static VoidFn proc_address(const unsigned char* name) {
    return hooked_address(name, kHooks, sizeof kHooks / sizeof kHooks[0]);
}

void* dlsym(void* handle, const char* name) {
    return hooked_dlsym(handle, name, (void*)glXSwapBuffers, (void*)proc_address);
}
