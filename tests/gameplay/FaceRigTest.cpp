// Faces found by name: the classifiers of bone and morph-target names, the bones and targets a
// character's face binds to, and what a level's reset keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

using namespace kx;

namespace {

// A character root with bones and meshes below it, made in the order given.
struct Rig {
    Scene scene;
    // The initialiser uses scene, so scene must stay declared above it.
    entt::entity root = scene.CreateEntity("Guard");

    entt::entity Bone(const std::string& name, entt::entity parent = entt::null) {
        // Nothing marks the entity as a bone: it has a name and a parent, and a null parent means
        // the root. A test turns it into a mesh by adding a component.
        const entt::entity e = scene.CreateEntity(name);
        scene.registry.emplace<Parent>(e, Parent{parent == entt::null ? root : parent});
        return e;
    }
    entt::entity Mesh(const std::string& name, std::vector<std::string> targets, entt::entity parent = entt::null) {
        const entt::entity e = Bone(name, parent);
        MorphWeights& m = scene.registry.emplace<MorphWeights>(e);
        m.target_names = std::move(targets);
        // Sized from the member because targets has been moved from by now. An empty list still
        // leaves the entity with a MorphWeights component.
        m.weights.assign(m.target_names.size(), 0.0f);
        return e;
    }
    // Siblings under the root that a walk meets in the order given: the kx::Parent storage is
    // visited from its last slot, so they are made the other way round.
    std::vector<entt::entity> BonesInWalkOrder(const std::vector<std::string>& names) {
        std::vector<entt::entity> bones(names.size());
        // Counting down makes names[0] last, yet each entity goes into its own slot, so bones[i]
        // still belongs to names[i]. The test comes before the decrement, which lets the unsigned
        // index stop at zero.
        for (std::size_t i = names.size(); i-- > 0;) bones[i] = Bone(names[i]);
        return bones;
    }
    std::string NameOf(entt::entity e) const {
        return e == entt::null ? "(none)" : scene.registry.get<NameComponent>(e).name;
    }
};

} // namespace

TEST(FaceNames, NormalisedNamesAndEyeSides) {
    // What stands before the last colon goes, letters become lower case and separators drop out,
    // but digits stay: "Eye_L.001" becomes "eyel001".
    EXPECT_EQ(NormalizeRigName("mixamorig:LeftEye"), "lefteye");
    EXPECT_EQ(NormalizeRigName("Eye_L.001"), "eyel001");
    EXPECT_EQ(NormalizeRigName("a:b:Jaw"), "jaw");
    // 0 is left, 1 is right and -1 means not an eye bone with one clear side. Lids, sockets,
    // brows, end bones and targets are refused even when they name a side, and "LeftEyeRight" is
    // refused because it names both.
    const std::pair<const char*, int> sides[] = {
        {"Eye.L", 0},       {"Eye.R", 1},      {"LeftEyeLid", -1}, {"eye_socket_L", -1}, {"eye", -1},
        {"leye", 0},        {"reye", 1},       {"L_Eye_Ctrl", 0},  {"RightEye", 1},      {"EyeBrow.L", -1},
        {"eye_end_r", -1},  {"EyeTarget", -1}, {"lash_l", -1},     {"LeftEyeRight", -1}, {"Head", -1},
    };
    for (const auto& [name, side] : sides) EXPECT_EQ(EyeSideOfBone(name), side) << name;
}

TEST(FaceNames, JawScoresAndChannels) {
    // A bare "jaw", also with a numeric suffix such as ".001", scores 2, and a jaw with a known
    // addition scores 1. Other endings score 0, so "jawline" and "jaw2x" can't be taken for the
    // bone.
    const std::pair<const char*, int> jaws[] = {
        {"Jaw", 2}, {"jaw.001", 2}, {"jaw_bone", 1}, {"lowerjaw", 1}, {"Jaw_L", 1}, {"JawRoot", 1},
        {"jawline", 0}, {"Head", 0}, {"jaw2x", 0},
    };
    for (const auto& [name, score] : jaws) EXPECT_EQ(JawBoneScore(name), score) << name;
    // Channels 1 to 7 take mouth shapes and 8 the jaw. A blink goes to 9 or 10 by its side, or to
    // 11 when the name has none. -1 leaves the target unused, as with "Basis".
    const std::pair<const char*, int> targets[] = {
        {"viseme_aa", 4}, {"eyeBlink_L", 9}, {"mouthSmile_L", 12}, {"Fcl_ALL_Angry", -1}, {"viseme_PP", 1},
        {"Viseme.pp", 1}, {"VISEMEPP", 1}, {"viseme_O", 6}, {"eyeBlink_R", 10}, {"blink", 11},
        {"jawOpen", 8}, {"browDown_L", 14}, {"browInnerUp", 15}, {"mouthFrown_R", 13}, {"TH", 3},
        {"oo", 7}, {"ee", 5}, {"ff", 2}, {"Basis", -1},
    };
    for (const auto& [name, channel] : targets) EXPECT_EQ(FaceChannelOfTarget(name), channel) << name;
    // The words give the same channel numbers as the target names above: "happy" gives 12, where
    // "mouthSmile_L" also lands. A word without a channel, or an empty one, gives -1.
    const std::pair<const char*, int> words[] = {
        {"happy", 12}, {"Friendly", 12}, {"sad", 13}, {"hostile", 14}, {"scared", 15}, {"bored", -1}, {"", -1},
    };
    for (const auto& [word, channel] : words) EXPECT_EQ(ExpressionChannelOfWord(word), channel) << word;
}

