// Themed windows over a headless interface: the scale and the font requests, shrink-to-fit and
// its memory, the backdrop once a frame, the logo's size, placement by alignment, touch
// drag-scrolling, the menu camera, the picture button's tints and pressed label, the input
// style's pops, the pause window's width and the nine-slice borders.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scene/Camera.h"
#include "ui/Interface.h"
#include "ui/InterfaceDrawing.h"
#include "ui/ScriptMenus.h"
#include "ui/UiTheme.h"

namespace kx {
namespace {

// The texture id given to registered pictures. VerticesOf selects draw commands by it, so it must
// differ from ui::kInterfaceFontTexture, or a label's vertices would count as the picture's.
constexpr uint64_t kPicture = 9;

// Unlike a fixture that opens a frame in SetUp, this one leaves frames to the tests, because most
// behaviour here shows only across several of them. Drawing calls belong between Begin and End;
// draw data is read after End.
class ThemedWindows : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        // The context points into the fixture, so what UpdateUiScale requests or marks dirty can
        // be read straight from these members.
        context.font_requests = &requests;
        context.fonts_dirty = &dirty;
        context.camera = &camera;
        context.hold_camera = [this](bool held) { script_camera = held; };
        // A path that wasn't added to `pictures` yields a default UiPicture, so a test must
        // register its picture before drawing with it.
        context.load_picture = [this](const std::string& path) {
            const auto found = std::find_if(pictures.begin(), pictures.end(),
                                            [&](const auto& p) { return p.first == path; });
            return found == pictures.end() ? UiPicture{} : found->second;
        };
        context.play_click = [this](const std::string& file, float) { clicks.push_back(file); };
        theme.active = true;
    }
    void TearDown() override { ui::ShutdownInterface(); }

    void Begin(int w = 1920, int h = 1080) { ui::BeginInterfaceFrame(1.0f / 60.0f, w, h); }
    void End() { ui::FinishInterfaceFrame(false); }
    // One frame of a themed menu holding an item `content` pixels tall (at the window's scale).
    float MenuFrame(float content, int display_h = 1080) {
        Begin(1920, display_h);
        DrawScriptMenu(theme, context, "Main", "");
        // The item is multiplied by fit_scale after DrawScriptMenu has run, so it shrinks along
        // with the menu as real rows would. With a fixed height, the height at scale 1 would seem
        // to change whenever the scale did.
        ImGui::Dummy(ImVec2(10.0f, content * theme.fit_scale));
        // Read while the menu's window is still current. The library works out the scroll range
        // from the content of the frame before, so the value lags by a frame.
        const float scroll = ImGui::GetScrollMaxY();
        EndScriptMenu(theme, context);
        End();
        return scroll;
    }
    ImGuiWindow* MenuWindow() { return ImGui::FindWindowByName("##menu_Main"); }
    // The vertices drawn with a texture in the last frame.
    std::vector<ImDrawVert> VerticesOf(uint64_t texture) {
        // Vertices are collected through the index buffer, so a quad gives six entries for its
        // four corners. Counts taken from the result are therefore index counts. The draw data is
        // that of the last finished frame.
        std::vector<ImDrawVert> out;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            for (const ImDrawCmd& cmd : list->CmdBuffer)
                if (reinterpret_cast<uintptr_t>(cmd.TextureId) == texture)
                    for (unsigned i = 0; i < cmd.ElemCount; ++i)
                        out.push_back(list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset]);
        }
        return out;
    }
    static void Bounds(const std::vector<ImDrawVert>& v, ImVec2& lo, ImVec2& hi) {
        // The bounds start inverted: with no vertices, hi - lo is hugely negative, so a size check
        // fails when the picture wasn't drawn.
        lo = ImVec2(1e9f, 1e9f);
        hi = ImVec2(-1e9f, -1e9f);
        for (const ImDrawVert& p : v) {
            lo = ImVec2(std::min(lo.x, p.pos.x), std::min(lo.y, p.pos.y));
            hi = ImVec2(std::max(hi.x, p.pos.x), std::max(hi.y, p.pos.y));
        }
    }

    UiTheme theme;
    ThemeContext context;
    std::vector<FontRequest> requests;
    bool dirty = false;
    Camera camera;
    bool script_camera = false;
    std::vector<std::pair<std::string, UiPicture>> pictures;
    std::vector<std::string> clicks;
};

