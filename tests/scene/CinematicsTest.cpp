// The level's cinematics: reading them, their marks, cuts, tracks, camera and endings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "AnimationFixture.h"
#include "scene/Cinematics.h"

namespace kx {
namespace {

// Feeds level JSON to Cinematics, plays an entry by name and steps it with TakeEvents, then checks
// the events returned, the caller's two flags and the camera. Time moves only in TakeEvents, and
// what Skip or Stop did shows in the events of the next call. Play takes the flags over and the
// end of a play gives them back, so a test passes the same Flags object to each call. The last
// test writes the list and the playing index by hand, without loading or playing.
struct Flags {
    bool scripted_camera = false;
    bool player_controls = true;
    // The result refers to the two members rather than copying them: a write by Play or TakeEvents
    // shows up here. The object must therefore outlive the play that uses it.
    CinematicFlags Get() { return {scripted_camera, player_controls}; }
};

// The names of the events, "end" for an end, with a trailing "!" when skipped.
std::vector<std::string> Names(const std::vector<CinematicEvent>& events) {
    // Flat strings let one comparison cover order, ends and skips together: a skipped mark "bang"
    // becomes "bang!" and a skipped end "end!".
    std::vector<std::string> out;
    for (const CinematicEvent& e : events) out.push_back((e.end ? "end" : e.event) + (e.skipped ? "!" : ""));
    return out;
}

// Marks are out of time order, two cuts share 1 s, and a number and a string stand among the
// objects, so sorting and skipping both have work to do.
const char* kLevel = R"({
  "intro": {"duration": 1.5, "letterbox": 0.12,
            "cuts": [{"time": 0, "camera": "CamA", "fov": 40}, {"time": 1, "camera": "CamB"},
                     {"time": 1, "camera": "CamC"}, 7],
            "events": [{"time": 1.2, "name": "bang"}, {"time": 0.5, "name": "boom"}, "x",
                       {"time": 5, "name": 3}]},
  "zero": {"duration": 0, "events": [{"time": 0, "name": "now"}]},
  "long": {"duration": 10, "skippable": false, "hide_hud": false, "letterbox": 0.6,
           "events": [{"time": 4, "name": "four"}, {"time": 5, "name": "five"}, {"time": 8, "name": "eight"}]},
  "odd": 12,
  "bad types": {"duration": "long", "skippable": 1, "cuts": {"time": 0}}
})";

TEST(Cinematics, ReadingSortsMarksAndCutsAndSkipsWhatIsntSound) {
    std::string warning;
    const std::vector<Cinematic> list = ReadCinematics(kLevel, &warning);
    EXPECT_EQ(warning, "");
    ASSERT_EQ(list.size(), 4u) << "a member that isn't an object is skipped";
    EXPECT_EQ(list[0].name, "bad types") << "the object's members in byte order";
    // The duration is a string, so the field keeps its 0; likewise the 1 given for skippable isn't
    // a bool and leaves it true, and an object in place of the cuts array gives no cuts.
    EXPECT_EQ(list[0].duration, 0.0f);
    EXPECT_TRUE(list[0].skippable);
    EXPECT_TRUE(list[0].cuts.empty());
    const Cinematic& intro = list[1];
    ASSERT_EQ(intro.cuts.size(), 3u);
    EXPECT_EQ(intro.cuts[1].camera, "CamB");
    EXPECT_EQ(intro.cuts[2].camera, "CamC") << "equal times keep the file's order";
    // The string "x" is dropped, but the object whose name is 3 is kept as a mark; sorted by time
    // they stand at 0.5, 1.2 and 5 s.
    ASSERT_EQ(intro.marks.size(), 3u);
    EXPECT_EQ(intro.marks[0].name, "boom");
    EXPECT_EQ(intro.marks[1].name, "bang");
    EXPECT_EQ(intro.marks[2].name, "") << "a name that isn't a string is empty";
    EXPECT_FLOAT_EQ(list[2].letterbox, 0.4f) << "letterbox 0.6 is used as 0.4";
    EXPECT_FALSE(list[2].skippable);
    // An array parses as JSON, yet gets the same warning: the top level has to be an object.
    ReadCinematics("[1, 2]", &warning);
    EXPECT_EQ(warning, "Cinematics: kx_cinematics isn't JSON");
}

