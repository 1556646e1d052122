// The OpenGL renderer's start-up and shutdown, programs and uniforms, GPU timers and read-backs
// and screen targets, with a real OpenGL 4.5 context (Mesa under Xvfb).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render_data/Texture.h"
#include "shaders/ShaderTable.h"
#include "ComputeKernel.h"
#include "../ScopedEnv.h"

namespace kx {
namespace {

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty part would give the text's length plus one.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Compiles and links a program from test GLSL (not the embedded table).
GLuint RawProgram(const char* vertex, const char* fragment) {
    // A failed compile is reported with its source text but doesn't stop the helper: GoogleTest's
    // ASSERT macros need a function that returns void, and this one returns the shader.
    auto stage = [](GLenum type, const char* text) {
        GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        EXPECT_EQ(ok, GL_TRUE) << text;
        return s;
    };
    GLuint vs = stage(GL_VERTEX_SHADER, vertex), fs = stage(GL_FRAGMENT_SHADER, fragment);
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    // An attached shader is only marked here and goes away with the program, so a caller has just
    // the program to delete.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    return p;
}

// A vertex stage without inputs or uniforms of its own, so the uniforms of a program built with it
// all come from the fragment stage under test.
constexpr const char* kVertex = "#version 450 core\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";

// Reads one property of one mip level from the driver, then leaves the target unbound. For an
// array texture GL_TEXTURE_DEPTH gives the number of layers.
GLint TextureSize(GLenum target, GLuint texture, GLenum what, int level = 0) {
    GLint v = 0;
    glBindTexture(target, texture);
    glGetTexLevelParameteriv(target, level, what, &v);
    glBindTexture(target, 0);
    return v;
}

// The embedded row a recorded stage text came from (the variant defines taken out again).
std::string RowOf(std::string text) {
    // The first line is kept, because the defines are inserted right after it. A text without a
    // line break has nowhere to hold them and is compared as it is.
    const size_t first = text.find('\n');
    if (first != std::string::npos) {
        size_t at = first + 1;
        // Erasing a line pulls the next one up to the same place, so the position stays put until
        // the text there no longer starts with the 11 characters of the prefix. Two variant
        // defines in a row are both removed this way.
        while (text.compare(at, 11, "#define KX_") == 0) {
            const size_t end = text.find('\n', at);
            text.erase(at, end - at + 1);
        }
    }
    // A row with includes reaches the driver expanded, so it has to be expanded here as well
    // before the two texts can be equal.
    for (const EmbeddedShader& row : shaders::Table()) {
        const std::string plain =
            row.source.find("#include") != std::string_view::npos ? ExpandGlIncludes(row.source, 0) : std::string(row.source);
        if (plain == text) return std::string(row.name);
    }
    // Not the name of a row, so a text that matches nothing simply fails the callers' comparisons.
    return "?";
}

// Records every stage text handed to the driver; can swap one row's text for broken GLSL.
struct SourceRecorder {
    // The state is static because the driver's function pointer can only hold a plain function,
    // which has no object to reach it through. So only one recorder may be alive at a time.
    static inline PFNGLSHADERSOURCEPROC real = nullptr;
    static inline std::vector<std::string> texts;
    // Empty means that every text goes through untouched.
    static inline std::string break_row;

    static inline std::mutex lock;   // the side contexts' threads record too

