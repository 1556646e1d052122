// Prompts with input glyphs and the HUD over a headless interface: how a prompt splits (forced
// and unknown devices, unbound and undefined actions, an unclosed token), the glyph shapes, the
// plain text of input.plain, and what the HUD puts in the draw lists: bars in key order, glyph
// boxes under high contrast, the crosshair kinds, the fade and the loading screen.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "input/InputMap.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Hud.h"
#include "ui/Interface.h"
#include "ui/MenuWidgets.h"
#include "ui/Prompts.h"

namespace kx {
namespace {

class PromptsHud : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        map.Update(nullptr, 1.0f / 60.0f);   // the built-in actions mirrored into the layer
        ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
    }
    void TearDown() override {
        ui::FinishInterfaceFrame(false);
        ui::ShutdownInterface();
    }
    static ImDrawList* Foreground() { return ImGui::GetForegroundDrawList(); }
    // The alphas of the foreground's vertices from `first` on.
    static std::vector<int> Alphas(int first) {
        std::vector<int> out;
        const ImDrawList* list = Foreground();
        for (int i = first; i < list->VtxBuffer.Size; ++i) out.push_back(static_cast<int>(list->VtxBuffer[i].col >> 24));
        return out;
    }
    InputMap map;
    AccessibilitySettings access;
};

TEST_F(PromptsHud, PromptsSplitIntoTextAndGlyphs) {
    const InputActions& actions = map.actions;
    std::vector<PromptSegment> s = SplitPrompt("{@jump} to climb", actions);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].is_glyph);
    EXPECT_EQ(s[0].glyph.text, "Space");
    EXPECT_EQ(GlyphShapeOf(s[0].glyph), GlyphShape::KeyCap);
    EXPECT_EQ(s[1].text, " to climb");

    struct Case {
        const char* text;
        const char* plain;
    };
    const Case cases[] = {
        {"{@pause}  Skip", "[Esc]  Skip"},
        {"{@no_such_action} go", "[no_such_action] go"},
        {"{@jump:joystick}", "[Space]"},           // an unknown device is no device
        {"press {@jump", "press {@jump"},          // unclosed: literal
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PromptPlainText(c.text, actions), c.plain) << c.text;

    s = SplitPrompt("{@jump:playstation}", actions);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s[0].is_glyph) << s[0].text;
    EXPECT_EQ(s[0].glyph.kind, DeviceKind::PlayStation);
    EXPECT_EQ(GlyphShapeOf(s[0].glyph), GlyphShape::FaceSymbol) << "the cross of a PlayStation pad";
}

TEST_F(PromptsHud, GlyphShapesByBinding) {
    struct Case {
        const char* id;
        DeviceKind kind;
        GlyphShape shape;
    };
    const Case cases[] = {
        {"key:E", DeviceKind::Keyboard, GlyphShape::KeyCap},
        {"mouse:left", DeviceKind::Keyboard, GlyphShape::Mouse},
        {"mouse:wheel_up", DeviceKind::Keyboard, GlyphShape::Mouse},
        {"pad:a", DeviceKind::Xbox, GlyphShape::FaceLetter},
        {"pad:a", DeviceKind::PlayStation, GlyphShape::FaceSymbol},
        {"pad:left_stick", DeviceKind::Xbox, GlyphShape::Stick},
        {"pad:r3", DeviceKind::Xbox, GlyphShape::Stick},
        {"pad:dpad_up", DeviceKind::Xbox, GlyphShape::DPad},
        {"pad:lb", DeviceKind::Xbox, GlyphShape::Label},
        {"vr:a", DeviceKind::Quest, GlyphShape::VrButton},
    };
    for (const Case& c : cases) {
        InputGlyph g;
        g.id = c.id;
        g.kind = c.kind;
        g.text = "x";
        EXPECT_EQ(GlyphShapeOf(g), c.shape) << c.id;
        // Every shape draws something and has a width.
        const int before = Foreground()->VtxBuffer.Size;
        EXPECT_GT(DrawInputGlyph(Foreground(), 10, 10, g, 20, nullptr, 16, 1.0f), 0.0f) << c.id;
        EXPECT_GT(Foreground()->VtxBuffer.Size, before) << c.id;
    }
    InputGlyph combo;
    combo.parts = {"Ctrl", "S"};
    EXPECT_EQ(GlyphShapeOf(combo), GlyphShape::Combo);
    const int before = Foreground()->VtxBuffer.Size;
    DrawInputGlyph(Foreground(), 10, 10, combo, 20, nullptr, 16, 0.0f);
    for (int a : Alphas(before)) EXPECT_EQ(a, 0) << "a transparent glyph stays transparent";
}

