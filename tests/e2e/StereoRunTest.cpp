// A headset's two eyes on a four-target Vulkan device (KX_FAKE_STEREO=1 draws them side by side)
// in real runs under the validation layers: both eyes in one multiview pass against each eye
// drawn in a pass of its own (KX_MULTIVIEW=0, one one-view frame per eye), on the contact level
// (make_level_contact.py: a 0.3 m box on a white floor before the camera, a low sun behind it
// shining towards the camera) and the glossy tower level (make_level_tower.py --glossy: a red
// tower beyond a polished floor that mirrors it).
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

class StereoRun : public e2e::WindowedTest {
protected:
    StereoRun() : WindowedTest("kx_stereo_") {}

    // A run of `level` (the contact level by default) whose script sets `settings` at the first
    // frame; the log in `log`.
    e2e::Picture Take(const std::string& name, const std::string& env, const std::string& settings, std::string& log,
                      const std::string& level = "contact.glb") {
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{" << settings << "} end\n"
                              << "    if frame == 10 then print('two views', tostring(render_stats().multiview)) end\n"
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

} // namespace
