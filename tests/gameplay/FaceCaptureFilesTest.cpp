// Face-capture take files: the CSV and JSON readers, the finishing of a take and the per-level
// cache.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "gameplay/FaceCapture.h"

using namespace kx;

namespace {

// Indices into a frame's weights, the same for both file formats.
constexpr int kBlinkLeft = 0, kJawOpen = 17, kSmileLeft = 23;

// Reads the text and checks that the outcome is the expected one. It uses EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value; after a failure the caller still
// gets the take as it was left.
FaceCapture Csv(const std::string& text, bool ok = true) {
    FaceCapture take;
    std::string error;
    EXPECT_EQ(FaceCapture::ReadCsv(text, take, &error), ok) << error;
    return take;
}

FaceCapture Json(const std::string& text, bool ok = true) {
    FaceCapture take;
    std::string error;
    EXPECT_EQ(FaceCapture::ReadJson(text, take, &error), ok) << error;
    return take;
}

// Rows of four-part timecodes whose frame numbers run 0..last.
std::string TimecodedCsv(int last) {
    // Every row lies in the same second of the tenth hour, so the frame number alone sets the rows
    // apart.
    std::string text = "Timecode,JawOpen\n";
    for (int f = 0; f <= last; ++f) text += "10:00:01:" + std::to_string(f) + ",0.5\n";
    return text;
}

TEST(FaceCaptureCsv, ReadsARecordersFileWithItsHeadAndEyes) {
    // Has a byte order mark, CRLF line ends and an empty line before the rows. None of them may
    // hide the first column or count as a row.
    const std::string text =
        "\xEF\xBB\xBFTimecode,BlendShapeCount,EyeBlinkLeft,JawOpen,HeadYaw,HeadPitch,HeadRoll,LeftEyeYaw,"
        "LeftEyePitch,LeftEyeRoll,RightEyeYaw,RightEyePitch,RightEyeRoll\r\n"
        "\r\n"
        "00:00:00:00.000,52,0.25,0.5,0.1,0.2,0.3,0.4,0.5,9,0.6,0.7,9\r\n"
        "00:00:00:01.000,52,0.5,1.0,0.1,0.2,0.3,0.4,0.5,9,0.6,0.7,9\r\n";
    const FaceCapture take = Csv(text);
    ASSERT_EQ(take.frames.size(), 2u);
    EXPECT_FLOAT_EQ(take.frames[1][kBlinkLeft], 0.5f);
    EXPECT_FLOAT_EQ(take.frames[1][kJawOpen], 1.0f);
    ASSERT_EQ(take.head.size(), 2u);
    // A head entry is yaw, pitch, roll in the order of the columns.
    EXPECT_FLOAT_EQ(take.head[0][2], 0.3f);
    ASSERT_EQ(take.eyes.size(), 2u);
    // An eye entry is left yaw, left pitch, right yaw, right pitch. The roll columns, filled with
    // 9, are left out, so index 3 is the right pitch, 0.7.
    EXPECT_FLOAT_EQ(take.eyes[0][3], 0.7f);
    // The count column and the eye rolls aren't weights, yet they are known names and mustn't be
    // reported.
    EXPECT_TRUE(take.unknown.empty()) << take.unknown.front();
    EXPECT_EQ(take.source, "csv");
    // The largest frame number here is 1, which is read as 24 frames a second and not as 2.
    EXPECT_NEAR(take.times[1], 1.0f / 24.0f, 1e-6f);
}

TEST(FaceCaptureCsv, TheRateFollowsTheLargestFrameNumber) {
    const struct {
        int last;
        float rate;
    } cases[] = {{29, 30.0f}, {59, 60.0f}, {23, 24.0f}, {130, 131.0f}};
    for (const auto& c : cases) {
        const FaceCapture take = Csv(TimecodedCsv(c.last));
        // Ten hours is 36000 s, where neighbouring floats lie about 0.004 s apart. The start must
        // therefore be subtracted before the times are rounded to float, or the length below would
        // miss its 1e-5.
        EXPECT_NEAR(take.rate, c.rate, 1e-3f) << c.last << " (timecodes ten hours into the day stay exact)";
        EXPECT_NEAR(take.length, static_cast<float>(c.last) / c.rate, 1e-5f) << c.last;
    }
}

TEST(FaceCaptureCsv, TimeCellsOfOneOrThreePartsAndNoTimeColumn) {
    const FaceCapture hms = Csv("Time,JawOpen\n00:00:00,0\n00:00:00.5,1\n00:00:01,0\n");
    EXPECT_NEAR(hms.length, 1.0f, 1e-6f);
    // Three rows over one second make two steps, so the rate is 2.
    EXPECT_NEAR(hms.rate, 2.0f, 1e-6f) << "three-part cells derive the rate from the times";
    // The header is matched without regard to case or underscores, so "t_ime" is the time column.
    const FaceCapture seconds = Csv("t_ime,jawOpen\n5.0,0\n5.5,1\n");
    EXPECT_NEAR(seconds.times[1], 0.5f, 1e-6f) << "times are shifted to start at 0";
    const FaceCapture none = Csv("jawOpen\n0\n0.5\n1\n");
    ASSERT_EQ(none.times.size(), 3u);
    // Without times a row's time is its index over 60 frames a second.
    EXPECT_NEAR(none.times[2], 2.0f / 60.0f, 1e-6f);
    const FaceCapture infinite = Csv("Time,jawOpen\ninf,0\n");
    EXPECT_EQ(infinite.length, 0.0f) << "an infinite time is no time";
    const FaceCapture huge = Json(R"({"fps": 10, "frames": [{"t": 0}, {"t": 1e39}]})");
    // 1e39 can't be held in a float, so the frame times are dropped and the second frame falls at
    // 1 / fps = 0.1 s.
    EXPECT_NEAR(huge.length, 0.1f, 1e-6f) << "a time past a float's range is no time";
    const FaceCapture twoParts = Csv("Time,jawOpen\n1:2,0\n1:3,1\n");
    EXPECT_NEAR(twoParts.times[1], 1.0f / 60.0f, 1e-6f) << "a two-part cell is invalid";
}

TEST(FaceCaptureCsv, RowsFieldsAndHeaderNames) {
    // Five columns, as the quoted one holds a comma. The first row's single field is under half of
    // them; the second row's two extra fields are ignored; the last row ends in an empty field and
    // is still kept.
    const FaceCapture take = Csv("jawOpen,mouthSmile,Foo,\"eyeBlink,Left\",mouthSmileLeft\n"
                                 "0.5\n"                    // fewer than half the fields: skipped
                                 "0.25,1,1,1,0.75,0.9,0.9\n"  // more fields than the header
                                 "\"0.5\",0,0,0,\n");
    ASSERT_EQ(take.frames.size(), 2u);
    EXPECT_FLOAT_EQ(take.frames[0][kJawOpen], 0.25f);
    EXPECT_FLOAT_EQ(take.frames[0][kSmileLeft], 0.75f);
    EXPECT_FLOAT_EQ(take.frames[1][kJawOpen], 0.5f) << "quotes are removed";
    EXPECT_FLOAT_EQ(take.frames[0][kBlinkLeft], 1.0f) << "a quoted comma stays in its field";
    // "mouthSmile" is unknown because the ARKit set has only a left and a right smile. Unknown
    // names keep the header's order.
    EXPECT_EQ(take.unknown, (std::vector<std::string>{"mouthSmile", "Foo"}));
}

TEST(FaceCaptureCsv, WeightsAreMadeFiniteAndClamped) {
    // The nan needs its own test: every comparison with it is false, so a plain clamp would let it
    // through.
    const FaceCapture take = Csv("jawOpen,eyeBlinkLeft,mouthSmileLeft\n1.7,-0.2,nan\n");
    EXPECT_EQ(take.frames[0][kJawOpen], 1.0f);
    EXPECT_EQ(take.frames[0][kBlinkLeft], 0.0f);
    EXPECT_EQ(take.frames[0][kSmileLeft], 0.0f);
}

TEST(FaceCaptureCsv, FailuresSayWhy) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {{"", "no header line"},
                 {" \r\n\n", "no header line"},
                 {"Timecode,Foo\n1,2\n", "no ARKit blendshape columns in the header"},
                 {"jawOpen,mouthClose,cheekPuff\n", "no frames"}};
    for (const auto& c : cases) {
        FaceCapture take;
        std::string error;
        EXPECT_FALSE(FaceCapture::ReadCsv(c.text, take, &error));
        EXPECT_EQ(error, c.message);
    }
}

