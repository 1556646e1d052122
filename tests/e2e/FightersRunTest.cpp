// A dedicated server on the Blender-made cover level (a floor with a wall, its navigation mesh
// and cover along it): two fighters of team "red" in squad "a" south of the wall and a "blue"
// target north of it. A noise at the target alerts both; the target stepping out past the
// wall's end engages both; one takes a cover point and peeks and shoots; hurt below retreat_at
// it falls back; the squad shares the target's last known place.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_cover.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_cover.glb";

const char* const kTestScript = R"lua(
local blue = spawn('CoverMarker', vec3(0, 8, 0))
local hidden, open = vec3(0, 8, 0), vec3(14, 2, 0)
local function make(x)
    local e = spawn('CoverMarker', vec3(x, -6, 0))
    e:add_agent{radius = 0.4, height = 1.8, speed = 3}
    return e
end
local r1, r2 = make(-2), make(2)
local shots = 0
local opts = {team = 'red', squad = 'a', sight = {light = false}, retreat_at = 0.5, burst = 2,
              targets = function() return {{id = 'blue', pos = blue.position, ent = blue}} end,
              shoot = function(e, t, info) shots = shots + 1 end}
local b1, b2 = combat.attach(r1, opts), r2:combat(opts)
print('attached', #combat.brains(), b1.team, b2.squad)
local frames, phase, since = 0, 'quiet', 0
local taker, retreated
function on_update()
    frames = frames + 1
    since = since + 1
    if phase == 'quiet' and frames == 10 then
        print('calm', b1.state, b2.state)
        combat.noise(hidden, 1, 'clatter')
        phase, since = 'noise', 0
    elseif phase == 'noise' and ((b1.state ~= 'idle' and b2.state ~= 'idle') or since > 120) then
        print('after the noise', b1.state ~= 'idle' and b1.state ~= 'combat', b2.state ~= 'idle' and b2.state ~= 'combat')
        blue.position = open
        phase, since = 'sight', 0
    elseif phase == 'sight' and ((b1.state == 'combat' and b2.state == 'combat') or since > 300) then
        print('engaged', b1.state, b2.state)
        phase, since = 'cover', 0
    elseif phase == 'cover' then
        for _, b in ipairs({b1, b2}) do
            if taker == nil and b.cover ~= nil and cover.owner(b.cover.id) == b.key then taker = b end
        end
        if (taker ~= nil and shots > 0 and (taker.tactics_seen.peek or 0) > 0) or since > 1500 then
            print('cover', taker ~= nil, taker ~= nil and cover.owner(taker.cover.id) == taker.key)
            print('peeked and shot', taker ~= nil and (taker.tactics_seen.peek or 0) > 0, shots > 0)
            local k = combat.squad('a').known.blue
            print('squad knows', k ~= nil, k ~= nil and (k.position - open):length() < 0.5)
            b2:hurt(0.4)
            phase, since = 'hurt', 0
        end
    elseif phase == 'hurt' and (b2.retreated or since > 300) then
        print('fell back', b2.retreated == true, b2.aggression < 0.5)
        quit()
    end
end
)lua";

class FightersRun : public e2e::ScratchTest {
protected:
    FightersRun() : ScratchTest("kx_fighters_") {}
};

TEST_F(FightersRun, TwoRedFightersHearSeeTakeCoverShootFallBackAndShareWhatTheyKnow) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: attached  2  red  a\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: calm  idle  idle\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: after the noise  true  true\n")) << "both alert: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: engaged  combat  combat\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: cover  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: peeked and shot  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: squad knows  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: fell back  true  true\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "combat: ")) << "no brain broke: " << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

} // namespace
