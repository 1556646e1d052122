// Floors for the lowest tier's passes: each pass the tier runs, reduced to a bare full-screen
// draw into the same target formats and sizes, reading the same textures the same number of
// times with no arithmetic between the reads (the G-buffer's floor is a full-screen triangle
// that writes its two attachments and depth). What a pass costs above its floor is its own work.
//
//   pass_floors SHADER_DIR [output_w output_h render_scale [geometry.bin x y z yaw pitch
//               [particles | ultra gi_x gi_y gi_z gi_spacing gi_cascades [steps]]]]
//       -> one "name ms cpu_ms cold_ms" line a floor (medians of batches: the time a pass, and the
//          process's CPU time a pass, the rasterizer's threads included; and the pass run once by
//          itself after a sweep of the CPU's caches, as the frame meets it), then one
//          "frame-name ms" line a step of the frame's sequence of floors (below) and "frame-total"
//          ("frame-program-name" and "frame-program-total": the same with the engine's TAA, bloom
//          and tonemap programs in their steps)
//
// vk_pass_floors.c is the same for Vulkan on lavapipe, floor for floor.
//
//   taa:      the lean resolve's reads (five colour, five depth, the motion, one history tap) into
//             an RGBA16F target at the output size, the depth and the motion filtered nearest as
//             the engine's G-buffer targets are;
//   bloom:    the R11F_G11F_B10F chain from half the output size, six levels at most: the 13-tap
//             downsample into each level, then the four-tap tent of each smaller level added onto
//             the larger;
//   tonemap:  the picture and its four sharpening neighbours, the bloom and the exposure texel into
//             the window at the output size (a window as the engine's: 8-bit alpha, 24-bit depth
//             and 8-bit stencil beside its colour);
//   bloom-16f, tonemap-16f (and bloom-program-16f, tonemap-program-16f): the bloom chain and the
//             tonemap with the chain's levels in RGBA16F, the wider format, beside the narrower
//             one the engine's levels have;
//   taa-program, bloom-program, tonemap-program: the same passes with the engine's own programs
//             (its full-screen vertex stage, the lean resolve, the bloom's downsample and tent, the
//             tonemap) in place of the bare reads, when SHADER_DIR holds their sources
//             ("engine_fullscreen.vert", "engine_taa.frag", "engine_bloom_down.frag",
//             "engine_bloom_up.frag", "engine_tonemap.frag"), with the uniforms the engine sets.
//   taa-steps, tonemap-steps: the same passes with the resolve's and the tonemap's steps in their
//             plainest form after the same reads, written here by themselves (kTaaSteps,
//             kTonemapSteps): the work the passes must do, with the engine's uniforms and look;
//             "frame-steps-name" the frame's sequence with them in the TAA and tonemap steps.
//
// With a level's geometry (level_geometry.py) and the camera, "geometry" is the floor of the sky +
// opaque zone: the level's own triangles in its own draws (nearest first), a bare program that
// writes the G-buffer's two attachments under the depth test after a covering sky triangle, and
// reads per pixel what the lit program must read: the base colour texture (mipmapped) and the
// pixel's light cluster (16 x 9 x 24 over the camera's 0.05 to 1000 m, the same look-up), with
// each listed lamp's five-vector record; no shading arithmetic. Draws wholly outside the view
// are left out, as the frame's culling leaves them; every mesh is drawn at its full detail, with
// its back faces culled unless its material is double-sided (as the engine draws it).
//
// "geometry-vertex" is the same bare program on the engine's own vertex (render_data/Mesh.h: 88 bytes,
// seven attributes) with as many values passed to the fragment stage as the engine's lean lit
// program passes: what the lit pass with every step left out has above it is the program's own.
//
// "geometry-stage" is that floor with the lit vertex stage's own work (pbr.vert): each draw an
// instance whose matrix and last frame's matrix are read through texel views by its instance id,
// the normal matrix by cofactors, the tangent through the matrix and made unit, the UV transform,
// clip distance 0 and last frame's clip position. Its matrices are the identity (the level's
// vertices are in world space), which a program can't tell from any other.
//
// With a sun in the level's geometry, "cascades" is the floor of the sun cascades: the level's
// triangles depth-only into the four cascades' quarters of the 2,048-texel atlas (below), and
// "geometry-lit" is "geometry-stage" with the lean lit program's steps in their plainest form after
// its reads (the roughness by specular anti-aliasing, the sun's lobe, its shadow from that atlas,
// the cluster's lamps, the ambient light, the octahedral normal and the motion) and the sky drawn last with its own reads (the sky's picture along the pixel's direction) where
// the level left pixels; "geometry-sky" is "geometry-stage" with that sky alone. At the lowest tier
// "cascades-lit" is the cascades and "geometry-lit" as one pass: the lit floor's first draw binds
// the atlas the cascades' queued scene renders into, and llvmpipe waits there for the queued work,
// as in the engine's frame (the lines "geometry-lit-wait" and "cascades-lit-wait" give the CPU's
// time in that draw alone and after the cascades); "frame-lit-name" is the frame's sequence with
// the cascades and "geometry-lit" in its first steps ("frame-lit-wait" that draw's time there).
//
// With "particles" after the camera, "particles" is the floor of the particles level's
// "transparent + particles" zone: its 125,000 camera-facing quads (50 emitters of 2,500 on a
// 10 x 5 grid, shot up a 25-degree cone at 1.5 m/s for lives of 2 s; quads of half extent
// 0.25 m, the emitters' size, as the engine draws them; four strip vertices an instance, each particle's 48 bytes read through the order buffer) of a soft dot, blended into
// the G-buffer's colour (attachment 0) and, scaled by coverage, its normal-and-motion target
// (attachment 3), softened by a fetch of the pre-pass depth under each fragment;
// "particles-hard" is the same without the depth fetch (the engine without soft particles).
//
// With "ultra" after the camera, the highest tier's floors (the engine's GI probe layout after it):
// the cascades at 2,048 texels over 200 m, the depth pre-pass and the ambient occlusion ("prepass",
// "ao", "ao-taps", "prepass-ao" and with the engine's programs; see the section below), and every
// level floor drawn from a copy of the pre-pass depth, "geometry-lit" into the G-buffer's four
// attachments with the tier's reads beside the lowest tier's steps (LIT_ULTRA_READS); with "steps"
// after the layout also "geometry-lit-off-NAME", the lit floor with each of its steps left out
// (PrintLitStepsFloors).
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
#include <math.h>
#include <time.h>
#include <sys/resource.h>

#include "floor_caches.h"
#include "floor_camera.h"
#include "particle_placement.h"

typedef GLXContext (*CreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

static const char* kVertex =
    "#version 450 core\n"
    "out vec2 vUV;\n"
    "void main() { vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
    "  vUV = p; gl_Position = vec4(p * 2.0 - 1.0, 1.0, 1.0); }\n";

static GLuint ProgramOf(const char* vertex, const char* fragment) {
    GLuint p = glCreateProgram();
    const char* sources[2] = {vertex, fragment};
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
    GLint linked = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[2048];
        glGetProgramInfoLog(p, sizeof log, NULL, log);
        fprintf(stderr, "program: %s\n", log);
        exit(1);
    }
    return p;
}

static GLuint Program(const char* fragment) { return ProgramOf(kVertex, fragment); }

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

// The median over batches of one pass's time (each batch: 8 passes and a finish, over 8), and of
// the process's CPU time over the same batches (llvmpipe's rasterizer threads run in this
// process). Each pass ends with a flush, as a pass of the frame ends where the next one binds its
// own target: llvmpipe bins a pass's draws and rasterises them at the flush, and a later opaque
// draw covering a whole tile drops the earlier draws binned to that tile, so without the flush
// eight batched passes would cost about one.
static double pass_cpu_ms;
static double CpuMs(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// After each batch the pass runs once more by itself after a sweep of the CPU's caches
// (floor_caches.h), from the sweep's end to its finish: the pass as the frame meets it, its data
// evicted by the passes between (pass_cold_ms, the median).
enum { kBatches = 9 };
static double pass_cold_ms;
static double Median(double* v, int n) {
    qsort(v, (size_t)n, sizeof v[0], Compare);
    return v[n / 2];
}

static double TimePass(Pass pass) {
    enum { kPerBatch = 8 };
    double ms[kBatches], cpu[kBatches], cold[kBatches];
    pass();
    glFinish();
    for (int b = 0; b < kBatches; ++b) {
        const double start = Now(), cpuStart = CpuMs();
        for (int i = 0; i < kPerBatch; ++i) {
            pass();
            glFlush();
        }
        glFinish();
        ms[b] = (Now() - start) / kPerBatch;
        cpu[b] = (CpuMs() - cpuStart) / kPerBatch;
        EvictCaches();
        const double coldStart = Now();
        pass();
        glFinish();
        cold[b] = Now() - coldStart;
    }
    pass_cpu_ms = Median(cpu, kBatches);
    pass_cold_ms = Median(cold, kBatches);
    return Median(ms, kBatches);
}

static int ow = 1280, oh = 720, rw, rh;
static float render_scale = 0.67f;
static GLuint vao, gbuffer_fbo, taa_fbo, copy_fbo, write_program, gbuffer_program, taa_program, tonemap_program,
    down_program, up_program;
static GLuint current, history, normal, depth, copy_target, resolved;
// What bloom and the tonemap read: the history when timed by themselves, TAA's output in the
// frame's sequence.
static GLuint post_input;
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

// The engine's G-buffer normal-and-motion and depth targets filter nearest (the floors' textures
// filter bilinearly): a sampler on their units while a resolve reads them.
static GLuint nearest_sampler;

static void TaaFloor(void) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, current);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, history);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, normal);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, depth);
    glBindSampler(2, nearest_sampler);
    glBindSampler(3, nearest_sampler);
    Full(taa_fbo, ow, oh, taa_program);
    glBindSampler(2, 0);
    glBindSampler(3, 0);
}

// The engine's own programs, when SHADER_DIR holds them (below), and what they read beside the
// floors' inputs.
static GLuint engine_taa, engine_down, engine_up, engine_tonemap, white_texture;
static GLint down_texel, down_first, up_texel;

// The chain: the 13-tap downsample into each level, then the tent of each smaller level added
// onto the larger. The engine's programs (`engine`) take each step's texel size and the first
// step's firefly weights.
static void BloomChain(GLuint down, GLuint up, int engine) {
    glActiveTexture(GL_TEXTURE0);
    glUseProgram(down);
    for (int i = 0; i < bloom_levels; ++i) {
        if (engine) {
            const int sw = i == 0 ? ow : bloom_w[i - 1], sh = i == 0 ? oh : bloom_h[i - 1];
            glUniform2f(down_texel, 1.0f / sw, 1.0f / sh);
            glUniform1i(down_first, i == 0);
        }
        glBindTexture(GL_TEXTURE_2D, i == 0 ? post_input : bloom_tex[i - 1]);
        Full(bloom_fbo[i], bloom_w[i], bloom_h[i], down);
    }
    glUseProgram(up);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    for (int i = bloom_levels - 1; i >= 1; --i) {
        if (engine) glUniform2f(up_texel, 1.0f / bloom_w[i], 1.0f / bloom_h[i]);
        glBindTexture(GL_TEXTURE_2D, bloom_tex[i]);
        Full(bloom_fbo[i - 1], bloom_w[i - 1], bloom_h[i - 1], up);
    }
    glDisable(GL_BLEND);
}

static void BloomFloor(void) { BloomChain(down_program, up_program, 0); }

// The same chain in RGBA16F levels (the "-16f" rows): what the narrower R11F_G11F_B10F levels
// cost or save on this rasterizer, in the chain and in the tonemap's read of the largest level.
static GLuint bloom16_fbo[6], bloom16_tex[6];

static void SwapBloomLevels(void) {
    for (int i = 0; i < bloom_levels; ++i) {
        const GLuint fbo = bloom_fbo[i], tex = bloom_tex[i];
        bloom_fbo[i] = bloom16_fbo[i];
        bloom_tex[i] = bloom16_tex[i];
        bloom16_fbo[i] = fbo;
        bloom16_tex[i] = tex;
    }
}

static void BloomFloor16(void) {
    SwapBloomLevels();
    BloomFloor();
    SwapBloomLevels();
}

// The tonemap into the window: the picture and the bloom's largest level at units 0 and 1; the
// engine's program also the adaptation's texel and no grading table at units 2 and 3.
static void TonemapInto(GLuint program, int engine) {
    if (engine) {
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, white_texture);
        glActiveTexture(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_3D, 0);
    }
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, bloom_levels ? bloom_tex[0] : current);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, post_input);
    Full(0, ow, oh, program);
}

static void TonemapFloor(void) { TonemapInto(tonemap_program, 0); }

static void TonemapFloor16(void) {
    SwapBloomLevels();
    TonemapFloor();
    SwapBloomLevels();
}

static void WriteFloor(void) { Full(copy_fbo, ow, oh, write_program); }

static float* Mul(float* out, const float* a, const float* b) {  // column-major 4 x 4
    float r[16];
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) r[c * 4 + k] = a[k] * b[c * 4] + a[4 + k] * b[c * 4 + 1] + a[8 + k] * b[c * 4 + 2] + a[12 + k] * b[c * 4 + 3];
    memcpy(out, r, sizeof r);
    return out;
}

enum { kTilesX = 16, kTilesY = 9, kSlices = 24 };
static const float kNear = 0.05f, kFar = 1000.0f, kFov = 70.0f;
static int draws;
static GLuint* draw_vao;
static GLuint* draw_engine_vao;   // the same draws in the engine's 88-byte vertex
static GLsizei* draw_count;
static unsigned char* draw_double_sided;   // its material's: drawn with its back faces
static int* draw_order;
static GLuint geometry_program, engine_vertex_program, stage_program, sky_floor_program, base_texture, lamp_buffers[3];
static GLuint instance_models[2];   // "geometry-stage": this frame's and last frame's matrices, a draw each
static float view_proj[16];

// The level's draws after a covering sky triangle, with `program` reading `vaos`; `instanced`:
// each draw an instance whose id is its index. With a `sky_last` program the sky comes after the
// level instead, on the far plane where nothing was drawn, as the engine draws it.
// With "ultra", the highest tier: the G-buffer at the render size starts from a copy of the depth
// pre-pass's depth (the engine's lit pass then shades only the surface each pixel shows) and has
// its two further attachments, specular light and reflection weight, cleared and written by the
// lit floor (the other floors write the colour and normal-and-motion alone).
static int ultra;
static GLuint prepass_depth, lit_program, lamp_atlas;
static const GLenum kGbufferAttachments[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                              GL_COLOR_ATTACHMENT3};

static void BindLevelTarget(GLuint program) {
    glBindFramebuffer(GL_FRAMEBUFFER, gbuffer_fbo);
    glViewport(0, 0, rw, rh);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    if (!ultra) {
        glClear(GL_DEPTH_BUFFER_BIT);
        return;
    }
    glCopyImageSubData(prepass_depth, GL_TEXTURE_2D, 0, 0, 0, 0, depth, GL_TEXTURE_2D, 0, 0, 0, 0, rw, rh, 1);
    const int all = program == lit_program;
    if (all) {
        static const float zero[4] = {0, 0, 0, 0};
        glDrawBuffers(4, kGbufferAttachments);
        glClearBufferfv(GL_COLOR, 2, zero);
        glClearBufferfv(GL_COLOR, 3, zero);
    }
    glDrawBuffers(all ? 4 : 2, kGbufferAttachments);
}

// The CPU's time in the lit floor's first draw of its last run (ms): on llvmpipe a draw that binds
// a texture one of the queued scenes renders into (the atlas the cascades drew into that frame)
// waits there for all the queued work.
static double lit_first_draw_ms;