    static void APIENTRY Record(GLuint shader, GLsizei count, const GLchar* const* strings, const GLint* lengths) {
        // The pieces are joined as OpenGL reads them: a missing length array or a negative length
        // means that the piece ends at its null character.
        std::string text;
        for (GLsizei i = 0; i < count; ++i)
            text.append(strings[i], lengths && lengths[i] >= 0 ? size_t(lengths[i]) : std::strlen(strings[i]));
        {
            // Held just for the append. The table search and the driver's call below run outside
            // the lock, so the threads don't wait for one another while they compile.
            const std::lock_guard<std::mutex> held(lock);
            texts.push_back(text);
        }
        // Decided by the row's text, since a shader object carries no name. The recorded text is
        // still the original one, and only the driver gets the broken source.
        if (!break_row.empty() && RowOf(text) == break_row) {
            const GLchar* broken = "#version 450 core\nthis is not GLSL\n";
            real(shader, 1, &broken, nullptr);
            return;
        }
        real(shader, count, strings, lengths);
    }
    // Clears what an earlier recorder left, break_row included, so a test must choose its row
    // after constructing the recorder and before the build starts.
    SourceRecorder() {
        real = glShaderSource;
        texts.clear();
        break_row.clear();
        glShaderSource = &Record;
    }
    // Declare the recorder before the renderer: locals are destroyed in reverse order, so the
    // renderer is gone, side contexts included, before the real function returns to its place.
    ~SourceRecorder() {
        glShaderSource = real;
        break_row.clear();
    }
};

using rendertest::ScopedEnv;

// Prints the driver's error messages, so a failed glGetError check names its call.
void APIENTRY PrintGlError(GLenum, GLenum type, GLuint, GLenum, GLsizei, const GLchar* message, const void*) {
    if (type == GL_DEBUG_TYPE_ERROR) std::fprintf(stdout, "OpenGL error: %s\n", message);
}

// One OpenGL context for the suite, as in a run.
class RendererGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GlRendererActive = true;
        window_ = new Window();
        ::testing::internal::CaptureStderr();
        ok_ = window_->Create(64, 64, "Quillmoor test", false, false, false, kx::LoadGlContext);
        log_ = ::testing::internal::GetCapturedStderr();
        // Without a context there is nothing for these calls to act on, and SetUp then reports the
        // failure for each test.
        if (ok_) {
            glEnable(GL_DEBUG_OUTPUT);
            // Synchronous output runs the callback inside the call that caused the error, so the
            // message appears before anything the test prints after that call.
            glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            glDebugMessageCallback(&PrintGlError, nullptr);
        }
    }
    static void TearDownTestSuite() {
        GlRendererActive = false;
        ForgetMeshGpuPool();   // the next suite's context starts its own shared mesh buffers
        window_->Destroy();
        delete window_;
        window_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << log_;
        GlRendererActive = true;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed, so the missing context has to be ruled
        // out again here.
        if (ok_) {
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
    }

    // The programs that exist whatever the GPU offers. Tests walk this list to see that all are
    // linked after a build and all are zero after Shutdown, so a program missing from it goes
    // unchecked. vrs_program is left out because it depends on a GPU feature. The pointers lead
    // into r and last only as long as it does.
    static std::vector<Shader*> Programs(Renderer& r) {
        return {&r.pbr, &r.pbr_area, &r.pbr_extras, &r.pbr_area_extras, &r.depth_only, &r.sky_program, &r.tonemap,
                &r.tonemap_plain, &r.ssao_program, &r.blur, &r.bloom_down, &r.bloom_up, &r.particles, &r.ribbons, &r.sky.program,
                &r.particle_sim, &r.particle_keys, &r.particle_sort, &r.fluid_sim, &r.clusters.program, &r.vg_cull,
                &r.taa, &r.ssr_program, &r.ssr_composite, &r.sss_program, &r.ssr_blur, &r.volumetric,
                &r.volumetric_apply, &r.luminance, &r.adapt, &r.motion_blur_program, &r.focus, &r.dof_program,
                &r.dof_composite, &r.fluid_splat, &r.fluid_smooth, &r.fluid_surface};
    }

    static inline Window* window_ = nullptr;
    static inline bool ok_ = false;
    static inline std::string log_;
};

// Reads the log saved when the suite's window was created, as these lines are written once for
// each context and not for each test.
TEST_F(RendererGl, StartUpLogsTheContextAndGpuFeatures) {
    EXPECT_NE(log_.find("info  OpenGL 4.5"), std::string::npos) << log_;
    EXPECT_NE(log_.find("info  GPU features: variable rate shading "), std::string::npos) << log_;
}

TEST_F(RendererGl, BuildsEveryProgramAndObjectThenShutsDownClean) {
    Renderer r;
    r.shadow_resolution = 1536;
    ::testing::internal::CaptureStderr();
    const bool built = r.BuildPrograms();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << log;
    EXPECT_EQ(Count(log, "error"), 0u) << log;
    EXPECT_TRUE(r.HoldsGlObjects());
    for (Shader* s : Programs(r)) EXPECT_NE(s->program, 0u);
    // Exists exactly when the GPU can use it: both sides must be true or both false.
    EXPECT_EQ(r.vrs_program.program != 0, GlFeatures.variable_rate_shading);
    EXPECT_TRUE(r.ribbons_available);

    // Twice the chosen resolution: 2 * 1536 = 3072.
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.sun_shadow_texture, GL_TEXTURE_WIDTH), 3072);
    EXPECT_EQ(r.shadow_resolution_in_use, 1536);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.lamp_atlas_texture, GL_TEXTURE_WIDTH), 4096);
    EXPECT_NE(r.static_atlas_texture, 0u);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.luminance_texture, GL_TEXTURE_WIDTH, 6), 1);   // 7 levels
    EXPECT_FLOAT_EQ(r.Exposure(), 1.0f);
    float focus = 0.0f;
    glBindTexture(GL_TEXTURE_2D, r.focus_texture[1]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &focus);
    EXPECT_FLOAT_EQ(focus, 10.0f);
    ASSERT_TRUE(r.unit_quad && r.white && r.flat_normal && r.black && r.white_srgb);
    EXPECT_NE(r.flat_normal->gl_name, 0u);
    GLint spare = 0;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.spare_ssbo);
    glGetBufferParameteriv(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &spare);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    EXPECT_EQ(spare, 65536);
    // Starts at -1 so that a query which writes nothing can't pass for the expected 0. The build
    // has to leave the default framebuffer bound.
    GLint fbo = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    EXPECT_EQ(fbo, 0);

    // Shutdown sets the members to zero, so the names are copied first. The driver can then be
    // asked whether the objects themselves are gone, not just the renderer's record of them.
    const GLuint program = r.pbr.program, texture = r.sun_shadow_texture, buffer = r.spare_ssbo,
                 sampler = r.trilinear_sampler, query = r.shadow_queries[0];
    // Gives Shutdown a set of screen targets to free along with the fixed objects.
    r.EnsureTargets({32, 32}, {32, 32});
    r.Shutdown();
    EXPECT_FALSE(r.HoldsGlObjects());
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_FALSE(glIsBuffer(buffer));
    EXPECT_FALSE(glIsSampler(sampler));
    EXPECT_FALSE(glIsQuery(query));
    for (Shader* s : Programs(r)) EXPECT_EQ(s->program, 0u);
    EXPECT_EQ(r.targets.gbuffer_fbo, 0u);
    EXPECT_EQ(r.sun_shadow_texture, 0u);
    EXPECT_FALSE(r.white);
    EXPECT_FLOAT_EQ(r.Exposure(), 1.0f);
    r.Shutdown();   // a second call finds nothing to do
}

// A run lends side contexts: the lit variants link on one and the other programs on a second
// while the caller goes on with its own calls, and every program is linked and usable here once
// FinishPrograms returns. A lender that starts nothing leaves StartPrograms to link them all itself.
TEST_F(RendererGl, LentSideContextsLinkEveryProgramWhileTheCallerGoesOn) {
    // Both answers of the lender must end in the same state, so all the checks are shared and only
    // the number of requests differs.
    for (const bool lends : {true, false}) {
        SCOPED_TRACE(lends);
        Renderer r;
        int asked = 0;
        Window* window = window_;
        r.side_context = [&asked, window, lends](std::function<void()> work) {
            ++asked;
            // An empty function tells the renderer that nothing was started. Otherwise the result
            // of RunOnSharedGlContext is handed back to it.
            return lends ? RunOnSharedGlContext(window->handle, std::move(work)) : std::function<void()>{};
        };
        ::testing::internal::CaptureStderr();
        r.StartPrograms();
        // Holds for the refusing lender as well: even when no side context runs, the build is
        // complete only after FinishPrograms.
        EXPECT_TRUE(r.ProgramsPending());
        EXPECT_EQ(r.white, nullptr);   // the fixed objects wait for FinishPrograms
        GLuint own = 0;   // the caller's work on its own context meanwhile
        glGenTextures(1, &own);
        glBindTexture(GL_TEXTURE_2D, own);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 256, 256);
        glBindTexture(GL_TEXTURE_2D, 0);
        const bool built = r.FinishPrograms();
        const std::string log = ::testing::internal::GetCapturedStderr();
        glDeleteTextures(1, &own);
        ASSERT_TRUE(built) << log;
        EXPECT_FALSE(r.ProgramsPending());
        EXPECT_GT(r.programs_seconds, 0.0);
        EXPECT_EQ(Count(log, "error"), 0u) << log;
        // Two requests when contexts are lent, one for each group of programs. After a refusal the
        // renderer doesn't ask a second time.
        EXPECT_EQ(asked, lends ? 2 : 1);
        for (Shader* s : Programs(r)) {
            ASSERT_NE(s->program, 0u);
            // Program objects are shared between the contexts, so a name made on a side context
            // can be queried from this one.
            GLint linked = GL_FALSE;
            glGetProgramiv(s->program, GL_LINK_STATUS, &linked);
            EXPECT_EQ(linked, GL_TRUE);
        }
        // Programs made on the side contexts are used here like any other.
        r.pbr_area_extras.Use();
        r.taa.Use();
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // Deleting the current program only marks it until another takes its place, so it is put
        // out of use before Shutdown.
        glUseProgram(0);
        r.Shutdown();
        EXPECT_FALSE(r.HoldsGlObjects());
    }
}

