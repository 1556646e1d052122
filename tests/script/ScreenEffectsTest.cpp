// The picture's look from scripts: fog, exposure, depth of field, grading with its look-up
// table, the screen glitch, and the light of the baked probes at a point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stb_image_write.h>

#include "ScriptTestHost.h"
#include "gameplay/CellLighting.h"
#include "render/Renderer.h"

using namespace kx;
using scripttest::Host;

namespace {

// Both folders and the renderer are set before Start(). The level folder and the game folder are
// the same one, so a relative file name gives the same path from either.
struct LookHost : Host {
    Renderer renderer;
    explicit LookHost(const std::string& level_folder = "") {
        scene.level_folder = level_folder;
        context.game_folder = level_folder;
        context.renderer = &renderer;
        Start();
    }
    WorldSettings& w() { return scene.environment; }
};

// A picture of width x height pixels of one grey.
void WritePng(const scripttest::fs::path& path, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 128);
    // ASSERT_TRUE needs a void function and leaves only this one, so after a failed write the
    // calling test still goes on.
    ASSERT_TRUE(stbi_write_png(path.string().c_str(), width, height, 3, pixels.data(), width * 3));
}

} // namespace

TEST(ScreenEffects, FogExposureAndDepthOfFieldWriteTheEnvironmentAndReportIt) {
    LookHost h;
    // 0/0 is NaN and 'x' is no number, so neither is stored: distance keeps 150 and height keeps
    // 0, while the good values in the same table still go in.
    ASSERT_EQ(h.Run("f = set_fog{density = 0.2, volumetric = true, distance = 0/0, height = 'x'}"), "");
    EXPECT_EQ(h.w().fog, 0.2f);
    EXPECT_TRUE(h.w().fog_volumetric);
    EXPECT_EQ(h.w().fog_distance, 150.0f);
    // Density is stored as a float, and 0.2 widened from float to Lua's double is off by about
    // 3e-9, hence the tolerance.
    EXPECT_EQ(h.Eval("math.abs(f.density - 0.2) < 1e-6 and f.volumetric and f.distance == 150 and f.height == 0"), "true");
    // These were not set, so they read back as defaults. The long figure is the float nearest 0.6,
    // printed by Lua to 14 digits.
    EXPECT_EQ(h.Eval("get_fog().falloff .. ' ' .. get_fog().anisotropy .. ' ' .. get_fog().lamps"),
              "10.0 0.60000002384186 1.0");
    EXPECT_EQ(h.Eval("set_fog(5).volumetric"), "true") << "anything but a table only reports";

    ASSERT_EQ(h.Run("e = set_exposure{auto = true, exposure = 2, bias = -1}"), "");
    EXPECT_TRUE(h.w().auto_exposure);
    EXPECT_EQ(h.Eval("tostring(e.auto) .. ' ' .. e.exposure .. ' ' .. e.bias .. ' ' .. e.range"), "true 2.0 -1.0 2.0");
    EXPECT_EQ(h.Eval("set_exposure().exposure"), "2.0");

    ASSERT_EQ(h.Run("set_dof{enabled = true, focus = 4, fstop = 1.4}"), "");
    EXPECT_TRUE(h.w().dof);
    EXPECT_EQ(h.w().dof_focus, 4.0f);
    EXPECT_EQ(h.w().dof_fstop, 1.4f);
    // Run returns the error text, empty on success. Without a table this setter raises, where
    // set_exposure() above just reports.
    EXPECT_NE(h.Run("set_dof()"), "");
}

TEST(ScreenEffects, GradingTonemapsExactlyAndTakesOnlyALookUpTableItCanRead) {
    const scripttest::fs::path game = scripttest::FreshFolder();
    WritePng(game / "warm.png", 256, 16);
    WritePng(game / "square.png", 64, 64);
    LookHost h(game.string());
    ASSERT_EQ(h.Run("g = set_grading{saturation = 1.5, tonemap = 'Standard', lut = 'warm.png'}"), "");
    EXPECT_TRUE(h.w().filmic) << "only exactly \"standard\" is the standard tone mapping";
    EXPECT_EQ(h.w().saturation, 1.5f);
    EXPECT_EQ(h.w().grade_lut, (game / "warm.png").string());
    EXPECT_EQ(h.Eval("g.tonemap .. ' ' .. g.lut:match('[^/]*$') .. ' ' .. g.contrast"), "filmic warm.png 1.0");
    // No lut is given here, so the table set above must survive; the loop below expects warm.png
    // still to be in use.
    EXPECT_EQ(h.Eval("set_grading{tonemap = 'standard'}.tonemap"), "standard");

    // A table that can't be used leaves the one in use, said once for each name.
    struct Case {
        std::string lut;
        const char* reason;
    };
    // square.png has 64 x 64 = 4096 pixels, as many as 256 x 16, so the shape decides and not the
    // pixel total.
    const Case refused[] = {
        {"square.png", "it must be a 256x16 strip"},
        {"missing.png", "there is no such file"},
        {"../outside.png", "it is outside the game's folder"},
    };
    WritePng(game.parent_path() / "outside.png", 256, 16);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.lut);
        testing::internal::CaptureStderr();
        ASSERT_EQ(h.Run("set_grading{lut = '" + c.lut + "'} set_grading{lut = '" + c.lut + "'}"), "");
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string line = "warn  set_grading{lut = \"" + c.lut + "\"}: " + c.reason + "; the look-up table in use stays\n";
        // The first and last match at one place mean there is no second copy. Both are npos when
        // the line is absent, so the next check is needed as well.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(h.w().grade_lut, (game / "warm.png").string());
    }
    scripttest::fs::remove(game.parent_path() / "outside.png");
    ASSERT_EQ(h.Run("set_grading{lut = ''}"), "");
    EXPECT_EQ(h.w().grade_lut, "");
}