static void DrawLevelAs(GLuint program, const GLuint* vaos, int instanced, GLuint sky_last) {
    BindLevelTarget(program);
    double first_draw = program == lit_program ? Now() : -1.0;
    if (!sky_last) {
        glUseProgram(sky_floor_program);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, base_texture);
    for (int i = 0; i < 3; ++i) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i, lamp_buffers[i]);
    int culling = -1;
    for (int i = 0; i < draws; ++i) {
        const int d = draw_order[i];
        if (!draw_count[d]) continue;
        if (culling != !draw_double_sided[d]) {   // as the draw's material says
            culling = !draw_double_sided[d];
            if (culling) glEnable(GL_CULL_FACE);
            else glDisable(GL_CULL_FACE);
        }
        glBindVertexArray(vaos[d]);
        if (instanced)
            glDrawElementsInstancedBaseInstance(GL_TRIANGLES, draw_count[d], GL_UNSIGNED_INT, 0, 1, (GLuint)d);
        else
            glDrawElements(GL_TRIANGLES, draw_count[d], GL_UNSIGNED_INT, 0);
        if (first_draw >= 0.0) {
            lit_first_draw_ms = Now() - first_draw;
            first_draw = -1.0;
        }
    }
    glDisable(GL_CULL_FACE);
    if (sky_last) {
        glDepthMask(GL_FALSE);
        glUseProgram(sky_last);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glDepthMask(GL_TRUE);
    }
    if (ultra) glDrawBuffers(2, kGbufferAttachments);
    glDisable(GL_DEPTH_TEST);
}

static void DrawLevel(GLuint program, const GLuint* vaos) { DrawLevelAs(program, vaos, 0, 0); }

static void GeometryFloor(void) { DrawLevel(geometry_program, draw_vao); }
static void EngineVertexFloor(void) { DrawLevel(engine_vertex_program, draw_engine_vao); }
// The instances' matrix buffers at units 28 and 29, where the stage programs read them.
static void BindInstanceModels(void) {
    for (int i = 0; i < 2; ++i) {
        glActiveTexture(GL_TEXTURE28 + i);
        glBindTexture(GL_TEXTURE_BUFFER, instance_models[i]);
    }
}

static void StageFloor(void) {
    BindInstanceModels();
    DrawLevelAs(stage_program, draw_engine_vao, 1, 0);
}

// The "geometry-stage" floor's instances: attribute 6 of every draw's engine vertex array its
// instance's id (the draw's index, by the draw's base instance), and the two matrix buffers.
static void InstanceArrays(void) {
    unsigned* ids = malloc(sizeof(unsigned) * draws);
    float* models = malloc(sizeof(float) * 16 * draws);
    for (int i = 0; i < draws; ++i) {
        ids[i] = (unsigned)i;
        for (int k = 0; k < 16; ++k) models[16 * i + k] = k % 5 == 0 ? 1.0f : 0.0f;
    }
    GLuint buffers[3];
    glGenBuffers(3, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(unsigned) * draws, ids, GL_STATIC_DRAW);
    for (int i = 0; i < draws; ++i) {
        glBindVertexArray(draw_engine_vao[i]);
        glEnableVertexAttribArray(6);
        glVertexAttribIPointer(6, 1, GL_UNSIGNED_INT, 4, NULL);
        glVertexAttribDivisor(6, 1);
    }
    glGenTextures(2, instance_models);
    for (int i = 0; i < 2; ++i) {
        glBindBuffer(GL_TEXTURE_BUFFER, buffers[1 + i]);
        glBufferData(GL_TEXTURE_BUFFER, sizeof(float) * 16 * draws, models, GL_STATIC_DRAW);
        glBindTexture(GL_TEXTURE_BUFFER, instance_models[i]);
        glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buffers[1 + i]);
    }
    glBindVertexArray(vao);
    free(ids);
    free(models);
}

// The engine's vertex (render_data/Mesh.h's Vertex: position, normal, uv, tangent, joints, weights,
// lightmap uv; 22 floats) at its attribute locations, filled from the level's 8-float vertices
// with the values an unskinned, unlightmapped mesh of the engine carries.
enum { kEngineFloats = 22 };
static const struct {
    int location, size, offset;
} kEngineAttributes[7] = {{0, 3, 0}, {1, 3, 3}, {2, 2, 6}, {3, 4, 8}, {4, 4, 12}, {5, 4, 16}, {7, 2, 20}};

static void EngineVertexArray(GLuint vao, const float* v, unsigned count, GLuint indices) {
    float* e = malloc(sizeof(float) * kEngineFloats * count);
    for (unsigned j = 0; j < count; ++j) {
        const float rest[14] = {1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, -1};   // tangent .. lightmap uv
        memcpy(&e[kEngineFloats * j], &v[8 * j], sizeof(float) * 8);
        memcpy(&e[kEngineFloats * j + 8], rest, sizeof rest);
    }
    GLuint buffer;
    glGenBuffers(1, &buffer);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(float) * kEngineFloats * count, e, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices);
    for (int a = 0; a < 7; ++a) {
        glEnableVertexAttribArray(kEngineAttributes[a].location);
        glVertexAttribPointer(kEngineAttributes[a].location, kEngineAttributes[a].size, GL_FLOAT, GL_FALSE,
                              sizeof(float) * kEngineFloats, (void*)(sizeof(float) * kEngineAttributes[a].offset));
    }
    free(e);
}

static float* draw_centre_distance;
static float *draw_centre, *draw_radius;
static GLsizei* draw_all_count;
static float sun[3] = {0.0f, -1.0f, 0.0f};
static int has_sun;
static int CompareDistance(const void* a, const void* b) {
    float x = draw_centre_distance[*(const int*)a], y = draw_centre_distance[*(const int*)b];
    return x < y ? -1 : x > y;
}

// The lamps' shadow atlas as the engine keeps it: 8 x 8 tiles of 512 texels, a lamp's six cube
// faces in six tiles, as many lamps as fit; each face's matrix (a 90-degree view from the lamp out
// to its range) in the lamps' matrix buffer, in the face order +x, -x, +y, -y, +z, -z.
enum { kLampAtlasSize = 4096, kLampTiles = 64, kLampCubes = kLampTiles / 6 };
static GLuint lamp_matrix_buffer;

static void LampFaceMatrices(const float* lamp, int lamps) {
    static const float kForward[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    static const float kUp[6][3] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
    float* matrices = calloc(16 * kLampTiles, sizeof(float));
    for (int l = 0; l < lamps && l < kLampCubes; ++l) {
        const float n = 0.05f, f = lamp[4 * l + 3] > n ? lamp[4 * l + 3] : 1.0f;
        const float proj[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -(f + n) / (f - n), -1, 0, 0, -2.0f * f * n / (f - n), 0};
        for (int face = 0; face < 6; ++face) {
            const float* fw = kForward[face];
            const float* up = kUp[face];
            const float rt[3] = {fw[1] * up[2] - fw[2] * up[1], fw[2] * up[0] - fw[0] * up[2], fw[0] * up[1] - fw[1] * up[0]};
            float view[16];
            CameraView(&lamp[4 * l], fw, rt, up, view);
            Mul(&matrices[16 * (6 * l + face)], proj, view);
        }
    }
    glGenBuffers(1, &lamp_matrix_buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, lamp_matrix_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(float) * 16 * kLampTiles, matrices, GL_STATIC_DRAW);
    free(matrices);
}

// Loads the level's draws and lamps, the camera's matrices and the lamps' clusters.
static int LoadGeometry(const char* path, const float* camera) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    unsigned header[2];
    if (fread(header, 4, 2, f) != 2) return 0;
    draws = (int)header[0];
    const int lamps = (int)header[1];
    float* lamp = malloc(sizeof(float) * 4 * (lamps + 1));
    if (fread(lamp, 16, lamps, f) != (size_t)lamps) return 0;

    float fw[3], rt[3], up[3], view[16];
    CameraAxes(camera, fw, rt, up);
    const float* eye = camera;
    CameraView(eye, fw, rt, up, view);
    const float aspect = (float)ow / (float)oh, t = tanf(kFov * 3.14159265f / 360.0f);
    float proj[16] = {0};
    proj[0] = 1.0f / (aspect * t);
    proj[5] = 1.0f / t;
    proj[10] = -(kFar + kNear) / (kFar - kNear);
    proj[11] = -1.0f;
    proj[14] = -2.0f * kFar * kNear / (kFar - kNear);
    Mul(view_proj, proj, view);

    // Clusters: each lamp's view-space sphere against each cluster's view-space box.
    unsigned* ranges = calloc(2 * kTilesX * kTilesY * kSlices, sizeof(unsigned));
    unsigned* indices = malloc(sizeof(unsigned) * kTilesX * kTilesY * kSlices * (lamps + 1));
    unsigned used = 0;
    for (int k = 0; k < kSlices; ++k) {
        const float zn = kNear * powf(kFar / kNear, (float)k / kSlices), zf = kNear * powf(kFar / kNear, (float)(k + 1) / kSlices);
        for (int y = 0; y < kTilesY; ++y)
            for (int x = 0; x < kTilesX; ++x) {
                const float x0 = (2.0f * x / kTilesX - 1.0f) * aspect * t, x1 = (2.0f * (x + 1) / kTilesX - 1.0f) * aspect * t;
                const float y0 = (2.0f * y / kTilesY - 1.0f) * t, y1 = (2.0f * (y + 1) / kTilesY - 1.0f) * t;
                const float lo[3] = {fminf(x0 * zn, x0 * zf), fminf(y0 * zn, y0 * zf), zn};
                const float hi[3] = {fmaxf(x1 * zn, x1 * zf), fmaxf(y1 * zn, y1 * zf), zf};
                const int cluster = (k * kTilesY + y) * kTilesX + x;
                ranges[2 * cluster] = used;
                for (int l = 0; l < lamps; ++l) {
                    const float* p = &lamp[4 * l];
                    float v[3];
                    for (int r = 0; r < 3; ++r) v[r] = view[r] * p[0] + view[4 + r] * p[1] + view[8 + r] * p[2] + view[12 + r];
                    v[2] = -v[2];  // distance ahead
                    float d2 = 0.0f;
                    for (int r = 0; r < 3; ++r) {
                        const float c = fmaxf(lo[r], fminf(v[r], hi[r])) - v[r];
                        d2 += c * c;
                    }
                    if (d2 <= p[3] * p[3]) indices[used++] = (unsigned)l;
                }
                ranges[2 * cluster + 1] = used - ranges[2 * cluster];
            }
    }
    float* records = calloc((size_t)(lamps + 1) * 20, sizeof(float));
    for (int l = 0; l < lamps; ++l) {
        memcpy(&records[20 * l], &lamp[4 * l], 16);
        records[20 * l + 4] = records[20 * l + 5] = records[20 * l + 6] = 1.0f;
        // The lamp's first cube-face tile in the lamps' atlas (params.z), -1 once the atlas is full.
        records[20 * l + 14] = l < kLampCubes ? (float)(6 * l) : -1.0f;
    }
    LampFaceMatrices(lamp, lamps);
    glGenBuffers(3, lamp_buffers);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, lamp_buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(float) * 20 * (lamps + 1), records, GL_STATIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, lamp_buffers[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(unsigned) * 2 * kTilesX * kTilesY * kSlices, ranges, GL_STATIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, lamp_buffers[2]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(unsigned) * (used + 1), indices, GL_STATIC_DRAW);

    draw_vao = malloc(sizeof(GLuint) * draws);
    draw_engine_vao = malloc(sizeof(GLuint) * draws);
    draw_count = malloc(sizeof(GLsizei) * draws);
    draw_order = malloc(sizeof(int) * draws);
    draw_centre_distance = malloc(sizeof(float) * draws);
    draw_centre = malloc(sizeof(float) * 3 * draws);
    draw_radius = malloc(sizeof(float) * draws);
    draw_all_count = malloc(sizeof(GLsizei) * draws);
    draw_double_sided = malloc((size_t)draws);
    glGenVertexArrays(draws, draw_vao);
    glGenVertexArrays(draws, draw_engine_vao);
    int drawn = 0;
    long triangles = 0;
    for (int i = 0; i < draws; ++i) {
        unsigned n[3];   // vertices, indices, double-sided
        if (fread(n, 4, 3, f) != 3) return 0;
        draw_double_sided[i] = n[2] != 0;
        float* v = malloc(sizeof(float) * 8 * n[0]);
        unsigned* ix = malloc(sizeof(unsigned) * n[1]);
        if (fread(v, 32, n[0], f) != n[0] || fread(ix, 4, n[1], f) != n[1]) return 0;
        float c[3] = {0, 0, 0}, radius = 0.0f;
        for (unsigned j = 0; j < n[0]; ++j)
            for (int r = 0; r < 3; ++r) c[r] += v[8 * j + r] / (float)n[0];
        for (unsigned j = 0; j < n[0]; ++j) {
            float d2 = 0.0f;
            for (int r = 0; r < 3; ++r) d2 += (v[8 * j + r] - c[r]) * (v[8 * j + r] - c[r]);
            radius = fmaxf(radius, sqrtf(d2));
        }
        // Outside one of the view's six planes (rows of the view-projection): not drawn.
        int outside = 0;
        for (int plane = 0; plane < 6; ++plane) {
            const int row = plane / 2;
            const float sign = plane % 2 ? -1.0f : 1.0f;
            float e[4];
            for (int k = 0; k < 4; ++k) e[k] = view_proj[k * 4 + 3] + sign * view_proj[k * 4 + row];
            const float len = sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            if ((e[0] * c[0] + e[1] * c[1] + e[2] * c[2] + e[3]) / len < -radius) outside = 1;
        }
        draw_centre_distance[i] = (c[0] - eye[0]) * (c[0] - eye[0]) + (c[1] - eye[1]) * (c[1] - eye[1]) + (c[2] - eye[2]) * (c[2] - eye[2]);
        draw_order[i] = i;
        memcpy(&draw_centre[3 * i], c, sizeof c);
        draw_radius[i] = radius;
        draw_all_count[i] = (GLsizei)n[1];
        draw_count[i] = outside ? 0 : (GLsizei)n[1];
        drawn += !outside;
        triangles += outside ? 0 : n[1] / 3;
        GLuint buffers[2];
        glGenBuffers(2, buffers);
        glBindVertexArray(draw_vao[i]);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, 32 * n[0], v, GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, 4 * n[1], ix, GL_STATIC_DRAW);
        for (int a = 0; a < 3; ++a) {
            glEnableVertexAttribArray(a);
            glVertexAttribPointer(a, a == 2 ? 2 : 3, GL_FLOAT, GL_FALSE, 32, (void*)(sizeof(float) * 3 * a));
        }
        EngineVertexArray(draw_engine_vao[i], v, n[0], buffers[1]);
        free(v);
        free(ix);
    }
    qsort(draw_order, draws, sizeof(int), CompareDistance);
    unsigned sun_flag = 0;   // the sun after the draws (level_geometry.py), if the level has one
    if (fread(&sun_flag, 4, 1, f) == 1 && sun_flag && fread(sun, 4, 3, f) == 3) has_sun = 1;
    fclose(f);
    fprintf(stderr, "geometry: %d of %d draws in view, %ld triangles, %d lamps\n", drawn, draws, triangles, lamps);
    glBindVertexArray(vao);

    // The base colour: 512 x 512 RGBA8 with its mipmaps, read trilinearly.
    enum { kSize = 512 };
    unsigned char* texels = malloc(kSize * kSize * 4);
    for (int i = 0; i < kSize * kSize * 4; ++i) texels[i] = (unsigned char)(i * 37 + (i >> 11) * 11);
    glGenTextures(1, &base_texture);
    glBindTexture(GL_TEXTURE_2D, base_texture);
    glTexStorage2D(GL_TEXTURE_2D, 10, GL_RGBA8, kSize, kSize);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    free(texels);
    return 1;
}


// ---- the sun's cascades: the engine's fit of four cascades (splits blended 0.8 towards
// logarithmic over the camera's 0.05 m to the shadow distance; each slice's bounding sphere seen
// along the sun, snapped to texels, with 150 m of room behind), each a 1,024-texel quarter of a
// 2,048 depth atlas cleared once, the casters those whose sphere lies in the cascade's box, drawn
// depth-only with the engine's polygon offset and no culling.
static int cascade_res = 1024;
static float shadow_distance = 60.0f;
static float cascade_matrix[4][16], cascade_split[4];
static int* cascade_drawn[4];
static int cascade_count[4];
static GLuint cascade_fbo, cascade_program, cascade_map;