// A renderer dropped while its side contexts still link (a start that failed before finishing)
// waits for them: nothing they write outlives it.
TEST_F(RendererGl, ARendererDroppedWhileLinkingWaitsForItsSideContexts) {
    // Held by a pointer so that the test decides when the destructor runs: after StartPrograms and
    // without FinishPrograms.
    auto r = std::make_unique<Renderer>();
    Window* window = window_;
    r->side_context = [window](std::function<void()> work) { return RunOnSharedGlContext(window->handle, std::move(work)); };
    ::testing::internal::CaptureStderr();
    r->StartPrograms();
    r.reset();
    ::testing::internal::GetCapturedStderr();
    GlRendererActive = true;   // the renderer's destructor takes it for a context that went first
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererGl, LeanAndVariantDefinesReachOnlyTheirPrograms) {
    // The lean build must show the define in each of its programs, and the full build must show it
    // nowhere.
    for (bool lean : {true, false}) {
        SourceRecorder recorder;
        Renderer r;
        r.lean = lean;
        ASSERT_TRUE(r.BuildPrograms());
        size_t lean_sources = 0, area = 0, extras = 0;
        for (const std::string& text : SourceRecorder::texts) {
            const std::string row = RowOf(text);
            // The line break is part of the search, so only the exact value 1 counts.
            const bool has_lean = text.find("#define KX_LEAN 1\n") != std::string::npos;
            if (has_lean) {
                ++lean_sources;
                // fullscreen.vert is allowed because the sky and TAA link with it. It is missing
                // from the reverse check below, since programs that never get the define use the
                // same row.
                EXPECT_TRUE(row == "pbr.vert" || row == "pbr.frag" || row == "sky.frag" || row == "taa.frag" ||
                            row == "fullscreen.vert")
                    << row;
            }
            if (lean && (row == "pbr.vert" || row == "pbr.frag" || row == "sky.frag" || row == "taa.frag")) {
                EXPECT_TRUE(has_lean) << row;
            }
            // The defines sit right after the first line.
            if (has_lean) {
                // GLSL wants "#version" ahead of everything but comments and blanks, so the second
                // line is the earliest place for a define.
                EXPECT_EQ(text.find("#define KX_LEAN"), text.find('\n') + 1) << row;
            }
            // The comparison adds 0 or 1 for each text.
            area += text.find("#define KX_AREA_LIGHTS 1\n") != std::string::npos;
            extras += text.find("#define KX_EXTRAS 1\n") != std::string::npos;
        }
        // Four lit programs, the sky and TAA: two stages each.
        EXPECT_EQ(lean_sources, lean ? 12u : 0u);
        // Two of the four lit programs have area lights and two have the extras, with
        // pbr_area_extras in both groups. At two stages each that makes 4 and 4.
        EXPECT_EQ(area, 4u);
        EXPECT_EQ(extras, 4u);
        r.Shutdown();
    }
}

// Linked here or on lent side contexts alike.
TEST_F(RendererGl, AFailedRequiredProgramStopsTheBuildBeforeAnyObject) {
    for (const bool lends : {false, true}) {
        SCOPED_TRACE(lends);
        SourceRecorder recorder;
        // Set after the recorder is constructed, since its constructor clears the field.
        SourceRecorder::break_row = "taa.frag";
        Renderer r;
        Window* window = window_;
        // Without a lender side_context stays empty, and BuildPrograms links everything on the
        // current context.
        if (lends)
            r.side_context = [window](std::function<void()> work) {
                return RunOnSharedGlContext(window->handle, std::move(work));
            };
        ::testing::internal::CaptureStderr();
        const bool built = r.BuildPrograms();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(built);
        EXPECT_FALSE(r.ProgramsPending());
        EXPECT_NE(log.find("error Compiling taa.frag:\n"), std::string::npos) << log;
        EXPECT_NE(r.vg_cull.program, 0u);   // built before it
        // From the broken program onwards the rest of the build order stays at zero: ssr_program
        // and fluid_surface come later and must not have been linked.
        EXPECT_EQ(r.taa.program, 0u);
        EXPECT_EQ(r.ssr_program.program, 0u);
        EXPECT_EQ(r.fluid_surface.program, 0u);
        EXPECT_EQ(r.luminance_texture, 0u);
        EXPECT_EQ(r.quad_vao, 0u);
        EXPECT_FALSE(r.white);
        // A failed build still leaves the programs linked before the failure, and Shutdown has to
        // free those too.
        r.Shutdown();
        EXPECT_FALSE(r.HoldsGlObjects());
    }
}

TEST_F(RendererGl, StaticLampAtlasFollowsKxLampStatic) {
    struct Case {
        // A null value stands for the variable not being set at all.
        const char* value;
        bool made;
    };
    // Only the exact text "0" turns the atlas off. "00" leaves it on, which shows that the text is
    // compared and not its value as a number.
    for (const Case& c : {Case{"0", false}, Case{"00", true}, Case{nullptr, true}}) {
        // Placed before the renderer is built, because the choice is made during BuildPrograms.
        ScopedEnv env("KX_LAMP_STATIC", c.value);
        Renderer r;
        ASSERT_TRUE(r.BuildPrograms());
        EXPECT_EQ(r.static_atlas_texture != 0, c.made) << (c.value ? c.value : "(unset)");
        r.Shutdown();
    }
}

// Counts the driver's uniform lookups.
struct LookupCounter {
    static inline PFNGLGETUNIFORMLOCATIONPROC real = nullptr;
    static inline int calls = 0;
    // Counts the call and passes it on, so the code under test gets genuine locations and a count
    // of how often it had to ask. Names that don't exist are counted too.
    static GLint APIENTRY Count(GLuint program, const GLchar* name) {
        ++calls;
        return real(program, name);
    }
    // The count starts at zero here, so construct it after any set-up whose lookups shouldn't be
    // included.
    LookupCounter() {
        real = glGetUniformLocation;
        calls = 0;
        glGetUniformLocation = &Count;
    }
    ~LookupCounter() { glGetUniformLocation = real; }
};