TEST(FaceCaptureJson, ObjectAndArrayFormsTheirRateNamesAndWeights) {
    // When both are given, "fps" wins over "rate".
    const FaceCapture rates = Json(R"({"fps": 30, "rate": 24, "frames": [{"jawOpen": 1}]})");
    EXPECT_EQ(rates.rate, 30.0f);
    const FaceCapture sources =
        Json(R"([{"blendShapes": {"jawOpen": 0.1}, "weights": {"jawOpen": 0.7, "zeta": 1, "alpha": 2, "zeta2": 0}}])");
    EXPECT_FLOAT_EQ(sources.frames[0][kJawOpen], 0.7f);
    // Unknown names come out sorted here, not in the order of the text, and are listed even when
    // their weight is 0.
    EXPECT_EQ(sources.unknown, (std::vector<std::string>{"alpha", "zeta", "zeta2"}));
    // The names give the meaning of each position in the number lists. The 3 isn't a string: it
    // names nothing and isn't reported as unknown.
    const FaceCapture named = Json(R"({"names": ["jawOpen", "Mystery", 3], "times": [0, 0.5],
                                      "frames": [[0.5, 1, 1], [1, 1, 1]]})");
    EXPECT_FLOAT_EQ(named.frames[0][kJawOpen], 0.5f);
    EXPECT_EQ(named.unknown, std::vector<std::string>{"Mystery"});
    EXPECT_NEAR(named.length, 0.5f, 1e-6f);
    EXPECT_EQ(named.source, "json");
}