// One Cinematics object runs all the cases in turn, so each has to end completely before the next
// can start from a clean state.
TEST(Cinematics, MarksCutsAndEndsThroughAPlay) {
    Scene scene;
    Cinematics c;
    c.Load(kLevel);
    Flags flags;
    struct Case {
        const char* name;
        float from;
        bool skip_after_first;
        std::vector<std::vector<std::string>> frames;   // the events of each 1 s frame
    };
    // A time that falls exactly on a frame's end waits for the next frame. From 5 s the frames
    // cover 5-6, 6-7, 7-8 and so on: "five" comes in the first, "eight" in the fourth and the end
    // at 10 s in the sixth. "four" lies before the start and never fires.
    const std::vector<Case> cases = {
        {"zero", 0.0f, false, {{"now", "end"}}},
        {"intro", 0.0f, false, {{"boom"}, {"bang", "end"}}},
        {"intro", 0.0f, true, {{"boom"}, {"bang!", "end!"}}},
        {"long", 5.0f, false, {{"five"}, {}, {}, {"eight"}, {}, {"end"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.Play(k.name, flags.Get(), k.from));
        for (size_t f = 0; f < k.frames.size(); ++f) {
            if (k.skip_after_first && f == 1) c.Skip();
            // A play from 0 opens with a 0.75 s frame, so intro's second frame runs from 0.75 to
            // 1.75 s and passes both "bang" at 1.2 and the end at 1.5. The mark at 5 s lies past
            // the duration and isn't reported, even by a skip.
            EXPECT_EQ(Names(c.TakeEvents(f == 0 && k.from == 0 ? 0.75f : 1.0f, scene, flags.Get())), k.frames[f]) << f;
        }
        EXPECT_EQ(c.playing, -1);
        EXPECT_FALSE(flags.scripted_camera);
        EXPECT_TRUE(flags.player_controls);
    }
}

TEST(Cinematics, TheLaterOfTwoCutsAtOneTimeIsInForce) {
    Scene scene;
    Cinematics c;
    c.Load(kLevel);
    Flags flags;
    ASSERT_TRUE(c.Play("intro", flags.Get(), 0.0f));
    EXPECT_TRUE(flags.scripted_camera);
    EXPECT_FALSE(flags.player_controls);
    // Play sets the flags at once, but a cut comes into force only with the first update.
    EXPECT_EQ(c.CurrentCut(), nullptr);
    c.TakeEvents(0.1f, scene, flags.Get());
    ASSERT_NE(c.CurrentCut(), nullptr);
    EXPECT_EQ(c.CurrentCut()->camera, "CamA");
    EXPECT_TRUE(c.camera.snap);
    // Cleared by hand, so that a true after the next update can only come from the new cut.
    c.camera.snap = false;
    // This reaches 1.1 s and passes both cuts at 1 s in one frame.
    c.TakeEvents(1.0f, scene, flags.Get());
    EXPECT_EQ(c.CurrentCut()->camera, "CamC");
    EXPECT_TRUE(c.camera.snap);
}

TEST(Cinematics, ASecondPlayEndsTheFirstAndKeepsTheStateFromBefore) {
    Scene scene;
    Cinematics c;
    c.Load(kLevel);
    Flags flags;
    flags.scripted_camera = false;
    flags.player_controls = true;
    ASSERT_TRUE(c.Play("intro", flags.Get(), 0.0f));
    ASSERT_TRUE(c.Play("long", flags.Get(), 0.0f));
    EXPECT_FALSE(flags.scripted_camera) << "long has no cuts: the value saved before intro, not intro's";
    EXPECT_FALSE(c.Play("nobody", flags.Get(), 0.0f));
    EXPECT_EQ(c.Playing()->name, "long") << "an unknown name changes nothing";
    c.Skip();   // long isn't skippable
    // This end belongs to intro, cut short by the second Play and held until an update collects
    // it. Skip added nothing, as long plays on.
    EXPECT_EQ(Names(c.TakeEvents(0.5f, scene, flags.Get())), (std::vector<std::string>{"end!"}));
    EXPECT_EQ(c.Playing()->name, "long");
    // Unlike Skip, Stop also ends a cinematic that isn't skippable.
    c.Stop();
    EXPECT_EQ(Names(c.TakeEvents(0.5f, scene, flags.Get())), (std::vector<std::string>{"end!"}));
    EXPECT_EQ(c.playing, -1);
    EXPECT_FALSE(flags.scripted_camera);
    EXPECT_TRUE(flags.player_controls);
    // A stop while none plays is dropped: the next cinematic runs.
    c.Stop();
    ASSERT_TRUE(c.Play("long", flags.Get(), 0.0f));
    EXPECT_TRUE(c.TakeEvents(0.5f, scene, flags.Get()).empty());
    EXPECT_EQ(c.Playing()->name, "long");
}

TEST(Cinematics, ATrackSetsItsClipTimeEachFrame) {
    for (bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "hold" : "no hold");
        animtest::Rig rig;
        const entt::entity door = rig.Add("Door");
        // The clip is 10 s long, so the track's own end at 4 s stops the motion, not the clip's.
        rig.AddClip("Swing", {animtest::Rig::Slide(door, 10.0f, 10.0f)});
        Cinematics c;
        c.Load(std::string(R"({"c": {"duration": 6, "tracks": [{"object": "Door", "clip": "Swing", "start": 2,
               "end": 4, "speed": 0.5, "clip_start": 1, "hold": )") + (hold ? "true" : "false") + "}]}}");
        Flags flags;
        ASSERT_TRUE(c.Play("c", flags.Get(), 0.0f));
        c.TakeEvents(1.5f, rig.scene, flags.Get());
        EXPECT_TRUE(rig.scene.playing.empty()) << "nothing before the start";
        // At 2.5, 3.5, 4.5 and 5.5 s: 1 at 2 s, 1.5 at 3 s and 2 from 4 s on.
        const float expected[] = {1.25f, 1.75f, 2.0f, 2.0f};
        for (int s = 0; s < 4; ++s) {
            c.TakeEvents(1.0f, rig.scene, flags.Get());
            // The update at s = 2 lands on 4.5 s, the first one past the track's end at 4 s.
            // Without hold the entry stays in the list and its target weight drops to 0.
            const bool stopped = !hold && s >= 2;
            ASSERT_EQ(rig.scene.playing.size(), 1u);
            const PlayingClip& entry = rig.scene.playing[0];
            if (stopped) {
                EXPECT_EQ(entry.target, 0.0f) << "stopped after its end";
                continue;
            }
            EXPECT_NEAR(entry.time, expected[s], 1e-4f) << "at " << (s + 2.5f) << " s";
            // The track writes the time itself, as clip_start + (now - start) * speed: at 2.5 s
            // that is 1 + 0.5 * 0.5 = 1.25. A speed other than 0 would move the clip a second
            // time.
            EXPECT_EQ(entry.speed, 0.0f);
            EXPECT_FALSE(entry.loop);
            EXPECT_EQ(entry.weight, 1.0f);
        }
    }
}

