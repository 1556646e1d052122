// Edited clips in the scene: a model's sidecar applied over its clips, and the moves between the
// editable records and the scene's clips.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AnimationFixture.h"
#include "scene/AnimSidecar.h"

namespace fs = std::filesystem;
using nlohmann::json;
using animtest::Rig;
using kx::Clip;

namespace {

// Each test gets a temp folder, a model path in it and a scene with one entity, "Lift". One group
// of tests writes a JSON sidecar beside that path, runs it through ApplyAnimSidecar and checks the
// returned count, the stderr log and the scene's clips. The other builds records in memory and
// converts them with SceneClipFromEdit or EditClipFromScene. The model itself is never written,
// since only its path is used to find the sidecar.
class SidecarSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs in parallel from sharing a folder.
        dir = fs::temp_directory_path() / ("kx_sidecar_scene_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // "sub" has to exist for the "sub/.." spelling of the model path to resolve.
        fs::create_directories(dir / "sub");
        model = (dir / "lift.glb").string();
        // Lift gets no rest pose and stands at y = 0.5; the rest pose test depends on the first.
        lift = rig.Add("Lift", entt::null, {0, 0.5f, 0}, false);
    }
    void TearDown() override { fs::remove_all(dir); }

    void WriteSidecar(const json& clips) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test applies it.
        std::ofstream(dir / "lift.anims.json", std::ios::binary) << json{{"quillmoor_anims", 1}, {"clips", clips}}.dump();
    }
    // The keys are listed last first, yet the tests look for `height` in values[1], so loading has
    // to sort the times and move the values along. Rise(3) must end as times {0, 1} with y 0.5 and
    // 3.
    static json Rise(float height) {
        return {{"name", "Rise"},
                {"tracks", {{{"node", "Lift"}, {"times", {1, 0}}, {"t", {{0, height, 0}, {0, 0.5, 0}}}}}}};
    }
    // The function captures `this`, so it must not be called after the fixture is gone.
    kx::NodeEntityFn Lookup() {
        return [this](std::string_view name) { return rig.scene.FindEntity(name); };
    }
    // Applies the sidecar and returns what it logged.
    std::string Apply(size_t& applied, size_t firstClip = 0, const std::string& path = "") {
        ::testing::internal::CaptureStderr();
        // An empty path stands for the fixture's model, so the case of a truly empty path has to
        // call ApplyAnimSidecar directly.
        applied = kx::ApplyAnimSidecar(rig.scene, path.empty() ? model : path, firstClip, Lookup());
        return ::testing::internal::GetCapturedStderr();
    }
    // The model's own version of "Rise" ends at y = 1.5, while the sidecar's ends at 3 or 4.
    // Reading values[1].y therefore tells which of them a scene clip came from.
    Clip OwnRise() {
        Clip clip;
        clip.name = "Rise";
        clip.duration = 1.0f;
        clip.channels.push_back(Rig::Channel(lift, Clip::Path::Translation, {0, 1}, {{0, 0.5f, 0, 0}, {0, 1.5f, 0, 0}}));
        clip.root_channel = 0;
        clip.events.push_back({0.5f, "own"});
        return clip;
    }
    fs::path dir;
    std::string model;
    Rig rig;
    entt::entity lift{entt::null};
};

TEST_F(SidecarSceneTest, WithoutASidecarNothingHappensAndNothingIsLogged) {
    size_t applied = 9;
    EXPECT_EQ(Apply(applied), "");
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(Apply(applied), "");
    fs::create_directories(dir / "lift.anims.json");  // a folder in its place is no sidecar either
    EXPECT_EQ(Apply(applied), "");
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(kx::ApplyAnimSidecar(rig.scene, "", 0, Lookup()), 0u);
}

