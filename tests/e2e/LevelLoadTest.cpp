// A dedicated server given a level: the fixtures load with their real counts, files that can't
// be read are reported and the built-in test level runs in their place, and log.txt holds the
// same lines as standard error in its own form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Lines;
using e2e::Result;
using e2e::Slurp;

namespace {

// Whether a line of `text` is `line`; with `orReason`, also one that goes on with ": " and a
// reason after it.
bool HasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : Lines(text))
        if (l == line) return true;
    return false;
}

const std::string kTag = "[Quillmoor] ";

class LevelLoadRun : public e2e::ScratchTest {
protected:
    LevelLoadRun() : ScratchTest("kx_level_") {}

    fs::path Work(const std::string& name) const { return root_ / "work" / name; }
    void WriteWork(const std::string& name, const std::string& bytes) const {
        std::ofstream(Work(name), std::ios::binary) << bytes;
    }

    // A headless server run with its own home and user folder and no display.
    Result Run(const std::vector<std::string>& args) { return RunProcess(e2e::Bin(), args); }
};

const std::string kData = KX_TEST_DATA_DIR;

} // namespace

TEST_F(LevelLoadRun, LevelsLoadWithTheirCountsOrGiveWayToTheTestLevel) {
    // Files that can't be loaded, made here in the working folder.
    WriteWork("garbage.glb", std::string("glTF\x02\0\0\0garbage", 15));
    WriteWork("text.gltf", "this is not a glTF file\n");
    WriteWork("cut.glb", Slurp(kData + "/level.glb").substr(0, 2000));
    WriteWork("nobin.gltf", R"({"asset": {"version": "2.0"},
                               "buffers": [{"byteLength": 12, "uri": "absent.bin"}],
                               "scenes": [{"nodes": []}], "scene": 0})");
    // A level whose path has a blank and a non-ASCII letter in it.
    fs::copy_file(kData + "/level.glb", Work("Moor level \xc3\xa9.glb"));

    struct Case {
        std::string level;
        std::string loaded;  // the counts of the Loaded line; empty: the level does not load
        std::string error;   // the loader's own error line, empty when it has none
    };
    const std::string testScene = ": the test scene instead";
    const std::vector<Case> cases = {
        {kData + "/level.glb", "7 meshes, 3 lights, 1 animations, 1 scripts", ""},
        {kData + "/level_full/level_full.glb", "3 meshes, 1 lights, 1 animations, 1 scripts", ""},
        // The car's built-in driver script counts.
        {kData + "/level_keys.glb", "10 meshes, 0 lights, 0 animations, 1 scripts", ""},
        {kData + "/crafted.gltf", "5 meshes, 3 lights, 1 animations, 0 scripts", ""},
        {Work("Moor level \xc3\xa9.glb").string(), "7 meshes, 3 lights, 1 animations, 1 scripts", ""},
        {"garbage.glb", "", "Could not parse garbage.glb"},
        {"text.gltf", "", "Could not parse text.gltf"},
        {"cut.glb", "", "Could not parse cut.glb"},
        {"nobin.gltf", "", "Could not load buffers for nobin.gltf"},
        {"missing.glb", "", ""},
    };
    const fs::path logFile = root_ / "home" / "user" / "Quillmoor" / "log.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        fs::remove_all(root_ / "home");
        const Result r = Run({"--server", c.level, "--timeout", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(HasLine(r.err, kTag + "warn  Timed out after 1 s")) << r.err;

        const std::string loaded = kTag + "info  Loaded " + c.level + ": " + c.loaded;
        const std::string instead = kTag + "error Couldn't load the level " + c.level + testScene;
        if (!c.loaded.empty()) {
            EXPECT_TRUE(HasLine(r.err, loaded)) << r.err;
            EXPECT_FALSE(HasLine(r.err, instead)) << r.err;
        } else {
            EXPECT_EQ(r.err.find("Loaded "), std::string::npos) << r.err;
            EXPECT_TRUE(HasLine(r.err, instead)) << r.err;
        }
        if (!c.error.empty()) {
            // The line as it stands; what the loader knows of the reason comes on the next one.
            EXPECT_TRUE(HasLine(r.err, kTag + "error " + c.error)) << r.err;
        } else {
            EXPECT_EQ(r.err.find("Could not "), std::string::npos) << r.err;
        }

        // log.txt: every line of standard error, in order, as "level word, blank, message", and
        // a message's own further lines (a reason) as they are.
        std::vector<std::string> expected;
        bool entry = false;
        for (const std::string& line : Lines(r.err)) {
            if (line.rfind(kTag, 0) == 0) {
                expected.push_back(line.substr(kTag.size()));
                entry = true;
            } else if (entry) {
                expected.push_back(line);
            }
        }
        const std::string log = Slurp(logFile);
        EXPECT_EQ(Lines(log), expected) << log;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
    }
}