TEST(FaceCaptureJson, FrameTimesAndHeads) {
    const FaceCapture timed = Json(R"([{"jawOpen": 0, "time": 2, "head": {"yaw": 0.3}},
                                      {"jawOpen": 1, "time": 3, "head": [0.1, 0.2, 0.3, 9]}])");
    // Times of 2 and 3 s are shifted to 0 and 1.
    EXPECT_NEAR(timed.times[1], 1.0f, 1e-6f);
    ASSERT_EQ(timed.head.size(), 2u);
    EXPECT_FLOAT_EQ(timed.head[0][0], 0.3f);
    // A head may be an object or a list, and whatever follows the third number of a list is
    // ignored.
    EXPECT_FLOAT_EQ(timed.head[1][2], 0.3f);
    const FaceCapture twice = Json(R"({"fps": 10, "frames": [{"time": 0, "t": 0}, {"time": 1, "t": 1}]})");
    EXPECT_NEAR(twice.times[1], 0.1f, 1e-6f) << "two times a frame: the counts differ, index / rate";
    const FaceCapture equal = Json(R"({"fps": 10, "frames": [{"t": 1}, {"t": 1}, {"t": 2}]})");
    // The times 1, 1, 2 don't rise at every step, so they are all replaced by index / rate: 2 / 10
    // = 0.2.
    EXPECT_NEAR(equal.times[2], 0.2f, 1e-6f);
    EXPECT_TRUE(equal.head.empty());
}

