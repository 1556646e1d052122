/* What the LD_PRELOAD tools of this folder (mark_times.c, pass_counts.c, draw_waits.c) share: the
 * real dlsym (they wrap it to hand out their own definitions), libGL's own symbols, and the table
 * of hooks they hand out from glXGetProcAddressARB in place of the real functions. */
#ifndef GL_HOOKS_H
#define GL_HOOKS_H
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

typedef void (*VoidFn)(void);
typedef void* (*DlsymFn)(void*, const char*);
typedef void (*SwapFn)(void*, unsigned long);
typedef VoidFn (*ProcFn)(const unsigned char*);
typedef void (*CounterFn)(unsigned, unsigned);

static DlsymFn real_dlsym(void) {
    static DlsymFn fn;
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!fn) fn = (DlsymFn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return fn;
}

static void* gl_symbol(const char* name) {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!gl) gl = dlopen("libGL.so.1", RTLD_LAZY);
    return real_dlsym()(gl, name);
}

static ProcFn real_proc(void) {
    static ProcFn real;
    if (!real) real = (ProcFn)gl_symbol("glXGetProcAddressARB");
    return real;
}

/* A function the program gets from glXGetProcAddressARB: its hook, and where the real one goes. */
typedef struct {
    const char* name;
    VoidFn* real;
    VoidFn hook;
} GlHook;
#define GL_HOOK(name) {#name, (VoidFn*)&real_##name, (VoidFn)hook_##name}

/* The address handed out for `name`: the hook of that name (the real function kept for it), or the
 * real function when none hooks it. */
static VoidFn hooked_address(const unsigned char* name, const GlHook* hooks, size_t count) {
    VoidFn fn = real_proc()(name);
    if (!fn) return fn;
    for (size_t i = 0; i < count; ++i)
        if (strcmp((const char*)name, hooks[i].name) == 0) {
            *hooks[i].real = fn;
            return hooks[i].hook;
        }
    return fn;
}

/* What a tool's dlsym answers: its own glXSwapBuffers and glXGetProcAddress, the rest as before. */
static void* hooked_dlsym(void* handle, const char* name, void* swap, void* proc_address) {
    if (strcmp(name, "glXSwapBuffers") == 0) return swap;
    if (strcmp(name, "glXGetProcAddressARB") == 0 || strcmp(name, "glXGetProcAddress") == 0) return proc_address;
    return real_dlsym()(handle, name);
}
#endif