TEST_F(RendererGl, UniformCacheIsKeyedByTheNamesText) {
    const GLuint program = RawProgram(kVertex,
                                      "#version 450 core\nuniform float uA; uniform vec4 uB;\nout vec4 o;\n"
                                      "void main() { o = uB * uA; }\n");
    Shader s;
    EXPECT_EQ(s.Location("uA"), -1);   // not linked yet: nothing cached
    EXPECT_EQ(s.CachedLocations(), 0u);
    // The shader takes over the program: Release at the end deletes it, as the last check
    // confirms.
    s.program = program;
    LookupCounter counter;
    char name[16];
    // One buffer is used for two names. A cache keyed by the pointer would answer the second
    // request with the first uniform's location.
    std::strcpy(name, "uA");
    const int a = s.Location(name);
    std::strcpy(name, "uB");   // the same buffer, another uniform
    const int b = s.Location(name);
    // Goes straight to the saved driver function, so the test's own lookups aren't counted.
    EXPECT_EQ(a, LookupCounter::real(program, "uA"));
    EXPECT_EQ(b, LookupCounter::real(program, "uB"));
    EXPECT_NE(a, b);
    const std::string copy = "uA";   // another pointer, the same text
    EXPECT_EQ(s.Location(copy.c_str()), a);
    EXPECT_EQ(s.Location("uMissing"), -1);
    // A miss is remembered as well. Of the five requests only uA, uB and the first uMissing reach
    // the driver, which gives 3 calls and 3 cached names.
    EXPECT_EQ(s.Location("uMissing"), -1);
    EXPECT_EQ(LookupCounter::calls, 3);
    EXPECT_EQ(s.CachedLocations(), 3u);

    s.Use();
    s.SetFloat("uA", 2.5f);
    s.SetVec4("uB", {1, 2, 3, 4});
    s.SetFloat("uMissing", 1.0f);   // ignored by the driver
    float got[4] = {};
    // Reads the values back from the driver by location. The vec4 fills all four floats, so got[3]
    // is its last component.
    glGetUniformfv(program, a, got);
    EXPECT_FLOAT_EQ(got[0], 2.5f);
    glGetUniformfv(program, b, got);
    EXPECT_FLOAT_EQ(got[3], 4.0f);
    glUseProgram(0);
    s.Release();
    EXPECT_EQ(s.program, 0u);
    EXPECT_EQ(s.CachedLocations(), 0u);
    EXPECT_FALSE(glIsProgram(program));
}

