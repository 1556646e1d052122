// A run of a Blender-made level with hair (tests/data/make_level_hair.py): under OpenGL, seen
// from the front, the green strands grown sideways from the red ball's equator have fallen after
// 3 s and hang below its centre on both sides; a groom of one-point strands and one asking for a
// bone its object lacks say so in the log. Under Vulkan the head's groom runs on the GPU and its
// ribbons draw (none with hair_visible false); KX_GPU_HAIR=0 keeps it on the CPU, and a compute
// call made to fail sends it back to the CPU once, its hair still drawn; on the GPU as on the CPU
// the strands stay outside their own ball, meet the level's colliders and follow a skin.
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

// A fixed camera 2.4 m in front of the ball; at 3 s the script says where the ball's centre and
// its sides fall on the screen (0..1 from the top left) and what the hair table holds.
const char* const kFrontView = R"lua(
cameras.add{body = "fixed", position = vec3(0, 1.6, 1.4), look = vec3(0, 4, 1.3)}
-- (The player's body has a head of its own.)
local head, clock, said = nil, 0, false
for _, e in ipairs(find_all("Head")) do
  if e.hair then head = e end
end
function on_update(dt)
  clock = clock + dt
  if clock < 2.95 or said then return end
  said = true
  for _, p in ipairs{{"centre", 0, 1.5}, {"left", -0.5, 1.5}, {"right", 0.5, 1.5}, {"low", 0, 1.0}} do
    local x, y = cameras.to_screen(vec3(p[2], 4, p[3]))
    print("screen", p[1], x, y)
  end
  local h = head.hair
  print("hair", h.built, h.strands, h.points, h.min.z < 1.5, h.tips.z < 1.5, h.min.x < -0.5, h.max.x > 0.5)
end
)lua";

bool Green(int r, int g, int b) { return g > 90 && g > r + 40 && g > b + 40; }
bool Red(int r, int g, int b) { return r > 110 && r > g + 60 && r > b + 60; }

class HairPicture : public e2e::WindowedTest {
protected:
    HairPicture() : WindowedTest("kx_hair_gl_") {}
};

} // namespace

