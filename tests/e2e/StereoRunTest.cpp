// A headset's two eyes on a four-target Vulkan device (KX_FAKE_STEREO=1 draws them side by side)
// in real runs under the validation layers: both eyes in one multiview pass against each eye
// drawn in a pass of its own (KX_MULTIVIEW=0), on the contact level (make_level_contact.py: a
// 0.3 m box on a white floor before the camera, a low sun behind it shining towards the camera).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

class StereoRun : public e2e::WindowedTest {
protected:
    StereoRun() : WindowedTest("kx_stereo_") {}

    // A run of the contact level whose script sets `settings` at the first frame; the log in `log`.
    e2e::Picture Take(const std::string& name, const std::string& env, const std::string& settings, std::string& log) {
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{" << settings << "} end\n"
                              << "    if frame == 10 then print('two views', tostring(render_stats().multiview)) end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/contact.glb", "--vulkan", "--size",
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
// the depth copy and darkens what that eye drawn alone darkens.
TEST_F(StereoRun, TheTwoViewPassDrawsEachEyesContactShadowsAsThatEyeAlone) {
    const std::string base = "aa = 'off', ssr = false, ssao = true, sun_shadows = false, contact_shadows = ";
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

// With TAA or screen-space reflections on, the eyes are still drawn one at a time, each with the
// histories of its own; each eye then shows the level as both eyes drawn in one pass without
// them do (TAA smooths the box's edges only).
TEST_F(StereoRun, WithTaaOrReflectionsEachEyeIsDrawnInAPassOfItsOwn) {
    const std::string common = "ssao = true, sun_shadows = true, contact_shadows = true, ";
    std::string log;
    const e2e::Picture both = Take("both", "", common + "aa = 'off', ssr = false", log);
    EXPECT_TRUE(Has(log, "lua: two views  true")) << log;
    ASSERT_FALSE(both.rgb.empty());
    for (const char* effects : {"aa = 'taa', ssr = false", "aa = 'taa', ssr = true"}) {
        SCOPED_TRACE(effects);
        const e2e::Picture alone = Take("alone", "", common + effects, log);
        EXPECT_TRUE(Has(log, "lua: two views  false")) << log;
        ASSERT_EQ(alone.rgb.size(), both.rgb.size());
        EXPECT_LT(Rmse(alone, both), 6.0) << "each eye drawn alone shows what the two-view pass shows";
    }
}

} // namespace