TEST_F(RendererGl, CopyUniformsTakesWhatTheSourceHasElementByElement) {
    // Every uniform takes part in the output, because a linker may drop an unused one and then it
    // has no location. The target differs from the source in two ways: uI has four elements
    // instead of two, and uOnlyHere exists only here.
    const char* frag_dst =
        "#version 450 core\nuniform float uF; uniform vec3 uV; uniform int uI[4]; uniform mat3 uM;\n"
        "uniform ivec2 uIV; uniform uint uU; uniform sampler2D uS; uniform float uOnlyHere;\nout vec4 o;\n"
        "void main() { o = vec4(uV * uF, float(uI[0] + uI[1] + uI[2] + uI[3] + uIV.x + uIV.y) + float(uU)"
        " + uM[2][1] + uOnlyHere) + texture(uS, vec2(0.5)); }\n";
    const char* frag_src =
        "#version 450 core\nuniform float uF; uniform vec3 uV; uniform int uI[2]; uniform mat3 uM;\n"
        "uniform ivec2 uIV; uniform uint uU; uniform sampler2D uS;\nout vec4 o;\n"
        "void main() { o = vec4(uV * uF, float(uI[0] + uI[1] + uIV.x + uIV.y) + float(uU) + uM[2][1])"
        " + texture(uS, vec2(0.5)); }\n";
    const GLuint dst = RawProgram(kVertex, frag_dst), src = RawProgram(kVertex, frag_src);
    glUseProgram(dst);
    // The last two elements lie beyond the source's array and must survive the copy. The first two
    // must be overwritten.
    const GLint keep[4] = {0, 0, 70, 80};
    glUniform1iv(glGetUniformLocation(dst, "uI"), 4, keep);
    glUniform1f(glGetUniformLocation(dst, "uOnlyHere"), 9.0f);
    // glUniform calls write to the program in use, so each program has to be made current before
    // its values are set.
    glUseProgram(src);
    const GLint ints[2] = {5, 6};
    glUniform1iv(glGetUniformLocation(src, "uI"), 2, ints);
    glUniform1f(glGetUniformLocation(src, "uF"), 1.5f);
    glUniform3f(glGetUniformLocation(src, "uV"), 1, 2, 3);
    float m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    glUniformMatrix3fv(glGetUniformLocation(src, "uM"), 1, GL_FALSE, m);
    glUniform2i(glGetUniformLocation(src, "uIV"), -3, 4);
    glUniform1ui(glGetUniformLocation(src, "uU"), 42u);
    glUniform1i(glGetUniformLocation(src, "uS"), 3);

    Shader::CopyUniformsFrom(dst, src);
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // The source was current before the call, so this shows that the copy leaves the target in
    // use.
    EXPECT_EQ(GLuint(current), dst);

    // The scratch space of 16 floats is more than the largest uniform read here needs (9 for the
    // mat3), and the result is then cut to the count asked for.
    auto f = [&](const char* n, int count) {
        std::vector<float> v(16);
        glGetUniformfv(dst, glGetUniformLocation(dst, n), v.data());
        v.resize(count);
        return v;
    };
    // Returns two values for any uniform. For a single int the second one stays 0, and callers
    // look only at the first.
    auto i = [&](const char* n) {
        GLint v[4] = {};
        glGetUniformiv(dst, glGetUniformLocation(dst, n), v);
        return std::vector<int>(v, v + 2);
    };
    EXPECT_EQ(f("uF", 1), std::vector<float>{1.5f});
    EXPECT_EQ(f("uV", 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(f("uM", 9), std::vector<float>(m, m + 9));
    EXPECT_EQ(f("uOnlyHere", 1), std::vector<float>{9.0f});   // not in the source: unchanged
    EXPECT_EQ(i("uIV"), (std::vector<int>{-3, 4}));
    EXPECT_EQ(i("uS")[0], 3);
    // Each element is read under its own name. The expected result mixes both programs: 5 and 6
    // were copied, 70 and 80 were there before.
    const std::vector<int> elements = {i("uI[0]")[0], i("uI[1]")[0], i("uI[2]")[0], i("uI[3]")[0]};
    EXPECT_EQ(elements, (std::vector<int>{5, 6, 70, 80}));
    GLuint u = 0;
    glGetUniformuiv(dst, glGetUniformLocation(dst, "uU"), &u);
    EXPECT_EQ(u, 42u);

    Shader::CopyUniformsFrom(0, src);   // nothing to copy into
    glUseProgram(0);
    glDeleteProgram(dst);
    glDeleteProgram(src);
}

TEST_F(RendererGl, CompileAndLinkFailuresAreLoggedByName) {
    struct Case {
        const char* vertex;
        const char* fragment;
        const char* defines;
        // Each of these must appear in the log exactly once.
        std::vector<const char*> lines;
        bool program_kept;   // a failed link keeps its program for Release
    };
    // Renaming main lets both stages compile but leaves the link without an entry point. The
    // #error line breaks both stages, and both are logged, so the second is compiled even after
    // the first has failed. The last case asks for a name that the table doesn't have.
    const Case cases[] = {
        {"fullscreen.vert", "blur.frag", "#define main kxMain\n", {"error Linking fullscreen.vert + blur.frag:\n"}, true},
        {"fullscreen.vert", "blur.frag", "#error broken on purpose\n",
         {"error Compiling fullscreen.vert:\n", "error Compiling blur.frag:\n"}, false},
        {"nope.vert", "blur.frag", "", {"error Shader 'nope.vert' is not embedded"}, false},
    };
    for (const Case& c : cases) {
        Shader s;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(LinkGlProgram(s, c.vertex, c.fragment, c.defines));
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (const char* line : c.lines) EXPECT_EQ(Count(log, line), 1u) << log;
        EXPECT_EQ(s.program != 0, c.program_kept) << c.defines;
        // Has to cope with both outcomes: a program kept after a failed link and no program at
        // all.
        s.Release();
        EXPECT_EQ(s.program, 0u);
    }
    Shader compute;
    EXPECT_TRUE(LinkGlComputeProgram(compute, "tex_to_layer.comp"));
    compute.Release();

    // Variant defines go right after the "#version" line.
    const GLuint shader = CompileGlShader(GL_VERTEX_SHADER, "fullscreen.vert", "#define KX_LEAN 1\n");
    ASSERT_NE(shader, 0u);
    char text[4096] = {};
    // The driver cuts the text to the buffer and ends it with a null character. Only the first two
    // lines matter here.
    glGetShaderSource(shader, sizeof(text), nullptr, text);
    glDeleteShader(shader);
    EXPECT_EQ(std::string(text).substr(0, std::strlen("#version 450 core\n#define KX_LEAN 1\n")),
              "#version 450 core\n#define KX_LEAN 1\n");
}

TEST_F(RendererGl, GpuTimersReadZonesLateAndDropMarksPastTwentyFour) {
    GpuProfiler p;
    // Times are read some frames after they were taken, so several frames run before the zones are
    // looked at.
    for (int frame = 0; frame < 8; ++frame) {
        p.BeginFrame();
        glClear(GL_COLOR_BUFFER_BIT);
        p.Mark("Clear");
        // No OpenGL work lies between this mark and the one before, yet the zone must still be
        // listed, in the order of marking.
        p.Mark("Nothing");
        // Waits for the GPU, so the queries of this frame have finished when a later frame comes
        // to read them.
        glFinish();
    }
    ASSERT_EQ(p.zones.size(), 2u);
    EXPECT_EQ(p.zones[0].name, "Clear");
    EXPECT_EQ(p.zones[1].name, "Nothing");
    EXPECT_GE(p.zones[0].ms, 0.0f);
    p.Release();
    EXPECT_FALSE(p.Created());

    // One label more than the 24 marks that a frame keeps.
    static const char* const labels[25] = {"z0",  "z1",  "z2",  "z3",  "z4",  "z5",  "z6",  "z7",  "z8",
                                           "z9",  "z10", "z11", "z12", "z13", "z14", "z15", "z16", "z17",
                                           "z18", "z19", "z20", "z21", "z22", "z23", "z24"};
    GpuProfiler many;
    for (int frame = 0; frame < 6; ++frame) {
        many.BeginFrame();
        for (const char* label : labels) many.Mark(label);
        glFinish();
    }
    ASSERT_EQ(many.zones.size(), 24u);
    // The surplus mark is the one dropped: z0 to z23 stay and z24 is missing.
    EXPECT_EQ(many.zones.back().name, "z23");
    many.Release();
}

// Makes every fence wait fail.
struct FailingWaits {
    static inline PFNGLCLIENTWAITSYNCPROC real = nullptr;
    // Leaves the fence untouched and reports an error whatever its state, which a test can't get
    // from a working driver at will.
    static GLenum APIENTRY Fail(GLsync, GLbitfield, GLuint64) { return GL_WAIT_FAILED; }
    FailingWaits() {
        real = glClientWaitSync;
        glClientWaitSync = &Fail;
    }
    ~FailingWaits() { glClientWaitSync = real; }
};

TEST_F(RendererGl, ReadbackRingHandsOverTheNewestResultAndFailedWaitsNothing) {
    ReadbackRing ring;
    // Stands in for GPU work by writing one number at the start of the scratch buffer, from which
    // Submit takes the slot's result.
    auto fill = [&](uint32_t value) {
        glBindBuffer(GL_COPY_WRITE_BUFFER, ring.ScratchBuffer());
        glBufferSubData(GL_COPY_WRITE_BUFFER, 0, sizeof(value), &value);
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    };
    for (uint32_t i = 0; i < 6; ++i) {
        const int slot = ring.Acquire(16);
        // Slots are handed out in order while none has been freed.
        ASSERT_EQ(slot, int(i));
        // The scratch buffer starts cleared for every result.
        uint32_t first = 99;
        glBindBuffer(GL_COPY_READ_BUFFER, ring.ScratchBuffer());
        glGetBufferSubData(GL_COPY_READ_BUFFER, 0, sizeof(first), &first);
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        EXPECT_EQ(first, 0u);
        fill(100 + i);
        ring.Submit(slot);
    }
    // With all six slots in flight the ring refuses the request instead of waiting or overwriting
    // a pending result.
    EXPECT_EQ(ring.Acquire(16), -1);
    // Makes all six fences signal, so a single Poll finds six finished results and has to choose.
    glFinish();
    int calls = 0, got_slot = -1;
    uint32_t got = 0;
    ring.Poll([&](int slot, const void* data) {
        ++calls;
        got_slot = slot;
        // The data is copied out during the callback, so the test doesn't depend on how long the
        // pointer stays good.
        std::memcpy(&got, data, sizeof(got));
    });
    EXPECT_EQ(calls, 1);
    // Slot 5 was submitted last and carries 100 + 5 = 105. The five older results are skipped but
    // their slots are freed as well, as the loop below checks.
    EXPECT_EQ(got_slot, 5);
    EXPECT_EQ(got, 105u);
    for (int s = 0; s < ReadbackRing::kSlots; ++s) EXPECT_FALSE(ring.Pending(s));

    // A larger result grows the slot; a failed wait frees the slot but hands nothing over.
    const int slot = ring.Acquire(4096);
    ASSERT_EQ(slot, 0);
    fill(7);
    ring.Submit(slot);
    glFinish();
    {
        // Lives only in this block, so the real wait is back in place before the ring is used
        // again.
        FailingWaits failing;
        calls = 0;
        ring.Poll([&](int, const void*) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(ring.Pending(slot));

    // Getting slot 0 once more shows that the failed wait really gave it back.
    ASSERT_EQ(ring.Acquire(16), 0);
    ring.Submit(0);
    // Forgets the submitted result: the slot is free at once and the Poll that follows has nothing
    // to deliver.
    ring.DropPending();
    EXPECT_FALSE(ring.Pending(0));
    calls = 0;
    ring.Poll([&](int, const void*) { ++calls; });
    EXPECT_EQ(calls, 0);
    ring.Release();
    EXPECT_EQ(ring.ScratchBuffer(), 0u);
}

// The GPU adds straight into a slot's own mapped buffer, as the probes' counting does: each
// reservation starts from zero (a reused slot doesn't carry its last round's counts) and the adds
// reach the mapping once the fence has signalled.
TEST_F(RendererGl, ReadbackRingInPlaceSlotsStartAtZeroAndShowTheGpusAdds) {
    // Writes elements 0 and 5 and leaves those between alone, so six counters (24 bytes) show both
    // the adds and the cleared gap.
    const char* text = "#version 450 core\nlayout(local_size_x = 1) in;\n"
                       "layout(std430, binding = 20) buffer Counts { uint counts[]; };\n"
                       "uniform uint uAdd;\nvoid main() { atomicAdd(counts[0], uAdd); atomicAdd(counts[5], 1u); }\n";
    std::string log;
    const GLuint program = gltest::LinkGlKernel(text, log);
    ASSERT_NE(program, 0u) << log;
    ReadbackRing ring;
    // The binding point matches the 20 in the shader. A single group of size 1 runs it exactly
    // once, and the slot is unbound before it is submitted.
    const auto add = [&](int slot, uint32_t value) {
        glUseProgram(program);
        glUniform1ui(glGetUniformLocation(program, "uAdd"), value);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, ring.SlotBuffer(slot));
        glDispatchCompute(1, 1, 1);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, 0);
        ring.SubmitInPlace(slot);
    };
    // The slot is set to -1 first, so a Poll that delivers nothing can be told from one that
    // delivers slot 0.
    const auto newest = [&](int& slot) {
        uint32_t got[6] = {};
        slot = -1;
        ring.Poll([&](int s, const void* data) {
            slot = s;
            std::memcpy(got, data, sizeof got);
        });
        return std::vector<uint32_t>(got, got + 6);
    };
    for (uint32_t i = 0; i < 6; ++i) {
        const int slot = ring.AcquireInPlace(24);
        ASSERT_EQ(slot, int(i));
        EXPECT_NE(ring.SlotBuffer(slot), 0u);
        add(slot, 100 + i);
    }
    EXPECT_EQ(ring.AcquireInPlace(24), -1);   // all six in flight
    glFinish();
    int slot = -1;
    EXPECT_EQ(newest(slot), (std::vector<uint32_t>{105, 0, 0, 0, 0, 1}));
    EXPECT_EQ(slot, 5);

    // A slot reused round after round starts from zero each time.
    for (uint32_t i = 0; i < 6; ++i) {
        const int reused = ring.AcquireInPlace(24);
        // Each round is polled before the next one starts, so the same slot is free every time.
        ASSERT_EQ(reused, 0);
        add(reused, 7 + i);
        glFinish();
        // Leftover counts would show from the second round on: 7 + 8 = 15 and 2 in place of 8 and
        // 1.
        EXPECT_EQ(newest(slot), (std::vector<uint32_t>{7 + i, 0, 0, 0, 0, 1}));
        EXPECT_EQ(slot, reused);
    }
    ring.Release();
    glUseProgram(0);
    glDeleteProgram(program);
}

TEST_F(RendererGl, ScreenTargetsFollowSizesAndTheAntiAliasingMode) {
    Renderer r;
    // Mode 2 has the G-buffer and the history textures but no multisampled target. Mode 1, further
    // down, has it the other way round.
    r.aa = 2;
    ::testing::internal::CaptureStderr();
    r.EnsureTargets({1920, 1080}, {1920, 1080});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("incomplete"), std::string::npos) << log;
    // Each size is half the one before, rounded down, starting from half the screen: 135 becomes
    // 67 and 33 becomes 16.
    const std::vector<glm::ivec2> bloom = {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}};
    EXPECT_EQ(r.targets.bloom_sizes, bloom);
    EXPECT_EQ(r.targets.bloom_textures.size(), 6u);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.targets.bloom_textures[5], GL_TEXTURE_HEIGHT), 16);
    EXPECT_EQ(r.targets.scene_copy_levels, 7);
    EXPECT_NE(r.targets.gbuffer_fbo, 0u);
    EXPECT_NE(r.targets.history_texture[1], 0u);
    EXPECT_EQ(r.targets.msaa_fbo, 0u);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.targets.fog_texture, GL_TEXTURE_WIDTH), 960);
    glBindFramebuffer(GL_FRAMEBUFFER, r.targets.gbuffer_fbo);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // Unchanged sizes and mode: nothing is remade.
    r.taa_history_valid = true;
    // A remade framebuffer would normally show as a new name, and a remake also clears the history
    // flag, so both are watched.
    const GLuint gbuffer = r.targets.gbuffer_fbo;
    r.EnsureTargets({1920, 1080}, {1920, 1080});
    EXPECT_EQ(r.targets.gbuffer_fbo, gbuffer);
    EXPECT_TRUE(r.taa_history_valid);

    // The smallest size: halved targets must stay at 1 texel, since half of 1 rounds down to 0,
    // and no bloom level is left.
    r.EnsureTargets({1, 1}, {1, 1});
    EXPECT_FALSE(r.taa_history_valid);
    EXPECT_TRUE(r.targets.bloom_sizes.empty());
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.targets.ao_texture[0], GL_TEXTURE_WIDTH), 1);
    EXPECT_EQ(r.targets.scene_copy_levels, 1);

    // The first size is the one for the finished picture and the second the one the scene is drawn
    // at: post_texture is 200 wide and the depth 100.
    r.EnsureTargets({200, 120}, {100, 60});
    EXPECT_EQ(r.targets.scene_copy_levels, 7);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.targets.post_texture[0], GL_TEXTURE_WIDTH), 200);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D, r.targets.gbuffer_depth, GL_TEXTURE_WIDTH), 100);

    // The sizes stay as they were, so only the change of mode can cause the targets to be remade.
    r.aa = 1;
    ::testing::internal::CaptureStderr();
    r.EnsureTargets({200, 120}, {100, 60});
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("incomplete"), std::string::npos) << log;
    EXPECT_EQ(r.targets.gbuffer_fbo, 0u);
    EXPECT_EQ(r.targets.history_fbo[0], 0u);
    EXPECT_NE(r.targets.msaa_fbo, 0u);
    EXPECT_NE(r.targets.resolve_texture, 0u);
    EXPECT_NE(r.targets.prepass_fbo, 0u);

    // A render target's own set swaps in and out.
    Renderer::ScreenTargets own;
    // The new set is empty, so after the swap the renderer holds no targets and own holds the
    // multisampled ones.
    r.SwapTargets(own);
    EXPECT_EQ(r.targets.msaa_fbo, 0u);
    EXPECT_NE(own.msaa_fbo, 0u);
    r.EnsureTargets({16, 16}, {16, 16});
    // Frees just the 16 x 16 set that the renderer holds at this moment. The swap below brings the
    // earlier set back intact and leaves the emptied one in own.
    r.ReleaseTargets();
    r.SwapTargets(own);
    EXPECT_NE(r.targets.msaa_fbo, 0u);
    // Copied because the release sets the member to zero.
    const GLuint msaa = r.targets.msaa_fbo;
    r.ReleaseTargets();
    EXPECT_FALSE(glIsFramebuffer(msaa));
    EXPECT_EQ(r.targets.render_size, glm::ivec2(0));
}

