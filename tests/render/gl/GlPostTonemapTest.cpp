// The tone-mapping pass with auto exposure and colour grading, on small synthetic frames.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "GlPostFixture.h"
#include "render/GlBakedLight.h"
#include "render/GlFogTonemap.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"

namespace kx {
namespace {

// Rational filmic curve that the tests expect when filmic is on. For large x the ratio tends to
// 2.51 / 2.43, about 1.03, so the upper clamp is needed. Aces(1.0) = 2.54 / 3.16, about 0.804.
float Aces(float x) {
    return std::clamp(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
}
// Display encoding with gamma 2.2: 0.5 becomes about 0.730. A negative x would give NaN, so
// expected values are brought to zero or above before they come here.
float Display(float x) { return std::pow(x, 1.0f / 2.2f); }

// A binary PPM picture (the picture loader reads it like any other format).
std::string WritePpm(const std::string& name, int w, int h, const std::function<glm::ivec3(int, int)>& pixel) {
    // The picture stays in the temporary folder after the test, and a later call with the same
    // name overwrites it.
    const std::string path = ::testing::TempDir() + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    // PPM stores rows from the top, with x running fastest, so the loop order is the file's
    // layout.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const glm::ivec3 c = pixel(x, y);
            // Channels have to lie in 0 to 255; a larger number would wrap around in the cast.
            const unsigned char rgb[3] = {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                                          static_cast<unsigned char>(c.b)};
            std::fwrite(rgb, 1, 3, f);
        }
    std::fclose(f);
    return path;
}

// Strip of 16 tiles: pixel (b x 16 + r, g) holds the table's colour for (r, g, b).
std::string WriteStrip(const std::string& name, const std::function<glm::ivec3(int, int, int)>& colour) {
    // Column 37 of row 9 lies in tile 37 / 16 = 2 at offset 37 % 16 = 5, so it holds the colour
    // for (5, 9, 2).
    return WritePpm(name, 256, 16, [&](int x, int y) { return colour(x % 16, y, x / 16); });
}

// Runs the tone-mapping pass into a 4x4 float target and reads the pixels back. Tests change
// level_ and then draw; Inputs() hands the pass pointers to the fixture's members, so each draw
// sees the settings as they are at that moment.
class GlPostTonemap : public gltest::GlPostContext {
protected:
    void SetUp() override {
        GlPostContext::SetUp();
        if (HasFatalFailure()) return;   // no window: nothing to set up
        Link(tonemap_, "tonemap.frag");
        Link(luminance_, "luminance.frag");
        Link(adapt_, "adapt.frag");
        white_ = Texture(GL_RGBA32F, 1, 1, std::vector<glm::vec4>(1, glm::vec4(1.0f)));
        black_ = Texture(GL_RGBA32F, 1, 1, std::vector<glm::vec4>(1, glm::vec4(0, 0, 0, 1)));
        out_ = Texture(GL_RGBA32F, 4, 4);
        out_fbo_ = Framebuffer(out_);
        // With vignette and bloom off, a flat image stays flat, and the expected values need only
        // exposure, colour steps, curve and display encoding.
        level_.vignette = 0.0f;
        level_.bloom = 0.0f;
    }
    void TearDown() override {
        // googletest calls TearDown even when SetUp failed fatally, hence the test of ok_. The
        // programs and tables are released before the base class's TearDown runs.
        if (ok_) {
            for (Shader* s : {&tonemap_, &luminance_, &adapt_}) s->Release();
            baked_.Release();
        }
        GlPostContext::TearDown();
    }
    // The inputs shared by the tests. The exposure state and the metering targets are left at
    // their defaults, so a test with auto exposure on must add them, as Frame() does.
    TonemapPassInputs Inputs(uint32_t hdr) {
        TonemapPassInputs in;
        in.tonemap = &tonemap_;
        in.luminance = &luminance_;
        in.adapt = &adapt_;
        in.fullscreen_vao = vao_;
        in.hdr_texture = hdr;
        in.output_size = {4, 4};
        in.output_fbo = out_fbo_;
        in.level = &level_;
        in.white_texture = white_;
        in.black_texture = black_;
        in.grading = &baked_;
        return in;
    }
    // Draws a flat image of one colour and returns one output pixel. The filter, when given, is
    // nine floats that must outlive the call, since only the pointer is passed on.
    glm::vec3 ToneOf(glm::vec3 hdrColour, const float* filter = nullptr) {
        const uint32_t hdr = Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(hdrColour, 1)));
        TonemapPassInputs in = Inputs(hdr);
        in.colour_filter = filter;
        RunTonemap(in);
        // Index 5 is pixel (1, 1) in rows of four: 1 x 4 + 1.
        return glm::vec3(Read(out_, 4, 4)[5]);
    }