TEST_F(ThemedWindows, TheScaleAndTheFontRequests) {
    UpdateUiScale(theme, context);
    EXPECT_TRUE(requests.empty()) << "the default sizes at scale 1 ask for no fonts";
    EXPECT_FALSE(dirty);
    theme.scale = 1.5f;
    UpdateUiScale(theme, context);
    // 1.5 x 26 = 39 for the text and 1.5 x 56 = 84 for the title.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (FontRequest{"", 39.0f, false}));
    EXPECT_EQ(requests[1], (FontRequest{"", 84.0f, true}));
    EXPECT_TRUE(dirty);
    // Cleared by hand so that the next check sees only a flag raised by the second, identical
    // update.
    dirty = false;
    UpdateUiScale(theme, context);
    EXPECT_FALSE(dirty) << "unchanged requests raise nothing";
    // Scale 0 asks for no fonts, like scale 1. Going from two requests to none is itself a change,
    // so the flag must rise again.
    theme.scale = 0.0f;
    UpdateUiScale(theme, context);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(dirty);

    // Touch "auto" on a touch screen at 240 dpi: clamp(240 / 160 x 0.85, 1, 4).
    context.touch_screen = true;
    // 240 / 160 = 1.5, times 0.85 is 1.275, which already lies within 1 to 4.
    context.display_dpi = 240.0f;
    UpdateUiScale(theme, context);
    EXPECT_TRUE(theme.touch_active);
    EXPECT_NEAR(theme.ui_scale, 1.275f, 1e-6f);
    // The touch screen and the dpi stay set, so this shows that VR overrides both.
    context.vr = true;
    UpdateUiScale(theme, context);
    EXPECT_FALSE(theme.touch_active) << "never in VR";
    EXPECT_EQ(theme.ui_scale, 1.0f);

    // camera_held records that the menu has taken the camera. It outlives the reset so that
    // ReleaseMenuCamera can still hand the camera back, while settings such as width return to
    // their defaults.
    theme.camera_held = true;
    theme.width = 999.0f;
    ResetUiTheme(theme);
    EXPECT_TRUE(theme.camera_held);
    EXPECT_EQ(theme.width, 360.0f);
    EXPECT_FALSE(theme.active);
}

// 1,300 pixels on a 1,080-pixel display (limit 950.4) shrink to 946.4 / 1300 = 0.728 in the next
// frame and stay; with shrink 0.8 the menu stays at 0.8 and scrolls.
TEST_F(ThemedWindows, ATallMenuShrinksOnceAndRemembersIt) {
    // 1,244 pixels of items, the paddings and spacings around them: 1,300 at scale 1.
    constexpr float kItems = 1244.0f;
    // The first frame can only measure: the height is stored in theme.fits under the menu's name,
    // and the scale is still 1.
    MenuFrame(kItems);
    EXPECT_EQ(theme.fit_scale, 1.0f) << "measured in the first frame";
    EXPECT_FLOAT_EQ(theme.fits.at("Main").height, 1300.0f);
    MenuFrame(kItems);
    EXPECT_NEAR(theme.fit_scale, 0.728f, 0.0005f) << "shrunk in the next frame";
    const float settled = theme.fit_scale;
    // At 0.728 the content takes 946.4 pixels and fits under 950.4, which alone might look like
    // room to grow. The remembered ceiling keeps the menu from flipping between the two scales on
    // alternate frames.
    for (int frame = 0; frame < 4; ++frame) MenuFrame(kItems);
    EXPECT_EQ(theme.fit_scale, settled) << "it stays";
    EXPECT_EQ(theme.fits.at("Main").ceiling, 1.0f) << "it never grows back to the scale that overflowed";
    // The limit is now 0.88 x 1440 = 1267.2, so the scale rises to 1263.2 / 1300, about 0.972. A
    // few frames are allowed for the new measurement to settle.
    for (int frame = 0; frame < 3; ++frame) MenuFrame(kItems, 1440);
    EXPECT_NEAR(theme.fit_scale, (0.88f * 1440.0f - 4.0f) / 1300.0f, 0.003f) << "a taller display measures again";

    // Replacing the whole theme also drops the remembered fits, so the measuring starts afresh.
    // The new theme must be made active again, since SetUp's flag goes with the old one.
    UiTheme bounded;
    bounded.active = true;
    bounded.shrink = 0.8f;
    theme = bounded;
    float scroll = 0.0f;
    // The fit would need 0.728, below the bound of 0.8. At 0.8 the content is 1,040 pixels against
    // a limit of 950.4, which leaves a part to scroll. The last frame's value counts, once size
    // and scroll range have settled.
    for (int frame = 0; frame < 6; ++frame) scroll = MenuFrame(kItems);
    EXPECT_FLOAT_EQ(theme.fit_scale, 0.8f);
    EXPECT_GT(scroll, 0.0f) << "what doesn't fit scrolls";
}

