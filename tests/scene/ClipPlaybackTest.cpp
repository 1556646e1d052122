// Clip playback: the channel sampler, cross-fades, replays and one-shots, blending toward the
// rest pose, events across wraps, root motion, quaternion and morph-weight blending, and which
// clips belong to which entity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "AnimationFixture.h"
#include "scene/components/Render.h"

namespace {

using animtest::Rig;
using animtest::Turn;
using kx::Clip;
using Path = kx::Clip::Path;

// Checks how a channel is sampled, then how the scene's list of playing clips moves on. Play
// starts or reuses an entry for a clip on a model; UpdateAnimations then advances its time and
// weight, fires its events and writes the blended result into the bones. Tests that need an exact
// time or weight write it into the entry between those two calls. Most results are compared within
// this tolerance, while the last test asks for equality bit for bit.
constexpr float kTol = 1e-4f;

// Equal as orientations: q and -q are the same turn.
bool SameTurn(const glm::vec4& a, const glm::vec4& b) {
    // For unit quaternions the dot product is 1 or -1 when the turns agree, and the inner abs
    // drops the sign: Turn(90) against -Turn(90) gives -1, then 1. Both are normalized first, so
    // length plays no part.
    return std::abs(std::abs(glm::dot(glm::normalize(a), glm::normalize(b))) - 1.0f) < 1e-4f;
}

TEST(ClipSampler, KeysStepsLerpAndSlerp) {
    const Clip::Channel linear = Rig::Channel(entt::null, Path::Translation, {0, 1, 3}, {{0, 0, 0, 1}, {10, 0, 0, 1}, {30, 2, 0, 1}});
    Clip::Channel step = linear;
    step.step = true;
    struct Case {
        float t;
        float linearX;
        float stepX;
    } cases[] = {
        {-1.0f, 0, 0}, {0.0f, 0, 0}, {0.5f, 5, 0}, {1.0f, 10, 10}, {2.0f, 20, 10}, {2.9f, 29, 10}, {3.0f, 30, 30}, {9.0f, 30, 30},
    };
    // Between the keys at 1 and 3 s x goes from 10 to 30, so 2.9 s gives 10 + 1.9 / 2 * 20 = 29,
    // while the stepped copy holds 10 until 3 s. Times outside the keys take the nearest end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(linear.Sample(c.t).x, c.linearX, kTol);
        EXPECT_NEAR(step.Sample(c.t).x, c.stepX, kTol);
    }
    EXPECT_EQ(Clip::Channel{}.Sample(0.5f), glm::vec4(0.0f));

    // Keys closer than a microsecond are interpolated as if a microsecond apart.
    const Clip::Channel close = Rig::Channel(entt::null, Path::Translation, {0, 1e-8f}, {{0, 0, 0, 1}, {100, 0, 0, 1}});
    // The gap of 1e-8 counts as 1e-6, so 5e-9 is 0.005 of the way to 100.
    EXPECT_NEAR(close.Sample(5e-9f).x, 0.5f, 1e-3f);
    // A time that isn't a number reads the first key, never past the list.
    EXPECT_EQ(linear.Sample(std::numeric_limits<float>::quiet_NaN()).x, 0.0f);

    // Rotations take the shorter arc: a key stored as -q turns the short way to q.
    const Clip::Channel turn = Rig::Channel(entt::null, Path::Rotation, {0, 1}, {Turn(0), -Turn(90)});
    EXPECT_TRUE(SameTurn(turn.Sample(0.5f), Turn(45)));
    // Mixing the components alone would shorten the quaternion between the keys; the sample has to
    // come out at unit length.
    EXPECT_NEAR(glm::length(turn.Sample(0.25f)), 1.0f, kTol);
}