TEST_F(PromptsHud, HudTextBoxesAndBars) {
    access.high_contrast = true;
    ui::HudFrame f;
    f.hud_texts = {"{@jump} to climb"};
    int before = Foreground()->VtxBuffer.Size;
    ui::DrawHud(f, access, map.actions);
    EXPECT_EQ(Alphas(before).at(0), 120) << "a glyph text's box keeps alpha 120 under high contrast";

    f.hud_texts = {"Gold 12"};
    before = Foreground()->VtxBuffer.Size;
    ui::DrawHud(f, access, map.actions);
    EXPECT_EQ(Alphas(before).at(0), 235) << "a plain text's box turns to 235";

    // Bars stack upward in the order they come (the application hands them in key order).
    f.hud_texts.clear();
    f.bars = {{"a", 1.0f}, {"b", 0.5f}, {"c", 0.0f}};
    before = Foreground()->VtxBuffer.Size;
    ui::DrawHud(f, access, map.actions);
    std::vector<float> boxes;
    const ImDrawList* list = Foreground();
    for (int i = before; i < list->VtxBuffer.Size; ++i)
        if (list->VtxBuffer[i].col >> 24 == 150) boxes.push_back(list->VtxBuffer[i].pos.y);
    ASSERT_FALSE(boxes.empty());
    // The first box ends 16 px under y = H - 34; the third starts two steps of 26 px higher.
    EXPECT_NEAR(*std::max_element(boxes.begin(), boxes.end()), 720 - 34 + 16, 1.5f);
    EXPECT_NEAR(*std::min_element(boxes.begin(), boxes.end()), 720 - 34 - 2 - 2 * 26, 1.5f);
    EXPECT_EQ(boxes.size() % 3, 0u) << "three boxes alike";
}

TEST_F(PromptsHud, CrosshairKindsAndTheUsePrompt) {
    ui::HudFrame f;
    f.crosshair = true;
    f.use_prompt_shown = true;
    f.use_prompt = "Open";
    access.crosshair = "none";
    int before = Foreground()->VtxBuffer.Size;
    ui::DrawHud(f, access, map.actions);
    EXPECT_GT(Foreground()->VtxBuffer.Size, before) << "the use prompt still shows";

    access.crosshair = "cross";
    access.crosshair_outline = true;
    before = Foreground()->VtxBuffer.Size;
    ui::DrawCrosshair(access, 640, 360, false, 1.0f);
    const std::vector<int> alphas = Alphas(before);
    EXPECT_EQ(alphas.size(), 32u) << "four outline arms and four arms, a quad each";
    EXPECT_EQ(alphas.front(), 200) << "the outline first";
    EXPECT_EQ(alphas.back(), 230) << "then the arms";

    access.crosshair = "none";
    before = Foreground()->VtxBuffer.Size;
    ui::DrawCrosshair(access, 640, 360, true, 1.0f);
    EXPECT_EQ(Foreground()->VtxBuffer.Size, before);
}

// A playing cinematic's letterbox: two opaque black bars of its fraction of the height.
TEST_F(PromptsHud, CinematicLetterboxBars) {
    ui::HudFrame f;
    f.cinematic = true;
    f.letterbox = 0.12f;
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    const int before = bg->VtxBuffer.Size;
    ui::DrawHud(f, access, map.actions);
    ASSERT_EQ(bg->VtxBuffer.Size - before, 8) << "two rectangles";
    float top = 0.0f, bottom = 720.0f;
    for (int i = before; i < before + 4; ++i) top = std::max(top, bg->VtxBuffer[i].pos.y);
    for (int i = before + 4; i < before + 8; ++i) bottom = std::min(bottom, bg->VtxBuffer[i].pos.y);
    EXPECT_NEAR(top, 720 * 0.12f, 0.5f);
    EXPECT_NEAR(bottom, 720 - 720 * 0.12f, 0.5f);
    EXPECT_EQ(bg->VtxBuffer[before].col, IM_COL32(0, 0, 0, 255));
}

TEST_F(PromptsHud, FadeAndLoadingScreenCoverTheDisplay) {
    int before = Foreground()->VtxBuffer.Size;
    ui::DrawFade(0.0005f);
    EXPECT_EQ(Foreground()->VtxBuffer.Size, before);
    ui::DrawFade(1.0f);
    EXPECT_EQ(Alphas(before), std::vector<int>(4, 255));

    before = Foreground()->VtxBuffer.Size;
    ui::DrawLoadingScreen(0, 0, 0, true, 0.5f, "Loading");
    EXPECT_GT(Foreground()->VtxBuffer.Size, before + 12) << "black, the track, the fill and the text";
}

// A value typed into a slider (ctrl-click) is held to the row's range before the caller stores it.
TEST_F(PromptsHud, SlidersHoldTypedValuesToTheirRange) {
    ImGui::Begin("Paused");
    float fov = 1000.0f, scale = 0.0f, nan = std::nanf("");
    ui::SliderFloat("Field of view", fov, 50.0f, 110.0f, "%.0f");
    ui::SliderFloat("Scale", scale, 0.5f, 1.0f, "%.2f");
    ui::SliderFloat("Odd", nan, 0.0f, 1.0f, "%.2f");
    int percent = 0;
    ui::SliderInt("Render scale", percent, 50, 100, "%d%%");
    ImGui::End();
    EXPECT_EQ(fov, 110.0f);
    EXPECT_EQ(scale, 0.5f);
    EXPECT_EQ(nan, 0.0f);
    EXPECT_EQ(percent, 50);
}

TEST_F(PromptsHud, ScriptTextsAreCutAtACharacterBoundary) {
    const std::string text = std::string(511, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(ui::CutText(text).size(), 511u) << "the two-byte character is not split";
    EXPECT_EQ(ui::CutText("short"), "short");
}

} // namespace
} // namespace kx