static int OutsideGl(const float* m, const float* c, float radius) {
    for (int plane = 0; plane < 6; ++plane) {
        const int row = plane / 2;
        const float sign = plane % 2 ? -1.0f : 1.0f;
        float e[4];
        for (int k = 0; k < 4; ++k) e[k] = m[k * 4 + 3] + sign * m[k * 4 + row];
        const float len = sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        if ((e[0] * c[0] + e[1] * c[1] + e[2] * c[2] + e[3]) / len < -radius) return 1;
    }
    return 0;
}

static void FitCascadesGl(const float* camera) {
    float fw[3], rt[3], up[3];
    CameraAxes(camera, fw, rt, up);
    const float n = kNear, f = fminf(kFar, shadow_distance), aspect = (float)ow / (float)oh;
    const float t = tanf(kFov * 3.14159265f / 360.0f);
    float* split = cascade_split;
    for (int i = 1; i <= 4; ++i) {
        const float s = (float)i * 0.25f;
        split[i - 1] = powf(f / n, s) * n * 0.8f + (n + (f - n) * s) * 0.2f;
    }
    float L[3] = {sun[0], sun[1], sun[2]};
    const float ll = sqrtf(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
    for (int r = 0; r < 3; ++r) L[r] /= ll;
    // lookAt(0, L, up): the light's axes.
    const int steep = fabsf(L[1]) > 0.99f;
    const float wu[3] = {0.0f, steep ? 0.0f : 1.0f, steep ? 1.0f : 0.0f};
    float s[3] = {L[1] * wu[2] - L[2] * wu[1], L[2] * wu[0] - L[0] * wu[2], L[0] * wu[1] - L[1] * wu[0]};
    const float sl = sqrtf(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    for (int r = 0; r < 3; ++r) s[r] /= sl;
    const float u[3] = {s[1] * L[2] - s[2] * L[1], s[2] * L[0] - s[0] * L[2], s[0] * L[1] - s[1] * L[0]};
    const float light_view[16] = {s[0], u[0], -L[0], 0, s[1], u[1], -L[1], 0, s[2], u[2], -L[2], 0, 0, 0, 0, 1};
    for (int c = 0; c < 4; ++c) {
        const float d0 = c == 0 ? n : split[c - 1], d1 = split[c];
        float centre[3];
        const float radius = SliceSphere(camera, fw, rt, up, d0, d1, t, aspect, centre);
        const float texel = 2.0f * radius / (float)cascade_res;
        float lc[3];
        for (int r = 0; r < 3; ++r) lc[r] = light_view[r] * centre[0] + light_view[4 + r] * centre[1] + light_view[8 + r] * centre[2];
        lc[0] = floorf(lc[0] / texel) * texel;
        lc[1] = floorf(lc[1] / texel) * texel;
        // glm::ortho(l, r, b, t, near, far), OpenGL's depth -1..1.
        const float l = lc[0] - radius, rr = lc[0] + radius, b = lc[1] - radius, tp = lc[1] + radius;
        const float zn = -lc[2] - radius - 150.0f, zf = radius - lc[2];
        float ortho[16] = {0};
        ortho[0] = 2.0f / (rr - l);
        ortho[5] = 2.0f / (tp - b);
        ortho[10] = -2.0f / (zf - zn);
        ortho[12] = -(rr + l) / (rr - l);
        ortho[13] = -(tp + b) / (tp - b);
        ortho[14] = -(zf + zn) / (zf - zn);
        ortho[15] = 1.0f;
        Mul(cascade_matrix[c], ortho, light_view);
        cascade_drawn[c] = malloc(sizeof(int) * draws);
        long triangles = 0;
        for (int i = 0; i < draws; ++i)
            if (!OutsideGl(cascade_matrix[c], &draw_centre[3 * i], draw_radius[i])) {
                cascade_drawn[c][cascade_count[c]++] = i;
                triangles += draw_all_count[i] / 3;
            }
        fprintf(stderr, "cascade %d: to %.1f m, radius %.2f m, %d casters, %ld triangles\n", c, d1, radius,
                cascade_count[c], triangles);
    }
    cascade_map = Texture(GL_DEPTH_COMPONENT32F, 2 * cascade_res, 2 * cascade_res);
    glGenFramebuffers(1, &cascade_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, cascade_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, cascade_map, 0);
    glDrawBuffer(GL_NONE);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "incomplete cascade framebuffer\n");
        exit(1);
    }
    cascade_program = ProgramOf("#version 450 core\nlayout(location = 0) in vec3 p; uniform mat4 uMatrix;\n"
                                "void main() { gl_Position = uMatrix * vec4(p, 1.0); }\n",
                                "#version 450 core\nvoid main() { }\n");
}

static void CascadeFloor(void) {
    glBindFramebuffer(GL_FRAMEBUFFER, cascade_fbo);
    glViewport(0, 0, 2 * cascade_res, 2 * cascade_res);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.5f, 2.0f);
    glUseProgram(cascade_program);
    const GLint matrix = glGetUniformLocation(cascade_program, "uMatrix");
    for (int c = 0; c < 4; ++c) {
        glViewport((c % 2) * cascade_res, (c / 2) * cascade_res, cascade_res, cascade_res);
        glUniformMatrix4fv(matrix, 1, GL_FALSE, cascade_matrix[c]);
        for (int i = 0; i < cascade_count[c]; ++i) {
            const int d = cascade_drawn[c][i];
            glBindVertexArray(draw_vao[d]);
            glDrawElements(GL_TRIANGLES, draw_all_count[d], GL_UNSIGNED_INT, 0);
        }
    }
    glDisable(GL_POLYGON_OFFSET_FILL);
    glDisable(GL_DEPTH_TEST);
    glBindVertexArray(vao);
}

// ---- the particles level's particle draw
static GLuint particle_fbo, particle_program, particle_buffers[2], particle_depth;
static int particle_soft;
static const int kParticles = 125000, kPerEmitter = 2500;

static const char* kParticleVertex =
    "#version 450 core\n"
    "struct Particle { vec4 posAge; vec4 velLife; vec4 misc; };\n"
    "layout(std430, binding = 12) readonly buffer P { Particle particles[]; };\n"
    "layout(std430, binding = 15) readonly buffer O { uvec2 order[]; };\n"
    "uniform mat4 uViewProj; uniform vec3 uRight; uniform vec3 uUp; uniform vec3 uEye; uniform vec3 uForward;\n"
    "uniform uint uFirst;\n"
    "out vec2 vUV; out float vViewDepth;\n"
    "void main() { vec2 corner = vec2(gl_VertexID & 1, gl_VertexID >> 1) * 2.0 - 1.0;\n"
    "  uint slot = order[uFirst + uint(gl_InstanceID)].y; Particle p = particles[slot];\n"
    "  if (slot == 0xFFFFFFFFu || !(p.posAge.w < p.velLife.w)) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); return; }\n"
    "  vec3 world = p.posAge.xyz + (uRight * corner.x + uUp * corner.y) * 0.25 * p.misc.z;\n"
    "  gl_Position = uViewProj * vec4(world, 1.0); vViewDepth = dot(world - uEye, uForward);\n"
    "  vUV = corner * 0.5 + 0.5; }\n";

static const char* kParticleFragment =
    "#version 450 core\n"
    "layout(binding = 1) uniform sampler2D uDepth; uniform int uSoft;\n"
    "in vec2 vUV; in float vViewDepth;\n"
    "layout(location = 0) out vec4 oColor; layout(location = 3) out vec4 oMotion;\n"
    "void main() { vec4 c = vec4(0.4, 0.6, 0.9, 0.5 * (1.0 - smoothstep(0.2, 1.0, length(vUV * 2.0 - 1.0))));\n"
    "  if (uSoft == 1) { float d = texelFetch(uDepth, ivec2(gl_FragCoord.xy), 0).r; const float n = 0.1, f = 1000.0;\n"
    "    c.a *= clamp((2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n)) - vViewDepth) * 2.0, 0.0, 1.0); }\n"
    "  if (c.a < 0.003) discard; oColor = c; oMotion = vec4(c.a); }\n";

static void ParticleFloor(void) {
    glBindFramebuffer(GL_FRAMEBUFFER, particle_fbo);
    glViewport(0, 0, rw, rh);
    glUseProgram(particle_program);
    glUniform1i(glGetUniformLocation(particle_program, "uSoft"), particle_soft);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, particle_buffers[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, particle_buffers[1]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, particle_depth);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(vao);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_FALSE);
    glEnable(GL_BLEND);
    glBlendFunci(3, GL_ZERO, GL_ONE_MINUS_SRC_COLOR);
    glColorMaski(3, GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE);
    const GLint first = glGetUniformLocation(particle_program, "uFirst");
    for (int e = 0; e * kPerEmitter < kParticles; ++e) {
        // Alpha-blended emitters first, then the 10 additive ones, as the engine draws them.
        glBlendFunci(0, GL_SRC_ALPHA, e < 40 ? GL_ONE_MINUS_SRC_ALPHA : GL_ONE);
        glUniform1ui(first, (GLuint)(e * kPerEmitter));
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, kPerEmitter);
    }
    glColorMaski(3, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
}

static unsigned particle_rng = 12345u;
static float ParticleRandom(void) {
    particle_rng = particle_rng * 1664525u + 1013904223u;
    return (float)(particle_rng >> 8) / 16777216.0f;
}

// The particles where the level keeps them, the order back to front within each blended
// emitter as the sort leaves it (here: farthest first by distance along the view), the camera of
// the level (at (0, 4, 14), yaw -90, pitch -12, 60 degrees, near 0.1, far 1,000).
static void SetUpParticles(void) {
    const float kRad = 3.14159265f / 180.0f;
    float* p = malloc((size_t)kParticles * 48u);
    PlaceParticles(p, (unsigned)kParticles, ParticleRandom);
    // Blended emitters' slots sorted far to near (by z: the camera looks along -z), the additive
    // ones in slot order.
    unsigned* order = malloc((size_t)kParticles * 8u);
    for (int i = 0; i < kParticles; ++i) order[2 * i] = 0, order[2 * i + 1] = (unsigned)i;
    for (int e = 0; e < 40; ++e) {
        unsigned* o = order + (size_t)e * kPerEmitter * 2u;
        for (int i = 1; i < kPerEmitter; ++i) {   // insertion by z, far (small z) first
            unsigned slot = o[2 * i + 1];
            int j = i - 1;
            while (j >= 0 && p[(size_t)o[2 * j + 1] * 12u + 2] > p[(size_t)slot * 12u + 2]) {
                o[2 * (j + 1) + 1] = o[2 * j + 1];
                --j;
            }
            o[2 * (j + 1) + 1] = slot;
        }
    }
    glGenBuffers(2, particle_buffers);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, particle_buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, (GLsizeiptr)kParticles * 48, p, GL_STATIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, particle_buffers[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, (GLsizeiptr)kParticles * 8, order, GL_STATIC_DRAW);
    free(p);
    free(order);

    const float pitch = -12.0f * kRad;
    const float fwd[3] = {0.0f, sinf(pitch), -cosf(pitch)}, right[3] = {1.0f, 0.0f, 0.0f};
    const float up[3] = {0.0f, cosf(pitch), sinf(pitch)}, eye[3] = {0.0f, 4.0f, 14.0f};
    const float f = 1.0f / tanf(30.0f * kRad), aspect = (float)rw / (float)rh, zn = 0.1f, zf = 1000.0f;
    const float* axes[3] = {right, up, fwd};
    float vp[16];   // column-major; OpenGL's clip space (depth -1..1)
    for (int c = 0; c < 4; ++c) {
        float row[3];
        for (int i = 0; i < 3; ++i)
            row[i] = c < 3 ? axes[i][c] : -(axes[i][0] * eye[0] + axes[i][1] * eye[1] + axes[i][2] * eye[2]);
        vp[c * 4 + 0] = row[0] * f / aspect;
        vp[c * 4 + 1] = row[1] * f;
        vp[c * 4 + 2] = row[2] * (zf + zn) / (zf - zn) + (c == 3 ? -2.0f * zf * zn / (zf - zn) : 0.0f);
        vp[c * 4 + 3] = row[2];
    }
    particle_program = ProgramOf(kParticleVertex, kParticleFragment);
    glUseProgram(particle_program);
    glUniformMatrix4fv(glGetUniformLocation(particle_program, "uViewProj"), 1, GL_FALSE, vp);
    glUniform3fv(glGetUniformLocation(particle_program, "uRight"), 1, right);
    glUniform3fv(glGetUniformLocation(particle_program, "uUp"), 1, up);
    glUniform3fv(glGetUniformLocation(particle_program, "uEye"), 1, eye);
    glUniform3fv(glGetUniformLocation(particle_program, "uForward"), 1, fwd);

    // The G-buffer's colour at 0 and normal-and-motion at 3; the depth attached read-only and a
    // copy of it (the pre-pass depth) sampled, both at the far plane.
    GLuint attached = Texture(GL_DEPTH_COMPONENT32F, rw, rh);
    particle_depth = Texture(GL_DEPTH_COMPONENT32F, rw, rh);
    glGenFramebuffers(1, &particle_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, particle_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, current, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, GL_TEXTURE_2D, normal, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, attached, 0);
    static const GLenum kTargets[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(4, kTargets);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "incomplete particle framebuffer\n");
        exit(1);
    }
    glClearColor(0.02f, 0.02f, 0.03f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    GLuint copy;
    glGenFramebuffers(1, &copy);
    glBindFramebuffer(GL_FRAMEBUFFER, copy);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, particle_depth, 0);
    glDrawBuffer(GL_NONE);
    glClear(GL_DEPTH_BUFFER_BIT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
}

static const char* kGeometryVertex =
    "#version 450 core\nlayout(location = 0) in vec3 p; layout(location = 1) in vec3 n; layout(location = 2) in vec2 t;\n"
    "uniform mat4 uViewProj; out vec3 vN; out vec2 vT; out float vDepth;\n"
    "void main() { gl_Position = uViewProj * vec4(p, 1.0); vN = n; vT = t; vDepth = gl_Position.w; }\n";
// The bare fragment stage's reads, after its inputs: the base colour and the pixel's cluster of
// lamps; PASSED is what it adds of the values passed beyond vN, vT and vDepth.
#define GEOMETRY_FRAGMENT_HEAD \
    "#version 450 core\nstruct Lamp { vec4 posRange; vec4 color; vec4 dir; vec4 params; vec4 axis; };\n" \
    "layout(std430, binding = 0) readonly buffer Lamps { Lamp uLamps[]; };\n" \
    "layout(std430, binding = 1) readonly buffer Ranges { uvec2 uRange[]; };\n" \
    "layout(std430, binding = 2) readonly buffer Indices { uint uIndex[]; };\n" \
    "layout(binding = 0) uniform sampler2D uBase; uniform vec2 uSize; uniform float uNear; uniform float uScale;\n" \
    "layout(location = 0) out vec4 c; layout(location = 1) out vec4 n;\n"
#define GEOMETRY_FRAGMENT_CLUSTER \
    "void main() { vec2 tile = min(gl_FragCoord.xy / uSize, vec2(0.9999)) * vec2(16.0, 9.0);\n" \
    "  int slice = int(clamp(log(max(vDepth, uNear) / uNear) * uScale, 0.0, 23.0));\n" \
    "  uvec2 r = uRange[(slice * 9 + int(tile.y)) * 16 + int(tile.x)]; vec4 s = texture(uBase, vT);\n"
#define GEOMETRY_FRAGMENT_BODY(PASSED) \
    GEOMETRY_FRAGMENT_CLUSTER \
    "  for (uint k = 0u; k < r.y; ++k) { Lamp l = uLamps[uIndex[r.x + k]];\n" \
    "    s += l.posRange + l.color + l.dir + l.params + l.axis; }\n" \
    "  c = s" PASSED "; n = vec4(vN.xy, 0.0, 0.0); }\n"
static const char* kGeometryFragment =
    GEOMETRY_FRAGMENT_HEAD "in vec3 vN; in vec2 vT; in float vDepth;\n" GEOMETRY_FRAGMENT_BODY("");
