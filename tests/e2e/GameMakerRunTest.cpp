// A first game's mistakes through the real executable: the loader names keys it doesn't read
// and words it doesn't know, a folder given as the level and a missing display are said plainly
// on a line after the engine's own, and the sound library's own printing stays off the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Lines;
using e2e::Result;

namespace {

// Whether `second` is the line right after `first`.
// `second` is the next error line after `first`: the lines the engine's other threads log
// (narration, sound) can land between the two.
bool Follows(const std::string& text, const std::string& first, const std::string& second) {
    const std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != first) continue;
        for (size_t j = i + 1; j < lines.size(); ++j)
            if (lines[j].rfind("[Quillmoor] error", 0) == 0) return lines[j] == second;
        return false;
    }
    return false;
}

class GameMakerRun : public e2e::ScratchTest {
protected:
    GameMakerRun() : ScratchTest("kx_gamemaker_") {}
    fs::path Work() const { return root_ / "work"; }
    void Write(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

class GameMakerWindowedRun : public e2e::WindowedTest {
protected:
    GameMakerWindowedRun() : WindowedTest("kx_gamemaker_window_") {}
};

} // namespace

TEST_F(GameMakerRun, TheLoaderNamesWhatItDoesntUnderstandAndLoadsTheRest) {
    Write(Work() / "crates.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
        "scenes": [{"name": "Scene", "nodes": [0, 1, 2, 3], "extras": {"kx_gravty": 3}}],
        "extensions": {"KHR_lights_punctual": {"lights": [{"type": "directional", "intensity": 2049}]}},
        "nodes": [{"name": "Crate1", "extras": {"kx_bdy": "dynamic"}},
                  {"name": "Crate2", "extras": {"kx_body": "dynamik"}},
                  {"name": "Crate3", "extras": {"kx_bdy": "dynamic", "kx_body": "dynamik"}},
                  {"name": "Sun", "extensions": {"KHR_lights_punctual": {"light": 0}}}]})");
    const Result r = RunProcess(e2e::Bin(), {(Work() / "crates.gltf").string(), "--server", "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {
             "[Quillmoor] warn  Scene: kx_gravty is not a key the engine reads (kx_gravity?)\n",
             "[Quillmoor] warn  Crate1: kx_bdy is not a key the engine reads (kx_body?)\n",
             "[Quillmoor] warn  Crate2: kx_body is \"dynamik\", not one of static, dynamic, kinematic, trigger, none: "
             "static is used\n",
             "[Quillmoor] warn  Sun: its strength 2049 looks like physical units (lux, as Blender's glTF export writes "
             "lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with Lighting "
             "Mode \"Raw (Deprecated)\"\n",
             "[Quillmoor] info  Loaded ",
         })
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    // Once a load: Crate3 repeats both mistakes and is not named.
    EXPECT_FALSE(Has(r.err, "Crate3")) << r.err;
}

TEST_F(GameMakerRun, AFolderGivenAsTheLevelIsNamedWithWhatToGiveInstead) {
    const fs::path game = Work() / "first-game";
    Write(game / "game.json", R"({"title": "First Game", "scene": "levels/first.glb"})");
    const Result r = RunProcess(e2e::Bin(), {game.string(), "--server", "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Follows(r.err, "[Quillmoor] error Couldn't load the level " + game.string() + ": the test scene instead",
                        "[Quillmoor] error " + game.string() + " is a folder, not a level: give its level " +
                            (game / "levels/first.glb").string() +
                            ", or start the engine in that folder with no level (its game.json names the level)"))
        << r.err;
    // A folder that isn't a game's.
    fs::create_directories(Work() / "stuff");
    const Result other = RunProcess(e2e::Bin(), {(Work() / "stuff").string(), "--server", "--timeout", "1"});
    EXPECT_TRUE(Has(other.err, "[Quillmoor] error " + (Work() / "stuff").string() +
                                   " is a folder, not a level: give a level's .glb file, or start the engine in the "
                                   "game's folder (where its game.json is) with no level\n"))
        << other.err;
}

TEST_F(GameMakerRun, WithoutADisplayTheWindowsFailureSaysSo) {
    const Result r = RunProcess(e2e::Bin(), {"--timeout", "2"});  // DISPLAY and WAYLAND_DISPLAY unset
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Follows(r.err,
                        "[Quillmoor] error Can't start: The game couldn't open its window: this PC's graphics driver "
                        "didn't give it OpenGL 4.5. Updating the graphics driver usually fixes this.",
                        "[Quillmoor] error There is no display to open the window on (DISPLAY isn't set): start the "
                        "game in a desktop session, or under xvfb-run -a for a virtual display; --server runs "
                        "without a window"))
        << r.err;
}

TEST_F(GameMakerWindowedRun, TheSoundLibrarysOwnPrintingStaysInTheLog) {
    std::ofstream(root_ / "work" / "quit.lua") << "after(0.5, function() quit() end)\n";
    const Result r = RunWindowed({"--script", "quit.lua", "--timeout", e2e::WindowedTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "ALSA")) << r.err;
    // Every line standard error got has the engine's prefix; the library's lines, when this
    // machine's sound library printed any, are debug lines of the log file.
    for (const std::string& line : Lines(r.err)) EXPECT_EQ(line.rfind("[Quillmoor] ", 0), 0u) << line;
    const std::string log = e2e::Slurp(root_ / "home" / "user" / "Quillmoor Tests" / "log.txt");
    ASSERT_FALSE(log.empty());
    for (const std::string& line : Lines(log)) {
        if (Has(line, "ALSA lib")) {
            EXPECT_EQ(line.rfind("debug Audio: ALSA lib ", 0), 0u) << line;
        }
    }
}
