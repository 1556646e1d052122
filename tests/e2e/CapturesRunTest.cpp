// Script captures in a run of the real engine with OpenGL on a virtual display: a picture of the
// main frame at a size of its own shows the level's red cube where the level's camera looks at
// it, and a path outside the user folder writes nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

// After the first frames: a capture of the frame at width 800, measured in the middle of the
// picture where the red cube stands (tests/data/make_level_live_link.py), and one refused path.
const char* const kCaptures = R"lua(
local frames = 0
local frame_done, camera_done = false, false
function on_update(dt)
  frames = frames + 1
  if frame_done and (camera_done or not camera_too) then quit() end
  if frames ~= 30 then return end
  capture{path = "/tmp/kx_capture_outside.png", on_done = function(p, why) print("outside", tostring(p), why) end}
  capture{path = "shots/a.png", width = 800, on_done = function(path, thumb, w, h)
    print("done", path, tostring(thumb), w, h)
    local cube = image_stats(path, {x = 0.48, y = 0.52, w = 0.04, h = 0.03})
    local all = image_stats(path)
    print(string.format("cube %.3f %.3f %.3f", cube.r, cube.g, cube.b))
    print(string.format("all %.3f %.3f %.3f", all.r, all.g, all.b))
    frame_done = true
  end}
  if not camera_too then return end
  capture{camera = {pos = vec3(0, -5, 1), look = vec3(0, 0, 0.5)}, path = "cam.jpg", grain = 0.5, width = 320,
    height = 180, on_done = function(path, thumb, w, h)
      print("camera", path, tostring(thumb), w, h)
      local cube = image_stats(path, {x = 0.45, y = 0.45, w = 0.1, h = 0.1})
      print(string.format("camcube %.3f %.3f %.3f", cube.r, cube.g, cube.b))
      camera_done = true
    end}
end
)lua";

// A run without a renderer: the camera's picture fails at once, the frame's after 600 frames.
const char* const kHeadless = R"lua(
local frames, ended = 0, 0
local function noted(what)
  return function(p, why)
    print(what, tostring(p), why)
    ended = ended + 1
    if ended == 2 then quit() end
  end
end
function on_update(dt)
  frames = frames + 1
  if frames ~= 5 then return end
  capture{camera = {pos = vec3(0, -5, 1), look = vec3(0, 0, 1)}, path = "cam.png", on_done = noted("camera")}
  capture{path = "frame.png", on_done = noted("frame")}
end
)lua";

class CapturesRun : public e2e::WindowedTest {
public:
    Result RunWindowedPublic(const std::vector<std::string>& args) { return RunWindowed(args, ""); }

protected:
    CapturesRun() : WindowedTest("kx_captures_") {}
};

// The three numbers after `label` in the log.
std::array<float, 3> Numbers(const std::string& log, const std::string& label) {
    std::array<float, 3> v{-1.0f, -1.0f, -1.0f};
    const size_t at = log.find("lua: " + label + " ");
    if (at != std::string::npos)
        std::sscanf(log.c_str() + at + 6 + label.size(), "%f %f %f", &v[0], &v[1], &v[2]);
    return v;
}

// Runs the capture script with the renderer's option; `camera`: a camera's capture too.
Result RunCaptures(CapturesRun& test, const fs::path& work, const char* renderer, bool camera) {
    e2e::Put(work / "captures.lua", std::string(camera ? "camera_too = true\n" : "camera_too = false\n") + kCaptures);
    return test.RunWindowedPublic({std::string(KX_TEST_DATA_DIR) + "/live_link.glb", renderer, "--size", "1600", "900",
                                   "--script", "captures.lua", "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)});
}

void ExpectRedCube(const Result& r, const std::string& label) {
    const std::array<float, 3> cube = Numbers(r.err, label);
    EXPECT_GT(cube[0], cube[1] + 0.2f) << label << "\n" << r.err;
    EXPECT_GT(cube[0], cube[2] + 0.2f) << label << "\n" << r.err;
}

void ExpectFrameCapture(const Result& r) {
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  capture: wrote ")) << r.err;
    EXPECT_TRUE(Has(r.err, "/shots/a.png (800x450)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "/shots/a.png  nil  800  450")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: outside  nil  outside the user folder")) << r.err;
    EXPECT_FALSE(fs::exists("/tmp/kx_capture_outside.png"));
    ExpectRedCube(r, "cube");
    const std::array<float, 3> all = Numbers(r.err, "all");
    EXPECT_LT(all[0], all[1] + 0.1f) << "the rest of the picture is not red: " << r.err;
}

TEST_F(CapturesRun, AFrameCaptureAtItsOwnSizeShowsTheRedCube) {
    fs::remove("/tmp/kx_capture_outside.png");
    ExpectFrameCapture(RunCaptures(*this, root_ / "work", "--opengl", false));
}

TEST_F(CapturesRun, OnVulkanTheFrameAndACameraShowTheRedCube) {
    fs::remove("/tmp/kx_capture_outside.png");
    const Result r = RunCaptures(*this, root_ / "work", "--vulkan", true);
    ExpectFrameCapture(r);
    EXPECT_TRUE(Has(r.err, "/cam.jpg  nil  320  180")) << r.err;
    ExpectRedCube(r, "camcube");
}

TEST_F(CapturesRun, WithoutARendererCapturesFailWithTheirReasons) {
    e2e::Put(root_ / "work" / "headless.lua", kHeadless);
    const Result r = RunProcess(e2e::Bin(), {std::string(KX_TEST_DATA_DIR) + "/live_link.glb", "--server", "--script",
                                             "headless.lua", "--timeout", e2e::HeadlessTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: camera  nil  no renderer (headless)")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: frame  nil  no picture (no renderer?)")) << r.err;
    EXPECT_TRUE(Has(r.err, "capture: no picture for ")) << r.err;
}

} // namespace