// The same bare program on the engine's vertex: every one of its seven attributes fetched and as
// many four-float values passed as the engine's lean lit program passes (pbr.vert: the world
// position and u, the normal and v, the tangent and the lightmap's v, last frame's clip position
// and the lightmap's u, the probe light and the sprite's record), each added in once.
static const char* kEngineVertexVertex =
    "#version 450 core\nlayout(location = 0) in vec3 p; layout(location = 1) in vec3 n; layout(location = 2) in vec2 t;\n"
    "layout(location = 3) in vec4 tg; layout(location = 4) in vec4 j; layout(location = 5) in vec4 w;\n"
    "layout(location = 7) in vec2 l; uniform mat4 uViewProj; out vec4 v0; out vec4 v1; out vec4 v2; out vec4 v3;\n"
    "out vec4 v4;\nvoid main() { gl_Position = uViewProj * vec4(p, 1.0); v0 = vec4(p, t.x); v1 = vec4(n, t.y);\n"
    "  v2 = vec4(tg.xyz, l.y); v3 = vec4(j.xy, gl_Position.w, l.x); v4 = vec4(w.xyz, tg.w + j.z + j.w + w.w); }\n";
static const char* kEngineVertexFragment =
    GEOMETRY_FRAGMENT_HEAD "in vec4 v0; in vec4 v1; in vec4 v2; in vec4 v3; in vec4 v4;\n"
    "#define vN (v1.xyz)\n#define vT (vec2(v0.w, v1.w))\n#define vDepth (v3.z)\n"
    GEOMETRY_FRAGMENT_BODY(" + v0 + v2 + v3 + v4");
// The sky picture's place of direction d (brdf.glsl's DirToUV), for the lit floor and its sky.
#define SKY_UV \
    "const float PI = 3.14159265;\nvec2 SkyUV(vec3 d) { vec3 e = vec3(d.x, -d.z, d.y);\n" \
    "  return vec2(-atan(e.y, e.x) / (2.0 * PI) + 0.5, 0.5 - atan(e.z, length(e.xy)) / PI); }\n"
// The highest tier's reads in the lit floor (with ULTRA defined): the sun's shadow also walks eight
// steps towards the sun through the pre-pass depth (the contact shadow, where the cascade leaves
// light), each lamp's light its shadow (the point pushed off the surface, its cube face's matrix
// from the lamps' matrices and one filtered comparison in that face's tile of the lamps' 4,096-texel
// atlas), the ambient light takes the GI probes' light (the eight probes round the point pushed off
// the surface towards the viewer, in the smallest cascade that holds the pixel: each its offset
// texel, a weight for how it faces the normal, one distance read of its octahedral tile and, beyond
// the mean distance, the Chebyshev bound of the mean and mean square, one irradiance read, the
// square roots blended and squared back) and the ambient occlusion's texel, and the specular light
// and the reflection weight go to the G-buffer's two further attachments.
#define LIT_ULTRA_READS \
    "#ifdef ULTRA\n" \
    "layout(binding = 5) uniform sampler2D uAo; layout(binding = 6) uniform sampler2D uPrepass;\n" \
    "layout(binding = 9) uniform sampler2D uGiIrradiance; layout(binding = 15) uniform sampler2D uGiDistance;\n" \
    "layout(binding = 16) uniform sampler2D uGiOffsets; uniform mat4 uViewProj; uniform ivec3 uGiCounts;\n" \
    "uniform vec3 uGiFirst; uniform vec3 uGiSpacing; uniform int uGiCascades; uniform int uGiColumns;\n" \
    "layout(location = 2) out vec4 oSpecular; layout(location = 3) out vec4 oReflection;\n" \
    "float Contact(vec3 p, vec3 L) { for (int i = 0; i < 8; ++i) {\n" \
    "    vec4 q = uViewProj * vec4(p + L * ((float(i) + 0.5) / 8.0 * 0.3), 1.0); vec3 d = q.xyz / q.w * 0.5 + 0.5;\n" \
    "    if (any(lessThan(d.xy, vec2(0.0))) || any(greaterThan(d.xy, vec2(1.0)))) return 1.0;\n" \
    "    float z = texture(uPrepass, d.xy).r; if (d.z > z + 1e-5 && d.z < z + 1e-3) return 0.0; }\n" \
    "  return 1.0; }\n" \
    "vec2 Tile(ivec2 texel, vec3 d, int res, vec2 size) { d /= abs(d.x) + abs(d.y) + abs(d.z); vec2 q = d.xz;\n" \
    "  if (d.y < 0.0) q = (1.0 - abs(q.yx)) * vec2(q.x >= 0.0 ? 1.0 : -1.0, q.y >= 0.0 ? 1.0 : -1.0);\n" \
    "  vec2 corner = vec2(texel) * float(res + 2) + 1.0;\n" \
    "  return ((q * 0.5 + 0.5) * float(res) + corner) / size; }\n" \
    "vec4 Probes(vec3 P, vec3 N, vec3 V) { int k = 0; vec3 spacing = uGiSpacing, first = uGiFirst, g;\n" \
    "  for (;; ++k, spacing *= 2.0) { first = uGiFirst - (vec3(uGiCounts - 1) * 0.5) * (spacing - uGiSpacing);\n" \
    "    g = (P - first) / spacing; if (k + 1 >= uGiCascades || (all(greaterThanEqual(g, vec3(0.0))) &&\n" \
    "        all(lessThanEqual(g, vec3(uGiCounts - 1))))) break; }\n" \
    "  vec3 p = P + (0.2 * N + 0.8 * V) * 0.3 * min(min(spacing.x, spacing.y), spacing.z); g = (p - first) / spacing;\n" \
    "  ivec3 base = clamp(ivec3(floor(g)), ivec3(0), uGiCounts - 2); vec3 a = clamp(g - vec3(base), 0.0, 1.0);\n" \
    "  vec2 irrSize = vec2(textureSize(uGiIrradiance, 0)), distSize = vec2(textureSize(uGiDistance, 0));\n" \
    "  vec3 sum = vec3(0.0); float weights = 0.0;\n" \
    "  for (int i = 0; i < 8; ++i) { ivec3 off = ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1), c = base + off;\n" \
    "    int probe = k * uGiCounts.x * uGiCounts.y * uGiCounts.z + c.x + c.y * uGiCounts.x + c.z * uGiCounts.x * uGiCounts.y;\n" \
    "    int row = int(floor((float(probe) + 0.5) / float(uGiColumns))); ivec2 tx = ivec2(probe - row * uGiColumns, row);\n" \
    "    vec4 o = texelFetch(uGiOffsets, tx, 0); if (o.w < 0.5) continue;\n" \
    "    vec3 t = mix(1.0 - a, a, vec3(off)), at = first + vec3(c) * spacing + o.xyz;\n" \
    "    float facing = (dot(normalize(at - P), N) + 1.0) * 0.5, w = t.x * t.y * t.z * (facing * facing + 0.2);\n" \
    "    vec3 to = p - at; float dist = length(to);\n" \
    "    vec2 m = textureLod(uGiDistance, Tile(tx, to, 16, distSize), 0.0).rg;\n" \
    "    if (dist > m.x) { float v = abs(m.y - m.x * m.x), e = dist - m.x, bound = v / (v + e * e); w *= bound * bound * bound; }\n" \
    "    vec4 irr = textureLod(uGiIrradiance, Tile(tx, N, 8, irrSize), 0.0);\n" \
    "    w *= irr.a; sum += sqrt(max(irr.rgb, vec3(0.0))) * w; weights += w; }\n" \
    "  if (weights < 1e-5) return vec4(0.0);\n" \
    "  vec3 mean = sum / weights; return vec4(mean * mean, 1.0); }\n" \
    "layout(binding = 8) uniform sampler2DShadow uLampAtlas;\n" \
    "layout(std430, binding = 3) readonly buffer LampMatrices { mat4 uLampMatrix[]; };\n" \
    "float LampShadow(Lamp l, vec3 P, vec3 N, vec3 L, float dist) { if (l.params.z < 0.0) return 1.0;\n" \
    "  vec3 p = P + N * (0.01 + dist * 0.006) * (1.0 + 2.0 * (1.0 - max(dot(N, L), 0.0))), d = p - l.posRange.xyz, a = abs(d);\n" \
    "  int face = a.x >= a.y && a.x >= a.z ? (d.x >= 0.0 ? 0 : 1) : a.y >= a.z ? (d.y >= 0.0 ? 2 : 3) : (d.z >= 0.0 ? 4 : 5);\n" \
    "  int tile = int(l.params.z) + face; vec4 clip = uLampMatrix[tile] * vec4(p, 1.0); vec3 q = clip.xyz / clip.w * 0.5 + 0.5;\n" \
    "  return texture(uLampAtlas, vec3((vec2(tile % 8, tile / 8) + clamp(q.xy, 0.0, 1.0)) * 0.125, q.z - 0.00005)); }\n" \
    "#define LAMP_SHADOW(t) * LampShadow(l, v0.xyz, N, t * inversesqrt(d2), sqrt(d2))\n" \
    "float Shadow(vec3 p, float depth);\n" \
    "float SunShadow(vec3 p, float depth) { float s = Shadow(p, depth); return s > 0.0 ? s * Contact(p, uSunL) : s; }\n" \
    "#else\n" \
    "#define SunShadow Shadow\n" \
    "#define LAMP_SHADOW(t)\n" \
    "#endif\n"
// "geometry-lit": the stage floor's fragment stage with the lean lit program's steps (on OpenGL)
// in their plainest form after its reads: the roughness widened by the normal's change across the
// pixel (specular anti-aliasing, so every product of it is the pixel's own, as the lit program's
// are), the sun's GGX lobe with Smith visibility and Schlick Fresnel, its shadow by one filtered
// comparison in the pixel's cascade of the atlas, each of the cluster's lamps by the lean lobe
// within its range window, the ambient light (the sky's nine SH terms and one read of the sky's
// picture along the reflection at the pixel's roughness, weighted by the split-sum fit), and the
// normal target as the lit program writes it: the octahedral normal and the pixel's motion.
static const char* kLitFragment =
    GEOMETRY_FRAGMENT_HEAD "in vec4 v0; in vec4 v1; in vec4 v2; in vec4 v3; in vec4 v4;\n"
    "#define vN (v1.xyz)\n#define vT (vec2(v0.w, v1.w))\n#define vDepth (v3.z)\n"
    "layout(binding = 3) uniform sampler2DShadow uShadow; layout(binding = 4) uniform sampler2D uEnv;\n"
    "uniform vec3 uEye; uniform vec3 uSunL; uniform vec3 uSunColor; uniform vec4 uSplits; uniform mat4 uCascade[4];\n"
    "uniform vec3 uSH[9]; uniform float uRough; uniform float uMetal; uniform float uEnvLod; uniform vec4 uPixelToNdc;\n" SKY_UV
    "vec2 Oct(vec3 n) { n /= abs(n.x) + abs(n.y) + abs(n.z);\n"
    "  return n.z < 0.0 ? (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0) : n.xy; }\n"
    LIT_ULTRA_READS
    "float Shadow(vec3 p, float depth) {\n"
    "#ifdef OFF_SHADOW\n"
    "  return 1.0;\n"
    "#endif\n"
    "  if (depth > uSplits.w) return 1.0;\n"
    "  int c = depth < uSplits.x ? 0 : depth < uSplits.y ? 1 : depth < uSplits.z ? 2 : 3;\n"
    "  vec3 q = (uCascade[c] * vec4(p, 1.0)).xyz * 0.5 + 0.5;\n"
    "  return texture(uShadow, vec3(vec2(c % 2, c / 2) * 0.5 + q.xy * 0.5, q.z - 0.0002)); }\n"
    "vec3 Lobe(vec3 N, vec3 V, vec3 L, vec3 diffuse, vec3 f0, float a2) { vec3 H = normalize(V + L);\n"
    "  float NdotH = max(dot(N, H), 0.0), d = NdotH * NdotH * (a2 - 1.0) + 1.0;\n"
    "  return (diffuse + a2 / (PI * d * d) * 0.25 * f0) * max(dot(N, L), 0.0); }\n"
    GEOMETRY_FRAGMENT_CLUSTER
    "  vec3 N = normalize(vN), V = normalize(uEye - v0.xyz), H = normalize(V + uSunL);\n"
    "  vec3 dnx = dFdx(N), dny = dFdy(N);\n"
    "  float rough = pow(clamp(pow(uRough, 4.0) + min(0.5 * (dot(dnx, dnx) + dot(dny, dny)), 0.18), 0.0, 1.0), 0.25);\n"
    "  float NdotL = max(dot(N, uSunL), 0.0), NdotV = max(dot(N, V), 1e-4), NdotH = max(dot(N, H), 0.0);\n"
    "  float a = rough * rough, a2 = a * a, d = NdotH * NdotH * (a2 - 1.0) + 1.0, k = a * 0.5;\n"
    "  vec3 f0 = mix(vec3(0.04), s.rgb, uMetal), F = f0 + (1.0 - f0) * pow(1.0 - max(dot(V, H), 0.0), 5.0);\n"
    "  float vis = NdotV / (NdotV * (1.0 - k) + k) * NdotL / (NdotL * (1.0 - k) + k) / max(4.0 * NdotV * NdotL, 1e-4);\n"
    "  vec3 color = ((1.0 - F) * (1.0 - uMetal) * s.rgb / PI + a2 / (PI * d * d) * vis * F) * NdotL * uSunColor;\n"
    "#ifdef OFF_SUN\n"
    "  color = vec3(0.0);\n"
    "#else\n"
    "  if (NdotL > 0.0) color *= SunShadow(v0.xyz, vDepth);\n"
    "#endif\n"
    "  vec3 diffuse = (1.0 - f0) * (1.0 - uMetal) * s.rgb / PI;\n"
    "#ifndef OFF_LAMPS\n"
    "  for (uint k = 0u; k < r.y; ++k) { Lamp l = uLamps[uIndex[r.x + k]]; vec3 t = l.posRange.xyz - v0.xyz;\n"
    "    float d2 = max(dot(t, t), 1e-4), rr = d2 / (l.posRange.w * l.posRange.w);\n"
    "    color += Lobe(N, V, t * inversesqrt(d2), diffuse, f0, a2) * l.color.rgb * (clamp(1.0 - rr * rr, 0.0, 1.0) / d2) LAMP_SHADOW(t); }\n"
    "#endif\n"
    "  vec2 uv = SkyUV(reflect(-V, N));\n"
    "  vec4 fit = rough * vec4(-1.0, -0.0275, -0.572, 0.022) + vec4(1.0, 0.0425, 1.04, -0.04);\n"
    "  float b = min(fit.x * fit.x, exp2(-9.28 * NdotV)) * fit.x + fit.y; vec3 env = f0 * (fit.z - 1.04 * b) + (fit.w + 1.04 * b);\n"
    "  vec3 sh = uSH[0] + uSH[1] * N.y + uSH[2] * N.z + uSH[3] * N.x + uSH[4] * N.x * N.y + uSH[5] * N.y * N.z +\n"
    "            uSH[6] * (3.0 * N.z * N.z - 1.0) + uSH[7] * N.x * N.z + uSH[8] * (N.x * N.x - N.y * N.y);\n"
    "  vec3 irradiance = max(sh, vec3(0.0)), specular = textureLod(uEnv, uv, rough * uEnvLod).rgb * env;\n"
    "  float occlusion = 1.0;\n"
    "#ifdef ULTRA\n"
    "#ifndef OFF_AMBIENT\n"
    "  vec4 gi = Probes(v0.xyz, N, V); irradiance = mix(irradiance, gi.rgb, gi.a);\n"
    "#endif\n"
    "  occlusion = texture(uAo, gl_FragCoord.xy / uSize).r;\n"
    "#endif\n"
    "#ifdef OFF_AMBIENT\n"
    "  irradiance = vec3(0.0); specular = vec3(0.0);\n"
    "#endif\n"
    "  color += (irradiance * s.rgb * (1.0 - uMetal) * (1.0 - env) + specular) * occlusion;\n"
    "  c = vec4(color, 1.0) + v0 + v2 + v3 + v4;\n"
    "  n = vec4(Oct(N), (gl_FragCoord.xy * uPixelToNdc.xy + uPixelToNdc.zw - v3.xy / v3.z) * 0.5);\n"
    "#ifdef ULTRA\n"
    "  oSpecular = vec4(specular * occlusion, rough); oReflection = vec4(env * occlusion, uMetal);\n"
    "#endif\n"
    "}\n";
