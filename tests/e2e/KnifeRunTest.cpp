// A dedicated server on a Blender-made level with a wooden bar on a floor: its --script starts a
// knife cut on the bar and lowers the blade 5 cm a frame across it until the bar falls apart into
// two named pieces, which then lie on the floor one on each side of the cut; a second knife on
// another object shows the first add placing the blade and a second add in a frame queued. Two
// knives take a corner out of the block; its L-shaped rest stays where it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_knife.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_knife.glb";

const char* const kTestScript = R"lua(
local bar, block = find('Bar'), find('Block')
local got
local k = bar:cut_begin{on_separate = function(pieces) got = pieces end}
print('begin', k.active, tostring(k.object))
local k2 = block:cut_begin()
local r1, w1 = k2:add(vec3(0, 3.5, 1.5), vec3(0, 4.5, 1.5))
local r2, w2 = k2:add(vec3(0, 3.5, 1.4), vec3(0, 4.5, 1.4))
print('second', tostring(r1), tostring(w1), tostring(r2), tostring(w2))
k2:finish()
print('finished', k2.active)
local function blade(z) return vec3(0.05, -0.5, z), vec3(0.05, 0.5, z) end
local z = 0.6
k:add(blade(z))
local apart_at
function on_update()
    if k.active then
        z = z - 0.05
        k:add(blade(z))
        if z < -0.5 then print('never apart') quit() end
        return
    end
    if not apart_at then
        apart_at = time.now
        print('pieces', #got, tostring(got[1]), tostring(got[2]), k.active, tostring(k.object))
        local s = k.stats
        print('stats', s.adds >= 8, s.separate_ms > 0, s.triangles)
    elseif time.now - apart_at > 1.0 then
        local p, q = got[1].position, got[2].position
        print('resting', p.z < 0.3 and q.z < 0.3 and p.z > 0 and q.z > 0, (p.x < 0) ~= (q.x < 0))
        quit()
    end
end
)lua";

class KnifeRun : public e2e::ScratchTest {
protected:
    KnifeRun() : ScratchTest("kx_knife_") {}
};

} // namespace

TEST_F(KnifeRun, StrokesLoweredAcrossTheBarSeparateItIntoPiecesThatComeToRestOnTheFloor) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: begin  true  Entity(Bar_cut)\n",
        "lua: second  nil  nil  nil  queued\n",
        "lua: finished  false\n",
        "lua: pieces  2  Entity(Bar_cut1)  Entity(Bar_cut2)  false  nil\n",
        "lua: stats  true  true  0\n",
        "lua: resting  true  true\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "knife debug:")) << r.err;
    EXPECT_FALSE(Has(r.err, "never apart")) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

// A cut down into the block from its top, then one in from its side to meet it: the corner comes
// away and the L-shaped rest (its bounding box still the block's, centred at (0, 4, 0.5)) stays
// within 5 cm of where the block was, at once and a second later.
TEST_F(KnifeRun, TheRestOfACornerCutStaysWhereTheBlockWas) {
    std::ofstream(root_ / "work" / "corner.lua", std::ios::binary) << R"lua(
local block = find('Block')
local function blade(x, z) return vec3(x, 3.4, z), vec3(x, 4.6, z) end
local down = block:cut_begin()
local x, z, got, side, t = 0.2, 1.1, nil, nil, 0
down:add(blade(x, z))
local function far(p) return string.format('%.3f', (p - vec3(0, 4, 0.5)):length()) end
function on_update(dt)
    if not side then
        z = z - 0.05
        down:add(blade(x, z))
        if z <= 0.45 then
            down:finish()
            x, z = 0.7, 0.5
            side = block:cut_begin{on_separate = function(pieces) got = pieces end}
            side:add(blade(x, z))
        end
        return
    end
    if side.active then
        x = x - 0.05
        side:add(blade(x, z))
        if x < -0.6 then print('never apart') quit() end
        return
    end
    if t == 0 then print('rest at once', #got, string.format('%.2f', got[1].volume), far(got[1].position)) end
    t = t + dt
    if t > 1 then print('rest later', far(got[1].position)) quit() end
end
)lua";
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "corner.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    auto distance = [&](const std::string& start) {
        const std::size_t at = r.err.find(start);
        if (at == std::string::npos) return 1e9;
        const std::size_t end = r.err.find('\n', at);
        return std::stod(r.err.substr(r.err.rfind("  ", end) + 2, end));
    };
    EXPECT_TRUE(Has(r.err, "lua: rest at once  2  0.85  ")) << r.err;
    EXPECT_LT(distance("lua: rest at once"), 0.05) << r.err;
    EXPECT_LT(distance("lua: rest later"), 0.05) << r.err;
}
