// Runs of the real engine on the Blender-made level of tests/data/make_level_lamps.py: a
// dedicated server whose --script plays and steers sounds, adds and tunes emitters, reshapes the
// lamps, plays the sprite sheet and tunes the emitter, shape and aim members; and screenshots on
// OpenGL and on Vulkan from above of the spot's cone narrow and wide.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// Every run gets its own copy of the level folder under root_/work, and its scripts are put beside
// that folder and named to the engine by file name alone.
class LampsSoundsRun : public e2e::ScratchTest {
protected:
    LampsSoundsRun() : ScratchTest("kx_lamps_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        // The whole folder is copied, not just the .glb, so files the level or a script names,
        // such as bars.png and hum.wav, come along.
        fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_lamps", Level(), fs::copy_options::recursive);
    }
    fs::path Level() const { return root_ / "work" / "level"; }
    void Put(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / "work" / name, std::ios::binary | std::ios::trunc) << text;
    }
};

// Everything outside on_update runs once as the script loads. Many lines set a value out of range
// and print what was kept: pitch 20 becomes 8.0, volume -1 becomes 0.0, a spot size of 0 or 360
// becomes 1.0 or 180.0, a sun angle of 90 becomes 60. The lamp's cookie is set twice to show that
// the warning comes once. The removed sound is looked at in the second frame, where its pitch
// reads 1.0 and no longer 8.0. A changed print needs its line in the test's list changed too.
const char* const kMembersScript = R"lua(
local speaker, crate, spot, lamp, sun = find('Speaker'), find('Crate'), find('Spot'), find('Lamp'), find('Sun')
local sheet, smoke = find('Sheet'), find('Smoke')
print('one-shot', play_sound('hum.wav'))
local h = play_sound('hum.wav', 1, nil, {loop = true})
print('loop', h ~= nil, h.playing)
h.pitch = 20
h.volume = -1
h.position = vec3(1, 2, 3)
print('handle', h.pitch, h.volume, h.position)
print('add nothing', crate:add_sound{})
local added = crate:add_sound{file = 'hum.wav', offset = vec3(0, 0, 2)}
print('added above', string.format('%.2f', added.position.z - crate.position.z), added.playing)
print('speaker', speaker.sound_playing)
speaker.sound_pitch = 0
print('speaker pitch', string.format('%.2f', speaker.sound_pitch))
local o = crate.sound_occlusion
print('occlusion', o.route, o.cutoff)
spot.light_spot_size = 0
local narrow = spot.light_spot_size
spot.light_spot_size = 360
print('spot size', narrow, spot.light_spot_size)
spot.light_spot_size = 60
spot.light_spot_blend = 0.25
spot.light_spot_size = 90
print('blend kept', math.abs(spot.light_spot_blend - 0.25) < 1e-5)
sun.sun_angle = 90
local wide = sun.sun_angle
sun.sun_angle = -5
print('sun angle', string.format('%.3f %.3f', wide, sun.sun_angle))
lamp.light_cookie = 'bars.png'
lamp.light_cookie = 'bars.png'
spot.light_cookie = 'bars.png'
print('cookie', lamp.light_cookie, spot.light_cookie)
sheet.sprite_frame = 0
print('frame', sheet.sprite_frame)
sheet:play_sprite(7, 5, 10)
print('run', sheet.sprite_frame, sheet.sprite_playing)
smoke.particle_tint = {0.5}
print('tint', table.concat(smoke.particle_tint, ' '))
smoke:particle_settings{texture = 'nope.png'}
print('blur', crate:motion_blur(20))
crate.aim_target = {radius = 0}
print('aim', string.format('%.2f %.2f', crate.aim_target.radius, crate.aim_target.height))
local frames = 0
h:remove()
function on_update()
    frames = frames + 1
    if frames == 2 then
        print('removed', h.playing, h.pitch)
        quit()
    end
end
)lua";

} // namespace

