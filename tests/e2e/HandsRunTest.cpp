// Runs of the real engine on Blender-made levels, played from outside: the player picks up a
// crate with a left click and throws it with a right one, pulls a scripted lever with E and
// switches its flashlight on with L in the dark; and the scripts' body table shapes the default
// body and a model's creator morph target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Driven.h"

namespace {

using e2e::Picture;

// tests/data/make_level_hands.py.
const std::string kLevels = std::string(KX_TEST_DATA_DIR) + "/hands";

// The driver holds each key or button until the script says it saw what it does: on a loaded
// machine a frame can outlast a short press.
class HandsRun : public e2e::DrivenTest {
protected:
    HandsRun() : DrivenTest("kx_hands_") {}

    double Number(const std::string& what, size_t word = 0) const {
        const std::vector<std::string> words = Said(what);
        return words.size() > word ? std::stod(words[word]) : -1.0;
    }
};

// The player picks the crate up, waits, throws it, then turns to the lever and pulls it.
const char* const kCrateScript = R"lua(
local crate = find('Crate')
local frame, phase, clock, at = 0, 'start', 0, 0
local function flat(v) return math.sqrt(v.x * v.x + v.y * v.y) end
function on_update(dt)
  frame = frame + 1
  clock = clock + dt
  local feet = player.position
  if phase == 'start' and frame >= 30 and player.on_ground then
    phase = 'grab'
    print(string.format('rests %.2f m up', crate.position.z - feet.z))
    print('ready grab')
  elseif phase == 'grab' and crate.held then
    print('picked up')
    phase, at = 'held', clock
  elseif phase == 'held' and clock > at + 1.5 then
    local d = crate.position - feet
    print(string.format('held %.2f m up %.2f m ahead', d.z, flat(d)))
    print('ready throw')
    phase = 'throw'
  elseif phase == 'throw' and not crate.held then
    print('let go')
    phase, at = 'flying', clock
  elseif phase == 'flying' and clock > at + 1 and (crate.velocity:length() < 0.05 or clock > at + 6) then
    print(string.format('landed %.2f m away', flat(crate.position - feet)))
    look(-90, 0)
    phase, at = 'lever', clock
  elseif phase == 'lever' and clock > at + 0.5 then
    local seen = looking_at()
    print('looking at ' .. (seen and seen.name or 'nothing'))
    print('ready use')
    phase, at = 'use', clock
  elseif phase == 'use' and clock > at + 3 then
    quit()
  end
end
)lua";

TEST_F(HandsRun, AClickPicksTheCrateUpAnotherThrowsItAndEPullsTheLeverOnce) {
    const e2e::Result r = Drive(kLevels + "/level.glb", kCrateScript,
                                "wait ready grab\n"
                                "mousedown 1\nwait picked up\nmouseup 1\n"
                                "wait ready throw\nshot held.png\n"
                                "mousedown 3\nwait let go\nmouseup 3\n"
                                "wait ready use\n"
                                "keydown e\nwait lever pulled\nkeyup e\nsleep 1\n");
    ASSERT_EQ(r.code, 0) << r.err << log_;
    // On the floor the crate's middle is 0.95 m up; carried it hangs at the eyes (1.66 m for the
    // default body) two metres ahead.
    EXPECT_NEAR(Number("rests"), 0.95, 0.05) << log_;
    EXPECT_NEAR(Number("held"), 1.66, 0.2) << log_;
    EXPECT_NEAR(Number("held", 3), 2.0, 0.3) << log_;
    EXPECT_GT(Number("landed"), 5.0) << log_;
    // Carried, the wooden crate fills the middle of the view.
    const auto wood = [](int r, int g, int b) { return r > g && g > b && r - b > 40; };
    EXPECT_GT(Shot("held.png").Count(300, 340, 160, 200, wood), 0.9 * 40 * 40);
    EXPECT_TRUE(e2e::Has(log_, "lua: looking at Handle")) << log_;
    EXPECT_EQ(e2e::Count(log_, "lua: lever pulled"), 1u) << log_;
}

// The sliders, then the default body's height up and back, what it offers, and the red box's
// creator nose.
const char* const kBodyScript = R"lua(
local frame, phase, clock, at = 0, 'start', 0, 0
local head, avatar, before
local function up() return head.position.z - player.position.z end
function on_update(dt)
  frame = frame + 1
  clock = clock + dt
  if phase == 'start' and frame >= 30 then
    local m, shapes = body.morphs(), {}
    for i, s in ipairs(m) do shapes[i] = s.name .. '=' .. tostring(s.shape) end
    print('sliders ' .. #m .. ' ' .. m[7].label:gsub(' ', '_') .. ' ' .. table.concat(shapes, ','))
    local info = body.info(player)
    print(string.format('offers %d skins %d offsets', info.skins, info.offsets))
    head, avatar = find('Head'), find('PlayerAvatar')
    before = up()
    body.morph(player, 'height', 1)
    phase, at = 'taller', frame
  elseif phase == 'taller' and frame >= at + 3 then
    print(string.format('head %.5f then %.5f scale %.6f', before, up(), avatar.scale.z))
    body.reset(player)
    phase, at = 'reset', frame
  elseif phase == 'reset' and frame >= at + 3 then
    print(string.format('reset %.5f scale %.6f', up(), avatar.scale.z))
    print('ready nose')
    phase = 'nose'
  elseif phase == 'nose' and input.down('N') then
    body.morph(find('NoseBox'), {nose = 0.5})
    print('nose seen')
    phase, at = 'shaped', frame
  elseif phase == 'shaped' and frame >= at + 3 then
    print('ready shaped')
    phase, at = 'done', clock
  elseif phase == 'done' and clock > at + 2 then
    quit()
  end
end
)lua";