    Shader tonemap_, luminance_, adapt_;
    GlBakedLight baked_;
    WorldSettings level_;
    uint32_t white_ = 0, black_ = 0, out_ = 0, out_fbo_ = 0;
};

TEST_F(GlPostTonemap, KnownHdrValuesGiveTheirDisplayValues) {
    struct Case {
        float hdr, exposure;
        bool filmic;
        float expected;
    };
    // Exposure multiplies before the curve: 0.25 at exposure 2 must equal the curve at 0.5.
    // Without the filmic curve, 3.0 is simply cut to 1. For 0.18 the curve gives about 0.267,
    // displayed as about 0.549.
    const Case cases[] = {
        {0.18f, 1.0f, true, Display(Aces(0.18f))}, {1.0f, 1.0f, true, Display(Aces(1.0f))},
        {4.0f, 1.0f, true, Display(Aces(4.0f))},   {0.25f, 2.0f, true, Display(Aces(0.5f))},
        {0.5f, 1.0f, false, Display(0.5f)},         {3.0f, 1.0f, false, 1.0f},
        {0.0f, 1.0f, true, 0.0f},
    };
    for (const Case& c : cases) {
        level_.exposure = c.exposure;
        level_.filmic = c.filmic;
        const glm::vec3 out = ToneOf(glm::vec3(c.hdr));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c.expected, 3e-3f) << "hdr " << c.hdr;
    }
}

TEST_F(GlPostTonemap, ColourFilterIsReadRowByRow) {
    level_.filmic = false;
    // The first row takes green into red, the second red into green.
    const float swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    // Red is 0 x 0.2 + 1 x 0.5 + 0 x 0.05 = 0.5 before encoding, green becomes 0.2 in the same
    // way, and blue keeps its 0.05.
    const glm::vec3 out = ToneOf(glm::vec3(0.2f, 0.5f, 0.05f), swap);
    EXPECT_NEAR(out.r, Display(0.5f), 3e-3f);
    EXPECT_NEAR(out.g, Display(0.2f), 3e-3f);
    EXPECT_NEAR(out.b, Display(0.05f), 3e-3f);
}

TEST_F(GlPostTonemap, SaturationMixesTowardTheLuminanceAndNegativesBecomeBlack) {
    level_.filmic = false;
    const glm::vec3 colour(0.2f, 0.5f, 0.05f);
    // The Rec. 709 luminance weights add up to 1, so a grey colour keeps its value. Here grey is
    // about 0.404.
    const float grey = 0.2126f * colour.r + 0.7152f * colour.g + 0.0722f * colour.b;
    struct Case {
        float saturation;
        glm::vec3 expected;   // before the display encoding
    };
    // The mix is grey + saturation x (colour - grey). At 2, red is 0.4 - 0.404 and blue 0.1 -
    // 0.404, both cut to zero, while green rises to about 0.596.
    const Case cases[] = {
        {1.0f, colour},
        {0.0f, glm::vec3(grey)},
        {2.0f, glm::max(2.0f * colour - grey, 0.0f)},   // red and blue fall below zero
    };
    for (const Case& c : cases) {
        level_.saturation = c.saturation;
        const glm::vec3 out = ToneOf(colour);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(out[ch], Display(c.expected[ch]), 3e-3f) << "saturation " << c.saturation << " channel " << ch;
    }
}