TEST(Cinematics, ATrackWithoutItsClipWarnsOncePerPlay) {
    animtest::Rig rig;
    rig.Add("Door");
    Cinematics c;
    c.Load(R"({"c": {"duration": 5, "tracks": [{"object": "Door", "clip": "Missing"}]}})");
    Flags flags;
    ASSERT_TRUE(c.Play("c", flags.Get(), 0.0f));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) c.TakeEvents(1.0f, rig.scene, flags.Get());
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "Cinematic \"c\": no animation \"Missing\" on Door";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The second search starts one character past the first hit, so finding nothing means that
    // three updates logged the line once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST(Cinematics, TheCameraTakesTheCutsObjectLookingAlongItsMinusZ) {
    animtest::Rig rig;
    const entt::entity cam = rig.Add("CamA", entt::null, {1.0f, 2.0f, 3.0f});
    struct Case {
        glm::quat rotation;
        float yaw, pitch, roll;
    };
    const glm::vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    // Yaw -90 looks along -z and yaw 0 along +x. Looking straight down, the object's top points to
    // -z, which is yaw -90; with the yaw kept at 55 the roll has to be -90 - 55 = -145.
    const Case cases[] = {
        {glm::quat(1, 0, 0, 0), -90.0f, 0.0f, 0.0f},
        {glm::angleAxis(glm::radians(-90.0f), y), 0.0f, 0.0f, 0.0f},
        {glm::angleAxis(glm::radians(-40.0f), x), -90.0f, -40.0f, 0.0f},
        // Turned 30 degrees to the left about the view: the top leans away from the right.
        {glm::angleAxis(glm::radians(30.0f), z), -90.0f, 0.0f, -30.0f},
        // Straight down: the yaw is kept and the roll brings the object's top round to it.
        {glm::angleAxis(glm::radians(-90.0f), x), 55.0f, -90.0f, -145.0f},
    };
    for (const Case& k : cases) {
        rig.T(cam).rotation = k.rotation;
        // The rotation went straight into the local transform, so the world transforms are brought
        // up to date before the camera is placed.
        rig.scene.UpdateWorldTransforms();
        Cinematics c;
        c.Load(R"({"c": {"duration": 5, "cuts": [{"time": 0, "camera": "CamA", "fov": 40}]}})");
        // A yaw that none of the other cases expects: the straight-down case must keep it and the
        // rest must overwrite it.
        c.camera.yaw = 55.0f;
        c.camera.fov_offset = 5.0f;
        Flags flags;
        ASSERT_TRUE(c.Play("c", flags.Get(), 0.0f));
        EXPECT_FALSE(c.ApplyCamera(rig.scene)) << "no cut before the first update";
        c.TakeEvents(0.1f, rig.scene, flags.Get());
        ASSERT_TRUE(c.ApplyCamera(rig.scene));
        EXPECT_NEAR(c.camera.position.x, 1.0f, 1e-5f);
        EXPECT_NEAR(c.camera.position.z, 3.0f, 1e-5f);
        EXPECT_NEAR(c.camera.yaw, k.yaw, 1e-3f);
        EXPECT_NEAR(c.camera.pitch, k.pitch, 1e-3f);
        EXPECT_NEAR(c.camera.roll, k.roll, 1e-3f);
        EXPECT_EQ(c.camera.fov, 40.0f);
        EXPECT_EQ(c.camera.fov_offset, 0.0f);
        c.Stop();
        c.TakeEvents(0.1f, rig.scene, flags.Get());
        EXPECT_EQ(c.camera.fov, 70.0f) << "the field of view from before comes back";
        EXPECT_EQ(c.camera.roll, 0.0f);
    }
}