TEST(ClipSampler, MorphWeights) {
    // The weights of all keys lie in one flat list, count values to a key: {0, 0} at 0 s and {1,
    // 2} at 1 s.
    const Clip::Channel w = Rig::Weights(entt::null, {0, 1}, 2, {0, 0, 1, 2});
    Clip::Channel step = w;
    step.step = true;
    struct Case {
        const Clip::Channel* channel;
        float t;
        std::vector<float> expected;
    } cases[] = {
        {&w, -1.0f, {0, 0}}, {&w, 0.5f, {0.5f, 1}}, {&w, 5.0f, {1, 2}}, {&step, 0.5f, {0, 0}}, {&step, 1.0f, {1, 2}},
    };
    // The same vector serves each call, so SampleWeights has to set its size and overwrite what
    // the call before left.
    std::vector<float> out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        c.channel->SampleWeights(c.t, out);
        EXPECT_EQ(out, c.expected);
    }
    // No keys: zeros of the count; a weight list shorter than its keys reads only what it holds.
    Rig::Weights(entt::null, {}, 3, {}).SampleWeights(0.5f, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    // Three keys of two weights need six values and four are there: the second key is the last
    // whole one, and it is held.
    Rig::Weights(entt::null, {0, 1, 2}, 2, {1, 1, 3, 3}).SampleWeights(7.0f, out);
    EXPECT_EQ(out, (std::vector<float>{3, 3}));
}

// A character with two bones and a second model beside it.
struct TwoModels : Rig {
    entt::entity hero = Add("Hero");
    entt::entity bone = Add("Bone", hero);
    entt::entity other = Add("Other");
    entt::entity otherBone = Add("OtherBone", other);

    // Both keys are equal, so the bone gets x at any clip time and its position depends on the
    // blend weights alone.
    static Clip::Channel Hold(entt::entity target, float x) {
        return Channel(target, Path::Translation, {0, 1}, {{x, 0, 0, 1}, {x, 0, 0, 1}});
    }
};

TEST(ClipPlayback, CrossFadeCutsOrBlendsTheClipsOnTheSameModel) {
    struct Case {
        float fade;
        float after;       // seconds of updates after the second clip starts
        float idleWeight;  // an entry that left the list weighs 0
        // False only means that the entry's absence isn't checked, not that the entry must still
        // be there.
        bool idleGone;
        float walkWeight;
        float boneX;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, false, 1.0f, 1.0f},  // cut at once, before any update
        {0.0f, 0.1f, 0.0f, true, 1.0f, 3.0f},   // and gone in the next update
        {0.3f, 0.15f, 0.5f, false, 0.5f, 2.0f}, // halfway through the blend
        {0.3f, 0.3f, 0.0f, false, 1.0f, 3.0f},  // the blend is over
    };
    // Halfway through the 0.3 s fade both clips weigh 0.5, so the bone is at 0.5 * 1 + 0.5 * 3 =
    // 2. With no fade the weights change inside Play, but the bone stays at 1 until an update
    // writes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fade " << c.fade << " after " << c.after);
        TwoModels r;
        const auto idle = r.AddClip("Idle", {TwoModels::Hold(r.bone, 1)});
        const auto walk = r.AddClip("Walk", {TwoModels::Hold(r.bone, 3)});
        // The same name on the other model: a fade that went by name, or touched the whole list,
        // would change this entry as well.
        const auto elsewhere = r.AddClip("Idle", {TwoModels::Hold(r.otherBone, 5)});
        ASSERT_TRUE(r.Play("Idle", r.hero));
        ASSERT_TRUE(r.Play("Idle", r.other));
        r.Run(0.5f);
        ASSERT_TRUE(r.Play("Walk", r.hero, true, c.fade));
        r.Run(c.after);
        const kx::PlayingClip* idleEntry = r.Entry(idle);
        EXPECT_NEAR(idleEntry ? idleEntry->weight : 0.0f, c.idleWeight, kTol);
        if (c.idleGone) {
            EXPECT_EQ(idleEntry, nullptr);
        }
        ASSERT_NE(r.Entry(walk), nullptr);
        EXPECT_NEAR(r.Entry(walk)->weight, c.walkWeight, kTol);
        EXPECT_NEAR(r.T(r.bone).position.x, c.boneX, kTol);
        ASSERT_NE(r.Entry(elsewhere), nullptr) << "a clip of another model plays on";
        EXPECT_EQ(r.Entry(elsewhere)->weight, 1.0f);
    }
}