TEST(FaceCaptureJson, FailuresSayWhyAndTypeErrorsThrow) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {{"{nope", "not JSON"},
                 {R"({"frames": 3})", "no \"frames\""},
                 {"42", "no \"frames\""},
                 {R"([[0.1, 0.2]])", "frames are lists of numbers but there are no \"names\""},
                 {R"({"names": [], "frames": [[1]]})", "frames are lists of numbers but there are no \"names\""},
                 {R"([null, "x", 3])", "no frames"}};
    // An empty list of names counts as none, and entries that are neither objects nor lists are
    // skipped, which leaves [null, "x", 3] without frames.
    for (const auto& c : cases) {
        FaceCapture take;
        std::string error;
        EXPECT_FALSE(FaceCapture::ReadJson(c.text, take, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
    FaceCapture take;
    // A value of the wrong type isn't reported through `error` but thrown, so a direct caller of
    // ReadJson has to be ready for both.
    EXPECT_THROW(FaceCapture::ReadJson(R"({"fps": "x", "frames": []})", take, nullptr), std::exception);
    EXPECT_THROW(FaceCapture::ReadJson(R"([{"head": {"yaw": "left"}}])", take, nullptr), std::exception);
}

class FaceCaptureFiles : public testing::Test {
protected:
    // A folder of each test's own: the suite runs these tests side by side, and one's TearDown
    // would empty a shared folder under another's files.
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                ("kx_face_capture_files_" +
                                 std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned. Binary mode keeps the line ends as given.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
};

TEST_F(FaceCaptureFiles, TheExtensionDecidesFirstThenTheFirstByte) {
    FaceCapture take;
    std::string error;
    // The extension is matched without regard to case and settles the format, so CSV text under it
    // fails as JSON.
    EXPECT_FALSE(LoadFaceCapture(Write("take.JSON", "jawOpen\n1\n"), take, &error));
    EXPECT_EQ(error, "not JSON");
    // .txt says nothing about the format, so the first byte that isn't white space decides: "["
    // means JSON.
    EXPECT_TRUE(LoadFaceCapture(Write("take.txt", " \n[{\"jawOpen\": 1}]"), take, &error)) << error;
    EXPECT_EQ(take.source, "json");
    EXPECT_TRUE(LoadFaceCapture(Write(".json", "jawOpen\n1\n"), take, &error)) << error;
    EXPECT_EQ(take.source, "csv") << "a name that only starts with a dot has no extension";
    const std::string missing = (dir / "missing.csv").string();
    EXPECT_FALSE(LoadFaceCapture(missing, take, &error));
    EXPECT_EQ(error, "can't read " + missing);
}

TEST_F(FaceCaptureFiles, OversizedFilesAndTakesAreRefused) {
    const std::string big = Write("big.csv", "jawOpen\n1\n");
    // Grows the valid file to one byte over the limit, so that its size is the sole reason to
    // refuse it.
    std::filesystem::resize_file(big, kMaxFaceCaptureBytes + 1);
    FaceCapture take;
    std::string error;
    EXPECT_FALSE(LoadFaceCapture(big, take, &error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;
    std::string frames = "[";
    // `<=` makes one frame more than the limit. The frames are empty objects, to keep the text
    // short.
    for (std::size_t i = 0; i <= kMaxFaceCaptureFrames; ++i) frames += i ? ",{}" : "{}";
    EXPECT_FALSE(FaceCapture::ReadJson(frames + "]", take, &error));
    EXPECT_EQ(error, "too many frames");
    std::string rows = "jawOpen\n";
    for (std::size_t i = 0; i <= kMaxFaceCaptureFrames; ++i) rows += "0\n";
    EXPECT_FALSE(FaceCapture::ReadCsv(rows, take, &error));
    EXPECT_EQ(error, "too many frames");
}

TEST_F(FaceCaptureFiles, TheCacheReadsAPathOnceAndForgetsFailures) {
    FaceCaptureState state;
    const std::string path = Write("a.csv", "jawOpen\n1\n");
    const auto first = GetFaceCapture(state, path, nullptr);
    std::filesystem::remove(path);
    // The file is gone by now, so the same pointer can come only from the cache in `state`. A file
    // changed on disk isn't read again either.
    EXPECT_EQ(GetFaceCapture(state, path, nullptr), first);
    const std::string later = (dir / "later.csv").string();
    std::string error;
    EXPECT_EQ(GetFaceCapture(state, later, &error), nullptr);
    Write("later.csv", "jawOpen\n0.5\n");
    // The earlier failure on this path left nothing behind, so the file is found as soon as it
    // exists.
    EXPECT_NE(GetFaceCapture(state, later, &error), nullptr);
}

} // namespace
