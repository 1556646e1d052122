// The Vulkan renderer's rules that need no GPU: what the KX_ variables override at start-up, the
// frame options copied from the render settings, the render size and anti-aliasing name, the
// jitter, what a camera cut drops, buffer growth, the held-back descriptor writes, the read-back
// pixel order and the frame block's layout as the shaders compile it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include <glm/geometric.hpp>

#include "render/RenderSettings.h"
#include "scene/Camera.h"
#include "vk/Context.h"
#include "vk/FrameBlock.h"
#include "vk/FrameRules.h"
#include "vk/ShaderText.h"
#include "vk/Spirv.h"

namespace kx::vk {
namespace {

// Stands in for the process environment: a name not in the map gives a null pointer, as an unset
// variable does with getenv, so `Env({})` means nothing is set. The lambda owns the map, and the
// text it returns belongs to that map, so a pointer is good only while the lambda it came from
// lives.
EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

// The first three rows give the defaults of each mode; the later ones change one variable on top
// of a mode. A value that is too small or isn't a number leaves the mode's default (shadow 255
// stays 2048, cascades 0 stays 4), while one that is too large is brought down to the limit
// (cascades 9 gives 4, bloom 12 or 20 gives 8).
TEST(StartSettings, DefaultsFollowTheModesAndOnlyValuesInRangeOverride) {
    struct Case {
        const char* name;
        bool single, lean;
        std::map<std::string, std::string> env;
        int shadow;
        // True only where KX_SHADOW_SIZE was accepted. The rows with 255 and "big" expect false,
        // so a refused value must not pass for a size the user chose.
        bool fixed;
        int cascades, bloom;
        float vgError;
        // The text "0" alone turns this off. "00" and "0 " leave it on, so the rule compares the
        // whole text and doesn't read a number.
        bool staticAtlas;
    };
    const Case cases[] = {
        {"full device", false, false, {}, 2048, false, 4, 6, 1.0f, true},
        {"single target", true, false, {}, 1024, false, 2, 6, 4.0f, true},
        {"lean", false, true, {}, 2048, false, 2, 4, 1.0f, true},
        {"shadow 255 is too small", false, false, {{"KX_SHADOW_SIZE", "255"}}, 2048, false, 4, 6, 1.0f, true},
        {"shadow text is no number", true, false, {{"KX_SHADOW_SIZE", "big"}}, 1024, false, 2, 6, 4.0f, true},
        {"shadow 256 is taken", false, false, {{"KX_SHADOW_SIZE", "256"}}, 256, true, 4, 6, 1.0f, true},
        {"cascades 0", false, false, {{"KX_CASCADES", "0"}}, 2048, false, 4, 6, 1.0f, true},
        {"cascades -3", false, false, {{"KX_CASCADES", "-3"}}, 2048, false, 4, 6, 1.0f, true},
        {"cascades text", true, false, {{"KX_CASCADES", "x"}}, 1024, false, 2, 6, 4.0f, true},
        {"cascades 9 gives 4", true, false, {{"KX_CASCADES", "9"}}, 1024, false, 4, 6, 4.0f, true},
        {"bloom 12 gives 8", false, false, {{"KX_BLOOM_LEVELS", "12"}}, 2048, false, 4, 8, 1.0f, true},
        {"bloom 20 gives 8", false, true, {{"KX_BLOOM_LEVELS", "20"}}, 2048, false, 2, 8, 1.0f, true},
        {"bloom 0 keeps", false, true, {{"KX_BLOOM_LEVELS", "0"}}, 2048, false, 2, 4, 1.0f, true},
        {"vg error 0 keeps", true, false, {{"KX_VG_ERROR", "0"}}, 1024, false, 2, 6, 4.0f, true},
        {"vg error -2 keeps", false, false, {{"KX_VG_ERROR", "-2"}}, 2048, false, 4, 6, 1.0f, true},
        {"vg error 0.5", false, false, {{"KX_VG_ERROR", "0.5"}}, 2048, false, 4, 6, 0.5f, true},
        {"lamp static 0", false, false, {{"KX_LAMP_STATIC", "0"}}, 2048, false, 4, 6, 1.0f, false},
        {"lamp static 00", false, false, {{"KX_LAMP_STATIC", "00"}}, 2048, false, 4, 6, 1.0f, true},
        {"lamp static 0 and a blank", false, false, {{"KX_LAMP_STATIC", "0 "}}, 2048, false, 4, 6, 1.0f, true},
    };
    for (const Case& c : cases) {
        const StartSettings s = ChooseStartSettings(c.single, c.lean, Env(c.env));
        EXPECT_EQ(s.shadow_size, c.shadow) << c.name;
        EXPECT_EQ(s.shadow_size_fixed, c.fixed) << c.name;
        EXPECT_EQ(s.cascades, c.cascades) << c.name;
        EXPECT_EQ(s.bloom_levels, c.bloom) << c.name;
        EXPECT_FLOAT_EQ(s.vg_error, c.vgError) << c.name;
        EXPECT_EQ(s.static_lamp_atlas, c.staticAtlas) << c.name;
        // Needs both modes at once, so the expectation is worked out from the two flags and not
        // kept as a column.
        EXPECT_EQ(s.vertex_lamps, c.single && c.lean) << c.name;
    }
}

// A full device keeps the large formats even with KX_DEPTH16 set to "1". On a single target the
// small HDR format is the default unless KX_SMALL_HDR is "0", and 16-bit depth comes only with the
// exact text "1": "true" and "11" keep 32 bits.
TEST(StartSettings, SmallFormatsOnlyOnSingleTargetDevicesThatCanUseThem) {
    const auto all = [](VkFormat, VkFormatFeatureFlags) { return true; };
    // Refuses the packed format only when the blend bit is among the wanted features. The fallback
    // row therefore passes only if the chooser asks for blending too; a query for plain colour
    // attachment use would get a yes here.
    const auto noBlend = [](VkFormat f, VkFormatFeatureFlags wanted) {
        return !(f == VK_FORMAT_B10G11R11_UFLOAT_PACK32 && (wanted & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT));
    };
    struct Case {
        const char* name;
        bool single;
        std::map<std::string, std::string> env;
        FormatSupport supports;
        VkFormat hdr, depth;
    };
    const Case cases[] = {
        {"full device ignores both", false, {{"KX_DEPTH16", "1"}}, all, VK_FORMAT_R16G16B16A16_SFLOAT,
         VK_FORMAT_D32_SFLOAT},
        {"single target: small HDR", true, {}, all, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D32_SFLOAT},
        {"small HDR off", true, {{"KX_SMALL_HDR", "0"}}, all, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT},
        {"no blending keeps 16-bit floats", true, {}, noBlend, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT},
        {"depth 16", true, {{"KX_DEPTH16", "1"}}, all, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D16_UNORM},
        {"depth true", true, {{"KX_DEPTH16", "true"}}, all, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D32_SFLOAT},
        {"depth 11", true, {{"KX_DEPTH16", "11"}}, all, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D32_SFLOAT},
    };
    for (const Case& c : cases) {
        const SceneFormats f = ChooseSceneFormats(c.single, Env(c.env), c.supports);
        EXPECT_EQ(f.hdr, c.hdr) << c.name;
        EXPECT_EQ(f.depth, c.depth) << c.name;
    }
    // The four scene attachments don't follow the small HDR choice.
    EXPECT_EQ(SceneColourFormats(false, VK_FORMAT_B10G11R11_UFLOAT_PACK32).front(), VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(SceneColourFormats(false, VK_FORMAT_R16G16B16A16_SFLOAT).size(), 4u);
    // With a single target the list holds just the HDR format passed in, so here the small choice
    // does reach the scene pass.
    EXPECT_EQ(SceneColourFormats(true, VK_FORMAT_B10G11R11_UFLOAT_PACK32),
              std::vector<VkFormat>{VK_FORMAT_B10G11R11_UFLOAT_PACK32});
}

// The steps share one `RenderSettings`, with `aa` going from 1 to 2 partway, and `single` is
// changed in place from one check to the next. Moving a check changes the state it sees.
TEST(FrameOptions, TheDeviceModesForceOptionsOffWithoutTouchingTheSettings) {
    RenderSettings s;
    s.aa = 1;   // "msaa"
    s.ssao = s.bloom = s.ssr = s.shadows = s.volumetrics = s.dof = s.motion_blur = s.contact_shadows = true;
    s.frame_generation = true;
    FrameModes desktop;
    EXPECT_FALSE(FrameOptionsFor(s, desktop).taa) << "msaa on the desktop leaves TAA off";
    FrameModes headset;
    headset.headset = true;
    const FrameOptions vr = FrameOptionsFor(s, headset);
    EXPECT_TRUE(vr.taa) << "a headset session turns TAA on";
    EXPECT_FALSE(vr.frame_generation);
    EXPECT_TRUE(vr.prepass);

    FrameModes msaa;
    msaa.msaa_samples = 4;
    const FrameOptions m = FrameOptionsFor(s, msaa);
    // The settings switch on all eight options named in these two checks, so the four that come
    // back off are forced off by the sample count alone.
    EXPECT_FALSE(m.volumetrics || m.dof || m.motion_blur || m.contact_shadows);
    EXPECT_TRUE(m.ssao && m.bloom && m.ssr && m.shadows);

    FrameModes single;
    single.single_target = true;
    s.aa = 2;
    const FrameOptions one = FrameOptionsFor(s, single);
    EXPECT_FALSE(one.ssao || one.bloom || one.ssr || one.taa);
    EXPECT_TRUE(one.shadows) << "shadows go only when the device is also lean";
    single.msaa_samples = 2;
    EXPECT_TRUE(FrameOptionsFor(s, single).ssao) << "with MSAA the occlusion draws its own one-sample pre-pass";
    single.two_views = true;
    EXPECT_FALSE(FrameOptionsFor(s, single).ssao) << "two eyes in one multiview pass draw no occlusion";
    // Puts the sample count and the view count back before setting `lean`, so that the missing
    // shadows can only come from the lean flag. The same single-target state without it kept them
    // above.
    single.msaa_samples = 1;
    single.two_views = false;
    single.lean = true;
    EXPECT_FALSE(FrameOptionsFor(s, single).shadows);
    // Checked after the calls above: the forced values live in the returned options, so a later
    // frame in another mode still finds what the user chose.
    EXPECT_TRUE(s.ssao && s.shadows && s.volumetrics) << "the settings themselves stay";

    // Both checks use the same settings, so only the request in the modes decides. The headset
    // above got its pre-pass without asking.
    FrameModes asked;
    asked.prepass_asked = true;
    EXPECT_TRUE(FrameOptionsFor(s, asked).prepass);
    EXPECT_FALSE(FrameOptionsFor(s, desktop).prepass);
}

// Grading moves into the scene pass only when nothing after that pass needs the ungraded picture;
// the graded pipelines are asked for last, so a frame that fails earlier builds nothing.
TEST(GradeInPass, EveryConditionKeepsTheTonemapperAndThePipelinesAreAskedForLast) {
    // The baseline at which grading in the pass is allowed. Each row that changes a fact changes
    // only one, so a wrong answer names the condition that was missed. A new condition needs a row
    // of its own.
    GradeInPassFacts eye;
    eye.setting = eye.singleTarget = eye.outputTarget = true;
    struct Case {
        const char* what;
        void (*change)(GradeInPassFacts&);
        // What the callback answers, what the rule must return, and whether the callback may run
        // at all. Only the failing-pipelines row has `asked` true with `graded` false: all facts
        // allow it, but the pipelines could not be made.
        bool pipelinesMade, graded, asked;
    };
    const Case cases[] = {
        {"an eye frame with nothing in the way", [](GradeInPassFacts&) {}, true, true, true},
        {"the graded pipelines fail", [](GradeInPassFacts&) {}, false, false, true},
        {"the setting off", [](GradeInPassFacts& f) { f.setting = false; }, true, false, false},
        {"KX_GRADE_IN_PASS=0", [](GradeInPassFacts& f) { f.disabled = true; }, true, false, false},
        {"a device with four targets", [](GradeInPassFacts& f) { f.singleTarget = false; }, true, false, false},
        {"the window, not an eye", [](GradeInPassFacts& f) { f.outputTarget = false; }, true, false, false},
        {"TAA", [](GradeInPassFacts& f) { f.taa = true; }, true, false, false},
        {"an upscaler", [](GradeInPassFacts& f) { f.upscaler = true; }, true, false, false},
        {"frame generation", [](GradeInPassFacts& f) { f.frameGeneration = true; }, true, false, false},
        {"volumetric fog", [](GradeInPassFacts& f) { f.volumetricFog = true; }, true, false, false},
        {"reflections", [](GradeInPassFacts& f) { f.reflections = true; }, true, false, false},
        {"depth of field", [](GradeInPassFacts& f) { f.depthOfField = true; }, true, false, false},
        {"bloom", [](GradeInPassFacts& f) { f.bloom = true; }, true, false, false},
        {"auto exposure", [](GradeInPassFacts& f) { f.autoExposure = true; }, true, false, false},
        {"a grading table", [](GradeInPassFacts& f) { f.gradingTable = true; }, true, false, false},
        {"a fluid surface", [](GradeInPassFacts& f) { f.fluidSurface = true; }, true, false, false},
        {"a colour filter", [](GradeInPassFacts& f) { f.colourFilter = true; }, true, false, false},
        {"a glitch", [](GradeInPassFacts& f) { f.glitch = true; }, true, false, false},
        {"glass in view", [](GradeInPassFacts& f) { f.glassInView = true; }, true, false, false},
        {"a debug view", [](GradeInPassFacts& f) { f.debugView = 2; }, true, false, false},
        {"resolution scaling", [](GradeInPassFacts& f) { f.scaled = true; }, true, false, false},
    };
    for (const Case& c : cases) {
        GradeInPassFacts f = eye;
        c.change(f);
        int asked = 0;
        // The comma expression counts the call and then returns the row's answer. The count must
        // come out as exactly 1 or 0, so the test also catches a rule that gives the right answer
        // but asks for the pipelines too early or twice.
        EXPECT_EQ(GradeInPass(f, [&] { return ++asked, c.pipelinesMade; }), c.graded) << c.what;
        EXPECT_EQ(asked, c.asked ? 1 : 0) << c.what;
    }
    // Only the exact text "0" disables it; "00" and an unset variable leave it enabled.
    EXPECT_TRUE(GradeInPassDisabledBy(Env({{"KX_GRADE_IN_PASS", "0"}})));
    EXPECT_FALSE(GradeInPassDisabledBy(Env({{"KX_GRADE_IN_PASS", "00"}})));
    EXPECT_FALSE(GradeInPassDisabledBy(Env({})));
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, sepia[9] = {0.4f, 0.7f, 0.2f, 0.3f, 0.7f, 0.2f, 0.3f, 0.5f, 0.1f};
    EXPECT_TRUE(ColourFilterIsIdentity(identity));
    EXPECT_FALSE(ColourFilterIsIdentity(sepia));
}

// The scale is first held between a lower limit and 1, then each side is rounded on its own. The
// limit is a half without an upscaler and a third with one: 0.1 turns 1280 x 720 into 640 x 360,
// and 1200 x 720 into 400 x 240. At 0.75, 101 x 99 gives 75.75 and 74.25, so 76 x 74.
TEST(RenderSize, ScaleIsClampedByTheUpscalerAndEverySideKeepsAPixel) {
    struct Case {
        const char* name;
        uint32_t w, h;
        float scale;
        bool allowed, upscaler;
        uint32_t rw, rh;
        // Tells whether the size really differs, not whether scaling was allowed: 1.7 is held to
        // 1, which leaves 800 x 600 and false.
        bool scaled;
    };
    const Case cases[] = {
        {"not allowed", 1280, 720, 0.5f, false, false, 1280, 720, false},
        {"0.1 with TAA gives a half", 1280, 720, 0.1f, true, false, 640, 360, true},
        {"0.1 with an upscaler gives a third", 1200, 720, 0.1f, true, true, 400, 240, true},
        {"above 1 gives 1", 800, 600, 1.7f, true, false, 800, 600, false},
        {"one pixel wide", 1, 9, 0.5f, true, false, 1, 5, true},
        {"rounded to the nearest", 101, 99, 0.75f, true, false, 76, 74, true},
    };
    for (const Case& c : cases) {
        const RenderSize r = ChooseRenderSize(c.w, c.h, c.scale, c.allowed, c.upscaler);
        EXPECT_EQ(r.width, c.rw) << c.name;
        EXPECT_EQ(r.height, c.rh) << c.name;
        EXPECT_EQ(r.scaled, c.scaled) << c.name;
        // The aspect comes from the rounded size, not from the requested one: 76 / 74 is about
        // 1.027 where 101 / 99 is about 1.020. A projection built from it matches the pixels that
        // are drawn.
        EXPECT_FLOAT_EQ(r.aspect, float(c.rw) / float(c.rh)) << c.name;
    }
    EXPECT_STREQ(AntiAliasingName(1, true, false), "fsr");
    EXPECT_STREQ(AntiAliasingName(3, true, false), "dlss");
    // With 0 as the first argument the two flags decide, and the second outranks the third: both
    // set give "taa", the third alone "spatial", neither "off".
    EXPECT_STREQ(AntiAliasingName(0, true, true), "taa");
    EXPECT_STREQ(AntiAliasingName(0, false, true), "spatial");
    EXPECT_STREQ(AntiAliasingName(0, false, false), "off");
}

TEST(Jitter, TaaCyclesEightHaltonPoints) {
    // The counter is incremented first: counter 1 is Halton index 2.
    EXPECT_FLOAT_EQ(TaaJitter(1).x, 0.25f - 0.5f);
    // Halton index 2 is 1/4 in base 2 and 2/3 in base 3. Taking away 0.5 centres the points on the
    // pixel, so y is about 0.167.
    EXPECT_NEAR(TaaJitter(1).y, 2.0f / 3.0f - 0.5f, 1e-6f);
    // Counters eight apart land on the same index, so the two results are equal to the bit and
    // need no tolerance.
    EXPECT_EQ(TaaJitter(3), TaaJitter(11));
    EXPECT_NE(TaaJitter(3), TaaJitter(4));
}

// The rows sit on both sides of the limits: the distance limit lies between 3.9 and 4.1, the turn
// limit between 30 and 45 degrees. The camera's own flag cuts even when nothing moved.
TEST(CameraCut, AJumpOrASharpTurnDropsEveryHistory) {
    struct Case {
        const char* name;
        glm::vec3 position;
        float turnDegrees;
        bool flag;
        bool cut;
    };
    const Case cases[] = {
        {"still", {0, 0, 0}, 0.0f, false, false},
        {"moved 3.9 m", {3.9f, 0, 0}, 0.0f, false, false},
        {"moved 4.1 m", {0, 0, 4.1f}, 0.0f, false, true},
        {"turned 30 degrees", {0, 0, 0}, 30.0f, false, false},
        {"turned 45 degrees", {0, 0, 0}, 45.0f, false, true},
        {"the camera says so", {0, 0, 0}, 0.0f, true, true},
    };
    for (const Case& c : cases) {
        Camera camera;
        camera.position = c.position;
        camera.yaw = -90.0f + c.turnDegrees;
        camera.pitch = 0.0f;
        camera.cut = c.flag;
        // All five start as valid, so a flag the cut forgets to clear stays visible.
        HistoryFlags h{true, true, true, true, true};
        // The view direction of the frame before, taken from a default camera and flattened to the
        // horizontal. The "still" row holds only if that matches a yaw of -90, which is why the
        // turns are added to that value.
        const glm::vec3 forward = Camera{}.Forward();
        EXPECT_EQ(CutHistories(camera, glm::vec3(0.0f), glm::normalize(glm::vec3(forward.x, 0.0f, forward.z)), h), c.cut)
            << c.name;
        const bool any = h.denoiser || h.depth_pyramid || h.upscaler || h.taa || h.previous_view_proj;
        // Comparing both `all` and `any` with the expectation rules out a half-done cut: a single
        // history left standing makes `any` true, and a single one dropped without a cut makes
        // `all` false.
        const bool all = h.denoiser && h.depth_pyramid && h.upscaler && h.taa && h.previous_view_proj;
        EXPECT_EQ(all, !c.cut) << c.name;
        EXPECT_EQ(any, !c.cut) << c.name;
    }
}

// The first rule doubles: 65537 gives 131074. The second adds half, rounded down, and never goes
// below 4096. The floor stops mattering right at 2731, where 2731 + 1365 is 4096; 2732 + 1366 is
// already 4098.
TEST(Buffers, GrowDoublesTheRequestAndEnsureAddsHalfWithAFloor) {
    EXPECT_EQ(GrownSize(65537), 131074u);
    EXPECT_EQ(EnsuredSize(1), 4096u);
    EXPECT_EQ(EnsuredSize(10000), 15000u);
    EXPECT_EQ(EnsuredSize(2731), 4096u);
    EXPECT_EQ(EnsuredSize(2732), 4098u);
}

// An open frame takes any of these writes at once. Otherwise the device needs descriptor indexing
// and the binding must be one made for update after bind, as 22, 24 and 33 are here. Vulkan
// forbids changing other bindings of a set that submitted work may still use, so those writes
// wait.
TEST(HeldBackWrites, OnlyTheOpenFrameOrUpdateAfterBindBindingsTakeWritesAtOnce) {
    struct Case {
        bool indexing;
        uint32_t binding;
        bool open;
        bool now;
    };
    const Case cases[] = {
        {true, 33, false, true},  {true, 22, false, true},  {true, 24, false, true},
        {true, 2, false, false},  // a buffer binding of a set that may be in use waits
        {true, 9, false, false},  {false, 33, false, false}, {false, 2, false, false},
        {false, 33, true, true},  {false, 2, true, true},   {true, 16, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WritesAtOnce(c.indexing, c.binding, c.open), c.now)
            << "indexing " << c.indexing << " binding " << c.binding << " open " << c.open;

    std::vector<PendingWrite> pending;
    // Made-up handles that are only compared and never reach Vulkan. The number tells which write
    // survived.
    const auto view = [](uintptr_t n) { return reinterpret_cast<VkImageView>(n); };
    QueuePendingWrite(pending, {33, 40, VK_NULL_HANDLE, view(1), 5, 1, VK_NULL_HANDLE});
    QueuePendingWrite(pending, {33, 5, VK_NULL_HANDLE, view(2), 5, 1, VK_NULL_HANDLE});
    QueuePendingWrite(pending, {33, 40, VK_NULL_HANDLE, view(3), 5, 1, VK_NULL_HANDLE});
    QueuePendingWrite(pending, {33, 5, VK_NULL_HANDLE, view(4), 5, 1, VK_NULL_HANDLE});
    QueuePendingWrite(pending, {9, 0, VK_NULL_HANDLE, view(5), 5, 1, VK_NULL_HANDLE});
    QueuePendingWrite(pending, {9, 0, VK_NULL_HANDLE, view(6), 5, 1, VK_NULL_HANDLE});
    // Slot 40 keeps both writes in order; slot 5 and binding 9 keep only the later one.
    ASSERT_EQ(pending.size(), 4u);
    // The order shows how a replacement works: the older write to slot 5 is removed and the new
    // one goes to the end. Overwriting it in place would put view 4 ahead of view 3.
    EXPECT_EQ(pending[0].view, view(1));
    EXPECT_EQ(pending[1].view, view(3));
    EXPECT_EQ(pending[2].view, view(4));
    EXPECT_EQ(pending[3].view, view(6));
}

// The fourth byte of each pixel is dropped, so 8 bytes become 6, and the flag swaps the first and
// third: 10, 20, 30 becomes 30, 20, 10. The half-float values cover one, a negative, the smallest
// subnormal and infinity, which take different paths through a conversion.
TEST(Readback, FourBytePixelsBecomeRgbWithBlueFirstFormatsSwapped) {
    const uint8_t pixels[8] = {10, 20, 30, 255, 40, 50, 60, 255};
    EXPECT_EQ(RgbFromFourBytes(pixels, 2, 1, false), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(RgbFromFourBytes(pixels, 2, 1, true), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
    EXPECT_FLOAT_EQ(HalfToFloat(0x3C00), 1.0f);
    EXPECT_FLOAT_EQ(HalfToFloat(0xC000), -2.0f);
    EXPECT_FLOAT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
}

// The byte offsets of a SPIR-V struct's members by the struct's name (Offset decorations).
std::vector<uint32_t> MemberOffsets(const std::vector<uint32_t>& words, const std::string& structName) {
    // Zero is never a valid SPIR-V id, so it stands for "not found". No decoration then matches
    // and the result is empty, which the caller's size check catches.
    uint32_t id = 0;
    ForEachInstruction(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        // `w` starts after the instruction's first word: `w[0]` is the named id, and the name
        // follows as packed, zero-terminated bytes, so it can be compared as a C string. The count
        // test makes sure there is a name word to read.
        if (op == 5 && count >= 2 && structName == reinterpret_cast<const char*>(&w[1])) id = w[0];  // OpName
    });
    std::vector<uint32_t> offsets;
    ForEachInstruction(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        // The operands are struct id, member index, decoration and its value. The count is tested
        // first, so `w[3]` is there to read.
        if (op == 72 && count == 4 && w[0] == id && w[2] == 35) {  // OpMemberDecorate Offset
            // Grows as needed, so members may come in any order; an index that never gets an
            // offset stays 0.
            if (offsets.size() <= w[1]) offsets.resize(w[1] + 1);
            offsets[w[1]] = w[3];
        }
    });
    return offsets;
}

TEST(FrameBlock, TheShadersSeeTheLayoutTheCpuWrites) {
    std::vector<std::string> included;
    const std::string common = ExpandIncludes("vk_common.glsl", included);
    ASSERT_FALSE(common.empty());
    // The body names members up to the end of the block, so the compile fails if the shared text
    // renames one of them or gives `ddgiCasc` fewer than twelve elements.
    const std::string shader = "#version 460\n" + common +
                               "layout(location = 0) out vec4 o;\n"
                               "void main() { o = frame.params + frame.ddgiCasc[11] + vec4(frame.ddgiCounts) + frame.clipPlane + frame.mirrorShown\n"
                               "    + frame.invViewProjJR[0] + frame.curViewProjR[1] + frame.prevViewProjR[2]; }\n";
    AcquireGlslang();
    std::vector<uint32_t> words;
    std::string error;
    const bool compiled = CompileGlslToSpirv("frame_block.frag", shader, "", SpirvTarget::Vulkan13, words, error);
    // Released before the check on the result: ASSERT_TRUE leaves the function on failure, and a
    // release placed after it would be skipped.
    ReleaseGlslang();
    ASSERT_TRUE(compiled) << error;
    const std::vector<uint32_t> offsets = MemberOffsets(words, "Frame");
    // Must stop the test on failure, since the checks below index up to 51. They go by position,
    // so a member inserted in the block shifts the numbers after it, and those have to be changed
    // here along with both declarations.
    ASSERT_EQ(offsets.size(), 52u);
    EXPECT_EQ(offsets[11], offsetof(FrameBlock, params));
    // The literal catches what the comparison before it can't: both sides moving together by the
    // same amount.
    EXPECT_EQ(offsets[11], 736u);
    EXPECT_EQ(offsets[23], offsetof(FrameBlock, ddgiCounts));
    EXPECT_EQ(offsets[29], offsetof(FrameBlock, viewProjR));
    EXPECT_EQ(offsets[46], offsetof(FrameBlock, ddgiCasc));
    EXPECT_EQ(offsets[47], offsetof(FrameBlock, clipPlane));
    EXPECT_EQ(offsets[48], offsetof(FrameBlock, mirrorShown));
    EXPECT_EQ(offsets[49], offsetof(FrameBlock, invViewProjJR));
    EXPECT_EQ(offsets[50], offsetof(FrameBlock, curViewProjR));
    EXPECT_EQ(offsets[51], offsetof(FrameBlock, prevViewProjR));
    // The last member is a 4 x 4 float matrix of 64 bytes, so it has to start at 1792.
    EXPECT_EQ(offsets[51] + 64, 1856u) << "the block ends at 1,856 bytes";
    // The offsets alone would miss a member added at the end of the C++ struct only; its size
    // shows it.
    EXPECT_EQ(sizeof(FrameBlock), 1856u);
}

} // namespace
} // namespace kx::vk
