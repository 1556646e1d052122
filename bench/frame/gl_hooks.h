/* What the LD_PRELOAD tools of this folder (mark_times.c, pass_counts.c) share: the real dlsym
 * (they wrap it to hand out their own definitions) and libGL's own symbols. */
#ifndef GL_HOOKS_H
#define GL_HOOKS_H
#include <dlfcn.h>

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
#endif
