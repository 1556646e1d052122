// The procedural walk on a humanoid built in code: which clips count as gaits, how far feet and
// hands are pulled in and with what weight, the stance memory, and the arms that something else
// holds (seated, reaching, carrying, under a montage, the player's own).
#include "gameplay/ProceduralWalk.h"

#include <gtest/gtest.h>

#include <cmath>

#include "WalkRig.h"
#include "gameplay/CharacterIk.h"
#include "scene/Transforms.h"
#include "scene/components/Characters.h"

namespace {

using namespace kx;
using kx::testing_rig::WalkRig;

// One frame at 60 Hz. Tests that need the stance memory to hold still pass 0 instead.
constexpr float kDt = 1.0f / 60.0f;

// The foot's sideways distance from the centre line (the rig's centre line is x = 0).
float Out(const WalkRig& r, entt::entity e) { return std::abs(r.At(e).x); }

// The angle of the single rotation that leads from a to b, whatever its axis; 0 means the same
// orientation.
float Degrees(const glm::quat& a, const glm::quat& b) {
    return glm::degrees(QuatAngle(glm::normalize(glm::inverse(a) * b)));
}

// Posing writes bent thighs and shins back into the rig, so a second pose on the same rig needs
// this first to measure from straight legs. The foot's own transform isn't touched, so an offset
// given by MoveOut stays.
void StraightenLegs(WalkRig& r) {
    for (int i = 0; i < 2; ++i) {
        r.scene.registry.get<Transform>(r.thigh[i]).rotation = glm::quat(1, 0, 0, 0);
        r.scene.registry.get<Transform>(r.shin[i]).rotation = glm::quat(1, 0, 0, 0);
    }
}

// Feet 0.3 m out: 0.225 m past the limit of 0.375 x the hip width of 0.2 m.
void WidenFeet(WalkRig& r) {
    for (int i = 0; i < 2; ++i) r.MoveOut(r.foot[i], i, 0.2f);
}

// Letter case doesn't matter, and an excluded word wins wherever it stands: walk_sneak and
// Crouch_Walk both fail. HorseRun fails although it contains "run".
TEST(ProceduralWalk, GaitClipsAreWalkRunJogAndSprintWithoutTheExcludedWords) {
    const struct {
        const char* name;
        bool gait;
    } cases[] = {{"Run_Forward", true}, {"Crouch_Walk", false}, {"Sit_Idle", false}, {"walk_sneak", false},
                 {"jog_loop", true},    {"idle", false},        {"SPRINT", true},    {"HorseRun", false},
                 {"Walk", true},        {"Swim_Fast", false},   {"LadderClimb", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(IsWalkGaitClip(c.name), c.gait) << c.name;
}

TEST(ProceduralWalk, ClipsFindTheirHipsThroughTheFirstSidedThighChannel) {
    WalkRig r;
    // The spine channel comes first and is passed over; the right thigh alone is enough to lead to
    // the hips. A clip that moves only an arm leads nowhere.
    EXPECT_EQ(HipsOfClip(r.scene, r.scene.clips[static_cast<std::size_t>(r.Clip("Walk", {r.spine, r.thigh[1]}))]),
              r.hips);
    EXPECT_EQ(HipsOfClip(r.scene, r.scene.clips[static_cast<std::size_t>(r.Clip("Wave", {r.upper[0]}))]), entt::null);
    // Starts at a value no side has, so that a call which left it unwritten would show. Left is -1
    // here, and an entity that is no known bone sets it back to 0.
    std::int32_t side = 7;
    EXPECT_EQ(ClassifyEntityBone(r.scene, r.thigh[0], side), HumanoidPart::UpperLeg);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(ClassifyEntityBone(r.scene, r.scene.NewEntity(), side), HumanoidPart::None);
    EXPECT_EQ(side, 0);
    EXPECT_EQ(ChildOfPart(r.scene, r.thigh[0], HumanoidPart::LowerLeg, 0), r.shin[0]);
    EXPECT_EQ(ChildOfPart(r.scene, r.hips, HumanoidPart::UpperLeg, 1), r.thigh[1]);
    // Only direct children count: the foot hangs further down the leg, so the hips don't find it.
    EXPECT_EQ(ChildOfPart(r.scene, r.hips, HumanoidPart::Foot, 0), entt::null);
}

// The clip mix sets the weight: the sum of the gait clips over max(1, all clips).
TEST(ProceduralWalk, PlayingGaitClipsPullWideFeetInByTheirWeight) {
    // In the mixed case the weight is 0.3 / max(1, 0.3 + 0.7) = 0.3, so the foot moves 0.3 x 0.225
    // = 0.0675 m and ends at 0.2325. The two half gaits add up to 1 and pull in the whole excess.
    const struct {
        const char* label;
        std::vector<std::pair<const char*, float>> clips;
        float out;   // each foot's distance from the centre line afterwards
    } cases[] = {
        {"one gait clip", {{"Walk", 1.0f}}, 0.075f},
        {"two gait clips at 0.5", {{"Walk", 0.5f}, {"Run", 0.5f}}, 0.075f},
        {"a gait clip at 0.3 beside an idle at 0.7", {{"Walk", 0.3f}, {"Idle", 0.7f}}, 0.3f - 0.3f * 0.225f},
        {"no gait clip", {{"Crouch_Walk", 1.0f}}, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WalkRig r;
        WidenFeet(r);
        // The clips need thigh channels, since the hips to pose are found through them.
        for (const auto& [name, weight] : c.clips) r.Play(r.Clip(name, {r.thigh[0], r.thigh[1]}), weight);
        const glm::quat foot = r.scene.WorldRotation(r.foot[0]);
        // The update reports whether it posed a character, which here is the same as whether a
        // gait clip was playing.
        EXPECT_EQ(UpdateWalkLegs(r.scene, kDt), c.out < 0.3f);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(Out(r, r.foot[i]), c.out, 1e-3f) << i;
        EXPECT_NEAR(Degrees(foot, r.scene.WorldRotation(r.foot[0])), 0.0f, 0.05f) << "the foot keeps its rotation";
        EXPECT_LT(r.At(r.foot[0]).y, 0.1f);
    }
}

TEST(ProceduralWalk, FeetInsideTheLimitStayAndThePullStopsShortOfTheCentreLine) {
    {
        WalkRig r;
        for (int i = 0; i < 2; ++i) r.MoveOut(r.foot[i], i, -0.04f);   // 0.06 m out, inside 0.075 m
        // A negative memory means that nothing has been remembered yet.
        float memory[2] = {-1.0f, -1.0f};
        const glm::vec3 before = r.At(r.foot[0]);
        EXPECT_TRUE(PoseWalkLegs(r.scene, r.hips, 1.0f, memory, kDt));
        EXPECT_NEAR(glm::distance(r.At(r.foot[0]), before), 0.0f, 1e-4f);
        // 0.06 - 0.075 is negative, but the excess is held at 0: a foot inside the limit is never
        // pushed outward. The call still returns true, as the legs were found and the weight
        // counts.
        EXPECT_EQ(memory[0], 0.0f);
    }
    {
        // A memory larger than the foot's offset pulls it to 0.05 x the hip width, no further.
        WalkRig r;
        WidenFeet(r);
        // Subtracting 1 m from a foot at 0.3 m would carry it far across the body; the floor of
        // 0.05 x 0.2 = 0.01 m keeps each foot on its own side.
        float memory[2] = {1.0f, 1.0f};
        EXPECT_TRUE(PoseWalkLegs(r.scene, r.hips, 1.0f, memory, 0.0f));
        EXPECT_NEAR(Out(r, r.foot[0]), 0.01f, 1e-3f);
        EXPECT_NEAR(Out(r, r.foot[1]), 0.01f, 1e-3f);
        EXPECT_EQ(memory[0], 1.0f) << "dt 0 leaves the memory";
    }
    {
        WalkRig r;
        WidenFeet(r);
        float memory[2] = {0.1f, 0.1f};
        EXPECT_TRUE(PoseWalkLegs(r.scene, r.hips, 1.0f, memory, 0.0f));
        // The remembered 0.1 m drives the pull, not the measured 0.225 m: 0.3 - 0.1 = 0.2.
        EXPECT_NEAR(Out(r, r.foot[0]), 0.2f, 1e-3f) << "dt 0 still poses with the memory";
        // A negligible weight and missing hips both return false.
        EXPECT_FALSE(PoseWalkLegs(r.scene, r.hips, 0.001f, memory, kDt));
        EXPECT_FALSE(PoseWalkLegs(r.scene, entt::null, 1.0f, memory, kDt));
    }
}

TEST(ProceduralWalk, TheMemoryTakesTheFirstExcessThenFollowsAtTwoAndAHalfASecond) {
    WalkRig r;
    WidenFeet(r);
    float memory[2] = {-1.0f, -1.0f};
    PoseWalkLegs(r.scene, r.hips, 1.0f, memory, kDt);
    EXPECT_NEAR(memory[0], 0.225f, 1e-4f);
    StraightenLegs(r);
    for (int i = 0; i < 2; ++i) r.MoveOut(r.foot[i], i, -0.2f);   // back to 0.1 m: an excess of 0.025 m
    PoseWalkLegs(r.scene, r.hips, 1.0f, memory, 0.1f);
    // Each call closes 2.5 x dt of the gap to the measured excess, here 0.25 of it, so the memory
    // goes from 0.225 to 0.175. This keeps the pull from jumping when the stance changes.
    EXPECT_NEAR(memory[0], 0.225f + (0.025f - 0.225f) * 0.25f, 1e-4f);
    // The foot stands at 0.1 m and the memory asks for 0.175 m, more than there is, so the floor
    // decides.
    EXPECT_NEAR(Out(r, r.foot[0]), 0.01f, 1e-3f) << "the remembered excess pulls, down to 0.05 W";
}

TEST(ProceduralWalk, TheMemoryRestartsAfterMoreThanTwoUpdatesWithoutAGait) {
    for (const int gap : {1, 3}) {
        SCOPED_TRACE(gap);
        WalkRig r;
        WidenFeet(r);
        const std::int32_t walk = r.Clip("Walk", {r.thigh[0]});
        const std::int32_t idle = r.Clip("Idle", {r.thigh[0]});
        r.Play(walk, 1.0f);
        UpdateWalkLegs(r.scene, kDt);
        // The first update put this state on the hips entity, where the memory lives between
        // frames.
        WalkLegState& state = r.scene.registry.get<WalkLegState>(r.hips);
        // No stance in this test measures 0.5, so finding it later proves that the memory was kept
        // and not taken anew.
        state.excess[0] = state.excess[1] = 0.5f;   // a marker
        // The playing entry stays and only its clip changes, so the character is still animated
        // but without a gait.
        r.scene.playing[0].clip = idle;
        for (int i = 0; i < gap; ++i) UpdateWalkLegs(r.scene, kDt);
        StraightenLegs(r);
        r.scene.playing[0].clip = walk;
        // With dt 0 a kept memory doesn't drift toward the measured excess, so the result is
        // either exactly the marker or the fresh 0.225.
        UpdateWalkLegs(r.scene, 0.0f);
        const float expected = gap > 1 ? 0.225f : 0.5f;
        EXPECT_NEAR(r.scene.registry.get<WalkLegState>(r.hips).excess[0], expected, 1e-4f);
    }
}

TEST(ProceduralWalk, ThighsBelowAnExtraBoneAreNoLegChain) {
    WalkRig r;
    const entt::entity pelvis = r.Bone("Extra", r.hips, {0, 0, 0});
    // The extra bone sits at the hips' own place, so no joint moves: only the parentage breaks the
    // chain, because a thigh must be a direct child of the hips.
    r.scene.registry.get<Parent>(r.thigh[0]).parent = pelvis;
    r.scene.UpdateWorldTransforms();
    EXPECT_FALSE(WalkLegChainsOf(r.scene, r.hips).found);
    float memory[2] = {-1.0f, -1.0f};
    EXPECT_FALSE(PoseWalkLegs(r.scene, r.hips, 1.0f, memory, kDt));
    // The right leg is intact, yet its entry stays null. Callers must test found before using any
    // bone of the chain.
    const WalkLegChains& right = WalkLegChainsOf(r.scene, r.hips);
    EXPECT_EQ(right.thigh[1], entt::null) << "the right leg isn't searched when the left fails";
    // Found chains are kept as first found.
    WalkRig good;
    EXPECT_TRUE(WalkLegChainsOf(good.scene, good.hips).found);
    // A new search would reject a thigh under the spine. The second call still says found, so a
    // rig re-parented after its first search goes on with the old chain.
    good.scene.registry.get<Parent>(good.thigh[0]).parent = good.spine;
    EXPECT_TRUE(WalkLegChainsOf(good.scene, good.hips).found);
}

// ---- arms

TEST(ProceduralWalkArms, TheSwitchIsOffForValuesBeginningWithZero) {
    // Only the first character decides: "0ff" begins with a zero and switches off, while the word
    // "off" and a zero after a space don't. A null pointer is the unset case.
    const struct {
        const char* value;
        bool off;
    } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"0ff", true}, {"1", false}, {"off", false}, {" 0", false}};
    for (const auto& c : cases) EXPECT_EQ(WalkArmsSwitchedOff(c.value), c.off) << (c.value ? c.value : "unset");
}

// A T pose's hands stand 0.73 m out; the clearance at shoulder height is max(0.875 W, 0.45 S) =
// 0.18 m, so 70 % of the 0.55 m beyond it is pulled in at full weight.
constexpr float kTPoseOut = 0.73f;
// 0.7 x 0.55 = 0.385 m, so a hand at full weight ends at 0.73 - 0.385 = 0.345 m.
constexpr float kTPosePull = 0.7f * (0.73f - 0.18f);

struct ArmCase {
    const char* label;
    float weight[2];   // the share of the pull each hand gets
};

void ExpectHands(const WalkRig& r, const float (&weight)[2]) {
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(Out(r, r.hand[i]), kTPoseOut - kTPosePull * weight[i], 2e-3f) << i;
}

TEST(ProceduralWalkArms, HandsOutToTheSidesArePulledInAndHangingHandsStay) {
    {
        WalkRig r;
        // Channels on the upper arms are enough for the arm update; unlike the leg update it needs
        // no thigh channel.
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        EXPECT_TRUE(UpdateWalkArms(r.scene, kDt, nullptr, 0));
        ExpectHands(r, {1.0f, 1.0f});
        for (int i = 0; i < 2; ++i) EXPECT_GT(r.At(r.fore[i]).z, r.At(r.upper[i]).z) << "the elbow points backward";
    }
    {
        // An A pose: the hands 45 degrees down, below half the torso height above the hips, get a
        // clearance between the hip's 1.25 W and the shoulder's 0.18 m.
        WalkRig r;
        // The angles are mirrored because both arms turn about the same z axis and have to drop
        // alike.
        for (int i = 0; i < 2; ++i)
            r.scene.registry.get<Transform>(r.upper[i]).rotation =
                glm::angleAxis(glm::radians(i == 0 ? 45.0f : -45.0f), glm::vec3(0, 0, 1));
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        const glm::vec3 p = r.At(r.hand[0]);
        // t runs from 0 at the hips, 0.95 m up, to 1 at half the torso's 0.55 m above them. At t =
        // 0.5 the clearance would be 0.09 + 0.125 = 0.215 m.
        const float t = 2.0f * (p.y - 0.95f) / 0.55f;
        // These bounds keep the hand well inside the blend; at either end the formula below would
        // test only one of the two clearances.
        ASSERT_GT(t, 0.3f);
        ASSERT_LT(t, 0.9f);
        const float clearance = 0.18f * t + 1.25f * 0.2f * (1.0f - t);
        UpdateWalkArms(r.scene, kDt, nullptr, 0);
        EXPECT_NEAR(Out(r, r.hand[0]), std::abs(p.x) - 0.7f * (std::abs(p.x) - clearance), 2e-3f);
    }
    {
        WalkRig r(true);
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        const glm::vec3 before = r.At(r.hand[1]);
        UpdateWalkArms(r.scene, kDt, nullptr, 0);
        // The hand already lies within its clearance, so there is nothing to pull in.
        EXPECT_NEAR(glm::distance(r.At(r.hand[1]), before), 0.0f, 1e-4f) << "a hand at the hip isn't moved";
    }
    {
        WalkRig r;
        r.Play(r.Clip("Idle", {r.upper[0], r.upper[1]}), 1.0f);
        EXPECT_FALSE(UpdateWalkArms(r.scene, kDt, nullptr, 0));
    }
}

TEST(ProceduralWalkArms, ArmsThatSomethingElseHoldsKeepTheClipsPose) {
    const struct {
        const char* label;
        void (*setup)(WalkRig&);
        float weight[2];
    } cases[] = {
        {"seated", [](WalkRig& r) { r.scene.registry.emplace<SeatedOn>(r.hero); }, {0, 0}},
        {"left hand reaching", [](WalkRig& r) { r.scene.registry.emplace<CharacterIK>(r.hero).hands[0].active = true; }, {0, 1}},
        {"right effector fading out",
         [](WalkRig& r) {
             CharacterIK& ik = r.scene.registry.emplace<CharacterIK>(r.hero);
             ik.full_body = true;
             // The effector isn't active but still has influence left, and that alone takes the
             // whole pull from its arm. Without full_body, as in the next case, effectors are
             // ignored.
             ik.effectors[1].current = 0.5f;
         },
         {1, 0}},
        {"an effector without full-body IK",
         [](WalkRig& r) { r.scene.registry.emplace<CharacterIK>(r.hero).effectors[1].active = true; },
         {1, 1}},
        {"left hand holding a prop",
         [](WalkRig& r) {
             // The prop hangs two levels below the hand, so the search has to look past direct
             // children.
             const entt::entity grip = r.Bone("Grip", r.hand[0], {});
             const entt::entity prop = r.Bone("Prop", grip, {});
             r.scene.registry.emplace<MeshRenderer>(prop);
         },
         {0, 1}},
        {"a hidden prop",
         [](WalkRig& r) {
             const entt::entity prop = r.Bone("Prop", r.hand[0], {});
             r.scene.registry.emplace<MeshRenderer>(prop).visible = false;
         },
         {1, 1}},
        {"a prop five levels down",
         [](WalkRig& r) {
             entt::entity at = r.hand[0];
             // Four holders put the prop on the fifth level, which the search doesn't reach, so
             // the hand counts as empty.
             for (int i = 0; i < 4; ++i) at = r.Bone("Holder" + std::to_string(i), at, {});
             r.scene.registry.emplace<MeshRenderer>(r.Bone("Prop", at, {}));
         },
         {1, 1}},
        {"the player's own left arm", nullptr, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WalkRig r;
        if (c.setup) c.setup(r);
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        // An arm is excluded by its upper arm bone. The count passed below is 1 only for the case
        // without a setup; with 0 the array is ignored.
        const entt::entity excluded[1] = {r.upper[0]};
        UpdateWalkArms(r.scene, kDt, excluded, c.setup ? 0 : 1);
        ExpectHands(r, c.weight);
    }
}

// Each masked channel on an arm bone multiplies that arm's weight by 1 - 0.5. One channel leaves
// 0.5, and three leave 0.5 x 0.5 x 0.5 = 0.125.
TEST(ProceduralWalkArms, MontagesDampAnArmOncePerMaskedChannel) {
    const struct {
        const char* label;
        int channels;   // upper arm, then forearm, then hand
        float weight;
    } cases[] = {{"the upper arm", 1, 0.5f}, {"the whole arm", 3, 0.125f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WalkRig r;
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        std::vector<entt::entity> masked = {r.upper[0], r.fore[0], r.hand[0]};
        masked.resize(static_cast<std::size_t>(c.channels));
        masked.push_back(r.spine);   // not an arm bone: no damping
        Montage m;
        m.clip = r.Clip("Wave", masked);
        m.weight = 0.5f;
        // The mask runs parallel to the clip's channels, so it is sized after the spine has been
        // added.
        m.mask.assign(masked.size(), true);
        r.scene.montages.push_back(m);
        UpdateWalkArms(r.scene, kDt, nullptr, 0);
        // The montage has no channel on the right arm, so that hand gets the full pull.
        ExpectHands(r, {c.weight, 1.0f});
    }
}

TEST(ProceduralWalkArms, ArmsNeedHipsWithinEightAncestorsAndBothHands) {
    for (const int links : {5, 6}) {
        SCOPED_TRACE(links);   // the hips are the eighth, then the ninth ancestor
        WalkRig r(false, 2, links);
        r.Play(r.Clip("Walk", {r.upper[0], r.upper[1]}), 1.0f);
        EXPECT_EQ(UpdateWalkArms(r.scene, kDt, nullptr, 0), links == 5);
    }
    // This rig has one hand only. One missing hand rules out both arms, so the update does nothing
    // at all.
    WalkRig one(false, 1);
    EXPECT_FALSE(WalkArmChainsOf(one.scene, one.hips).found);
    one.Play(one.Clip("Walk", {one.upper[0], one.upper[1]}), 1.0f);
    EXPECT_FALSE(UpdateWalkArms(one.scene, kDt, nullptr, 0));
    const WalkArmChains& arms = WalkArmChainsOf(one.scene, one.hips);
    // The search fills in what it does find even when found is false, such as this toe and
    // forearm.
    EXPECT_EQ(arms.toe[0], one.toe[0]);
    EXPECT_EQ(arms.fore_arm[1], one.fore[1]);
}

// The crowd baker's path: the posing calls work on any character, without playing clips.
TEST(ProceduralWalkArms, TheBakersCallsPoseAnyCharacterOutsideTheFrame) {
    WalkRig r;
    WidenFeet(r);
    r.scene.registry.emplace<MeshRenderer>(r.Bone("Cup", r.hand[1], {}));
    // The clip is never played: it serves only to look up the hips, and the weights come from the
    // caller.
    const std::int32_t walk = r.Clip("Walk", {r.thigh[0], r.upper[0]});
    EXPECT_EQ(HipsOfClip(r.scene, r.scene.clips[static_cast<std::size_t>(walk)]), r.hips);
    float legs[2] = {-1.0f, -1.0f};
    EXPECT_TRUE(PoseWalkLegs(r.scene, r.hips, 1.0f, legs, kDt));
    float arms[2] = {1.0f, 1.0f};
    // Edits the caller's weights in place: a hand that holds a visible mesh goes to 0, the other
    // keeps its value. It has to come before PoseWalkArms, which is given only the weights.
    DropHeldHands(r.scene, r.hips, arms);
    EXPECT_EQ(arms[0], 1.0f);
    EXPECT_EQ(arms[1], 0.0f);
    EXPECT_TRUE(PoseWalkArms(r.scene, r.hips, arms));
    ExpectHands(r, {1.0f, 0.0f});
    EXPECT_NEAR(Out(r, r.foot[0]), 0.075f, 1e-3f);
}

} // namespace
