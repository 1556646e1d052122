// A dedicated server on a Blender-made level with a wall, a kinematic door in its doorway and a
// walker: the level start builds the navigation mesh with the door as a closed moving obstacle,
// a path across ends before the door, the raised door lets the path through, and the walker
// walks to the far side standing on the floor. In a streamed world the walker crosses the edge
// between two cells where it falls on a tile edge.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_navdoor.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_navdoor.glb";
// tests/data/make_level_navbridge.py.
const std::string kBridgeLevel = std::string(KX_TEST_DATA_DIR) + "/level_navbridge.glb";

const char* const kTestScript = R"lua(
local door, walker = find('Door'), find('Walker')
local west, east = vec3(-4, 0, 0), vec3(4, 0, 0)
local function last(p) return p[#p] end
local closed = find_path(west, east)
print('closed path', #closed > 0, #closed > 0 and last(closed).x < -0.2)
door.position = door.position + vec3(0, 0, 4)
local frames, arrived = 0, false
function on_update()
    frames = frames + 1
    if frames == 3 then
        local open = find_path(west, east)
        print('open path', #open > 0 and (last(open) - east):length() < 0.3)
        print('move', walker:move_to(east))
    elseif frames > 3 and not arrived and (walker.arrived or frames > 900) then
        arrived = true
        local at = walker.position
        print(string.format('arrived %s %.2f %.2f', tostring(walker.arrived), (vec3(at.x, at.y, 0) - east):length(), at.z))
        quit()
    end
end
)lua";

// The path from the west platform to the east one is printed as whether it reaches the east end
// and how far east it gets, at the start, with the Bridge layer unloaded, and with it built again;
// then the walker crosses.
const char* const kBridgeScript = R"lua(
local walker = find('Walker')
local west, east = vec3(-6, 0, 0), vec3(6, 0, 0)
local function report(what)
    local p = find_path(west, east)
    local reached = #p > 0 and (p[#p] - east):length() < 0.3
    print(string.format('%s path %s %.1f', what, tostring(reached), #p > 0 and p[#p].x or -99))
end
local frames, arrived = 0, false
function on_update()
    frames = frames + 1
    if frames == 2 then
        report('start')
        layers.set('Bridge', 'unloaded')
    elseif frames == 4 then
        report('unloaded')
        layers.set('Bridge', 'active')
    elseif frames == 6 then
        report('loaded')
        print('move', walker:move_to(east))
    elseif frames > 6 and not arrived and (walker.arrived or frames > 900) then
        arrived = true
        local at = walker.position
        print(string.format('arrived %s %.2f %.2f', tostring(walker.arrived), (vec3(at.x, at.y, 0) - east):length(), at.z))
        quit()
    end
end
)lua";

class NavigationRun : public e2e::ScratchTest {
protected:
    NavigationRun() : ScratchTest("kx_navigation_") {}
};

// The number after `key` in the text (-1 when missing).
double NumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
}

TEST_F(NavigationRun, TheDoorClosesThePathUntilItIsRaisedAndTheWalkerCrosses) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "  nav obstacle 'Door': ")) << r.err;
    EXPECT_TRUE(Has(r.err, " polygons, closed\n")) << r.err;
    EXPECT_TRUE(Has(r.err, ", 1 agents, 1 moving obstacles\n")) << r.err;
    EXPECT_GT(NumberAfter(r.err, "] info  Navmesh: "), 0.0) << "polygons";
    EXPECT_TRUE(Has(r.err, "lua: closed path  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: open path  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: move  true\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: arrived true ")) << r.err;
    const size_t line = r.err.find("lua: arrived true ");
    const std::string rest = r.err.substr(line + std::string("lua: arrived true ").size());
    const double off = std::stod(rest);
    const double height = std::stod(rest.substr(rest.find(' ') + 1));
    EXPECT_LT(off, 1.2) << rest;
    EXPECT_NEAR(height, 0.9, 0.2) << rest;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

// tests/data/make_level_navcells.py: two streamed 96 m cells whose shared edge, x = 96, is a tile
// edge; the east one streams in after the start. The walker 6 m west of the edge walks 6 m past it.
const char* const kAcrossCellsScript = R"lua(
local walker = find('Walker')
local east = vec3(102, 48, 0)
local frames, moving, settled = 0, false, 0

function on_update()
  frames = frames + 1
  if frames == 5 then streaming_settings{distance = 300} end
  local s = world_streaming()
  if not moving then
    if frames > 5 and s.loaded == 2 and s.loading == 0 then settled = settled + 1 end
    if settled < 30 then return end
    moving = true
    local path = find_path(walker.position - vec3(0, 0, 0.9), east)
    local last = path[#path]
    print(string.format('path ends %.2f', last and last.x or -1))
    print('move', walker:move_to(east))
  elseif walker.arrived or frames > 900 then
    local at = walker.position
    print(string.format('walker %s %.2f', tostring(walker.arrived), at.x))
    quit()
  end
end
)lua";

TEST_F(NavigationRun, TheWalkerCrossesACellEdgeThatFallsOnATileEdge) {
    std::ofstream(root_ / "work" / "across.lua", std::ios::binary) << kAcrossCellsScript;
    const Result r = RunProcess(e2e::Bin(), {std::string(KX_TEST_DATA_DIR) + "/level_navcells/level.glb", "--server",
                                             "--script", "across.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "World streaming: 2 cells, 1 loaded around the start\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: path ends 102.00\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: move  true\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: walker true ")) << r.err;
    EXPECT_GT(NumberAfter(r.err, "lua: walker true "), 100.5) << r.err;
}

// Unloading the bridge's layer rebuilds the tiles under it: the path stops at the west platform's
// edge; building the layer again opens the path and the walker crosses on the deck.
TEST_F(NavigationRun, UnloadingTheBridgeLayerClosesThePathAndLoadingItOpensIt) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kBridgeScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kBridgeLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: start path true 6.0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "Data layer Bridge: active -> unloaded (1 objects)\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: unloaded path false ")) << r.err;
    const double edge = NumberAfter(r.err, "lua: unloaded path false ");
    EXPECT_LT(edge, -2.5) << r.err;   // the west platform ends at x = -3
    EXPECT_TRUE(Has(r.err, "Data layer Bridge: unloaded -> active (1 objects)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: loaded path true 6.0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: move  true\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: arrived true ")) << r.err;
    const std::string rest = r.err.substr(r.err.find("lua: arrived true ") + std::string("lua: arrived true ").size());
    EXPECT_LT(std::stod(rest), 1.2) << rest;
    EXPECT_NEAR(std::stod(rest.substr(rest.find(' ') + 1)), 0.9, 0.2) << rest;
}

} // namespace
