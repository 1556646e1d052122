// The 52-channel rigs: binding morph targets by name, the mixing of speech, expressions, takes
// and overrides, the writes onto targets and the head, and their undoing the next frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/FaceCapture.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

using namespace kx;

namespace {

// Channel indices, used two ways: as subscripts into the 52-entry weight and override arrays, and
// as bit positions in a binding's masks, so kJawOpen stands for the mask 1ull << 17. The shift
// needs a 64-bit one because channels run past 31.
constexpr int kBlinkLeft = 0, kBlinkRight = 7, kJawOpen = 17, kMouthClose = 18, kSmileLeft = 23,
              kSmileRight = 24, kSquintLeft = 5;

// A character with one face mesh below it.
struct Face {
    Scene scene;
    // Has to stay below the scene member: members are initialised in declaration order, and this
    // initialiser already creates an entity in the scene.
    entt::entity root = scene.CreateEntity("Hero");
    entt::entity mesh = entt::null;
    FaceCaptureState state;

    explicit Face(std::vector<std::string> targets) {
        mesh = scene.CreateEntity("Head_Mesh");
        scene.registry.emplace<Parent>(mesh, Parent{root});
        MorphWeights& m = scene.registry.emplace<MorphWeights>(mesh);
        m.target_names = std::move(targets);
        m.weights.assign(m.target_names.size(), 0.0f);
        // The expression table is shared by everything in the process rather than held by the rig,
        // so each Face rebuilds it and rows changed by an earlier test don't carry over.
        BuildExpressionTable();
    }
    // The first call adds the rig to the root; later calls return that same component, so settings
    // made through one call are seen by the next.
    FaceRig& Rig() { return scene.registry.get_or_emplace<FaceRig>(root); }
    float Weight(int morph) { return scene.registry.get<MorphWeights>(mesh).weights[static_cast<std::size_t>(morph)]; }
    void SetWeight(int morph, float w) {
        scene.registry.get<MorphWeights>(mesh).weights[static_cast<std::size_t>(morph)] = w;
    }
    // A take of `frames` frames at 30 fps, every frame's channel `c` at `value`, under `path`.
    std::shared_ptr<FaceCapture> Take(const std::string& path, int frames, std::vector<std::pair<int, float>> values) {
        // Builds the take in memory and files it under its path, which is where StartFaceCapture
        // finds it, so no file is read. Needs at least one frame, since the length is read from
        // the last time.
        auto take = std::make_shared<FaceCapture>();
        take->rate = 30.0f;
        for (int i = 0; i < frames; ++i) {
            // Zeroed first, so channels not listed in `values` are 0 in the take.
            ArkitWeights row{};
            for (const auto& [c, v] : values) row[static_cast<std::size_t>(c)] = v;
            take->frames.push_back(row);
            // The first frame is at 0, so n frames last (n - 1) / 30 seconds: 61 frames make 2 s,
            // 31 make 1 s and a single frame makes a take of length 0.
            take->times.push_back(static_cast<float>(i) / 30.0f);
        }
        take->length = take->times.back();
        take->source = "csv";
        state.takes[path] = take;
        return take;
    }
    // One frame as the rig expects it: undo the last writes, then apply. The rig adds to the
    // weight it finds, so applying twice without the restore between would pile one frame's result
    // onto the next. The result tells whether a head bone was turned; `frame` is what the speech
    // layer's stamp is compared with.
    bool Update(float dt, std::uint64_t frame = 1) {
        RestoreArkitWrites(scene);
        return ApplyFaceCaptures(state, scene, dt, frame);
    }
};

TEST(BindArkitChannels, BindsTargetsByNameAndCountsTheirChannels) {
    Face f({"eyeBlink_L", "EyeBlinkRight", "jawOpen", "mouthSmile", "Extra"});
    // Counts channels, not targets: three single ones plus the two smiles make 5. "Extra" names no
    // channel and gets no binding, hence four bindings for five targets.
    EXPECT_EQ(BindArkitChannels(f.scene, f.root, f.Rig()), 5);
    const FaceRig& rig = f.Rig();
    ASSERT_EQ(rig.bindings.size(), 4u);
    EXPECT_EQ(rig.bindings[0].max_channels, 1ull << kBlinkLeft);
    EXPECT_EQ(rig.bindings[1].max_channels, 1ull << kBlinkRight);
    EXPECT_EQ(rig.bindings[2].max_channels, 1ull << kJawOpen);
    EXPECT_EQ(rig.bindings[3].max_channels, (1ull << kSmileLeft) | (1ull << kSmileRight));
    EXPECT_EQ(rig.bindings[3].morph, 3);
    EXPECT_EQ(BoundChannelCount(rig), 5);
    EXPECT_EQ(ArkitCoverage(f.scene, f.root), 3);  // mouthSmile names two channels, so it isn't counted
}

TEST(BindArkitChannels, ACorrectiveTargetFollowsTheProductOfItsParts) {
    // The second target has a part that names no channel, so the whole target stays unbound rather
    // than following jawOpen alone.
    Face f({"mouthSmileLeft+eyeSquintLeft", "jawOpen+Nothing"});
    f.SetWeight(0, 0.1f);
    FaceRig& rig = f.Rig();
    BindArkitChannels(f.scene, f.root, rig);
    ASSERT_EQ(rig.bindings.size(), 1u);
    EXPECT_EQ(rig.bindings[0].product_channels, (1ull << kSmileLeft) | (1ull << kSquintLeft));
    // Channels reached only through a product don't count as covered.
    EXPECT_EQ(rig.covered, 0u);
    rig.overrides[kSmileLeft] = 0.5f;
    rig.overrides[kSquintLeft] = 0.4f;
    f.Update(1.0f / 60.0f);
    // The product 0.5 * 0.4 = 0.2 is added to the 0.1 the mesh already held.
    EXPECT_NEAR(f.Weight(0), 0.1f + 0.2f, 1e-6f);
}

TEST(BindArkitChannels, RemapsRedirectOrExcludeTargets) {
    // A value that names a channel redirects the target to it; one that names none leaves the
    // target unbound, even though its own name would have matched.
    const struct {
        const char* value;
        std::size_t bindings;
        std::uint64_t mask;
    } cases[] = {{"eyeBlinkLeft", 1, 1ull << kBlinkLeft}, {"", 0, 0}, {"Nothing", 0, 0}};
    for (const auto& c : cases) {
        Face f({"Blink"});
        FaceRig& rig = f.Rig();
        rig.remap["BLINK"] = c.value;  // keys compare normalised
        BindArkitChannels(f.scene, f.root, rig);
        ASSERT_EQ(rig.bindings.size(), c.bindings) << c.value;
        // With no bindings there is no first element to look at.
        if (c.bindings) {
            EXPECT_EQ(rig.bindings[0].max_channels, c.mask);
        }
    }
    // Without a remap the same name drives both eyes, so the single bit above comes from the
    // remap.
    Face plain({"Blink"});
    BindArkitChannels(plain.scene, plain.root, plain.Rig());
    EXPECT_EQ(plain.Rig().bindings[0].max_channels, (1ull << kBlinkLeft) | (1ull << kBlinkRight));
}

TEST(ApplyFaceCaptures, ATakeBlendsByItsWeight) {
    // The weight is held to 0..1 before it scales the take's 0.8: 0.5 gives 0.4, 1.7 counts as 1
    // and gives 0.8, and -1 counts as 0.
    const struct {
        float weight, shown;
    } cases[] = {{0.5f, 0.4f}, {1.7f, 0.8f}, {-1.0f, 0.0f}};
    for (const auto& c : cases) {
        Face f({"jawOpen"});
        f.Take("t.csv", 60, {{kJawOpen, 0.8f}});
        ASSERT_EQ(StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr), 1);
        f.Rig().capture_weight = c.weight;
        f.Update(1.0f / 60.0f);
        EXPECT_NEAR(f.Rig().arkit_weights[kJawOpen], c.shown, 1e-5f) << c.weight;
        EXPECT_NEAR(f.Weight(0), c.shown, 1e-5f) << c.weight;
    }
}

