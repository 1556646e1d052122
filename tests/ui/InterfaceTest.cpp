// The interface library in a run without a window: its fonts are built, its frames run with the
// size and step the run gives, a clean frame keeps no draw lists, and a simulated pointer holds
// until the real mouse moves.
#include <gtest/gtest.h>

#include <cfloat>

#include <imgui.h>

#include "ui/ImGuiCompat.h"
#include "ui/Interface.h"
#include "ui/InterfaceDrawing.h"
#include "ui/MenuWidgets.h"
#include "ui/ScriptInterface.h"
#include "ui/SimulatedInput.h"

namespace kx::ui {
namespace {

TEST(Interface, HeadlessFramesRunAndACleanFrameDrawsNothing) {
    ASSERT_FALSE(InterfaceStarted());
    ASSERT_TRUE(StartInterface(InterfaceBackend::Headless, nullptr));
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr) << "no ini file";
    struct Case {
        const char* name;
        bool window;
        bool clean;
        bool drawing;
    };
    for (const Case& c : {Case{"a window", true, false, true}, Case{"a clean frame", true, true, false},
                          Case{"nothing", false, false, false}}) {
        SCOPED_TRACE(c.name);
        BeginInterfaceFrame(0.0f, 320, 180);
        EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 320.0f);
        EXPECT_GT(ImGui::GetIO().DeltaTime, 0.0f) << "a step of 0 is raised";
        if (c.window) {
            ImGui::SetNextWindowSize(ImVec2(100.0f, 40.0f));   // sized: shown from its first frame
            ImGui::Begin("Status");
            ImGui::TextUnformatted("Loading");
            ImGui::End();
        }
        FinishInterfaceFrame(c.clean);
        EXPECT_EQ(InterfaceHasDrawing(), c.drawing);
    }
    // A frame a level switch cut short ends without drawing.
    BeginInterfaceFrame(0.016f, 320, 180);
    AbandonInterfaceFrame();
    FinishInterfaceFrame(false);
    ShutdownInterface();
    EXPECT_FALSE(InterfaceStarted());
    BeginInterfaceFrame(0.016f, 320, 180);   // nothing to do without a context
    FinishInterfaceFrame(false);
    EXPECT_FALSE(InterfaceHasDrawing());
}