TEST_F(RendererGl, DecalLayersAreSharedReusedAndGrowByDoubling) {
    Renderer r;
    EXPECT_EQ(r.DecalLayer(nullptr), -1);
    std::vector<std::shared_ptr<Texture>> pictures;
    // Nine pictures, one more than the first capacity of 8, so the last one forces the array to
    // grow.
    for (int i = 0; i < 9; ++i) pictures.push_back(Texture::FromColor(i / 8.0f, 0.5f, 0.2f, 1.0f, false));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.DecalLayer(pictures[i]), i);
    EXPECT_EQ(r.decal_capacity, 8);
    EXPECT_EQ(r.DecalLayer(pictures[8]), 8);
    EXPECT_EQ(r.decal_capacity, 16);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D_ARRAY, r.decal_array, GL_TEXTURE_DEPTH), 16);
    EXPECT_EQ(TextureSize(GL_TEXTURE_2D_ARRAY, r.decal_array, GL_TEXTURE_WIDTH), 512);
    // A picture seen before keeps its layer even though the array has been replaced by a larger
    // one.
    EXPECT_EQ(r.DecalLayer(pictures[3]), 3);

    // This was the last owner. The renderer keeps no share of its own, so the layer counts as free
    // once the picture is gone, and the next new picture takes layer 3 instead of layer 9.
    pictures[3].reset();
    auto fresh = Texture::FromColor(1, 0, 0, 1, false);
    EXPECT_EQ(r.DecalLayer(fresh), 3);
    EXPECT_EQ(r.decal_slots.size(), 9u);
    r.Shutdown();
    glDeleteTextures(1, &r.decal_array);   // made without BuildPrograms: not the renderer's to track
    r.decal_program.Release();
    r.decal_mips_program.Release();
}

