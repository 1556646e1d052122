// The pause menu's rules: its widths, what the graphics rows offer on OpenGL and why, the render
// scale's floors and the upscale preview, the frame-rate limit's "Off", the built-in controls'
// rows and conflict line, and the mods page's texts.
#include <gtest/gtest.h>

#include "app/PauseMenu.h"
#include "dist/Mods.h"
#include "input/InputMap.h"

namespace kx {
namespace {

TEST(PauseMenuRules, WindowWidthsFollowTheOpenPages) {
    EXPECT_EQ(PauseMenuWidth(false, false), 280.0f);
    EXPECT_EQ(PauseMenuWidth(true, false), 520.0f);
    EXPECT_EQ(PauseMenuWidth(true, true), 560.0f) << "the mods page wins over the settings";
    EXPECT_EQ(PauseMenuWidth(false, true), 560.0f);
}

TEST(PauseMenuRules, OnOpenGlOnlyTheBuiltInUpscalerAndNoDeviceFeature) {
    // Default caps have vulkan false, so they stand for OpenGL, and the answers below come from
    // the missing backend rather than from a missing library or device.
    const GraphicsCaps gl;
    EXPECT_TRUE(UpscalerEnabled(0, gl));
    // A usable upscaler has a null reason, not an empty text, so a caller has to test for null
    // before printing it.
    EXPECT_EQ(UpscalerGreyedReason(0, gl), nullptr);
    for (int32_t u = 1; u <= 3; ++u) {
        EXPECT_FALSE(UpscalerEnabled(u, gl));
        EXPECT_STREQ(UpscalerGreyedReason(u, gl), "Vulkan only (this is OpenGL)");
    }
    EXPECT_STREQ(LowLatencyName(gl), "");
    EXPECT_EQ(LowLatencyTooltip(gl), "Vulkan only (this is OpenGL)");
    EXPECT_STREQ(HdrTooltip(gl), "Vulkan only (this is OpenGL)");
    EXPECT_STREQ(FrameGenerationTooltip(gl), "AMD FSR 3 frame generation: Vulkan only (this is OpenGL)");

    // With Vulkan on, the reason moves to the next thing missing, the FSR library, and setting fsr
    // then clears the way for upscaler 1.
    GraphicsCaps vk;
    vk.vulkan = true;
    EXPECT_STREQ(UpscalerGreyedReason(1, vk), "Needs amd_fidelityfx_vk.dll next to the game");
    vk.fsr = vk.reflex = true;
    EXPECT_TRUE(UpscalerEnabled(1, vk));
    EXPECT_NE(LowLatencyTooltip(vk).find("(NVIDIA Reflex)"), std::string::npos);
}

TEST(PauseMenuRules, RenderScaleFloorsAndUpscalePreview) {
    EXPECT_EQ(RenderScaleFloorPercent(0), 50) << "the built-in TAA";
    EXPECT_EQ(RenderScaleFloorPercent(1), 34) << "FSR";
    // A third is 33.3 percent: below the floor of 50 here, yet allowed with upscaler 1, whose
    // floor of 34 is that third rounded up to a whole percent.
    EXPECT_FALSE(UpscaleModeEnabled(4, 0)) << "Ultra Performance (1/3) greyed with TAA";
    EXPECT_TRUE(UpscaleModeEnabled(3, 0));
    EXPECT_TRUE(UpscaleModeEnabled(4, 1));
    struct Case {
        float scale;
        const char* preview;
    };
    for (const Case& c : {Case{1.0f, "Native AA"}, Case{0.667f, "Quality"}, Case{0.5f, "Performance"},
                          Case{0.75f, "Custom"}})
        EXPECT_STREQ(UpscaleQualityPreview(c.scale), c.preview) << c.scale;
}

TEST(PauseMenuRules, FrameRateLimitBelowTenIsOff) {
    // Off is stored as 0. The values 9 and 10 stand on the two sides of the edge.
    EXPECT_EQ(StoredFrameRateLimit(5), 0.0f);
    EXPECT_EQ(StoredFrameRateLimit(9), 0.0f);
    EXPECT_EQ(StoredFrameRateLimit(10), 10.0f);
    EXPECT_EQ(StoredFrameRateLimit(240), 240.0f);
}

TEST(PauseMenuRules, ControlsRowsFollowTheLevel) {
    ControlsRowRules rules;
    // An empty list asks for the built-in rows; a filled one, as in the last case, takes their
    // place.
    std::vector<ControlsRow> rows = ControlsRows({}, rules);
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[4].label, "Jump");
    EXPECT_EQ(rows[10].label, "Fly up");

