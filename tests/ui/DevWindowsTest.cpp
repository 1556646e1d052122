// The developer windows keep off the pause menu: a fixed overlay that would lie over it is left
// out, the "World" window moves beside it when there is room, and both come back as it closes.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/DevWindows.h"
#include "ui/Interface.h"
#include "ui/MenuWidgets.h"

namespace kx::ui {
namespace {

TEST(DevWindows, PlaceClearOfTriesTheLeftThenTheRight) {
    struct Case {
        const char* name;
        float menu_x0, menu_x1;
        float x, y;
        bool placed;
        float want_x, want_y;
    };
    // A 300 x 300 window on a 1280 x 720 display, a menu from y 100 to 700.
    const Case cases[] = {
        {"already clear", 410.0f, 870.0f, 10.0f, 10.0f, true, 10.0f, 10.0f},
        {"moved to the left", 410.0f, 870.0f, 450.0f, 220.0f, true, 100.0f, 220.0f},
        {"no room on the left: the right", 250.0f, 870.0f, 300.0f, 220.0f, true, 880.0f, 220.0f},
        {"held inside the display", 410.0f, 870.0f, 450.0f, 600.0f, true, 100.0f, 420.0f},
        {"no room either side", 200.0f, 1080.0f, 10.0f, 220.0f, false, 10.0f, 220.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScreenRect menu{c.menu_x0, 100.0f, c.menu_x1, 700.0f};
        float x = c.x, y = c.y;
        EXPECT_EQ(PlaceClearOf(menu, 1280.0f, 720.0f, 300.0f, 300.0f, x, y), c.placed);
        if (!c.placed) continue;
        EXPECT_FLOAT_EQ(x, c.want_x);
        EXPECT_FLOAT_EQ(y, c.want_y);
        EXPECT_FALSE((ScreenRect{x, y, x + 300.0f, y + 300.0f}.Overlaps(menu)));
    }
}

ScreenRect RectOf(const char* name) {
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    if (!w || !w->Active) return {};
    return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
}

// Frames of a display with a 460-wide menu in the middle (as with its settings page open) when
// `menu` is set, and the statistics overlay and the "World" window after it.
void DrawFrames(int width, int height, bool menu, int frames) {
    float values[16] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.5f, 0.01f, 70.0f};
    bool ticks[3] = {true, true, true};
    const WorldTuning tuning{values, values + 3, values + 6, values + 9, values + 10, values + 11,
                             values + 12, values + 13, ticks, ticks + 1, ticks + 2};
    PanelRow row;
    row.text = "Draws 1234 (culled 567, 89 instanced)  Lights 12 (34 shadow faces)  Bodies 56";
    const std::vector<PanelRow> rows = {row};
    for (int i = 0; i < frames; ++i) {
        BeginInterfaceFrame(0.016f, width, height);
        ScreenRect clear;
        if (menu) {
            BeginCentredWindow("Paused", 460.0f);
            ImGui::Dummy(ImVec2(400.0f, 640.0f));
            clear = CurrentWindowRect();
            EndWindow();
        }
        DrawOverlayWindow("##stats", {10.0f, 10.0f, 0.0f, 0.0f, 0.55f, 0.0f}, rows, clear);
        DrawWorldTuningWindow(tuning, clear);
        FinishInterfaceFrame(false);
    }
}

// On a small display the "World" window has no room beside the menu and waits with the
// statistics overlay; on a large one, dragged over the menu, it moves to the menu's left.
TEST(DevWindows, TheMenuKeepsTheScreen) {
    ASSERT_TRUE(StartInterface(InterfaceBackend::Headless, nullptr));
    DrawFrames(640, 360, false, 3);
    const ScreenRect stats = RectOf("##stats"), world = RectOf("World");
    ASSERT_FALSE(stats.Empty());
    ASSERT_FALSE(world.Empty());
    EXPECT_FLOAT_EQ(world.x0, 10.0f);
    EXPECT_FLOAT_EQ(world.y0, 220.0f);

    DrawFrames(640, 360, true, 3);
    const ScreenRect menu = RectOf("Paused");
    ASSERT_FALSE(menu.Empty());
    ASSERT_TRUE(stats.Overlaps(menu) && world.Overlaps(menu)) << "the fixture's windows reach under the menu";
    EXPECT_TRUE(RectOf("##stats").Empty()) << "the overlay waits";
    EXPECT_TRUE(RectOf("World").Empty()) << "no room beside the menu";

    DrawFrames(640, 360, false, 2);
    EXPECT_FALSE(RectOf("##stats").Empty()) << "back once the menu closed";
    EXPECT_FALSE(RectOf("World").Empty());

    ImGui::SetWindowPos("World", ImVec2(450.0f, 220.0f));
    DrawFrames(1280, 720, true, 3);
    const ScreenRect wide_menu = RectOf("Paused"), moved = RectOf("World");
    ASSERT_FALSE(moved.Empty()) << "room on the left";
    EXPECT_FALSE(moved.Overlaps(wide_menu));
    EXPECT_FLOAT_EQ(moved.x1, wide_menu.x0 - 10.0f);
    ShutdownInterface();
}

} // namespace
} // namespace kx::ui
