// The Entity members in runs of the real engine, on the Blender-made level of
// tests/data/make_level_entity.py in a game folder with two mods: a dedicated server whose
// --script turns, scales, lifts, hangs and pushes its objects and asks the mods, data-layer,
// grapple and script-file tables; and OpenGL screenshots from straight above of a group hidden and
// shown again, a crate painted blue and given its own colour back, and a bar that plays its "Spin"
// clip and then loops "Idle".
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

constexpr const char* kLogic = "local helpers = require('helpers')\nfunction on_start(self) print(helpers.greeting) end\n";

class EntityMembersRun : public e2e::ScratchTest {
protected:
    EntityMembersRun() : ScratchTest("kx_entity_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        const fs::path game = root_ / "work";
        Put(game / "game.json", R"({"title": "Entity", "scene": "levels/level_entity.glb"})");
        fs::create_directories(game / "levels");
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level_entity.glb", game / "levels" / "level_entity.glb");
        Put(game / "levels" / "scripts" / "logic.lua", kLogic);
        Put(game / "levels" / "scripts" / "helpers.lua", "return {greeting = 'helpers loaded'}\n");
        Put(game / "levels" / "textures" / "a.png", "the game's");
        Put(game / "mods" / "a_first" / "mod.json", R"({"id": "a_first", "permissions": ["net", "audio"]})");
        Put(game / "mods" / "b_second" / "mod.json", R"({"id": "b_second", "permissions": ["zeta", "files", "alpha"]})");
        Put(game / "mods" / "b_second" / "levels" / "textures" / "a.png", "the mod's");
    }

