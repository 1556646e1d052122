// Runs of the real engine on a Blender-made level whose player start faces a red pillar 14 m
// away: the player walks, sprints, crouches and jumps from keys pressed on the engine's window
// (xdotool on a display of the test's own), a script moves it, the third-person view shows the
// default body and C switches to first person; and what player_body and player_options say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Driven.h"

namespace fs = std::filesystem;
using e2e::Blob;
using e2e::Has;
using e2e::Picture;
using e2e::Result;

namespace {

// tests/data/make_level_player.py.
const std::string kLevels = std::string(KX_TEST_DATA_DIR) + "/player";

// The player's script of a run: it says what state the player is in, for the driver and the test.
const char* const kWalkScript = R"lua(
-- How long (game time) the driver holds the keys of each phase once the player moves.
local hold = {walk = 2, sprint = 1.2}
local frame, phase, clock = 0, "start", 0
local last, still, moving, said, moved_at = nil, 0, false, {}, nil
local air_at
local function once(key, ...) if not said[key] then said[key] = true; print(...) end end

function on_update(dt)
  frame = frame + 1
  clock = clock + dt
  local p = player.position
  local speed = last and (p - last):length() / math.max(dt, 1e-4) or 0
  last = p
  if frame == 3 then
    local o = player_options()
    print("options", o.walk_speed, o.sprint_speed, o.crouch_speed, o.jump, o.jump_height, o.max_slope_deg,
          o.body_cutout)
  end
  if phase == "start" and frame >= 30 and player.on_ground then phase = "walk"; print("ready walk") end
  if phase == "walk" or phase == "sprint" then
    if speed > 1 then
      if not moving then moved_at = clock end
      moving, still = true, 0
      local a = player_animation()
      if speed > (phase == "walk" and 4 or 7) then once(phase, phase .. " clip", a.clip, a.rate) end
      if clock - moved_at >= hold[phase] then once(phase .. " held", "held " .. phase) end
    elseif moving then
      still = still + 1
      if still == 20 then
        print("stopped " .. phase)
        phase, moving = phase == "walk" and "sprint" or "crouch", false
      end
    end
  elseif phase == "crouch" then
    if player_crouching() then once("crouching", "crouching") end
    if said.crouching and not player_crouching() then phase = "jump"; print("standing") end
  elseif phase == "jump" then
    if not player.on_ground and not air_at then air_at = clock end
    if air_at and player.on_ground then
      print("jumped", clock - air_at)
      phase, clock = "scripted", 0
      start_y = p.y
      move_player(0, 1)
    end
  elseif phase == "scripted" then
    if clock > 1 and not stopped_at then
      print("scripted walk", p.y - start_y)
      move_player()
      stopped_at = clock
    elseif stopped_at and clock > stopped_at + 0.6 then
      print("scripted stop", speed)
      quit()
    end
  end
end
)lua";

class PlayerRun : public e2e::DrivenTest {
protected:
    PlayerRun() : DrivenTest("kx_player_") {}

    Result Drive(const std::string& level, const std::string& script, const std::string& steps) {
        return DrivenTest::Drive(kLevels + "/" + level, script, steps);
    }
};

// The pillar: strongly red pixels.
Blob Pillar(const Picture& p) { return p.Find(0); }
// The default body's shirt, hair and skin as the level lights them.
bool Shirt(int r, int g, int b) { return b > r + 50 && g > r + 40 && b > 150; }

