// Lip-sync tracks from text, from ".lip.json" files and from sound, and their sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../audio/WavFile.h"
#include "gameplay/LipSync.h"

namespace fs = std::filesystem;
using namespace kx;

namespace {

// Gives one test its own folder, named after the random seed and the running test, so tests with
// different names do not share files. The name comes from current_test_info(), which is null
// outside a running test, so make it inside a test body. The constructor first removes what an
// earlier run left under that name.
struct TempFolder {
    fs::path dir;
    TempFolder() {
        dir = fs::temp_directory_path() /
              ("kx_lipsync_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempFolder() { fs::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the path is returned. Binary mode keeps the byte count exact, which the file size
        // test relies on.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
};

// The frame index at which each viseme run starts, with its viseme.
std::vector<std::pair<int, std::string>> Runs(const LipSyncTrack& track) {
    std::vector<std::pair<int, std::string>> runs;
    // Frame 0 opens the first run and an empty track gives no runs. Neighbouring units with the
    // same viseme merge, as the two l of "hello" do.
    for (std::size_t i = 0; i < track.frames.size(); ++i)
        if (i == 0 || track.frames[i].viseme != track.frames[i - 1].viseme)
            runs.emplace_back(static_cast<int>(i), VisemeName(track.frames[i].viseme));
    return runs;
}

} // namespace

TEST(LipSyncText, HelloIsTimedByItsLettersAndRaisedToTheShortestLength) {
    // A duration of 0 asks for the text's own length: weights 0.7 + 1 + 0.7 + 0.7 + 1 = 4.1, times
    // 0.075 s, is 0.3075 s, which is raised to 0.4 s. The units are not stretched to fill it: o
    // ends in frame floor(15.375) = 15 and frames 16 to 20 stay at rest.
    const LipSyncTrack t = LipSyncFromText("hello", 0.0f);
    EXPECT_EQ(t.source, "text");
    EXPECT_FLOAT_EQ(t.length, 0.4f);
    // 0.4 s at 50 frames a second is 20 steps, plus one frame for the end point.
    ASSERT_EQ(t.frames.size(), 21u);
    // h S 0..0.0525, e E 0.0525..0.1275, l S ..0.18, l S ..0.2325, o O ..0.3075: frame ends at
    // floor(50 t), each unit's last frame overwritten by the next one's first.
    const std::vector<std::pair<int, std::string>> expected = {{0, "S"}, {2, "E"}, {6, "S"}, {11, "O"}, {16, "rest"}};
    EXPECT_EQ(Runs(t), expected);
    EXPECT_FLOAT_EQ(t.frames[11].strength, 1.0f);   // a vowel
    EXPECT_FLOAT_EQ(t.frames[0].strength, 0.8f);    // a consonant
    EXPECT_FLOAT_EQ(t.frames[0].loud, 0.45f);
    // A vowel's loudness may vary between 0.6 and 0.8, so the opening below is checked against the
    // loudness found and not against a fixed number.
    EXPECT_GE(t.frames[11].loud, 0.8f * 0.75f);
    EXPECT_LE(t.frames[11].loud, 0.8f);
    EXPECT_NEAR(t.frames[11].open, 0.9f * 0.7f * (t.frames[11].loud / 0.8f), 1e-6f);
}

TEST(LipSyncText, LetterPairsAreOneUnitOfThreeQuartersTheirWeight) {
    struct Case {
        const char* text;
        std::vector<std::pair<int, std::string>> runs;
    };
    // "the sheep": th S (1.4 x 0.75 x 0.075 = 0.07875 s), e E, a space, sh U, ee E, p MBP.
    // "photo": ph FV (0.07875 s), o O, t S, o O.
    const Case cases[] = {
        {"the sheep", {{0, "S"}, {3, "E"}, {8, "rest"}, {9, "U"}, {13, "E"}, {19, "MBP"}, {22, "rest"}}},
        {"photo", {{0, "FV"}, {3, "O"}, {7, "S"}, {10, "O"}, {15, "rest"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // In "the sheep" the first e ends at 0.15375 s, in frame 7. The space does not overwrite
        // that frame as a sounding unit would, so rest starts at 8. The space ends at 0.195 s, so
        // sh starts in frame 9.
        EXPECT_EQ(Runs(LipSyncFromText(c.text, 0.0f)), c.runs);
    }
}

// The time scale is the wanted duration over the text's length after it was raised to the minimum.
// "hi" alone is 0.1275 s, raised to 0.4 s, so 2 s gives 2 / 0.4 = 5 and the mouth rests from frame
// 32 on.
TEST(LipSyncText, LengthsAndTimeScale) {
    struct Case {
        const char* text;
        float duration;
        float length;
        std::size_t frames;
    };
    const Case cases[] = {
        {"", 0.0f, 0.4f, 21},
        {"hi", 2.0f, 2.0f, 101},
        {"\xC3\xA9", 0.0f, 0.4f, 21},   // one non-ASCII character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LipSyncTrack t = LipSyncFromText(c.text, c.duration);
        EXPECT_FLOAT_EQ(t.length, c.length);
        EXPECT_EQ(t.frames.size(), c.frames);
    }
    EXPECT_EQ(Runs(LipSyncFromText("", 0.0f)), (std::vector<std::pair<int, std::string>>{{0, "rest"}}));
    // hi at 2 s: scale 5; h lasts 0.2625 s (frames 0..13), i 0.375 s (13..31).
    EXPECT_EQ(Runs(LipSyncFromText("hi", 2.0f)),
              (std::vector<std::pair<int, std::string>>{{0, "S"}, {13, "E"}, {32, "rest"}}));
    // é: one E unit of 0.075 s, its continuation byte skipped.
    EXPECT_EQ(Runs(LipSyncFromText("\xC3\xA9", 0.0f)),
              (std::vector<std::pair<int, std::string>>{{0, "E"}, {4, "rest"}}));
}

// The bound keeps the frame count finite: 1e30 s times 50 would not fit an integer. Infinity is
// cut to the same limit, while NaN counts as no duration given and yields the text's own length,
// here the 0.4 s minimum.
TEST(LipSyncText, DurationsFromScriptsAreBounded) {
    const LipSyncTrack huge = LipSyncFromText("hi", 1e30f);
    EXPECT_FLOAT_EQ(huge.length, kLongestTextLine);
    EXPECT_EQ(huge.frames.size(), static_cast<std::size_t>(kLongestTextLine * 50.0f) + 1);
    EXPECT_FLOAT_EQ(LipSyncFromText("hi", std::numeric_limits<float>::infinity()).length, kLongestTextLine);
    EXPECT_FLOAT_EQ(LipSyncFromText("hi", std::numeric_limits<float>::quiet_NaN()).length, 0.4f);
}

TEST(LipSyncText, DurationsAndWeights) {
    EXPECT_FLOAT_EQ(TextDuration("Hi."), 0.075f * (0.7f + 1.0f + 4.0f));
    EXPECT_FLOAT_EQ(TextDuration(""), 0.4f);
    // TextDuration weighs letters one by one, without the discount for pairs: 4.1 for "Hello",
    // 0.55 for the space, 1.4 for t and h, 2.7 for "ere" make 8.75, times 0.075 s. With th as one
    // unit the sum would be 8.4.
    EXPECT_FLOAT_EQ(TextDuration("Hello there"), 0.65625f);
    // The byte 0xC3 weighs nothing here, although LipSyncFromText gives the character it begins a
    // unit of 0.075 s. Capital Y weighs as much as a vowel.
    const std::pair<unsigned char, float> weights[] = {{',', 2.6f}, {'?', 4.0f}, {'\n', 0.55f}, {'-', 1.2f},
                                                       {0xC3, 0.0f}, {'#', 0.3f}, {'Y', 1.0f},  {'7', 0.7f}};
    // The cast prints the byte's number in a failure message instead of a raw character.
    for (const auto& [b, w] : weights) EXPECT_FLOAT_EQ(CharacterWeight(b), w) << int(b);
}

TEST(LipSyncNames, IndicesIgnoreCaseAndUnknownNamesAreRest) {
    EXPECT_EQ(VisemeIndex("aa"), 4);
    EXPECT_EQ(VisemeIndex("mbp"), 1);
    EXPECT_EQ(VisemeIndex("REST"), 0);
    // An unknown name gives -1 and not the index of rest, so a caller can tell the two apart.
    // VisemeName turns -1, like other indices outside 0 to 7, into "rest".
    EXPECT_EQ(VisemeIndex("ah"), -1);
    EXPECT_STREQ(VisemeName(7), "U");
    EXPECT_STREQ(VisemeName(8), "rest");
    EXPECT_STREQ(VisemeName(-1), "rest");
}

TEST(LipSyncSample, NearbyFramesGiveTheStrongestOccurrenceAndRestMakesUpTheRest) {
    LipSyncTrack t;
    t.rate = 50.0f;
    t.length = 0.2f;
    t.frames.resize(10);
    // The values are viseme, strength, open and loud, in that order.
    t.frames[4] = {4, 1.0f, 1.0f, 0.8f};
    t.frames[5] = {4, 0.5f, 0.6f, 0.4f};
    const VisemeSample at = SampleLipSync(t, 4.0f / 50.0f);
    EXPECT_FLOAT_EQ(at.weights[4], 1.0f);
    EXPECT_FLOAT_EQ(at.weights[0], 0.0f);
    EXPECT_FLOAT_EQ(at.open, 1.0f);
    // Half-way between frames 4 and 5; frame 2 lies 2.5 frames away: 1 - 2.5 / 4 of its strength.
    t.frames[2] = {1, 1.0f, 0.0f, 0.0f};
    // Open and loud are interpolated between the two frames: (1 + 0.6) / 2 = 0.8 and (0.8 + 0.4) /
    // 2 = 0.6.
    const VisemeSample between = SampleLipSync(t, 4.5f / 50.0f);
    EXPECT_NEAR(between.open, 0.8f, 1e-6f);
    EXPECT_NEAR(between.loud, 0.6f, 1e-6f);
    // Frame 4 gives aa 1 - 0.5 / 4 = 0.875 and frame 5 gives 0.5 * 0.875 = 0.4375; the larger one
    // counts, not their sum. Together with mbp the weights reach 1.25, more than 1, so they are
    // divided by that total (0.7 and 0.3) and nothing is left for rest.
    const float aa = 0.875f, mbp = 0.375f;
    EXPECT_NEAR(between.weights[4], aa / (aa + mbp), 1e-6f);
    EXPECT_NEAR(between.weights[1], mbp / (aa + mbp), 1e-6f);
    EXPECT_FLOAT_EQ(between.weights[0], 0.0f);
    // Far from every viseme frame: all rest.
    EXPECT_FLOAT_EQ(SampleLipSync(t, 9.0f / 50.0f).weights[0], 1.0f);
}

TEST(LipSyncSample, SamplesUpToATenthPastTheEnd) {
    LipSyncTrack t = LipSyncFromText("aaaa", 0.0f);
    t.frames.back() = {4, 1.0f, 1.0f, 1.0f};
    // The sum accepts either rest or aa: what matters is that a sample at this time still carries
    // full weight.
    EXPECT_GT(SampleLipSync(t, t.length + 0.1f).weights[0] + SampleLipSync(t, t.length + 0.1f).weights[4], 0.99f);
    // Outside the track's time every weight is zero, even that of rest, which differs from a
    // closed mouth inside the track. A negative time and an empty track also give rest no weight.
    const VisemeSample later = SampleLipSync(t, t.length + 0.11f);
    for (float w : later.weights) EXPECT_EQ(w, 0.0f);
    EXPECT_EQ(SampleLipSync(t, -0.01f).weights[0], 0.0f);
    EXPECT_EQ(SampleLipSync(LipSyncTrack{}, 0.0f).weights[0], 0.0f);
}

TEST(LipSyncFile, RemapsVisemesAndFillsDefaults) {
    LipSyncTrack t;
    ASSERT_TRUE(ParseLipSyncJson(R"({"visemes": ["rest", "aa"], "frames": [[1], [0, 0.5], null, {}, [true, false]]})",
                                 "x.lip.json", t));
    EXPECT_EQ(t.source, "file");
    ASSERT_EQ(t.frames.size(), 5u);
    // The number indexes the file's own "visemes" list: 1 is "aa" there, which is index 4 in the
    // built-in order. Left-out open and loud values depend on the viseme: 1 for this aa, 0 for the
    // rest frame after it.
    EXPECT_EQ(t.frames[0].viseme, 4);
    EXPECT_FLOAT_EQ(t.frames[0].strength, 1.0f);
    EXPECT_FLOAT_EQ(t.frames[0].open, 1.0f);
    EXPECT_FLOAT_EQ(t.frames[0].loud, 1.0f);
    EXPECT_EQ(t.frames[1].viseme, 0);
    EXPECT_FLOAT_EQ(t.frames[1].strength, 0.5f);
    EXPECT_FLOAT_EQ(t.frames[1].open, 0.0f);
    EXPECT_FLOAT_EQ(t.frames[1].loud, 0.0f);
    EXPECT_EQ(t.frames[2].viseme, 0);          // null: an empty frame
    EXPECT_EQ(t.frames[4].viseme, 4);          // true is 1, remapped
    EXPECT_FLOAT_EQ(t.frames[4].strength, 0.0f);
    // Without "length" the track lasts its frame count over the rate, here the default of 50. No
    // end frame is added, unlike in tracks made from text.
    EXPECT_FLOAT_EQ(t.length, 5.0f / 50.0f);
}

TEST(LipSyncFile, LengthRateAndRefusals) {
    std::string frames;
    for (int i = 0; i < 100; ++i) frames += (i ? ",[4]" : "[4]");
    LipSyncTrack t;
    ASSERT_TRUE(ParseLipSyncJson("{\"rate\": 25, \"frames\": [" + frames + "]}", "x", t));
    EXPECT_FLOAT_EQ(t.length, 4.0f);
    // A given length wins over the frame count, which would make 2 / 25 = 0.08 s. Without a
    // "visemes" list the numbers are built-in indices, held to 0..7.
    ASSERT_TRUE(ParseLipSyncJson("{\"rate\": 25, \"length\": 1.5, \"frames\": [[9], [-3]]}", "x", t));
    EXPECT_FLOAT_EQ(t.length, 1.5f);
    EXPECT_EQ(t.frames[0].viseme, 7);   // clamped
    EXPECT_EQ(t.frames[1].viseme, 0);
    // An empty object or null passes as a whole frame, but an object with members, or a null
    // inside a frame's array, refuses the entire file.
    const char* refused[] = {
        R"({"rate": 0, "frames": [[1]]})", R"({"frames": []})", "not json", "[1, 2]",
        R"({"rate": "fast", "frames": [[1]]})", R"({"visemes": [3], "frames": [[1]]})",
        R"({"frames": [7]})", R"({"frames": [["aa"]]})", R"({"frames": [{"v": 1}]})", R"({"frames": [[1, null]]})",
    };
    for (const char* text : refused) {
        LipSyncTrack out;
        // The marker shows that a refused text leaves the caller's track alone, even when the
        // error comes after some valid fields.
        out.source = "untouched";
        EXPECT_FALSE(ParseLipSyncJson(text, "x", out)) << text;
        EXPECT_EQ(out.source, "untouched") << text;
    }
}

TEST(LipSyncFile, TooLargeFilesAreRefused) {
    TempFolder tmp;
    // One byte over the limit.
    const std::string big = tmp.Write("big.lip.json", std::string(kLipSyncFileBytes + 1, ' '));
    LipSyncTrack t;
    EXPECT_FALSE(ReadLipSyncJson(big, t));
    EXPECT_FALSE(ReadLipSyncJson((tmp.dir / "missing.lip.json").string(), t));
}

TEST(LipSyncCache, OneTrackAPathEvenWhenAFileAppearsLater) {
    TempFolder tmp;
    const std::string sound = (tmp.dir / "line.wav").string();
    wavfile::WriteWav(sound, 16000, 1, 8000, [](std::uint32_t f, std::uint16_t) {
        return 0.5f * std::sin(2.0f * 3.14159265f * 300.0f * static_cast<float>(f) / 16000.0f);
    });
    const LipSyncTrack* first = LoadLipSync(sound);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->source, "audio");
    // The track file's name is the sound's full name, extension included, with ".lip.json" added.
    tmp.Write("line.wav.lip.json", R"({"frames": [[4]]})");
    // Comparing pointers proves that the cached track itself came back and not an equal one read
    // anew.
    EXPECT_EQ(LoadLipSync(sound), first);
    EXPECT_EQ(first->source, "audio");
    // Another path with its file in place reads the file; a zero rate there falls back to the sound.
    const std::string second = (tmp.dir / "other.wav").string();
    fs::copy_file(sound, second);
    tmp.Write("other.wav.lip.json", R"({"frames": [[4]]})");
    EXPECT_EQ(LoadLipSync(second)->source, "file");
    const std::string third = (tmp.dir / "third.wav").string();
    fs::copy_file(sound, third);
    tmp.Write("third.wav.lip.json", R"({"rate": 0, "frames": [[4]]})");
    EXPECT_EQ(LoadLipSync(third)->source, "audio");
    // A missing sound is cached as an empty track with no source.
    const LipSyncTrack* missing = LoadLipSync((tmp.dir / "nothing.wav").string());
    // The pointer is not null even for a missing sound, so the empty frames are what tells a
    // caller that there is nothing to play.
    EXPECT_TRUE(missing->frames.empty());
    EXPECT_EQ(missing->source, "");
    EXPECT_EQ(LoadLipSync((tmp.dir / "nothing.wav").string()), missing);
}

// ---- the sound analysis

namespace {

std::vector<float> Sine(float hz, float seconds, float amplitude = 0.5f) {
    std::vector<float> x(static_cast<std::size_t>(seconds * 16000.0f));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 16000.0f);
    return x;
}

// The share of frames (past the first, where the filters settle) that are `viseme`.
float ShareOf(const LipSyncTrack& t, int viseme) {
    int n = 0;
    // The track needs more than two frames: with exactly two the share is 0 / 0, and with fewer
    // the unsigned subtraction below wraps around.
    for (std::size_t i = 2; i < t.frames.size(); ++i) n += t.frames[i].viseme == viseme;
    return static_cast<float>(n) / static_cast<float>(t.frames.size() - 2);
}

// Windows of 320 samples of a 1 kHz-free low tone at the given loudness each.
std::vector<float> LoudnessPattern(const std::vector<float>& levels) {
    // 320 samples are one 20 ms frame at 16 kHz. Each sample has the magnitude level / 2 with
    // alternating sign, so a window's RMS is exactly half its level and the ratios between windows
    // are those of the levels.
    std::vector<float> x;
    for (float level : levels)
        for (int i = 0; i < 320; ++i) x.push_back(level * (i % 2 ? 1.0f : -1.0f) * 0.5f);
    return x;
}

} // namespace

TEST(LipSyncAudio, SilenceToneAndHiss) {
    const std::vector<float> silence(32000, 0.0f);
    const LipSyncTrack quiet = AnalyseLipSyncAudio(silence.data(), silence.size(), 16000.0f);
    EXPECT_EQ(quiet.source, "audio");
    EXPECT_FLOAT_EQ(quiet.length, 2.0f);
    // 32000 / 320 = 100 frames, with no extra frame for the end point.
    ASSERT_EQ(quiet.frames.size(), 100u);
    for (const LipSyncFrame& f : quiet.frames) {
        EXPECT_EQ(f.viseme, 0);
        EXPECT_EQ(f.loud, 0.0f);
    }
    const std::vector<float> tone = Sine(300.0f, 1.0f);
    const LipSyncTrack u = AnalyseLipSyncAudio(tone.data(), tone.size(), 16000.0f);
    EXPECT_EQ(u.frames.size(), 50u);
    EXPECT_GT(ShareOf(u, 7), 0.95f);
    // The seed is fixed, but the standard leaves the distribution's exact output to the library,
    // so the checks below use shares and bounds instead of exact frames.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> hiss(16000);
    // The filter carries its state from sample to sample, so one instance must run through the
    // whole noise in order.
    Biquad high = HighPassBiquad(16000.0f, 4500.0f);
    for (float& s : hiss) s = high.Step(noise(rng));
    const LipSyncTrack s = AnalyseLipSyncAudio(hiss.data(), hiss.size(), 16000.0f);
    EXPECT_GT(ShareOf(s, 3), 0.9f);
    for (std::size_t i = 2; i < s.frames.size(); ++i) EXPECT_GE(s.frames[i].open, 0.15f * s.frames[i].loud);
}

TEST(LipSyncAudio, ShortDipsCloseTheLips) {
    struct Case {
        std::vector<float> levels;
        bool closed;
    };
    const Case cases[] = {
        {{0.9f, 0.9f, 0.2f, 0.9f, 0.9f}, true},
        {{0.9f, 0.9f, 0.35f, 0.9f, 0.9f}, false},   // not below 0.3 of the reference
    };
    for (const Case& c : cases) {
        const std::vector<float> x = LoudnessPattern(c.levels);
        const LipSyncTrack t = AnalyseLipSyncAudio(x.data(), x.size(), 16000.0f);
        ASSERT_EQ(t.frames.size(), 5u);
        // Frame 2 is the dip between loud neighbours. 0.2 / 0.9 = 0.22 lies under the 0.3 limit
        // and closes the lips; 0.35 / 0.9 = 0.39 does not.
        EXPECT_EQ(t.frames[2].viseme == 1, c.closed) << c.levels[2];
        if (c.closed) {
            EXPECT_FLOAT_EQ(t.frames[2].strength, 1.0f);
            EXPECT_FLOAT_EQ(t.frames[2].open, 0.0f);
            EXPECT_NEAR(t.frames[2].loud, c.levels[2] / 0.9f, 1e-3f);
        }
    }
}

TEST(LipSyncAudio, BandPassPeaksAtUnityInsideItsBand) {
    // A long sine at the band's centre comes through at its own amplitude; far outside, barely.
    const auto gain = [](float hz) {
        // Each call builds a new filter, so no state from one frequency leaks into the next
        // measurement.
        Biquad q = BandPassBiquad(16000.0f, 500.0f, 1000.0f);
        const std::vector<float> x = Sine(hz, 0.5f, 1.0f);
        float peak = 0.0f;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float y = q.Step(x[i]);
            // Only the second half counts, after the filter's start-up transient has died away.
            if (i > x.size() / 2) peak = std::max(peak, std::fabs(y));
        }
        return peak;
    };
    // The band's centre is the geometric mean of its edges, about 707 Hz, not the midpoint of 750
    // Hz.
    EXPECT_NEAR(gain(std::sqrt(500.0f * 1000.0f)), 1.0f, 0.02f);
    EXPECT_LT(gain(5000.0f), 0.2f);
}

TEST(LipSyncAudio, FilesAreDecodedAtSixteenKilohertz) {
    TempFolder tmp;
    const std::string two = (tmp.dir / "two.wav").string();
    wavfile::WriteWav(two, 44100, 2, 88200, [](std::uint32_t f, std::uint16_t) {
        return 0.5f * std::sin(2.0f * 3.14159265f * 300.0f * static_cast<float>(f) / 44100.0f);
    });
    const LipSyncTrack t = LipSyncFromAudio(two);
    // 88200 frames at 44100 Hz are 2 s. The tolerances here and on the frame count leave room for
    // resampling to end a few samples early or late.
    EXPECT_NEAR(t.length, 2.0f, 0.01f);
    EXPECT_NEAR(static_cast<float>(t.frames.size()), 100.0f, 1.0f);
    EXPECT_GT(ShareOf(t, 7), 0.9f);
    const LipSyncTrack none = LipSyncFromAudio((tmp.dir / "none.wav").string());
    EXPECT_TRUE(none.frames.empty());
    EXPECT_EQ(none.source, "");
    // Even an empty track keeps its rate of 50, not zero.
    EXPECT_FLOAT_EQ(none.rate, 50.0f);
}