TEST(ApplyFaceCaptures, ATakeFinishesOnceWhenItsTimePassesTheEnd) {
    Face f({"jawOpen"});
    f.Take("t.csv", 61, {{kJawOpen, 0.6f}});  // 2 s at 30 fps
    std::vector<std::pair<entt::entity, std::int32_t>> calls;
    f.state.finished = [&](entt::entity e, std::int32_t id) { calls.emplace_back(e, id); };
    const std::int32_t id = StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr);
    int updates = 0;
    // The cap of 200 ends the loop if the take never finishes. Steps of 0.25 add up exactly in
    // binary, so the eighth update lands on 2 s itself and really tries the equal case.
    while (calls.empty() && updates < 200) {
        f.Update(0.25f);
        ++updates;
        EXPECT_NEAR(f.Weight(0), 0.6f, 1e-5f) << "the finishing update still shows the take";
    }
    EXPECT_EQ(updates, 9);  // 2.25 s is the first time past 2 s; at 2 s exactly it plays on
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(f.root, id));
    // The rig lets go of the take and its path by itself, without a StopFaceCapture.
    EXPECT_FALSE(f.Rig().capture);
    EXPECT_TRUE(f.Rig().capture_file.empty());
    f.Update(0.25f);
    // With no take left, the restore brings back the base of 0 and nothing is added to it.
    EXPECT_EQ(f.Weight(0), 0.0f);
    EXPECT_EQ(calls.size(), 1u);
}

TEST(ApplyFaceCaptures, AOneFrameLoopingTakeFinishesAfterItsFirstUpdate) {
    Face f({"jawOpen"});
    // A single frame has length 0, so there is no span to wrap the time into; the take ends even
    // though looping is on.
    f.Take("one.csv", 1, {{kJawOpen, 0.5f}});
    int calls = 0;
    f.state.finished = [&](entt::entity, std::int32_t) { ++calls; };
    StartFaceCapture(f.state, f.scene, f.root, "one.csv", nullptr);
    f.Rig().capture_loop = true;
    f.Update(1.0f / 60.0f);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(f.Rig().capture);
}