TEST_F(PlayerRun, WalksSprintsCrouchesAndJumpsFromKeysAndWalksWhenAScriptSays) {
    const Result r = Drive("level.glb", kWalkScript,
                           "wait ready walk\n"
                           "shot before.png\n"
                           "keydown w\nwait held walk\nkeyup w\n"
                           "wait stopped walk\n"
                           "shot after.png\n"
                           "keydown shift s\nwait held sprint\nkeyup s shift\n"
                           "wait stopped sprint\n"
                           "shot stand.png\n"
                           "keydown ctrl\n"
                           "wait crouching\n"
                           "sleep 0.5\n"
                           "shot crouch.png\n"
                           "keyup ctrl\n"
                           "wait standing\n"
                           "key space\n");
    ASSERT_EQ(r.code, 0) << r.err << log_;

    // Right after the start: the options of every level start.
    const std::vector<std::string> options = Said("options");
    ASSERT_EQ(options.size(), 7u) << log_;
    const double expected[] = {4.5, 8.0, 2.2, 5.5, 1.5418, 50.0, 0.36};
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(std::stod(options[i]), expected[i], 1e-3) << i;

    // W walks (the walk clip near its rate), Shift with S sprints back (the sprint clip played
    // backwards).
    const std::vector<std::string> walk = Said("walk clip"), sprint = Said("sprint clip");
    ASSERT_EQ(walk.size(), 2u) << log_;
    EXPECT_EQ(walk[0], "player_walk");
    EXPECT_GE(std::stod(walk[1]), 0.6);
    EXPECT_LE(std::stod(walk[1]), 1.7);
    ASSERT_EQ(sprint.size(), 2u) << log_;
    EXPECT_EQ(sprint[0], "player_sprint");
    EXPECT_LE(std::stod(sprint[1]), -0.8);

    // Two seconds of W took the view toward the pillar: wider, still in the middle.
    const Blob before = Pillar(Shot("before.png")), after = Pillar(Shot("after.png"));
    ASSERT_GT(before.pixels, 50);
    EXPECT_GE(after.Width(), 1.6 * before.Width()) << before.Width() << " then " << after.Width();
    EXPECT_NEAR(after.x, 320.0f, 40.0f);
    EXPECT_NEAR(before.x, 320.0f, 40.0f);

    // Left Control crouches: the eyes go down, so the pillar's top rises in the picture.
    const Blob stand = Pillar(Shot("stand.png")), crouch = Pillar(Shot("crouch.png"));
    ASSERT_GT(stand.pixels, 50);
    EXPECT_LT(crouch.top, stand.top - 4) << stand.top << " then " << crouch.top;

    // Space leaves the ground and lands within 2 s; a script walks the player forward and stops it.
    const std::vector<std::string> jumped = Said("jumped");
    ASSERT_EQ(jumped.size(), 1u) << log_;
    EXPECT_GT(std::stod(jumped[0]), 0.1);
    EXPECT_LT(std::stod(jumped[0]), 2.0);
    const std::vector<std::string> scripted = Said("scripted walk"), stop = Said("scripted stop");
    ASSERT_EQ(scripted.size(), 1u) << log_;
    EXPECT_GT(std::stod(scripted[0]), 2.5);
    ASSERT_EQ(stop.size(), 1u) << log_;
    EXPECT_LT(std::stod(stop[0]), 0.3);
}

TEST_F(PlayerRun, TheThirdPersonViewShowsTheBodyAndCSwitchesToFirstPerson) {
    const char* const script = R"lua(
local frame, jumped = 0, false
function on_update(dt)
  frame = frame + 1
  if frame == 30 then print("ready") end
  if frame > 30 and not player.on_ground then jumped = true end
  if jumped and player.on_ground then quit() end
end
)lua";
    const Result r = Drive("level_third.glb", script,
                           "wait ready\nshot third.png\nkey c\nsleep 1\nshot first.png\nkey space\n");
    ASSERT_EQ(r.code, 0) << r.err << log_;
    const Picture third = Shot("third.png"), first = Shot("first.png");
    ASSERT_FALSE(third.rgb.empty() || first.rgb.empty());
    // The body stands in the middle of the third-person picture, in front of the camera.
    EXPECT_GT(third.Count(213, 427, 90, 330, Shirt), 300);
    // In first person it is gone from the view (its head cut away round the eyes), and the
    // pillar shows in the middle.
    EXPECT_EQ(first.Count(0, 640, 0, 360, Shirt), 0);
    EXPECT_NEAR(Pillar(first).x, 320.0f, 40.0f);
    EXPECT_GT(Pillar(first).pixels, Pillar(third).pixels);
}

class PlayerBodyRun : public e2e::ScratchTest {
protected:
    PlayerBodyRun() : ScratchTest("kx_player_body_") {}
};

TEST_F(PlayerBodyRun, TheDefaultBodyIsRiggedAndABodyThatCantBeWornIsRefusedByName) {
    std::ofstream(root_ / "work" / "body.lua") << R"lua(
print("ghost", player_body("ghost.glb"))
print("idle_run", player_body("idle_run.glb"))
print("outside", player_body("../level.glb"))
player_options{speed = 3}
quit()
)lua";
    const Result r = RunProcess(e2e::Bin(), {"--server", kLevels + "/level.glb", "--script", "body.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::smatch eyes;
    ASSERT_TRUE(std::regex_search(r.err, eyes,
                                  std::regex(R"(info  Player body: \d+ parts, rigged 1, arms 1 1, head 1, eyes (\d\.\d\d) m)")))
        << r.err;
    EXPECT_GE(std::stod(eyes[1]), 1.6);
    EXPECT_LE(std::stod(eyes[1]), 1.9);
    const std::string ghost = kLevels + "/ghost.glb";
    for (const std::string& line :
         {"warn  player_body: couldn't read " + ghost + "; the level's body stays",
          "lua: ghost  false  couldn't read " + ghost,
          std::string("lua: idle_run  false  none of its clips are the player's (player_idle, player_walk, "
                      "player_run): say which to play with clips = {idle = , walk = , run = } (its clips: Idle, Run)"),
          "lua: outside  false  couldn't read " + kLevels + "/../level.glb",
          std::string("warn  player_options: unknown option \"speed\" (")})
        EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

} // namespace
