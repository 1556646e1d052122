/* Loaded with LD_PRELOAD into a Vulkan or OpenGL program under X: shows which way the driver's
 * window-system layer sends its pictures to the X server. It notes every extension the process
 * asks about (xcb_query_extension with the server's answer, xcb_get_extension_data) and counts
 * the calls that move a picture or set up shared memory (xcb_put_image, xcb_shm_*,
 * xcb_present_pixmap, xcb_dri3_*, and Xlib's XPutImage and XShmPutImage); at exit it prints them to stderr as "xcb: NAME COUNT" lines,
 * each query as "xcb: query NAME present=0|1".
 *
 * KX_XCB_FAKE_DRI3=1 answers the driver's question about DRI3 itself ("present", version 1.0,
 * the request never sent): on a server without DRI3 (Xvfb) it shows whether the driver then
 * takes its shared-memory path, and what that path costs against the X socket's (a measurement
 * only: nothing of DRI3 is there to be used, so a driver that asks for more than the version
 * gets an X error). The fences the driver hands the server through DRI3 are kept here instead:
 * each picture's idle fence is left out of its present request and triggered once the server has
 * answered a request sent after it (so has copied the picture into the window, as Xvfb does when
 * it takes the request).
 *
 *   cc -shared -fPIC -O2 -o xcb_trace.so xcb_trace.c -ldl
 *   LD_PRELOAD=./xcb_trace.so present_floors vulkan   (or the engine: LD_PRELOAD=... quillmoor ...)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct { unsigned int sequence; } Cookie;
typedef struct {
    uint8_t response_type, pad0;
    uint16_t sequence;
    uint32_t length;
    uint8_t present, major_opcode, first_event, first_error;
} QueryReply;
typedef struct {
    const char* name;
    int global_id;
} Extension;

enum { kPutImage, kShmQueryVersion, kShmAttach, kShmAttachFd, kShmCreatePixmap, kShmPutImage, kShmDetach,
       kPresentPixmap, kPresentQueryVersion, kDri3QueryVersion, kDri3Open, kDri3Other, kXPutImage, kXShmPutImage,
       kCount };
static const char* const kNames[kCount] = {"xcb_put_image", "xcb_shm_query_version", "xcb_shm_attach",
                                           "xcb_shm_attach_fd", "xcb_shm_create_pixmap", "xcb_shm_put_image",
                                           "xcb_shm_detach", "xcb_present_pixmap", "xcb_present_query_version",
                                           "xcb_dri3_query_version", "xcb_dri3_open", "xcb_dri3_other",
                                           "XPutImage", "XShmPutImage"};
static unsigned long counts[kCount];
static unsigned long long putBytes;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// The extensions asked about, by cookie, so the reply can be named.
static struct {
    unsigned int sequence;
    char name[32];
} queries[64];
static int queryCount;
static unsigned int dri3Sequence = ~0u;
static const unsigned int kFakeCookie = 0x7ffffff0u;

static int fake_dri3(void) {
    const char* v = getenv("KX_XCB_FAKE_DRI3");
    return v && v[0] == '1';
}

// The driver loads its xcb libraries privately (its own dlopen), out of RTLD_NEXT's reach: the
// definition is looked up in the library that holds it as well.
static void* real(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    static const char* const libs[] = {"libxcb.so.1", "libxcb-shm.so.0", "libxcb-present.so.0", "libxcb-dri3.so.0",
                                       "libX11.so.6", "libXext.so.6", "libxshmfence.so.1"};
    for (int i = 0; !fn && i < 7; ++i) {
        void* lib = dlopen(libs[i], RTLD_LAZY | RTLD_NOLOAD);
        if (lib) fn = dlsym(lib, name);
    }
    if (!fn) {
        fprintf(stderr, "xcb_trace: no %s\n", name);
        abort();
    }
    return fn;
}

static void count(int which) {
    pthread_mutex_lock(&lock);
    const int first = counts[which]++ == 0;
    pthread_mutex_unlock(&lock);
    if (first) fprintf(stderr, "xcb: first %s\n", kNames[which]);
}

__attribute__((destructor)) static void report(void) {
    for (int i = 0; i < kCount; ++i)
        if (counts[i]) fprintf(stderr, "xcb: %s %lu\n", kNames[i], counts[i]);
    if (counts[kPutImage]) fprintf(stderr, "xcb: put_image bytes %llu\n", putBytes);
}

Cookie xcb_query_extension(xcb_connection_t* c, uint16_t len, const char* name) {
    static Cookie (*fn)(xcb_connection_t*, uint16_t, const char*);
    if (!fn) fn = real("xcb_query_extension");
    Cookie k = fn(c, len, name);
    pthread_mutex_lock(&lock);
    if (queryCount < 64) {
        queries[queryCount].sequence = k.sequence;
        snprintf(queries[queryCount].name, sizeof queries[0].name, "%.*s", (int)len, name);
        ++queryCount;
    }
    if (len == 4 && memcmp(name, "DRI3", 4) == 0) dri3Sequence = k.sequence;
    pthread_mutex_unlock(&lock);
    return k;
}

QueryReply* xcb_query_extension_reply(xcb_connection_t* c, Cookie k, void** e) {
    static QueryReply* (*fn)(xcb_connection_t*, Cookie, void**);
    if (!fn) fn = real("xcb_query_extension_reply");
    QueryReply* r = fn(c, k, e);
    const char* name = "?";
    pthread_mutex_lock(&lock);
    for (int i = 0; i < queryCount; ++i)
        if (queries[i].sequence == k.sequence) name = queries[i].name;
    pthread_mutex_unlock(&lock);
    if (r && k.sequence == dri3Sequence && fake_dri3() && !r->present) {
        r->present = 1;
        r->major_opcode = 0xfe;  // never sent: the version request below is answered here
        fprintf(stderr, "xcb: query %s present=0, answered present=1\n", name);
    } else {
        fprintf(stderr, "xcb: query %s present=%d\n", name, r ? r->present : -1);
    }
    return r;
}

const QueryReply* xcb_get_extension_data(xcb_connection_t* c, Extension* ext) {
    static const QueryReply* (*fn)(xcb_connection_t*, Extension*);
    if (!fn) fn = real("xcb_get_extension_data");
    const QueryReply* r = fn(c, ext);
    static char seen[16][32];
    static int nseen;
    int known = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < nseen; ++i) known |= strcmp(seen[i], ext->name) == 0;
    if (!known && nseen < 16) snprintf(seen[nseen++], 32, "%s", ext->name);
    pthread_mutex_unlock(&lock);
    if (!known) fprintf(stderr, "xcb: extension data %s present=%d\n", ext->name, r ? r->present : -1);
    return r;
}

Cookie xcb_put_image(xcb_connection_t* c, uint8_t format, uint32_t drawable, uint32_t gc, uint16_t w, uint16_t h,
                     int16_t x, int16_t y, uint8_t pad, uint8_t depth, uint32_t len, const uint8_t* data) {
    static Cookie (*fn)(xcb_connection_t*, uint8_t, uint32_t, uint32_t, uint16_t, uint16_t, int16_t, int16_t, uint8_t,
                        uint8_t, uint32_t, const uint8_t*);
    if (!fn) fn = real("xcb_put_image");
    pthread_mutex_lock(&lock);
    const int first = counts[kPutImage]++ == 0;
    putBytes += len;
    pthread_mutex_unlock(&lock);
    if (first) fprintf(stderr, "xcb: first xcb_put_image (%u bytes)\n", len);
    return fn(c, format, drawable, gc, w, h, x, y, pad, depth, len, data);
}

Cookie xcb_shm_query_version(xcb_connection_t* c) {
    static Cookie (*fn)(xcb_connection_t*);
    if (!fn) fn = real("xcb_shm_query_version");
    count(kShmQueryVersion);
    return fn(c);
}

Cookie xcb_shm_attach(xcb_connection_t* c, uint32_t seg, uint32_t id, uint8_t ro) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint8_t);
    if (!fn) fn = real("xcb_shm_attach");
    count(kShmAttach);
    return fn(c, seg, id, ro);
}

Cookie xcb_shm_attach_checked(xcb_connection_t* c, uint32_t seg, uint32_t id, uint8_t ro) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint8_t);
    if (!fn) fn = real("xcb_shm_attach_checked");
    count(kShmAttach);
    return fn(c, seg, id, ro);
}

Cookie xcb_shm_attach_fd(xcb_connection_t* c, uint32_t seg, int32_t fd, uint8_t ro) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, int32_t, uint8_t);
    if (!fn) fn = real("xcb_shm_attach_fd");
    count(kShmAttachFd);
    return fn(c, seg, fd, ro);
}

Cookie xcb_shm_attach_fd_checked(xcb_connection_t* c, uint32_t seg, int32_t fd, uint8_t ro) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, int32_t, uint8_t);
    if (!fn) fn = real("xcb_shm_attach_fd_checked");
    count(kShmAttachFd);
    return fn(c, seg, fd, ro);
}

Cookie xcb_shm_detach(xcb_connection_t* c, uint32_t seg) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t);
    if (!fn) fn = real("xcb_shm_detach");
    count(kShmDetach);
    return fn(c, seg);
}

Cookie xcb_shm_detach_checked(xcb_connection_t* c, uint32_t seg) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t);
    if (!fn) fn = real("xcb_shm_detach_checked");
    count(kShmDetach);
    return fn(c, seg);
}

Cookie xcb_shm_create_pixmap(xcb_connection_t* c, uint32_t pid, uint32_t drawable, uint16_t w, uint16_t h,
                             uint8_t depth, uint32_t seg, uint32_t offset) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint16_t, uint16_t, uint8_t, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_shm_create_pixmap");
    count(kShmCreatePixmap);
    return fn(c, pid, drawable, w, h, depth, seg, offset);
}

Cookie xcb_shm_create_pixmap_checked(xcb_connection_t* c, uint32_t pid, uint32_t drawable, uint16_t w, uint16_t h,
                                     uint8_t depth, uint32_t seg, uint32_t offset) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint16_t, uint16_t, uint8_t, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_shm_create_pixmap_checked");
    count(kShmCreatePixmap);
    return fn(c, pid, drawable, w, h, depth, seg, offset);
}

Cookie xcb_shm_put_image(xcb_connection_t* c, uint32_t drawable, uint32_t gc, uint16_t tw, uint16_t th, uint16_t sx,
                         uint16_t sy, uint16_t sw, uint16_t sh, int16_t dx, int16_t dy, uint8_t depth, uint8_t format,
                         uint8_t send_event, uint32_t seg, uint32_t offset) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                        uint16_t, int16_t, int16_t, uint8_t, uint8_t, uint8_t, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_shm_put_image");
    count(kShmPutImage);
    return fn(c, drawable, gc, tw, th, sx, sy, sw, sh, dx, dy, depth, format, send_event, seg, offset);
}

// The idle fences the driver made for its pixmaps (faked DRI3 only).
static struct {
    uint32_t pixmap, fence;
    void* shm;
} fences[16];
static int fenceCount;

Cookie xcb_dri3_fence_from_fd(xcb_connection_t* c, uint32_t drawable, uint32_t fence, uint8_t triggered, int32_t fd) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t, uint8_t, int32_t);
    if (!fn) fn = real("xcb_dri3_fence_from_fd");
    count(kDri3Other);
    if (!fake_dri3()) return fn(c, drawable, fence, triggered, fd);
    static void* (*map)(int32_t);
    if (!map) map = real("xshmfence_map_shm");
    pthread_mutex_lock(&lock);
    if (fenceCount < 16) fences[fenceCount++] = (typeof(fences[0])){drawable, fence, map(fd)};
    pthread_mutex_unlock(&lock);
    close(fd);
    return (Cookie){0};
}

typedef struct { unsigned int sequence; } SyncCookie;

typedef Cookie (*PresentFn)(xcb_connection_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int16_t, int16_t,
                            uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint32_t, const void*);

Cookie xcb_present_pixmap(xcb_connection_t* c, uint32_t window, uint32_t pixmap, uint32_t serial, uint32_t valid,
                          uint32_t update, int16_t xo, int16_t yo, uint32_t crtc, uint32_t wait, uint32_t idle,
                          uint32_t options, uint64_t msc, uint64_t divisor, uint64_t rem, uint32_t n, const void* notifies) {
    static PresentFn fn;
    if (!fn) fn = (PresentFn)real("xcb_present_pixmap");
    count(kPresentPixmap);
    if (!fake_dri3()) return fn(c, window, pixmap, serial, valid, update, xo, yo, crtc, wait, idle, options, msc, divisor, rem, n, notifies);
    Cookie k = fn(c, window, pixmap, serial, valid, update, xo, yo, crtc, 0, 0, options, msc, divisor, rem, n, notifies);
    static Cookie (*focus)(xcb_connection_t*);
    static void* (*focusReply)(xcb_connection_t*, Cookie, void**);
    static void (*trigger)(void*);
    if (!focus) {
        focus = real("xcb_get_input_focus");
        focusReply = real("xcb_get_input_focus_reply");
        trigger = real("xshmfence_trigger");
    }
    free(focusReply(c, focus(c), NULL));
    pthread_mutex_lock(&lock);
    for (int i = 0; i < fenceCount; ++i)
        if (fences[i].fence == idle && idle) trigger(fences[i].shm);
    pthread_mutex_unlock(&lock);
    return k;
}

Cookie xcb_present_pixmap_checked(xcb_connection_t* c, uint32_t window, uint32_t pixmap, uint32_t serial,
                                  uint32_t valid, uint32_t update, int16_t xo, int16_t yo, uint32_t crtc, uint32_t wait,
                                  uint32_t idle, uint32_t options, uint64_t msc, uint64_t divisor, uint64_t rem,
                                  uint32_t n, const void* notifies) {
    static PresentFn fn;
    if (!fn) fn = (PresentFn)real("xcb_present_pixmap_checked");
    count(kPresentPixmap);
    return fn(c, window, pixmap, serial, valid, update, xo, yo, crtc, wait, idle, options, msc, divisor, rem, n, notifies);
}

Cookie xcb_present_query_version(xcb_connection_t* c, uint32_t major, uint32_t minor) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_present_query_version");
    count(kPresentQueryVersion);
    return fn(c, major, minor);
}

Cookie xcb_dri3_query_version(xcb_connection_t* c, uint32_t major, uint32_t minor) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_dri3_query_version");
    count(kDri3QueryVersion);
    if (fake_dri3()) return (Cookie){kFakeCookie};
    return fn(c, major, minor);
}

typedef struct {
    uint8_t response_type, pad0;
    uint16_t sequence;
    uint32_t length, major_version, minor_version;
} Dri3VersionReply;

Dri3VersionReply* xcb_dri3_query_version_reply(xcb_connection_t* c, Cookie k, void** e) {
    static Dri3VersionReply* (*fn)(xcb_connection_t*, Cookie, void**);
    if (!fn) fn = real("xcb_dri3_query_version_reply");
    if (k.sequence == kFakeCookie) {
        if (e) *e = NULL;
        Dri3VersionReply* r = calloc(1, sizeof *r);
        r->response_type = 1;
        r->major_version = 1;
        r->minor_version = 0;
        return r;
    }
    return fn(c, k, e);
}

Cookie xcb_dri3_open(xcb_connection_t* c, uint32_t drawable, uint32_t provider) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint32_t);
    if (!fn) fn = real("xcb_dri3_open");
    count(kDri3Open);
    return fn(c, drawable, provider);
}

Cookie xcb_dri3_get_supported_modifiers(xcb_connection_t* c, uint32_t window, uint8_t depth, uint8_t bpp) {
    static Cookie (*fn)(xcb_connection_t*, uint32_t, uint8_t, uint8_t);
    if (!fn) fn = real("xcb_dri3_get_supported_modifiers");
    count(kDri3Other);
    return fn(c, window, depth, bpp);
}

// Xlib's own requests (GLX on llvmpipe shows its picture through them, not through xcb's).
int XPutImage(void* d, unsigned long drawable, void* gc, void* image, int sx, int sy, int dx, int dy, unsigned w,
              unsigned h) {
    static int (*fn)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned);
    if (!fn) fn = real("XPutImage");
    count(kXPutImage);
    return fn(d, drawable, gc, image, sx, sy, dx, dy, w, h);
}

int XShmPutImage(void* d, unsigned long drawable, void* gc, void* image, int sx, int sy, int dx, int dy, unsigned w,
                 unsigned h, int send_event) {
    static int (*fn)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned, int);
    if (!fn) fn = real("XShmPutImage");
    count(kXShmPutImage);
    return fn(d, drawable, gc, image, sx, sy, dx, dy, w, h, send_event);
}