TEST_F(ThemedWindows, TwoMenusDrawOneBackdropAndWindowsSitByAlignment) {
    theme.shade = 0.5f;
    theme.align = 1;  // left, margin 0.06
    Begin();
    DrawScriptMenu(theme, context, "Main", "");
    EndScriptMenu(theme, context);
    ImDrawList* backdrop = ImGui::GetBackgroundDrawList();
    // Both counts must come from the same frame, because the library empties the background list
    // when a new one begins.
    const int after_one = backdrop->VtxBuffer.Size;
    DrawScriptMenu(theme, context, "Other", "");
    EndScriptMenu(theme, context);
    EXPECT_GT(after_one, 0);
    EXPECT_EQ(backdrop->VtxBuffer.Size, after_one) << "the second menu draws no second backdrop";
    End();
    Begin();
    DrawScriptMenu(theme, context, "Main", "");
    EndScriptMenu(theme, context);
    End();
    // 0.06 x 1920 = 115.2; the tolerance of one pixel covers the rounding.
    EXPECT_NEAR(MenuWindow()->Pos.x, 115.2f, 1.0f) << "the library puts windows on whole pixels";
}

// A logo 2,000 by 1,000 with logo_width 0 and width 360 at scale 1 is 1.4 x 360 = 504 by 252.
TEST_F(ThemedWindows, TheLogoTakesItsSizeFromTheContentWidth) {
    theme.logo = "logo.png";
    pictures.push_back({"logo.png", {kPicture, 2000, 1000}});
    // Only the second frame is examined, after the window has had one frame to measure itself.
    for (int frame = 0; frame < 2; ++frame) {
        Begin();
        DrawScriptMenu(theme, context, "Main", "Title");
        EndScriptMenu(theme, context);
        End();
    }
    ImVec2 lo, hi;
    Bounds(VerticesOf(kPicture), lo, hi);
    EXPECT_FLOAT_EQ(hi.x - lo.x, 504.0f);
    // The height follows the picture's 2:1 shape: 504 x 1000 / 2000 = 252.
    EXPECT_FLOAT_EQ(hi.y - lo.y, 252.0f);
}

// In the touch layout a drag that starts on a button scrolls the list and never clicks it.
TEST_F(ThemedWindows, ATouchDragScrollsInsteadOfClicking) {
    theme.touch = 1;
    bool clicked = false;
    const auto frame = [&](float mouse_y, bool down) {
        // The mouse state is set before Begin, because the library derives presses, releases and
        // movement when a frame starts.
        ImGui::GetIO().MousePos = ImVec2(960.0f, mouse_y);
        ImGui::GetIO().MouseDown[0] = down;
        Begin();
        DrawScriptMenu(theme, context, "Main", "");
        // The button call stands left of `||` on purpose. The other way round, a first click would
        // short-circuit the rest, and the remaining rows would no longer be drawn.
        for (int i = 0; i < 40; ++i) clicked = ThemedButton(theme, context, "Item " + std::to_string(i), 0, 0) || clicked;
        EndScriptMenu(theme, context);
        End();
    };
    // Idle frames with the pointer near the top let the window settle before its position is used
    // to choose the starting point.
    for (int i = 0; i < 3; ++i) frame(10.0f, false);
    const float start = MenuWindow()->Pos.y + 200.0f;
    // The pointer first rests on the spot and then presses there, so the press begins on a row
    // instead of arriving with a jump.
    frame(start, false);
    frame(start, true);
    // Ten steps of 8 pixels move the pointer up by 80. The list follows it, so the release may
    // well land on the row that was pressed, which would be a click if the drag didn't cancel it.
    // Only more than 40 pixels of scroll are asked for, so part of the drag may be spent before
    // scrolling starts.
    for (int step = 1; step <= 10; ++step) frame(start - 8.0f * step, true);
    frame(start - 80.0f, false);
    EXPECT_GT(MenuWindow()->Scroll.y, 40.0f);
    EXPECT_FALSE(clicked);
}

