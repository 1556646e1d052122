// Windowed runs of hostile levels and mods: a level of huge numbers (hair width 1e20 among them)
// loads and draws 30 frames, and 50 emitters at their cap, from the level or from a mod's own model, keep
// the frames coming: the emitters past the engine's total are refused with a warning each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../scene/HostileLevel.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kTag = "[Quillmoor] ";

// Counts the frames at the lowest quality and quits after 30 of them.
const char* const kCountFrames =
    "graphics{preset = 'low'}\n"
    "frames = 0\n"
    "function on_update(dt)\n"
    "  frames = frames + 1\n"
    "  if frames == 30 then print('frames', frames) quit() end\n"
    "end\n";

// `count` emitters at the level keys' cap, side by side.
std::vector<nlohmann::json> Emitters(int count) {
    std::vector<nlohmann::json> emitters;
    for (int i = 0; i < count; ++i)
        emitters.push_back({{"kx_particles", true}, {"kx_p_max", 100000}, {"kx_p_rate", 100000}, {"kx_p_life", 1}});
    return emitters;
}

class LevelBudgetsRun : public e2e::WindowedTest {
protected:
    LevelBudgetsRun() : WindowedTest("kx_budgets_") {}

    fs::path Work(const std::string& name) const { return root_ / "work" / name; }
    void Put(const std::string& name, const std::string& text) const {
        fs::create_directories(Work(name).parent_path());
        std::ofstream(Work(name), std::ios::binary | std::ios::trunc) << text;
    }
    // A run that counts its frames; at most 90 s, the engine's own time-out at 60.
    Result Counted(std::vector<std::string> args) const {
        Put("count.lua", kCountFrames);
        args.insert(args.end(), {"--opengl", "--size", "480", "270", "--timeout", "60", "--script", "count.lua"});
        return RunWindowed(args, "", 90);
    }
    static bool Drew30(const Result& r) { return Has(r.err, kTag + "info  lua: frames  30\n"); }
};

} // namespace

TEST_F(LevelBudgetsRun, ALevelOfHugeNumbersLoadsAndDraws) {
    // The hair's width at 1e20 (the width that crashed the strands' step), every other key of
    // its objects at 1e300, past what a float holds.
    std::vector<nlohmann::json> objects;
    for (const char* key : {"kx_hair_width", "kx_hair_damping", "kx_hair_wind", "kx_hair_lod", "kx_cloth_wind",
                            "kx_cloth_thickness", "kx_p_speed", "kx_p_radius", "kx_p_fluid_spacing",
                            "kx_rope_segment", "kx_area_range"}) {
        nlohmann::json o = scenetest::HostileGates(key);
        o[key] = std::string(key) == "kx_cloth_wind" || std::string(key) == "kx_hair_lod"
                     ? nlohmann::json::array({"@number@", "@number@", "@number@"})
                     : nlohmann::json("@number@");
        objects.push_back(o);
    }
    objects[0]["kx_hair_width"] = 1e20;
    Put("huge.gltf", scenetest::HostileLevelText("1e300", objects, {{"kx_gravity", "@number@"}, {"kx_wind_strength", "@number@"}}));
    const Result r = Counted({"huge.gltf"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Drew30(r)) << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "warn  Hostile0: kx_hair_width is 1e+20, outside 1e-05 to 0.05: 0.05 is used\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "warn  Scene: kx_gravity is 1e+300, outside -100 to 100: 100 is used\n")) << r.err;
}

TEST_F(LevelBudgetsRun, FiftyEmittersAtTheirCapKeepDrawingAndThoseOverTheTotalAreRefused) {
    Put("sparks.gltf", scenetest::HostileLevelText("0", Emitters(50)));
    const Result r = Counted({"sparks.gltf"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Drew30(r)) << r.err;
    EXPECT_TRUE(Has(r.err, " is not started: its 100000 particles would take the emitters past the engine's total of "))
        << r.err;
}

TEST_F(LevelBudgetsRun, AModsOwnEmitterModelIsRefusedLikewise) {
    Put("game.json", R"({"title": "Sparks", "scene": "levels/stage.gltf"})");
    Put("levels/stage.gltf", scenetest::HostileLevelText("0", {}));
    Put("mods/m1/sparks.gltf", scenetest::HostileLevelText("0", Emitters(50)));
    Put("mods/m1/spawn.lua", "function on_start() print('m1 spawned', spawn_model('../mods/m1/sparks.gltf')) end\n");
    Put("mods/m1/mod.json", R"({"id": "m1", "scripts": ["spawn.lua"]})");
    const Result r = Counted({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "info  lua: m1 spawned  Entity(")) << r.err;
    EXPECT_TRUE(Drew30(r)) << r.err;
    EXPECT_TRUE(Has(r.err, " is not started: its 100000 particles would take the emitters past the engine's total of "))
        << r.err;
}
