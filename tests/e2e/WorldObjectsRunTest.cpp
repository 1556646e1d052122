// A dedicated server run of a Blender-made level whose --script finds and copies a template,
// spawns a model file at once and in the background (a pipe among them), asks a misspelt ray
// mask and an empty sphere, and lists the scenario markers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class WorldObjectsRunTest : public e2e::ScratchTest {
protected:
    WorldObjectsRunTest() : ScratchTest("kx_world_") {}
};

const char* const kTestScript = R"lua(
print('find', find('Crate'), #find_all('Crate'))
local crate = spawn('Crate', vec3(1, 2, 0))
print('spawned', crate, crate.position)
print('model', spawn_model('barrel.glb'), spawn_model('missing.glb'))
preload_model('missing.glb')
local within_call, finished = true, 0
spawn_model_async('barrel.glb', nil, nil, function(e) finished = finished + 1 print('async', e, within_call) end)
within_call = false
spawn_model_async('missing.glb', nil, nil, function(e) finished = finished + 1 print('async missing', e) end)
spawn_model_async('barrel.glb', nil, nil, function() finished = finished + 1 error('on_done fails') end)
spawn_model_async('pipe.glb', nil, nil, function(e) finished = finished + 1 print('async pipe', e) end)
print('ray', raycast(vec3(0, 0, 5), vec3(0, 0, -1), 100, {mask = {'statc'}}))
print('sphere', #overlap_sphere(vec3(0, 0, 0), 0))
for _, m in ipairs(scenario_markers()) do print('marker', m.name, m.type, m.radius, m.position) end
-- Ends a little after every background spawn came back (the preload went to the readers first),
-- however slow the machine.
local function quit_when_done() if finished == 4 then after(0.3, quit) else after(0.1, quit_when_done) end end
after(0.1, quit_when_done)
)lua";

} // namespace

TEST_F(WorldObjectsRunTest, ScriptsFindCopySpawnAndQueryTheLevel) {
    const fs::path level = root_ / "work" / "level";
    fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_world", level, fs::copy_options::recursive);
    ASSERT_EQ(mkfifo((level / "pipe.glb").c_str(), 0600), 0);
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    // The script's own mistakes are checked, so the run is no test run (which the first would end).
    const Result r = RunProcess(e2e::Bin(), {(level / "level_world.glb").string(), "--server", "--script", "test.lua"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: find  Entity(Crate)  0\n",
        "lua: crate started at vec3(1.000, 2.000, 0.000)\n",
        "lua: spawned  Entity(Crate)  vec3(1.000, 2.000, 0.000)\n",
        "lua: model  Entity(barrel)  nil\n",
        "[Quillmoor] error Script raycast: unknown mask \"statc\" (static, dynamic, kinematic, hitbox, player, "
        "trigger)\n",
        "lua: ray  nil\n",
        "lua: sphere  0\n",
        "lua: marker  Bench  sit  0.80000001192093  vec3(3.000, 4.000, 0.000)\n",
        "lua: async  Entity(barrel)  false\n",
        "[Quillmoor] warn  spawn_model_async: couldn't read missing.glb\n",
        "lua: async missing  nil\n",
        "[Quillmoor] error Script spawn_model_async: ",
        "[Quillmoor] warn  spawn_model_async: couldn't read pipe.glb\n",
        "lua: async pipe  nil\n",
        "[Quillmoor] warn  preload_model: couldn't read missing.glb\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "BenchPrefab")) << r.err;
    // The copy's start comes before spawn returns; the background spawn's after its call.
    EXPECT_LT(r.err.find("crate started at"), r.err.find("lua: spawned"));
    EXPECT_LT(r.err.find("lua: sphere"), r.err.find("lua: async  "));
}