// A picture's layer holds the picture resampled to 512 x 512, and its mip levels the means of
// the level above; a picture without a GPU image or of an impossible size is refused with one
// warning and never given a layer.
TEST_F(RendererGl, DecalLayerHoldsThePictureAndUnusablePicturesAreRefusedOnce) {
    Renderer r;
    std::vector<uint8_t> halves(4 * 4 * 4, 255);   // left half red, right half blue
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Row by row, four bytes a texel: x = 2, y = 1 starts at byte (1 * 4 + 2) * 4 = 24.
            uint8_t* p = &halves[(static_cast<size_t>(y) * 4 + x) * 4];
            p[0] = x < 2 ? 255 : 0;
            p[1] = 0;
            p[2] = x < 2 ? 0 : 255;
        }
    auto picture = Texture::FromRgba8(halves.data(), 4, 4, false);
    ASSERT_EQ(r.DecalLayer(picture), 0);
    // Reads one texel of layer 0 at the given level straight from the array, without binding it.
    // Coordinates are those of that level, not of the full picture.
    auto texel = [&](int x, int y, int level = 0) {
        glm::vec4 c(0.0f);
        glGetTextureSubImage(r.decal_array, level, x, y, 0, 1, 1, 1, GL_RGBA, GL_FLOAT, sizeof(c), &c);
        return c;
    };
    // (The picture repeats, as its sampler says, so the middle of each half is pure.)
    EXPECT_GT(texel(128, 256).r, 0.9f);
    EXPECT_LT(texel(128, 256).b, 0.1f);
    EXPECT_GT(texel(384, 256).b, 0.9f);
    EXPECT_LT(texel(384, 256).r, 0.1f);
    EXPECT_GT(texel(32, 64, 2).r, 0.9f) << "level 2 keeps the halves";
    // Level 2 is 512 / 4 = 128 texels wide, so 32 and 96 are the middles of its two halves.
    EXPECT_GT(texel(96, 64, 2).b, 0.9f);
    // 512 halved nine times is 1. Half red and half blue average to 0.5 each, and alpha stays 1.
    const glm::vec4 last = texel(0, 0, 9);   // 1 x 1: the whole picture's mean
    EXPECT_NEAR(last.r, 0.5f, 0.02f);
    EXPECT_NEAR(last.b, 0.5f, 0.02f);
    EXPECT_NEAR(last.a, 1.0f, 0.01f);

    GlRendererActive = false;   // a picture that never reached the GPU
    auto cpuOnly = Texture::FromColor(1, 1, 1, 1, false);
    GlRendererActive = true;
    auto oversized = Texture::FromColor(1, 1, 1, 1, false);
    // Just over the limit. Only the recorded width changes, so the refusal must come from that
    // number.
    oversized->width = Renderer::kMaxDecalSide + 1;
    for (const std::shared_ptr<Texture>& bad : {cpuOnly, oversized}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(r.DecalLayer(bad), -1);
        // The second request gets the same answer but must add nothing to the log.
        EXPECT_EQ(r.DecalLayer(bad), -1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const size_t at = log.find("lamp cookie picture of");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("lamp cookie picture of", at + 1), std::string::npos) << "warned once: " << log;
    }
    // The one slot belongs to the red and blue picture.
    EXPECT_EQ(r.decal_slots.size(), 1u) << "refused pictures take no slot";
    oversized->width = 1;
    r.Shutdown();
    glDeleteTextures(1, &r.decal_array);   // made without BuildPrograms: not the renderer's to track
    r.decal_program.Release();
    r.decal_mips_program.Release();
}