TEST(Cinematics, LetterboxOfThePlayingCinematicHeldToItsRange) {
    Cinematics cinematics;
    cinematics.list.resize(3);
    cinematics.list[0].name = "intro";
    cinematics.list[1].name = "outro";
    cinematics.list[2].name = "odd";
    cinematics.list[0].letterbox = 0.12f;
    cinematics.list[1].letterbox = 0.6f;
    // NaN compares false with everything, so a clamp made of plain comparisons can let it through;
    // it has to come out as 0.
    cinematics.list[2].letterbox = std::nanf("");
    cinematics.list[2].hide_hud = false;
    EXPECT_EQ(cinematics.Letterbox(), 0.0f) << "nothing plays";
    EXPECT_FALSE(cinematics.HidesHud());
    const float expected[] = {0.12f, 0.4f, 0.0f};
    for (int i = 0; i < 3; ++i) {
        cinematics.playing = i;
        EXPECT_FLOAT_EQ(cinematics.Letterbox(), expected[i]) << i;
    }
    // The loop left playing at 2, the entry whose hide_hud was turned off.
    EXPECT_FALSE(cinematics.HidesHud());
    cinematics.playing = 0;
    EXPECT_TRUE(cinematics.HidesHud());
    cinematics.playing = 7;
    EXPECT_EQ(cinematics.Letterbox(), 0.0f) << "an index past the list";
}

} // namespace
} // namespace kx