TEST(ApplyFaceCaptures, ALoopingTakeWrapsByTheRemainder) {
    Face f({"jawOpen"});
    f.Take("t.csv", 31, {{kJawOpen, 0.5f}});  // 1 s
    int calls = 0;
    f.state.finished = [&](entt::entity, std::int32_t) { ++calls; };
    StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr);
    f.Rig().capture_loop = true;
    f.Rig().capture_speed = 2.0f;
    for (int i = 0; i < 3; ++i) f.Update(0.3f);
    // Each update moves the time by 0.3 * 2 = 0.6 s in a take of 1 s: 0.6, then 1.2 wraps to 0.2,
    // then 0.8. The overshoot is kept rather than restarting at 0, and a wrap doesn't count as
    // finishing.
    EXPECT_NEAR(f.Rig().capture_time, std::fmod(1.8f, 1.0f), 1e-5f);
    EXPECT_EQ(calls, 0);
}

TEST(StartFaceCapture, IdsCountUpAndReplacingOrStoppingCallsNothing) {
    Face f({"jawOpen"});
    f.Take("t.csv", 10, {});
    int calls = 0;
    f.state.finished = [&](entt::entity, std::int32_t) { ++calls; };
    // Starting again over a running take replaces it under a new id, and the replaced take's end
    // isn't reported. Someone waiting on id 1 therefore hears nothing once id 2 has begun.
    EXPECT_EQ(StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr), 1);
    EXPECT_EQ(StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr), 2);
    EXPECT_EQ(f.Rig().capture_id, 2);
    StopFaceCapture(f.state, f.scene, f.root);
    EXPECT_FALSE(f.Rig().capture);
    EXPECT_EQ(StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr), 3);
    EXPECT_EQ(f.Rig().capture.get(), f.state.takes["t.csv"].get()) << "the take is shared, not copied";
    EXPECT_EQ(calls, 0);
    std::string error;
    // An entity this scene never created: the start returns 0, fills in the error text and uses up
    // no id, so the next one is still 4 after the three successful starts.
    EXPECT_EQ(StartFaceCapture(f.state, f.scene, entt::entity{12345}, "t.csv", &error), 0);
    EXPECT_EQ(error, "not an object");
    EXPECT_EQ(f.state.next_id, 4);
}

TEST(ApplyFaceCaptures, OverridesPinChannelsAndMouthCloseStaysUnderTheJaw) {
    Face f({"jawOpen", "mouthClose"});
    f.Take("t.csv", 60, {{kJawOpen, 0.2f}, {kMouthClose, 0.6f}});
    StartFaceCapture(f.state, f.scene, f.root, "t.csv", nullptr);
    f.Update(1.0f / 60.0f);
    // The take asks for 0.6, but mouthClose may not exceed jawOpen, which is 0.2.
    EXPECT_NEAR(f.Weight(1), 0.2f, 1e-6f);
    f.Rig().overrides[kJawOpen] = 0.3f;
    f.Update(1.0f / 60.0f);
    EXPECT_NEAR(f.Weight(0), 0.3f, 1e-6f);
    // The limit uses the jaw after overrides: pinning it at 0.3 raises the allowed mouthClose from
    // 0.2 to 0.3.
    EXPECT_NEAR(f.Weight(1), 0.3f, 1e-6f);
    // NaN means the channel isn't pinned, so the take's own 0.2 shows again. A 0 here would pin
    // the jaw shut instead.
    f.Rig().overrides[kJawOpen] = NAN;
    f.Update(1.0f / 60.0f);
    EXPECT_NEAR(f.Weight(0), 0.2f, 1e-6f);
}

TEST(RestoreArkitWrites, PutsBackTheBaseUnlessSomethingElseChangedIt) {
    Face f({"jawOpen"});
    f.SetWeight(0, 0.25f);
    f.Rig().overrides[kJawOpen] = 0.5f;
    f.Update(1.0f / 60.0f);
    // The rig adds to the weight it found: 0.25 + 0.5.
    EXPECT_NEAR(f.Weight(0), 0.75f, 1e-6f);
    RestoreArkitWrites(f.scene);
    EXPECT_NEAR(f.Weight(0), 0.25f, 1e-6f);
    f.Update(1.0f / 60.0f);
    f.SetWeight(0, 0.1f);  // a clip wrote after the rig
    // The weight no longer equals what the rig wrote, so it belongs to someone else and is left
    // alone; putting back 0.25 would wipe out the clip.
    RestoreArkitWrites(f.scene);
    EXPECT_NEAR(f.Weight(0), 0.1f, 1e-6f);
    // Applied directly, as the restore has already run: 0.1 + 0.5 = 0.6.
    ApplyFaceCaptures(f.state, f.scene, 1.0f / 60.0f, 1);
    EXPECT_NEAR(f.Weight(0), 0.6f, 1e-6f) << "the clip's value is the new base";
}