TEST(ClipPlayback, ReplayLoopsKeepTheirTimeOneShotsRestartAndHoldTheirEnd) {
    TwoModels r;
    const auto walk = r.AddClip("Walk", {Rig::Slide(r.bone, 1.0f, 2.0f)});
    const auto wave = r.AddClip("Wave", {Rig::Slide(r.otherBone, 1.0f, 4.0f)});
    ASSERT_TRUE(r.Play("Walk", r.hero, true));
    ASSERT_TRUE(r.Play("Wave", r.other, false));
    r.Run(0.4f);
    ASSERT_TRUE(r.Play("Walk", r.hero, true));
    ASSERT_TRUE(r.Play("Wave", r.other, false));
    EXPECT_NEAR(r.Entry(walk)->time, 0.4f, kTol);
    EXPECT_EQ(r.Entry(wave)->time, 0.0f);
    // The second Play of each clip reused its entry instead of adding another.
    EXPECT_EQ(r.scene.playing.size(), 2u);

    // Wave restarted from 0 and would reach 1.5 s, so it is held at its length of 1 s. Walk goes
    // on from 0.4 s and wraps.
    r.Run(1.5f);
    EXPECT_TRUE(r.scene.IsAnimationPlaying("Walk", r.hero));
    EXPECT_FALSE(r.scene.IsAnimationPlaying("Wave", r.other)) << "a one-shot at its end no longer plays";
    ASSERT_NE(r.Entry(wave), nullptr) << "but it stays, holding its last pose";
    EXPECT_FLOAT_EQ(r.Entry(wave)->time, 1.0f);
    EXPECT_NEAR(r.T(r.otherBone).position.x, 4.0f, kTol);
    // Even a fade of 0 leaves the removal of the entry to the next update.
    r.scene.StopAnimation("Wave", 0.0f, r.other);
    r.scene.UpdateAnimations(1.0f / 60.0f);
    EXPECT_EQ(r.Entry(wave), nullptr);
    EXPECT_NEAR(r.T(r.otherBone).position.x, 4.0f, kTol) << "nothing writes the bone once the clip is gone";
}

TEST(ClipPlayback, PartialWeightBlendsTowardTheBasePose) {
    struct Case {
        const char* base;
        float expectedX;
    } cases[] = {
        {"rest pose", 3.0f},      // 30 % of the clip's 10 over the rest pose's 0
        {"none", 10.0f},          // no base: the whole clip
        {"graph pose", 17.0f},    // over the graph's pose of 20
    };
    // In the last case the weights split as 0.7 * 20 + 0.3 * 10 = 17. Without a rest or graph pose
    // there is nothing to blend with, and the clip's 10 is used whole although it weighs 0.3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Rig r;
        const std::string base = c.base;
        const auto hero = r.Add("Hero");
        const auto bone = r.Add("Bone", hero, {0, 0, 0}, base == "rest pose");
        r.AddClip("Raise", {TwoModels::Hold(bone, 10)});
        ASSERT_TRUE(r.Play("Raise", hero, true, 1.0f));
        // 0.3 s into a fade of 1 s leaves the weight at 0.3.
        r.Run(0.3f, 0.1f);
        ASSERT_NEAR(r.scene.playing[0].weight, 0.3f, kTol);
        if (base == "graph pose") {
            r.scene.registry.emplace<kx::GraphPosed>(bone);
            // This has to be written before the update, which reads the position as the base of
            // the blend and then replaces it.
            r.T(bone).position.x = 20.0f;  // what the graph wrote this frame
            // With no fade left and a time step of 0, the next update blends again at exactly 0.3.
            r.scene.playing[0].fade_rate = 0.0f;
            r.scene.playing[0].target = 0.3f;
            r.scene.UpdateAnimations(0.0f);
        }
        EXPECT_NEAR(r.T(bone).position.x, c.expectedX, 1e-3f);
    }
}

