// A dedicated server on a Blender-made level with one crate on a floor and no structures or
// crowds: its --script asks the destruction table for its budgets and queries, queues commands,
// breaks and damages the crate, calls the crowds table, asks the floor's navigation mesh for a
// path and points and makes the crate a navigation agent, each answering as such a level gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_wreckage.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_wreckage.glb";

// row() reads named keys in a fixed order, since pairs() promises none, and joins them into one
// string, so a whole table prints as a single argument. pcall keeps a raised error from ending the
// script, and select(2, ...) leaves just its message. The stats loop would also call an empty
// table all zero, so stats.structures is printed beside it and would show nil there. on_update is
// defined last: an uncaught error further up leaves it unset and quit() is never reached.
// Otherwise the third frame ends the run, which shows that frames go on after all these calls.
const char* const kTestScript = R"lua(
local crate = find('Crate')
local function list(t) local s = {} for i, v in ipairs(t) do s[i] = tostring(v) end return table.concat(s, ' ') end
local function row(t, keys) local s = {} for i, k in ipairs(keys) do s[i] = tostring(t[k]) end return table.concat(s, ' ') end
local budget_keys = {'bodies_per_frame', 'max_debris', 'cull_distance', 'cull_volume', 'box_volume'}
print('budget', row(destruction.budget(), budget_keys))
print('clamped', row(destruction.budget{bodies_per_frame = 0, max_debris = -5}, budget_keys))
local d = debris_limit(-1)
print('debris', d.limit, d.loose)
print('info', destruction.info(crate), #destruction.pieces(crate))
local stats, zero = destruction.stats(), true
for _, v in pairs(stats) do zero = zero and v == 0 end
print('stats', zero, stats.structures)
print('queued', pcall(destruction.strain, nil, vec3(0, 0, 1), 5), pcall(destruction.kill_field, vec3(0, 0, 0), vec3(1, 1, 1), 5))
print('blast', select(2, pcall(destruction.blast, vec3(0, 0, 0), 'far')))
print('breakable', crate:breakable{pieces = 1})
print('damage', crate:damage(vec3(0, 2, 0.5), 50), crate:damage(vec3(0, 2, 0.5), 40))
print('detach', crate:detach())
print('crowds', crowds.bake('missing.glb'), crowds.figure(0))
print('spawn', select(2, pcall(crowds.spawn, 5)))
print('formation', select(2, pcall(crowds.formation, 1.5, 'line')))
print('count_in', crowds.count_in(1, vec3(0, 0, 0), vec3(-2, 2, 1)))
print('paths', #find_path(vec3(0, 0, 0), vec3(5, 0, 0)), random_point() ~= nil, nearest_point(vec3(0, 0, 0)))
local agent = crate:add_agent{radius = 50, speed = -1, acceleration = 0}
print('agent', agent == crate, crate.nav_speed, crate.nav_acceleration, crate.arrived, crate.moving, crate:move_to(vec3(3, 0, 0)))
crate.nav_speed = 100
print('nav_speed', crate.nav_speed)
print('remove_agent', crate:remove_agent(), crate:remove_agent())
local frames = 0
function on_update()
    frames = frames + 1
    if frames == 3 then print('frames ran') quit() end
end
)lua";

class WreckageRun : public e2e::ScratchTest {
protected:
    WreckageRun() : ScratchTest("kx_wreckage_") {}
};

} // namespace

// Compares what the script prints, read back from the server's stderr, with the answers listed
// below.
TEST_F(WreckageRun, ALevelWithoutStructuresOrCrowdsAnswersEveryCallAsTheLevelGives) {
    {
        // The inner scope closes the stream, which flushes the script to disk before the server
        // starts and reads it.
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    // The script is named without its directory, so the server has to find it in work, where it
    // was just written.
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    // print puts two spaces between its arguments, while values joined by row() have one.
    // Out-of-range settings come back clamped: bodies_per_frame 0 reads 1, max_debris -5 reads 0,
    // nav_speed 100 reads 60.0. Long decimals such as 0.10000000149012 are floats widened to
    // double, here the nearest float to 0.1. The blast entry has no newline, so it matches just
    // the start of its message.
    const std::vector<std::string> lines = {
        "lua: budget  48 400 60.0 0.019999999552965 0.050000000745058\n",
        "lua: clamped  1 0 60.0 0.019999999552965 0.050000000745058\n",
        "lua: debris  0  0\n",
        "lua: info  nil  0\n",
        "lua: stats  true  0\n",
        "lua: queued  true  true\n",
        "lua: blast  stack index 2, expected number, received string: not a numeric type",
        "lua: breakable  0\n",
        "lua: damage  true  true\n",
        "lua: detach  true\n",  // any entity can be knocked off: it becomes a loose body
        "lua: crowds  nil  nil\n",
        "lua: spawn  stack index 1, expected table, received number: value is not a table or a userdata that can behave "
        "like one",
        "lua: formation  stack index 1, expected number, received number: not a numeric type that fits exactly an "
        "integer (number maybe has significant decimals)",
        "lua: count_in  0\n",
        "lua: paths  2  true  vec3(0.000, 0.000, 0.100)\n",
        "lua: agent  true  0.0  0.10000000149012  true  false  true\n",
        "lua: nav_speed  60.0\n",
        "lua: remove_agent  true  false\n",
        "lua: frames ran\n",
    };
    // Each line is looked for on its own, so their order is not checked, and every absent one is
    // reported.
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    // "frames ran" is printed before quit(), so the lines alone would not reveal a run that failed
    // to stop.
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}