// The engine's vertex through the lit vertex stage's own reads and products ("geometry-stage"),
// into the same five values.
static const char* kStageVertex =
    "#version 450 core\nlayout(location = 0) in vec3 p; layout(location = 1) in vec3 n; layout(location = 2) in vec2 t;\n"
    "layout(location = 3) in vec4 tg; layout(location = 4) in vec4 j; layout(location = 5) in vec4 w;\n"
    "layout(location = 6) in uint o; layout(location = 7) in vec2 l;\n"
    "layout(binding = 28) uniform samplerBuffer uModels; layout(binding = 29) uniform samplerBuffer uPrevModels;\n"
    "uniform mat4 uViewProj; uniform mat4 uPrevViewProj; uniform vec4 uUVTransform; uniform vec4 uClipPlane;\n"
    "out vec4 v0; out vec4 v1; out vec4 v2; out vec4 v3; out vec4 v4;\n"
    "mat4 At(samplerBuffer s, uint i) { int f = int(i) * 4;\n"
    "  return mat4(texelFetch(s, f), texelFetch(s, f + 1), texelFetch(s, f + 2), texelFetch(s, f + 3)); }\n"
    "void main() { mat4 m = At(uModels, o), pm = At(uPrevModels, o); vec4 world = m * vec4(p, 1.0);\n"
    "  mat3 a = mat3(m); mat3 c = mat3(cross(a[1], a[2]), cross(a[2], a[0]), cross(a[0], a[1]));\n"
    "  vec3 tt = a * tg.xyz; tt *= inversesqrt(max(dot(tt, tt), 1e-30));\n"
    "  vec2 uv = t * uUVTransform.xy + uUVTransform.zw; gl_Position = uViewProj * world;\n"
    "  gl_ClipDistance[0] = dot(world, uClipPlane); vec4 prev = uPrevViewProj * (pm * vec4(p, 1.0));\n"
    "  v0 = vec4(world.xyz, uv.x); v1 = vec4((dot(a[0], c[0]) < 0.0 ? -c : c) * n, uv.y);\n"
    "  v2 = vec4(tg.w < 0.0 ? tt * 8.0 : tt, l.y); v3 = vec4(prev.xyw, l.x); v4 = vec4(j.xyz + w.xyz, j.w + w.w); }\n";


// A floor program of the level's draws with the camera's matrix and the cluster look-up's uniforms.
static GLuint GeometryProgram(const char* vertex, const char* fragment) {
    GLuint p = ProgramOf(vertex, fragment);
    glUseProgram(p);
    glUniformMatrix4fv(glGetUniformLocation(p, "uViewProj"), 1, GL_FALSE, view_proj);
    glUniform2f(glGetUniformLocation(p, "uSize"), (float)rw, (float)rh);
    glUniform1f(glGetUniformLocation(p, "uNear"), kNear);
    glUniform1f(glGetUniformLocation(p, "uScale"), kSlices / logf(kFar / kNear));
    return p;
}

// "geometry-stage"'s program: a still camera (last frame's view the same), no UV transform, a clip
// plane that keeps everything.
static void StageUniforms(GLuint p) {
    glUniformMatrix4fv(glGetUniformLocation(p, "uPrevViewProj"), 1, GL_FALSE, view_proj);
    glUniform4f(glGetUniformLocation(p, "uUVTransform"), 1.0f, 1.0f, 0.0f, 0.0f);
    glUniform4f(glGetUniformLocation(p, "uClipPlane"), 0.0f, 0.0f, 0.0f, 1.0f);
}

static GLuint StageProgram(void) {
    const GLuint p = GeometryProgram(kStageVertex, kEngineVertexFragment);
    StageUniforms(p);
    return p;
}

// "geometry-lit"'s program and inputs: the stage program's, the level's sun (white, the cascades
// as fitted), a grey sky of the engine's 512 x 256 picture with its mips and nine small SH terms,
// a rough dielectric surface. The atlas holds the level's casters (the cascade floor run once).
static GLuint lit_sky_program, env_texture;
static float eye[3];

// The sky's reads: the picture along the pixel's direction, and the sky's motion.
static const char* kLitSkyFragment =
    "#version 450 core\nlayout(binding = 4) uniform sampler2D uEnv; uniform mat4 uInvViewProj; uniform mat4 uViewProj;\n"
    "uniform vec3 uEye; in vec2 vUV; layout(location = 0) out vec4 c; layout(location = 1) out vec4 n;\n" SKY_UV
    "void main() { vec4 f = uInvViewProj * vec4(vUV * 2.0 - 1.0, 1.0, 1.0); vec3 d = normalize(f.xyz / f.w - uEye);\n"
    "  c = textureLod(uEnv, SkyUV(d), 0.0); vec4 m = uViewProj * vec4(d, 0.0); n = vec4(0.0, 0.0, m.xy / m.w); }\n";

// The GI probes' layout at the highest tier (the engine's, from its log): probes a cascade on
// each axis, the first cascade's spacing (each further cascade's twice the one before), the
// cascades, the grid's first point (for cascades round the camera, the first cascade's grid
// centred on the camera).
static int gi_counts[3] = {1, 1, 1}, gi_cascades = 1, gi_columns = 1;
static float gi_spacing[3] = {1, 1, 1}, gi_first[3];

static void GiUniforms(GLuint p) {
    glUniform3i(glGetUniformLocation(p, "uGiCounts"), gi_counts[0], gi_counts[1], gi_counts[2]);
    glUniform3fv(glGetUniformLocation(p, "uGiFirst"), 1, gi_first);
    glUniform3fv(glGetUniformLocation(p, "uGiSpacing"), 1, gi_spacing);
    glUniform1i(glGetUniformLocation(p, "uGiCascades"), gi_cascades);
    glUniform1i(glGetUniformLocation(p, "uGiColumns"), gi_columns);
}

// kLitFragment with `defines` (define lines) after its first line.
static char* LitFragmentWith(const char* defines) {
    const char* rest = strchr(kLitFragment, '\n') + 1;
    char* text = malloc(strlen(kLitFragment) + strlen(defines) + 1);
    memcpy(text, kLitFragment, (size_t)(rest - kLitFragment));
    strcpy(text + (rest - kLitFragment), defines);
    strcat(text, rest);
    return text;
}

// The lit floor's program, at the highest tier with ULTRA defined, and `defines` after that (the
// steps a measurement leaves out), with its uniforms.
static GLuint LitProgram(const char* defines) {
    char text[256];
    snprintf(text, sizeof text, "%s%s", ultra ? "#define ULTRA 1\n" : "", defines);
    char* fragment = LitFragmentWith(text);
    const GLuint lit_program = GeometryProgram(kStageVertex, fragment);
    free(fragment);
    if (ultra) GiUniforms(lit_program);
    StageUniforms(lit_program);
    const float l = sqrtf(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    glUniform3f(glGetUniformLocation(lit_program, "uEye"), eye[0], eye[1], eye[2]);
    glUniform3f(glGetUniformLocation(lit_program, "uSunL"), -sun[0] / l, -sun[1] / l, -sun[2] / l);
    glUniform3f(glGetUniformLocation(lit_program, "uSunColor"), kLitSunStrength, kLitSunStrength, kLitSunStrength);
    glUniform4fv(glGetUniformLocation(lit_program, "uSplits"), 1, cascade_split);
    glUniformMatrix4fv(glGetUniformLocation(lit_program, "uCascade"), 4, GL_FALSE, &cascade_matrix[0][0]);
    float sh[27];
    for (int i = 0; i < 27; ++i) sh[i] = i < 3 ? kLitShFirst : kLitShRest;
    glUniform3fv(glGetUniformLocation(lit_program, "uSH"), 9, sh);
    glUniform1f(glGetUniformLocation(lit_program, "uRough"), kLitRoughness);
    glUniform1f(glGetUniformLocation(lit_program, "uMetal"), kLitMetallic);
    glUniform1f(glGetUniformLocation(lit_program, "uEnvLod"), (float)(kLitSkyMips - 1) * 0.85f);
    glUniform4f(glGetUniformLocation(lit_program, "uPixelToNdc"), 2.0f / (float)rw, 2.0f / (float)rh, -1.0f, -1.0f);
    return lit_program;
}

// The sky's picture: half floats of one colour with their mips.
static void SkyPicture(void) {
    glGenTextures(1, &env_texture);
    glBindTexture(GL_TEXTURE_2D, env_texture);
    glTexStorage2D(GL_TEXTURE_2D, kLitSkyMips, GL_RGBA16F, kLitSkyWidth, kLitSkyHeight);
    for (int level = 0; level < kLitSkyMips; ++level)
        glClearTexImage(env_texture, level, GL_RGBA, GL_FLOAT, kLitSkyColour);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// The cascade floor's atlas read by filtered comparisons, with the level's casters drawn in it.
static void ComparedCascades(void) {
    glBindTexture(GL_TEXTURE_2D, cascade_map);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glBindTexture(GL_TEXTURE_2D, 0);
    CascadeFloor();
}

static void LitSkyProgram(void) {
    float inverse[16];
    Invert(view_proj, inverse);
    lit_sky_program = Program(kLitSkyFragment);
    glUseProgram(lit_sky_program);
    glUniformMatrix4fv(glGetUniformLocation(lit_sky_program, "uInvViewProj"), 1, GL_FALSE, inverse);
    glUniformMatrix4fv(glGetUniformLocation(lit_sky_program, "uViewProj"), 1, GL_FALSE, view_proj);
    glUniform3f(glGetUniformLocation(lit_sky_program, "uEye"), eye[0], eye[1], eye[2]);
}

static void SetUpLit(const float* camera) {
    memcpy(eye, camera, sizeof eye);
    lit_program = LitProgram("");
    SkyPicture();
    ComparedCascades();
    LitSkyProgram();
}

static void BindUltraInputs(void);

// The lit floor with each of its steps left out in turn, as the engine's lit program leaves them
// out for a measurement: "shadow" the cascade look-up (the contact shadow's march stays, as the
// engine's), "sun" the sun's lobe with its shadow, "lamps" the lamp walk with the lamps' shadows,
// "ambient" the sky's light, its reflection and the GI probes, "all" every one of them. A step's
// floor is the lit floor with it less the lit floor without it. (The floor reads no material maps:
// the engine's "maps" step has no floor beside it.)
static void LitFloor(void);
static void Print(const char* name, double ms);
static void PrintLitStepsFloors(void) {
    static const char* kSteps[][2] = {{"shadow", "#define OFF_SHADOW 1\n"}, {"sun", "#define OFF_SUN 1\n"},
                                      {"lamps", "#define OFF_LAMPS 1\n"}, {"ambient", "#define OFF_AMBIENT 1\n"},
                                      {"all", "#define OFF_SUN 1\n#define OFF_LAMPS 1\n#define OFF_AMBIENT 1\n"}};
    const GLuint whole = lit_program;
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
        lit_program = LitProgram(kSteps[i][1]);
        char name[64];
        snprintf(name, sizeof name, "geometry-lit-off-%s", kSteps[i][0]);
        Print(name, TimePass(LitFloor));
        glDeleteProgram(lit_program);
    }
    lit_program = whole;
}

static void LitFloor(void) {
    if (ultra) BindUltraInputs();
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, cascade_map);
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, env_texture);
    BindInstanceModels();
    DrawLevelAs(lit_program, draw_engine_vao, 1, lit_sky_program);
}

// "cascades-lit": the cascades drawn into the atlas and the lit floor sampling it, as the frame
// draws them: the lit floor's first draw then waits for the cascades' queued scene.
static void CascadesLitFloor(void) {
    CascadeFloor();
    LitFloor();
}

// "NAME-wait ms": the CPU's time in the lit floor's first draw (the median of as many runs as a
// floor's batches), each run after a finish: "geometry-lit-wait" with the atlas drawn long before
// (nothing queued renders into it), "cascades-lit-wait" right after the cascades drew into it, the
// caches swept first as for a cold floor.
static void PrintLitWaits(void) {
    double alone[kBatches], after[kBatches];
    for (int b = 0; b < kBatches; ++b) {
        glFinish();
        LitFloor();
        alone[b] = lit_first_draw_ms;
        glFinish();
        EvictCaches();
        CascadesLitFloor();
        after[b] = lit_first_draw_ms;
        glFinish();
    }
    printf("geometry-lit-wait %.3f\n", Median(alone, kBatches));
    printf("cascades-lit-wait %.3f\n", Median(after, kBatches));
}

// "geometry-sky": the stage floor with the lit floor's sky in place of its constant one.
static void SkyFloor(void) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, env_texture);
    BindInstanceModels();
    DrawLevelAs(stage_program, draw_engine_vao, 1, lit_sky_program);
}

// ---- the highest tier's depth pre-pass and ambient occlusion ("ultra"). The pre-pass: the level's
// draws nearest first, depth-only at the render size from a cleared depth, back faces culled as
// the draw's material says, each draw an instance whose matrix is read by its id (as the
// engine's depth-only vertex stage places a vertex: by the lit pass's steps), no fragment stage
// ("prepass"); "prepass-program" is the same pass with the engine's depth-only program
// (shadow.vert and shadow.frag: its alpha test off, as for an opaque part). The ambient
// occlusion at half the render size into an RG8 target, then its depth-aware blur into another:
// "ao" is both passes reduced to their reads (the occlusion the pixel's own depth texel; the blur
// its occlusion texel and its depth texel), "ao-taps" both with the engine's reads in their
// number and spread (the occlusion five depth texels round the pixel and, where the pixel isn't
// sky, 16 bilinear depth reads on the engine's spiral out to its 0.6 m radius at the pixel's
// depth; the blur 16 depth texels and 16 bilinear occlusion reads), no arithmetic between them;
// "ao-steps" both with the occlusion's steps written out plainly here: the view position of the
// pixel and its four neighbours from the depth, the normal from the differences on the side of the
// smaller depth difference turned to face the viewer, the per-pixel rotation of a tangent frame,
// 16 hemisphere samples (their directions and lengths worked out on the CPU into a uniform
// table), each projected to the screen, skipped off it, its depth read and tested against the
// bias and weighted by the smoothstep of the radius over the depth difference, the result raised
// to the intensity; the blur's 16 bilinear taps weighted by their view depths' closeness to the
// pixel's, their weighted mean. "ao-program" the engine's own programs (ssao.frag, blur.frag) in
// the floors' passes. "prepass-ao" (and "prepass-ao-steps", "prepass-ao-program") the pre-pass and
// the occlusion in a row, the zone "depth pre-pass + AO".
static GLuint prepass_fbo, prepass_program, engine_prepass, ao_fbo[2], ao_tex[2], ao_read[2], ao_taps[2],
    ao_steps[2], engine_ssao, engine_blur, gi_textures[3];
static int aw, ah;
static float projection[16];
static const float kAoRadius = 0.6f, kAoIntensity = 1.4f;

static const char* kPrepassVertex =
    "#version 450 core\nlayout(location = 0) in vec3 p; layout(location = 2) in vec2 t; layout(location = 6) in uint o;\n"
    "layout(binding = 28) uniform samplerBuffer uModels; uniform mat4 uViewProj; uniform vec4 uClipPlane;\n"
    "invariant gl_Position; out vec2 vUV;\n"
    "void main() { int f = int(o) * 4;\n"
    "  mat4 m = mat4(texelFetch(uModels, f), texelFetch(uModels, f + 1), texelFetch(uModels, f + 2), texelFetch(uModels, f + 3));\n"
    "  vec4 world = m * vec4(p, 1.0); gl_ClipDistance[0] = dot(world, uClipPlane); vUV = t; gl_Position = uViewProj * world; }\n";

static const char* kAoRead =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uDepth; out vec4 o;\n"
    "void main() { o = vec4(texelFetch(uDepth, ivec2(gl_FragCoord.xy) * 2, 0).r); }\n";
static const char* kAoBlurRead =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uOcclusion; layout(binding = 1) uniform sampler2D uDepth;\n"
    "out vec4 o; void main() { ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  o = vec4(texelFetch(uOcclusion, p, 0).r + texelFetch(uDepth, p * 2, 0).r); }\n";