TEST_F(ThemedWindows, TheMenuCameraLooksWhileAMenuIsOpenAndGoesBackAfter) {
    theme.has_camera = true;
    theme.camera_pos = {1.0f, 2.0f, 3.0f};
    theme.camera_look = {1.0f, 12.0f, 3.0f};  // along the scripts' +Y: the engine's -Z
    Begin();
    // The release comes before the frame's menus. Nothing was drawn earlier, so it has nothing to
    // hand back here.
    ReleaseMenuCamera(theme, context);
    DrawScriptMenu(theme, context, "Main", "");
    EndScriptMenu(theme, context);
    End();
    EXPECT_TRUE(script_camera);
    // A script point (x, y, z) becomes (x, z, -y): (1, 2, 3) turns into (1, 3, -2). The look
    // direction (0, 10, 0) becomes (0, 0, -10), hence yaw -90 and pitch 0.
    EXPECT_EQ(camera.position, glm::vec3(1.0f, 3.0f, -2.0f));
    EXPECT_NEAR(camera.yaw, -90.0f, 1e-4f);
    EXPECT_NEAR(camera.pitch, 0.0f, 1e-4f);
    ReleaseMenuCamera(theme, context);
    EXPECT_TRUE(script_camera) << "held while a menu was drawn in the frame before";
    // No menu was drawn between the two calls, so this one stands for a frame without a menu.
    ReleaseMenuCamera(theme, context);
    EXPECT_FALSE(script_camera) << "handed back in the first frame without one";
    EXPECT_FALSE(theme.camera_held);
    context.vr = true;
    Begin();
    DrawScriptMenu(theme, context, "Main", "");
    EndScriptMenu(theme, context);
    End();
    EXPECT_FALSE(script_camera) << "not in VR";
}

// A theme with only button_image: grey 0.86 at rest, white highlighted, 0.72 held with the label
// 1.5 pixels lower; the label shows what comes before "##"; a click plays the click sound.
TEST_F(ThemedWindows, PictureButtonsTintByStateAndSinkTheirLabel) {
    theme.button_image.path = "button.png";
    theme.click_sound = "click.wav";
    pictures.push_back({"button.png", {kPicture, 64, 32}});
    struct Look {
        unsigned grey;
        float label_top;
        int glyphs;
    };
    const auto frame = [&](bool hover, bool down, bool* clicked) {
        ImGuiIO& io = ImGui::GetIO();
        // A fixed point that has to lie on the button under the theme's default placement and
        // sizes. If those defaults change and the button moves away, the hover and click checks
        // fail.
        io.MousePos = hover ? ImVec2(960.0f, 590.0f) : ImVec2(5.0f, 5.0f);
        io.MouseDown[0] = down;
        Begin();
        DrawScriptMenu(theme, context, "Main", "");
        const bool c = ThemedButton(theme, context, "Go##first", 0, 0);
        if (clicked) *clicked = c;
        // The library reports the rectangle of the last item, so it is read directly after the
        // button and before the menu ends.
        const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
        EndScriptMenu(theme, context);
        End();
        Look look{0, 1e9f, 0};
        // The lowest byte is a single colour channel, which is enough because the tint is a grey
        // with equal channels.
        for (const ImDrawVert& v : VerticesOf(kPicture)) look.grey = v.col & 0xFF;
        int text = 0;
        // Limiting the font's vertices to the button's rectangle keeps other text out of the
        // count.
        for (const ImDrawVert& v : VerticesOf(ui::kInterfaceFontTexture))
            if (v.pos.x >= lo.x && v.pos.x <= hi.x && v.pos.y >= lo.y && v.pos.y <= hi.y) {
                look.label_top = std::min(look.label_top, v.pos.y);
                ++text;
            }
        // A glyph is two triangles, six indices. "Go" gives 12 / 6 = 2, whereas the full
        // "Go##first" would give 9.
        look.glyphs = text / 6;
        return look;
    };
    frame(false, false, nullptr);
    frame(false, false, nullptr);
    const Look rest = frame(false, false, nullptr);
    EXPECT_EQ(rest.grey, 219u) << "0.86 grey";
    EXPECT_EQ(rest.glyphs, 2) << "only \"Go\" shows";
    const Look hovered = frame(true, false, nullptr);
    EXPECT_EQ(hovered.grey, 255u);
    const Look held = frame(true, true, nullptr);
    // 0.72 x 255 = 183.6, rounded to 184; at rest 0.86 x 255 = 219.3 gives 219.
    EXPECT_EQ(held.grey, 184u) << "0.72 grey";
    // The tolerance lets a shift of 1.5 show as 1 or 2 when text lands on whole pixels.
    EXPECT_NEAR(held.label_top - rest.label_top, 1.5f, 0.51f);
    bool clicked = false;
    // Releasing over the button completes the click. Comparing the whole list also proves that the
    // sound played exactly once over all these frames.
    frame(true, false, &clicked);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(clicks, std::vector<std::string>{"click.wav"});
}

