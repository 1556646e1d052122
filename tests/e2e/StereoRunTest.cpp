// A headset's two eyes on a four-target Vulkan device (KX_FAKE_STEREO=1 draws them side by side)
// in real runs under the validation layers: both eyes in one multiview pass against each eye
// drawn in a pass of its own (KX_MULTIVIEW=0, one one-view frame per eye), on the contact level
// (make_level_contact.py: a 0.3 m box on a white floor before the camera, a low sun behind it
// shining towards the camera), the glossy tower level (make_level_tower.py --glossy: a red
// tower beyond a polished floor that mirrors it) and the levels each effect is pictured on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

constexpr int kW = 640, kH = 180;   // two eyes of 320 x 180

double Luma(const e2e::Picture& p, size_t i) {
    return 0.2126 * p.rgb[i * 3] + 0.7152 * p.rgb[i * 3 + 1] + 0.0722 * p.rgb[i * 3 + 2];
}

// The root of the mean squared difference over all channels.
double Rmse(const e2e::Picture& a, const e2e::Picture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) {
        const double d = double(a.rgb[i]) - double(b.rgb[i]);
        sum += d * d;
    }
    return std::sqrt(sum / double(std::max<size_t>(a.rgb.size(), 1)));
}

// The same over one eye's half of the pictures (0 left, 1 right).
double EyeRmse(const e2e::Picture& a, const e2e::Picture& b, int eye) {
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = (size_t(y) * kW + size_t(x)) * 3 + size_t(ch);
                if (i >= a.rgb.size() || i >= b.rgb.size()) continue;
                const double d = double(a.rgb[i]) - double(b.rgb[i]);
                sum += d * d;
                ++n;
            }
    return std::sqrt(sum / double(std::max<size_t>(n, 1)));
}

// The red pixels in the lower half of one eye: below the horizon, the tower's reflection.
int RedBelowTheHorizon(const e2e::Picture& p, int eye) {
    int red = 0;
    for (int y = kH / 2; y < kH; ++y)
        for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x) {
            const size_t i = (size_t(y) * kW + size_t(x)) * 3;
            if (i + 2 >= p.rgb.size()) continue;
            red += p.rgb[i] > p.rgb[i + 1] + 30 && p.rgb[i] > p.rgb[i + 2] + 30;
        }
    return red;
}

// The steepest step in one channel (0 red, 1 green) from one pixel to the next along one eye's
// rows from `top` to `bottom` (shares of the height): a sharp edge's.
int SteepestStep(const e2e::Picture& p, int eye, double top, double bottom, int channel) {
    int step = 0;
    for (int y = int(top * kH); y < int(bottom * kH); ++y)
        for (int x = eye * kW / 2; x + 1 < (eye + 1) * kW / 2; ++x) {
            const size_t i = (size_t(y) * kW + size_t(x)) * 3 + size_t(channel);
            if (i + 3 >= p.rgb.size()) continue;
            step = std::max(step, std::abs(int(p.rgb[i + 3]) - int(p.rgb[i])));
        }
    return step;
}

// One eye's brightest pixel over the rows from `top` to `bottom` (shares of the height).
double EyeBrightest(const e2e::Picture& p, int eye, double top, double bottom) {
    double brightest = 0;
    for (int y = int(top * kH); y < int(bottom * kH); ++y)
        for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x) {
            const size_t i = size_t(y) * kW + size_t(x);
            if (i * 3 + 2 < p.rgb.size()) brightest = std::max(brightest, Luma(p, i));
        }
    return brightest;
}

// The pixels of one eye between red and what lies behind it (a red edge's).
int PartlyRed(const e2e::Picture& p, int eye) {
    int partly = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x) {
            const size_t i = (size_t(y) * kW + size_t(x)) * 3;
            if (i + 2 >= p.rgb.size()) continue;
            const int redness = int(p.rgb[i]) - int(p.rgb[i + 1]);
            partly += redness > 15 && redness < 100;
        }
    return partly;
}