// Targets of one mesh in a row, each with its own clip value and pinned channel, the last of the
// mixed rows following the larger of the two smiles: counts around the four targets a run is
// written and put back at a time.
TEST(RestoreArkitWrites, EveryTargetOfARunIsWrittenAndPutBackAlikeAndItsBindingSaysSo) {
    // Runs from -0.5 to 1.11, so some sums fall outside 0..1 at either end and the clamp is
    // exercised as well.
    const auto clip = [](std::size_t i) { return -0.5f + 0.23f * static_cast<float>(i % 8); };
    for (const bool mixed : {false, true})
        for (const std::size_t count : {1u, 3u, 4u, 5u, 8u, 9u}) {
            SCOPED_TRACE(testing::Message() << count << (mixed ? " with a two-channel target" : ""));
            std::vector<std::string> names;
            std::vector<int> channels;
            for (std::size_t i = 0; i < count; ++i) {
                // Steps of 5 modulo 52 give a different channel for each target: 0, 5, 10 and so
                // on up to 40 for the ninth. mouthClose is kept out because the jaw would limit it
                // and the expected sum below would be wrong.
                channels.push_back(static_cast<int>(i * 5 % 52));   // never mouthClose
                names.emplace_back(ArkitChannelName(channels.back()));
            }
            if (mixed) names.back() = "mouthSmile";
            Face f(names);
            // Every channel gets its own value, so a target fed from a neighbour's channel shows
            // up as a wrong weight. The smiles get 0.28 and 0.29, which makes the larger one tell.
            for (int c = 0; c < kArkitChannelCount; ++c) f.Rig().overrides[c] = 0.05f + 0.01f * static_cast<float>(c);
            // What the rig should add to target i: its channel's override, or the larger smile,
            // 0.29, for the two-channel target at the end.
            const auto add = [&](std::size_t i) {
                const float* o = f.Rig().overrides;
                return mixed && i + 1 == count ? std::max(o[kSmileLeft], o[kSmileRight]) : o[channels[i]];
            };
            for (std::size_t i = 0; i < count; ++i) f.SetWeight(static_cast<int>(i), clip(i));
            f.Update(1.0f / 60.0f);
            const std::vector<ArkitBinding>& bindings = f.Rig().bindings;
            ASSERT_EQ(bindings.size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                const int t = static_cast<int>(i);
                EXPECT_NEAR(f.Weight(t), std::clamp(clip(i) + add(i), 0.0f, 1.0f), 1e-6f) << i;
                // The base is kept as found, without the clamp, so a clip value of -0.5 comes back
                // as -0.5 and not as 0.
                EXPECT_EQ(bindings[i].base, clip(i)) << i;
                // Compared exactly, because the restore recognises its own write by comparing the
                // weight with this value.
                EXPECT_EQ(bindings[i].written, f.Weight(t)) << i;
            }
            // One target set by someone else after the rig keeps that value; the others go back.
            const std::size_t other = count / 2;
            f.SetWeight(static_cast<int>(other), 0.125f);
            RestoreArkitWrites(f.scene);
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(f.Weight(static_cast<int>(i)), i == other ? 0.125f : clip(i)) << i;
                // -1 marks a binding with nothing to put back. Written weights are clamped to
                // 0..1, so it can't be mistaken for one.
                EXPECT_EQ(bindings[i].written, -1.0f) << i;
            }
            // The next update adds to what each target holds now.
            ApplyFaceCaptures(f.state, f.scene, 1.0f / 60.0f, 1);
            for (std::size_t i = 0; i < count; ++i) {
                const float under = i == other ? 0.125f : clip(i);
                EXPECT_NEAR(f.Weight(static_cast<int>(i)), std::clamp(under + add(i), 0.0f, 1.0f), 1e-6f) << i;
                EXPECT_EQ(bindings[i].base, under) << i;
            }
            // Weights cut short under the rig: those left are put back, none is added.
            std::vector<float>& weights = f.scene.registry.get<MorphWeights>(f.mesh).weights;
            // Drops the last target's weight, so its binding now points past the end of the list.
            // With one target the list becomes empty.
            weights.resize(count - 1);
            RestoreArkitWrites(f.scene);
            ASSERT_EQ(weights.size(), count - 1);
            for (std::size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(weights[i], i == other ? 0.125f : clip(i)) << i;
            // The binding whose weight is gone is cleared too; otherwise a stale write could be
            // matched against a later weight.
            for (const ArkitBinding& b : bindings) EXPECT_EQ(b.written, -1.0f);
        }
}

TEST(ApplyFaceCaptures, AMorphBeyondTheWeightsListLengthensIt) {
    Face f({"jawOpen", "mouthClose"});
    // The names remain while the weights are gone, so both targets still bind but have nowhere to
    // be written until the list grows.
    f.scene.registry.get<MorphWeights>(f.mesh).weights.clear();
    f.Rig().overrides[kMouthClose] = 0.0f;
    f.Rig().overrides[kJawOpen] = 0.4f;
    f.Update(1.0f / 60.0f);
    ASSERT_EQ(f.scene.registry.get<MorphWeights>(f.mesh).weights.size(), 2u);
    EXPECT_NEAR(f.Weight(0), 0.4f, 1e-6f);
}

