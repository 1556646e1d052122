// Liquid films in a headless run of the real engine: its script pours, lets the liquid run down
// an upright film, wipes it and lets another film dry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// Frames 45 and 60 are checkpoints: the upright film is compared with its state at pouring, then
// wiped, and the dish is read last. Both points sampled after the wipe lie between its edges at y
// -0.02 and 0.02.
const char* const kPourAndWipe = R"lua(
local f = spawn_film{}
print('size', f.size)
f:add(0, 0, 0.05, 3)
local wet = f:volume()
print('poured', wet > 0)
local below = f:sample(0, -0.08)
print('below at first', below)
-- Lying face up, drying in a tenth of a second a stick's thickness.
local dish = spawn_film{at = {3, 0, 0}, y = {0, 1, 0}, size = {0.2, 0.2}, dry = 0.1}
dish:add(0, 0, 0.04, 1)

local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 45 then
        print('ran down', f:sample(0, -0.08) > below, f:stats().substeps > 0)
        local before = f:volume()
        f:wipe({-0.2, -0.02}, {0.2, -0.02}, {-0.2, 0.02}, {0.2, 0.02}, {keep = 0})
        local after = f:volume()
        print('wiped keeps the liquid', math.abs(after - before) < 1e-4 * before, after > 0)
        print('swept clean', f:sample(0, 0), f:sample(0.1, -0.01))
    elseif frame == 60 then
        local wet, dried = dish:volume()
        print('dried', wet, dried > 0, dish:stats().asleep)
        print('stats', f:stats().cells_x, f:stats().cells_y, f:stats().draw_ms, type(f:stats().all_ms))
        quit()
    end
end
)lua";

class FilmsHeadlessRun : public e2e::ScratchTest {
protected:
    FilmsHeadlessRun() : ScratchTest("kx_films_") {}
};

TEST_F(FilmsHeadlessRun, AScriptPoursRunsDownWipesAndDries) {
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before the engine starts.
    std::ofstream(root_ / "work" / "test.lua") << kPourAndWipe;
    const Result r = RunProcess(e2e::Bin(), {"--server", "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Binding the joined text to a const reference keeps the temporary alive to the end of the
    // test.
    const std::string& log = r.err + r.out;
    // The script gives no size, so this is the default one. It fits the grid checked last: 250 x
    // 0.003 = 0.750 and 167 x 0.003 = 0.501.
    EXPECT_TRUE(Has(log, "lua: size  vec3(0.750, 0.501, 0.003)")) << log;
    EXPECT_TRUE(Has(log, "lua: poured  true")) << log;
    EXPECT_TRUE(Has(log, "lua: below at first  0.0")) << log;
    EXPECT_TRUE(Has(log, "lua: ran down  true  true")) << log;
    EXPECT_TRUE(Has(log, "lua: wiped keeps the liquid  true  true")) << log;
    // Two samples print three numbers: Lua cuts a call to one value unless it is last in the list,
    // where sample's second value shows too.
    EXPECT_TRUE(Has(log, "lua: swept clean  0.0  0.0  0.0")) << log;
    EXPECT_TRUE(Has(log, "lua: dried  0.0  true  true")) << log;
    EXPECT_TRUE(Has(log, "lua: stats  250  167  0.0  number")) << log;  // headless: nothing drawn
}

} // namespace
