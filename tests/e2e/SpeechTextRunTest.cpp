// Windowed runs of the real engine where a character speaks: its subtitle shows in the band at
// the bottom centre of the engine's own picture, which a control run without the line lacks.
#include <gtest/gtest.h>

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

constexpr int kWidth = 1024, kHeight = 576;

class SpeechTextRun : public e2e::WindowedTest {
protected:
    SpeechTextRun() : WindowedTest("kx_speech_text_") {}

    // The level's picture taken by pause_game after the crate has (or hasn't) said its line.
    e2e::Picture Shot(const std::string& name, bool speak) {
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level.glb", root_ / "work" / "level.glb",
                      fs::copy_options::overwrite_existing);
        std::ofstream(root_ / "work" / "test.lua") << "local speak = " << (speak ? "true" : "false") << "\n" << R"lua(
local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 20 and speak then
        print("said " .. tostring(find("Crate"):say("Hold the gate", {name = "Guard", duration = 30})))
    elseif frame == 40 then
        pause_game(true, {screenshot = ")lua" << name << R"lua("})
    elseif frame == 50 then
        quit()
    end
end
)lua";
        const Result r = RunWindowed({"level.glb", "--opengl", "--size", std::to_string(kWidth), std::to_string(kHeight),
                                      "--script", "test.lua", "--timeout", e2e::WindowedTimeout()});
        EXPECT_EQ(r.code, 0) << r.err;
        if (speak) EXPECT_TRUE(Has(r.err, "lua: said 1\n")) << r.err;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "home"))
            if (entry.path().filename() == name) return e2e::LoadPicture(entry.path().string());
        ADD_FAILURE() << name << " was not written\n" << r.err;
        return {};
    }
};

// The subtitle's row ends at 0.86 of the height, centred: light letters over a dark box.
TEST_F(SpeechTextRun, ASpokenLineShowsItsSubtitleAtTheBottomCentre) {
    const e2e::Picture control = Shot("control.png", false);
    const e2e::Picture spoken = Shot("spoken.png", true);
    ASSERT_EQ(spoken.w, kWidth);
    ASSERT_EQ(control.w, kWidth);
    int darker = 0, lighter = 0;
    for (int y = int(0.86 * kHeight) - 30; y < int(0.86 * kHeight); ++y)
        for (int x = kWidth / 2 - 100; x < kWidth / 2 + 100; ++x) {
            const size_t i = (static_cast<size_t>(y) * kWidth + x) * 3;
            int diff = 0;
            for (int c = 0; c < 3; ++c) diff += int(spoken.rgb[i + c]) - int(control.rgb[i + c]);
            darker += diff < -60;
            lighter += diff > 240 && spoken.rgb[i] > 170 && spoken.rgb[i + 1] > 170 && spoken.rgb[i + 2] > 170;
        }
    EXPECT_GT(darker, 600) << "the subtitle's dark box";
    EXPECT_GT(lighter, 60) << "its light letters";
}

} // namespace