TEST_F(GlPostTonemap, AGlitchReadsEachChannelAtItsOwnPosition) {
    // Columns of grey 0.1, 0.2, 0.3, 0.4 (nearest filtering); no bands, tears or scanlines, so only
    // the channel split moves the reads: at pixel (1, 1), uv (0.375, 0.375), the split is
    // 100 x 0.0035 x (0.4 + 1.2 x 0.125) = 0.1925: red from column 2, blue from column 0.
    level_.filmic = false;
    level_.glitch_amount = 1.0f;
    level_.glitch_split = 100.0f;
    level_.glitch_bands = 0.0f;
    level_.glitch_tear = 0.0f;
    level_.glitch_scan = 0.0f;
    std::vector<glm::vec4> columns(16);
    // The value depends on the column alone (i % 4), so a read that moves up or down would still
    // give the same grey.
    for (int i = 0; i < 16; ++i) columns[i] = glm::vec4(glm::vec3(0.1f * static_cast<float>(i % 4 + 1)), 1.0f);
    RunTonemap(Inputs(Texture(GL_RGBA16F, 4, 4, columns)));
    // Red is read at 0.375 + 0.1925 = 0.5675, inside column 2 (0.5 to 0.75); blue at 0.1825,
    // inside column 0. Green stays in column 1.
    const glm::vec3 out(Read(out_, 4, 4)[5]);
    EXPECT_NEAR(out.r, Display(0.3f), 3e-3f);
    EXPECT_NEAR(out.g, Display(0.2f), 3e-3f);
    EXPECT_NEAR(out.b, Display(0.1f), 3e-3f);
}

TEST_F(GlPostTonemap, GradingTableIsAppliedWhenTheLevelNamesOne) {
    level_.filmic = false;
    // Reference picture, drawn before the level names a table.
    const glm::vec3 plain = ToneOf(glm::vec3(0.3f, 0.1f, 0.6f));
    // Steps of 17 spread the indices 0 to 15 over the whole byte range, as 15 x 17 = 255, so each
    // table entry gives back its own colour.
    level_.grade_lut = WriteStrip("kx_identity_lut.ppm", [](int r, int g, int b) { return glm::ivec3(r, g, b) * 17; });
    const glm::vec3 identity = ToneOf(glm::vec3(0.3f, 0.1f, 0.6f));
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(identity[ch], plain[ch], 6e-3f);
    // The identity table would also pass if the pass ignored it. A table that is red everywhere
    // shows that the lookup really replaces the colour.
    level_.grade_lut = WriteStrip("kx_red_lut.ppm", [](int, int, int) { return glm::ivec3(255, 0, 0); });
    const glm::vec3 red = ToneOf(glm::vec3(0.3f, 0.1f, 0.6f));
    EXPECT_NEAR(red.r, 1.0f, 1e-3f);
    EXPECT_NEAR(red.g, 0.0f, 1e-3f);
    EXPECT_NEAR(red.b, 0.0f, 1e-3f);
}