TEST(ClipPlayback, EventsFireForHeavyForwardEntriesAcrossOneWrap) {
    struct Case {
        const char* what;
        bool loop;
        float speed;
        float weight;
        float from;
        float dt;
        std::vector<std::string> fired;
    } cases[] = {
        {"inside the clip", true, 1.0f, 1.0f, 0.2f, 0.4f, {"mid"}},
        {"a wrap from 0.9 to 0.1", true, 1.0f, 1.0f, 0.9f, 0.2f, {"end", "start"}},
        {"a whole length and more", true, 1.0f, 1.0f, 0.2f, 1.5f, {"start", "mid"}},
        {"a one-shot reaching its end", false, 1.0f, 1.0f, 0.9f, 0.5f, {"end"}},
        {"weight below one half", true, 1.0f, 0.4f, 0.2f, 0.4f, {}},
        {"weight exactly one half", true, 1.0f, 0.5f, 0.2f, 0.4f, {"mid"}},
        {"playing backwards", true, -1.0f, 1.0f, 0.6f, 0.4f, {}},
    };
    // The clip is 1 s long. From 0.2 a step of 1.5 s ends at 0.7 after a wrap: "start" and "mid"
    // fire once each, though 0.5 was passed twice, and "end" isn't reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoModels r;
        r.AddClip("Step", {Rig::Slide(r.bone, 1.0f, 1.0f)}, {{0.0f, "start"}, {0.5f, "mid"}, {1.0f, "end"}});
        ASSERT_TRUE(r.Play("Step", r.hero, c.loop, 0.0f, c.speed));
        kx::PlayingClip& p = r.scene.playing[0];
        p.time = c.from;
        // The target is set along with the weight; otherwise a fade could move the weight away
        // from the value under test.
        p.weight = p.target = c.weight;
        r.scene.UpdateAnimations(c.dt);
        std::vector<std::string> fired;
        for (const kx::AnimEvent& e : r.scene.anim_events) {
            fired.push_back(e.event);
            EXPECT_EQ(e.entity, r.bone) << "the clip's first living target";
            EXPECT_EQ(e.clip, "Step");
        }
        EXPECT_EQ(fired, c.fired);
    }

    // Called directly: an index out of range, a speed of 0 and a one-shot's wrap fire nothing.
    TwoModels r;
    r.AddClip("Step", {Rig::Slide(r.bone, 1.0f, 1.0f)}, {{0.0f, "start"}});
    // The span from -1 to 1 covers the mark at 0, so in the first two calls only the bad index
    // keeps it silent, and in the third only the speed of 0. The last span runs backward, which
    // counts as a wrap for a loop alone.
    r.scene.FireClipEvents(5, -1.0f, 1.0f, true, 1.0f, r.bone);
    r.scene.FireClipEvents(-1, -1.0f, 1.0f, true, 1.0f, r.bone);
    r.scene.FireClipEvents(0, -1.0f, 1.0f, true, 0.0f, r.bone);
    r.scene.FireClipEvents(0, 0.9f, 0.1f, false, 1.0f, r.bone);
    EXPECT_TRUE(r.scene.anim_events.empty());
}

