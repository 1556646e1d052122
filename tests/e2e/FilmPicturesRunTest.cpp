// Pictures on both renderers of a liquid film on the red wall of gi_wall.glb: its liquid shows
// where it was poured, in its own colour, and a freshly made film changes nothing. A film on a
// slab left at a scale in Blender is as large as asked and lies on the slab's face.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

// A windowed run of gi_wall.glb with a film over the red wall's face: `pour` is the script's
// line that puts liquid on it (empty: a fresh film; "none": no film at all).
class FilmsRun : public e2e::WindowedTest {
protected:
    FilmsRun() : WindowedTest("kx_filmshot_") {}

    e2e::Picture Shoot(const std::string& renderer, const std::string& name, const std::string& film) {
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << (film.empty() ? "-- no film\n" : film);
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/gi_wall.glb", renderer, "--size", "480", "270",
                                      "--script", script.string(), "--frames", "12", "--screenshot", shot.string()},
                                     "KX_VK_VALIDATION=1", e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

// The wall's face is at y = 2.7, facing the camera; the film covers 4 x 2.4 m of it, and a green
// liquid 0.3 mm thick is poured right of the middle, where the player's body doesn't stand.
const char* const kFilm =
    "f = spawn_film{at = {0, 2.7, 2}, x = {1, 0, 0}, y = {0, 0, 1}, size = {4, 2.4}, cell = 0.02,\n"
    "               color = {0.05, 0.7, 0.1}, dry_color = {0.05, 0.7, 0.1}}\n";
const char* const kPour = "f:add(1.9, 0.3, 0.8, 0.3)\n";

struct Change {
    int pixels = 0;
    double x = 0.0;       // mean column of the changed pixels, 0..1
    int greener = 0;      // changed pixels whose green rose over red
};

Change Difference(const e2e::Picture& a, const e2e::Picture& b) {
    Change c;
    if (a.w != b.w || a.h != b.h || a.rgb.empty()) return c;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            if (x > a.w * 45 / 100 && x < a.w * 55 / 100) continue;  // the player's body
            const unsigned char* p = &a.rgb[(static_cast<size_t>(y) * a.w + x) * 3];
            const unsigned char* q = &b.rgb[(static_cast<size_t>(y) * b.w + x) * 3];
            const int d = std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
            if (d < 30) continue;
            ++c.pixels;
            c.x += static_cast<double>(x) / a.w;
            c.greener += (p[1] - p[0]) > (q[1] - q[0]) + 20 ? 1 : 0;
        }
    if (c.pixels) c.x /= c.pixels;
    return c;
}

TEST_F(FilmsRun, AFilmOnAWallShowsItsLiquidWhereItLiesAndNothingWhileFresh) {
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const std::string tag = std::string(renderer).substr(2);
        const e2e::Picture bare = Shoot(renderer, "bare_" + tag, "");
        const e2e::Picture fresh = Shoot(renderer, "fresh_" + tag, kFilm);
        const e2e::Picture poured = Shoot(renderer, "poured_" + tag, std::string(kFilm) + kPour);
        ASSERT_GT(bare.w, 0);
        ASSERT_EQ(fresh.w, bare.w);
        ASSERT_EQ(poured.w, bare.w);
        // The red wall fills the middle of the view.
        EXPECT_GT(bare.Find(0).pixels, bare.w * bare.h / 8);
        const Change none = Difference(fresh, bare);
        EXPECT_LT(none.pixels, bare.w * bare.h / 2000) << "a fresh film shows nothing";
        const Change liquid = Difference(poured, bare);
        EXPECT_GT(liquid.pixels, bare.w * bare.h / 300) << "the liquid shows";
        EXPECT_GT(liquid.x, 0.55) << "right of the middle, where it was poured";
        EXPECT_GT(liquid.greener, liquid.pixels * 3 / 4) << "in its own green over the red wall";
    }
}

// tests/data/make_level_slab.py: a cube at scale 2 x 0.3 x 1.5 at (0, 3, 1), its -y face at
// y = 2.85. The film's quad is its size plus a cell's border on each side: 1.64 x 1.24 m, on
// that face (2 mm off it) with no `at`.
TEST_F(FilmsRun, AFilmOnAScaledSlabIsAsLargeAsAskedAndLiesOnItsFace) {
    const fs::path script = root_ / "slab.lua";
    std::ofstream(script) << R"lua(
local frame = 0
function on_update()
    frame = frame + 1
    if frame == 2 then spawn_film{on = 'Slab', x = {1, 0, 0}, y = {0, 0, 1}, size = {1.6, 1.2}, cell = 0.02} end
    if frame == 4 then
        local b = find('LiquidFilm').bounds
        print(string.format('film %.3f %.3f %.3f at %.3f %.3f %.3f', b.size.x, b.size.y, b.size.z,
                            b.center.x, b.center.y, b.center.z))
        quit()
    end
end
)lua";
    const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/level_slab.glb", "--opengl", "--size", "160", "90",
                                  "--script", script.string(), "--timeout", e2e::WindowedTimeout()},
                                 "", e2e::WindowedWait());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::size_t at = r.err.find("lua: film ");
    ASSERT_NE(at, std::string::npos) << r.err;
    float size[3], centre[3];
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "lua: film %f %f %f at %f %f %f", &size[0], &size[1], &size[2], &centre[0],
                          &centre[1], &centre[2]),
              6)
        << r.err;
    EXPECT_NEAR(size[0], 1.64f, 0.01f) << r.err;
    EXPECT_NEAR(size[1], 0.0f, 0.01f) << r.err;
    EXPECT_NEAR(size[2], 1.24f, 0.01f) << r.err;
    EXPECT_NEAR(centre[0], 0.0f, 0.01f) << r.err;
    EXPECT_NEAR(centre[1], 2.848f, 0.01f) << "on the slab's face: " << r.err;
    EXPECT_NEAR(centre[2], 1.0f, 0.01f) << r.err;
}

} // namespace