TEST_F(GlPostTonemap, GradingStripOfAnotherSizeIsRefusedWithAMessage) {
    struct Case {
        const char* name;
        int w, h;
    };
    // The first is one column short. The second is a well-formed strip for 32 tiles (32 x 32 =
    // 1024) but not the accepted size. The third has the right height but a single tile.
    const Case cases[] = {{"kx_lut_255.ppm", 255, 16}, {"kx_lut_32.ppm", 1024, 32}, {"kx_lut_square.ppm", 16, 16}};
    for (const Case& c : cases) {
        const std::string path = WritePpm(c.name, c.w, c.h, [](int, int) { return glm::ivec3(255, 0, 0); });
        ::testing::internal::CaptureStderr();
        const bool loaded = baked_.LoadGradingLut(path);
        // googletest allows one stderr capture at a time, so each capture is fetched before the
        // next begins.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded) << c.name;
        // A refused picture must leave the table name at 0, which means no table.
        EXPECT_EQ(baked_.grading, 0u);
        EXPECT_NE(log.find("Colour grading LUT " + path + " must be a 256x16 strip"), std::string::npos) << log;
        // Asked again the same frame after: no second warning.
        ::testing::internal::CaptureStderr();
        baked_.LoadGradingLut(path);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // A missing picture is refused the same way, and the pass runs without a table.
    level_.grade_lut = ::testing::TempDir() + "kx_no_such_lut.png";
    ::testing::internal::CaptureStderr();
    const uint32_t grey = Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(0.5f)));
    // Here the load happens inside the pass, from the name in level_, instead of by a direct call
    // as above.
    const TonemapResult r = RunTonemap(Inputs(grey));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("must be a 256x16 strip"), std::string::npos);
    EXPECT_FALSE(r.graded);
}

TEST_F(GlPostTonemap, SwitchingBackToThePreviousTableReloadsNothing) {
    const std::string a = WriteStrip("kx_lut_a.ppm", [](int r, int g, int b) { return glm::ivec3(r, g, b) * 17; });
    const std::string b = WriteStrip("kx_lut_b.ppm", [](int, int, int) { return glm::ivec3(0, 255, 0); });
    ASSERT_TRUE(baked_.LoadGradingLut(a));
    // Kept aside because baked_.grading changes with each load.
    const uint32_t tableA = baked_.grading;
    ASSERT_TRUE(baked_.LoadGradingLut(b));
    // Different names show that the second table did not overwrite the first one's texture, which
    // has to survive for the switch back.
    EXPECT_NE(baked_.grading, tableA);
    std::filesystem::remove(a);   // a reload would now fail
    EXPECT_TRUE(baked_.LoadGradingLut(a));
    EXPECT_EQ(baked_.grading, tableA);
    EXPECT_FALSE(baked_.LoadGradingLut(""));
    EXPECT_EQ(baked_.grading, 0u);
}

// The plain look's program is the full program's arithmetic without its tests: the same
// picture from a varied HDR image (sharpened, vignetted, both curves, a negative texel).
TEST_F(GlPostTonemap, PlainLookProgramDrawsTheFullProgramsPicture) {
    Shader plain;
    Link(plain, "tonemap.frag", "#define KX_PLAIN_LOOK 1\n");
    std::vector<glm::vec4> texels(16);
    // Red cycles through 0 to 1.48 and green climbs to 1.65, so values fall on both sides of 1;
    // texel 6 alone has a negative blue.
    for (int i = 0; i < 16; ++i)
        texels[i] = glm::vec4(0.37f * static_cast<float>(i % 5), 0.11f * static_cast<float>(i), i == 6 ? -0.5f : 2.5f, 1);
    const uint32_t hdr = Texture(GL_RGBA16F, 4, 4, texels);
    level_.vignette = 0.35f;
    level_.exposure = 1.3f;
    for (bool filmic : {true, false}) {
        level_.filmic = filmic;
        // Checks the precondition with the same sharpening as the draws below. If the look did not
        // count as plain, both pictures could come from the full program and their equality would
        // prove nothing.
        ASSERT_TRUE(PlainLook(level_, nullptr, false, glm::vec4(0.0f), 0.45f));   // the plain program draws
        std::vector<glm::vec4> pictures[2];
        for (int p = 0; p < 2; ++p) {
            TonemapPassInputs in = Inputs(hdr);
            // Picture 0 gets no plain program and so uses the full one; picture 1 is offered the
            // plain one.
            in.tonemap_plain = p ? &plain : nullptr;
            in.sharpen = 0.45f;
            RunTonemap(in);
            pictures[p] = Read(out_, 4, 4);
        }
        // The comparison is exact, without tolerance, so even a reordered float operation in one
        // of the two programs may fail it.
        for (int i = 0; i < 16; ++i)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(pictures[1][i][ch], pictures[0][i][ch]) << "pixel " << i << " channel " << ch << " filmic " << filmic;
    }
    // This program is local to the test and TearDown does not know it, so it is released here
    // while the context still exists.
    plain.Release();
}