TEST_F(SidecarSceneTest, TheFileIsReadOnceUntilItChanges) {
    // json::array is needed for a single clip: a braced list of one json value may be taken as a
    // copy of that object instead of an array.
    WriteSidecar(json::array({Rise(3)}));
    size_t applied = 0;
    const std::string first = Apply(applied);
    EXPECT_EQ(applied, 1u);
    EXPECT_NE(first.find("Animations beside " + model + ": 1 edited clips (lift.anims.json)"), std::string::npos) << first;
    // The log line comes with reading the file, so silence together with a count of 1 shows that
    // the cache was used.
    EXPECT_EQ(Apply(applied), "");
    EXPECT_EQ(applied, 1u);  // the cached sidecar is applied again
    // Another spelling of the same folder shares the entry.
    EXPECT_EQ(Apply(applied, 0, (dir / "sub" / ".." / "lift.glb").string()), "");
    const fs::path file = dir / "lift.anims.json";
    // The content stays the same; only the modification time moves. Two whole seconds make the
    // change visible even where file times are coarse.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
    EXPECT_NE(Apply(applied).find("1 edited clips"), std::string::npos);
}

TEST_F(SidecarSceneTest, AnUnreadableSidecarWarnsOnceAndAppliesNothing) {
    // This is valid JSON, but an array where an object is expected, so it is the format check that
    // fails and not the parser.
    std::ofstream(dir / "lift.anims.json") << "[1, 2]";
    size_t applied = 9;
    const std::string log = Apply(applied);
    EXPECT_EQ(applied, 0u);
    EXPECT_NE(log.find("Animations beside " + model + ": it isn't a Quillmoor animations file (" +
                       (dir / "lift.anims.json").string() + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(Apply(applied), "");
}

TEST_F(SidecarSceneTest, AClipOfTheSameNameIsReplacedInPlaceAndKeepsPlaying) {
    rig.scene.clips.push_back(OwnRise());
    ASSERT_TRUE(rig.scene.PlayAnimation("Rise", kx::AnimationOptions{}, entt::null));
    // A step of zero evaluates the clip once with its old keys without moving its time, so the
    // swap below happens under a clip already in use.
    rig.scene.UpdateAnimations(0.0f);
    WriteSidecar({Rise(3), json{{"name", "Spin"}, {"tracks", {{{"node", "Lift"}, {"times", {0, 2}}, {"r", {{0, 0, 0, 1}, {0, 1, 0, 0}}}}}}}});
    size_t applied = 0;
    Apply(applied);
    EXPECT_EQ(applied, 2u);
    ASSERT_EQ(rig.scene.clips.size(), 2u);
    EXPECT_EQ(rig.scene.clips[0].name, "Rise");
    EXPECT_EQ(rig.scene.clips[1].name, "Spin");
    EXPECT_FLOAT_EQ(rig.scene.clips[1].duration, 2.0f);
    // Spin only rotates, so there is no translation to serve as root and the index is -1.
    EXPECT_EQ(rig.scene.clips[1].root_channel, -1);
    rig.scene.UpdateAnimations(1.0f);
    // Playing entries refer to clips by index, so replacing in slot 0 keeps this one valid. After
    // one second it stands on the new last key, 3; the old keys would give 1.5.
    EXPECT_NEAR(rig.T(lift).position.y, 3.0f, 1e-5f);
    // Without its own events the model clip's stay.
    ASSERT_EQ(rig.scene.clips[0].events.size(), 1u);
    EXPECT_EQ(rig.scene.clips[0].events[0].name, "own");
}

TEST_F(SidecarSceneTest, ClipsBeforeTheFirstClipBelongToOtherFilesAndAreNeverReplaced) {
    rig.scene.clips.push_back(OwnRise());
    WriteSidecar(json::array({Rise(3)}));
    size_t applied = 0;
    // With firstClip 1 the clip at index 0 is outside the search, so the equal name doesn't count
    // and the edited clip is appended.
    Apply(applied, 1);
    EXPECT_EQ(applied, 1u);
    ASSERT_EQ(rig.scene.clips.size(), 2u);
    EXPECT_EQ(rig.scene.clips[0].channels[0].values[1].y, 1.5f);
    EXPECT_EQ(rig.scene.clips[1].channels[0].values[1].y, 3.0f);
}

// One FBX take converted by Blender is "Hero|Hero|Walk", by Assimp "Hero|Walk": a sidecar saved
// with one converter puts its keys over the clip of the same action (the part after the last
// "|") that the other made, and the clip keeps the name the scripts know it by here. Two clips of
// that action leave the choice open: the edited clip is added as it is.
TEST_F(SidecarSceneTest, AClipNamedByAnotherConverterGoesOverTheClipOfItsAction) {
    // Each row has the model's clip names, the name in the sidecar and the names expected
    // afterwards. A name without "|" is its own action, so "Walk" matches "Hero|Walk".
    const struct {
        std::vector<std::string> own;
        std::string saved;
        std::vector<std::string> after;
    } cases[] = {
        {{"Hero|Walk"}, "Hero|Hero|Walk", {"Hero|Walk"}},
        {{"Hero|Hero|Walk"}, "Hero|Walk", {"Hero|Hero|Walk"}},
        {{"Walk"}, "Hero|Walk", {"Walk"}},
        {{"A|Walk", "B|Walk"}, "Hero|Walk", {"A|Walk", "B|Walk", "Hero|Walk"}},
        {{"Hero|Run"}, "Hero|Walk", {"Hero|Run", "Hero|Walk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        rig.scene.clips.clear();
        for (const std::string& name : c.own) {
            rig.scene.clips.push_back(OwnRise());
            rig.scene.clips.back().name = name;
        }
        json clip = Rise(3);
        clip["name"] = c.saved;
        WriteSidecar(json::array({clip}));
        // All rows write the same path in quick succession. Row n is dated n seconds ahead, so the
        // cache sees a changed file each time; `c` must stay a reference for the subtraction to
        // give n.
        fs::last_write_time(dir / "lift.anims.json", fs::file_time_type::clock::now() + std::chrono::seconds(&c - cases));
        size_t applied = 0;
        Apply(applied);
        EXPECT_EQ(applied, 1u);
        std::vector<std::string> names;
        for (const Clip& own : rig.scene.clips) names.push_back(own.name);
        EXPECT_EQ(names, c.after);
        // An unchanged number of clips means the keys went over clip 0. With "A|Walk" and "B|Walk"
        // the list grows from 2 to 3, and clip 0 keeps its 1.5.
        const bool replaced = c.after.size() == c.own.size();
        EXPECT_EQ(rig.scene.clips[0].channels[0].values[1].y, replaced ? 3.0f : 1.5f);
    }
}

TEST_F(SidecarSceneTest, ASecondSidecarClipOfOneNameReplacesTheFirst) {
    WriteSidecar({Rise(3), Rise(4)});
    size_t applied = 0;
    Apply(applied);
    // The count is of sidecar entries applied, not of clips left: the second entry finds the clip
    // the first one just added.
    EXPECT_EQ(applied, 2u);
    ASSERT_EQ(rig.scene.clips.size(), 1u);
    EXPECT_EQ(rig.scene.clips[0].channels[0].values[1].y, 4.0f);
}

TEST_F(SidecarSceneTest, ClipsOfOnlyUnknownNodesChangeNothing) {
    rig.scene.clips.push_back(OwnRise());
    const entt::entity bare = rig.scene.registry.create();  // a name the lookup knows, without a Transform
    // Both tracks drop out, one because no entity has the name, the other because its entity has
    // no Transform. With no channel left, the model's clip must not be replaced by an empty one.
    json ghost = {{"name", "Rise"}, {"tracks", {{{"node", "Nobody"}, {"times", {0}}, {"t", {{0, 9, 0}}}},
                                                {{"node", "Bare"}, {"times", {0}}, {"t", {{0, 9, 0}}}}}}};
    WriteSidecar(json::array({ghost}));
    ::testing::internal::CaptureStderr();
    const size_t applied = kx::ApplyAnimSidecar(rig.scene, model, 0, [&](std::string_view name) {
        return name == "Bare" ? bare : rig.scene.FindEntity(name);
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(rig.scene.clips[0].channels[0].values[1].y, 1.5f);
}

TEST_F(SidecarSceneTest, MorphChannelsAndEventsOfTheModelClip) {
    Clip own = OwnRise();
    // Two weights for each of two keys make four values. Edit tracks hold no weights, so this
    // channel can only reach the result from `own`.
    own.channels.push_back(Rig::Weights(lift, {0, 1}, 2, {0, 0, 1, 1}));
    kx::EditClip edit;
    edit.name = "Rise";
    kx::EditTrack track;
    track.node = "Lift";
    track.SetKey(0, kx::TrackKey{}, 1e-6f);
    edit.tracks.push_back(track);
    // The flag separates "no events stated", which keeps the model's, from "stated as none", which
    // removes them. Events at the same time are ordered by name, so b, a at 0.3 becomes a, b.
    struct Case { bool has_events; std::vector<kx::ClipEvent> events; std::vector<std::string> expected; } cases[] = {
        {false, {}, {"own"}},
        {true, {}, {}},
        {true, {{0.3f, "b"}, {0.3f, "a"}}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        edit.has_events = c.has_events;
        edit.events = c.events;
        const Clip built = kx::SceneClipFromEdit(edit, rig.scene, Lookup(), &own);
        ASSERT_EQ(built.channels.size(), 3u);
        EXPECT_EQ(built.channels[0].path, Clip::Path::Translation);
        EXPECT_EQ(built.channels[1].path, Clip::Path::Rotation);
        EXPECT_EQ(built.channels[2].path, Clip::Path::Weights);
        EXPECT_EQ(built.channels[2].weights, own.channels[1].weights);
        std::vector<std::string> names;
        for (const auto& e : built.events) names.push_back(e.name);
        EXPECT_EQ(names, c.expected) << c.has_events;
    }
    // Without a model clip the edited clip's events are taken whatever its flag.
    edit.has_events = false;
    edit.events = {{0.1f, "mine"}};
    EXPECT_EQ(kx::SceneClipFromEdit(edit, rig.scene, Lookup(), nullptr).events.size(), 1u);
}

TEST_F(SidecarSceneTest, RotationsStayInOneHemisphereAndStepIsCarried) {
    kx::EditClip edit;
    edit.name = "Turn";
    kx::EditTrack track;
    track.node = "Lift";
    track.step = true;
    track.has_translation = false;
    track.has_scale = true;
    kx::TrackKey a, b;
    b.rotation = glm::quat(-1, 0, 0, 0);  // the identity, stored negated
    track.SetKey(0, a, 1e-6f);
    track.SetKey(1, b, 1e-6f);
    edit.tracks.push_back(track);
    const Clip built = kx::SceneClipFromEdit(edit, rig.scene, Lookup(), nullptr);
    ASSERT_EQ(built.channels.size(), 2u);
    EXPECT_EQ(built.channels[0].path, Clip::Path::Rotation);
    EXPECT_EQ(built.channels[1].path, Clip::Path::Scale);
    EXPECT_TRUE(built.channels[0].step);
    // Both signs mean the same rotation, but the dot product with the first key is -1, so the
    // second key is flipped. Otherwise blending between them would pass through zero.
    EXPECT_EQ(built.channels[0].values[1], glm::vec4(0, 0, 0, 1));
    EXPECT_EQ(built.channels[1].values[0], glm::vec4(1, 1, 1, 0));
}

TEST_F(SidecarSceneTest, AnimatedNodesGetARestPoseOnlyWhenTheyHaveNone) {
    // Posed has a rest pose at x = 5 and is then moved to 7, so a rest pose overwritten from the
    // current transform would show.
    const entt::entity posed = rig.Add("Posed", entt::null, {5, 0, 0}, true);
    rig.T(posed).position = {7, 0, 0};
    rig.T(lift).position = {0, 2, 0};
    kx::EditClip edit;
    edit.name = "Both";
    for (const char* node : {"Lift", "Posed"}) {
        kx::EditTrack track;
        track.node = node;
        track.SetKey(0, kx::TrackKey{}, 1e-6f);
        edit.tracks.push_back(track);
    }
    // The clip is dropped on purpose of the check: the conversion also adds the missing RestPose
    // components to the scene, taken from the current transform.
    kx::SceneClipFromEdit(edit, rig.scene, Lookup(), nullptr);
    ASSERT_TRUE(rig.scene.registry.all_of<kx::RestPose>(lift));
    EXPECT_EQ(rig.scene.registry.get<kx::RestPose>(lift).position, glm::vec3(0, 2, 0));
    EXPECT_EQ(rig.scene.registry.get<kx::RestPose>(posed).position, glm::vec3(5, 0, 0));
}

TEST_F(SidecarSceneTest, TheRootChannelIsTheTranslationWithFewestLiveAncestors) {
    const entt::entity top = rig.Add("Top");
    const entt::entity arm = rig.Add("Arm", top);
    const entt::entity hand = rig.Add("Hand", arm);
    const entt::entity gone = rig.Add("Gone");
    rig.scene.registry.emplace<kx::Parent>(lift, kx::Parent{gone});
    rig.scene.registry.destroy(gone);  // a dead parent ends the count
    kx::EditClip edit;
    edit.name = "Reach";
    // Lift comes last, so picking the first translation would fail. Each track gives a translation
    // and a rotation: Hand has channels 0 and 1, Arm 2 and 3, Lift 4 and 5.
    for (const char* node : {"Hand", "Arm", "Lift"}) {
        kx::EditTrack track;
        track.node = node;
        track.SetKey(0, kx::TrackKey{}, 1e-6f);
        edit.tracks.push_back(track);
    }
    const Clip built = kx::SceneClipFromEdit(edit, rig.scene, Lookup(), nullptr);
    ASSERT_EQ(built.channels.size(), 6u);
    EXPECT_EQ(built.root_channel, 4);  // Lift (0 live ancestors) beats Arm (1)
    (void)hand;
}

TEST_F(SidecarSceneTest, EditClipFromSceneThinsTimesAndStartsFromTheRestPose) {
    const entt::entity arm = rig.Add("Arm", entt::null, {1, 2, 3}, true);
    // Arm is moved off its rest pose so that the translation filled in below, (1, 2, 3), can only
    // come from the rest pose.
    rig.T(arm).position = {9, 9, 9};
    const entt::entity nameless = rig.Add("", entt::null, {}, true);
    Clip clip;
    clip.name = "Wave";
    clip.events.push_back({0.2f, "e"});
    // The first two times are 0.000005 s apart and merge into one key. The quaternions of length 2
    // and 0 test normalising and its fallback.
    clip.channels.push_back(Rig::Channel(arm, Clip::Path::Rotation, {0.1f, 0.100005f, 1.0f},
                                         {{0, 0, 0, 2}, {0, 0, 0, 2}, {0, 0, 0, 0}}, true));
    // Tracks refer to nodes by name, so a channel on an entity with an empty name yields no track.
    clip.channels.push_back(Rig::Channel(nameless, Clip::Path::Translation, {0}, {{1, 1, 1, 0}}));
    clip.channels.push_back(Rig::Weights(arm, {0.5f}, 1, {1}));
    const kx::EditClip edit = kx::EditClipFromScene(clip, rig.scene);
    // The test sets no duration on the clip; 1.0 is the time of its last key.
    EXPECT_EQ(edit.duration, 1.0f);
    EXPECT_TRUE(edit.has_events);
    ASSERT_EQ(edit.tracks.size(), 1u);
    const kx::EditTrack& track = edit.tracks[0];
    EXPECT_EQ(track.node, "Arm");
    EXPECT_TRUE(track.step);
    EXPECT_FALSE(track.has_translation);
    EXPECT_TRUE(track.has_rotation);
    EXPECT_FALSE(track.has_scale);
    // The weights key at 0.5 is absent: morph channels add no times to a track.
    EXPECT_EQ(track.times, (std::vector<float>{0.1f, 1.0f}));
    EXPECT_EQ(track.keys[0].translation, glm::vec3(1, 2, 3));
    EXPECT_EQ(track.keys[0].rotation, glm::quat(1, 0, 0, 0));  // normalised
    EXPECT_EQ(track.keys[1].rotation, glm::quat(1, 0, 0, 0));  // zero length: the identity
}

TEST_F(SidecarSceneTest, AnEditedClipGoesToTheSceneAndBack) {
    WriteSidecar(json::array({Rise(3)}));
    size_t applied = 0;
    Apply(applied);
    ASSERT_EQ(applied, 1u);
    const kx::EditClip back = kx::EditClipFromScene(rig.scene.clips[0], rig.scene);
    ASSERT_EQ(back.tracks.size(), 1u);
    EXPECT_EQ(back.tracks[0].times, (std::vector<float>{0, 1}));
    EXPECT_FLOAT_EQ(back.tracks[0].keys[1].translation.y, 3.0f);
    // Checking both keys shows that each value stayed with its own time when the sidecar's
    // reversed keys were sorted.
    EXPECT_FLOAT_EQ(back.tracks[0].keys[0].translation.y, 0.5f);
}

} // namespace
