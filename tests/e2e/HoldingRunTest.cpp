// Runs of the real engine on a Blender-made level of things held still: cars parked on their
// brakes down a 10 degree ramp, and a crate the player carries while the view turns round.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Result;

namespace {

// tests/data/make_level_slope.py: the cars "Braked" and "HandBraked" facing down the ramp, the
// player's start on the floor beside it and the crate "Crate" in front of it.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_slope.glb";

class HoldingRun : public e2e::ScratchTest {
protected:
    HoldingRun() : ScratchTest("kx_holding_") {}

    void WriteScript(const std::string& text) const { std::ofstream(root_ / "work" / "test.lua") << text; }

    // The distances in metres the script printed after "lua: " + `label`; -1 when it printed none.
    static double Metres(const std::string& log, const std::string& label, int which = 1) {
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("lua: " + label + " ([0-9.]+) m(?: and ([0-9.]+) m)?"))) return -1.0;
        return m[which].matched ? std::stod(m[which]) : -1.0;
    }
};

TEST_F(HoldingRun, BrakedAndHandBrakedCarsStandStillOnTheRamp) {
    WriteScript(R"lua(
local braked, hand = find('Braked'), find('HandBraked')
local t, from = 0, nil
function on_update(dt)
    t = t + dt
    braked:drive(0, 0, 1, 0)
    hand:drive(0, 0, 0, 1)
    if t >= 1 and not from then from = {braked.position, hand.position} end
    if t >= 5 then
        print(string.format('moved %.4f m and %.4f m', braked.position:distance(from[1]),
                            hand.position:distance(from[2])))
        quit()
    end
end
)lua");
    const Result r = RunProcess(e2e::Bin(), {"--server", kLevel, "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "[Quillmoor] info  Physics: 5 bodies, 2 vehicles\n")) << r.err;
    const double braked = Metres(r.err, "moved", 1), hand = Metres(r.err, "moved", 2);
    ASSERT_GE(braked, 0.0) << r.err;
    ASSERT_GE(hand, 0.0) << r.err;
    EXPECT_LT(braked, 0.05);   // in the 4 s after settling on their springs
    EXPECT_LT(hand, 0.05);
}

TEST_F(HoldingRun, ACarriedCrateStaysInReachWhileTheViewTurns) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    WriteScript(R"lua(
local crate = find('Crate')
local t, farthest, grabbed = 0, 0, false
function on_update(dt)
    t = t + dt
    if not grabbed then grabbed = grab(crate) end
    look(120 * t, 0)
    if t > 0.5 then
        farthest = math.max(farthest, crate.position:distance(player.position + vec3(0, 0, 0.9)))
    end
    if t >= 3.5 then
        print(string.format('farthest %.3f m from the player, held %s', farthest, tostring(grabbed)))
        quit()
    end
end
)lua");
    e2e::RunOptions o;
    o.display = true;
    o.wrapper = e2e::DisplayWrapper().value_or("");
    o.seconds = e2e::WindowedWait();
    const Result r = RunProcess(e2e::Bin(), {"--opengl", kLevel, "--size", "320", "180", "--script", "test.lua",
                                             "--timeout", e2e::WindowedTimeout()},
                                o);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(e2e::Has(r.err, "held true")) << r.err;
    // The crate hangs 2 m along the view from the eyes, whichever way the view turns: from the
    // middle of the player's body, a little over 2 m.
    const double farthest = Metres(r.err, "farthest");
    ASSERT_GE(farthest, 0.0) << r.err;
    EXPECT_LT(farthest, 2.5) << r.err;
}

} // namespace