TEST_F(HairPicture, StrandsGrownSidewaysFallAndHangOnBothSides) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_hair.glb";
    std::ofstream(root_ / "work" / "front.lua", std::ios::binary) << kFrontView;
    const std::string shot = (root_ / "work" / "front.png").string();
    const Result r = RunWindowed({level.string(), "--opengl", "--size", "640", "360", "--script", "front.lua",
                                  "--screenshot", shot, "--frames", "180"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& log = r.err;
    EXPECT_TRUE(Has(log, "[Quillmoor] info  Hair on Head: 200 strands (20 simulated), 1600 points, on the CPU; ready "))
        << log;
    EXPECT_TRUE(Has(log, "[Quillmoor] warn  Hair on Stub: no strands of two or more points\n")) << log;
    EXPECT_TRUE(Has(log, "[Quillmoor] warn  Hair on Boned: no bone Ponytail in its skin (it follows the object)\n"))
        << log;
    EXPECT_TRUE(Has(log, "[Quillmoor] info  Hair on Boned: 2 strands (1 simulated), 6 points, on the CPU; ready "))
        << log;
    EXPECT_FALSE(Has(log, "Hair on Stub: 0 strands")) << log;
    EXPECT_TRUE(Has(log, "lua: hair  true  200  1600  true  true  true  true\n")) << log;

    const Picture p = e2e::LoadPicture(shot);
    ASSERT_GT(p.w, 0) << shot;
    const std::vector<double> centre = ScreenPoint(log, "centre"), left = ScreenPoint(log, "left"),
                              right = ScreenPoint(log, "right"), low = ScreenPoint(log, "low");
    ASSERT_EQ(centre.size(), 2u) << log;
    ASSERT_EQ(left.size(), 2u);
    ASSERT_EQ(right.size(), 2u);
    ASSERT_EQ(low.size(), 2u);
    const int cy = int(centre[1] * p.h), lx = int(left[0] * p.w), rx = int(right[0] * p.w), ly = int(low[1] * p.h);
    ASSERT_LT(lx + 20, rx);
    ASSERT_LT(cy + 10, ly);
    // The ball shows red at its centre.
    EXPECT_GT(p.Count(lx + (rx - lx) / 3, rx - (rx - lx) / 3, cy - 5, cy + 5, Red), 20);
    // Green hangs below the centre line, beside the ball on the left and on the right.
    const int margin = (rx - lx) / 2;
    EXPECT_GT(p.Count(lx - margin, lx + 4, cy + 4, ly + margin, Green), 30) << "left side";
    EXPECT_GT(p.Count(rx - 4, rx + margin, cy + 4, ly + margin, Green), 30) << "right side";
    // Nothing sticks out level with the centre any more: the far ends of the strands grown
    // sideways (0.25 to 0.35 m beyond the ball) have gone.
    const int reach = int((rx - lx) * 0.3);
    EXPECT_LT(p.Count(lx - 2 * reach, lx - reach / 2, cy - 3, cy + 3, Green), 10) << "left still level";
    EXPECT_LT(p.Count(rx + reach / 2, rx + 2 * reach, cy - 3, cy + 3, Green), 10) << "right still level";
}

namespace {

// Under Vulkan: where the head's hair runs, and how its green shows (none with hair_visible false).
struct VulkanHairCase {
    const char* what;
    const char* env;
    bool hidden;
    const char* placed;     // the log's line of the head's groom
    bool falls_back;        // the compute fails once and every GPU groom goes back to the CPU
};

class HairVulkan : public e2e::WindowedTest {
protected:
    HairVulkan() : WindowedTest("kx_hair_vk_") {}
};

int GreenPixels(const Picture& p) { return p.Count(0, p.w, 0, p.h, Green); }

} // namespace

TEST_F(HairVulkan, PlacedOnTheGpuItsRibbonsDrawAndAFailureSendsItBackToTheCpu) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_hair.glb";
    const VulkanHairCase cases[] = {
        {"on the GPU", "KX_LEAN=0", false, "Hair on Head: 200 strands (20 simulated), 1600 points, on the GPU; ready ",
         false},
        {"hidden", "KX_LEAN=0", true, "Hair on Head: 200 strands (20 simulated), 1600 points, on the GPU; ready ", false},
        {"KX_GPU_HAIR=0", "KX_LEAN=0 KX_GPU_HAIR=0", false,
         "Hair on Head: 200 strands (20 simulated), 1600 points, on the CPU; ready ", false},
        {"a failed call", "KX_LEAN=0 KX_TEST_GPU_HAIR_FAIL=300", false,
         "Hair on Head: 200 strands (20 simulated), 1600 points, on the GPU; ready ", true},
    };
    int shown_green = -1;
    for (const VulkanHairCase& c : cases) {
        std::string script = kFrontView;
        if (c.hidden) script += "head.hair_visible = false\n";
        std::ofstream(root_ / "work" / "front.lua", std::ios::binary) << script;
        const std::string shot = (root_ / "work" / "vk.png").string();
        const Result r = RunWindowed({level.string(), "--vulkan", "--size", "640", "360", "--script", "front.lua",
                                      "--screenshot", shot, "--frames", "180"},
                                     c.env);
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        const std::string& log = r.err;
        EXPECT_TRUE(Has(log, std::string("[Quillmoor] info  ") + c.placed)) << c.what << "\n" << log;
        const std::string fell = "its hair goes back to the CPU";
        const size_t falls = e2e::Count(log, fell);
        EXPECT_EQ(falls, c.falls_back ? 1u : 0u) << c.what << "\n" << log;
        if (c.falls_back) {
            EXPECT_TRUE(Has(log, "[Quillmoor] warn  GPU hair: the Vulkan compute failed (")) << log;
            EXPECT_TRUE(Has(log, "Hair on Head: 200 strands (20 simulated), 1600 points, on the CPU; ready ")) << log;
        }
        if (!c.hidden) {
            EXPECT_TRUE(Has(log, "lua: hair  true  200  1600  true  true  true  true\n")) << c.what << "\n" << log;
        }
        const Picture p = e2e::LoadPicture(shot);
        ASSERT_GT(p.w, 0) << shot;
        const int green = GreenPixels(p);
        if (c.hidden) {
            EXPECT_LT(green, 20) << c.what;
            EXPECT_GT(shown_green, green + 200) << "the picture with its hair differs from the one without";
        } else {
            EXPECT_GT(green, 300) << c.what;   // the ribbons draw
        }
        if (!c.hidden && shown_green < 0) shown_green = green;
    }
}

// The head's strands, grown sideways from its equator, fall onto the 0.5 m ball's lower half: on
// the GPU as on the CPU no point of them comes inside it (the roots stand on its surface).
TEST_F(HairVulkan, StrandsStayOutsideTheirOwnBallOnTheGpuAsOnTheCpu) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_hair.glb";
    std::ofstream(root_ / "work" / "nearest.lua", std::ios::binary) << R"lua(
local head, clock, nearest = nil, 0, 1e9
for _, e in ipairs(find_all("Head")) do if e.hair then head = e end end
function on_update(dt)
  clock = clock + dt
  if clock < 0.5 then return end
  for _, p in ipairs(head:hair_points() or {}) do nearest = math.min(nearest, (p - vec3(0, 4, 1.5)):length()) end
  if clock > 3 then print(string.format("nearest %.3f", nearest)) quit() end