    static void Put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // A windowed OpenGL run of the level with the script, shot from 12 m above after `frames`.
    e2e::Picture Shoot(const std::string& name, const std::string& script, int frames, Result* out = nullptr) {
        Put(root_ / "work" / (name + ".lua"), script);
        const fs::path shot = root_ / (name + ".png");
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        const Result r = RunProcess(e2e::Bin(), {"--opengl", "--size", "640", "360", "--script", name + ".lua", "--camera",
                                                 "1", "0", "12", "90", "-89", "--screenshot", shot.string(), "--frames",
                                                 std::to_string(frames)},
                                    o);
        EXPECT_EQ(r.code, 0) << r.err;
        if (out) *out = r;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS")) fs::copy_file(shot, fs::path(keep) / (name + ".png"),
                                                                         fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

// Pixels of a strong colour: each test compares one channel (or two together) with the rest.
struct Colour {
    const char* name;
    bool (*is)(const unsigned char* p);
};
const Colour kRed{"red", [](const unsigned char* p) { return p[0] > 110 && p[0] > p[1] + 60 && p[0] > p[2] + 60; }};
const Colour kGreen{"green", [](const unsigned char* p) { return p[1] > 90 && p[1] > p[0] + 50 && p[1] > p[2] + 50; }};
const Colour kBlue{"blue", [](const unsigned char* p) { return p[2] > 90 && p[2] > p[0] + 50 && p[2] > p[1] + 50; }};
const Colour kYellow{"yellow", [](const unsigned char* p) { return p[0] > 110 && p[1] > 90 && p[0] > p[2] + 60 && p[1] > p[2] + 60; }};
const Colour kCyan{"cyan", [](const unsigned char* p) { return p[1] > 70 && p[2] > 80 && p[1] > p[0] + 40 && p[2] > p[0] + 50; }};

// Where a colour shows: its pixel count, mean x and the width and height of its box.
struct Patch {
    int pixels = 0;
    double x = 0.0;
    int width = 0, height = 0;
};
Patch Find(const e2e::Picture& picture, const Colour& colour) {
    Patch patch;
    int x0 = picture.w, x1 = -1, y0 = picture.h, y1 = -1;
    for (int y = 0; y < picture.h; ++y)
        for (int x = 0; x < picture.w; ++x) {
            if (!colour.is(&picture.rgb[(static_cast<size_t>(y) * picture.w + x) * 3])) continue;
            ++patch.pixels;
            patch.x += x;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    if (patch.pixels) {
        patch.x /= patch.pixels;
        patch.width = x1 - x0 + 1;
        patch.height = y1 - y0 + 1;
    }
    return patch;
}

constexpr int kShows = 200;  // a 1 m cube from 12 m up covers thousands of pixels; a stray edge a few

const char* const kServerScript = R"lua(
local crate, parent, child, lamp = find('Crate'), find('Parent'), find('Child'), find('Lamp')
local function r(v)
    local function c(x) return math.floor(x * 1000 + 0.5) / 1000 + 0 end
    return vec3(c(v.x), c(v.y), c(v.z))
end
crate.rotation = vec3(0, 0, 90)
print('rotation', r(crate.rotation))
crate.scale = vec3(1, 2, 3)
print('scale', r(crate.scale))
local z = crate.position.z
crate:move(0, 0, 1)
print('raised', math.floor((crate.position.z - z) * 1000 + 0.5) / 1000)
print('hierarchy', child.parent == parent, #parent:children(), parent:find_child('Child') == child, crate.props.loot)
crate.velocity = vec3(1, 2, 3)
print('velocity', r(crate.velocity))
crate.lock_2d = 'sideways'
print('lock', crate.lock_2d, crate.mass)
print('attach', crate:attach_script('nope.lua'))
lamp.light_energy = -5
print('energy', lamp.light_energy)
for _, m in ipairs(mods.list()) do print('mod', m.id, m.active, table.concat(m.permissions, ',')) end
local file, owner = mods.resolve('textures/a.png')
print('resolve', owner, file:sub(-#'mods/b_second/levels/textures/a.png'))
print('layers', layers.set('x', 'open'))
grapple.enable{mode = 'yank'}
print('grapple', grapple.enabled())
-- The level's own scripts start after this one.
after(0.1, function()
    for _, f in ipairs(scripts.files()) do print('file', f.name, f.file:match('[^/]*$'), f.module) end
    quit()
end)
)lua";

} // namespace

TEST_F(EntityMembersRun, AServersScriptMovesHangsPushesAndAsksTheTables) {
    Put(root_ / "work" / "test.lua", kServerScript);
    const Result r = RunProcess(e2e::Bin(), {"--server", "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: helpers loaded\n",
        "lua: rotation  vec3(0.000, 0.000, 90.000)\n",
        "lua: scale  vec3(1.000, 2.000, 3.000)\n",
        "lua: raised  1.0\n",
        "lua: hierarchy  true  1  true  gold\n",
        "lua: velocity  vec3(1.000, 2.000, 3.000)\n",
        "[Quillmoor] error Script lock_2d: use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"sideways\"\n",
        "lua: lock  false  2.0\n",
        "[Quillmoor] error Script attach_script: can't read nope.lua\n",
        "lua: attach  false\n",
        "lua: energy  0.0\n",
        "lua: mod  a_first  true  audio,net\n",
        "lua: mod  b_second  true  alpha,files,zeta\n",
        "lua: resolve  b_second  mods/b_second/levels/textures/a.png\n",
        "[Quillmoor] error Script layers.set: no state \"open\" (active, visible, loaded, unloaded)\n",
        "lua: layers  false\n",
        "[Quillmoor] error Script grapple.enable: mode is \"swing\" or \"pull\", not \"yank\"\n",
        "lua: grapple  true\n",
        "lua: file  Logic (logic.lua)  logic.lua  false\n",
        "lua: file  helpers  helpers.lua  true\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    // The mods come in load order.
    EXPECT_LT(r.err.find("lua: mod  a_first"), r.err.find("lua: mod  b_second"));
}

TEST_F(EntityMembersRun, GroupsHideAndComeBackAndMaterialsTurnAndReturn) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    const e2e::Picture hidden = Shoot("hidden", "find('Parent').visible = false "
                                                "find('Crate'):set_material{color = vec3(0, 0, 1)}\n", 20);
    ASSERT_GT(hidden.w, 0);
    EXPECT_LT(Find(hidden, kGreen).pixels, kShows / 10) << "the child is hidden with its parent";
    EXPECT_LT(Find(hidden, kYellow).pixels, kShows / 10) << "the level's hidden cube stays hidden";
    EXPECT_GT(Find(hidden, kBlue).pixels, kShows) << "the crate is painted blue";
    EXPECT_LT(Find(hidden, kRed).pixels, kShows / 10) << "no red crate is left";

    const e2e::Picture back = Shoot("back", "local p, c = find('Parent'), find('Crate') p.visible = false "
                                            "p.visible = true c:set_material{color = vec3(0, 0, 1)} c:reset_material()\n", 20);
    ASSERT_GT(back.w, 0);
    EXPECT_GT(Find(back, kGreen).pixels, kShows) << "the child is back";
    EXPECT_LT(Find(back, kYellow).pixels, kShows / 10) << "the level's hidden cube still hidden";
    EXPECT_GT(Find(back, kRed).pixels, kShows) << "the crate has its own colour back";
    EXPECT_LT(Find(back, kBlue).pixels, kShows / 10) << "no blue crate is left";
    // The green child stands left of the red crate, 3 m apart.
    EXPECT_LT(Find(back, kGreen).x + 40, Find(back, kRed).x);
}

TEST_F(EntityMembersRun, ABarSpinsAndThenLoopsItsIdleClip) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    const std::string play = "local bar = find('Spinner') bar:play_animation('Spin', {next = 'Idle'}) "
                             "after(1.5, function() print('playing', bar:is_playing('Spin'), bar:is_playing('Idle')) end)\n";
    // At rest the 2 m bar lies along x; half way through Spin it lies diagonally.
    const e2e::Picture turning = Shoot("turning", play, 15);
    ASSERT_GT(turning.w, 0);
    const Patch mid = Find(turning, kCyan);
    ASSERT_GT(mid.pixels, kShows);
    EXPECT_LT(mid.width, mid.height * 2) << "turned away from x";
    EXPECT_GT(mid.width, mid.height / 2) << "not yet across";

    Result r;
    const e2e::Picture idle = Shoot("idle", play, 120, &r);
    ASSERT_GT(idle.w, 0);
    const Patch sway = Find(idle, kCyan);
    ASSERT_GT(sway.pixels, kShows);
    // Idle holds the bar at x = 5 to 5.5, along x again: right of where Spin turned it (x = 3).
    EXPECT_GT(sway.width, sway.height * 2);
    EXPECT_GT(sway.x, Find(turning, kCyan).x + 40);
    EXPECT_TRUE(Has(r.err, "lua: playing  false  true\n")) << r.err;
}
