// The sidecar file of edited clips: key operations, reading, writing and the round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scene/AnimSidecar.h"
#include "scene/GltfAnimations.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives each test an empty folder of its own and helpers to put a file there and read it back.
// Tests that need no files use plain TEST instead.
class SidecarFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name together keep test processes that run at the same
        // time out of each other's folders.
        dir = fs::temp_directory_path() /
              ("kx_sidecar_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder with this name can be left from a run that was cut short, so it is emptied
        // before use.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overloads report trouble without throwing, so a failed clean-up doesn't
        // turn into a test failure. Owner rights come first because entries can't be removed from
        // a folder that isn't writable.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    std::string Write(const std::string& text, const std::string& name = "hero.anims.json") {
        const fs::path p = dir / name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is returned. Binary mode keeps the bytes as
        // given. A second call with the same name replaces the file.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    static std::string Slurp(const std::string& path) {
        // A file that can't be opened gives an empty string rather than an error.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One clip read from a sidecar holding `clip` as its only clip.
    kx::EditClip ReadOne(const json& clip) {
        kx::AnimSidecar sidecar;
        // EXPECT is needed here: the ASSERT macros return without a value, which a function
        // returning a clip can't do.
        EXPECT_TRUE(kx::ReadAnimSidecar(Write(json{{"quillmoor_anims", 1}, {"clips", {clip}}}.dump()), sidecar));
        EXPECT_EQ(sidecar.clips.size(), 1u);
        // After a failed read the caller gets a default clip, so its own checks fail normally
        // instead of indexing an empty vector.
        return sidecar.clips.empty() ? kx::EditClip{} : sidecar.clips[0];
    }
    fs::path dir;
};

// A key that can be told apart by its x translation; rotation and scale keep their defaults.
kx::TrackKey At(float x) {
    kx::TrackKey key;
    key.translation = {x, 0, 0};
    return key;
}

