/*
 * Checks where the viewer's pictures go: which folder is picked, how a file is named, and which
 * frame of a screenshot run is written. The folder tests change the process's environment
 * variables and put them back afterwards, while the naming and frame tests depend on their
 * arguments alone. FrameCapturePath and CountScreenshotFrame belong together and are called in
 * that order once per frame, sharing the count of frames drawn.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "viewer/ViewerPictures.h"

namespace kx {
namespace {
namespace fs = std::filesystem;

// Sets the variables for one test and puts back what was there.
class PicturesFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The "\x01" marks a variable that wasn't set, to tell it from one set to nothing;
        // TearDown then unsets it instead of giving it a value.
        for (const char* name : kNames) saved.push_back(std::getenv(name) ? std::getenv(name) : "\x01");
        home = fs::temp_directory_path() / ("kx_pictures_" + std::to_string(::getpid()));
        fs::create_directories(home / ".config");
        ::unsetenv("XDG_PICTURES_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        for (size_t i = 0; i < 3; ++i)
            saved[i] == "\x01" ? ::unsetenv(kNames[i]) : ::setenv(kNames[i], saved[i].c_str(), 1);
        fs::remove_all(home);
    }
    static constexpr const char* kNames[3] = {"XDG_PICTURES_DIR", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::string> saved;
    fs::path home;
};

TEST_F(PicturesFolderTest, TheEnvironmentThenTheDesktopsListThenHomePictures) {
    EXPECT_EQ(PicturesFolder(), home / "Pictures");
    // The sources are added from the weakest to the strongest, so each check proves that the new
    // one wins over those already there. The temporary stream closes at the end of the statement,
    // so the list is on disk before it is read.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# made by hand\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                          "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(PicturesFolder(), fs::path(home.string() + "/Bilder"));
    ::setenv("XDG_PICTURES_DIR", "/shots", 1);
    EXPECT_EQ(PicturesFolder(), fs::path("/shots"));
}

TEST(PictureFileName, NamesTheModelAndTheLocalTime) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    // Lets mktime work out daylight saving itself. The time is made from local parts and named in
    // local time, so the expected name holds in any time zone.
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    EXPECT_EQ(PictureFileName("/p/Quillmoor", "hero", when), fs::path("/p/Quillmoor/hero_20260304_050607.png"));
    EXPECT_EQ(PictureFileName("/p", "", when), fs::path("/p/model_20260304_050607.png"));
}

// A --screenshot run frame by frame: which frame writes the --screenshot picture and which one
// ends the run, for --frames 0, 1 and 3; a picture asked for (F12) goes to its own path.
TEST(ModelViewerFrames, TheScreenshotIsTheFramesCountsFrameAndEndsTheRun) {
    struct Case { int frames; std::vector<std::string> captures; };
    const Case cases[] = {
        {0, {"v.png"}},
        {1, {"v.png"}},
        {3, {"", "", "v.png"}},
        {-2, {"v.png"}},
    };
    for (const Case& c : cases) {
        int frames_drawn = 0;
        std::vector<std::string> captures;
        // The limit of 10 makes a run that never ends fail the comparison instead of hanging.
        // Counts of 0 and -2 act like 1: the first frame is written and ends the run.
        for (bool ended = false; !ended && captures.size() < 10;) {
            captures.push_back(FrameCapturePath("", "v.png", frames_drawn, c.frames));
            ended = CountScreenshotFrame(frames_drawn, c.frames);
        }
        EXPECT_EQ(captures, c.captures) << "--frames " << c.frames;
    }
    EXPECT_EQ(FrameCapturePath("/p/hero_1.png", "v.png", 0, 3), "/p/hero_1.png");
    EXPECT_EQ(FrameCapturePath("/p/hero_1.png", "", 5, 3), "/p/hero_1.png") << "not a --screenshot run";
    EXPECT_EQ(FrameCapturePath("", "", 0, 0), "");
}

}  // namespace
}  // namespace kx