TEST_F(LampsSoundsRun, ScriptsSteerSoundsLampsSpritesAndEmitters) {
    Put("members.lua", kMembersScript);
    const Result r = RunProcess(e2e::Bin(), {(Level() / "level_lamps.glb").string(), "--server", "--script",
                                             "members.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: one-shot  nil\n",
        "lua: loop  true  true\n",
        "lua: handle  8.0  0.0  vec3(1.000, 2.000, 3.000)\n",
        "lua: add nothing  nil\n",
        "lua: added above  2.00  true\n",
        "lua: speaker  true\n",
        "lua: speaker pitch  0.05\n",
        "lua: occlusion  straight  20000.0\n",
        "lua: spot size  1.0  180.0\n",
        "lua: blend kept  true\n",
        "lua: sun angle  60.000 0.000\n",
        "[Quillmoor] warn  light_cookie: only spot lamps take a cookie (Lamp isn't one)\n",
        "lua: cookie  nil  bars.png\n",
        "lua: frame  1\n",
        "lua: run  7  true\n",
        "lua: tint  0.5 1.0 1.0 1.0\n",
        "[Quillmoor] error Script particle_settings: can't read nope.png\n",
        "lua: blur  8.0\n",
        "lua: aim  0.05 1.20\n",
        "lua: removed  false  1.0\n",
    };
    // Each line is looked for anywhere in the two streams, so the order of the lines isn't
    // checked.
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err + r.out, line)) << line << "\n" << r.err << r.out;
    const std::string all = r.err + r.out;
    const std::string warning = "only spot lamps take a cookie";
    // The first and last match are the same place only if there is one match or none; the cookie
    // line in the list above rules out none.
    EXPECT_EQ(all.find(warning), all.rfind(warning)) << "the cookie warning is given once";
}

// The spot looks straight down on the floor: a 90-degree cone lights far more of it than a
// 20-degree one, on both renderers.
TEST_F(LampsSoundsRun, TheSpotsConeShowsOnTheNextFrameInBothRenderers) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    // Renders the level with the spot at the given cone size and returns how many pixels are
    // bright.
    const auto lit_pixels = [&](const char* renderer, int size) {
        // Skipping the two dashes gives names like opengl20 and vulkan90, so no run overwrites
        // another's script or picture.
        const std::string name = std::string(renderer + 2) + std::to_string(size);
        // The other two lamps are turned off, so that the bright pixels come from the spot's cone
        // and a wider cone means more of them.
        Put(name + ".lua", "find('Lamp').light_energy = 0 find('Sun').light_energy = 0 "
                           "find('Spot').light_spot_size = " + std::to_string(size) + "\n");
        const fs::path shot = root_ / (name + ".png");
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        const Result r = RunProcess(e2e::Bin(), {(Level() / "level_lamps.glb").string(), renderer, "--size", "480",
                                                 "270", "--script", name + ".lua", "--camera", "0", "0", "14", "90",
                                                 "-89", "--screenshot", shot.string(), "--frames", "4"},
                                    o);
        EXPECT_EQ(r.code, 0) << r.err;
        // With KX_KEEP_SHOTS set to an existing folder, the pictures are also kept there for a
        // look by eye.
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
        const e2e::Picture picture = e2e::LoadPicture(shot.string());
        int lit = 0;
        // A pixel counts when its three channels add up to more than 180: (100, 60, 30) makes 190
        // and counts, (60, 60, 60) makes 180 and doesn't.
        for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
            lit += picture.rgb[i] + picture.rgb[i + 1] + picture.rgb[i + 2] > 3 * 60;
        return lit;
    };
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        const int narrow = lit_pixels(renderer, 20), wide = lit_pixels(renderer, 90);
        // Without this, two black pictures would pass the next check, as 0 >= 4 * 0.
        EXPECT_GT(narrow, 0) << renderer;
        // The lit circle's radius goes with the tangent of half the angle: tan 45° over tan 10° is
        // about 5.7, so the area grows about 32 times. Asking for 4 leaves wide room for light
        // that fades towards the edge and for the picture's border.
        EXPECT_GE(wide, 4 * narrow) << renderer << ": narrow " << narrow << ", wide " << wide;
    }
}
