// Floors for the lowest tier's passes: each pass the tier runs, reduced to a bare full-screen
// draw into the same target formats and sizes, reading the same textures the same number of
// times with no arithmetic between the reads (the G-buffer's floor is a full-screen triangle
// that writes its two attachments and depth). What a pass costs above its floor is its own work.
//
//   pass_floors [output_w output_h render_scale] -> one "name ms" line a floor (median of batches)
//
// Built and run by pass_floors.py; needs an X display (Xvfb) and Mesa's libGL.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef GLXContext (*CreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

static const char* kVertex =
    "#version 450 core\n"
    "out vec2 vUV;\n"
    "void main() { vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
    "  vUV = p; gl_Position = vec4(p * 2.0 - 1.0, 1.0, 1.0); }\n";

static GLuint Program(const char* fragment) {
    GLuint p = glCreateProgram();
    const char* sources[2] = {kVertex, fragment};
    GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    for (int i = 0; i < 2; ++i) {
        GLuint s = glCreateShader(kinds[i]);
        glShaderSource(s, 1, &sources[i], NULL);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[2048];
            glGetShaderInfoLog(s, sizeof log, NULL, log);
            fprintf(stderr, "shader: %s\n", log);
            exit(1);
        }
        glAttachShader(p, s);
    }
    glLinkProgram(p);
    return p;
}

static GLuint Texture(GLenum format, int w, int h) {
    GLuint t;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexStorage2D(GL_TEXTURE_2D, 1, format, w, h);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

static GLuint Target(GLuint colour0, GLuint colour1, GLuint depth) {
    GLuint f;
    glGenFramebuffers(1, &f);
    glBindFramebuffer(GL_FRAMEBUFFER, f);
    if (colour0) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour0, 0);
    if (colour1) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, colour1, 0);
    if (depth) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(colour1 ? 2 : 1, both);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "incomplete framebuffer\n");
        exit(1);
    }
    return f;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int Compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

typedef void (*Pass)(void);

// The median over batches of one pass's time (each batch: 8 passes and a finish, over 8). Each
// pass ends with a flush, as a pass of the frame ends where the next one binds its own target:
// llvmpipe bins a pass's draws and rasterises them at the flush, and a later opaque draw covering
// a whole tile drops the earlier draws binned to that tile, so without the flush eight batched
// passes would cost about one.
static double TimePass(Pass pass) {
    enum { kBatches = 9, kPerBatch = 8 };
    double ms[kBatches];
    pass();
    glFinish();
    for (int b = 0; b < kBatches; ++b) {
        const double start = Now();
        for (int i = 0; i < kPerBatch; ++i) {
            pass();
            glFlush();
        }
        glFinish();
        ms[b] = (Now() - start) / kPerBatch;
    }
    qsort(ms, kBatches, sizeof ms[0], Compare);
    return ms[kBatches / 2];
}

static int ow = 1280, oh = 720, rw, rh;
static GLuint vao, gbuffer_fbo, taa_fbo, copy_fbo, write_program, gbuffer_program, taa_program, tonemap_program,
    down_program, up_program;
static GLuint current, history, normal, depth, copy_target;
static GLuint bloom_fbo[6], bloom_tex[6];
static int bloom_w[6], bloom_h[6], bloom_levels;

static void Full(GLuint fbo, int w, int h, GLuint program) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glUseProgram(program);
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The G-buffer's floor: every pixel of its colour and normal-and-motion attachments written once
// under the depth test, as the lit pass and the sky between them do.
static void GbufferFloor(void) {
    glBindFramebuffer(GL_FRAMEBUFFER, gbuffer_fbo);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glClear(GL_DEPTH_BUFFER_BIT);
    Full(gbuffer_fbo, rw, rh, gbuffer_program);
    glDisable(GL_DEPTH_TEST);
}

static void TaaFloor(void) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, current);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, history);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, normal);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, depth);
    Full(taa_fbo, ow, oh, taa_program);
}

static void BloomFloor(void) {
    glActiveTexture(GL_TEXTURE0);
    glUseProgram(down_program);
    for (int i = 0; i < bloom_levels; ++i) {
        glBindTexture(GL_TEXTURE_2D, i == 0 ? history : bloom_tex[i - 1]);
        Full(bloom_fbo[i], bloom_w[i], bloom_h[i], down_program);
    }
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    for (int i = bloom_levels - 1; i >= 1; --i) {
        glBindTexture(GL_TEXTURE_2D, bloom_tex[i]);
        Full(bloom_fbo[i - 1], bloom_w[i - 1], bloom_h[i - 1], up_program);
    }
    glDisable(GL_BLEND);
}

static void TonemapFloor(void) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, history);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, bloom_levels ? bloom_tex[0] : current);
    Full(0, ow, oh, tonemap_program);
}

static void WriteFloor(void) { Full(copy_fbo, ow, oh, write_program); }

