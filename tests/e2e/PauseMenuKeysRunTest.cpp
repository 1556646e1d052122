// The pause menu played with the keyboard in the real engine, as a player would: the pause key
// opens it, the arrows move the focus and space presses the focused button. A script's pause
// button runs its function once the menu has closed, "Resume" writes settings.json (a run
// without --script), "Restart level" starts the level's script again, and with no mod "Quit"
// follows the two page toggles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Driven.h"

namespace fs = std::filesystem;

namespace {

class PauseMenuKeys : public e2e::DrivenTest {
protected:
    PauseMenuKeys() : DrivenTest("kx_pause_keys_") {}
};

// The level's own script: one pause button, and a line when each start has settled.
const char* const kLevelScript = R"lua(
local frames = 0
function on_start()
  print('started')
  ui.pause_buttons({{'Wave', function() print('waved') end}})
end
function on_update(dt)
  frames = frames + 1
  if frames == 20 then print('ready') end
end
)lua";

const auto Press = e2e::HoldKey;

TEST_F(PauseMenuKeys, WaveResumeAndRestartThroughTheMenu) {
    const nlohmann::json level = {
        {"asset", {{"version", "2.0"}}},
        {"scene", 0},
        {"scenes", {{{"nodes", nlohmann::json::array()}, {"extras", {{"kx_scene_script", kLevelScript}}}}}}};
    Write("level.gltf", level.dump());
    const std::string settings = "../home/user/Quillmoor/settings.json";
    std::string steps = "wait ready\n";
    // "Wave" is the second button: down from "Resume", then press it.
    steps += Press("Escape") + Press("Down") + Press("space");
    steps += "wait waved\n";
    // "Resume" writes the settings again: the file is gone before and back after.
    steps += "sh rm -f " + settings + "\n";
    steps += Press("Escape") + Press("Down") + Press("Up") + Press("space");
    steps += "sh sleep 0.5; test -f " + settings + " && echo yes > resumed.txt\n";
    // "Restart level" is third.
    steps += Press("Escape") + Press("Down") + Press("Down") + Press("space");
    steps += "sh n=0; until [ $(grep -c 'lua: ready' engine.log) -ge 2 ] || [ $n -gt 300 ]; do sleep 0.1; "
             "n=$((n+1)); done\n";
    // With no mod there is no "Mods" button: "Quit" is the sixth, after the two page toggles.
    steps += Press("Escape");
    for (int i = 0; i < 5; ++i) steps += Press("Down");
    steps += Press("space");
    const e2e::Result r = DriveWith(steps, {"level.gltf", "--no-overlay"});
    EXPECT_EQ(r.code, 0) << log_;
    EXPECT_TRUE(e2e::Has(log_, "lua: waved")) << log_;
    EXPECT_TRUE(fs::exists(Work() / "resumed.txt")) << "Resume wrote settings.json\n" << log_;
    EXPECT_NE(log_.find("lua: started"), log_.rfind("lua: started")) << "the restart ran on_start again\n" << log_;
    EXPECT_FALSE(e2e::Has(log_, "Timed out")) << "\"Quit\" ended the run\n" << log_;
    // The button's function ran once, after the menu closed: not again on the later openings.
    EXPECT_EQ(log_.find("lua: waved"), log_.rfind("lua: waved"));
}

} // namespace
