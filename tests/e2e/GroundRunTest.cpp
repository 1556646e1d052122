// The deformable ground in real runs of the snow level (tests/data/make_level_snow.py): a
// headless run's presses read back through the `ground` table (a forced press on the stone slab
// that never fills in, its rim, a hollow in snow that fills in over a short refill), the player
// walking on it leaves boot prints and gathers dust on ground the settings call dusty sand, and
// on both renderers pressed snow looks different where it was pressed and a statue standing in
// the rain looks wet.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Pictures.h"
#include "Process.h"

namespace {

const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/snow.glb";

const char* const kCheck =
    "local function check(ok, what) if not ok then error('ground check failed: ' .. what) end end\n";

const char* const kPressCheck = R"lua(
after(0.1, function()
  local info = ground.info()
  check(info.on, "the ground's block is off on a snow floor")
  check(ground.under(vec3(0, 1, 0.1)) == "snow", "under the middle lies " .. tostring(ground.under(vec3(0, 1, 0.1))))
  check(ground.under(vec3(-3, 1, 0.1)) == nil, "the stone slab is deformable")
  -- On the stone slab the forced press keeps its depth; its rim 0.18 m ahead is raised.
  ground.press(vec3(-2.97, 1.03, 0.02), {depth = 0.06})
  check(ground.info().presses == info.presses + 1, "the press is not counted")
  check(ground.depth(vec3(-2.97, 1.03, 0)) > 0.02, "the hollow is " .. ground.depth(vec3(-2.97, 1.03, 0)))
  check(ground.depth(vec3(-2.97, 1.21, 0)) < 0, "the rim is " .. ground.depth(vec3(-2.97, 1.21, 0)))
  -- Snow filling in over 3 s takes a hollow of 0.06 m below 0.0004 m in about 5 s.
  check(ground.deformable("Snow", {depth = 0.1, refill = 3, kind = "snow"}) == 1, "the floor is not the snow's")
  ground.press(vec3(1.03, 1.03, 0), {depth = 0.06})
  check(ground.depth(vec3(1.03, 1.03, 0)) > 0.05, "the snow's hollow is " .. ground.depth(vec3(1.03, 1.03, 0)))
  set_time_scale(4)
  after(6, function()
    check(math.abs(ground.depth(vec3(1.03, 1.03, 0))) < 0.0004, "after 6 s the snow's hollow is " ..
          ground.depth(vec3(1.03, 1.03, 0)))
    check(ground.depth(vec3(-2.97, 1.03, 0)) > 0.02, "the slab's hollow filled in")
    print("ground press: ok")
    quit()
  end)
end)
)lua";

// The player walks north at a slow pace (its feet come down slowly enough to print), then back
// south over the same floor made plain and called dusty sand.
const char* const kWalkCheck = R"lua(
local me = find("Player")
after(0.5, function()
  local standing = ground.info().boot_prints
  check(ground.info().characters >= 1, "the player is not tracked")
  move_player(0, 0.4)
  after(3, function()
    move_player()
    local walked = ground.info().boot_prints
    check(walked > standing, "walking left " .. walked .. " prints after " .. standing)
    ground.deformable("Snow", false)
    ground.settings{dusty = "sand"}
    move_player(0, -0.4)
    after(2, function()
      move_player()
      local s = me:surface()
      check(s.dust > 0, "the player's dust is " .. s.dust)
      check(s.ground == "sand", "the player stands on " .. tostring(s.ground))
      print("ground walk: ok")
      quit()
    end)
  end)
end)
)lua";

// A fixed camera over the middle; with PRESS five hollows 0.5 m long in a row across it.
const char* const kPatch = R"lua(
cameras.add{body = "fixed", position = vec3(0, -2, 2.5), look = vec3(0, 1, 0)}
after(0.2, function()
  if PRESS then
    for i = -2, 2 do ground.press(vec3(i * 0.35, 1, 0), {length = 0.5, width = 0.3, depth = 0.1}) end
  end
end)
)lua";

// The statue in the rain, seen up close; WET false turns the characters' surfaces off.
const char* const kRain = R"lua(
cameras.add{body = "fixed", position = vec3(3, -2, 1.2), look = vec3(3, 1, 0.9)}
find("Statue"):surface()
ground.settings{surfaces = WET}
weather.set("rain", 0)
set_time_scale(4)
function on_update() weather.ground{wet = 1} end
)lua";

class GroundRun : public e2e::WindowedTest {
protected:
    GroundRun() : WindowedTest("kx_ground_") {}

    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / "work" / name, std::ios::binary) << text;
        return name;
    }
    // A 320 x 240 picture of the level after `frames` frames with the script, on Vulkan unless
    // `opengl`; `full` asks Vulkan for its full shading path, the one that draws the hollows
    // (lean shading, which a software rasterizer gets, keeps them off).
    e2e::Picture Shoot(const std::string& script, bool opengl, int frames, const std::string& shot, bool full) {
        const std::string path = (root_ / "work" / shot).string();
        std::vector<std::string> args{kLevel, "--size", "320", "240", "--script", script, "--screenshot", path,
                                      "--frames", std::to_string(frames)};
        if (opengl) args.insert(args.begin() + 1, "--opengl");
        const e2e::Result r = RunWindowed(args, full ? "KX_LEAN=0" : "");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return e2e::LoadPicture(path);
    }
};

