// Runs of a Blender-made level with cloth (tests/data/make_level_cloth.py): on a dedicated
// server the tablecloth drapes over the table and the flag hangs from its pinned edge and flaps
// in its wind; under OpenGL, seen from the side, the red tablecloth lies on the blue table and
// hangs down past its sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Picture;
using e2e::Result;
using e2e::ScreenPoint;

namespace {

class ClothRunTest : public e2e::ScratchTest {
protected:
    ClothRunTest() : ScratchTest("kx_cloth_") {}
};

const char* const kTestScript = R"lua(
local cloth, flag = find('Tablecloth'), find('Flag')
local seen = {}
after(3.5, function() seen = flag.cloth.middle end)
after(4, function()
    local c, f = cloth.cloth, flag.cloth
    print('built', c.built, f.built)
    print('draped', c.min.z < 0.5, c.max.z > 0.79, c.max.z < 0.95)
    print('hanging', f.max.z > 2.95, f.min.z > 0.7, f.max.x - 4 < 2.2, 4 - f.min.x < 2.2)
    print('flapping', (f.middle - seen):length() > 0.001)
    quit()
end)
)lua";

} // namespace

TEST_F(ClothRunTest, TheTableclothDrapesAndTheFlagHangsInTheWind) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_cloth.glb";
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {level.string(), "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "[Quillmoor] info  Cloth Tablecloth: 441 vertices, 800 faces, 0 pinned\n",
        "[Quillmoor] info  Cloth Flag: 441 vertices, 800 faces, 21 pinned\n",
        "lua: built  true  true\n",
        "lua: draped  true  true  true\n",
        "lua: hanging  true  true  true  true\n",
        "lua: flapping  true\n",
    };
    for (const char* line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

namespace {

// A fixed camera 2.6 m in front of the table, above it; after 4 s (the screenshot's 240
// frames at 1/60 s) the script says where the table's front corners and a few heights fall on
// the screen (0..1 from the top left).
const char* const kSideView = R"lua(
cameras.add{body = "fixed", position = vec3(0, -2.6, 1.7), look = vec3(0, 0, 0.45)}
local clock, said = 0, false
function on_update(dt)
  clock = clock + dt
  if clock < 3.9 or said then return end
  said = true
  for _, p in ipairs{{"top_left", -0.5, 0.8}, {"top_right", 0.5, 0.8}, {"hang", 0.5, 0.5},
                     {"band", 0.5, 0.15}, {"floor", 0.5, 0.0}} do
    local x, y = cameras.to_screen(vec3(p[2], -0.5, p[3]))
    print("screen", p[1], x, y)
  end
end
)lua";

bool Red(int r, int g, int b) { return r > 110 && r > g + 60 && r > b + 60; }
bool Blue(int r, int g, int b) { return b > 110 && b > r + 50 && b > g + 50; }

class ClothPicture : public e2e::WindowedTest {
protected:
    ClothPicture() : WindowedTest("kx_cloth_gl_") {}
};

} // namespace

TEST_F(ClothPicture, SeenFromTheSideTheTableclothHangsOverTheTable) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_cloth.glb";
    std::ofstream(root_ / "work" / "side.lua", std::ios::binary) << kSideView;
    const std::string shot = (root_ / "work" / "side.png").string();
    const Result r = RunWindowed({level.string(), "--opengl", "--size", "640", "360", "--script", "side.lua",
                                  "--screenshot", shot, "--frames", "240"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& log = r.err;
    EXPECT_TRUE(Has(log, "[Quillmoor] info  Cloth Tablecloth: 441 vertices, 800 faces, 0 pinned\n")) << log;
    const Picture p = e2e::LoadPicture(shot);
    ASSERT_GT(p.w, 0) << shot;
    std::vector<double> at[5];
    const char* const names[5] = {"top_left", "top_right", "hang", "band", "floor"};
    for (int i = 0; i < 5; ++i) {
        at[i] = ScreenPoint(log, names[i]);
        ASSERT_EQ(at[i].size(), 2u) << names[i] << "\n" << log;
    }
    const int left = int(at[0][0] * p.w), right = int(at[1][0] * p.w), top = int(at[0][1] * p.h);
    const int hang = int(at[2][1] * p.h), band = int(at[3][1] * p.h), floor = int(at[4][1] * p.h);
    ASSERT_LT(left + 20, right);
    ASSERT_LT(top, hang);
    ASSERT_LT(hang, band);
    ASSERT_LT(band, floor);
    // The cloth lies on the table: red just above the top, between the corners.
    EXPECT_GT(p.Count(left, right, top - 12, top, Red), (right - left) * 4) << "no cloth on the table";
    // Its edges hang at least 0.3 m below the top on both sides of the table's outline.
    const int hung_left = p.Count(0, left, hang, floor, Red), hung_right = p.Count(right, p.w, hang, floor, Red);
    EXPECT_GT(hung_left, 20) << "left side";
    EXPECT_GT(hung_right, 20) << "right side";
    // Lower than the hanging front can reach, inside the outline, the table shows and no cloth:
    // the cloth hasn't gone through the table to the floor.
    const int inner_left = left + (right - left) / 8, inner_right = right - (right - left) / 8;
    const int area = (inner_right - inner_left) * (floor - band);
    EXPECT_EQ(p.Count(inner_left, inner_right, band, floor, Red), 0);
    EXPECT_GT(p.Count(inner_left, inner_right, band, floor, Blue), area / 2);
}
