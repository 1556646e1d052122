// Strips and the effects table in runs of the real engine: a headless script lays, reshapes and
// counts strips and fires effects; windowed runs on both renderers show a red strip across the
// floor of gi_wall.glb, and nothing once it is removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// The first points measure 3 + 4 + 2 = 9 in length. Reshaping swaps in six points, and nothing
// touches them after that, so by frame 40 the strip can have stopped being dynamic. The script
// ends the run itself with quit().
const char* const kStripsAndEffects = R"lua(
local s = spawn_strip{points = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {3, 4, 2}}, width = 0.5}
print('spawned', s.count, s.length, s.dynamic)
s:set_points({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}})
print('reshaped', s.valid, s.count, s.dynamic, strip_stats().dynamic)
local tracer = effects.tracer(vec3(0, 0, 1), vec3(0, 50, 1))
local trail = effects.trail(vec3(0, 0, 2), {life = 1})
print('handles', tracer > 0, trail > 0)

local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 2 then
        local st = effects.stats()
        print('effects', st.tracers, st.ribbons >= 2)
    elseif frame == 40 then
        print('settled', s.dynamic, strip_stats().dynamic, strip_stats().count, strip_stats().vertices)
        quit()
    end
end
)lua";

class StripsHeadlessRun : public e2e::ScratchTest {
protected:
    StripsHeadlessRun() : ScratchTest("kx_strips_") {}
};

TEST_F(StripsHeadlessRun, AScriptLaysReshapesAndCountsStripsAndFiresEffects) {
    // The temporary stream closes at the semicolon, so the script is on disk before the engine
    // starts.
    std::ofstream(root_ / "work" / "test.lua") << kStripsAndEffects;
    // The time-out is only a backstop for a script that never reaches frame 40.
    const Result r = RunProcess(e2e::Bin(), {"--server", "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string& log = r.err + r.out;
    EXPECT_TRUE(Has(log, "lua: spawned  4  9.0  false")) << log;
    EXPECT_TRUE(Has(log, "lua: reshaped  true  6  true  1")) << log;
    EXPECT_TRUE(Has(log, "lua: handles  true  true")) << log;
    EXPECT_TRUE(Has(log, "lua: effects  1  true")) << log;
    // One strip of six points counts 12 vertices, two a point.
    EXPECT_TRUE(Has(log, "lua: settled  false  0  1  12")) << log;
}

// A windowed run of gi_wall.glb with `script`.
class StripsRun : public e2e::WindowedTest {
protected:
    StripsRun() : WindowedTest("kx_stripshot_") {}

    // `name` keys both the script and the picture, so the runs of one test don't overwrite each
    // other. Failures here are EXPECTs, since ASSERT can't be used in a function that returns a
    // value; the caller has to check the picture's size before comparing.
    e2e::Picture Shoot(const std::string& renderer, const std::string& name, const std::string& script_text) {
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << script_text;
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/gi_wall.glb", renderer, "--size", "480", "270",
                                      "--script", script.string(), "--frames", "12", "--screenshot", shot.string()},
                                     "KX_VK_VALIDATION=1", e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        // The folder must already exist: copy_file doesn't create it, and this overload throws on
        // failure.
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

// An unlit red ribbon lying on the floor across the view, between the player and the wall.
const char* const kRedStrip =
    "s = spawn_strip{points = {{-2, -0.5, 0.02}, {2, -0.5, 0.02}}, width = 0.6, color = vec3(1, 0, 0), lit = false}\n";
// Appended to kRedStrip, whose `s` it uses. Removing on the third update lets the strip exist
// first and leaves the rest of the 12 frames to show the bare floor.
const char* const kRemoveLater = "local n = 0 function on_update() n = n + 1 if n == 3 then s:remove() end end\n";

// With no changed pixel `top` keeps its huge start value and would pass any "below this row"
// check, so `pixels` has to be checked as well.
struct Change {
    int pixels = 0;
    int redder = 0;  // changed pixels whose red rose over green
    int top = 1 << 30, bottom = -1;
};

// `a` is the picture with the change and `b` the reference; swapping them turns `redder` around.
// Pictures of different sizes give zero changes, just like identical ones, hence the caller's
// width checks.
Change Difference(const e2e::Picture& a, const e2e::Picture& b) {
    Change c;
    if (a.w != b.w || a.h != b.h || a.rgb.empty()) return c;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            const unsigned char* p = &a.rgb[(static_cast<size_t>(y) * a.w + x) * 3];
            const unsigned char* q = &b.rgb[(static_cast<size_t>(y) * b.w + x) * 3];
            const int d = std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
            // The sum runs over three channels: 10 off in each makes 30 and counts, 9 in each
            // makes 27 and doesn't.
            if (d < 30) continue;
            ++c.pixels;
            // From grey (100, 100, 100) to (180, 40, 40) red leads green by 140 against 0, so it
            // counts; to a lighter grey (130, 130, 130) the lead stays 0 and it doesn't.
            c.redder += (p[0] - p[1]) > (q[0] - q[1]) + 20 ? 1 : 0;
            c.top = std::min(c.top, y);
            c.bottom = std::max(c.bottom, y);
        }
    return c;
}

TEST_F(StripsRun, ARedStripAcrossTheFloorDrawsRedAndRemovingItRestoresTheFloor) {
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const std::string tag = std::string(renderer).substr(2);
        const e2e::Picture bare = Shoot(renderer, "bare_" + tag, "-- no strip\n");
        const e2e::Picture laid = Shoot(renderer, "laid_" + tag, kRedStrip);
        const e2e::Picture removed = Shoot(renderer, "removed_" + tag, std::string(kRedStrip) + kRemoveLater);
        ASSERT_GT(bare.w, 0);
        ASSERT_EQ(laid.w, bare.w);
        ASSERT_EQ(removed.w, bare.w);
        const Change strip = Difference(laid, bare);
        // At 480 x 270 there are 129,600 pixels: the strip must change more than 648, and after
        // its removal fewer than 64 may still differ.
        EXPECT_GT(strip.pixels, bare.w * bare.h / 200) << "the strip shows";
        EXPECT_GT(strip.redder, strip.pixels * 3 / 4) << "in red";
        EXPECT_GT(strip.top, bare.h / 2) << "on the floor, below the horizon";
        EXPECT_LT(Difference(removed, bare).pixels, bare.w * bare.h / 2000) << "removed: the floor again";
    }
}

} // namespace