// The shading-rate choice, run on a GPU without a shading-rate image by giving the renderer the
// texel size of one: each 16 x 16 tile of last frame's picture gets its palette index from how its
// brightness changes along x and y, and the savings arrive through the read-back ring.
TEST_F(RendererGl, ShadingRatesFollowThePictureAndTheirSavingsArriveLater) {
    Renderer r;
    r.aa = 2;
    const glm::ivec2 size(64, 16);   // 4 x 1 tiles
    r.EnsureTargets(size, size);
    EXPECT_FALSE(r.BuildShadingRates(size, 1.0f)) << "no shading-rate image on this GPU";
    EXPECT_EQ(r.shading_rate.texture, 0u);

    // Linked by hand, because BuildPrograms makes this program only where the GPU has the feature.
    ASSERT_TRUE(LinkGlComputeProgram(r.vrs_program, "vrs.comp"));
    r.shading_rate_texel = 16;
    // Luminance in alpha, 0.5 or 1: a flat tile, stripes across x, stripes across y, a checker.
    // (The tiles meet where their neighbours read alike, so each tile's own pattern decides.)
    std::vector<glm::vec4> picture(static_cast<size_t>(size.x) * size.y, glm::vec4(0.5f));
    // Starts at x = 16, so the first tile keeps its even 0.5.
    for (int y = 0; y < size.y; ++y)
        for (int x = 16; x < size.x; ++x) {
            const int tile = x / 16;
            const bool on = tile == 1 ? x % 2 == 1 : tile == 2 ? y % 2 == 1 : (x + y) % 2 == 1;
            picture[static_cast<size_t>(y) * size.x + x].a = on ? 1.0f : 0.5f;
        }
    // There are two history textures, and the lowest bit of the index picks the one that the
    // picture is written to.
    const uint32_t history = r.targets.history_texture[r.frame.history_index & 1];
    glTextureSubImage2D(history, 0, 0, 0, size.x, size.y, GL_RGBA, GL_FLOAT, picture.data());
    // Storage that was never written has undefined contents, so the whole target gets zeros and
    // the result rests on the picture alone.
    const std::vector<glm::vec4> still(picture.size(), glm::vec4(0.0f));
    glTextureSubImage2D(r.targets.gbuffer_normal, 0, 0, 0, size.x, size.y, GL_RGBA, GL_FLOAT, still.data());

    ASSERT_TRUE(r.BuildShadingRates(size, 1.0f));
    EXPECT_EQ(r.shading_rate.tiles, glm::ivec2(4, 1));
    // 99 is none of the expected indices, so a tile that was never written would stand out.
    std::vector<uint8_t> rates(4, 99);
    glGetTextureImage(r.shading_rate.texture, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 4, rates.data());
    // Flat: 2 x 2; stripes across x: coarse along y only (1 x 2); across y: 2 x 1; checker: full.
    EXPECT_EQ(rates, (std::vector<uint8_t>{3, 1, 2, 0}));
    EXPECT_EQ(r.shading_rate.saved, 0.0f) << "the first count is still on its way";

    glFinish();
    // The second call collects the first call's count. A tile has 16 * 16 = 256 pixels, so the
    // saving is (192 + 2 * 128) / 256 / 4 = 0.4375 of the shading.
    ASSERT_TRUE(r.BuildShadingRates(size, 1.0f));
    // The 2 x 2 tile saves 3/4, the two half-rate tiles 1/2 each, of four tiles.
    EXPECT_FLOAT_EQ(r.shading_rate.saved, (192.0f + 2 * 128.0f) / 256.0f / 4.0f);
    r.Shutdown();
    // These objects were made without BuildPrograms, so each is released here by name.
    r.ReleaseTargets();
    r.vrs_program.Release();
    r.shading_rate_ring.Release();
    ReleaseShadingRateImage(r.shading_rate);
}

// Replaces every OpenGL entry point with one that only counts, and puts the real ones back.
struct TrappedGl {
    static inline int calls = 0;
    static void Trap() { ++calls; }
// Makes one member for each entry point, under the same name as the global pointer. That is why
// the code below has to spell out this->name and kx::name.
#define KX_SAVE_FIELD(type, name) type name;
    KX_GL_REQUIRED_FUNCTIONS(KX_SAVE_FIELD)
    KX_GL_OTHER_CORE_FUNCTIONS(KX_SAVE_FIELD)
    KX_GL_EXTENSION_FUNCTIONS(KX_SAVE_FIELD)
#undef KX_SAVE_FIELD
    TrappedGl() {
        calls = 0;
// Saves the pointer before replacing it. The same three lists are used for the members, the
// trapping and the restoring, so no entry point can be trapped without being put back.
#define KX_TRAP(type, name) \
    this->name = kx::name;  \
    kx::name = reinterpret_cast<type>(&Trap);
        KX_GL_REQUIRED_FUNCTIONS(KX_TRAP)
        KX_GL_OTHER_CORE_FUNCTIONS(KX_TRAP)
        KX_GL_EXTENSION_FUNCTIONS(KX_TRAP)
#undef KX_TRAP
    }
    ~TrappedGl() {
#define KX_RESTORE(type, name) kx::name = this->name;
        KX_GL_REQUIRED_FUNCTIONS(KX_RESTORE)
        KX_GL_OTHER_CORE_FUNCTIONS(KX_RESTORE)
        KX_GL_EXTENSION_FUNCTIONS(KX_RESTORE)
#undef KX_RESTORE
    }
};

// Each case opens and closes its own window, as a run does.
class ContextGone : public ::testing::Test {
protected:
    // The window is a member here and not shared by the suite, because these tests destroy it
    // halfway through.
    void SetUp() override {
        GlRendererActive = true;
        ::testing::internal::CaptureStderr();
        ok_ = window_.Create(64, 64, "Quillmoor test", false, false, false, kx::LoadGlContext);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok_) << log;
    }
    void TearDown() override {
        // The tests have already destroyed the window by now, so for them this is a second call.
        // It matters when a test stops early.
        window_.Destroy();
        ForgetMeshGpuPool();
        GlRendererActive = true;
    }
    Window window_;
    bool ok_ = false;
};

TEST_F(ContextGone, NoOpenGlCallAfterShutdownAndTheWindowAreGone) {
    auto r = std::make_unique<Renderer>();
    ASSERT_TRUE(r->BuildPrograms());
    r->EnsureTargets({64, 64}, {64, 64});
    r->Shutdown();
    window_.Destroy();
    // Installed only once the window is gone, so calls made while closing it aren't counted. From
    // here on any use of an OpenGL entry point is a call without a context.
    TrappedGl trapped;
    // Both the repeated Shutdown and the destructor below must notice that there is nothing left
    // to free.
    r->Shutdown();
    r.reset();
    EXPECT_EQ(TrappedGl::calls, 0);
}

TEST_F(ContextGone, ARunThatNeverShutDownMakesNoOpenGlCallWhenDestroyed) {
    auto r = std::make_unique<Renderer>();
    ASSERT_TRUE(r->BuildPrograms());
    // The renderer still holds all its object names when the context disappears. Its destructor
    // must drop them without trying to delete them.
    window_.Destroy();
    TrappedGl trapped;
    r.reset();   // its meshes and textures go too
    EXPECT_EQ(TrappedGl::calls, 0);
}

} // namespace
} // namespace kx