// The reddish pixels of one eye.
int RedPixels(const e2e::Picture& p, int eye) {
    int red = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x) {
            const size_t i = (size_t(y) * kW + size_t(x)) * 3;
            if (i + 2 < p.rgb.size()) red += p.rgb[i] > p.rgb[i + 1] + 30 && p.rgb[i] > p.rgb[i + 2] + 30;
        }
    return red;
}

class StereoRun : public e2e::WindowedTest {
protected:
    StereoRun() : WindowedTest("kx_stereo_") {}

    // A run of `level` (the contact level by default) whose script sets `settings` at the first
    // frame and runs `each` every frame; the log in `log`.
    e2e::Picture Take(const std::string& name, const std::string& env, const std::string& settings, std::string& log,
                      const std::string& level = "contact.glb", const std::string& each = "") {
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{" << settings << "} end\n" << each << "\n"
                              << "    if frame == 10 then print('two views', tostring(render_stats().multiview)) end\n"
                              << "    if frame == 10 then print('traced', tostring(render_stats().rt_reflections), "
                              << "tostring(render_stats().rt_denoised)) end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/" + level, "--vulkan", "--size",
                                      std::to_string(kW), std::to_string(kH), "--script", script.string(), "--frames",
                                      "16", "--screenshot", shot.string()},
                                     "KX_VK_VALIDATION=1 KX_LEAN=0 KX_FAKE_STEREO=1 " + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        log = r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

// The pixels that `on` darkens to below 80 % of `off` (of those brighter than 30 in `off`).
std::vector<bool> Darkened(const e2e::Picture& off, const e2e::Picture& on) {
    std::vector<bool> dark(off.rgb.size() / 3, false);
    for (size_t i = 0; i < dark.size(); ++i) dark[i] = Luma(off, i) > 30.0 && Luma(on, i) < 0.8 * Luma(off, i);
    return dark;
}

// The sun's maps off, so that only the contact shadows' march over the pre-pass depth darkens
// the floor at the box's foot: in the two-view pass each eye marches through its own half of
// the depth copy and darkens what that eye drawn alone darkens, without TAA and with it (each
// eye's march through its own jittered matrices).
TEST_F(StereoRun, TheTwoViewPassDrawsEachEyesContactShadowsAsThatEyeAlone) {
    for (const char* aa : {"off", "taa"}) {
        SCOPED_TRACE(aa);
        const std::string base = std::string("aa = '") + aa +
                                 "', ssr = false, ssao = true, sun_shadows = false, contact_shadows = ";
        std::string log;
        const e2e::Picture aloneOff = Take("alone_off", "KX_MULTIVIEW=0", base + "false", log);
        const e2e::Picture aloneOn = Take("alone_on", "KX_MULTIVIEW=0", base + "true", log);
        EXPECT_TRUE(Has(log, "lua: two views  false")) << log;
        const e2e::Picture bothOff = Take("both_off", "", base + "false", log);
        const e2e::Picture bothOn = Take("both_on", "", base + "true", log);
        EXPECT_TRUE(Has(log, "Vulkan: multiview on (both eyes in one scene pass")) << log;
        EXPECT_TRUE(Has(log, "lua: two views  true")) << log;
        ASSERT_FALSE(aloneOff.rgb.empty());
        for (const e2e::Picture* p : {&aloneOn, &bothOff, &bothOn}) ASSERT_EQ(p->rgb.size(), aloneOff.rgb.size());
        EXPECT_LT(Rmse(bothOff, aloneOff), 2.0) << "the two-view picture without contact shadows";
        EXPECT_LT(Rmse(bothOn, aloneOn), 2.0) << "the two-view picture with contact shadows";

        const std::vector<bool> alone = Darkened(aloneOff, aloneOn), both = Darkened(bothOff, bothOn);
        for (int eye = 0; eye < 2; ++eye) {
            SCOPED_TRACE(eye == 0 ? "left eye" : "right eye");
            int shadowed = 0, shared = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = eye * kW / 2; x < (eye + 1) * kW / 2; ++x) {
                    const size_t i = size_t(y) * kW + size_t(x);
                    shadowed += alone[i];
                    shared += alone[i] && both[i];
                }
            EXPECT_GT(shadowed, 40) << "contact shadows at the box's foot";
            EXPECT_GE(shared, shadowed * 8 / 10) << "the two-view pass darkens the same floor";
        }
    }
}

