// The pause menu drawn by the application over a headless interface and driven by simulated
// keys: "Resume" holds the first focus and leaves through the resume steps (the settings file
// written, never in a run with --script); "Restart level" asks for the restart; a script pause
// button stores its index; the "Mods" button only shows with a mod.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/Application.h"
#include "ui/Interface.h"
#include "ui/ScriptInterface.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

class PauseMenuTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        folder = fs::temp_directory_path() / ("kx_pause_menu_" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        app.settings_path = folder / "settings.json";
        app.paused = true;
    }
    void TearDown() override {
        ui::ShutdownInterface();
        fs::remove_all(folder);
    }
    // One frame of the menu, the keys tapped just before it.
    void Frame(const std::vector<const char*>& taps = {}) {
        std::vector<ui::SimulatedEvent> events;
        for (const char* name : taps) {
            ui::SimulatedEvent e;
            e.kind = ui::SimulatedEvent::Kind::Key;
            e.key = *ui::ParseSimulatedKey(name, false);
            e.down = e.tap = true;
            events.push_back(e);
        }
        ui::ApplySimulatedInput(events);
        ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
        if (app.paused) app.menus.DrawPauseMenu();
        ui::FinishInterfaceFrame(false);
    }
    // Opens the menu, moves the focus `down` buttons and presses the focused one.
    void Press(int down) {
        Frame();
        Frame();
        for (int i = 0; i < down; ++i) {
            Frame({"down"});
            Frame();
        }
        Frame({"space"});
        Frame();
    }
    Application app;
    fs::path folder;
};

TEST_F(PauseMenuTest, ResumeHasTheFocusAndWritesTheSettings) {
    Press(0);
    EXPECT_FALSE(app.paused);
    EXPECT_TRUE(fs::exists(app.settings_path)) << "the resume steps write settings.json";
    EXPECT_FALSE(app.context.restart_request);

    fs::remove(app.settings_path);
    app.options.scripts = {"check.lua"};
    app.paused = true;
    Press(0);
    EXPECT_FALSE(app.paused);
    EXPECT_FALSE(fs::exists(app.settings_path)) << "a run with --script never writes it";
}

TEST_F(PauseMenuTest, RestartAndScriptButtonsLeaveThroughTheResumeSteps) {
    Press(1);
    EXPECT_FALSE(app.paused);
    EXPECT_TRUE(app.context.restart_request) << "the second button restarts";

    app.context.restart_request = false;
    app.context.pause_button_labels = {"Save game", "Load game"};
    app.paused = true;
    Press(2);
    EXPECT_FALSE(app.paused);
    EXPECT_EQ(app.context.pause_button_pressed, 1) << "the script's second button, after Resume and the first";
    EXPECT_FALSE(app.context.restart_request);
}

TEST_F(PauseMenuTest, ModsButtonOnlyWithAModAndPagesFoldOut) {
    // Without mods: Resume, Restart, Settings, Accessibility, Quit; the fifth button quits.
    Press(4);
    EXPECT_TRUE(app.paused) << "Quit doesn't leave the menu";
    EXPECT_TRUE(app.window.close_requested);

    app.window.close_requested = false;
    app.mods.records.emplace_back().id = "trees";
    app.paused = false;   // closed and opened again: the focus starts on "Resume"
    Frame();
    app.paused = true;
    Press(4);
    EXPECT_TRUE(app.mods_menu_open) << "with a mod the fifth button is \"Mods\"";
    EXPECT_FALSE(app.window.close_requested);
}

} // namespace
} // namespace kx