TEST_F(HandsRun, TheBodyTableShapesTheDefaultBodyAndACreatorNose) {
    const e2e::Result r = Drive(kLevels + "/level.glb", kBodyScript,
                                "wait ready nose\nshot plain.png\n"
                                "keydown n\nwait nose seen\nkeyup n\n"
                                "wait ready shaped\nshot shaped.png\n");
    ASSERT_EQ(r.code, 0) << r.err << log_;
    const std::vector<std::string> sliders = Said("sliders");
    ASSERT_EQ(sliders.size(), 3u) << log_;
    EXPECT_EQ(sliders[0], "11");
    EXPECT_EQ(sliders[1], "Jaw_width");
    EXPECT_EQ(sliders[2], "height=false,build=false,weight=false,muscle=false,shoulders=false,hips=false,"
                          "jaw_width=true,nose=true,brows=true,cheeks=true,eye_spacing=true");
    EXPECT_EQ(Number("offers"), 1.0) << log_;
    EXPECT_EQ(Number("offers", 2), 4.0) << log_;
    // Height 1: the head 8 % higher; the reset gives the body its own scale back exactly.
    const double before = Number("head"), taller = Number("head", 2);
    ASSERT_GT(before, 1.0) << log_;
    EXPECT_NEAR(taller / before, 1.08, 0.005) << log_;
    EXPECT_NEAR(Number("head", 4), 1.08, 1e-5) << log_;
    EXPECT_NEAR(Number("reset") / before, 1.0, 1e-3) << log_;
    EXPECT_EQ(Said("reset").at(2), "1.000000") << log_;

    // The creator nose at 0.5 lifts the red box's top by a metre: it stands taller in the picture.
    const e2e::Blob plain = Shot("plain.png").Find(0), shaped = Shot("shaped.png").Find(0);
    ASSERT_GT(plain.pixels, 100);
    EXPECT_LT(shaped.top, plain.top - 10) << plain.top << " then " << shaped.top;
    EXPECT_NEAR(shaped.bottom, plain.bottom, 3);
}

// In the dark: L lights the floor ahead; then a battery of 10 s of 100 s flickers (time runs at
// half speed so the dips last several frames).
const char* const kFlashlightScript = R"lua(
local frame, phase, clock, at = 0, 'start', 0, 0
local steady, dips, other, lowest, highest = 0, 0, 0, 2, -1
function on_update(dt)
  frame = frame + 1
  clock = clock + dt
  if phase == 'start' and frame >= 30 then
    look(0, -25)
    phase, at = 'dark', frame
  elseif phase == 'dark' and frame >= at + 3 then
    print('ready dark')
    phase = 'switch'
  elseif phase == 'switch' and flashlight().on then
    print('switched on')
    phase, at = 'lit', clock
  elseif phase == 'lit' and clock > at + 0.5 then
    print('ready lit')
    phase, at = 'shot', clock
  elseif phase == 'shot' and clock > at + 1.5 then
    set_time_scale(0.5)
    flashlight({battery = 10, battery_max = 100})
    phase, at = 'flicker', clock
  elseif phase == 'flicker' then
    local lit = flashlight().lit
    if lit >= 0.745 and lit <= 0.785 then steady = steady + 1
    elseif lit >= 0.11 and lit <= 0.118 then dips = dips + 1
    else other = other + 1 end
    lowest, highest = math.min(lowest, lit), math.max(highest, lit)
    flashlight({battery = 10, battery_max = 100})
    if clock > at + 9 then
      print(string.format('flicker %d steady %d dips %d other %.4f %.4f', steady, dips, other, lowest, highest))
      quit()
    end
  end
end
)lua";

TEST_F(HandsRun, TheFlashlightLightsTheFloorAheadInTheDarkAndFlickersOnALowBattery) {
    const e2e::Result r = Drive(kLevels + "/dark.glb", kFlashlightScript,
                                "wait ready dark\nshot dark.png\n"
                                "keydown l\nwait switched on\nkeyup l\n"
                                "wait ready lit\nshot lit.png\n");
    ASSERT_EQ(r.code, 0) << r.err << log_;
    const Picture dark = Shot("dark.png"), lit = Shot("lit.png");
    ASSERT_FALSE(dark.rgb.empty() || lit.rgb.empty());
    const auto bright = [](int r, int g, int b) { return r + g + b > 120; };
    // The middle of the picture (the floor ahead) is lit; the dark picture has nothing there but
    // the HUD's crosshair, and the lit one's top corners stay dark.
    EXPECT_LT(dark.Count(213, 427, 120, 300, bright), 200);
    EXPECT_GT(lit.Count(213, 427, 120, 300, bright), 0.5 * 214 * 180);
    EXPECT_LT(lit.Count(0, 100, 0, 60, bright), 100);

    const std::vector<std::string> flicker = Said("flicker");
    ASSERT_EQ(flicker.size(), 8u) << log_;
    EXPECT_GT(std::stoi(flicker[0]), 50) << log_;   // steady frames
    EXPECT_GE(std::stoi(flicker[2]), 1) << log_;    // dipped frames
    EXPECT_EQ(std::stoi(flicker[4]), 0) << log_;    // in neither range
}

} // namespace