// With TAA, screen-space reflections and ambient occlusion on, both eyes are still drawn in one
// two-view pass, each eye then traced, resolved into its own histories and post-processed in
// turn: each eye shows what the one-view frame of that eye shows, the polished floor mirrors the
// red tower in both eyes, and TAA changes both eyes as it changes each eye drawn alone.
TEST_F(StereoRun, WithTaaReflectionsAndOcclusionBothEyesShareOnePassAndShowWhatEachEyeAloneShows) {
    // Probe GI off: its budget follows the measured GPU time, which differs between runs.
    const std::string common = "ssao = true, sun_shadows = true, contact_shadows = true, gi = false, ";
    struct Case {
        const char *name, *effects;
    };
    const Case cases[] = {{"plain", "aa = 'off', ssr = false"},
                          {"taa", "aa = 'taa', ssr = false"},
                          {"taa_ssr", "aa = 'taa', ssr = true"}};
    std::vector<e2e::Picture> both, alone;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        both.push_back(Take(std::string("both_") + c.name, "", common + c.effects, log, "tower_glossy.glb"));
        EXPECT_TRUE(Has(log, "lua: two views  true")) << log;
        alone.push_back(
            Take(std::string("alone_") + c.name, "KX_MULTIVIEW=0", common + c.effects, log, "tower_glossy.glb"));
        EXPECT_TRUE(Has(log, "lua: two views  false")) << log;
        ASSERT_FALSE(both.back().rgb.empty());
        ASSERT_EQ(alone.back().rgb.size(), both.back().rgb.size());
        for (int eye = 0; eye < 2; ++eye)
            EXPECT_LT(EyeRmse(both.back(), alone.back(), eye), 2.0)
                << (eye == 0 ? "left" : "right") << " eye against that eye drawn alone";
    }
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye == 0 ? "left eye" : "right eye");
        EXPECT_GT(RedBelowTheHorizon(both[2], eye), RedBelowTheHorizon(both[1], eye) + 40)
            << "the tower's reflection in the floor";
        EXPECT_GT(RedBelowTheHorizon(alone[2], eye), RedBelowTheHorizon(alone[1], eye) + 40)
            << "the one-view frame's reflection";
        const double taaAlone = EyeRmse(alone[1], alone[0], eye), taaBoth = EyeRmse(both[1], both[0], eye);
        EXPECT_GT(taaAlone, 0.3) << "TAA changes the eye drawn alone";
        EXPECT_NEAR(taaBoth, taaAlone, 0.5 * taaAlone + 0.3) << "and changes the two-view frame's eye as much";
    }
}