TEST(ClipPlayback, OppositeQuaternionsAndMorphWeightsBlend) {
    TwoModels r;
    const auto turnA = r.AddClip("A", {Rig::Channel(r.bone, Path::Rotation, {0, 1}, {Turn(90), Turn(90)}),
                                       Rig::Weights(r.bone, {0}, 2, {1, 0})});
    // The same turn as A with its sign reversed. Summed as they are, the two would cancel to zero,
    // so the blend has to bring them to one sign first.
    const auto turnB = r.AddClip("B", {Rig::Channel(r.bone, Path::Rotation, {0, 1}, {-Turn(90), -Turn(90)}),
                                       Rig::Weights(r.bone, {0}, 3, {0, 1, 0.5f})});
    int constructed = 0;
    // Counts how often a MorphWeights component is created: once for both clips together, and not
    // again in the later update.
    r.scene.registry.on_construct<kx::MorphWeights>().connect([&](kx::Registry&, entt::entity) { ++constructed; });
    for (auto clip : {turnA, turnB}) {
        kx::PlayingClip p;
        p.clip = clip;
        p.loop = true;
        p.weight = 1.0f;
        // The entries go in directly, since Play would fade out the other clip on the same model.
        r.scene.playing.push_back(p);
    }
    r.scene.UpdateAnimations(0.1f);
    EXPECT_TRUE(SameTurn(animtest::AsVec4(r.T(r.bone).rotation), Turn(90))) << "no flip through the identity";
    EXPECT_EQ(constructed, 1);
    // Two clips of weight 1 count half each: {1, 0} and {0, 1, 0.5} give {0.5, 0.5, 0.25}. The
    // weight missing from the shorter list adds nothing.
    EXPECT_EQ(r.scene.registry.get<kx::MorphWeights>(r.bone).weights, (std::vector<float>{0.5f, 0.5f, 0.25f}));

    // One clip at half weight gives half-strength weights; weights past the clip's keep theirs.
    r.scene.playing.resize(1);
    r.scene.playing[0].weight = r.scene.playing[0].target = 0.5f;
    // The 9s aren't a base to blend with: the first two become 1 * 0.5 and 0 * 0.5, and the two
    // past the clip's count are left alone.
    r.scene.registry.get<kx::MorphWeights>(r.bone).weights = {9, 9, 9, 9};
    r.scene.UpdateAnimations(0.1f);
    EXPECT_EQ(r.scene.registry.get<kx::MorphWeights>(r.bone).weights, (std::vector<float>{0.5f, 0, 9, 9}));
    EXPECT_EQ(constructed, 1);
}

TEST(ClipPlayback, RootMotionMovesTheRootInTheParentsSpaceInTheDirectionOfPlay) {
    struct Case {
        const char* what;
        float speed;
        float from;
        float dt;
        float heroZ;  // the clip moves +x in the armature, which is turned to -z in the world
    } cases[] = {
        {"forward", 1.0f, 0.0f, 0.5f, -1.0f},
        {"forward across the wrap", 1.0f, 0.9f, 0.2f, -0.4f},
        {"backward", -1.0f, 0.6f, 0.2f, 0.4f},
        {"backward across the wrap", -1.0f, 0.1f, 0.2f, 0.4f},
    };
    // The clip covers 2 units of x in its 1 s, and the armature's turn makes +x into -z. From 0.9
    // over the wrap to 0.1 the move is 0.2 + 0.2 = 0.4; subtracting the two samples would give 0.2
    // - 1.8, a jump back of 1.6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        const auto hero = r.Add("Hero");
        const auto armature = r.Add("Armature", hero);
        r.T(armature).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
        const auto hips = r.Add("Hips", armature, {0, 1, 0});
        // The trailing 0 makes the first channel the root channel. It has no effect by itself: the
        // last argument of Play asks for root motion.
        r.AddClip("Walk", {Rig::Channel(hips, Path::Translation, {0, 1}, {{0, 1, 0, 1}, {2, 1.5f, 0, 1}})}, {}, 0);
        ASSERT_TRUE(r.Play("Walk", hero, true, 0.0f, c.speed, true));
        r.scene.playing[0].time = c.from;
        r.scene.UpdateAnimations(c.dt);
        // Read after the update, so that the height expected below matches the wrapped time.
        const float t = r.scene.playing[0].time;
        EXPECT_NEAR(r.T(hero).position.z, c.heroZ, 1e-3f);
        EXPECT_NEAR(r.T(hero).position.x, 0.0f, 1e-3f);
        EXPECT_EQ(r.T(hero).position.y, 0.0f) << "the root never moves up or down";
        EXPECT_EQ(r.T(hips).position.x, 0.0f) << "the bone stays over its first key";
        // Height isn't part of the root motion, so the clip's y still goes to the bone.
        EXPECT_NEAR(r.T(hips).position.y, 1.0f + 0.5f * t, 1e-3f);
    }

    // Without the flag the bone itself travels; a root channel on a lone entity moves nothing.
    Rig r;
    const auto hero = r.Add("Hero");
    const auto hips = r.Add("Hips", hero);
    const auto lone = r.Add("Lone");
    r.AddClip("Walk", {Rig::Slide(hips, 1.0f, 2.0f)}, {}, 0);
    r.AddClip("Drift", {Rig::Channel(lone, Path::Translation, {0, 1}, {{1, 0, 0, 1}, {3, 0, 0, 1}})}, {}, 0);
    ASSERT_TRUE(r.Play("Walk", hero));
    ASSERT_TRUE(r.Play("Drift", lone, true, 0.0f, 1.0f, true));
    r.scene.UpdateAnimations(0.5f);
    EXPECT_EQ(r.T(hero).position, glm::vec3(0.0f));
    EXPECT_NEAR(r.T(hips).position.x, 1.0f, kTol);
    // At 0.5 s the channel itself gives x = 2. The travel is taken out, leaving the first key's 1,
    // and there is no entity above to receive it.
    EXPECT_EQ(r.T(lone).position, glm::vec3(1, 0, 0));
}