TEST(FaceBinding, BonesFoundByNameAndRank) {
    struct Case {
        const char* title;
        std::vector<std::string> bones;   // all under the root, in walk order
        const char* jaw;
        const char* left;
        const char* right;
    };
    // The higher rank wins, and the first bone walked wins a tie. In the fifth case "jaw_bone"
    // scores 1 while "jaw.001" and "Jaw" both score 2, so "jaw.001" is bound because it comes
    // first.
    const Case cases[] = {
        {"lids and sockets never qualify", {"LeftEyeLid", "eye_socket_L", "Eye.L", "Eye.R"}, "(none)", "Eye.L", "Eye.R"},
        {"a preferred name beats an earlier one", {"L_Eye_Ctrl", "LeftEye"}, "(none)", "LeftEye", "(none)"},
        {"two preferred left eyes: the first", {"LeftEye", "Eye_L"}, "(none)", "LeftEye", "(none)"},
        {"Jaw wins wherever it sits", {"jaw_bone", "lowerjaw", "Jaw"}, "Jaw", "(none)", "(none)"},
        {"jaw.001 scores as jaw", {"jaw_bone", "jaw.001", "Jaw"}, "jaw.001", "(none)", "(none)"},
        {"eye alone has no side", {"eye", "leye", "reye"}, "(none)", "leye", "reye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Rig rig;
        rig.BonesInWalkOrder(c.bones);
        // Faces are kept by entity, and the root of a new scene can have the same entity value as
        // the last one. A FaceSpeech shared by the cases could return an earlier case's face.
        FaceSpeech faces;
        // Binding happens inside this call when the face is created, so the bones must already be
        // in place.
        const FaceState* face = faces.GetOrCreateFace(rig.scene, rig.root, true);
        ASSERT_NE(face, nullptr);
        EXPECT_TRUE(face->bound);
        EXPECT_EQ(rig.NameOf(face->jaw), c.jaw);
        EXPECT_EQ(rig.NameOf(face->eye_left), c.left);
        EXPECT_EQ(rig.NameOf(face->eye_right), c.right);
    }
}

TEST(FaceBinding, MeshesAndTheRootAreNoBonesButMayBeTheHead) {
    Rig rig;
    rig.scene.registry.get<NameComponent>(rig.root).name = "Jaw";   // the root is never a bone
    const entt::entity head = rig.BonesInWalkOrder({"Head", "head"})[0];   // the first "head" only
    const entt::entity meshJaw = rig.Mesh("jaw", {});                // has morphs: no bone
    const entt::entity lidMesh = rig.Bone("Eye.L");
    rig.scene.registry.emplace<MeshRenderer>(lidMesh);               // a mesh: no bone
    FaceSpeech faces;
    const FaceState* face = faces.GetOrCreateFace(rig.scene, rig.root, true);
    EXPECT_EQ(face->head, head);
    // The root's name and the mesh's name would both score 2 as a jaw, so a null here shows that
    // both were passed over.
    EXPECT_EQ(face->jaw, entt::null);
    EXPECT_EQ(face->eye_left, entt::null);
    EXPECT_NE(meshJaw, entt::null);
}

TEST(FaceBinding, MorphTargetsJoinTheirChannelsInOrder) {
    Rig rig;
    const entt::entity head = rig.Bone("Head");
    // The mesh hangs below the head, so the search has to go deeper than the root's direct
    // children.
    const entt::entity mesh = rig.Mesh("Face", {"viseme_aa", "eyeBlink_L", "mouthSmile_L", "Fcl_ALL_Angry"}, head);
    FaceSpeech faces;
    const FaceState* face = faces.GetOrCreateFace(rig.scene, rig.root, true);
    // "Fcl_ALL_Angry" belongs to no channel and is left out. The index stored with each channel
    // target below is its place in the mesh's own list.
    EXPECT_EQ(face->target_names, (std::vector<std::string>{"viseme_aa", "eyeBlink_L", "mouthSmile_L"}));
    ASSERT_EQ(face->channels[4].size(), 1u);
    EXPECT_EQ(face->channels[4][0].mesh, mesh);
    EXPECT_EQ(face->channels[4][0].index, 0);
    // No weight from 0 to 1 equals this starting value.
    EXPECT_EQ(face->channels[4][0].written, -1.0f);
    ASSERT_EQ(face->channels[9].size(), 1u);
    EXPECT_EQ(face->channels[9][0].index, 1);
    ASSERT_EQ(face->channels[12].size(), 1u);
    EXPECT_EQ(face->channels[12][0].index, 2);
    EXPECT_FALSE(face->uses_face_rig);
    // No ARKit rig is made for anyone yet.
    EXPECT_FALSE(rig.scene.registry.all_of<FaceRig>(rig.root));
}

TEST(FaceBinding, RestsAndTheHeadsForward) {
    Rig rig;
    Transform turned;
    turned.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    rig.scene.registry.get<Transform>(rig.root) = turned;
    const entt::entity head = rig.Bone("Head");
    const entt::entity jaw = rig.Bone("Jaw", head);
    const glm::quat jawRest = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
    // Set before the face is created, because the rest rotation is taken from the bone when it is
    // bound.
    rig.scene.registry.get<Transform>(jaw).rotation = jawRest;
    FaceSpeech faces;
    const FaceState* face = faces.GetOrCreateFace(rig.scene, rig.root, true);
    // In world space the turned root faces +X, so a forward left in that space would have a z near
    // 0 and fail the check below.
    EXPECT_EQ(face->jaw_rest, jawRest);
    // The head turns with the root, so the body's forward is +Z in the head's frame.
    EXPECT_NEAR(face->head_forward.z, 1.0f, 1e-5f);
}

TEST(FaceRecords, CreationBlinkTimerAndInvalidEntities) {
    Rig rig;
    FaceSpeech faces;
    EXPECT_EQ(faces.GetOrCreateFace(rig.scene, rig.root, false), nullptr);
    EXPECT_EQ(faces.GetOrCreateFace(rig.scene, entt::null, true), nullptr);
    FaceSpeech reference;
    // Two new FaceSpeech objects give the same sequence, so this draw predicts the one used for
    // the blink timer. It also shows that the two refused calls above drew nothing. The draw is
    // about 0.0204, which makes the timer about 0.561 out of a range from 0.5 to 3.5.
    const float u = reference.NextRandom();
    const FaceState* face = faces.GetOrCreateFace(rig.scene, rig.root, true);
    EXPECT_FLOAT_EQ(face->blink_timer, 0.5f + 3.0f * u);
    EXPECT_EQ(faces.GetOrCreateFace(rig.scene, rig.root, false), face);
    // The generator: 12345 x 1664525 + 1013904223, top 24 bits over 2^24 - 1.
    FaceSpeech fresh;
    // Unsigned 32-bit arithmetic wraps, and the generator relies on it: the sum 21562465348
    // becomes 87628868, whose top 24 bits are 342300.
    const std::uint32_t r = 12345u * 1664525u + 1013904223u;
    EXPECT_FLOAT_EQ(fresh.NextRandom(), static_cast<float>((r >> 8) / 16777215.0));
    // A face found unbound is bound again before it is returned.
    faces.faces[rig.root].bound = false;
    // Added after the first binding, so only a new search can find it. The call below passes
    // false, which still binds an existing record again.
    rig.Bone("Jaw");
    EXPECT_NE(faces.GetOrCreateFace(rig.scene, rig.root, false)->jaw, entt::null);
}

TEST(FaceRecords, ResetKeepsSettingsIdsAndTheGenerator) {
    Rig rig;
    FaceSpeech faces;
    faces.settings.range = 12.0f;
    faces.missing.push_back({"hello", "guard"});
    faces.voices[rig.root] = {};
    faces.on_line_ended = [](std::int32_t, bool) {};
    SayOptions say;
    say.text = "Hello";
    EXPECT_EQ(faces.Say(rig.scene, nullptr, rig.root, say), 1);
    faces.ended_lines.push_back({"", "x", 0.6f, 1});
    faces.last_subtitle = "x";
    faces.bubble_count = 2;
    faces.frame_count = 9;
    // Taken after Say, so a number drawn while the line was started is already counted.
    const std::uint32_t random = faces.random;
    faces.ResetForScene();
    // What belongs to the old scene goes: faces, lines, voices, ended lines and the subtitle
    // state. Entity values can be used again by the next scene, so a record left behind could
    // attach to the wrong character.
    EXPECT_TRUE(faces.faces.empty());
    EXPECT_TRUE(faces.lines.empty());
    EXPECT_TRUE(faces.voices.empty());
    EXPECT_TRUE(faces.ended_lines.empty());
    EXPECT_TRUE(faces.last_subtitle.empty());
    EXPECT_EQ(faces.bubble_count, 0);
    EXPECT_EQ(faces.settings.range, 12.0f);
    EXPECT_EQ(faces.missing.size(), 1u);
    EXPECT_TRUE(static_cast<bool>(faces.on_line_ended));
    EXPECT_EQ(faces.frame_count, 9u);
    EXPECT_EQ(faces.random, random);
    // An id handed out before the reset therefore can't be mistaken for that of a new line.
    EXPECT_EQ(faces.Say(rig.scene, nullptr, rig.root, say), 2);   // the ids run on
}