// The spiral's taps: the engine's 16 sample points out to the radius (uRadius metres at the pixel's
// view depth, in the depth's UV), read where they fall with no test between them.
static const char* kAoTaps =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uDepth; uniform vec2 uTexel; uniform vec2 uScale;\n"
    "uniform vec2 uNearFar; uniform float uRadius; out vec4 o;\n"
    "void main() { ivec2 at = ivec2(gl_FragCoord.xy) * 2; ivec2 l = textureSize(uDepth, 0) - 1; float d = texelFetch(uDepth, at, 0).r;\n"
    "  float s = d + texelFetch(uDepth, min(at + ivec2(1, 0), l), 0).r + texelFetch(uDepth, max(at - ivec2(1, 0), 0), 0).r +\n"
    "    texelFetch(uDepth, min(at + ivec2(0, 1), l), 0).r + texelFetch(uDepth, max(at - ivec2(0, 1), 0), 0).r;\n"
    "  if (d >= 1.0) { o = vec4(s); return; }\n"
    "  float z = 2.0 * uNearFar.x * uNearFar.y / (uNearFar.y + uNearFar.x - (2.0 * d - 1.0) * (uNearFar.y - uNearFar.x));\n"
    "  vec2 c = (vec2(at) + 0.5) * uTexel, r = uScale * uRadius / z;\n"
    "  for (int i = 0; i < 16; ++i) { float f = (float(i) + 0.5) / 16.0, a = (float(i) + 0.5) * 2.3999632;\n"
    "    s += texture(uDepth, c + vec2(cos(a), sin(a)) * sqrt(f) * mix(0.15, 1.0, f * f) * r).r; }\n"
    "  o = vec4(s); }\n";
static const char* kAoBlurTaps =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uOcclusion; layout(binding = 1) uniform sampler2D uDepth;\n"
    "uniform vec2 uTexel; in vec2 vUV; out vec4 o;\n"
    "void main() { ivec2 at = ivec2(gl_FragCoord.xy) * 2, l = textureSize(uDepth, 0) - 1; float s = 0.0;\n"
    "  for (int y = -2; y <= 1; ++y) for (int x = -2; x <= 1; ++x) {\n"
    "    s += texelFetch(uDepth, clamp(at + ivec2(2 * x + 1, 2 * y + 1), ivec2(0), l), 0).r;\n"
    "    s += texture(uOcclusion, vUV + (vec2(x, y) + 0.5) * uTexel).r; }\n"
    "  o = vec4(s); }\n";

// The occlusion's steps (uScale half the projection's x and y scale, what a view position's x / -z
// and y / -z move in the depth's UV; uNearFar its planes; uSamples the hemisphere directions in xyz
// and their lengths over the radius in w). The blur reads its depths at texel centres: the pixel's
// own texel as the occlusion took it, and for each tap the texel below and left of the tap's
// corner (a nearest read at the corner itself would pick its texel by rounding).
static const char* kAoSteps =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uDepth; uniform vec2 uTexel; uniform vec2 uScale;\n"
    "uniform vec2 uNearFar; uniform float uRadius; uniform float uIntensity; uniform vec4 uSamples[16]; out vec4 o;\n"
    "vec3 At(vec2 uv, float d) { float n = uNearFar.x, f = uNearFar.y;\n"
    "  float z = -2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n)); return vec3((uv - 0.5) * -z / uScale, z); }\n"
    "vec3 Texel(ivec2 t) { t = clamp(t, ivec2(0), textureSize(uDepth, 0) - 1);\n"
    "  return At((vec2(t) + 0.5) * uTexel, texelFetch(uDepth, t, 0).r); }\n"
    "void main() { ivec2 at = ivec2(gl_FragCoord.xy) * 2; float d = texelFetch(uDepth, at, 0).r;\n"
    "  if (d >= 1.0) { o = vec4(1.0); return; }\n"
    "  vec3 p = At((vec2(at) + 0.5) * uTexel, d), r = Texel(at + ivec2(1, 0)), l = Texel(at - ivec2(1, 0));\n"
    "  vec3 u = Texel(at + ivec2(0, 1)), w = Texel(at - ivec2(0, 1));\n"
    "  vec3 dx = abs(r.z - p.z) < abs(p.z - l.z) ? r - p : p - l, dy = abs(u.z - p.z) < abs(p.z - w.z) ? u - p : p - w;\n"
    "  vec3 n = normalize(cross(dx, dy)); if (dot(n, p) > 0.0) n = -n;\n"
    "  float a = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) * 6.2831853;\n"
    "  vec3 t = normalize(cross(abs(n.y) < 0.99 ? vec3(0, 1, 0) : vec3(1, 0, 0), n)), b = cross(n, t);\n"
    "  t = t * cos(a) + b * sin(a); b = cross(n, t);\n"
    "  float bias = 0.02 + 0.006 * abs(p.z), occluded = 0.0;\n"
    "  for (int i = 0; i < 16; ++i) { vec4 h = uSamples[i]; vec3 s = p + (t * h.x + b * h.y + n * h.z) * (uRadius * h.w);\n"
    "    if (s.z >= 0.0) continue; vec2 uv = s.xy * uScale / -s.z + 0.5;\n"
    "    if (uv.x < 0.0 || uv.y < 0.0 || uv.x > 1.0 || uv.y > 1.0) continue;\n"
    "    float z = At(uv, texture(uDepth, uv).r).z;\n"
    "    if (z >= s.z + bias) occluded += smoothstep(0.0, 1.0, uRadius / max(abs(p.z - z), 0.0001)); }\n"
    "  o = vec4(pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), uIntensity)); }\n";
static const char* kAoBlurSteps =
    "#version 450 core\nlayout(binding = 0) uniform sampler2D uOcclusion; layout(binding = 1) uniform sampler2D uDepth;\n"
    "uniform vec2 uTexel; uniform vec2 uNearFar; in vec2 vUV; out vec4 o;\n"
    "float Z(ivec2 t) { float n = uNearFar.x, f = uNearFar.y;\n"
    "  float d = texelFetch(uDepth, clamp(t, ivec2(0), textureSize(uDepth, 0) - 1), 0).r;\n"
    "  return -2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n)); }\n"
    "void main() { ivec2 at = ivec2(gl_FragCoord.xy) * 2; float z0 = Z(at), sum = 0.0, weights = 0.0;\n"
    "  for (int y = -2; y <= 1; ++y) for (int x = -2; x <= 1; ++x) { vec2 uv = vUV + (vec2(x, y) + 0.5) * uTexel;\n"
    "    float w = max(1.0 - abs(Z(at + ivec2(2 * x + 1, 2 * y + 1)) - z0) / (0.03 * abs(z0) + 0.03), 0.0) + 0.001;\n"
    "    sum += texture(uOcclusion, uv).r * w; weights += w; }\n"
    "  o = vec4(sum / weights); }\n";

static GLuint RgTarget(GLuint* texture) {
    *texture = Texture(GL_RG8, aw, ah);
    return Target(*texture, 0, 0);
}

// The GI probes' atlases as the engine makes them for its layout (octahedral tiles of 8 and 16
// texels with a border each, one offset texel a probe), every probe active.
static void GiAtlases(void) {
    const int probes = gi_counts[0] * gi_counts[1] * gi_counts[2] * gi_cascades;
    gi_columns = (int)ceilf(sqrtf((float)probes));
    const int rows = (probes + gi_columns - 1) / gi_columns;
    // Mean distances of a metre (a mean square of 1.1) against probes 1.5 m apart: beyond the
    // mean, as round a real room, a pixel's probes take the Chebyshev bound.
    static const float irradiance[4] = {0.1f, 0.1f, 0.1f, 1.0f}, far[4] = {1.0f, 1.1f, 0, 0},
                       active[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    gi_textures[0] = Texture(GL_RGBA16F, gi_columns * 10, rows * 10);
    gi_textures[1] = Texture(GL_RG16F, gi_columns * 18, rows * 18);
    gi_textures[2] = Texture(GL_RGBA32F, gi_columns, rows);
    glClearTexImage(gi_textures[0], 0, GL_RGBA, GL_FLOAT, irradiance);
    glClearTexImage(gi_textures[1], 0, GL_RG, GL_FLOAT, far);
    glClearTexImage(gi_textures[2], 0, GL_RGBA, GL_FLOAT, active);
    glBindTexture(GL_TEXTURE_2D, gi_textures[2]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// The camera's projection (the level floors' view_proj's), for the occlusion's programs.
static void CameraProjection(void) {
    const float aspect = (float)ow / (float)oh, t = tanf(kFov * 3.14159265f / 360.0f);
    memset(projection, 0, sizeof projection);
    projection[0] = 1.0f / (aspect * t);
    projection[5] = 1.0f / t;
    projection[10] = -(kFar + kNear) / (kFar - kNear);
    projection[11] = -1.0f;
    projection[14] = -2.0f * kFar * kNear / (kFar - kNear);
}

static void AoUniforms(GLuint taps, GLuint blur) {
    glUseProgram(taps);
    glUniform2f(glGetUniformLocation(taps, "uTexel"), 1.0f / rw, 1.0f / rh);
    glUniform2f(glGetUniformLocation(taps, "uScale"), projection[0] * 0.5f, projection[5] * 0.5f);
    glUniform2f(glGetUniformLocation(taps, "uNearFar"), kNear, kFar);
    glUniform1f(glGetUniformLocation(taps, "uRadius"), kAoRadius);
    glUseProgram(blur);
    glUniform2f(glGetUniformLocation(blur, "uTexel"), 1.0f / aw, 1.0f / ah);
}

// The occlusion's steps: the taps' uniforms, the samples' table and the intensity; the blur's planes.
static void AoStepsUniforms(GLuint steps, GLuint blur) {
    AoUniforms(steps, blur);
    float samples[16][4];
    for (int i = 0; i < 16; ++i) {
        const float t = ((float)i + 0.5f) / 16.0f, r = sqrtf(t), a = ((float)i + 0.5f) * 2.3999632f;
        samples[i][0] = r * cosf(a);
        samples[i][1] = r * sinf(a);
        samples[i][2] = sqrtf(fmaxf(1.0f - r * r, 0.0f));
        samples[i][3] = 0.15f + 0.85f * t * t;
    }
    glUseProgram(steps);
    glUniform4fv(glGetUniformLocation(steps, "uSamples"), 16, &samples[0][0]);
    glUniform1f(glGetUniformLocation(steps, "uIntensity"), kAoIntensity);
    glUseProgram(blur);
    glUniform2f(glGetUniformLocation(blur, "uNearFar"), kNear, kFar);
}

// The engine's programs (SHADER_DIR's engine_shadow.vert, engine_shadow.frag, engine_ssao.frag,
// engine_blur.frag) with the uniforms the engine sets; 0 for each one missing.
static char* ReadText(const char* dir, const char* name);
static GLuint EngineProgram(const char* dir, const char* fragment);

static void LoadUltraEnginePrograms(const char* dir) {
    char* vertex = ReadText(dir, "engine_shadow.vert");
    char* fragment = ReadText(dir, "engine_shadow.frag");
    if (vertex && fragment) {
        engine_prepass = ProgramOf(vertex, fragment);
        glUseProgram(engine_prepass);
        glUniformMatrix4fv(glGetUniformLocation(engine_prepass, "uLightViewProj"), 1, GL_FALSE, view_proj);
        glUniform4f(glGetUniformLocation(engine_prepass, "uClipPlane"), 0.0f, 0.0f, 0.0f, 1.0f);
        glUniform1i(glGetUniformLocation(engine_prepass, "uInstanced"), 1);
        glUniform1i(glGetUniformLocation(engine_prepass, "uSkinned"), 0);
        glUniform1i(glGetUniformLocation(engine_prepass, "uMorphCount"), 0);
        glUniform1i(glGetUniformLocation(engine_prepass, "uAlphaTest"), 0);
    }
    free(vertex);
    free(fragment);
    engine_ssao = EngineProgram(dir, "engine_ssao.frag");
    engine_blur = EngineProgram(dir, "engine_blur.frag");
    if (!engine_ssao || !engine_blur) return;
    float inverse[16];
    Invert(projection, inverse);
    glUseProgram(engine_ssao);
    glUniformMatrix4fv(glGetUniformLocation(engine_ssao, "uProj"), 1, GL_FALSE, projection);
    glUniformMatrix4fv(glGetUniformLocation(engine_ssao, "uInvProj"), 1, GL_FALSE, inverse);
    // The view depth of a depth sample d, (x d + y) / (z d + w), from the inverse's depth and w rows.
    const float view_depth[4] = {2.0f * inverse[10], inverse[14] - inverse[10], 2.0f * inverse[11],
                                 inverse[15] - inverse[11]};
    glUniform4fv(glGetUniformLocation(engine_ssao, "uViewDepth"), 1, view_depth);
    glUniform2f(glGetUniformLocation(engine_ssao, "uTexel"), 1.0f / rw, 1.0f / rh);
    glUniform1f(glGetUniformLocation(engine_ssao, "uRadius"), kAoRadius);
    glUniform1f(glGetUniformLocation(engine_ssao, "uIntensity"), kAoIntensity);
    glUseProgram(engine_blur);
    glUniform2f(glGetUniformLocation(engine_blur, "uTexel"), 1.0f / aw, 1.0f / ah);
    glUniformMatrix4fv(glGetUniformLocation(engine_blur, "uInvProj"), 1, GL_FALSE, inverse);
    glUniform4fv(glGetUniformLocation(engine_blur, "uViewDepth"), 1, view_depth);
}

// The lamps' atlas, read by filtered comparisons, cleared to the far plane (a comparison costs
// the same whatever the atlas holds).
static void LampAtlas(void) {
    static const float kFarDepth = 1.0f;
    lamp_atlas = Texture(GL_DEPTH_COMPONENT32F, kLampAtlasSize, kLampAtlasSize);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glClearTexImage(lamp_atlas, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &kFarDepth);
}

// The highest tier's targets and programs: the pre-pass depth, the occlusion's two targets, the
// G-buffer's specular and reflection attachments, the GI atlases, the lamps' atlas.
static void SetUpUltra(const char* dir) {
    prepass_depth = Texture(GL_DEPTH_COMPONENT32F, rw, rh);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &prepass_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, prepass_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, prepass_depth, 0);
    glDrawBuffer(GL_NONE);
    aw = rw / 2 > 1 ? rw / 2 : 1;
    ah = rh / 2 > 1 ? rh / 2 : 1;
    for (int i = 0; i < 2; ++i) ao_fbo[i] = RgTarget(&ao_tex[i]);
    glBindFramebuffer(GL_FRAMEBUFFER, gbuffer_fbo);
    for (int i = 0; i < 2; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2 + i, GL_TEXTURE_2D, Texture(GL_RGBA16F, rw, rh), 0);
    glDrawBuffers(4, kGbufferAttachments);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "incomplete highest-tier G-buffer\n");
        exit(1);
    }
    glDrawBuffers(2, kGbufferAttachments);
    GiAtlases();
    LampAtlas();
    CameraProjection();
    prepass_program = GeometryProgram(kPrepassVertex, "#version 450 core\nvoid main() { }\n");
    glUniform4f(glGetUniformLocation(prepass_program, "uClipPlane"), 0.0f, 0.0f, 0.0f, 1.0f);
    ao_read[0] = Program(kAoRead);
    ao_read[1] = Program(kAoBlurRead);
    ao_taps[0] = Program(kAoTaps);
    ao_taps[1] = Program(kAoBlurTaps);
    AoUniforms(ao_taps[0], ao_taps[1]);
    ao_steps[0] = Program(kAoSteps);
    ao_steps[1] = Program(kAoBlurSteps);
    AoStepsUniforms(ao_steps[0], ao_steps[1]);
    LoadUltraEnginePrograms(dir);
    glUseProgram(0);
}