TEST(ClipPlayback, ClipsBelongToTheirModelAndAncestorWalksAreBounded) {
    Rig r;
    std::vector<entt::entity> chain{r.Add("Link0")};
    for (int i = 1; i < 70; ++i) chain.push_back(r.Add("Link" + std::to_string(i), chain.back()));
    const auto tip = chain.back();
    EXPECT_TRUE(r.scene.IsAncestorOrSelf(tip, tip));
    // The first argument is the possible ancestor and the second the entity the walk starts from;
    // entity 69 reaches entity 5 in 64 steps, the last one allowed.
    EXPECT_TRUE(r.scene.IsAncestorOrSelf(chain[69 - 64], tip)) << "64 links up";
    EXPECT_FALSE(r.scene.IsAncestorOrSelf(chain[69 - 65], tip)) << "65 links up is past the walk";
    EXPECT_FALSE(r.scene.IsAncestorOrSelf(tip, chain[0]));

    // A loop of parents ends the walk too.
    const auto a = r.Add("LoopA"), b = r.Add("LoopB", a);
    // Each is now the parent of the other, and only a bound on the number of steps can end such a
    // walk.
    r.scene.registry.emplace<kx::Parent>(a, kx::Parent{b});
    EXPECT_FALSE(r.scene.IsAncestorOrSelf(chain[0], a));

    TwoModels m;
    const auto gone = m.Add("Gone", m.hero);
    Clip clip;
    clip.channels = {Rig::Slide(gone, 1, 1), Rig::Slide(m.bone, 1, 1)};
    // Destroyed after the clip took its handle, so the first channel points at a dead entity and
    // the second has to decide.
    m.scene.registry.destroy(gone);
    EXPECT_TRUE(m.scene.ClipAffects(clip, m.hero)) << "the first living target decides";
    EXPECT_TRUE(m.scene.ClipAffects(clip, m.bone));
    // Null stands for any model, so one living target is enough.
    EXPECT_TRUE(m.scene.ClipAffects(clip, entt::null));
    EXPECT_FALSE(m.scene.ClipAffects(clip, m.other));
    clip.channels.pop_back();
    EXPECT_FALSE(m.scene.ClipAffects(clip, m.hero)) << "no living target";

    Clip shared, apart, empty;
    shared.channels = {Rig::Slide(m.other, 1, 1), Rig::Slide(m.bone, 1, 1)};
    apart.channels = {Rig::Slide(m.otherBone, 1, 1)};
    Clip bones;
    bones.channels = {Rig::Slide(m.bone, 1, 1)};
    // One target in common is enough, wherever it stands in the other clip's list.
    EXPECT_TRUE(bones.SharesTargets(shared));
    EXPECT_FALSE(bones.SharesTargets(apart));
    EXPECT_FALSE(bones.SharesTargets(empty));
}