// The frame as plain data for a renderer of its own: two windows' lists become one vertex and one
// index array, and every command still reaches its own window's vertices, inside its scissor.
TEST(Interface, AFinishedFrameCollectsIntoOneDrawing) {
    ASSERT_TRUE(StartInterface(InterfaceBackend::Headless, nullptr));
    InterfaceDrawing drawing;
    BeginInterfaceFrame(0.016f, 320, 180);
    FinishInterfaceFrame(false);
    EXPECT_FALSE(CollectInterfaceDrawing(drawing)) << "an empty frame has nothing to draw";

    struct Area {
        const char* name;
        float x, y;
    };
    const Area areas[] = {{"Left", 10.0f, 10.0f}, {"Right", 200.0f, 100.0f}};
    BeginInterfaceFrame(0.016f, 320, 180);
    for (const Area& a : areas) {
        ImGui::SetNextWindowPos(ImVec2(a.x, a.y));
        ImGui::SetNextWindowSize(ImVec2(100.0f, 60.0f));
        ImGui::Begin(a.name);
        ImGui::TextUnformatted("Health 100");
        ImGui::End();
    }
    FinishInterfaceFrame(false);
    ASSERT_TRUE(CollectInterfaceDrawing(drawing));
    const ImDrawData* data = ImGui::GetDrawData();
    EXPECT_EQ(drawing.vertices.size(), size_t(data->TotalVtxCount));
    EXPECT_EQ(drawing.indices.size(), size_t(data->TotalIdxCount));
    EXPECT_EQ(drawing.display_size[0], 320.0f);
    ASSERT_NE(drawing.font_pixels, nullptr);
    EXPECT_GT(drawing.font_width * drawing.font_height, 0);
    bool seen[2] = {false, false};
    for (const InterfaceCommand& c : drawing.commands) {
        EXPECT_EQ(c.texture, kInterfaceFontTexture);
        ASSERT_LE(size_t(c.first_index) + c.index_count, drawing.indices.size());
        for (uint32_t k = 0; k < c.index_count; ++k) {
            const size_t at = size_t(c.vertex_offset) + drawing.indices[c.first_index + k];
            ASSERT_LT(at, drawing.vertices.size());
            const InterfaceVertex& v = drawing.vertices[at];
            // Borders reach a pixel past the window's rectangle, which is also the scissor.
            EXPECT_TRUE(v.x >= c.clip[0] - 2.0f && v.x <= c.clip[2] + 2.0f && v.y >= c.clip[1] - 2.0f &&
                        v.y <= c.clip[3] + 2.0f)
                << v.x << "," << v.y;
            for (int w = 0; w < 2; ++w)
                if (v.x >= areas[w].x - 2.0f && v.x <= areas[w].x + 102.0f && v.y >= areas[w].y - 2.0f &&
                    v.y <= areas[w].y + 62.0f)
                    seen[w] = true;
        }
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "both windows drawn";
    ShutdownInterface();
}

// What a windowed back end reads of the mouse, frame by frame, against a script's simulated
// pointer: a window that loses the focus reads no position, and one without the focus reads where
// another window put the pointer; neither is the mouse moving (other windows opening took a
// tutorial's pointer away). A real move in the focused window or a button does take over.
TEST(Interface, ASimulatedPointerHoldsUntilTheRealMouseMoves) {
    ASSERT_TRUE(StartInterface(InterfaceBackend::Headless, nullptr));
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 none(-FLT_MAX, -FLT_MAX);
    struct Reading {
        const char* name;
        ImVec2 real;
        bool down;
        bool simulated;   // the simulated pointer still stands after it
        bool focused = true;
    };
    SimulatedEvent press;
    press.x = 100.0f, press.y = 50.0f, press.down = true;
    ApplySimulatedInput({&press, 1});
    for (const Reading& r : {Reading{"the first reading", {5, 5}, false, true},
                             Reading{"the focus lost", none, false, true},
                             Reading{"the focus back over the same place", {5, 5}, false, true},
                             Reading{"lost again", none, false, true},
                             Reading{"warped by another window", {300, 200}, false, true, false},
                             Reading{"the mouse moved meanwhile", {9, 5}, false, false}}) {
        SCOPED_TRACE(r.name);
        io.MousePos = r.real;
        io.MouseDown[0] = r.down;
        detail::ReapplySimulatedInput(true, r.focused);
        EXPECT_EQ(io.MousePos.x, r.simulated ? 100.0f : r.real.x);
        EXPECT_EQ(io.MouseDown[0], r.simulated || r.down);
    }
    ApplySimulatedInput({&press, 1});
    for (const Reading& r : {Reading{"still", {9, 5}, false, true}, Reading{"a real button", {9, 5}, true, false}}) {
        SCOPED_TRACE(r.name);
        io.MousePos = r.real;
        io.MouseDown[0] = r.down;
        detail::ReapplySimulatedInput(true, r.focused);
        EXPECT_EQ(io.MousePos.x, r.simulated ? 100.0f : r.real.x);
    }
    ShutdownInterface();
}

// A menu window of two buttons, the first focused as it appears (as "Resume" is); which of them
// were clicked this frame.
struct MenuClicks {
    bool first = false, second = false;
};
MenuClicks MenuFrame(ImVec2 mouse, bool mouse_down, bool enter) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = mouse_down;
    compat::SetKeyDown(Key::Enter, enter);
    BeginInterfaceFrame(0.016f, 640, 360);
    MenuClicks clicks;
    BeginCentredWindow("Paused", 280.0f);
    const bool appearing = WindowAppearing();
    clicks.first = Button("Resume", -1.0f, 34.0f);
    if (appearing) FocusLastItemWithCursor();
    clicks.second = Button("Quit", -1.0f, 34.0f);
    EndWindow();
    FinishInterfaceFrame(false);
    return clicks;
}

// The mouse over the menu is the menu's (a click there must not close it), a press outside it
// is not; Enter activates the focused button as Space does.
TEST(Interface, TheMenuTakesTheMouseOverItAndEnterActivates) {
    ASSERT_TRUE(StartInterface(InterfaceBackend::Headless, nullptr));
    const ImVec2 centre(320.0f, 180.0f), outside(20.0f, 20.0f);
    int first = 0, second = 0;
    for (bool enter : {false, false, false, true, false, false}) {
        const MenuClicks c = MenuFrame(outside, false, enter);
        first += c.first;
        second += c.second;
    }
    EXPECT_EQ(first, 1) << "Enter pressed the focused button once";
    EXPECT_EQ(second, 0);

    EXPECT_FALSE(InterfaceWantsMouse());
    MenuFrame(centre, false, false);
    MenuFrame(centre, false, false);
    EXPECT_TRUE(InterfaceWantsMouse()) << "over the window";
    MenuFrame(outside, false, false);
    MenuFrame(outside, true, false);
    EXPECT_FALSE(InterfaceWantsMouse()) << "pressed outside";
    MenuFrame(outside, false, false);

    ShutdownInterface();
}

} // namespace
} // namespace kx::ui