TEST_F(ThemedWindows, InputStylesPopWhatTheyPushedAndThePauseWindowIsWide) {
    Begin();
    DrawScriptMenu(theme, context, "Main", "");
    // The open menu may have style variables of its own on the stack, so the checks count from
    // this depth. The default rounding adds one variable, a set rounding two. The rounding changes
    // only between a pop and the next push, so both halves of a pair see the same theme.
    const int before = ImGui::GetCurrentContext()->StyleVarStack.Size;
    PushInputStyle(theme);
    EXPECT_EQ(ImGui::GetCurrentContext()->StyleVarStack.Size, before + 1);
    PopInputStyle(theme);
    theme.rounding = 4.0f;
    PushInputStyle(theme);
    EXPECT_EQ(ImGui::GetCurrentContext()->StyleVarStack.Size, before + 2);
    PopInputStyle(theme);
    EXPECT_EQ(ImGui::GetCurrentContext()->StyleVarStack.Size, before);
    EndScriptMenu(theme, context);
    End();

    // 560 at the theme's 26 pixels on the library's 13-pixel font: twice as wide, plus padding.
    theme.rounding = -1.0f;
    for (int frame = 0; frame < 2; ++frame) {
        Begin();
        BeginPauseMenuWindow(theme, context, "Paused", "Paused", 560.0f);
        EXPECT_FLOAT_EQ(theme.content_width, 1120.0f);
        EndPauseMenuWindow(theme, context);
        End();
    }
    // 560 x 26 / 13 = 1120, and 28 pixels of padding on either side make 1176.
    EXPECT_FLOAT_EQ(ImGui::FindWindowByName("Paused")->Size.x, 1120.0f + 2.0f * 28.0f);
    EXPECT_EQ(ImGui::GetCurrentContext()->ColorStack.Size, 0) << "every colour popped";
}

TEST_F(ThemedWindows, NineSliceBordersShrinkToFit) {
    Begin();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    struct Case {
        float width, height;
        std::array<float, 4> drawn;
    };
    // At scale 2 the borders 10, 5, 10, 5 become 20, 10, 20, 10. In a width of 20 the left and
    // right ones would need 40, so they are halved to 10 each. Top and bottom need 20 of 100 and
    // keep their size: the two directions shrink independently.
    for (const Case& c : {Case{200.0f, 100.0f, {20.0f, 10.0f, 20.0f, 10.0f}},
                          Case{20.0f, 100.0f, {10.0f, 10.0f, 10.0f, 10.0f}}}) {
        EXPECT_EQ(DrawNineSlice(list, kPicture, 64.0f, 64.0f, 10, 5, 10, 5, 2.0f, 0, 0, c.width, c.height, 0xFFFFFFFF),
                  c.drawn);
    }
    // An empty width zeroes the top and bottom borders too, although the height of 10 would have
    // room for them.
    EXPECT_EQ(DrawNineSlice(list, kPicture, 64.0f, 64.0f, 10, 5, 10, 5, 1.0f, 0, 0, 0, 10, 0xFFFFFFFF),
              (std::array<float, 4>{0, 0, 0, 0}))
        << "nothing for an empty rectangle";
    End();
}

} // namespace
} // namespace kx