TEST(EditRecords, NewRecordsHoldTheirDefaults) {
    const kx::EditClip clip;
    EXPECT_EQ(clip.duration, 1.0f);
    EXPECT_TRUE(clip.loop);
    EXPECT_FALSE(clip.has_events);
    const kx::EditTrack track;
    EXPECT_FALSE(track.step);
    EXPECT_TRUE(track.has_translation);
    EXPECT_TRUE(track.has_rotation);
    // Scale is the one part that is off at first, so code building a track with scale has to set
    // the flag, as SampleSidecar does.
    EXPECT_FALSE(track.has_scale);
    const kx::TrackKey key;
    // glm::quat takes w first, so this is the identity rotation.
    EXPECT_EQ(key.rotation, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(key.scale, glm::vec3(1));
}

TEST(EditTrackKeys, SetKeyReplacesTheLaterOfTwoEqualNeighboursAndKeepsItsTime) {
    kx::EditTrack track;
    track.SetKey(0.25f, At(1), 1e-6f);
    track.SetKey(0.75f, At(2), 1e-6f);
    // 0.5 lies exactly 0.25 from both keys, and these numbers are exact in binary, so both are
    // within the tolerance. The later key takes the new pose but stays at 0.75, and no third key
    // appears.
    track.SetKey(0.5f, At(9), 0.25f);
    ASSERT_EQ(track.times, (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(track.keys[0].translation.x, 1.0f);
    EXPECT_EQ(track.keys[1].translation.x, 9.0f);
    // FindKey settles the tie the same way, giving index 1. With a tolerance of 0.1 neither key is
    // near enough.
    EXPECT_EQ(track.FindKey(0.5f, 0.25f), 1);
    EXPECT_EQ(track.FindKey(0.5f, 0.1f), -1);
}

TEST(EditTrackKeys, SetKeyInsertsInTimeOrderAndRemoveKeyIgnoresBadIndices) {
    kx::EditTrack track;
    // Each key's x is ten times its time, so the checks can tell whether poses moved together with
    // their times.
    for (float t : {1.0f, 0.0f, 0.5f}) track.SetKey(t, At(t * 10), 1e-6f);
    ASSERT_EQ(track.times, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(track.keys[1].translation.x, 5.0f);
    // -1 and 3 are the nearest indices outside the valid 0 to 2.
    track.RemoveKey(-1);
    track.RemoveKey(3);
    EXPECT_EQ(track.times.size(), 3u);
    track.RemoveKey(0);
    EXPECT_EQ(track.times, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(track.keys[0].translation.x, 5.0f);
}

TEST(EditTrackKeys, SampleClampsHoldsAndInterpolates) {
    kx::EditTrack track;
    track.SetKey(1.0f, At(2), 1e-6f);
    track.SetKey(3.0f, At(6), 1e-6f);
    // Before the first key and after the last the end poses hold, 2 and 6. Time 2.5 is three
    // quarters of the way from 1 to 3, so x is 2 + 0.75 * 4 = 5; with `step` the key at 1 holds
    // and x stays 2.
    struct Case { bool step; float time; float x; } cases[] = {
        {false, 0.0f, 2.0f}, {false, 4.0f, 6.0f}, {false, 2.0f, 4.0f}, {false, 2.5f, 5.0f}, {true, 2.5f, 2.0f}};
    for (const Case& c : cases) {
        track.step = c.step;
        EXPECT_FLOAT_EQ(track.Sample(c.time).translation.x, c.x) << c.time << " step " << c.step;
    }
    // A track without keys samples to a default key instead of reading an empty list.
    EXPECT_EQ(kx::EditTrack{}.Sample(1.0f).rotation, glm::quat(1, 0, 0, 0));
}

TEST(EditTrackKeys, SampleTurnsTheShortWayBetweenOppositeHemispheres) {
    kx::EditTrack track;
    kx::TrackKey a, b;
    a.rotation = glm::angleAxis(glm::radians(10.0f), glm::vec3(0, 1, 0));
    b.rotation = -glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));  // the same turn, negated
    track.SetKey(0, a, 1e-6f);
    track.SetKey(1, b, 1e-6f);
    // A quaternion and its negative are the same rotation, but blending these two as stored would
    // go the long way round. Taking the short way, halfway between 10 and 30 degrees is 20.
    const glm::quat mid = track.Sample(0.5f).rotation;
    const glm::quat expected = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 1, 0));
    // The absolute value accepts either sign of the result, since both mean the same turn.
    EXPECT_NEAR(std::fabs(glm::dot(mid, expected)), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::length(mid), 1.0f, 1e-5f);
}

TEST(EditClipTracks, FindTrackMatchesExactBytes) {
    kx::EditClip clip;
    clip.tracks.resize(3);
    clip.tracks[0].node = "arm";
    clip.tracks[1].node = "Arm";
    clip.tracks[2].node = "Arm";
    // Names are compared with case, so "arm" is passed over, and of the two tracks called "Arm"
    // the first is returned.
    EXPECT_EQ(clip.FindTrack("Arm"), &clip.tracks[1]);
    EXPECT_EQ(clip.FindTrack("ARM"), nullptr);
}

TEST(AnimSidecarPathRule, TheStemLosesOnlyItsLastExtension) {
    // "hero.v2.glb" loses ".glb" and keeps ".v2". The dot that begins ".hero" doesn't start an
    // extension, so that name stays whole, and a name without an extension just gets the suffix.
    struct Case { const char* model; const char* sidecar; } cases[] = {
        {"/models/hero.glb", "/models/hero.anims.json"},
        {"hero.v2.glb", "hero.v2.anims.json"},
        {"/m/.hero", "/m/.hero.anims.json"},
        {"/m/crate", "/m/crate.anims.json"},
    };
    for (const Case& c : cases) EXPECT_EQ(kx::AnimSidecarPath(c.model), c.sidecar) << c.model;
}

TEST_F(SidecarFileTest, ForeignOrBrokenFilesAreRefusedWithTheirMessage) {
    // An array, an object without the marker, an empty file and JSON that breaks off all give the
    // same message; a syntax error isn't reported separately.
    struct Case { const char* text; const char* message; } cases[] = {
        {"[1, 2]", "it isn't a Quillmoor animations file"},
        {R"({"clips": []})", "it isn't a Quillmoor animations file"},
        {"", "it isn't a Quillmoor animations file"},
        {R"({"quillmoor_anims": 1, )", "it isn't a Quillmoor animations file"},
    };
    for (const Case& c : cases) {
        kx::AnimSidecar sidecar;
        // Two clips are put in beforehand so that the check below shows a refused read clearing
        // the output instead of leaving old clips behind.
        sidecar.clips.resize(2);
        std::string error;
        EXPECT_FALSE(kx::ReadAnimSidecar(Write(c.text), sidecar, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
        EXPECT_TRUE(sidecar.clips.empty());
    }
    std::string error;
    kx::AnimSidecar sidecar;
    EXPECT_FALSE(kx::ReadAnimSidecar((dir / "missing.anims.json").string(), sidecar, &error));
    EXPECT_EQ(error, "couldn't open it");
}

TEST_F(SidecarFileTest, ATextMarkerAloneIsAnEmptySidecar) {
    kx::AnimSidecar sidecar;
    // The marker's presence is what counts: its value here is a text, not 1, and the file is
    // accepted. Without a "rest" member the pointer stays null.
    ASSERT_TRUE(kx::ReadAnimSidecar(Write(R"({"quillmoor_anims": "yes"})"), sidecar));
    EXPECT_TRUE(sidecar.clips.empty());
    EXPECT_EQ(sidecar.rest, nullptr);
}

TEST_F(SidecarFileTest, ASidecarOverSixtyFourMiBIsRefused) {
    const std::string path = Write("");
    // One byte over the limit. The added bytes are zeros and no JSON, so getting the size message
    // shows that size is judged before content.
    fs::resize_file(path, 64ull * 1024 * 1024 + 1);
    kx::AnimSidecar sidecar;
    std::string error;
    EXPECT_FALSE(kx::ReadAnimSidecar(path, sidecar, &error));
    EXPECT_EQ(error, "it is larger than 64 MiB");
}

TEST_F(SidecarFileTest, ClipsWithoutANameAreLeftOut) {
    kx::AnimSidecar sidecar;
    // Five entries: an empty name, no name, a number as name, a usable one and a bare 7. The bad
    // ones are skipped without failing the file.
    const json doc = {{"quillmoor_anims", 1},
                      {"clips", {json{{"name", ""}}, json{{"loop", false}}, json{{"name", 3}}, json{{"name", "idle"}}, 7}}};
    ASSERT_TRUE(kx::ReadAnimSidecar(Write(doc.dump()), sidecar));
    ASSERT_EQ(sidecar.clips.size(), 1u);
    EXPECT_EQ(sidecar.clips[0].name, "idle");
    EXPECT_TRUE(sidecar.clips[0].tracks.empty());
    // With neither a duration nor keys to take one from, the clip gets this small positive length,
    // not the 1.0 of a new EditClip.
    EXPECT_EQ(sidecar.clips[0].duration, 0.033333335f);
}

TEST_F(SidecarFileTest, DurationRules) {
    // The last key, at 2, supplies the duration when the file gives none that is usable. A
    // positive number is taken as it is, even when it is shorter than the keys, as 0.5 is.
    const json track = {{"node", "a"}, {"times", {0, 2}}, {"t", {{0, 0, 0}, {1, 0, 0}}}};
    struct Case { json duration; float expected; } cases[] = {
        {-1, 2.0f}, {0.5, 0.5f}, {nullptr, 2.0f}, {"long", 2.0f}, {0, 2.0f},
    };
    for (const Case& c : cases) {
        json clip = {{"name", "c"}, {"tracks", {track}}};
        // A null row stands for a clip without the member at all.
        if (!c.duration.is_null()) clip["duration"] = c.duration;
        EXPECT_FLOAT_EQ(ReadOne(clip).duration, c.expected) << c.duration.dump();
    }
}

TEST_F(SidecarFileTest, NumbersTooLargeForADoubleAreSkippedLikeNonNumbers) {
    // 1e400 as a duration counts as absent, as a time drops its key, inside a vector leaves the
    // default; a text holding such a number is text.
    kx::AnimSidecar sidecar;
    // Written as raw text because a json value stores its floating-point numbers as doubles, so
    // dump() could not produce 1e400.
    const std::string text = R"({"quillmoor_anims":1,"clips":[{"name":"c 1e400","duration":1e400,"tracks":[)"
                             R"({"node":"a","times":[0,-1E+400,2],"t":[[1,0,0],[5,5,5],[-1e999,2,3]]}]}]})";
    std::string error;
    ASSERT_TRUE(kx::ReadAnimSidecar(Write(text), sidecar, &error)) << error;
    ASSERT_EQ(sidecar.clips.size(), 1u);
    const kx::EditClip& clip = sidecar.clips[0];
    EXPECT_EQ(clip.name, "c 1e400");
    // The duration falls back to the last kept key's time, 2.
    EXPECT_FLOAT_EQ(clip.duration, 2.0f);
    ASSERT_EQ(clip.tracks.size(), 1u);
    // The middle time goes together with its pose (5, 5, 5), so key 1 is the file's third entry
    // and not its second.
    EXPECT_EQ(clip.tracks[0].times, (std::vector<float>{0.0f, 2.0f}));
    // One unusable component gives up the whole vector: the result is the default (0, 0, 0), not
    // (0, 2, 3).
    EXPECT_EQ(clip.tracks[0].keys[1].translation, glm::vec3(0));
    EXPECT_EQ(clip.tracks[0].keys[0].translation, glm::vec3(1, 0, 0));
}

TEST_F(SidecarFileTest, TimesOutOfOrderAndTwiceMakeSortedKeysWithTheLaterPose) {
    const kx::EditClip a = ReadOne({{"name", "c"},
                                    {"tracks", {{{"node", "a"}, {"times", {1, 0, 0.5}}, {"t", {{1, 0, 0}, {0, 0, 0}, {0.5, 0, 0}}}}}}});
    ASSERT_EQ(a.tracks.size(), 1u);
    // Each pose's x equals its time in the file, so the two checks after this show that sorting
    // carried the poses along.
    EXPECT_EQ(a.tracks[0].times, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(a.tracks[0].keys[1].translation.x, 0.5f);
    EXPECT_EQ(a.tracks[0].keys[2].translation.x, 1.0f);
    const kx::EditClip b = ReadOne({{"name", "c"},
                                    {"tracks", {{{"node", "a"}, {"times", {0, 0.0000005}}, {"t", {{1, 0, 0}, {2, 0, 0}}}}}}});
    ASSERT_EQ(b.tracks.size(), 1u);
    // The second time is 0.0000005 after the first, near enough to count as the same key. It
    // replaces the pose, giving x = 2, while the time stays 0.
    EXPECT_EQ(b.tracks[0].times, (std::vector<float>{0.0f}));
    EXPECT_EQ(b.tracks[0].keys[0].translation.x, 2.0f);
}

TEST_F(SidecarFileTest, AShortPartListDropsThatPartAndATrackWithNoneLeftIsDropped) {
    // A part needs an entry for each time. "kept" has two times and one translation, so "t" is
    // dropped and "s" keeps the track alive. "dropped" has nothing but its short "t". The last two
    // lack times or a node name that is text.
    const kx::EditClip clip = ReadOne({{"name", "c"},
                                       {"tracks",
                                        {{{"node", "kept"}, {"times", {0, 1}}, {"t", {{1, 2, 3}}}, {"s", {{2, 2, 2}, {3, 3, 3}}}},
                                         {{"node", "dropped"}, {"times", {0, 1}}, {"t", {{1, 2, 3}}}},
                                         {{"node", "no times"}, {"t", {{1, 2, 3}}}},
                                         {{"node", 5}, {"times", {0}}, {"t", {{1, 2, 3}}}}}}});
    ASSERT_EQ(clip.tracks.size(), 1u);
    EXPECT_EQ(clip.tracks[0].node, "kept");
    EXPECT_FALSE(clip.tracks[0].has_translation);
    EXPECT_FALSE(clip.tracks[0].has_rotation);
    EXPECT_TRUE(clip.tracks[0].has_scale);
    // The dropped part leaves nothing behind: the file's (1, 2, 3) isn't used even for the key it
    // would have fitted.
    EXPECT_EQ(clip.tracks[0].keys[0].translation, glm::vec3(0));
    EXPECT_EQ(clip.tracks[0].keys[1].scale, glm::vec3(3));
}

TEST_F(SidecarFileTest, QuaternionEntries) {
    // The file stores x, y, z, w while glm::quat takes w first, so {0, 0, 2, 0} is z = 2, brought
    // to unit length as z = 1. A zero length, three numbers or a text among the four give the
    // identity.
    struct Case { json r; glm::quat expected; } cases[] = {
        {{0, 0, 0, 0}, glm::quat(1, 0, 0, 0)},
        {{0, 0, 2, 0}, glm::quat(0, 0, 0, 1)},
        {{0, 0, 1}, glm::quat(1, 0, 0, 0)},
        {{0, "z", 1, 0}, glm::quat(1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        const kx::EditClip clip = ReadOne({{"name", "c"}, {"tracks", {{{"node", "a"}, {"times", {0}}, {"r", {c.r}}}}}});
        ASSERT_EQ(clip.tracks.size(), 1u) << c.r.dump();
        const glm::quat q = clip.tracks[0].keys[0].rotation;
        // For unit quaternions a dot product of 1 means equal, sign included; a negated result
        // would give -1 and fail.
        EXPECT_NEAR(glm::dot(q, c.expected), 1.0f, 1e-6f) << c.r.dump();
    }
}

TEST_F(SidecarFileTest, EventsTakeOnlyNumberTextPairsSorted) {
    // {"x", 1} has its members the wrong way round and {0.1, "a", "b"} has three, so both are
    // skipped. The two events at 0.2 are ordered by name: "abc" comes before "land" although it is
    // later in the file.
    const kx::EditClip clip =
        ReadOne({{"name", "c"}, {"events", {{0.5, "step"}, {0.2, "land"}, {"x", 1}, {0.1, "a", "b"}, {0.2, "abc"}}}});
    EXPECT_TRUE(clip.has_events);
    ASSERT_EQ(clip.events.size(), 3u);
    EXPECT_EQ(clip.events[0].name, "abc");
    EXPECT_EQ(clip.events[1].name, "land");
    EXPECT_FLOAT_EQ(clip.events[1].time, 0.2f);
    EXPECT_EQ(clip.events[2].name, "step");
    const kx::EditClip empty = ReadOne({{"name", "c"}, {"events", json::array()}});
    // `has_events` records that the file has a list, even an empty one, which differs from having
    // none. A text in its place doesn't count as a list.
    EXPECT_TRUE(empty.has_events);
    EXPECT_TRUE(empty.events.empty());
    EXPECT_FALSE(ReadOne({{"name", "c"}, {"events", "none"}}).has_events);
    // More events than kMaxClipEvents are cut down to that number; the file is still read.
    json many = json::array();
    for (int i = 0; i < 5000; ++i) many.push_back({i * 0.001, "e"});
    EXPECT_EQ(ReadOne({{"name", "c"}, {"events", many}}).events.size(), kx::kMaxClipEvents);
}

TEST_F(SidecarFileTest, OnlyLowerCaseStepAndBooleanLoopCount) {
    // An unsuitable value falls back instead of being converted: the number 0 doesn't turn looping
    // off, and "STEP" or 1 leaves the track linear.
    struct Case { json interpolation; json loop; bool step; bool looped; } cases[] = {
        {"step", false, true, false}, {"STEP", true, false, true}, {1, 0, false, true}, {"linear", "no", false, true},
    };
    for (const Case& c : cases) {
        const kx::EditClip clip = ReadOne(
            {{"name", "c"}, {"loop", c.loop}, {"tracks", {{{"node", "a"}, {"interpolation", c.interpolation}, {"times", {0}}, {"t", {{0, 0, 0}}}}}}});
        ASSERT_EQ(clip.tracks.size(), 1u);
        EXPECT_EQ(clip.tracks[0].step, c.step) << c.interpolation.dump();
        EXPECT_EQ(clip.loop, c.looped) << c.loop.dump();
    }
}

// A sidecar made to strain the writer: a name outside ASCII, numbers without a short decimal form
// such as 1/3, all three parts on one track, a track without keys and a `rest` value to carry
// through.
kx::AnimSidecar SampleSidecar() {
    kx::AnimSidecar sidecar;
    kx::EditClip clip;
    clip.name = "wave \xc3\xa9";
    clip.duration = 1.5f;
    clip.has_events = true;
    clip.events.push_back({0.1f, "step"});
    kx::EditTrack track;
    track.node = "Arm.R";
    track.has_scale = true;
    for (float t : {0.0f, 0.1f, 2.0f}) {
        kx::TrackKey key;
        key.translation = {t * 3.3f, -t, 1.0f / 3.0f};
        // Unit length matters here: reading normalizes rotations, so any other length would come
        // back changed by more than rounding.
        key.rotation = glm::normalize(glm::quat(0.9f, 0.1f * t, 0.2f, 0.3f));
        key.scale = {1.5f, 2.0f, 0.25f};
        track.SetKey(t, key, 1e-6f);
    }
    clip.tracks.push_back(track);
    clip.tracks.push_back(kx::EditTrack{});  // no keys: not written
    sidecar.clips.push_back(clip);
    sidecar.rest = std::make_shared<json>(json{{"Arm.R", {{"t", {0, 1, 0}}}}});
    return sidecar;
}

TEST_F(SidecarFileTest, WritingAndReadingBackKeepsEveryNumberWithinAMillionth) {
    const kx::AnimSidecar written = SampleSidecar();
    const std::string path = (dir / "hero.anims.json").string();
    ASSERT_TRUE(kx::WriteAnimSidecar(path, written));
    // The text goes to a ".part" file that then takes the target's place, so none may remain after
    // success.
    EXPECT_FALSE(fs::exists(path + ".part"));
    kx::AnimSidecar read;
    ASSERT_TRUE(kx::ReadAnimSidecar(path, read));
    ASSERT_EQ(read.clips.size(), 1u);
    const kx::EditClip& a = written.clips[0];
    const kx::EditClip& b = read.clips[0];
    EXPECT_EQ(b.name, a.name);
    EXPECT_NEAR(b.duration, a.duration, 1e-6);
    // Two tracks were in the clip, and the one without keys is gone.
    ASSERT_EQ(b.tracks.size(), 1u);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_NEAR(b.events[0].time, 0.1f, 1e-6);
    const kx::EditTrack& ta = a.tracks[0];
    const kx::EditTrack& tb = b.tracks[0];
    EXPECT_TRUE(tb.has_scale);
    ASSERT_EQ(tb.times.size(), ta.times.size());
    for (size_t i = 0; i < ta.times.size(); ++i) {
        EXPECT_NEAR(tb.times[i], ta.times[i], 1e-6);
        // Six written decimals are off by at most half a millionth, so the limit of 1e-6 leaves
        // room for float rounding as well.
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(tb.keys[i].translation[c], ta.keys[i].translation[c], 1e-6);
            EXPECT_NEAR(tb.keys[i].scale[c], ta.keys[i].scale[c], 1e-6);
        }
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(tb.keys[i].rotation[c], ta.keys[i].rotation[c], 1e-6);
    }
    ASSERT_NE(read.rest, nullptr);
    // The JSON values are compared, not the pointers, which belong to separate objects.
    EXPECT_EQ(*read.rest, *written.rest);
}

TEST_F(SidecarFileTest, TheTextIsSortedOneSpaceIndentedUtf8WithShortNumbers) {
    const std::string path = (dir / "hero.anims.json").string();
    ASSERT_TRUE(kx::WriteAnimSidecar(path, SampleSidecar()));
    const std::string text = Slurp(path);
    // Matching at position 0 pins the start of the file: "clips" comes first among the sorted
    // members, and "duration" precedes "events" within a clip.
    EXPECT_EQ(text.rfind("{\n \"clips\": [\n  {\n   \"duration\": 1.5,\n   \"events\": [\n", 0), 0u) << text;
    // The float 0.1 must not be widened to double before printing, which would give
    // 0.10000000149011612; the last check below looks for those digits. Whole numbers keep their
    // ".0".
    EXPECT_NE(text.find("\"times\": [\n      0.0,\n      0.1,\n      2.0\n     ]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"wave \xc3\xa9\""), std::string::npos);
    EXPECT_NE(text.find("\"quillmoor_anims\": 1,\n \"rest\""), std::string::npos);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("0.10000000149"), std::string::npos);
}

TEST_F(SidecarFileTest, ClipToJsonWritesEventsOnlyWithTheirFlagAndRoundsToSixDecimals) {
    kx::EditClip clip;
    clip.name = "c";
    clip.duration = 0.5f;
    EXPECT_FALSE(kx::ClipToJson(clip).contains("events"));
    clip.has_events = true;
    // The flag decides, not the list: with it set, an empty list is written as [] and reads back
    // with `has_events` still true.
    EXPECT_EQ(kx::ClipToJson(clip)["events"], json::array());
    kx::EditTrack track;
    track.node = "n";
    kx::TrackKey key;
    // These values show rounding to the nearest sixth decimal: -0.0000026 becomes -0.000003, where
    // cutting off would give -0.000002, and 0.0000014 becomes 0.000001.
    key.translation = {-0.0000026f, 0.0000014f, 0.1f};
    track.SetKey(0, key, 1e-6f);
    clip.tracks.push_back(track);
    const json out = kx::ClipToJson(clip);
    EXPECT_EQ(out["tracks"][0]["interpolation"], "linear");
    EXPECT_FALSE(out["tracks"][0].contains("s"));
    EXPECT_DOUBLE_EQ(out["tracks"][0]["t"][0][0].get<double>(), -0.000003);
    EXPECT_DOUBLE_EQ(out["tracks"][0]["t"][0][1].get<double>(), 0.000001);
    // An exact comparison: the result has to be the double 0.1, not the float 0.1 widened to
    // double.
    EXPECT_EQ(out["tracks"][0]["t"][0][2].get<double>(), 0.1);
}

TEST_F(SidecarFileTest, AnUnwritableFolderGivesThePartPath) {
    // A "folder" that is a file can't be written by anyone; a read-only folder only by those
    // whose rights don't override its mode.
    Write("not a folder", "plain");
    std::vector<std::string> targets = {(dir / "plain" / "hero.anims.json").string()};
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // The probe finds out whether the mode binds this user. If the file opens for writing, as it
    // does for root, the locked folder proves nothing and is left out of the targets.
    if (!std::ofstream((locked / "probe").string())) targets.push_back((locked / "hero.anims.json").string());
    for (const std::string& path : targets) {
        std::string error;
        EXPECT_FALSE(kx::WriteAnimSidecar(path, SampleSidecar(), &error));
        // The message names the ".part" path because that is the file whose writing failed; the
        // target itself was not reached.
        EXPECT_EQ(error, "couldn't write " + path + ".part");
    }
}

TEST_F(SidecarFileTest, AFolderInTheTargetsPlaceIsNeverDeleted) {
    const fs::path target = dir / "hero.anims.json";
    // The folder inside makes the target a non-empty directory, which a file can't be renamed
    // over. Writing the ".part" file works, so the failure comes from the replacing step and has
    // its own message.
    fs::create_directories(target / "inside");
    std::string error;
    EXPECT_FALSE(kx::WriteAnimSidecar(target.string(), SampleSidecar(), &error));
    // What follows the colon is the system's reason and varies, so just the beginning is compared.
    EXPECT_EQ(error.rfind("couldn't replace " + target.string() + ": ", 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(SidecarFileTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
    kx::AnimSidecar sidecar;
    kx::EditClip clip;
    // The byte 0xff can't occur in valid UTF-8, and the JSON library's dump throws on it by
    // default. The write must therefore replace it to succeed, here with U+FFFD, whose UTF-8 bytes
    // are ef bf bd.
    clip.name = "bad\xff";
    sidecar.clips.push_back(clip);
    const std::string path = (dir / "hero.anims.json").string();
    ASSERT_TRUE(kx::WriteAnimSidecar(path, sidecar));
    EXPECT_NE(Slurp(path).find("bad\xef\xbf\xbd"), std::string::npos);
}

} // namespace