TEST_F(GlPostTonemap, RendererPassUsesItsOwnTargetsAndDefaults) {
    Renderer r;
    ::testing::internal::CaptureStderr();
    const bool built = r.BuildPrograms();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << log;
    r.EnsureTargets({64, 32}, {64, 32});
    // Sends the renderer's final picture to the fixture's float target, where Read() can fetch it.
    r.output_framebuffer = out_fbo_;
    level_.filmic = false;
    const uint32_t hdr = Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f)));
    ExposureState exposure;
    // The renderer's own white texture stands in for the adaptation when auto exposure is off.
    for (bool autoExposure : {false, true, false}) {
        // Off, on, off: the last round shows that a metered frame leaves nothing behind that
        // changes an unmetered one. The single metered frame must keep the grey at 0.5 too.
        level_.auto_exposure = autoExposure;
        const TonemapResult res = Tonemap(r, exposure, baked_, hdr, {4, 4}, level_, 0.016f, 0.0f);
        EXPECT_EQ(res.metered, autoExposure);
        const glm::vec4 out = Read(out_, 4, 4)[5];
        EXPECT_NEAR(out.r, Display(0.5f), 3e-3f) << "auto exposure " << autoExposure;
    }
    // The renderer's GL objects have to go before the fixture's TearDown ends the context.
    r.Shutdown();
}

// Adds the metering targets and plays frames one after another. The adaptation textures, current_
// and state_ carry over from frame to frame, so the result of a Frame() call depends on the calls
// before it.
class GlPostExposure : public GlPostTonemap {
protected:
    void SetUp() override {
        GlPostTonemap::SetUp();
        if (HasFatalFailure()) return;   // no window: nothing to set up
        glGenTextures(1, &luminance_texture_);
        glBindTexture(GL_TEXTURE_2D, luminance_texture_);
        // Seven levels take 64 down to 1 (64, 32, 16, 8, 4, 2, 1), so the last level is a single
        // texel for the whole image.
        glTexStorage2D(GL_TEXTURE_2D, 7, GL_R16F, 64, 64);
        // A minification filter without mipmaps would confine sampling to level 0 and make the
        // small levels unreadable.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // This texture is created by hand to get its mip levels, so it is also entered by hand in
        // the fixture's list.
        textures_.push_back(luminance_texture_);
        luminance_fbo_ = Framebuffer(luminance_texture_);
        for (int i = 0; i < 2; ++i) {
            // Two one-texel targets, because a pass must not sample the texture it is drawing
            // into: one holds the previous state while the other receives the new one. Red is the
            // exposure multiplier, starting at 1, and green the natural log of the reference
            // luminance.
            adapt_texture_[i] = Texture(GL_RG32F, 1, 1, std::vector<glm::vec4>(1, glm::vec4(1, 0, 0, 0)));
            adapt_fbo_[i] = Framebuffer(adapt_texture_[i]);
        }
        level_.auto_exposure = true;
    }
    // Meters one flat frame and returns the new multiplier in x and the log of the reference
    // luminance in y.
    glm::vec2 Frame(float brightness, float dt) {
        const uint32_t hdr = Texture(GL_RGBA16F, 64, 64, Filled(64, 64, glm::vec4(brightness)));
        TonemapPassInputs in = Inputs(hdr);
        in.time_step = dt;
        in.luminance_texture = luminance_texture_;
        in.luminance_fbo = luminance_fbo_;
        for (int i = 0; i < 2; ++i) {
            in.adapt_texture[i] = adapt_texture_[i];
            in.adapt_fbo[i] = adapt_fbo_[i];
        }
        // Passed by pointer so that the pass can switch the index; the read at the end uses the
        // index as the pass left it.
        in.adapt_current = &current_;
        in.exposure = &state_;
        EXPECT_TRUE(RunTonemap(in).metered);
        glDeleteTextures(1, &hdr);
        // Drops the entry of the texture just deleted. It must be the last one in the list, so
        // nothing else may be added to textures_ between its creation and this line.
        textures_.pop_back();
        return glm::vec2(Read(adapt_texture_[current_], 1, 1)[0]);
    }
    uint32_t luminance_texture_ = 0, luminance_fbo_ = 0, adapt_texture_[2] = {}, adapt_fbo_[2] = {};
    int32_t current_ = 0;
    ExposureState state_;
};

