// The interface library in a run without a window: its fonts are built, its frames run with the
// size and step the run gives, and a clean frame keeps no draw lists.
#include <gtest/gtest.h>

#include <imgui.h>

#include "ui/Interface.h"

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

} // namespace
} // namespace kx::ui
