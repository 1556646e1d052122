// Script render targets in a run of the real engine on a virtual display, with OpenGL and with
// Vulkan: a second camera's picture shown on the level's monitor (tests/data/make_level_screen.py)
// is the picture the target's own capture writes, a removed target blacks the monitor and fails
// the capture still waiting on it, and the next level starts with no target; the frame's and a
// camera's captures are written beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

// The monitor faces the level's camera square on, 6 m away, and fills the middle 26.8% of the
// 70-degree view both ways; its middle 80% is compared with the middle 80% of the target's
// picture, and a spot on the red cube of the target's picture with the same spot on the monitor.
const char* const kTargets = R"lua(
local frames = 0
local rt
local waiting = 0
local lit_luma, rt_luma, rt_path, main_path
local dark_asked = false
local function luma_of(path, rect) return image_stats(path, rect).luma end
local monitor_rect = {x = 0.393, y = 0.393, w = 0.214, h = 0.214}
local function noted(what, after)
  waiting = waiting + 1
  return function(path, thumb, w, h)
    print(what, tostring(path), tostring(thumb), tostring(w), tostring(h))
    waiting = waiting - 1
    if after and path then after(path) end
  end
end

local leaving = false

function on_update(dt)
  frames = frames + 1
  if leaving then return end
  if game.level_changed then
    local s = render_target_stats()
    print("next level", s.count, s.renders)
    quit()
    return
  end
  if frames == 5 then
    capture{path = "shots/a.png", width = 800, on_done = noted("frame")}
    capture{camera = {pos = vec3(0, -5, 1), look = vec3(0, 0, 1)}, path = "cam.jpg", grain = 0.5,
      on_done = noted("camera")}
    rt = render_target{width = 320, height = 180, pos = vec3(0, -5, 1), look = vec3(0, 0, 1)}
    print("shown on", find("Monitor"):set_material_texture("Screen", rt, {brightness = 1}))
  elseif frames == 40 then
    rt:capture{path = "rt.png", on_done = noted("target", function(p) rt_path = p rt_luma = luma_of(p, {x = 0.1, y = 0.1, w = 0.8, h = 0.8}) end)}
    capture{path = "main.png", on_done = noted("main", function(p) main_path = p lit_luma = luma_of(p, monitor_rect) end)}
  elseif frames > 40 and waiting == 0 and rt.valid then
    print(string.format("luma %.3f %.3f", rt_luma, lit_luma))
    -- The red cube stands below the middle of the target's picture, and so of the monitor.
    local a = image_stats(rt_path, {x = 0.47, y = 0.55, w = 0.06, h = 0.1})
    local b = image_stats(main_path, {x = 0.492, y = 0.513, w = 0.016, h = 0.027})
    print(string.format("red %.3f %.3f", a.r - a.g, b.r - b.g))
    rt:capture{path = "late.png", on_done = noted("late")}
    rt:remove()
    print("valid after remove", rt.valid)
    print("count after remove", render_target_stats().count)
  elseif frames > 40 and not rt.valid and frames % 20 == 0 and waiting == 0 then
    if not dark_asked then
      dark_asked = true
      capture{path = "dark.png", on_done = noted("dark", function(p)
        print(string.format("dark luma %.3f", luma_of(p, monitor_rect)))
        game.level_changed = true
        leaving = true
        load_level("screen.glb")
      end)}
    end
  end
end
)lua";

class RenderTargetsRun : public e2e::WindowedTest {
public:
    Result RunWith(const char* renderer) {
        e2e::Put(root_ / "work" / "targets.lua", kTargets);
        return RunWindowed({std::string(KX_TEST_DATA_DIR) + "/screen.glb", renderer, "--size", "1600", "900",
                            "--script", "targets.lua", "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
                           "");
    }

protected:
    RenderTargetsRun() : WindowedTest("kx_targets_") {}
};

float NumberAfter(const std::string& log, const std::string& label, int which) {
    float v[2] = {-1.0f, -1.0f};
    const size_t at = log.find("lua: " + label + " ");
    if (at != std::string::npos) std::sscanf(log.c_str() + at + 6 + label.size(), "%f %f", &v[0], &v[1]);
    return v[which];
}

void ExpectTargetsShown(const Result& r) {
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "/shots/a.png (800x450)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "/shots/a.png  nil  800  450")) << r.err;
    EXPECT_TRUE(Has(r.err, "/cam.jpg (")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: camera  ")) << r.err;
    EXPECT_FALSE(Has(r.err, "lua: camera  nil")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: shown on  1\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "/rt.png (320x180)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "/rt.png  nil  320  180")) << r.err;
    // The monitor shows the target's picture: the same brightness.
    const float target = NumberAfter(r.err, "luma", 0), shown = NumberAfter(r.err, "luma", 1);
    EXPECT_GT(target, 0.05f) << r.err;
    EXPECT_NEAR(target, shown, 0.05f) << r.err;
    // The right way up: the cube below the middle in both.
    EXPECT_GT(NumberAfter(r.err, "red", 0), 0.2f) << r.err;
    EXPECT_GT(NumberAfter(r.err, "red", 1), 0.2f) << r.err;
    // Removed: the monitor's emission goes black and the waiting capture fails.
    EXPECT_TRUE(Has(r.err, "lua: late  nil  the render target was removed")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: valid after remove  false\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: count after remove  0\n")) << r.err;
    const float dark = NumberAfter(r.err, "dark luma", 0);
    EXPECT_GE(dark, 0.0f) << r.err;
    // What is left is the black monitor's reflection of the sky.
    EXPECT_LT(dark, 0.3f) << r.err;
    EXPECT_LT(dark, shown - 0.3f) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: next level  0  0\n")) << r.err;
}

TEST_F(RenderTargetsRun, OnOpenGlAMonitorShowsTheTargetsPicture) {
    ExpectTargetsShown(RunWith("--opengl"));
}

TEST_F(RenderTargetsRun, OnVulkanAMonitorShowsTheTargetsPicture) {
    ExpectTargetsShown(RunWith("--vulkan"));
}

} // namespace