    rules.flying_allowed = false;
    rows = ControlsRows({}, rules);
    EXPECT_EQ(rows.size(), 13u) << "no fly rows in a packaged game without flight";
    // Starting from 13 rows: two fly rows return, grapple adds one and the view row goes, so 13 +
    // 2 + 1 - 1 = 15.
    rules.level_flight = true;
    rules.grapple = true;
    rules.first_person_forced = true;
    rows = ControlsRows({}, rules);
    EXPECT_EQ(rows.size(), 15u) << "fly and fly down back, fly up not, grapple added, view gone";
    EXPECT_EQ(rows.back().label, "Grapple");
    for (const ControlsRow& r : rows) EXPECT_NE(r.action, kActionView);

    // The rules carry over from above: first_person_forced drops the view entry, while grapple
    // adds no row to the game's own list.
    rows = ControlsRows({{"Look about", kActionView}, {"Open", kActionUse}}, rules);
    ASSERT_EQ(rows.size(), 1u) << "the game's list, still without the view row";
    EXPECT_EQ(rows[0].label, "Open");
}

TEST(PauseMenuRules, OneConflictLineNamesTheFirstPairAndWhatItShares) {
    InputMap map;
    // -1 marks an empty slot. Every action now has four of them, and these equal values must not
    // count as a shared key.
    for (BindingSlots& s : map.bindings) s = {-1, -1, -1, -1};
    EXPECT_EQ(BuiltinConflict(map), "");
    map.bindings[kActionFly] = {70, -1, -1, -1};
    map.bindings[kActionFlyUp] = {70, -1, -1, -1};
    EXPECT_EQ(BuiltinConflict(map), "") << "the fly actions never conflict";
    // Code 32 now sits in three actions, once in a second slot, so slots are compared across
    // positions and only one of the three pairs is named.
    map.bindings[kActionJump] = {32, -1, -1, -1};
    map.bindings[kActionUse] = {69, 32, -1, -1};
    map.bindings[kActionGrab] = {32, -1, -1, -1};
    EXPECT_EQ(BuiltinConflict(map), "jump and use share Space");
}

TEST(PauseMenuRules, ModTextsCarryTheirMarks) {
    ModRecord mod;
    mod.name = "Trees";
    mod.version = "1.2";
    mod.files = 1;
    EXPECT_EQ(ModNodeText(mod), "Trees 1.2");
    EXPECT_EQ(ModDetailLine(mod), "sandboxed scripts, 1 file");
    mod.errors = {"broken"};
    EXPECT_EQ(ModNodeText(mod), "Trees 1.2  (not working)");
    // The errors are still set here, so the pack mark takes the place of the "not working" one
    // instead of joining it.
    mod.pack = true;
    EXPECT_EQ(ModNodeText(mod), "Trees 1.2  (pack, unsigned)");
    mod.official = true;
    mod.files = 3;
    // Given as http, files; the detail line shows them in alphabetical order.
    mod.permissions = {"http", "files"};
    EXPECT_EQ(ModNodeText(mod), "Trees 1.2  (official pack)");
    EXPECT_EQ(ModDetailLine(mod), "trusted (signed), 3 files; may use: files, http");
}

} // namespace
} // namespace kx
