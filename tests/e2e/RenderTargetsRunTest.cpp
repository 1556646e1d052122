// Script render targets in a run of the real engine on a virtual display, with OpenGL and with
// Vulkan: a second camera's picture shown on the level's monitor (tests/data/make_level_screen.py)
// is the picture the target's own capture writes, a removed target blacks the monitor and fails
// the capture still waiting on it, and the next level starts with no target; the frame's and a
// camera's captures are written beside them. A target following a moving object sees from where
// the object's pose puts its eye.
#include <gtest/gtest.h>

#include <cmath>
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

// A target following the blue pillar (scaled 0.5 x 0.5 x 2) with its eye one metre ahead and half a
// metre down in the pillar's own axes. The pillar is moved, turned and tipped onto its side
// through the poses below; at each the target's eye and direction are read back, and its picture
// is compared with that of a still target placed by hand where the eye should be, looking where
// the pillar faces with the pillar's up. Then the pillar is destroyed: the target keeps its last
// placement. The main camera is rolled meanwhile: neither the targets nor a camera capture from
// the first pose's eye take its roll.
const char* const kFollowing = R"lua(
local poses = {
  {at = vec3(0, -6, 1), rot = vec3(0, 0, 0), eye = vec3(0, -5, 0.5), dir = vec3(0, 1, 0)},
  {at = vec3(0, -6, 1), rot = vec3(0, 0, 180), eye = vec3(0, -7, 0.5), dir = vec3(0, -1, 0)},
  {at = vec3(1.5, -6, 1), rot = vec3(0, 0, 0), eye = vec3(1.5, -5, 0.5), dir = vec3(0, 1, 0)},
  {at = vec3(0, -6, 1), rot = vec3(0, 90, 0), eye = vec3(-0.5, -5, 1), dir = vec3(0, 1, 0), up = vec3(1, 0, 0)},
}
local frames, pose, settle, waiting = 0, 0, 0, 0
local rt, still, pillar, shots = nil, nil, nil, {}
local function red(path, rect)
  local s = image_stats(path, rect)
  return s.r - s.g
end
local function fmt(v) return string.format("%.3f %.3f %.3f", v.x, v.y, v.z) end
local function blue(path, x)
  local s = image_stats(path, {x = x, y = 0.1, w = 0.3, h = 0.8})
  return s.b - s.r
end
local function shot(target, name)
  waiting = waiting + 1
  target:capture{path = name, on_done = function(path, err)
    if not path then print("capture failed", name, tostring(err)) end
    shots[name] = path
    waiting = waiting - 1
  end}
end
local function place(n)
  pillar.position = poses[n].at
  pillar.rotation = poses[n].rot
  settle = frames + 3
end
local function report(n)
  local a, b = shots["follow" .. n .. ".png"], shots["still" .. n .. ".png"]
  print(string.format("pose %d eye %s dir %s diff %.4f mid %.3f left %.3f above %.3f sky %.3f %.3f", n,
    fmt(rt.position), fmt(rt.forward), image_diff(a, b) or -1, red(a, {x = 0.46, y = 0.44, w = 0.08, h = 0.12}),
    red(a, {x = 0.31, y = 0.46, w = 0.06, h = 0.08}), red(a, {x = 0.53, y = 0.36, w = 0.04, h = 0.06}),
    blue(a, 0.05), blue(a, 0.65)))
  if n == 1 then
    local p = shots["shot1.png"]
    print(string.format("camera shot mid %.3f sky %.3f %.3f", red(p, {x = 0.46, y = 0.44, w = 0.08, h = 0.12}),
      blue(p, 0.05), blue(p, 0.65)))
  end
  if n > 1 then
    print(string.format("moved %d %.4f", n, image_diff(a, shots["follow" .. (n - 1) .. ".png"]) or -1))
  end
  still:remove()
end

