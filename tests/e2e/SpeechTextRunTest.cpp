// Windowed runs of the real engine where characters speak: the subtitle shows in the band at the
// bottom centre of the engine's own picture, which a control run without the line lacks; the
// same run's scripts read the subtitle and the bubbles, bark with cooldown and hearing, and set
// the mix and the reverb.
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

    // The level's picture taken by pause_game after the crate has (or hasn't) said its line and
    // the ball its bubble line; the speaking run also checks the speech, barks and mix tables.
    e2e::Picture Shot(const std::string& name, bool speak, Result* run = nullptr) {
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level.glb", root_ / "work" / "level.glb",
                      fs::copy_options::overwrite_existing);
        std::ofstream(root_ / "work" / "test.lua") << "local speak = " << (speak ? "true" : "false") << "\n" << R"lua(
local frame = 0
local crate, ball
function on_update(dt)
    frame = frame + 1
    if frame == 20 and speak then
        crate, ball = find("Crate"), find("Ball")
        local s = speech.settings({scale = 10, max_subtitles = 20})
        print("settings " .. s.scale .. " " .. s.max_subtitles)
        speech.settings({scale = 1, max_subtitles = 3})
        crate:say("Hold the gate", {name = "Guard", duration = 30})
        ball:say("Aye", {bubble = true, subtitle = false, duration = 30})
    elseif frame == 22 and speak then
        print("subtitle " .. tostring(speech.subtitle()))
        print("bubbles " .. speech.bubbles())
        ball:stop_speaking()
        print("define " .. barks.define({voice = "guard", events = {spotted = {"There!", "Over there!", "I see you"}}, cooldown = 4}))
        barks.voice(ball, "guard")
        print("first " .. tostring(barks.trigger(ball, "spotted") ~= nil))
        local again, why = barks.trigger(ball, "spotted")
        print("second " .. tostring(again) .. " " .. why)
        ball.position = ball.position + vec3(0, 60, 0)
        print("far " .. select(2, barks.trigger(ball, "spotted")))
        local st = barks.stats("spotted")
        print(string.format("stats %d %d %d %d", st.said, st.skipped, st.reasons.cooldown, st.reasons.far))
        print("volume " .. audio.volume("SFX", 2))
        audio.snapshot("combat", {music = 0.4})
        audio.set_snapshot("combat", 0)
        print("snapshot " .. audio.snapshot())
        print(string.format("hall %.2f", audio.reverb_preset("HALL").wet))
        local a, b = audio.reverb_zone({}), audio.reverb_zone({})
        print("zones " .. (b - a))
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
        if (run) *run = r;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "home"))
            if (entry.path().filename() == name) return e2e::LoadPicture(entry.path().string());
        ADD_FAILURE() << name << " was not written\n" << r.err;
        return {};
    }
};

// The subtitle's row ends at 0.86 of the height, centred: light letters over a dark box.
TEST_F(SpeechTextRun, ASpokenLineShowsItsSubtitleAtTheBottomCentreAndTheTablesAnswer) {
    const e2e::Picture control = Shot("control.png", false);
    Result run;
    const e2e::Picture spoken = Shot("spoken.png", true, &run);
    // The second trigger is refused in the same frame as the first; the far one 60 m up.
    for (const char* line : {"settings 4.0 8", "subtitle Guard: Hold the gate", "bubbles 1", "define 3", "first true",
                             "second nil cooldown", "far far", "stats 1 2 1 1", "volume 1.0", "snapshot combat",
                             "hall 0.32", "zones 1"})
        EXPECT_TRUE(Has(run.err, std::string("lua: ") + line + "\n")) << line << "\n" << run.err;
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
