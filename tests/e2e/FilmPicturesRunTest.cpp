// Pictures on both renderers of a liquid film on the red wall of gi_wall.glb: its liquid shows
// where it was poured, in its own colour, and a freshly made film changes nothing.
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

} // namespace