int main(int argc, char** argv) {
    float scale = 0.67f;
    if (argc >= 4) {
        ow = atoi(argv[1]);
        oh = atoi(argv[2]);
        scale = (float)atof(argv[3]);
    }
    rw = (int)(ow * scale + 0.5f);
    rh = (int)(oh * scale + 0.5f);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_DOUBLEBUFFER, True,
                              GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    if (!configs || count == 0) return 1;
    XVisualInfo* visual = glXGetVisualFromFBConfig(display, configs[0]);
    XSetWindowAttributes wa;
    memset(&wa, 0, sizeof wa);
    wa.colormap = XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
    Window window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, ow, oh, 0, visual->depth,
                                  InputOutput, visual->visual, CWColormap, &wa);
    XMapWindow(display, window);
    CreateContextAttribs create =
        (CreateContextAttribs)glXGetProcAddressARB((const GLubyte*)"glXCreateContextAttribsARB");
    const int context[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 4, GLX_CONTEXT_MINOR_VERSION_ARB, 5,
                           GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    GLXContext gl = create(display, configs[0], NULL, True, context);
    if (!gl || !glXMakeCurrent(display, window, gl)) return 1;
    glGenVertexArrays(1, &vao);

    // The lowest tier's targets: the G-buffer at the render size, the history at the output size,
    // the bloom chain from half the output size.
    current = Texture(GL_RGBA16F, rw, rh);
    normal = Texture(GL_RGBA16F, rw, rh);
    depth = Texture(GL_DEPTH_COMPONENT32F, rw, rh);
    history = Texture(GL_RGBA16F, ow, oh);
    copy_target = Texture(GL_RGBA16F, ow, oh);
    gbuffer_fbo = Target(current, normal, depth);
    taa_fbo = Target(Texture(GL_RGBA16F, ow, oh), 0, 0);
    copy_fbo = Target(copy_target, 0, 0);
    int w = ow / 2, h = oh / 2;
    while (bloom_levels < 6 && w >= 8 && h >= 8) {
        bloom_w[bloom_levels] = w;
        bloom_h[bloom_levels] = h;
        bloom_tex[bloom_levels] = Texture(GL_R11F_G11F_B10F, w, h);
        bloom_fbo[bloom_levels] = Target(bloom_tex[bloom_levels], 0, 0);
        ++bloom_levels;
        w = w / 2 > 1 ? w / 2 : 1;
        h = h / 2 > 1 ? h / 2 : 1;
    }

    write_program = Program("#version 450 core\nout vec4 o; void main() { o = vec4(0.5); }\n");
    gbuffer_program = Program(
        "#version 450 core\nlayout(location = 0) out vec4 c; layout(location = 1) out vec4 n;\n"
        "void main() { c = vec4(0.5); n = vec4(0.25); }\n");
    // The lean resolve's reads: five colour and five depth taps, the motion, one history tap.
    taa_program = Program(
        "#version 450 core\nlayout(binding = 0) uniform sampler2D c; layout(binding = 1) uniform sampler2D h;\n"
        "layout(binding = 2) uniform sampler2D m; layout(binding = 3) uniform sampler2D d;\n"
        "in vec2 vUV; out vec4 o; void main() { vec2 t = 1.0 / vec2(textureSize(c, 0)); vec3 s = vec3(0.0); float z = 0.0;\n"
        "const vec2 k[5] = vec2[5](vec2(0), vec2(-1, 0), vec2(1, 0), vec2(0, -1), vec2(0, 1));\n"
        "for (int i = 0; i < 5; ++i) { s += texture(c, vUV + k[i] * t).rgb; z += texture(d, vUV + k[i] * t).r; }\n"
        "vec2 mv = texture(m, vUV).zw; s += texture(h, vUV - mv).rgb; o = vec4(s, z); }\n");
    // The 13-tap downsample's reads and the four-tap tent's.
    down_program = Program(
        "#version 450 core\nlayout(binding = 0) uniform sampler2D s; in vec2 vUV; out vec4 o;\n"
        "void main() { vec2 t = 1.0 / vec2(textureSize(s, 0)); vec3 r = vec3(0.0);\n"
        "for (int y = -1; y <= 1; ++y) for (int x = -1; x <= 1; ++x) r += texture(s, vUV + vec2(x, y) * 2.0 * t).rgb;\n"
        "r += texture(s, vUV + vec2(-1, -1) * t).rgb + texture(s, vUV + vec2(1, -1) * t).rgb;\n"
        "r += texture(s, vUV + vec2(-1, 1) * t).rgb + texture(s, vUV + vec2(1, 1) * t).rgb; o = vec4(r, 1.0); }\n");
    up_program = Program(
        "#version 450 core\nlayout(binding = 0) uniform sampler2D s; in vec2 vUV; out vec4 o;\n"
        "void main() { vec2 t = 1.0 / vec2(textureSize(s, 0));\n"
        "o = vec4(texture(s, vUV - t).rgb + texture(s, vUV + vec2(t.x, -t.y)).rgb +\n"
        "  texture(s, vUV + vec2(-t.x, t.y)).rgb + texture(s, vUV + t).rgb, 1.0); }\n");
    // The tonemap's reads without its grading: five fetches of the picture, one of the bloom, the
    // exposure's texel.
    tonemap_program = Program(
        "#version 450 core\nlayout(binding = 0) uniform sampler2D h; layout(binding = 1) uniform sampler2D b;\n"
        "in vec2 vUV; out vec4 o; void main() { ivec2 p = ivec2(gl_FragCoord.xy); ivec2 l = textureSize(h, 0) - 1;\n"
        "vec3 c = texelFetch(h, p, 0).rgb + texelFetch(h, min(p + ivec2(1, 0), l), 0).rgb +\n"
        "  texelFetch(h, max(p - ivec2(1, 0), 0), 0).rgb + texelFetch(h, min(p + ivec2(0, 1), l), 0).rgb +\n"
        "  texelFetch(h, max(p - ivec2(0, 1), 0), 0).rgb + texture(b, vUV).rgb + texelFetch(b, ivec2(0), 0).r;\n"
        "o = vec4(c, 1.0); }\n");

    printf("write %.2f\n", TimePass(WriteFloor));
    printf("gbuffer %.2f\n", TimePass(GbufferFloor));
    printf("taa %.2f\n", TimePass(TaaFloor));
    printf("bloom %.2f\n", TimePass(BloomFloor));
    printf("tonemap %.2f\n", TimePass(TonemapFloor));
    glXMakeCurrent(display, None, NULL);
    glXDestroyContext(display, gl);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
