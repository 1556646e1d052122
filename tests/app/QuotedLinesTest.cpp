// The lines the start-up options, the file helpers, the level load and the screenshots log,
// exactly as they stand: a log reader looking for one finds it whole. What the engine knows of
// the reason (the system's message, the broken buffer) comes on the line after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/AppOptions.h"
#include "base/Files.h"
#include "app/GameJson.h"
#include "base/UserFolder.h"
#include "render/GlScreenshot.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

namespace fs = std::filesystem;

namespace kx {
namespace {

// Gives each test an empty folder of its own under the system's temp folder. The process id in the
// name keeps test programs running side by side apart.
class QuotedLines : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kx_lines_" + std::to_string(::getpid()));
        // A run that was killed leaves its folder behind and process ids come round again, so old
        // content goes first; on a missing path this does nothing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the function and returns what it wrote to stderr. GoogleTest allows one stderr capture
    // at a time, so the function passed in must not start its own, as the cases of the table below
    // do.
    static std::string Logged(const std::function<void()>& run) {
        ::testing::internal::CaptureStderr();
        run();
        return ::testing::internal::GetCapturedStderr();
    }
    // Makes the parent folders first, since a stream creates none. The stream is a temporary, so
    // the file is closed and complete when the statement ends.
    void Write(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path dir_;
};

// How a line must appear: whole at the start of a log line of its level, and after it either a
// reason of its own (the message's next line: the prefix, then indented) or nothing more of it.
struct Want {
    const char* name;
    // Both this and the expected line are functions of the folder, because the paths in the text
    // are known only when the loop picks the case's folder.
    std::function<std::string(const fs::path& dir)> log;   // runs the case, gives what it logged
    // The level takes five letters, so "info" and "warn" are padded: two blanks stand after them
    // and one after "error".
    std::function<std::string(const fs::path& dir)> line;  // "[Quillmoor] <level> <the line>"
    bool reason;                                          // a reason follows on its own line
};

// Looks at the first place the line occurs. A failed ASSERT leaves only this function, so the loop
// over the cases still runs the rest.
void ExpectLine(const std::string& log, const std::string& line, bool reason) {
    // The newline is part of the search, so a logged line that has more text at its end doesn't
    // match.
    const size_t at = log.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << "wanted: " << line << "\nlogged:\n" << log;
    ASSERT_TRUE(at == 0 || log[at - 1] == '\n') << log;
    // Index of the next line's first character, or log.size() when nothing follows; compare then
    // sees an empty piece and the && stops there. Counted from here, the prefix takes 12
    // characters and the level 5, so the indent starts at 17 and a reason's text at 20.
    const size_t next = at + line.size() + 1;
    // "[Quillmoor] " and the five letters of the level, then the blank and the indent.
    const bool continued = log.compare(next, 12, "[Quillmoor] ") == 0 && log.compare(next + 17, 3, "   ") == 0;
    // Either the log ends here or a new message starts. Text without the prefix counts as neither,
    // so it fails the check whether a reason is wanted or not.
    const bool another = next >= log.size() || (log.compare(next, 12, "[Quillmoor] ") == 0 && !continued);
    if (reason) {
        EXPECT_TRUE(continued) << "no reason after: " << line << "\n" << log;
        EXPECT_NE(log[next + 20], '\n') << log;
    } else {
        EXPECT_TRUE(another) << "nothing may follow: " << line << "\n" << log;
    }
}

TEST_F(QuotedLines, FailureLinesAreLoggedAsTheyStand) {
    HeadlessRun = true;
    GlRendererActive = false;   // meshes stay on the CPU
    // Builds a case's log function. The text is captured by value because the returned function
    // outlives this call, and the file is written before the capture starts, so only the reading
    // is recorded.
    const auto gameJson = [](const std::string& text) {
        return [text](const fs::path& d) {
            std::ofstream(d / "game.json") << text;
            AppOptions options;
            launcher::Game game;
            ::testing::internal::CaptureStderr();
            ReadGameJson(options, game, d);
            return ::testing::internal::GetCapturedStderr();
        };
    };
    // Here game.json lies in a subfolder, "work", and the case's folder itself goes in as the
    // third argument, so the two paths can be told apart in the result.
    const auto workingGameJson = [](const std::string& text) {
        return [text](const fs::path& d) {
            fs::create_directories(d / "work");
            std::ofstream(d / "work" / "game.json") << text;
            AppOptions options;
            ::testing::internal::CaptureStderr();
            ReadWorkingFolderGameJson(options, d / "work", d);
            return ::testing::internal::GetCapturedStderr();
        };
    };
    // The scene is built before the capture starts and destroyed after the text is taken, so the
    // log holds what LoadLevel wrote and nothing from the scene's own set-up or end.
    const auto loadLevel = [](const std::string& name) {
        return [name](const fs::path& d) {
            Scene scene;
            ::testing::internal::CaptureStderr();
            LoadLevel(scene, (d / name).string());
            return ::testing::internal::GetCapturedStderr();
        };
    };
    const std::vector<Want> cases = {
        {"game.json that doesn't parse", gameJson("{ \"title\": "),
         [](const fs::path& d) {
             return "[Quillmoor] error " + (d / "game.json").string() +
                    " is not valid JSON: the game's settings are ignored";
         },
         true},
        {"game.json that is no object", gameJson("[1, 2]"),
         [](const fs::path& d) {
             // An array is valid JSON, but the settings have to be an object, so the line is the
             // same as for text that doesn't parse.
             return "[Quillmoor] error " + (d / "game.json").string() +
                    " is not valid JSON: the game's settings are ignored";
         },
         true},
        {"game.json without a scene", gameJson("{}"),
         [](const fs::path& d) {
             // An empty object parses well, so there is no parser message to add and the line
             // stands alone.
             return "[Quillmoor] error " + (d / "game.json").string() +
                    " names no \"scene\" (the first level): the test scene instead";
         },
         false},
        {"game.json's lock_view", gameJson(R"({"scene": "a.glb", "lock_view": "third"})"),
         [](const fs::path&) {
             // This line gives the bare file name without its folder, which is why the path
             // parameter is unused.
             return std::string("[Quillmoor] error game.json: \"lock_view\" is \"first\" (or left out), not \"third\"");
         },
         false},
        {"the working folder's game.json that doesn't parse", workingGameJson("{ // no comments here\n}"),
         [](const fs::path&) { return std::string("[Quillmoor] error game.json in the working folder is not valid JSON"); },
         true},
        {"the working folder's level", workingGameJson(R"({"scene": "levels/a.glb"})"),
         [](const fs::path& d) {
             // The relative "levels/a.glb" is resolved against the folder of its game.json. No
             // such level file is made: the line comes from the path alone.
             return "[Quillmoor] info  game.json in the working folder: level " +
                    (d / "work" / "levels" / "a.glb").string() + " (a dev run: no launcher, debug tools on)";
         },
         false},
        {"a file into a missing folder",
         [](const fs::path& d) {
             ::testing::internal::CaptureStderr();
             // Nothing creates "missing", so the write has to fail.
             WriteFileAtomic(d / "missing" / "settings.json", nlohmann::json::object());
             return ::testing::internal::GetCapturedStderr();
         },
         [](const fs::path& d) { return "[Quillmoor] warn  Could not write " + (d / "missing" / "settings.json").string(); },
         true},
        {"a saves folder moved",
         [](const fs::path& d) {
             // Only the old folder is made. The new one's parent, "Quillmoor", doesn't exist yet,
             // and the move has to succeed all the same.
             fs::create_directories(d / "Kexholm" / "Game");
             ::testing::internal::CaptureStderr();
             MoveFormerUserFolder(d / "Kexholm" / "Game", d / "Quillmoor" / "Game");
             return ::testing::internal::GetCapturedStderr();
         },
         [](const fs::path& d) {
             return "[Quillmoor] info  Moved the saves from " + (d / "Kexholm" / "Game").string() + " to " +
                    (d / "Quillmoor" / "Game").string();
         },
         false},
        {"a missing level", loadLevel("none.glb"),
         [](const fs::path& d) { return "[Quillmoor] error Could not parse " + (d / "none.glb").string(); }, true},
        {"a level without its buffer",
         [&](const fs::path& d) {
             std::ofstream(d / "nobin.gltf")
                 << R"({"asset": {"version": "2.0"}, "buffers": [{"uri": "none.bin", "byteLength": 12}]})";
             // The glTF text itself parses and only its none.bin is absent, so loading gets past
             // the parse error of the case before and fails at the buffers.
             return loadLevel("nobin.gltf")(d);
         },
         [](const fs::path& d) { return "[Quillmoor] error Could not load buffers for " + (d / "nobin.gltf").string(); },
         true},
        {"a level loaded",
         [&](const fs::path& d) {
             // Copied so that the logged path lies in the case's folder like the others. The
             // counts in the expected line are those of pane.glb and change with it.
             fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "pane.glb", d / "pane.glb");
             return loadLevel("pane.glb")(d);
         },
         [](const fs::path& d) {
             return "[Quillmoor] info  Loaded " + (d / "pane.glb").string() + ": 3 meshes, 1 lights, 0 animations, 0 scripts";
         },
         false},
        {"a screenshot written",
         [](const fs::path& d) {
             ::testing::internal::CaptureStderr();
             // 4 by 2 pixels of three bytes each: 24 bytes, all of value 9.
             WriteScreenshot((d / "shot.png").string(), std::vector<uint8_t>(4 * 2 * 3, 9), 4, 2, false);
             return ::testing::internal::GetCapturedStderr();
         },
         [](const fs::path& d) { return "[Quillmoor] info  Saved screenshot " + (d / "shot.png").string(); }, false},
        {"a screenshot into a missing folder",
         [](const fs::path& d) {
             ::testing::internal::CaptureStderr();
             WriteScreenshot((d / "no" / "shot.png").string(), std::vector<uint8_t>(4 * 2 * 3, 9), 4, 2, false);
             return ::testing::internal::GetCapturedStderr();
         },
         [](const fs::path& d) { return "[Quillmoor] error Could not write " + (d / "no" / "shot.png").string(); },
         true},
    };
    for (const Want& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index as folder name, found from its address; this works only while c is a
        // reference into the vector, not a copy. Separate folders keep one case's game.json from
        // being read by another.
        const fs::path d = dir_ / std::to_string(&c - cases.data());
        fs::create_directories(d);
        // The two calls may run in either order, which is harmless because line only builds a
        // string.
        ExpectLine(c.log(d), c.line(d), c.reason);
    }
}

// The lines whose text ends in the system's message: the Part's line with it filled in.
TEST_F(QuotedLines, LinesWithTheSystemsMessageEndInIt) {
    const fs::path folder = dir_ / "settings.json";
    fs::create_directories(folder / "inside");   // a folder where the file should be
    const std::string replace = Logged([&] { WriteBytesAtomic(folder, "{}"); });
    // rfind from position 0 tests for a prefix. The system's message after the colon differs
    // between platforms, so its words aren't compared.
    EXPECT_EQ(replace.rfind("[Quillmoor] warn  Could not replace " + folder.string() + ": ", 0), 0u) << replace;
    // The first newline is also the last character, so the message stayed on one line.
    EXPECT_EQ(replace.find('\n'), replace.size() - 1) << "one line\n" << replace;

    Write(dir_ / "Kexholm" / "Game" / "saves" / "a.json", "{}");
    // A plain file stands where the new folder's parent should be, so "Quillmoor/Game" can't be
    // made and the move fails.
    Write(dir_ / "Quillmoor", "a file in the way");
    const std::string move = Logged([&] { MoveFormerUserFolder(dir_ / "Kexholm" / "Game", dir_ / "Quillmoor" / "Game"); });
    EXPECT_EQ(move.rfind("[Quillmoor] warn  Could not move " + (dir_ / "Kexholm" / "Game").string() + " to " +
                             (dir_ / "Quillmoor" / "Game").string() + ": ",
                         0),
              0u)
        << move;
}

} // namespace
} // namespace kx