TEST(ClipPlayback, NamedEntriesAreScopedToTheEntity) {
    TwoModels r;
    const auto heroWalk = r.AddClip("Walk", {Rig::Slide(r.bone, 1, 1)});
    const auto otherWalk = r.AddClip("Walk", {Rig::Slide(r.otherBone, 1, 1)});
    EXPECT_FALSE(r.Play("Run", r.hero)) << "no clip of that name";
    // The name exists, but neither clip of that name moves anything at or below this entity.
    EXPECT_FALSE(r.Play("Walk", r.Add("Stranger")));
    EXPECT_TRUE(r.scene.playing.empty());
    ASSERT_TRUE(r.Play("Walk", r.hero, true, 0.0f, 1.5f));
    ASSERT_TRUE(r.Play("Walk", r.other, true, 0.0f, 0.5f));
    ASSERT_NE(r.Entry(heroWalk), nullptr);
    ASSERT_NE(r.Entry(otherWalk), nullptr);
    EXPECT_FLOAT_EQ(r.scene.AnimationSpeed("Walk", r.hero), 1.5f);
    EXPECT_FLOAT_EQ(r.scene.AnimationSpeed("Walk", r.other), 0.5f);
    // With both entries matching, the speed returned is that of the hero's, which started first.
    EXPECT_FLOAT_EQ(r.scene.AnimationSpeed("Walk", entt::null), 1.5f) << "null: every model";

    EXPECT_TRUE(r.scene.SetAnimationSpeed("Walk", 2.0f, r.other));
    EXPECT_FLOAT_EQ(r.Entry(heroWalk)->speed, 1.5f);
    EXPECT_FLOAT_EQ(r.Entry(otherWalk)->speed, 2.0f);

    r.scene.StopAnimation("Walk", 0.5f, r.hero);
    // While it fades out the entry is still in the list, but queries by name no longer count it as
    // playing.
    EXPECT_FALSE(r.scene.IsAnimationPlaying("Walk", r.hero));
    EXPECT_TRUE(r.scene.IsAnimationPlaying("Walk", r.other));
    EXPECT_FLOAT_EQ(r.scene.AnimationSpeed("Walk", r.hero), -1.0f) << "a stopped entry has no speed";
    EXPECT_FALSE(r.scene.SetAnimationSpeed("Walk", 3.0f, r.hero));
    // Steps of 0.125 s are exact in binary, so two of them make 0.25 s without rounding and take
    // off half of the 0.5 s fade; the next two bring the weight to 0 and the entry goes.
    r.Run(0.25f, 0.125f);
    EXPECT_NEAR(r.Entry(heroWalk)->weight, 0.5f, kTol) << "it fades out over the given time";
    r.Run(0.25f, 0.125f);
    EXPECT_EQ(r.Entry(heroWalk), nullptr);
    ASSERT_NE(r.Entry(otherWalk), nullptr);

    // A dead bone is passed over; its clip plays on without effect.
    r.scene.registry.destroy(r.otherBone);
    r.scene.UpdateAnimations(0.1f);
    EXPECT_NE(r.Entry(otherWalk), nullptr);
}

} // namespace

