// The developer tools in the real engine, played from outside on a display of the test's own:
// the console drops down on the grave key and runs Lua with history and completion, a script
// file saved while the level runs reloads in place, F5 reloads every script, and a re-saved
// level loads again; the overlay shows in the window's top-left corner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Driven.h"

using e2e::Picture;
using e2e::Result;

namespace {

namespace fs = std::filesystem;

class DevToolsRun : public e2e::DrivenTest {
protected:
    DevToolsRun() : DrivenTest("kx_devtools_") {}

    // A copy of tests/data/level_scripts (made with make_level_scripts.py), whose door runs the
    // file scripts/door.lua.
    fs::path CopyLevel() const {
        const fs::path level = root_ / "level";
        fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_scripts", level, fs::copy_options::recursive);
        return level;
    }
};

const char* const kScript = R"lua(
local frame, probes = 0, 0
-- A global the console reaches (and completes) from the level's own scripts.
_G.zzprobe = function() probes = probes + 1; print("probe ran " .. probes) end
function on_update(dt)
  frame = frame + 1
  if frame == 20 then print("ready") end
end
)lua";

// A key tapped on the window (the interface sees it in the next frame however slow it is).
std::string Hold(const std::string& key) { return "key " + key + "\nsleep 0.3\n"; }

} // namespace

TEST_F(DevToolsRun, TheConsoleRunsLinesAndSavedFilesReloadInPlace) {
    const fs::path level = CopyLevel();
    const std::string door = (level / "scripts" / "door.lua").string();
    const std::string glb = (level / "level_scripts.glb").string();
    // Saving from the editor: the door's file gets an on_reload, the level file a new time.
    Write("save_door.sh", "printf '\\nfunction on_reload(self) print(\"door reloaded\") end\\n' >> '" + door + "'\n");
    Write("save_level.sh", "touch '" + glb + "'\n");
    const std::string steps =
        "wait ready\n"
        "shot overlay.png\n"
        "key grave\nsleep 1.5\n"
        "type --delay 40 print(1+1)\n" + Hold("Return") + "wait 2\n"
        "type --delay 40 zzpr\n" + Hold("Tab") + "type --delay 40 ()\n" + Hold("Return") + "wait probe ran 1\n" +
        Hold("Up") + Hold("Return") + "wait probe ran 2\n"
        "type --delay 40 pla\n" + Hold("Tab") + "sleep 0.5\nshot console.png\n" + Hold("Return") +
        "exec --sync sh save_door.sh\n"
        "wait door reloaded\n"
        "key F5\nsleep 1.5\n"
        "exec --sync sh save_level.sh\n"
        "sleep 3\n"
        "type --delay 40 quit()\n" + Hold("Return");
    const Result r = Drive(glb, kScript, steps);
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_NE(log_.find("lua: 2\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("lua: probe ran 2"), std::string::npos);   // Up brought the completed line back
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded 1 script: Door (door.lua)"), std::string::npos) << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded 2 scripts: "), std::string::npos) << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded level_scripts"), std::string::npos) << log_;

    // The statistics overlay's dark box in the top-left corner over the light sky, and the
    // console over the top of the window.
    const Picture overlay = Shot("overlay.png"), console = Shot("console.png");
    ASSERT_FALSE(overlay.rgb.empty() || console.rgb.empty());
    const auto dark = [](int r, int g, int b) { return r < 130 && g < 130 && b < 140; };
    EXPECT_GT(overlay.Count(12, 200, 12, 60, dark), 4000);
    EXPECT_LT(overlay.Count(450, 630, 12, 60, dark), 100);
    EXPECT_GT(console.Count(0, 640, 0, 140, dark), 30000);
}