static void PrepassWith(GLuint program) {
    glBindFramebuffer(GL_FRAMEBUFFER, prepass_fbo);
    glViewport(0, 0, rw, rh);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    BindInstanceModels();
    int culling = -1;
    for (int i = 0; i < draws; ++i) {
        const int d = draw_order[i];
        if (!draw_count[d]) continue;
        if (culling != !draw_double_sided[d]) {
            culling = !draw_double_sided[d];
            if (culling) glEnable(GL_CULL_FACE);
            else glDisable(GL_CULL_FACE);
        }
        glBindVertexArray(draw_engine_vao[d]);
        glDrawElementsInstancedBaseInstance(GL_TRIANGLES, draw_count[d], GL_UNSIGNED_INT, 0, 1, (GLuint)d);
    }
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glBindVertexArray(vao);
}

static void PrepassFloor(void) { PrepassWith(prepass_program); }
static void EnginePrepass(void) { PrepassWith(engine_prepass); }

// The occlusion from the pre-pass depth, then its blur reading it and the depth.
static void AoWith(const GLuint* programs) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, prepass_depth);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, prepass_depth);
    Full(ao_fbo[0], aw, ah, programs[0]);
    glBindTexture(GL_TEXTURE_2D, ao_tex[0]);
    Full(ao_fbo[1], aw, ah, programs[1]);
}

static void AoFloor(void) { AoWith(ao_read); }
static void AoTapsFloor(void) { AoWith(ao_taps); }
static void AoStepsFloor(void) { AoWith(ao_steps); }
static void EngineAo(void) {
    const GLuint programs[2] = {engine_ssao, engine_blur};
    AoWith(programs);
}
static void PrepassAoFloor(void) {
    PrepassFloor();
    AoFloor();
}
// How far the engine's occlusion lies from the steps' floor, pixel by pixel (in 1/255, the RG8
// target's steps): the largest and the mean difference of the blurred results, with the pre-pass
// depth the floors drew: the check that both did the same work.
static void PrintAoDifference(void) {
    const size_t n = (size_t)aw * ah * 2;
    unsigned char* results[2] = {malloc(n), malloc(n)};
    const GLuint programs[2][2] = {{ao_steps[0], ao_steps[1]}, {engine_ssao, engine_blur}};
    for (int i = 0; i < 2; ++i) {
        AoWith(programs[i]);
        glBindTexture(GL_TEXTURE_2D, ao_tex[1]);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_UNSIGNED_BYTE, results[i]);
    }
    int largest = 0;
    double sum = 0.0;
    for (size_t i = 0; i < n; i += 2) {
        const int d = abs((int)results[0][i] - (int)results[1][i]);
        largest = d > largest ? d : largest;
        sum += d;
    }
    printf("ao-steps-difference %d %.4f 0\n", largest, sum / (double)(n / 2));
    free(results[0]);
    free(results[1]);
}
static void PrepassAoStepsFloor(void) {
    PrepassFloor();
    AoStepsFloor();
}
static void EnginePrepassAo(void) {
    EnginePrepass();
    EngineAo();
}

// The probes' layout from "x y z spacing cascades" (the engine's log line "GI: ..."): cascades
// round the camera centred on it; one fitted grid centred on the level's draws.
static void UltraProbeLayout(int argc, char** argv, const float* camera) {
    if (argc < 5) return;
    for (int a = 0; a < 3; ++a) gi_counts[a] = atoi(argv[a]) > 1 ? atoi(argv[a]) : 2;
    const float spacing = (float)atof(argv[3]);
    gi_cascades = atoi(argv[4]) > 0 ? atoi(argv[4]) : 1;
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int i = 0; i < draws; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = fminf(lo[a], draw_centre[3 * i + a] - draw_radius[i]);
            hi[a] = fmaxf(hi[a], draw_centre[3 * i + a] + draw_radius[i]);
        }
    for (int a = 0; a < 3; ++a) {
        const float centre = gi_cascades > 1 ? camera[a] : 0.5f * (lo[a] + hi[a]);
        gi_spacing[a] = spacing;
        gi_first[a] = centre - 0.5f * (float)(gi_counts[a] - 1) * gi_spacing[a];
    }
    fprintf(stderr, "GI floor: %d cascades of %d x %d x %d, %.2f %.2f %.2f m apart\n", gi_cascades, gi_counts[0],
            gi_counts[1], gi_counts[2], gi_spacing[0], gi_spacing[1], gi_spacing[2]);
}

// What the lit floor reads at the highest tier beside the lowest tier's inputs: the blurred
// occlusion, the pre-pass depth, the GI atlases.
static void BindUltraInputs(void) {
    static const int units[6] = {5, 6, 8, 9, 15, 16};
    const GLuint textures[6] = {ao_tex[1], prepass_depth, lamp_atlas, gi_textures[0], gi_textures[1], gi_textures[2]};
    for (int i = 0; i < 6; ++i) {
        glActiveTexture(GL_TEXTURE0 + units[i]);
        glBindTexture(GL_TEXTURE_2D, textures[i]);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, lamp_matrix_buffer);
}

// "name ms cpu_ms cold_ms": the pass's median time, its median CPU time, its time alone after
// the sweep.
static void Print(const char* name, double ms) { printf("%s %.2f %.2f %.2f\n", name, ms, pass_cpu_ms, pass_cold_ms); }

// "name-counts vs clip_in clip_out fs": what the rasterizer did for one run of the pass (the
// pipeline statistics: vertices shaded, primitives into and out of clipping, fragments shaded),
// set beside the engine's zone as pass_counts.c counts it.
static void PrintCounts(const char* name, void (*pass)(void)) {
    static const GLenum kTargets[4] = {GL_VERTEX_SHADER_INVOCATIONS_ARB, GL_CLIPPING_INPUT_PRIMITIVES_ARB,
                                       GL_CLIPPING_OUTPUT_PRIMITIVES_ARB, GL_FRAGMENT_SHADER_INVOCATIONS_ARB};
    GLuint q[4];
    GLuint64 v[4];
    glGenQueries(4, q);
    for (int i = 0; i < 4; ++i) glBeginQuery(kTargets[i], q[i]);
    pass();
    for (int i = 0; i < 4; ++i) glEndQuery(kTargets[i]);
    for (int i = 0; i < 4; ++i) glGetQueryObjectui64v(q[i], GL_QUERY_RESULT, &v[i]);
    glDeleteQueries(4, q);
    printf("%s-counts %llu %llu %llu %llu\n", name, (unsigned long long)v[0], (unsigned long long)v[1],
           (unsigned long long)v[2], (unsigned long long)v[3]);
}

// ---- the engine's own programs in the floors' passes (SHADER_DIR holds their sources as the
// engine compiles them, includes expanded and its define lines in place, when the runner could
// write them): the same targets and draws, the real programs with the uniforms the engine's frame
// sets for a level of the default look (the frame benchmark's levels). Set against the floor they
// show the cost of the pass's arithmetic on llvmpipe; set against the engine's zone, what the
// engine's pass does around its program.
// (Their programs, texture and uniform locations are declared with the floors' passes.)

// The text of SHADER_DIR/name, NULL when it can't be read.
static char* ReadText(const char* dir, const char* name) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)size + 1);
    if (fread(text, 1, (size_t)size, f) == (size_t)size) {
        text[size] = '\0';
    } else {
        free(text);
        text = NULL;
    }
    fclose(f);
    return text;
}

// The engine's program of its full-screen vertex stage and `fragment`, 0 when either is missing.
static GLuint EngineProgram(const char* dir, const char* fragment) {
    char* vertex = ReadText(dir, "engine_fullscreen.vert");
    char* text = ReadText(dir, fragment);
    const GLuint p = vertex && text ? ProgramOf(vertex, text) : 0;
    free(vertex);
    free(text);
    return p;
}

// What the engine's frame sets on the resolve each frame and what stays the same from frame to
// frame here: a camera standing still (last frame's matrix this frame's), a valid history, the
// frame's jitter in render pixels.
static void SetTaaUniforms(GLuint p) {
    float steady[16], inverse[16];
    int any = 0;
    for (int i = 0; i < 16; ++i) any |= view_proj[i] != 0.0f;
    for (int i = 0; i < 16; ++i) steady[i] = any ? view_proj[i] : (float)(i % 5 == 0);
    Invert(steady, inverse);
    const float jitter[2] = {0.13f, -0.21f};   // render pixels, as a frame of the jitter sequence
    const int upscale = rw != ow || rh != oh;
    glUseProgram(p);
    glUniform2f(glGetUniformLocation(p, "uTexel"), 1.0f / ow, 1.0f / oh);
    glUniform2f(glGetUniformLocation(p, "uCurTexel"), 1.0f / rw, 1.0f / rh);
    glUniform2f(glGetUniformLocation(p, "uJitter"), upscale ? -jitter[0] / rw : 0.0f, upscale ? -jitter[1] / rh : 0.0f);
    glUniform1i(glGetUniformLocation(p, "uUpscale"), upscale);
    glUniformMatrix4fv(glGetUniformLocation(p, "uInvCurViewProj"), 1, GL_FALSE, inverse);
    glUniformMatrix4fv(glGetUniformLocation(p, "uPrevViewProj"), 1, GL_FALSE, steady);
    glUniform1i(glGetUniformLocation(p, "uReset"), 0);
    glUniform1f(glGetUniformLocation(p, "uBlend"), 0.1f);
}

// The tonemap's default look (exposure 1, bloom 0.6, 6,500 K and no tint, saturation and
// contrast 1, vignette 0.35, filmic, no glitch, no grading table, no auto exposure) and the
// tier's sharpening.
static void SetTonemapLook(GLuint p) {
    glUseProgram(p);
    const float bloom = 0.6f;
    const float sharpen = fminf(0.6f, (1.0f - render_scale) * 0.6f + 0.25f);
    static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    glUniform1f(glGetUniformLocation(p, "uExposure"), 1.0f);
    glUniform1f(glGetUniformLocation(p, "uBloomStrength"), bloom * 0.06f);
    glUniform1f(glGetUniformLocation(p, "uSharpen"), sharpen);
    glUniform2f(glGetUniformLocation(p, "uTexel"), 1.0f / ow, 1.0f / oh);
    glUniform3f(glGetUniformLocation(p, "uWhiteBalance"), 1.0f, 1.0f, 1.0f);
    glUniform1f(glGetUniformLocation(p, "uSaturation"), 1.0f);
    glUniform1f(glGetUniformLocation(p, "uContrast"), 1.0f);
    glUniform1f(glGetUniformLocation(p, "uVignette"), 0.35f);
    glUniformMatrix3fv(glGetUniformLocation(p, "uColorFilter"), 1, GL_FALSE, identity);
    glUniform1i(glGetUniformLocation(p, "uFilmic"), 1);
    glUniform4f(glGetUniformLocation(p, "uGlitch"), 0.0f, 0.0f, 0.0f, 0.0f);
    glUniform2f(glGetUniformLocation(p, "uGlitchSeed"), 0.0f, 0.0f);
    glUniform1i(glGetUniformLocation(p, "uUseLut"), 0);
    glUseProgram(0);
}

// The adaptation's texel without auto exposure: the engine's one-texel white texture.
static void MakeWhiteTexture(void) {
    static const unsigned char white[4] = {255, 255, 255, 255};
    glGenTextures(1, &white_texture);
    glBindTexture(GL_TEXTURE_2D, white_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
}

// Links the engine's programs from `dir` and gives them the frame's uniforms; returns whether all
// four programs are there.
static int LoadEnginePrograms(const char* dir) {
    engine_taa = EngineProgram(dir, "engine_taa.frag");
    engine_down = EngineProgram(dir, "engine_bloom_down.frag");
    engine_up = EngineProgram(dir, "engine_bloom_up.frag");
    engine_tonemap = EngineProgram(dir, "engine_tonemap.frag");
    if (!engine_taa || !engine_down || !engine_up || !engine_tonemap) return 0;
    SetTaaUniforms(engine_taa);
    down_texel = glGetUniformLocation(engine_down, "uTexel");
    down_first = glGetUniformLocation(engine_down, "uFirst");
    up_texel = glGetUniformLocation(engine_up, "uTexel");
    SetTonemapLook(engine_tonemap);
    return 1;
}

// The lean resolve into the TAA target at the output size: this frame's colour, the history, the
// normal-and-motion and depth at units 0 to 3, as the engine binds them.
static void TaaWith(GLuint program) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, current);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, history);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, normal);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, depth);
    glBindSampler(2, nearest_sampler);
    glBindSampler(3, nearest_sampler);
    glActiveTexture(GL_TEXTURE0);
    Full(taa_fbo, ow, oh, program);
    glBindSampler(2, 0);
    glBindSampler(3, 0);
}

static void EngineTaa(void) { TaaWith(engine_taa); }

static void EngineBloom(void) { BloomChain(engine_down, engine_up, 1); }

static void EngineTonemap(void) { TonemapInto(engine_tonemap, 1); }

static void EngineBloom16(void) {
    SwapBloomLevels();
    EngineBloom();
    SwapBloomLevels();
}

static void EngineTonemap16(void) {
    SwapBloomLevels();
    EngineTonemap();
    SwapBloomLevels();
}

// ---- the steps floors: the resolve's and the tonemap's steps in their plainest form after the
// floors' reads, written from the steps themselves, with the engine's uniform names so that the
// same setters give them the engine's values.

// The lean resolve: five taps of colour and depth round the jittered position, the nearest
// depth's motion (the far plane's through both matrices where the nearest tap is sky), the
// moments of the compressed YCoCg colour, one bilinear history tap clipped to the box of
// 1.25 sigma, the blend leaning on the frame with the speed and weighted by the rendered pixel's
// distance when upscaling, back out of YCoCg, the luminance in alpha. A channel that is not a
// finite number makes its colour black.
static const char* kTaaSteps =
    "#version 450 core\n"
    "layout(binding = 0) uniform sampler2D uCurrent; layout(binding = 1) uniform sampler2D uHistory;\n"
    "layout(binding = 2) uniform sampler2D uNormalMotion; layout(binding = 3) uniform sampler2D uDepth;\n"
    "uniform vec2 uTexel, uCurTexel, uJitter; uniform int uUpscale, uReset; uniform float uBlend;\n"
    "uniform mat4 uInvCurViewProj, uPrevViewProj;\n"
    "in vec2 vUV; out vec4 o;\n"
    "const mat3 kToYCoCg = mat3(0.25, 0.5, -0.25, 0.5, 0.0, 0.5, 0.25, -0.5, -0.25);\n"
    "const mat3 kFromYCoCg = mat3(1.0, 1.0, 1.0, 1.0, 0.0, -1.0, -1.0, 1.0, -1.0);\n"
    "vec3 Finite(vec3 c) { uvec3 b = floatBitsToUint(c) & 0x7FFFFFFFu;\n"
    "  return all(lessThan(b, uvec3(0x7F800000u))) ? c : vec3(0.0); }\n"
    "vec3 Tone(vec3 c) { return kToYCoCg * (c * (1.0 / (1.0 + max(c.r, max(c.g, c.b))))); }\n"
    "void main() {\n"
    "  vec2 uv0 = vUV + uJitter; vec3 cur = Finite(texture(uCurrent, uv0).rgb);\n"
    "  const vec2 k[5] = vec2[5](vec2(0), vec2(-1, 0), vec2(1, 0), vec2(0, -1), vec2(0, 1));\n"
    "  float dn = 2.0; vec2 pn = uv0; vec3 s1 = vec3(0.0), s2 = vec3(0.0), yc = vec3(0.0);\n"
    "  for (int i = 0; i < 5; ++i) {\n"
    "    vec2 p = uv0 + k[i] * uCurTexel; float d = texture(uDepth, p).r;\n"
    "    if (d < dn) { dn = d; pn = p; }\n"
    "    vec3 y = Tone(i == 0 ? cur : Finite(texture(uCurrent, p).rgb));\n"
    "    if (i == 0) yc = y;\n"
    "    s1 += y; s2 += y * y;\n"
    "  }\n"
    "  vec2 mv = texture(uNormalMotion, pn).zw;\n"
    "  if (dn >= 1.0) { vec4 q = uPrevViewProj * (uInvCurViewProj * vec4(vUV * 2.0 - 1.0, 1.0, 1.0));\n"
    "    mv = vUV - (q.xy / q.w * 0.5 + 0.5); }\n"
    "  vec2 prev = vUV - mv;\n"
    "  if (uReset == 1 || prev != clamp(prev, 0.0, 1.0)) { o = vec4(cur, dot(cur, vec3(0.2126, 0.7152, 0.0722))); return; }\n"
    "  vec3 mean = s1 * 0.2, sigma = sqrt(max(s2 * 0.2 - mean * mean, 0.0));\n"
    "  vec3 h = Tone(Finite(max(texture(uHistory, prev).rgb, 0.0)));\n"
    "  vec3 v = h - mean; vec3 a = abs(v) / (1.25 * sigma + 1e-4); float m = max(a.x, max(a.y, a.z));\n"
    "  if (m > 1.0) h = mean + v / m;\n"
    "  float w = mix(uBlend, 0.3, clamp(length(mv / uTexel) / 30.0, 0.0, 1.0));\n"
    "  if (uUpscale == 1) { vec2 f = uv0 / uCurTexel - 0.5; f -= floor(f + 0.5); w *= exp(-2.0 * dot(f, f)); }\n"
    "  vec3 c = kFromYCoCg * mix(h, yc, w);\n"
    "  c = max(c / max(1.0 - max(c.r, max(c.g, c.b)), 1e-4), 0.0);\n"
    "  o = vec4(c, dot(c, vec3(0.2126, 0.7152, 0.0722)));\n"
    "}\n";