// The update keeps each list of key times' place between frames and shares one list between
// channels with the same times: whatever the play does (forward, backward, seeks, wraps, held
// ends, keys out of order, channels with fewer values than times), every written bone is what
// the channel sampler gives at the entry's time, bit for bit, frame after frame; and a clip whose
// channels change is sampled from its new keys.
TEST(ClipPlayback, KeptKeyPlacesSampleAsTheChannelsDo) {
    Rig rig;
    const entt::entity a = rig.Add("A"), b = rig.Add("B", a), c = rig.Add("C", a), d = rig.Add("D", a);
    // Two keys share 0.5 s, so a search and a kept place could settle on different ones; both have
    // to give the same value.
    const std::vector<float> times = {0.0f, 0.1f, 0.15f, 0.5f, 0.5f, 0.9f, 1.3f};
    std::vector<glm::vec4> moves, turns;
    for (size_t k = 0; k < times.size(); ++k) {
        moves.push_back({std::sin(float(k)), 0.5f * float(k), -float(k * k), 1});
        turns.push_back(Turn(37.0f * float(k), glm::normalize(glm::vec3(1, float(k), 2))));
    }
    // Four values against seven times: the sampler must stay within the values it has, and the
    // update must stop at the same key.
    std::vector<glm::vec4> fewer(moves.begin(), moves.begin() + 4);
    const std::int32_t clip = rig.AddClip("Mixed", {
        Rig::Channel(a, Path::Translation, times, moves),
        Rig::Channel(a, Path::Rotation, times, turns),
        Rig::Channel(b, Path::Translation, times, moves, true),
        Rig::Channel(c, Path::Translation, times, fewer),
        Rig::Channel(d, Path::Translation, {0.0f, 0.8f, 0.2f, 1.3f}, fewer),  // out of order
    });
    ASSERT_TRUE(rig.Play("Mixed", a));
    const Clip& played = rig.scene.clips[size_t(clip)];

    auto expectSampled = [&](int frame) {
        const float t = rig.Entry(clip)->time;
        SCOPED_TRACE(::testing::Message() << "frame " << frame << " at " << t);
        // One target per channel, in the order in which AddClip got them above; a new channel
        // there needs its entity here.
        const entt::entity targets[] = {a, a, b, c, d};
        for (size_t ci = 0; ci < played.channels.size(); ++ci) {
            const glm::vec4 s = played.channels[ci].Sample(t);
            const kx::Transform& got = rig.T(targets[ci]);
            if (played.channels[ci].path == Path::Rotation) {
                // Divided by the length on purpose: glm::normalize multiplies by an inverse square
                // root, which can differ in the last bit, and the comparison is exact.
                const glm::vec4 q = s / glm::length(s);
                EXPECT_EQ(animtest::AsVec4(got.rotation), q);
            } else {
                EXPECT_EQ(got.position, glm::vec3(s));
            }
        }
    };
    // Forward, faster, backward, seeks and a one-shot's held ends.
    const struct Leg {
        float speed;
        bool loop;
        float seek;  // < 0: no seek
        int frames;
    } legs[] = {{1.0f, true, -1, 90}, {3.7f, true, -1, 40}, {-1.3f, true, -1, 70}, {1.0f, true, 1.1f, 5},
                {-0.4f, true, 0.05f, 20}, {2.0f, false, -1, 60}, {-2.0f, false, -1, 60}, {1.0f, true, 0.5f, 3}};
    int frame = 0;
    for (const Leg& leg : legs) {
        kx::PlayingClip& p = *rig.Entry(clip);
        p.speed = leg.speed;
        p.loop = leg.loop;
        if (leg.seek >= 0.0f) p.time = leg.seek;
        for (int i = 0; i < leg.frames; ++i, ++frame) {
            rig.scene.UpdateAnimations(1.0f / 60.0f);
            expectSampled(frame);
        }
    }

    // New keys in place, told with KeysChanged; then a channel list that grew.
    rig.scene.clips[size_t(clip)].channels[0].values[3] = {9, 9, 9, 1};
    // Overwriting a value changes neither the number of channels nor of keys, so the clip has to
    // be told.
    rig.scene.clips[size_t(clip)].KeysChanged();
    for (int i = 0; i < 30; ++i, ++frame) {
        rig.scene.UpdateAnimations(1.0f / 60.0f);
        expectSampled(frame);
    }
    const entt::entity e = rig.Add("E", a);
    // No KeysChanged here: the longer channel list has to be noticed by the update itself.
    rig.scene.clips[size_t(clip)].channels.push_back(Rig::Channel(e, Path::Translation, {0.0f, 1.3f}, {{0, 0, 0, 1}, {4, 0, 0, 1}}));
    rig.scene.UpdateAnimations(1.0f / 60.0f);
    // Compared by hand, since expectSampled knows the targets of the first five channels only.
    EXPECT_EQ(rig.T(e).position, glm::vec3(rig.scene.clips[size_t(clip)].channels.back().Sample(rig.Entry(clip)->time)));
}
