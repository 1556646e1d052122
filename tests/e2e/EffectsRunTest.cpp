// The effects in runs of a Blender-made level (tests/data/make_level_effects.py): on a dedicated
// server a burst of 30 mesh particles comes to rest on the floor, and the storm's first strike
// reaches the level's script and the test's, draws its bolt, throws sparks and dust and leaves a
// scorch, each gone or kept on time; in a window the same storm's rain shows as streaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;

namespace {

const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_effects.glb";

// The first strike's own entities are followed, so later strikes don't blur the counts, and its
// scorch is told from the decals that lay before it.
const char* const kEffectsCheck = R"lua(
local function alive(list)
    local n = 0
    for _, e in ipairs(list) do if e.valid then n = n + 1 end end
    return n
end
local seen = false
-- The decals lying before the strike (the player's footprints join the same pool), by place.
local before = {}
function on_update()
    if seen then return end
    before = {}
    for _, d in ipairs(find_all('Decal')) do before[#before + 1] = d.position end
end
local function new_decals()
    local marks = {}
    for _, d in ipairs(find_all('Decal')) do
        local old = false
        for _, p in ipairs(before) do
            local q = d.position - p
            if math.abs(q.x) + math.abs(q.y) + math.abs(q.z) < 1e-4 then old = true end
        end
        if not old then marks[#marks + 1] = d end
    end
    return marks
end
function on_lightning()
    if seen then return end
    seen = true
    local bolts, sparks, dust, marks = find_all('lightning bolt'), find_all('lightning sparks'),
        find_all('lightning dust'), new_decals()
    print('test script: lightning', #bolts >= 2, #sparks, #dust, #marks)
    after(1, function() print('bolts after 1 s', alive(bolts)) end)
    after(5, function() print('after 5 s', alive(sparks), alive(dust), alive(marks)) end)
end
after(5, function()
    local pieces = find_all('mesh particle')
    local low, high, at = 1e9, -1e9, {}
    for i, p in ipairs(pieces) do
        local z = p.position.z
        low, high, at[i] = math.min(low, z), math.max(high, z), p.position
    end
    print('mesh particles', #pieces, low >= 0 and high <= 0.4)
    after(0.5, function()
        local moved = 0
        for i, p in ipairs(pieces) do
            local d = p.position - at[i]
            if math.abs(d.x) + math.abs(d.y) + math.abs(d.z) > 1e-4 then moved = moved + 1 end
        end
        print('moved in the next half second', moved)
    end)
end)
-- A script may destroy the weather's emitters: the weather makes them again.
after(2, function() find('Weather (rain and snow)'):destroy() end)
after(2.5, function() print('rain emitter made again', find('Weather (rain and snow)') ~= nil) end)
after(7.5, quit)
)lua";

class EffectsRun : public e2e::ScratchTest {
protected:
    EffectsRun() : ScratchTest("kx_effects_") {}
};

class EffectsWindowedRun : public e2e::WindowedTest {
protected:
    EffectsWindowedRun() : WindowedTest("kx_effects_shot_") {}
};

} // namespace

TEST_F(EffectsRun, MeshParticlesRestAndTheFirstStrikesEffectsComeAndGoOnTime) {
    std::ofstream(root_ / "work" / "effects.lua", std::ios::binary) << kEffectsCheck;
    const e2e::Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "effects.lua", "--timeout", "60"});
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log;
    for (const char* line : {"level script: lightning", "test script: lightning  true  1  1  1", "bolts after 1 s  0",
                             "after 5 s  0  0  1", "mesh particles  30  true", "moved in the next half second  0",
                             "rain emitter made again  true"})
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
}

// Rain streaks are thin, pale and near vertical: over the dark wall the rainy picture has runs of
// pixels lighter than the dry one's, each with the pixel below it lighter too. Both runs take the
// storm without its lightning, whose flash would light the whole picture.
TEST_F(EffectsWindowedRun, TheStormsRainShowsAsStreaks) {
    struct Picture {
        int w = 0, h = 0;
        std::vector<unsigned char> rgb;
        double Lum(int x, int y) const {
            const unsigned char* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        }
    };
    auto take = [&](bool rain) {
        const fs::path out = root_ / (rain ? "wet.png" : "dry.png");
        std::ofstream(root_ / "work" / "shot.lua", std::ios::binary)
            << "weather.define('still_storm', {cover = 1, rain = 1, wind = 0.6, lightning = 0})\n"
               "weather.set('still_storm', 0)\n"
            << (rain ? "" : "weather.precipitation(false)\n");
        const e2e::Result r = RunWindowed({kLevel, "--opengl", "--size", "640", "360", "--frames", "90", "--script",
                                           "shot.lua", "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        Picture p;
        int n = 0;
        if (stbi_uc* px = stbi_load(out.string().c_str(), &p.w, &p.h, &n, 3)) {
            p.rgb.assign(px, px + size_t(p.w) * size_t(p.h) * 3);
            stbi_image_free(px);
        }
        return p;
    };
    const Picture dry = take(false), wet = take(true);
    ASSERT_EQ(dry.w, 640);
    ASSERT_EQ(wet.w, 640);
    // The wall's band, left and right of the player who stands before its middle.
    int streak = 0, darker = 0;
    for (int y = 130; y < 185; ++y)
        for (int x = 200; x < 440; ++x) {
            if (x > 290 && x < 350) continue;
            const double d = wet.Lum(x, y) - dry.Lum(x, y);
            if (d > 4.0 && wet.Lum(x, y + 1) - dry.Lum(x, y + 1) > 4.0) ++streak;
            if (d < -4.0) ++darker;
        }
    std::printf("rain streaks: %d lighter runs, %d darker pixels\n", streak, darker);
    EXPECT_GT(streak, 60) << "lighter runs " << streak << ", darker pixels " << darker;
    EXPECT_GT(streak, 3 * darker) << "lighter runs " << streak << ", darker pixels " << darker;
}
