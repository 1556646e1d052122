// A dedicated server run of the Blender-made world-globals levels: its --script plays and stops
// the level's clips, uses a door through its knob, sets up a teleporter pad, configures the
// flashlight, asks the terrain, the decals, the recorder and the probes, shows the loading screen
// and changes level carrying the game table.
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

class WorldGlobalsRunTest : public e2e::ScratchTest {
protected:
    WorldGlobalsRunTest() : ScratchTest("kx_globals_") {}
};

// Runs in both levels (it is a start-up script): the first does the work and changes level, the
// second ends the run once its scene script has spoken.
const char* const kTestScript = R"lua(
if game.carry then
    after(0.1, quit)
    return
end
print('play', play_animation('Rise1', true, 2), play_animation('Rise2', {loop = true}, 5))
local r1, r2 = find('Rise1'), find('Rise2')
local z1, z2 = r1.position.z, r2.position.z
local frames = 0
function on_update(dt)
    frames = frames + 1
    if frames ~= 20 then return end
    local rise1, rise2 = r1.position.z - z1, r2.position.z - z2
    print('risen twice as far', rise2 > 0.1 and math.abs(rise1 / rise2 - 2) < 0.01)
    stop_animation('Rise1')
    print('playing', is_playing('Rise1'), is_playing('Rise2'))
    print('use', use(find('Knob')), use(find('Floor')))
    print('wall pad', teleporter(find('Wall'), {target = 'x'}))
    local t = teleporter(find('Pad'), {target = 'Arrival', level = 'second.glb', cooldown = -1})
    print('pad', '[' .. t.target .. ']', t.level, t.spawn, t.cooldown)
    local f = flashlight{angle = 1, range = 0, battery = 30, battery_max = 20}
    print('flashlight', f.angle, f.range, f.battery, f.battery_max)
    print('no battery', flashlight{battery = -5}.battery)
    print('info', terrain.info())
    local flat, ramp = terrain.normal(3, 3), terrain.normal(100, 0)
    print('flat', (flat - vec3(0, 0, 1)):length() < 1e-3)
    print('ramp', math.abs(ramp.x) < 1e-3 and math.abs(math.abs(ramp.y) - 0.5) < 1e-3 and math.abs(ramp.z - 0.866) < 1e-3)
    local west, east = terrain.surface(-10, 3), terrain.surface(10, 3)
    print('surface', west.layer, west.weights.grass, east.layer, east.weights.rock, terrain.surface(500, 500))
    print('decal', pcall(spawn_decal, 5))
    print('record', record().recording, record(false))
    print('samples', scene_sample(0.5, 0.5))
    print('spacewarp', pcall(spacewarp_sample, 1.5, 0, 0))
    local s = loading_screen{text = 'Going on'}
    print('loading', s.active, s.progress)
    game.carry = 42
    load_level('second.glb', 'Arrival')
end
)lua";

} // namespace

TEST_F(WorldGlobalsRunTest, ScriptsDriveTheLevelsClipsToolsAndTerrainAndChangeLevel) {
    const fs::path level = root_ / "work" / "level";
    fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_globals", level, fs::copy_options::recursive);
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {(level / "first.glb").string(), "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: play  true  true\n",
        "lua: risen twice as far  true\n",
        "lua: playing  false  true\n",
        "lua: door used by Entity(Player) on Entity(Door)\n",
        "lua: use  true  false\n",
        "lua: wall pad  nil\n",
        "lua: pad  []  second.glb  Arrival  0.0\n",
        "lua: flashlight  2.0  0.5  30.0  30.0\n",
        "lua: no battery  nil\n",
        "lua: info  nil\n",
        "lua: flat  true\n",
        "lua: ramp  true\n",
        "lua: surface  grass  1.0  rock  1.0  nil\n",
        "lua: decal  false  stack index 1, expected table, received number",
        "lua: record  false  true\n",
        "lua: samples  nil  nil\n",
        "lua: spacewarp  false  stack index 1, expected number, received number: not a numeric type that fits "
        "exactly an integer",
        "lua: loading  true  0.0\n",
        "lua: second level, carried 42\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_LT(r.err.find("lua: loading"), r.err.find("lua: second level"));
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

// load_level with the bare name level_name() reports finds that name's .glb beside the running
// level; a name that matches no file is an error that names it.
TEST_F(WorldGlobalsRunTest, LoadLevelFindsABareNamesGlbAndNamesALevelItCannotFind) {
    const fs::path level = root_ / "work" / "level";
    fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_globals", level, fs::copy_options::recursive);
    struct Case {
        const char* asked;
        const char* expected;
    };
    for (const Case& c : {Case{"second", "lua: now in  second\n"},
                          Case{"nowhere", "Couldn't load the level "}}) {
        {
            std::ofstream out(root_ / "work" / "bare.lua", std::ios::binary);
            out << "if game.carry then print('now in', level_name()) after(0.1, quit) return end\n"
                   "print('was in', level_name()) game.carry = 1 load_level('"
                << c.asked << "')\n";
        }
        const Result r = RunProcess(e2e::Bin(), {(level / "first.glb").string(), "--server", "--script", "bare.lua",
                                                 "--timeout", e2e::HeadlessTimeout()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: was in  first\n")) << r.err;
        EXPECT_TRUE(Has(r.err, c.expected)) << c.asked << "\n" << r.err;
        if (std::string(c.asked) == "second") EXPECT_TRUE(Has(r.err, "lua: second level, carried 1\n")) << r.err;
        if (std::string(c.asked) == "nowhere") EXPECT_TRUE(Has(r.err, (level / "nowhere").string())) << r.err;
    }
}