end
)lua";
    std::vector<double> nearest;
    for (const char* env : {"KX_LEAN=0", "KX_LEAN=0 KX_GPU_HAIR=0"}) {
        SCOPED_TRACE(env);
        const Result r = RunWindowed({level.string(), "--vulkan", "--size", "320", "180", "--script", "nearest.lua"}, env);
        ASSERT_EQ(r.code, 0) << r.err;
        const bool gpu = std::string(env).find("GPU_HAIR") == std::string::npos;
        EXPECT_TRUE(Has(r.err, gpu ? "1600 points, on the GPU" : "1600 points, on the CPU")) << r.err;
        const size_t at = r.err.find("lua: nearest ");
        ASSERT_NE(at, std::string::npos) << r.err;
        nearest.push_back(std::stod(r.err.substr(at + 13)));
        EXPECT_GT(nearest.back(), 0.47) << r.err;
    }
    EXPECT_NEAR(nearest[0], nearest[1], 0.05 * nearest[1]);
}

// The level of tests/data/make_level_hair_world.py under Vulkan, its grooms on the GPU and then
// (KX_GPU_HAIR=0) on the CPU: the tuft's limp strands come no nearer their own ball, the rock (a
// convex collider) or the ledge's top (a mesh collider) on the GPU than within 5 % of the CPU's
// nearest, and stay outside all three; the tail's roots, on a skinned box its bone swings, keep
// their distance from the bone's head while they swing with it.
TEST_F(HairVulkan, OnTheGpuAsOnTheCpuTheStrandsMeetTheLevelAndTheRootsFollowTheSkin) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_hair_world.glb";
    std::ofstream(root_ / "work" / "world.lua", std::ios::binary) << R"lua(
local tuft, tail, clock = nil, nil, 0
for _, e in ipairs(find_all("Tuft")) do if e.hair then tuft = e end end
for _, e in ipairs(find_all("Tail")) do if e.hair then tail = e end end
local own, rock, ledge = 1e9, 1e9, 1e9
local pivot = vec3(2, 4, 1.3)
local near, far, low, high = 1e9, -1e9, 1e9, -1e9
function on_update(dt)
  clock = clock + dt
  if clock < 1 then return end
  for _, p in ipairs(tuft:hair_points() or {}) do
    own = math.min(own, (p - vec3(0, 4, 1)):length())
    rock = math.min(rock, (p - vec3(0.45, 4, 0.7)):length())
    if p.x < -0.3 and p.x > -0.7 and math.abs(p.y - 4) < 0.25 then ledge = math.min(ledge, p.z) end
  end
  local points = tail:hair_points() or {}
  if #points > 0 then
    local d = (points[1] - pivot):length()
    near, far = math.min(near, d), math.max(far, d)
    low, high = math.min(low, points[1].y), math.max(high, points[1].y)
  end
  if clock > 3.5 then
    print(string.format("met %.4f %.4f %.4f", own, rock, ledge))
    print(string.format("tail %.4f %.4f %.4f", near, far, high - low))
    quit()
  end
end
)lua";
    std::vector<std::vector<double>> met;
    for (const char* env : {"KX_LEAN=0", "KX_LEAN=0 KX_GPU_HAIR=0"}) {
        SCOPED_TRACE(env);
        const Result r = RunWindowed({level.string(), "--vulkan", "--size", "320", "180", "--script", "world.lua"}, env);
        ASSERT_EQ(r.code, 0) << r.err;
        const char* where = std::string(env).find("GPU_HAIR") == std::string::npos ? "on the GPU" : "on the CPU";
        EXPECT_TRUE(Has(r.err, std::string("Hair on Tuft: 48 strands (48 simulated), 480 points, ") + where)) << r.err;
        EXPECT_TRUE(Has(r.err, std::string("Hair on Tail: 8 strands (1 simulated), 48 points, ") + where + ", rooted on its skin"))
            << r.err;
        std::istringstream line(r.err.substr(std::min(r.err.size(), r.err.find("lua: met "))));
        std::string word;
        std::vector<double> values(3, 0.0), tail(3, 0.0);
        line >> word >> word >> values[0] >> values[1] >> values[2];
        std::istringstream tail_line(r.err.substr(std::min(r.err.size(), r.err.find("lua: tail "))));
        tail_line >> word >> word >> tail[0] >> tail[1] >> tail[2];
        ASSERT_TRUE(line && tail_line) << r.err;
        EXPECT_GT(values[0], 0.145) << "inside its ball\n" << r.err;
        EXPECT_GT(values[1], 0.1) << "inside the rock\n" << r.err;
        EXPECT_GT(values[2], 0.64) << "through the ledge\n" << r.err;
        EXPECT_LT(tail[1] - tail[0], 0.01) << "the roots left their skin\n" << r.err;
        EXPECT_GT(tail[2], 0.15) << "the roots didn't swing\n" << r.err;
        met.push_back(values);
    }
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(met[0][i], met[1][i], 0.05 * met[1][i]) << i;
}