// The tonemap at the look the engine's program is given here (no glitch, saturation and
// contrast 1, no colour filter, no grading table: those steps leave the colour as it is and are
// left out): the picture sharpened by its four neighbours, the bloom mixed in, the exposure times
// the adaptation's texel times the white balance, negatives to zero, the filmic curve, the
// vignette, the display power.
static const char* kTonemapSteps =
    "#version 450 core\n"
    "layout(binding = 0) uniform sampler2D uHdr; layout(binding = 1) uniform sampler2D uBloom;\n"
    "layout(binding = 2) uniform sampler2D uAdaptation;\n"
    "uniform float uExposure, uBloomStrength, uSharpen, uVignette; uniform vec3 uWhiteBalance;\n"
    "in vec2 vUV; out vec4 o;\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy), l = textureSize(uHdr, 0) - 1;\n"
    "  vec3 c = texelFetch(uHdr, p, 0).rgb;\n"
    "  vec3 n = texelFetch(uHdr, min(p + ivec2(1, 0), l), 0).rgb + texelFetch(uHdr, max(p - ivec2(1, 0), 0), 0).rgb +\n"
    "    texelFetch(uHdr, min(p + ivec2(0, 1), l), 0).rgb + texelFetch(uHdr, max(p - ivec2(0, 1), 0), 0).rgb;\n"
    "  c = clamp(c + (c - n * 0.25) * uSharpen, c * 0.5, c * 1.5 + 0.02);\n"
    "  c = mix(c, texture(uBloom, vUV).rgb, uBloomStrength);\n"
    "  c = max(c * (uExposure * texelFetch(uAdaptation, ivec2(0), 0).r * uWhiteBalance), 0.0);\n"
    "  c = clamp(c * (2.51 * c + 0.03) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);\n"
    "  vec2 d = vUV - 0.5; c = clamp(c * (1.0 - dot(d, d) * uVignette), 0.0, 1.0);\n"
    "  o = vec4(pow(c, vec3(1.0 / 2.2)), 1.0);\n"
    "}\n";

static GLuint taa_steps, tonemap_steps;

static void LoadStepsFloors(void) {
    taa_steps = Program(kTaaSteps);
    tonemap_steps = Program(kTonemapSteps);
    SetTaaUniforms(taa_steps);
    SetTonemapLook(tonemap_steps);
}

static void TaaStepsFloor(void) { TaaWith(taa_steps); }
static void TonemapStepsFloor(void) { TonemapInto(tonemap_steps, 1); }

// The largest difference of a channel between what two passes write into `fbo` (w x h): that a
// steps floor draws the engine program's picture.
static double LargestDifference(Pass a, Pass b, GLuint fbo, int w, int h) {
    float* pictures[2];
    const Pass passes[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        passes[i]();
        pictures[i] = malloc(sizeof(float) * 4 * w * h);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        if (fbo == 0) glReadBuffer(GL_BACK);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, pictures[i]);
    }
    double largest = 0.0;
    for (long i = 0; i < 4L * w * h; ++i) largest = fmax(largest, fabs((double)pictures[0][i] - pictures[1][i]));
    free(pictures[0]);
    free(pictures[1]);
    return largest;
}

// ---- the frame: the lowest tier's floors in the frame's order (the sun's cascades, sky +
// opaque, TAA, bloom, the tonemap into the window), each reading what the one before wrote, a
// GL_TIMESTAMP query after each as the engine's profiler marks its zones, the caches swept
// before the frame as the CPU's own work and the previous frame's passes leave them. Each step's
// interval is its zone's floor ("frame-name ms", medians; "frame-total" the whole sequence);
// with `programs` 1, the engine's TAA, bloom and tonemap programs in their steps
// ("frame-program-name"); with 2, the steps floors in the TAA and tonemap steps, bloom's floor
// between them ("frame-steps-name"); with `lit` (the lowest tier), the lit floor in the sky +
// opaque step after the cascades it samples ("frame-lit-name"). Each frame ends as the engine's
// does, with the swap: it flushes the tonemap's scene in the window (the swap's wait and copy come
// after its timestamp).
static Display* frame_display;
static Window frame_window;

typedef struct {
    const char* name;
    Pass pass;
} Step;

static void TimeFrames(int geometry, int programs, int lit) {
    enum { kMaxSteps = 8 };
    Step steps[kMaxSteps];
    int n = 0;
    const char* prefix = lit ? "frame-lit-" : programs == 2 ? "frame-steps-" : programs ? "frame-program-" : "frame-";
    if (geometry && has_sun) steps[n++] = (Step){"cascades", CascadeFloor};
    // The highest tier: the pre-pass and the occlusion, then the lit floor (its floor of sky + opaque).
    if (geometry && ultra) {
        const int engine = programs && engine_prepass && engine_ssao;
        steps[n++] = (Step){"prepass-ao", engine ? EnginePrepassAo : PrepassAoFloor};
        steps[n++] = (Step){"geometry-lit", has_sun ? LitFloor : StageFloor};
    } else if (geometry && lit) {
        steps[n++] = (Step){"geometry-lit", LitFloor};
    } else if (geometry) {
        steps[n++] = (Step){"geometry", GeometryFloor};
    }
    steps[n++] = (Step){"taa", programs == 2 ? TaaStepsFloor : programs ? EngineTaa : TaaFloor};
    steps[n++] = (Step){"bloom", programs == 1 ? EngineBloom : BloomFloor};
    steps[n++] = (Step){"tonemap", programs == 2 ? TonemapStepsFloor : programs ? EngineTonemap : TonemapFloor};
    GLuint stamps[kMaxSteps + 1];
    glGenQueries(n + 1, stamps);
    double ms[kMaxSteps][kBatches], total[kBatches], wait[kBatches];
    post_input = resolved;
    for (int b = -1; b < kBatches; ++b) {
        glFinish();
        EvictCaches();
        glQueryCounter(stamps[0], GL_TIMESTAMP);
        for (int i = 0; i < n; ++i) {
            steps[i].pass();
            glQueryCounter(stamps[i + 1], GL_TIMESTAMP);
        }
        glXSwapBuffers(frame_display, frame_window);
        glFinish();
        GLuint64 t[kMaxSteps + 1];
        for (int i = 0; i <= n; ++i) glGetQueryObjectui64v(stamps[i], GL_QUERY_RESULT, &t[i]);
        if (b < 0) continue;
        for (int i = 0; i < n; ++i) ms[i][b] = (double)(int64_t)(t[i + 1] - t[i]) / 1e6;
        total[b] = (double)(int64_t)(t[n] - t[0]) / 1e6;
        wait[b] = lit_first_draw_ms;
    }
    post_input = history;
    for (int i = 0; i < n; ++i) printf("%s%s %.2f\n", prefix, steps[i].name, Median(ms[i], kBatches));
    printf("%stotal %.2f\n", prefix, Median(total, kBatches));
    if (lit) printf("%swait %.3f\n", prefix, Median(wait, kBatches));
    glDeleteQueries(n + 1, stamps);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: pass_floors SHADER_DIR [w h scale [geometry.bin x y z yaw pitch [particles]]]\n");
        return 2;
    }
    const char* shaderDir = argv[1];
    if (argc >= 5) {
        ow = atoi(argv[2]);
        oh = atoi(argv[3]);
        render_scale = (float)atof(argv[4]);
    }
    rw = (int)(ow * render_scale + 0.5f);
    rh = (int)(oh * render_scale + 0.5f);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_DOUBLEBUFFER, True,
                              GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8,
                              GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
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
    frame_display = display;
    frame_window = window;
    glGenVertexArrays(1, &vao);

    // The lowest tier's targets: the G-buffer at the render size, the history at the output size,
    // the bloom chain from half the output size.
    current = Texture(GL_RGBA16F, rw, rh);
    normal = Texture(GL_RGBA16F, rw, rh);
    depth = Texture(GL_DEPTH_COMPONENT32F, rw, rh);
    history = Texture(GL_RGBA16F, ow, oh);
    copy_target = Texture(GL_RGBA16F, ow, oh);
    gbuffer_fbo = Target(current, normal, depth);
    glGenSamplers(1, &nearest_sampler);
    glSamplerParameteri(nearest_sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(nearest_sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(nearest_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(nearest_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    resolved = Texture(GL_RGBA16F, ow, oh);
    taa_fbo = Target(resolved, 0, 0);
    post_input = history;
    copy_fbo = Target(copy_target, 0, 0);
    int w = ow / 2, h = oh / 2;
    while (bloom_levels < 6 && w >= 8 && h >= 8) {
        bloom_w[bloom_levels] = w;
        bloom_h[bloom_levels] = h;
        bloom_tex[bloom_levels] = Texture(GL_R11F_G11F_B10F, w, h);
        bloom_fbo[bloom_levels] = Target(bloom_tex[bloom_levels], 0, 0);
        bloom16_tex[bloom_levels] = Texture(GL_RGBA16F, w, h);
        bloom16_fbo[bloom_levels] = Target(bloom16_tex[bloom_levels], 0, 0);
        ++bloom_levels;
        w = w / 2 > 1 ? w / 2 : 1;
        h = h / 2 > 1 ? h / 2 : 1;
    }
    // The inputs hold something finite (the engine's programs take other paths for what isn't):
    // the pictures mid-grey, no motion, depth far, the bloom chain black.
    static const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f}, zero[4] = {0, 0, 0, 0}, far = 1.0f;
    const GLuint greys[3] = {current, history, resolved};
    for (int i = 0; i < 3; ++i) glClearTexImage(greys[i], 0, GL_RGBA, GL_FLOAT, grey);
    glClearTexImage(normal, 0, GL_RGBA, GL_FLOAT, zero);
    glClearTexImage(depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
    for (int i = 0; i < bloom_levels; ++i) {
        glClearTexImage(bloom_tex[i], 0, GL_RGB, GL_FLOAT, zero);
        glClearTexImage(bloom16_tex[i], 0, GL_RGBA, GL_FLOAT, zero);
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

    if (argc >= 11) {
        float camera[5];
        for (int i = 0; i < 5; ++i) camera[i] = (float)atof(argv[6 + i]);
        if (!LoadGeometry(argv[5], camera)) {
            fprintf(stderr, "cannot read %s\n", argv[5]);
            return 1;
        }
        ultra = argc >= 12 && strcmp(argv[11], "ultra") == 0;
        if (ultra) {   // the highest tier's four 2,048-texel cascades over 200 m
            cascade_res = 2048;
            shadow_distance = 200.0f;
        }
        geometry_program = GeometryProgram(kGeometryVertex, kGeometryFragment);
        engine_vertex_program = GeometryProgram(kEngineVertexVertex, kEngineVertexFragment);
        stage_program = StageProgram();
        InstanceArrays();
        sky_floor_program = gbuffer_program;
        if (!ultra) {
            Print("geometry", TimePass(GeometryFloor));
            PrintCounts("geometry", GeometryFloor);
            Print("geometry-vertex", TimePass(EngineVertexFloor));
            PrintCounts("geometry-vertex", EngineVertexFloor);
            Print("geometry-stage", TimePass(StageFloor));
            PrintCounts("geometry-stage", StageFloor);
        }
        if (ultra) {
            // The pre-pass and the occlusion first: the level floors below start from the
            // pre-pass depth, and the lit floor reads the occlusion.
            UltraProbeLayout(argc - 12, argv + 12, camera);
            SetUpUltra(shaderDir);
            Print("prepass", TimePass(PrepassFloor));
            PrintCounts("prepass", PrepassFloor);
            if (engine_prepass) {
                Print("prepass-program", TimePass(EnginePrepass));
                PrintCounts("prepass-program", EnginePrepass);
            }
            Print("ao", TimePass(AoFloor));
            Print("ao-taps", TimePass(AoTapsFloor));
            Print("ao-steps", TimePass(AoStepsFloor));
            Print("prepass-ao", TimePass(PrepassAoFloor));
            Print("prepass-ao-steps", TimePass(PrepassAoStepsFloor));
            if (engine_prepass && engine_ssao) {
                Print("ao-program", TimePass(EngineAo));
                PrintAoDifference();
                Print("prepass-ao-program", TimePass(EnginePrepassAo));
            } else {
                AoTapsFloor();
            }
        }
        if (has_sun) {
            FitCascadesGl(camera);
            Print("cascades", TimePass(CascadeFloor));
            PrintCounts("cascades", CascadeFloor);
            SetUpLit(camera);
            Print("geometry-sky", TimePass(SkyFloor));
            Print("geometry-lit", TimePass(LitFloor));
            PrintCounts("geometry-lit", LitFloor);
            if (!ultra) {
                Print("cascades-lit", TimePass(CascadesLitFloor));
                PrintLitWaits();
            }
            if (ultra && argc >= 18 && strcmp(argv[17], "steps") == 0) PrintLitStepsFloors();
        }
        if (ultra) {   // the bare level floors, from the pre-pass depth as well
            Print("geometry", TimePass(GeometryFloor));
            Print("geometry-vertex", TimePass(EngineVertexFloor));
            Print("geometry-stage", TimePass(StageFloor));
        }
    }
    if (argc >= 12 && strcmp(argv[11], "particles") == 0) {
        SetUpParticles();
        particle_soft = 1;
        Print("particles", TimePass(ParticleFloor));
        particle_soft = 0;
        Print("particles-hard", TimePass(ParticleFloor));
    }
    Print("write", TimePass(WriteFloor));
    Print("gbuffer", TimePass(GbufferFloor));
    Print("taa", TimePass(TaaFloor));
    Print("bloom", TimePass(BloomFloor));
    Print("tonemap", TimePass(TonemapFloor));
    Print("bloom-16f", TimePass(BloomFloor16));
    Print("tonemap-16f", TimePass(TonemapFloor16));
    const int geometry = argc >= 11;
    MakeWhiteTexture();
    LoadStepsFloors();
    // The level's picture, depth and motion under the resolve, as the frame leaves them.
    if (geometry) GeometryFloor();
    Print("taa-steps", TimePass(TaaStepsFloor));
    Print("tonemap-steps", TimePass(TonemapStepsFloor));
    const int programs = LoadEnginePrograms(shaderDir);
    if (programs) {
        Print("taa-program", TimePass(EngineTaa));
        printf("taa-steps-difference %.5f\n", LargestDifference(TaaStepsFloor, EngineTaa, taa_fbo, ow, oh));
        printf("tonemap-steps-difference %.5f\n", LargestDifference(TonemapStepsFloor, EngineTonemap, 0, ow, oh));
        Print("bloom-program", TimePass(EngineBloom));
        Print("tonemap-program", TimePass(EngineTonemap));
        Print("bloom-program-16f", TimePass(EngineBloom16));
        Print("tonemap-program-16f", TimePass(EngineTonemap16));
    }
    TimeFrames(geometry, 0, 0);
    if (programs) TimeFrames(geometry, 1, 0);
    TimeFrames(geometry, 2, 0);
    if (geometry && has_sun && !ultra) TimeFrames(geometry, 0, 1);
    glXMakeCurrent(display, None, NULL);
    glXDestroyContext(display, gl);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