TEST(ScreenEffects, GlitchTakesANumberOrATableAndHoldsEachPartToItsRange) {
    LookHost h;
    ASSERT_EQ(h.Run("t = screen_glitch(0.5)"), "");
    EXPECT_EQ(h.w().glitch_amount, 0.5f);
    EXPECT_EQ(h.Eval("t.amount .. ' ' .. t.split .. ' ' .. t.rate"), "0.5 1.0 14.0") << "the whole table comes back";
    struct Case {
        const char* call;
        float WorldSettings::*field;
        float expected;
    };
    // Together the rows show the limits: rate from 0.1 to 60, split not below 0, bands and amount
    // not above 1. An amount that is NaN or a word becomes 0.
    const Case cases[] = {
        {"screen_glitch{rate = 100}", &WorldSettings::glitch_rate, 60.0f},
        {"screen_glitch{rate = 0.01}", &WorldSettings::glitch_rate, 0.1f},
        {"screen_glitch{split = -2}", &WorldSettings::glitch_split, 0.0f},
        {"screen_glitch{bands = 3, tear = -1}", &WorldSettings::glitch_bands, 1.0f},
        {"screen_glitch(7)", &WorldSettings::glitch_amount, 1.0f},
        {"screen_glitch(0/0)", &WorldSettings::glitch_amount, 0.0f},
        {"screen_glitch('much')", &WorldSettings::glitch_amount, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        LookHost g;
        ASSERT_EQ(g.Run(c.call), "");
        EXPECT_EQ(g.w().*c.field, c.expected);
    }
}

TEST(ScreenEffects, LightProbesGiveTheGridsLightAtAPoint) {
    LookHost h;
    EXPECT_EQ(h.Eval("light_probe(vec3(0, 0, 0))"), "nil") << "no probes";
    // Two probes 2 m apart along x whose constant light is c; the second lit only from above
    // (its band-1 y coefficient).
    ProbeGridData& grid = h.renderer.frame.baked.probe_grid;
    grid.dims = {2, 1, 1};
    grid.origin = {0.0f, 0.0f, 0.0f};
    grid.spacing = 2.0f;
    // Nine coefficients for each of the 2 probes, laid out coefficient by coefficient: entry =
    // coefficient * 2 + x. Entries 0 and 1 are coefficient 0 of the two probes, and 14 to 17 are
    // coefficients 7 and 8.
    grid.coefficients.assign(18, glm::vec4(0.0f));
    for (int x = 0; x < 2; ++x) {
        grid.coefficients[static_cast<size_t>(x)] = glm::vec4(0.4f, 0.2f, 0.1f, 0.0f);         // c0 in rgb
        grid.coefficients[static_cast<size_t>(7 * 2 + x)] = glm::vec4(10.0f);                   // open all round
        grid.coefficients[static_cast<size_t>(8 * 2 + x)] = glm::vec4(10.0f);
    }
    // Entry 1 is coefficient 0 of probe 1. Its w affects red alone, so green and blue stay the
    // same in the upward look-up below.
    grid.coefficients[1].w = 0.5f;   // probe 1's c1 red
    EXPECT_EQ(h.Eval("light_probe(vec3(0, 0, 0))"), "vec3(0.113, 0.056, 0.028)") << "0.282095 x c";
    // Half way between, looking up (script +z is engine +y): c0 term plus half of probe 1's c1.
    const float up = 0.4f * 0.282095f + 0.488603f * 0.25f;
    char expected[64];
    // 0.4 * 0.282095 + 0.488603 * 0.25 = 0.235, where 0.25 is half of probe 1's 0.5.
    std::snprintf(expected, sizeof(expected), "vec3(%.3f, 0.056, 0.028)", up);
    // The direction is 2 long, yet the expected value has no factor of 2: it is normalised before
    // use. The zero direction after it leaves the constant term alone.
    EXPECT_EQ(h.Eval("light_probe(vec3(1, 0, 0), vec3(0, 0, 2))"), expected);
    EXPECT_EQ(h.Eval("light_probe(vec3(1, 0, 0), vec3(0, 0, 0))"), "vec3(0.113, 0.056, 0.028)");
    EXPECT_EQ(h.Eval("light_probe(vec3(0/0, 0, 0))"), "nil");
    EXPECT_NE(h.Run("light_probe()"), "");
}

// Inside a loaded cell with probes the cell's grid answers; elsewhere the level's.
TEST(ScreenEffects, LightProbesPreferTheStreamedCellsGrid) {
    LookHost h;
    CellLighting cells;
    cells.enabled = true;
    cells.cell_size = 10.0f;
    cells.across = cells.down = 1;
    cells.table = {-1.0f, 0.0f};
    cells.slots.resize(1);
    LightProbeGrid& grid = cells.slots[0].probes;
    grid.x = grid.y = grid.z = 1;
    grid.origin = glm::vec3(0.0f, 0.0f, -10.0f);
    // One probe: nine colours, of which just the constant one is lit, and six free distances far
    // larger than the 10 m cell.
    grid.coefficients.assign(9, glm::vec3(0.0f));
    grid.coefficients[0] = glm::vec3(1.0f, 0.5f, 0.25f);
    grid.free_distances.assign(6, 10000.0f);
    // This is set after Start(), so the pointer has to be read at the call and not remembered from
    // the start.
    h.context.cell_lighting = &cells;
    // Script (5, 5, 0) is engine (5, 0, -5): cell (0, 0).
    EXPECT_EQ(h.Eval("light_probe(vec3(5, 5, 0))"), "vec3(0.282, 0.141, 0.071)");
    EXPECT_EQ(h.Eval("light_probe(vec3(15, 5, 0))"), "nil") << "outside the cells, and no level grid";
}