// Pixels of the rows y0..y1 whose colour differs between the two pictures.
int Changed(const e2e::Picture& a, const e2e::Picture& b, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < std::min({y1, a.h, b.h}); ++y)
        for (int x = 0; x < std::min(a.w, b.w); ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t at = (size_t(y) * a.w + x) * 3 + c;
                if (std::abs(int(a.rgb[at]) - int(b.rgb[at])) > 6) {
                    ++n;
                    break;
                }
            }
    return n;
}

// The mean red of the statue's red pixels.
double StatueRed(const e2e::Picture& p) {
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < p.w * p.h; ++i) {
        const unsigned char* px = &p.rgb[size_t(i) * 3];
        if (px[0] < 110 || px[0] < px[1] + 50 || px[0] < px[2] + 50) continue;
        sum += px[0];
        ++n;
    }
    return n ? sum / n : 0.0;
}

} // namespace

TEST_F(GroundRun, AHeadlessRunPressesTheSnowAndTheSlabThroughTheTable) {
    Write("press.lua", std::string(kCheck) + kPressCheck);
    const e2e::Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "press.lua", "--timeout", "60"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("ground press: ok"), std::string::npos) << r.out << r.err;
}

TEST_F(GroundRun, AWalkingPlayerLeavesBootPrintsAndGathersDustOnDustySand) {
    Write("walk.lua", std::string(kCheck) + kWalkCheck);
    const e2e::Result r =
        RunWindowed({kLevel, "--opengl", "--size", "320", "240", "--script", "walk.lua", "--timeout", "60"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("ground walk: ok"), std::string::npos) << r.out << r.err;
}

// The player's own body over the snow at a brisk walk (3 m/s) and a sprint: its
// clips play in place under the character, so its feet slide at contact, yet each pace leaves a
// print a step: its clips' cadence, some two steps a second at a walk (at least 4 in the 3 s
// counted, and one for every 2.5 m gone).
TEST_F(GroundRun, ThePlayerWalkingAndRunningLeavesAPrintAStep) {
    Write("paces.lua", R"lua(
local me = find("Player")
local paces = {{0.7, false}, {1.0, true}}  -- the sprint runs north over 27 m of the 40 m floor
local i = 0
local function next_pace()
  i = i + 1
  local pace = paces[i]
  if not pace then quit() return end
  move_player(0, pace[1] * (i % 2 == 0 and -1 or 1), pace[2])
  -- Counted over 3 s at the pace, after half a second to get up to it.
  after(0.5, function()
    local before, from = ground.info().boot_prints, me.position
    after(3, function()
      move_player()
      local gone = (me.position - from):length()
      print(string.format('pace %d: %.1f m, %d prints', i, gone, ground.info().boot_prints - before))
      after(0.5, next_pace)
    end)
  end)
end
after(0.5, next_pace)
)lua");
    const e2e::Result r =
        RunWindowed({kLevel, "--opengl", "--size", "160", "120", "--script", "paces.lua", "--timeout", "60"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (int pace = 1; pace <= 2; ++pace) {
        SCOPED_TRACE(pace);
        const std::string tag = "lua: pace " + std::to_string(pace) + ": ";
        const std::size_t at = r.err.find(tag);
        ASSERT_NE(at, std::string::npos) << r.err;
        float gone = 0.0f;
        int prints = 0;
        ASSERT_EQ(std::sscanf(r.err.c_str() + at + tag.size(), "%f m, %d prints", &gone, &prints), 2) << r.err;
        EXPECT_GT(gone, 3.0f) << r.err;
        EXPECT_GE(prints, 4) << r.err;
        EXPECT_GE(prints, static_cast<int>(gone / 2.5f)) << r.err;
    }
}

TEST_F(GroundRun, PressedSnowLooksDifferentWhereItWasPressedOnBothRenderers) {
    for (const bool opengl : {true, false}) {
        SCOPED_TRACE(opengl ? "OpenGL" : "Vulkan");
        const std::string name = opengl ? "gl" : "vk";
        const e2e::Picture plain = Shoot(Write("plain.lua", std::string("PRESS = false\n") + kPatch), opengl, 40,
                                         "plain_" + name + ".png", true);
        const e2e::Picture pressed = Shoot(Write("pressed.lua", std::string("PRESS = true\n") + kPatch), opengl, 40,
                                           "pressed_" + name + ".png", true);
        ASSERT_FALSE(plain.rgb.empty());
        ASSERT_FALSE(pressed.rgb.empty());
        // The row of hollows lies across the middle of the picture; the bottom quarter (the snow
        // nearer the camera) is untouched.
        EXPECT_GT(Changed(plain, pressed, 100, 140), 150);
        EXPECT_LT(Changed(plain, pressed, 180, 240), 20);
    }
}

TEST_F(GroundRun, AStatueStandingInTheRainLooksWetOnBothRenderers) {
    for (const bool opengl : {true, false}) {
        SCOPED_TRACE(opengl ? "OpenGL" : "Vulkan");
        const std::string name = opengl ? "gl" : "vk";
        const e2e::Picture dry =
            Shoot(Write("dry.lua", std::string("WET = false\n") + kRain), opengl, 120, "dry_" + name + ".png", false);
        const e2e::Picture wet =
            Shoot(Write("wet.lua", std::string("WET = true\n") + kRain), opengl, 120, "wet_" + name + ".png", false);
        const double dryRed = StatueRed(dry), wetRed = StatueRed(wet);
        ASSERT_GT(dryRed, 0.0) << "the statue is not in the picture";
        EXPECT_LT(wetRed, dryRed * 0.97) << "wet " << wetRed << ", dry " << dryRed;
    }
}