TEST_F(GlPostExposure, MovesTowardTheTargetAndSettlesThere) {
    struct Case {
        float bias, range;
    };
    // Both cases end at 2^-0.25, about 0.841, by different ways: 0.5 - 0.75 = -0.25 lies within
    // the range of 2, while 0 - 0.75 is held at -0.25 by the range.
    for (const Case c : {Case{0.5f, 2.0f}, Case{0.0f, 0.25f}}) {
        // Only the state is reset; the textures still hold the previous case's multiplier. The
        // reference frames must therefore set the multiplier outright, as easing over 8 x 0.016 s
        // would not reach it.
        state_ = ExposureState{};
        level_.exposure_bias = c.bias;
        level_.exposure_range = c.range;
        glm::vec2 m;
        for (int i = 0; i < 8; ++i) m = Frame(0.5f, 0.016f);   // the reference frames
        EXPECT_NEAR(m.x, std::exp2(c.bias), 1e-4f);
        EXPECT_NEAR(m.y, std::log(0.5f), 2e-3f);
        // Twice as bright; a long frame adapts as a 0.1 s one.
        const float target = std::exp2(std::clamp(c.bias - 0.75f, -c.range, c.range));
        float previous = m.x;
        m = Frame(1.0f, 0.5f);
        // The factor is 1 - exp(-0.3), about 0.259. In the first case the multiplier goes from
        // 1.414 to about 1.266; an uncapped 0.5 s would use a factor of about 0.777.
        EXPECT_NEAR(m.x, previous + (target - previous) * (1.0f - std::exp(-0.1f * 3.0f)), 2e-3f);
        EXPECT_NEAR(m.y, std::log(0.5f), 2e-3f);   // the reference stays
        // Sixty steps of 0.1 s leave exp(-18) of the gap. On the way the multiplier may only fall
        // and must not pass the target.
        for (int i = 0; i < 60; ++i) {
            previous = m.x;
            m = Frame(1.0f, 0.1f);
            ASSERT_LE(m.x, previous + 1e-6f);
            ASSERT_GE(m.x, target - 1e-3f);
        }
        EXPECT_NEAR(m.x, target, 2e-3f);
    }
}

TEST_F(GlPostExposure, SwitchedOffRestartsTheReference) {
    for (int i = 0; i < 10; ++i) Frame(0.5f, 0.1f);
    level_.auto_exposure = false;
    TonemapPassInputs off = Inputs(white_);
    // The state is handed over even with auto exposure off, since the pass has to clear its frame
    // count.
    off.exposure = &state_;
    EXPECT_FALSE(RunTonemap(off).metered);
    EXPECT_EQ(state_.metered_frames, 0);
    level_.auto_exposure = true;
    const glm::vec2 m = Frame(2.0f, 0.1f);
    // The reference moves from ln 0.5 = -0.693 to ln 2 = 0.693; had the count not been cleared,
    // the old value would have stayed.
    EXPECT_NEAR(m.y, std::log(2.0f), 2e-3f);   // taken again from this frame
}

} // namespace
} // namespace kx
