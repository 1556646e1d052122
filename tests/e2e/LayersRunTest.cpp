// Data layers and the kept world in a real dedicated server: the level's layers start, a bound
// game variable unloads the Bridge, a requested save writes the world file, the run is killed
// outright, and the next run finds its objects, bodies, layers and data where they were left.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Put;
using e2e::Result;

namespace {

const std::string kData = KX_TEST_DATA_DIR;
const std::string kTag = "[Quillmoor] ";


// Runs the command given after the file in the background and kills it with SIGKILL once the
// file holds the word (or the command ended, or a minute went by); exits with the command's
// status.
const char* kKillWhenWritten =
    "file=$1; word=$2; shift 2\n"
    "\"$@\" & pid=$!\n"
    "i=0\n"
    "while [ $i -lt 600 ]; do\n"
    "  if [ -f \"$file\" ] && grep -q \"$word\" \"$file\"; then break; fi\n"
    "  kill -0 $pid 2>/dev/null || break\n"
    "  sleep 0.1; i=$((i + 1))\n"
    "done\n"
    "kill -9 $pid 2>/dev/null\n"
    "wait $pid\n";

class LayersRun : public e2e::ScratchTest {
protected:
    LayersRun() : ScratchTest("kx_layers_") {}
};

} // namespace

TEST_F(LayersRun, ServerKeepsItsLayersBodiesAndDataAcrossAKilledRun) {
    const fs::path work = root_ / "work";
    const fs::path kept = root_ / "kept";
    const fs::path world_file = kept / "world_level.json";
    fs::copy_file(kData + "/level_layers.glb", work / "level.glb");
    Put(root_ / "kill.sh", kKillWhenWritten);
    Put(work / "first.lua",
        "game.bridge_open = true\n"
        "after(1.0, function() game.bridge_open = false end)\n"
        "after(2.0, function() find('Crate').position = vec3(6, -2, 0.5) end)\n"
        "after(2.5, function()\n"
        "  persist.set_world({score = 7, name = 'Ann'})\n"
        "  persist.save()\n"
        "end)\n");
    e2e::RunOptions killed;
    killed.wrapper = "sh " + e2e::Quote((root_ / "kill.sh").string()) + " " + e2e::Quote(world_file.string()) + " Ann";
    killed.seconds = 120;
    const Result first = RunProcess(e2e::Bin(), {"level.glb", "--server", "--persist", kept.string(), "--timeout", "100",
                                                 "--script", "first.lua"},
                                    killed);
    EXPECT_EQ(first.code, 128 + 9) << first.err;   // killed: no save at the end of the run
    EXPECT_TRUE(Has(first.err, kTag + "info  Data layers: 2\n")) << first.err;
    const size_t signs = first.err.find(kTag + "info  Data layer Signs: active -> loaded (2 objects)\n");
    const size_t bridge = first.err.find(kTag + "info  Data layer Bridge: active -> unloaded (2 objects)\n");
    ASSERT_NE(signs, std::string::npos) << first.err;
    ASSERT_NE(bridge, std::string::npos) << first.err;
    EXPECT_LT(signs, bridge);
    EXPECT_TRUE(Has(first.err, kTag + "info  lua: layer Signs active -> loaded\n")) << first.err;
    EXPECT_TRUE(Has(first.err, kTag + "info  lua: layer Bridge active -> unloaded\n")) << first.err;

    const std::string text = e2e::Slurp(world_file);
    ASSERT_FALSE(text.empty());
    const nlohmann::json world = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(world.is_object()) << text;
    EXPECT_EQ(text, world.dump(1, ' ', false));   // keys in byte order, one space a level
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(world["level"], "level");
    EXPECT_EQ(world["gone"], nlohmann::json::array());
    EXPECT_EQ(world["layers"], nlohmann::json({{"Bridge", "unloaded"}}));   // Signs aren't saved
    EXPECT_EQ(world["data"], nlohmann::json({{"name", "Ann"}, {"score", 7}}));
    // The replicated objects are numbered by name: Barrel 1, Crate 2.
    const nlohmann::json& crate = world["bodies"]["2"]["p"];
    ASSERT_TRUE(crate.is_array() && crate.size() == 3) << text;
    const double expected[] = {6.0, 0.5, 2.0};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(crate[i].get<double>(), expected[i], 0.05) << text;
    EXPECT_TRUE(world["bodies"].contains("1")) << text;
    EXPECT_TRUE(world["saved"].is_number_integer());

    Put(work / "second.lua",
        "function on_world_restored(data) print('restored', data.score, data.name) end\n"
        "after(0.5, function()\n"
        "  local p = find('Crate').position\n"
        "  print('crate', string.format('%.1f %.1f %.1f', p.x, p.y, p.z))\n"
        "  print('bridge', layers.get('Bridge'), #layers.objects('Bridge'), find('BridgeDeck') == nil)\n"
        "  quit()\n"
        "end)\n");
    const Result second = RunProcess(e2e::Bin(), {"level.glb", "--server", "--persist", kept.string(), "--timeout",
                                                  e2e::HeadlessTimeout(), "--script", "second.lua"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(Has(second.err, kTag + "info  Persistence: the world restored (0 objects gone, 2 moved)\n")) << second.err;
    EXPECT_TRUE(Has(second.err, kTag + "info  lua: restored  7  Ann\n")) << second.err;
    EXPECT_TRUE(Has(second.err, kTag + "info  lua: crate  6.0 -2.0 0.5\n")) << second.err;
    EXPECT_TRUE(Has(second.err, kTag + "info  lua: bridge  unloaded  0  true\n")) << second.err;
    EXPECT_FALSE(Has(second.err, "Data layer Bridge:")) << second.err;   // unloaded at the start, quietly
}