TEST(ApplyFaceCaptures, ARebindWritesWhereTheNewBindingsSay) {
    const struct {
        const char* change;
        std::function<void(Face&)> apply;
        // `second` stays empty where the change adds no other mesh.
        std::vector<float> first, second;   // the two meshes' weights after the rebind
    } cases[] = {
        {"a remap swaps the two targets' channels",
         [](Face& f) {
             f.Rig().remap = {{"jawOpen", "mouthSmileLeft"}, {"mouthSmile_L", "jawOpen"}};
         },
         {0.3f, 0.5f}, {}},
        {"a remap drops the smile's target",
         [](Face& f) {
             f.Rig().remap = {{"mouthSmile_L", ""}};
         },
         {0.5f, 0.0f}, {}},
        {"a second mesh under the character",
         [](Face& f) {
             const entt::entity more = f.scene.CreateEntity("Teeth");
             f.scene.registry.emplace<Parent>(more, Parent{f.root});
             MorphWeights& m = f.scene.registry.emplace<MorphWeights>(more);
             m.target_names = {"mouthSmile_L", "jawOpen"};
             m.weights.assign(2, 0.0f);
         },
         {0.5f, 0.3f}, {0.3f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Face f({"jawOpen", "mouthSmile_L"});
        f.Rig().overrides[kJawOpen] = 0.5f;
        f.Rig().overrides[kSmileLeft] = 0.3f;
        f.Update(1.0f / 60.0f);
        ASSERT_NEAR(f.Weight(0), 0.5f, 1e-6f);
        ASSERT_NEAR(f.Weight(1), 0.3f, 1e-6f);
        c.apply(f);
        // The values to put back are kept in the bindings themselves, so the writes are undone
        // while the old bindings still stand; only then are they replaced. ApplyFaceCaptures is
        // called directly afterwards because this restore has already been done.
        RestoreArkitWrites(f.scene);
        BindArkitChannels(f.scene, f.root, f.Rig());
        ApplyFaceCaptures(f.state, f.scene, 1.0f / 60.0f, 1);
        EXPECT_NEAR(f.Weight(0), c.first[0], 1e-6f);
        EXPECT_NEAR(f.Weight(1), c.first[1], 1e-6f);
        std::vector<float> second;
        // At most one other mesh exists, so the order of the view doesn't matter; with none,
        // `second` stays empty and the size check covers it.
        for (const entt::entity e : f.scene.registry.view<MorphWeights>())
            if (e != f.mesh) second = f.scene.registry.get<MorphWeights>(e).weights;
        ASSERT_EQ(second.size(), c.second.size());
        for (std::size_t i = 0; i < second.size(); ++i) EXPECT_NEAR(second[i], c.second[i], 1e-6f) << i;
    }
}

TEST(ApplyFaceCaptures, BindingsChangedWithoutARebindAreWrittenAsTheyAre) {
    Face f({"jawOpen", "mouthSmile_L"});
    f.Rig().overrides[kJawOpen] = 0.5f;
    f.Rig().overrides[kSmileLeft] = 0.3f;
    f.Update(1.0f / 60.0f);
    RestoreArkitWrites(f.scene);
    ASSERT_EQ(f.Rig().bindings.size(), 2u);
    // Edited by hand, with no call to BindArkitChannels: the next update must use the list as it
    // stands, neither binding again nor writing from a remembered copy.
    f.Rig().bindings.pop_back();
    ApplyFaceCaptures(f.state, f.scene, 1.0f / 60.0f, 1);
    EXPECT_NEAR(f.Weight(0), 0.5f, 1e-6f);
    EXPECT_NEAR(f.Weight(1), 0.0f, 1e-6f) << "the smile's binding is gone";
    // Morph 1 now follows the larger of jaw and smile, max(0.5, 0.3) = 0.5, and has no product
    // channels. The closing -1 says nothing has been written yet, so the restore at the start of
    // the update leaves the weight alone.
    f.Rig().bindings.push_back(ArkitBinding{f.mesh, 1, (1ull << kJawOpen) | (1ull << kSmileLeft), 0, 0.0f, -1.0f});
    f.Update(1.0f / 60.0f);
    EXPECT_NEAR(f.Weight(1), 0.5f, 1e-6f) << "the larger of its two channels";
}

TEST(ApplyFaceCaptures, AnExpressionLayerFadesAndIsRemovedOnceAtZero) {
    Face f({"eyeBlinkLeft", "eyeBlinkRight"});
    // Starts at full strength and fades to 0 over 0.3 s, so after 0.15 s the left blink shows 0.5.
    // The second 0.15 s brings it to 0, and the entry leaves the map in that same update.
    f.Rig().expressions["wink"] = ExpressionLayer{1.0f, 0.0f, 0.0f, 0.3f};
    f.Update(0.15f);
    EXPECT_NEAR(f.Weight(0), 0.5f, 1e-5f);
    EXPECT_EQ(f.Weight(1), 0.0f);
    EXPECT_EQ(f.Rig().expressions.count("wink"), 1u);
    f.Update(0.15f);
    EXPECT_EQ(f.Rig().expressions.count("wink"), 0u);
    EXPECT_EQ(f.Weight(0), 0.0f);
}

// The rig remembers each layer's row by its place in the list: layers taken out, put in and
// renamed under it each play the row of their own name.
TEST(ApplyFaceCaptures, EachLayerPlaysItsOwnRowAsTheListChanges) {
    Face f({"mouthSmileLeft", "browDownLeft", "eyeBlinkLeft"});
    auto& layers = f.Rig().expressions;
    // Already at its goal of 1, so the layer neither fades nor gets removed between the steps.
    const ExpressionLayer full{1.0f, 1.0f, 0.0f, 0.0f};
    struct Step {
        const char* what;
        std::function<void()> change;
        float smile, brow, blink;
    };
    // The steps build on one another: each starts from the layers the one before left behind. Wink
    // carries a smile of 0.35 besides its blink, which is why the smile returns in the third step.
    const Step steps[] = {
        {"smile", [&] { layers["smile"] = full; }, 0.8f, 0.0f, 0.0f},
        {"smile out, angry in", [&] { layers.erase("smile"), layers["angry"] = full; }, 0.0f, 0.9f, 0.0f},
        {"wink after it", [&] { layers["wink"] = full; }, 0.35f, 0.9f, 1.0f},
        {"angry out", [&] { layers.erase("angry"); }, 0.35f, 0.0f, 1.0f},
        {"wink renamed smile", [&] {
             // Moves the very same map node back under another key, so neither the number of
             // layers nor the layer's address changes. Only its name does, and that must be enough
             // to switch rows.
             auto node = layers.extract("wink");
             node.key() = "smile";
             layers.insert(std::move(node));
         }, 0.8f, 0.0f, 0.0f},
    };
    for (const Step& step : steps) {
        step.change();
        f.Update(1.0f / 60.0f);
        EXPECT_NEAR(f.Weight(0), step.smile, 1e-5f) << step.what;
        EXPECT_NEAR(f.Weight(1), step.brow, 1e-5f) << step.what;
        EXPECT_NEAR(f.Weight(2), step.blink, 1e-5f) << step.what;
    }
}

// A layer's name is looked up again whenever the table gains a row or is rebuilt, and a row
// overwritten in place is played as it is now.
TEST(ApplyFaceCaptures, ALayerPlaysTheRowItsNameFindsNow) {
    Face f({"browDownLeft", "jawOpen"});
    f.Rig().expressions["mad"] = ExpressionLayer{1.0f, 1.0f, 0.0f, 0.0f};
    struct Step {
        const char* what;
        std::function<void()> change;
        float brow, jaw;
    };
    // "mad" has no row at first and falls back to angry's, with a brow of 0.9. A row of its own
    // takes precedence once added, and overwriting that row changes no row count, so values
    // remembered from the last update would be out of date. The rebuild drops the added row and
    // the fallback returns.
    const Step steps[] = {
        {"the synonym's row", [] {}, 0.9f, 0.0f},
        {"a row of its own name", [] { ExpressionTable()["mad"] = ExpressionFromPairs({{"jawOpen", 0.6f}}); }, 0.0f, 0.6f},
        {"that row overwritten", [] { ExpressionTable()["mad"] = ExpressionFromPairs({{"jawOpen", 0.3f}}); }, 0.0f, 0.3f},
        {"a rebuilt table", [] { BuildExpressionTable(); }, 0.9f, 0.0f},
        {"the synonym's row overwritten", [] { ExpressionTable()["angry"] = ExpressionFromPairs({{"browDown", 0.2f}}); },
         0.2f, 0.0f},
    };
    for (const Step& step : steps) {
        step.change();
        f.Update(1.0f / 60.0f);
        EXPECT_NEAR(f.Weight(0), step.brow, 1e-5f) << step.what;
        EXPECT_NEAR(f.Weight(1), step.jaw, 1e-5f) << step.what;
    }
    // The last step leaves angry's row altered in the shared table.
    BuildExpressionTable();
}

TEST(ApplyFaceCaptures, TheSpeechLayerIsLiveOnlyForItsStampAndMoodsSpareTheMouth) {
    Face f({"jawOpen", "browDownLeft"});
    FaceRig& rig = f.Rig();
    rig.arkit_target[kJawOpen] = 1.0f;
    // Ties the speech layer to frame 5: the update for frame 4 ignores both the jaw target and the
    // mood.
    rig.target_stamp = 5;
    rig.mouth_busy = 1.0f;
    rig.moods["grim"] = 1.0f;  // determined: browDown 0.5, jawForward 0.1
    f.Update(1.0f / 60.0f, 4);
    EXPECT_EQ(f.Weight(0), 0.0f);
    EXPECT_EQ(f.Weight(1), 0.0f) << "moods only while the speech layer is live";
    f.Update(1.0f / 60.0f, 5);
    // The share of the remaining distance covered in one update of 1/60 s with a time constant of
    // 0.035 s, about 0.38. Both stages start from 0, so the jaw gets k of the way to 1 in the
    // first and k of that in the second, about 0.14.
    const float k = 1.0f - std::exp(-(1.0f / 60.0f) / 0.035f);
    EXPECT_NEAR(f.Weight(0), k * k, 1e-5f) << "two smoothing stages";
    EXPECT_NEAR(f.Weight(1), 0.5f, 1e-5f);
    // While the mouth is busy the mood's mouth channels are cut to 0.3 of their value, 0.1 to
    // 0.03; the brow above keeps its full 0.5. Read from the rig's weights because no target here
    // is bound to this channel.
    EXPECT_NEAR(rig.arkit_weights[14], 0.1f * 0.3f, 1e-5f) << "jawForward is a mouth channel";
}

// A head bone under a neck turned by the take's angles in the character's horizontal frame.
struct HeadFace : Face {
    entt::entity neck = scene.CreateEntity("Neck");
    entt::entity head = scene.CreateEntity("Head");
    HeadFace() : Face({"jawOpen"}) {
        scene.registry.emplace<Parent>(neck, Parent{root});
        scene.registry.emplace<Parent>(head, Parent{neck});
        // A heading on the root and a tilt on the neck keep the head's local axes away from the
        // character's vertical, so a turn applied in the wrong frame gives a visibly different
        // result.
        scene.registry.get_or_emplace<Transform>(root).rotation = glm::angleAxis(1.2f, glm::vec3(0, 1, 0));
        scene.registry.get_or_emplace<Transform>(neck).rotation = glm::angleAxis(0.4f, glm::vec3(1, 0, 0));
        scene.registry.get_or_emplace<Transform>(head);
        FaceRig& rig = Rig();
        BindArkitChannels(scene, root, rig);
        rig.head_bone = head;
        auto take = Take("head.csv", 60, {});
        // One row of angles per frame, yaw first. The take is already filed in the state, but it
        // is shared, so the angles reach it there too.
        take->head.assign(60, {0.3f, 0.0f, 0.0f});
        StartFaceCapture(state, scene, root, "head.csv", nullptr);
    }
    glm::quat HeadWorld() { return scene.WorldRotation(head); }
};

TEST(ApplyFaceCaptures, TheTakeTurnsTheHeadAboutTheVerticalWhateverTheHeading) {
    HeadFace f;
    const glm::quat before = f.HeadWorld();
    f.Rig().capture_head_scale = 2.0f;
    EXPECT_TRUE(f.Update(1.0f / 60.0f));
    f.scene.UpdateWorldTransforms();
    // The turn in world space that leads from the old rotation to the new one. It should be 0.3 *
    // 2 = 0.6 radians about the vertical, whatever the root and neck do.
    const glm::quat turn = f.HeadWorld() * glm::inverse(before);
    const glm::quat expected = glm::angleAxis(0.6f, glm::vec3(0, 1, 0));
    // A quaternion and its negative are the same rotation, so only the size of the dot product
    // counts.
    EXPECT_NEAR(std::fabs(glm::dot(turn, expected)), 1.0f, 1e-4f);
    RestoreArkitWrites(f.scene);
    EXPECT_NEAR(std::fabs(glm::dot(f.scene.registry.get<Transform>(f.head).rotation, glm::quat(1, 0, 0, 0))), 1.0f,
                1e-6f);
}

TEST(ApplyFaceCaptures, AClipAnimatedHeadIsTakenAsTheNewSavedRotation) {
    HeadFace f;
    f.Update(1.0f / 60.0f);
    const glm::quat clip = glm::angleAxis(0.5f, glm::vec3(1, 0, 0));
    // Differs from what the rig wrote, so the restore keeps it, and the next update saves it as
    // the rotation to return to.
    f.scene.registry.get<Transform>(f.head).rotation = clip;  // a clip wrote this frame
    RestoreArkitWrites(f.scene);
    EXPECT_EQ(f.scene.registry.get<Transform>(f.head).rotation, clip);
    f.Update(1.0f / 60.0f);
    EXPECT_EQ(f.Rig().head_saved, clip);
    RestoreArkitWrites(f.scene);
    EXPECT_EQ(f.scene.registry.get<Transform>(f.head).rotation, clip);
}

TEST(ApplyFaceCaptures, NoHeadAnglesOrHeadOffLeaveTheBoneAlone) {
    HeadFace f;
    // The take has angles and the rig has a head bone, so this switch alone is what keeps the bone
    // still.
    f.Rig().capture_head = false;
    EXPECT_FALSE(f.Update(1.0f / 60.0f));
    EXPECT_EQ(f.scene.registry.get<Transform>(f.head).rotation, glm::quat(1, 0, 0, 0));
}

TEST(SampleFaceCapture, InterpolatesBetweenFramesByTimeOrRate) {
    FaceCapture take;
    take.rate = 10.0f;
    for (int i = 0; i < 3; ++i) {
        ArkitWeights row{};
        row[kJawOpen] = 0.5f * static_cast<float>(i);
        take.frames.push_back(row);
        take.head.push_back({0.1f * static_cast<float>(i), 0.0f, 0.0f});
    }
    // Uneven, and at odds with the rate of 10: the times win while they are there. At 2.0, halfway
    // between frames at 1 and 3, the jaw is halfway from 0.5 to 1.0. Before the first time and
    // after the last, the end frames hold.
    take.times = {0.0f, 1.0f, 3.0f};
    const struct {
        float t, jaw, yaw;
    } timed[] = {{-1.0f, 0.0f, 0.0f}, {0.5f, 0.25f, 0.05f}, {2.0f, 0.75f, 0.15f}, {3.0f, 1.0f, 0.2f}, {9.0f, 1.0f, 0.2f}};
    float out[kArkitChannelCount], head[3];
    for (const auto& c : timed) {
        SampleFaceCapture(take, c.t, out, head);
        EXPECT_NEAR(out[kJawOpen], c.jaw, 1e-6f) << c.t;
        EXPECT_NEAR(head[0], c.yaw, 1e-6f) << c.t;
    }
    take.times.clear();  // by the rate: 10 fps
    // Without times the position is 0.15 * 10 = 1.5 frames, halfway between 0.5 and 1.0. A null
    // head pointer is allowed when the angles aren't wanted.
    SampleFaceCapture(take, 0.15f, out, nullptr);
    EXPECT_NEAR(out[kJawOpen], 0.75f, 1e-5f);
    // `out` still holds 0.75 from the call before, so the 0 shows that an empty take clears the
    // output rather than leaving it untouched.
    SampleFaceCapture(FaceCapture{}, 0.0f, out, head);
    EXPECT_EQ(out[kJawOpen], 0.0f);
}

// Times off the take's rate: the frame the rate points at is wrong, and the search finds the right one.
TEST(SampleFaceCapture, TimesOffTheRateAreSearched) {
    FaceCapture take;
    take.rate = 1.0f;
    for (int i = 0; i < 4; ++i) {
        ArkitWeights row{};
        row[kJawOpen] = 0.25f * static_cast<float>(i);
        take.frames.push_back(row);
    }
    take.times = {0.0f, 0.5f, 3.0f, 4.0f};
    // At 2.0 the rate points at frame 2, whose time is 3.0 and too late. The right pair is 0.5 and
    // 3.0: 1.5 / 2.5 = 0.6 of the way from 0.25 to 0.5 gives 0.4.
    const struct {
        float t, jaw;
    } cases[] = {{0.25f, 0.125f}, {0.7f, 0.27f}, {2.0f, 0.4f}, {3.5f, 0.625f}, {4.0f, 0.75f}};
    float out[kArkitChannelCount];
    for (const auto& c : cases) {
        SampleFaceCapture(take, c.t, out, nullptr);
        EXPECT_NEAR(out[kJawOpen], c.jaw, 1e-6f) << c.t;
    }
}

// The frame a search starts from never changes what is sampled, whether the time moved forward
// (by less or more than a few frames), back (a looped take) or the frame is out of range, and
// the frame found is the last one at or before the time.
TEST(SampleFaceCapture, TheLastFrameFoundOnlyStartsTheSearch) {
    FaceCapture take;
    take.rate = 1.0f;
    take.times = {0.0f, 0.5f, 3.0f, 4.0f, 4.1f, 6.0f, 9.0f, 9.5f};
    for (std::size_t i = 0; i < take.times.size(); ++i) {
        ArkitWeights row{};
        row[kJawOpen] = 0.125f * static_cast<float>(i);
        take.frames.push_back(row);
    }
    // Has times before the start, exactly on frames, between them and past the end. For NaN every
    // comparison is false, so upper_bound reaches the end and the last frame is expected.
    const float times[] = {-1.0f, 0.0f, 0.2f, 0.5f, 3.9f, 4.05f, 8.9f, 9.5f, 12.0f, std::nanf("")};
    // Goes on past the last index, so starts of 8 and 9 are out of range for the eight frames.
    for (std::size_t start = 0; start <= take.times.size() + 1; ++start)
        for (const float t : times) {
            float hinted[kArkitChannelCount], plain[kArkitChannelCount];
            // Goes in as the frame to search from and comes back as the frame found.
            std::size_t frame = start;
            SampleFaceCapture(take, t, hinted, nullptr, &frame);
            SampleFaceCapture(take, t, plain, nullptr);
            // Exact on purpose: the hint may change only how the frame is found. It also demands a
            // real number for the NaN time, as NaN would not equal itself.
            EXPECT_EQ(hinted[kJawOpen], plain[kJawOpen]) << "from " << start << " to " << t;
            const auto after = std::upper_bound(take.times.begin(), take.times.end(), t);
            // upper_bound gives the first frame after the time, so the one before it is wanted:
            // for 3.9 it gives index 3, hence frame 2. A time before every frame counts as frame
            // 0.
            const std::size_t found = after == take.times.begin() ? 0 : static_cast<std::size_t>(after - take.times.begin()) - 1;
            EXPECT_EQ(frame, found) << "from " << start << " to " << t;
        }
}

TEST(ResetFaceCaptureState, EmptiesTheTakesAndRebuildsTheExpressions) {
    FaceCaptureState state;
    state.takes["a.csv"] = std::make_shared<FaceCapture>();
    state.next_id = 7;
    // The built table has no row of this name, so its absence afterwards shows that the table was
    // rebuilt.
    ExpressionTable()["mad"] = ArkitWeights{};
    ResetFaceCaptureState(state);
    EXPECT_TRUE(state.takes.empty());
    EXPECT_EQ(state.next_id, 7) << "ids run on across levels";
    EXPECT_EQ(ExpressionTable().count("mad"), 0u);
}

} // namespace