// The effects after the scene pass draw each eye of the two-view frame on its own layers, each
// through its own camera and histories: volumetric fog (make_level_fog.py's lamp level: the
// lamp's halo in the air), depth of field (make_level_tower.py --dof: the far tower blurred),
// motion blur (the VR level's camera carried 0.3 m sideways each frame: the red cube's edges
// smeared) and
// ray-traced reflections, plain and denoised (make_level_tower.py --above: the tower's red in the
// polished floor). Both eyes share the scene pass and each shows what that eye drawn alone shows
// (but with the denoiser: drawn alone, the eyes take turns in one history, where the two-view
// frame keeps one per eye; there each eye shows the plain traced reflections less their noise),
// and each eye differs from the same frame without the effect as the level says it should.
TEST_F(StereoRun, EveryEffectDrawsBothEyesOfTheTwoViewFrameAsEachEyeAlone) {
    const std::string common = "aa = 'taa', ssao = true, gi = false, ";
    const std::string panning =
        "    local x = -3 + frame * 0.3\n    camera.set(vec3(x, 0, 1.65), vec3(x, 4, 1.65))";
    enum class Shows { Halo, Blur, Smear, Red };
    struct Case {
        const char *name, *level, *on, *off;
        std::string each;
        Shows shows;
        bool alone;        // compared with each eye drawn alone
        bool denoised;
    };
    const Case cases[] = {
        {"fog", "fog_lamp.glb", "ssr = false, volumetrics = true", "ssr = false, volumetrics = false", "", Shows::Halo,
         true, false},
        {"dof", "tower_dof.glb", "ssr = false, dof = true", "ssr = false, dof = false", "", Shows::Blur, true, false},
        {"motion_blur", "vr.glb", "ssr = false, motion_blur = true", "ssr = false, motion_blur = false", panning,
         Shows::Smear, true, false},
        {"traced", "tower_above.glb", "ssr = true, rt_reflections = true, rt_denoise = false", "ssr = false", "",
         Shows::Red, true, false},
        {"denoised", "tower_above.glb", "ssr = true, rt_reflections = true, rt_denoise = true", "ssr = false", "",
         Shows::Red, false, true},
    };
    e2e::Picture plainTraced;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const e2e::Picture on = Take(std::string("both_on_") + c.name, "", common + c.on, log, c.level, c.each);
        EXPECT_TRUE(Has(log, "lua: two views  true")) << log;
        if (c.shows == Shows::Red)
            EXPECT_TRUE(Has(log, c.denoised ? "lua: traced  true  true" : "lua: traced  true  false")) << log;
        const e2e::Picture off = Take(std::string("both_off_") + c.name, "", common + c.off, log, c.level, c.each);
        EXPECT_TRUE(Has(log, "lua: two views  true")) << log;
        e2e::Picture alone;
        if (c.alone) {
            alone = Take(std::string("alone_on_") + c.name, "KX_MULTIVIEW=0", common + c.on, log, c.level, c.each);
            EXPECT_TRUE(Has(log, "lua: two views  false")) << log;
        }
        ASSERT_FALSE(on.rgb.empty());
        ASSERT_EQ(off.rgb.size(), on.rgb.size());
        if (c.alone) ASSERT_EQ(alone.rgb.size(), on.rgb.size());
        if (c.shows == Shows::Red && !c.denoised) plainTraced = on;
        for (int eye = 0; eye < 2; ++eye) {
            SCOPED_TRACE(eye == 0 ? "left eye" : "right eye");
            if (c.alone) EXPECT_LT(EyeRmse(on, alone, eye), 2.0) << "against that eye drawn alone";
            if (c.denoised && !plainTraced.rgb.empty())
                EXPECT_LT(EyeRmse(on, plainTraced, eye), 4.0) << "against the plain traced reflections";
            switch (c.shows) {
            case Shows::Halo:
                EXPECT_GT(EyeBrightest(on, eye, 0.2, 0.45), EyeBrightest(off, eye, 0.2, 0.45) + 60.0)
                    << "the lamp's halo in the air";
                break;
            case Shows::Blur:
                EXPECT_GT(SteepestStep(off, eye, 0.4, 0.5, 0), 40) << "the sharp tower";
                EXPECT_LT(SteepestStep(on, eye, 0.4, 0.5, 0), SteepestStep(off, eye, 0.4, 0.5, 0) / 2)
                    << "the far tower blurred";
                break;
            case Shows::Smear:
                EXPECT_GT(PartlyRed(on, eye), PartlyRed(off, eye) + 40) << "the cube's edges smeared";
                break;
            case Shows::Red:
                EXPECT_GT(RedPixels(on, eye), RedPixels(off, eye) + 40) << "the tower's red in the floor";
                break;
            }
        }
    }
}

} // namespace