function on_update(dt)
  frames = frames + 1
  if frames == 5 then
    camera.set(vec3(0, -2, 3), vec3(0, 4, 3), 40)
    pillar = find("BluePillar")
    rt = render_target{width = 160, height = 90, camera = "BluePillar", offset = vec3(0, 1, -0.5)}
    print("follows", tostring(rt.camera ~= nil))
    pose = 1
    place(1)
  elseif pose >= 1 and pose <= #poses and frames == settle then
    still = render_target{width = 160, height = 90, pos = poses[pose].eye, dir = poses[pose].dir,
      up = poses[pose].up or vec3(0, 0, 1)}
    shot(rt, "follow" .. pose .. ".png")
    shot(still, "still" .. pose .. ".png")
    if pose == 1 then
      waiting = waiting + 1
      capture{camera = {pos = poses[1].eye, dir = poses[1].dir}, width = 160, height = 90, path = "shot1.png",
        on_done = function(path, err)
          if not path then print("capture failed", "shot1.png", tostring(err)) end
          shots["shot1.png"] = path
          waiting = waiting - 1
        end}
    end
  elseif pose >= 1 and pose <= #poses and frames > settle and waiting == 0 then
    report(pose)
    pose = pose + 1
    if pose <= #poses then place(pose) else pillar:destroy() settle = frames + 3 end
  elseif pose > #poses and frames == settle then
    shot(rt, "after.png")
  elseif pose > #poses and frames > settle and waiting == 0 then
    print(string.format("destroyed eye %s dir %s same %.4f", fmt(rt.position), fmt(rt.forward),
      image_diff(shots["after.png"], shots["follow" .. #poses .. ".png"]) or -1))
    quit()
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
    Result RunFollowing(const char* renderer) {
        e2e::Put(root_ / "work" / "following.lua", kFollowing);
        return RunWindowed({std::string(KX_TEST_DATA_DIR) + "/screen.glb", renderer, "--size", "640", "360",
                            "--script", "following.lua", "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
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

// What the run printed for one pose of the followed pillar.
struct PoseSeen {
    float eye[3] = {NAN, NAN, NAN}, dir[3] = {NAN, NAN, NAN};
    float diff = NAN, mid = NAN, left = NAN, above = NAN, skyLeft = NAN, skyRight = NAN;
};

PoseSeen PoseIn(const std::string& log, int pose) {
    PoseSeen p;
    const std::string label = "lua: pose " + std::to_string(pose) + " ";
    const size_t at = log.find(label);
    if (at != std::string::npos)
        std::sscanf(log.c_str() + at + label.size(), "eye %f %f %f dir %f %f %f diff %f mid %f left %f above %f sky %f %f",
                    &p.eye[0], &p.eye[1], &p.eye[2], &p.dir[0], &p.dir[1], &p.dir[2], &p.diff, &p.mid, &p.left,
                    &p.above, &p.skyLeft, &p.skyRight);
    return p;
}

struct ExpectedPose {
    float eye[3], dir[3];
    bool cube_ahead, cube_left, on_its_side;
};

void ExpectTheTargetFollows(const Result& r) {
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: follows  true\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "capture failed")) << r.err;
    // The offset (0, 1, -0.5) is along the pillar's unit axes: its scale of 2 upwards and 0.5
    // across would put the eye 1 m down and half a metre ahead.
    const ExpectedPose expected[] = {
        {{0.0f, -5.0f, 0.5f}, {0.0f, 1.0f, 0.0f}, true, false, false},   // facing the red cube
        {{0.0f, -7.0f, 0.5f}, {0.0f, -1.0f, 0.0f}, false, false, false}, // turned round: the offset turns too
        {{1.5f, -5.0f, 0.5f}, {0.0f, 1.0f, 0.0f}, false, true, false},   // moved right: the cube on the left
        // Tipped onto its side, its up along +X: the picture's up follows, so the floor fills the
        // right of the picture, the sky its left, and the cube (below and to the east) stands above
        // the middle.
        {{-0.5f, -5.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, false, false, true},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("pose " + std::to_string(i + 1));
        const PoseSeen seen = PoseIn(r.err, i + 1);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(seen.eye[k], expected[i].eye[k], 0.01f) << r.err;
            EXPECT_NEAR(seen.dir[k], expected[i].dir[k], 0.01f) << r.err;
        }
        // The picture is the view from there: a still camera placed by hand draws the same.
        EXPECT_GE(seen.diff, 0.0f) << r.err;
        EXPECT_LT(seen.diff, 0.01f) << r.err;
        EXPECT_EQ(seen.mid > 0.3f, expected[i].cube_ahead) << seen.mid;
        EXPECT_EQ(seen.left > 0.3f, expected[i].cube_left) << seen.left;
        EXPECT_EQ(seen.above > 0.3f, expected[i].on_its_side) << seen.above;
        if (expected[i].on_its_side) {
            EXPECT_GT(seen.skyLeft, seen.skyRight + 0.1f) << r.err;
        } else {
            EXPECT_NEAR(seen.skyLeft, seen.skyRight, 0.1f) << r.err;
        }
        if (i > 0) {
            float moved = -1.0f;
            const std::string label = "lua: moved " + std::to_string(i + 1) + " ";
            const size_t at = r.err.find(label);
            if (at != std::string::npos) std::sscanf(r.err.c_str() + at + label.size(), "%f", &moved);
            EXPECT_GT(moved, 0.01f) << "the picture changes as the pillar moves\n" << r.err;
        }
    }
    // The camera capture from the first pose's eye is upright, whatever the main camera's roll.
    float shotMid = NAN, shotLeft = NAN, shotRight = NAN;
    const size_t shotAt = r.err.find("lua: camera shot ");
    ASSERT_NE(shotAt, std::string::npos) << r.err;
    std::sscanf(r.err.c_str() + shotAt, "lua: camera shot mid %f sky %f %f", &shotMid, &shotLeft, &shotRight);
    EXPECT_GT(shotMid, 0.3f) << r.err;
    EXPECT_NEAR(shotLeft, shotRight, 0.05f) << r.err;
    // With the pillar gone the target stays where it last looked from.
    EXPECT_TRUE(Has(r.err, "lua: destroyed eye -0.500 -5.000 1.000 dir 0.000 1.000 0.000 same 0.0")) << r.err;
}

TEST_F(RenderTargetsRun, OnOpenGlATargetFollowsAMovingObject) {
    ExpectTheTargetFollows(RunFollowing("--opengl"));
}

TEST_F(RenderTargetsRun, OnVulkanATargetFollowsAMovingObject) {
    ExpectTheTargetFollows(RunFollowing("--vulkan"));
}

} // namespace
