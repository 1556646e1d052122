// Motion matching's search and the procedural walk against hand-written loops doing the same work.
//
// MotionSearch: 100 matchers share one 5,000-pose database (five clips of 1,000 poses) and walk
// at a steady speed for 600 frames, searching every 0.1 s. "quillmoor" runs UpdateMotionMatching
// (search, playback, offsets and feet); "scan" runs, as many times as the matchers searched, a
// linear scan of the same weighted 27-float costs over the same flat feature array.
//
// WalkStance: 200 characters play a wide walk; each frame their leg and arm rotations go back to
// the clip's, then "quillmoor" runs UpdateWalkLegs and UpdateWalkArms and "loop" makes the same
// pulls and SolveLimbIk calls from bone handles it found once.
//
//   bench/ratios.py build/bench/bench_MotionMatchingBench quillmoor scan --benchmark_filter=MotionSearch
//   bench/ratios.py build/bench/bench_MotionMatchingBench quillmoor loop --benchmark_filter=WalkStance
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "SameWork.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/MotionMatching.h"
#include "gameplay/ProceduralWalk.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Animation.h"
#include "scene/Scene.h"

namespace {

using namespace kx;

// At kDt a step this is ten seconds of simulated time, run anew in each timed iteration of the two
// engine sides and of the stance loop.
constexpr int kFrames = 600;
constexpr float kDt = 1.0f / 60.0f;
constexpr float kPi = 3.14159265f;

struct Character {
    // In each pair index 0 is the left limb and 1 the right. The loops below turn the index into a
    // sign (-1 or +1 along the sideways axis), so the order must not be swapped.
    entt::entity root{}, hips{}, thigh[2]{}, shin[2]{}, foot[2]{}, toe[2]{}, upper[2]{}, fore[2]{}, hand[2]{};
};

// The offset is local to the parent, which must already exist. The handle is also appended to
// `joints`, so the order of the calls becomes the order of the skin's joints.
entt::entity Bone(Scene& s, std::vector<entt::entity>& joints, const std::string& name, entt::entity parent,
                  glm::vec3 offset) {
    Transform t;
    t.position = offset;
    const entt::entity e = s.CreateEntity(name, t);
    s.registry.emplace<Parent>(e, Parent{parent});
    joints.push_back(e);
    return e;
}

// A humanoid at `at` facing -Z, feet 0.3 m out, arms in a T pose.
Character AddCharacter(Scene& s, glm::vec3 at, int index) {
    Character c;
    Transform t;
    t.position = at;
    c.root = s.CreateEntity("Walker" + std::to_string(index), t);
    std::vector<entt::entity> joints;
    c.hips = Bone(s, joints, "Hips", c.root, {0, 1.0f, 0});
    const entt::entity spine = Bone(s, joints, "Spine", c.hips, {0, 0.2f, 0});
    const entt::entity chest = Bone(s, joints, "Chest", spine, {0, 0.2f, 0});
    const entt::entity neck = Bone(s, joints, "Neck", chest, {0, 0.15f, 0});
    Bone(s, joints, "Head", neck, {0, 0.05f, 0});
    for (int i = 0; i < 2; ++i) {
        const float x = i == 0 ? -1.0f : 1.0f;
        const std::string side = i == 0 ? "Left" : "Right";
        c.thigh[i] = Bone(s, joints, side + "UpLeg", c.hips, {0.1f * x, -0.05f, 0});
        // In the rest pose the joints stand at 0.95 m (thigh), 0.50 m (shin) and 0.08 m (foot).
        // The foot's x is the thigh's 0.1 plus 0.2, the 0.3 m that makes the stance wide enough
        // for the leg pull to have work. The centimetre of -Z puts the knee slightly forward.
        c.shin[i] = Bone(s, joints, side + "Leg", c.thigh[i], {0, -0.45f, -0.01f});
        c.foot[i] = Bone(s, joints, side + "Foot", c.shin[i], {0.2f * x, -0.42f, 0.01f});
        c.toe[i] = Bone(s, joints, side + "ToeBase", c.foot[i], {0, -0.05f, -0.12f});
        c.upper[i] = Bone(s, joints, side + "Arm", chest, {0.2f * x, 0.1f, 0});
        c.fore[i] = Bone(s, joints, side + "ForeArm", c.upper[i], {0.28f * x, 0, 0.02f});
        c.hand[i] = Bone(s, joints, side + "Hand", c.fore[i], {0.25f * x, 0, -0.02f});
    }
    // The body hangs under the root beside the skeleton and lists its 19 joints: five down the
    // middle and seven a side. The matrices must match the joints in number, so they are sized
    // from the list.
    const entt::entity body = s.CreateEntity("Body" + std::to_string(index));
    s.registry.emplace<Parent>(body, Parent{c.root});
    s.registry.emplace<Skin>(body, Skin{joints, std::vector<glm::mat4>(joints.size(), glm::mat4(1.0f))});
    return c;
}

// Keys a rotation about X that swings by `swing` degrees once a second; `sign` of -1 gives the
// opposite phase. Keys lie about 1/30 s apart with both ends included, so one second gives 31. A
// duration under 1/30 s would make `keys` zero and the division for `t` invalid. A swing of 0
// still writes the full row of keys, each the identity.
Clip::Channel Rotations(entt::entity target, float duration, float swing, float sign) {
    Clip::Channel c;
    c.target = target;
    c.path = Clip::Path::Rotation;
    const int keys = static_cast<int>(duration * 30.0f);
    for (int i = 0; i <= keys; ++i) {
        const float t = duration * static_cast<float>(i) / static_cast<float>(keys);
        const glm::quat q = glm::angleAxis(glm::radians(swing) * sign * std::sin(2.0f * kPi * t), glm::vec3(1, 0, 0));
        c.times.push_back(t);
        // glm's constructor takes w first, but the channel's value holds x, y, z, w.
        c.values.push_back(glm::vec4(q.x, q.y, q.z, q.w));
    }
    return c;
}

// A walk in place: the hips are held at the height the rig gives them and the thighs swing against
// each other, while shins and feet get constant keys. The channels point at the bones of `c`
// itself, so the clip drives that one character.
Clip GaitClip(const Character& c, const std::string& name, float duration, float swing) {
    Clip clip;
    clip.name = name;
    clip.duration = duration;
    Clip::Channel hips;
    hips.target = c.hips;
    hips.path = Clip::Path::Translation;
    hips.times = {0.0f, duration};
    hips.values = {glm::vec4(0, 1, 0, 0), glm::vec4(0, 1, 0, 0)};
    clip.channels.push_back(hips);
    for (int i = 0; i < 2; ++i) {
        clip.channels.push_back(Rotations(c.thigh[i], duration, swing, i == 0 ? 1.0f : -1.0f));
        clip.channels.push_back(Rotations(c.shin[i], duration, 0.0f, 1.0f));
        clip.channels.push_back(Rotations(c.foot[i], duration, 0.0f, 1.0f));
    }
    return clip;
}

// ---- the search

constexpr int kMatchers = 100;
constexpr float kClipSeconds = 1000.0f / 30.0f;   // 1,000 poses a clip

// A hundred characters on a grid two metres apart. The five clips and the database are made from
// character 0 alone, then its matcher is copied to each root with the bone handles exchanged.
struct MatchWorld {
    Scene scene;
    std::vector<Character> characters;
    MatchWorld() {
        for (int i = 0; i < kMatchers; ++i)
            characters.push_back(AddCharacter(scene, glm::vec3(float(i % 10) * 2.0f, 0, float(i / 10) * 2.0f), i));
        // The speed declared for each clip, matched by index with a thigh swing of 0, 10, 20, 30
        // and 40 degrees. The 1.6 is the speed at which Frame moves the roots.
        const float speeds[5] = {0.0f, 1.0f, 1.6f, 2.5f, 4.0f};
        MotionMatcher first;
        for (int k = 0; k < 5; ++k) {
            scene.clips.push_back(GaitClip(characters[0], "Gait" + std::to_string(k), kClipSeconds, 10.0f * float(k)));
            first.clips.push_back({"Gait" + std::to_string(k), speeds[k], true});
        }
        scene.UpdateWorldTransforms();
        BuildMotionDatabase(scene, characters[0].root, first);
        // Every character shares the database; only the bones are its own (same rig, same order).
        std::vector<entt::entity> order;
        for (entt::entity b : first.bones) order.push_back(b);
        for (int i = 0; i < kMatchers; ++i) {
            MotionMatcher m = first;
            const Character& from = characters[0];
            const Character& to = characters[static_cast<std::size_t>(i)];
            // Exchanges character 0's handles for this character's own. The break keeps a handle
            // just written from being compared again. Only hips, thighs, shins and feet have
            // pairs; a bone outside them keeps its handle, so a matcher that tracks another bone
            // needs a pair here.
            for (entt::entity& b : m.bones) {
                const entt::entity pairs[][2] = {{from.hips, to.hips},       {from.thigh[0], to.thigh[0]},
                                                 {from.thigh[1], to.thigh[1]}, {from.shin[0], to.shin[0]},
                                                 {from.shin[1], to.shin[1]},   {from.foot[0], to.foot[0]},
                                                 {from.foot[1], to.foot[1]}};
                for (const auto& p : pairs)
                    if (b == p[0]) {
                        b = p[1];
                        break;
                    }
            }
            scene.registry.emplace_or_replace<MotionMatcher>(to.root, std::move(m));
        }
    }
    // The clips don't travel, so the roots are moved by hand: 1.6 / 60, about 0.027 m a frame
    // toward -Z, or 16 m over the run. The move comes before the update, which thus sees this
    // frame's position.
    void Frame() {
        for (std::size_t i = 0; i < characters.size(); ++i)
            scene.registry.get<Transform>(characters[i].root).position.z -= 1.6f * kDt;
        UpdateMotionMatching(scene, kDt);
    }
};

// Sums the counters the matchers keep themselves, so the figure covers the world's whole life and
// not just its last frame.
std::int64_t SearchesOf(MatchWorld& w) {
    std::int64_t n = 0;
    for (const Character& c : w.characters) n += w.scene.registry.get<MotionMatcher>(c.root).searches;
    return n;
}

// What both sides of the search report: the searches, each over the database's poses.
std::string SearchWork(std::int64_t searches, std::size_t poses) {
    return std::to_string(searches) + " searches of " + std::to_string(poses) + " poses";
}

void SearchQuillmoor(benchmark::State& state) {
    std::int64_t searches = 0;
    std::size_t poses = 0;
    for (auto _ : state) {
        // Each iteration gets a new world, built off the clock, so that every run starts from the
        // same state and the search counters hold one run's count.
        state.PauseTiming();
        MatchWorld w;
        state.ResumeTiming();
        for (int f = 0; f < kFrames; ++f) w.Frame();
        state.PauseTiming();
        searches = SearchesOf(w);
        poses = w.scene.registry.get<MotionMatcher>(w.characters[0].root).poses.size();
        state.ResumeTiming();
    }
    state.counters["searches"] = static_cast<double>(searches);
    bench::SameWork(state, "MotionSearch", SearchWork(searches, poses));
}
BENCHMARK(SearchQuillmoor)->Name("MotionSearch/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);

// Plays one world through off the clock, only to learn how many searches the matchers make and to
// take their database. The timed part then does that many full scans.
void SearchScan(benchmark::State& state) {
    MatchWorld w;
    for (int f = 0; f < kFrames; ++f) w.Frame();
    const std::int64_t searches = SearchesOf(w);
    const MotionMatcher& m = w.scene.registry.get<MotionMatcher>(w.characters[0].root);
    const std::vector<float> features = m.features;
    const std::vector<float> weights = m.feature_weights;
    const std::size_t poses = m.poses.size();
    std::vector<float> query(27);
    for (auto _ : state) {
        std::int64_t picked = 0;
        for (std::int64_t s = 0; s < searches; ++s) {
            // The query of one search: a pose's own features, shifted like a real query.
            const std::size_t from = static_cast<std::size_t>(s * 37) % poses;
            // The shift grows from 0 for the first feature to 0.26 for the last, so the pose the
            // query came from doesn't match at a cost of zero.
            for (int j = 0; j < 27; ++j) query[static_cast<std::size_t>(j)] = features[from * 27 + static_cast<std::size_t>(j)] + 0.01f * float(j);
            float best = 1e30f;
            std::size_t best_index = 0;
            for (std::size_t i = 0; i < poses; ++i) {
                const float* f = &features[i * 27];
                float cost = 0.0f;
                for (int j = 0; j < 27; ++j) {
                    // The weight is applied before squaring and so counts squared: a difference of
                    // 0.5 at weight 2 costs 1, not 0.5.
                    const float d = (f[j] - query[static_cast<std::size_t>(j)]) * weights[static_cast<std::size_t>(j)];
                    cost += d * d;
                }
                // A tie keeps the earlier pose. There is no early exit from the sum, so each pose
                // costs its full 27 terms.
                if (cost < best) {
                    best = cost;
                    best_index = i;
                }
            }
            // Adding up the picks makes each scan's result count, so the compiler can't drop the
            // scans as unused.
            picked += static_cast<std::int64_t>(best_index);
        }
        benchmark::DoNotOptimize(picked);
    }
    state.counters["searches"] = static_cast<double>(searches);
    bench::SameWork(state, "MotionSearch", SearchWork(searches, poses));
}
BENCHMARK(SearchScan)->Name("MotionSearch/scan")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the walk's stance

constexpr int kWalkers = 200;

// Two hundred walkers, each with a clip bound to its own bones and one playing entry. Clips are
// pushed in character order into an empty list, which is why the character's index serves as the
// clip's.
struct StanceWorld {
    Scene scene;
    std::vector<Character> characters;
    StanceWorld() {
        for (int i = 0; i < kWalkers; ++i)
            characters.push_back(AddCharacter(scene, glm::vec3(float(i % 20) * 2.0f, 0, float(i / 20) * 2.0f), i));
        for (std::size_t i = 0; i < characters.size(); ++i) {
            Clip clip = GaitClip(characters[i], "Walk", 1.0f, 0.0f);
            // GaitClip has no arm channels, so the upper arms are added here. With a swing of 0
            // their keys are the identity, the same rotation ResetLimbs writes.
            for (int k = 0; k < 2; ++k) clip.channels.push_back(Rotations(characters[i].upper[k], 1.0f, 0.0f, 1.0f));
            scene.clips.push_back(std::move(clip));
            PlayingClip p;
            p.clip = static_cast<std::int32_t>(i);
            p.weight = 1.0f;
            p.loop = true;
            scene.playing.push_back(p);
        }
        scene.UpdateWorldTransforms();
    }
    // What the clip playback would write back each frame.
    void ResetLimbs() {
        // Without this each frame would pull limbs already pulled in by the frame before, and the
        // work would shrink as the run goes on.
        for (const Character& c : characters)
            for (int i = 0; i < 2; ++i)
                for (entt::entity e : {c.thigh[i], c.shin[i], c.foot[i], c.upper[i], c.fore[i]})
                    scene.registry.get<Transform>(e).rotation = glm::quat(1, 0, 0, 0);
    }
};

// The check both sides make after the timing, over this many frames of a fresh world: where
// every hand and foot ends.
constexpr int kCheckFrames = 30;
// Adds 2,400 numbers: x, y and z of two feet and two hands for 200 characters. Both sides go
// through them in the same order.
double LimbEnds(StanceWorld& w) {
    bench::Mix mix;
    for (const Character& c : w.characters)
        for (int i = 0; i < 2; ++i)
            for (entt::entity e : {c.foot[i], c.hand[i]}) {
                const glm::vec3 at(w.scene.WorldMatrix(e)[3]);
                for (int k = 0; k < 3; ++k) mix.Add(at[k]);
            }
    return mix.sum;
}

void StanceFrame(StanceWorld& w) {
    w.ResetLimbs();
    UpdateWalkLegs(w.scene, kDt);
    UpdateWalkArms(w.scene, kDt, nullptr, 0);
}

void StanceQuillmoor(benchmark::State& state) {
    StanceWorld w;
    for (auto _ : state)
        for (int f = 0; f < kFrames; ++f) StanceFrame(w);
    // The timed world has run for a number of frames that depends on the iterations. A new one
    // stepped a fixed 30 frames gives a result that doesn't.
    StanceWorld fresh;
    for (int f = 0; f < kCheckFrames; ++f) StanceFrame(fresh);
    bench::SameWork(state, "WalkStance", LimbEnds(fresh), 1e-4);
}
BENCHMARK(StanceQuillmoor)->Name("WalkStance/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);

// The fourth column of a world matrix is the position.
glm::vec3 At(const Scene& s, entt::entity e) { return glm::vec3(s.WorldMatrix(e)[3]); }
// The part of `v` that lies along `d`, which must be of unit length. Subtracting it from `v`
// leaves the part square to `d`, as the pole calculations below do.
glm::vec3 Along(const glm::vec3& v, const glm::vec3& d) { return d * glm::dot(v, d); }

// The same pulls written straight over known bones: no clip caches, no name lookups.
void LoopLegs(Scene& s, const Character& c, float (&memory)[2]) {
    const glm::vec3 l = At(s, c.thigh[0]), r = At(s, c.thigh[1]);
    // Sideways is left hip to right hip, flattened to the ground; the hips must not coincide seen
    // from above, or the division fails. On this rig side is (1, 0, 0), width 0.2 and forward (0,
    // 0, -1).
    glm::vec3 side = r - l;
    side.y = 0.0f;
    const float width = glm::length(side);
    side /= width;
    const glm::vec3 forward(side.z, 0.0f, -side.x), centre = (l + r) * 0.5f;
    for (int leg = 0; leg < 2; ++leg) {
        const glm::vec3 out = (leg == 0 ? -1.0f : 1.0f) * side;
        const glm::vec3 h = At(s, c.thigh[leg]), k = At(s, c.shin[leg]), p = At(s, c.foot[leg]);
        const float g = glm::dot(p - centre, out);
        // How far the foot stands beyond 0.375 hip widths from the centre. In the rest pose that
        // is 0.3 - 0.075 = 0.225 m.
        const float e = std::max(g - 0.375f * width, 0.0f);
        // A negative memory means no frame yet, and the excess is taken at once. Later frames
        // close 2.5 / 60, about 4%, of the gap, so the pull changes smoothly.
        memory[leg] = memory[leg] < 0.0f ? e : memory[leg] + (e - memory[leg]) * std::min(2.5f * kDt, 1.0f);
        // The remembered pull may lag behind the foot, so it is capped to leave the foot at least
        // 0.05 widths on its own side. At rest the cap is 0.29 m, the pull stays 0.225 and the
        // foot ends 0.075 m out.
        const glm::vec3 target = p - std::min(memory[leg], std::max(g - 0.05f * width, 0.0f)) * out;
        const glm::vec3 d = glm::normalize(target - h);
        glm::vec3 pole = glm::normalize(forward - Along(forward, d));
        const glm::vec3 knee = (k - h) - Along(k - h, d);
        // Keeps the knee on the side it already bends to. A leg that is almost straight has no
        // clear side and bends forward.
        if (glm::length(knee) > 1e-4f && glm::dot(knee, pole) < 0.0f) pole = -pole;
        // Read before the solve and put back after it, since turning the thigh and shin would
        // carry the foot round with them.
        const glm::quat keep = s.WorldRotation(c.foot[leg]);
        SolveLimbIk(s, c.thigh[leg], c.shin[leg], c.foot[leg], target, h + pole * 0.5f);
        s.SetWorldRotation(c.foot[leg], keep);
    }
}

void LoopArms(Scene& s, const Character& c) {
    const glm::vec3 a0 = At(s, c.upper[0]), a1 = At(s, c.upper[1]);
    glm::vec3 side = a1 - a0;
    side.y = 0.0f;
    const float shoulders = glm::length(side);
    side /= shoulders;
    const glm::vec3 t0 = At(s, c.thigh[0]), t1 = At(s, c.thigh[1]);
    // The hip width measured along the shoulder line, so it can differ from the plain distance
    // when the torso is twisted.
    const float width = glm::dot(t1 - t0, side);
    glm::vec3 forward(side.z, 0.0f, -side.x);
    glm::vec3 toes(0.0f);
    for (int i = 0; i < 2; ++i) toes += At(s, c.toe[i]) - At(s, c.foot[i]);
    // The shoulder line alone gives a forward that could point either way; the toes of both feet
    // together decide it.
    if (glm::dot(toes, forward) < 0.0f) forward = -forward;
    const glm::vec3 centre = (t0 + t1) * 0.5f;
    const float torso = (a0.y + a1.y) * 0.5f - centre.y;
    for (int arm = 0; arm < 2; ++arm) {
        const glm::vec3 out = (arm == 0 ? -1.0f : 1.0f) * side;
        const glm::vec3 a = At(s, c.upper[arm]), elbow = At(s, c.fore[arm]), p = At(s, c.hand[arm]);
        // 0 for a hand at hip height or lower, 1 from half the torso's height up. In the T pose
        // the hand is a whole torso above the hips, so 2 is clamped to 1. The floor of 0.05 keeps
        // a bent-over torso from dividing by zero or less.
        const float t = std::clamp(2.0f * (p.y - centre.y) / std::max(torso, 0.05f), 0.0f, 1.0f);
        // A low hand must clear the hips by 1.25 widths (0.25 m here), while a high one may come
        // in to the larger of the two first terms, here 0.45 * 0.4 = 0.18 m.
        const float clearance = std::max(0.875f * width, 0.45f * shoulders) * t + 1.25f * width * (1.0f - t);
        // Takes away 70% of what lies beyond the clearance and leaves a hand inside it alone. In
        // the T pose the hand is 0.73 m out, 0.55 too far, and moves in by 0.385.
        const glm::vec3 target = p - std::max(glm::dot(p - centre, out) - clearance, 0.0f) * 0.7f * out;
        const glm::vec3 d = glm::normalize(target - a);
        glm::vec3 q = -forward - Along(-forward, d) + 0.1f * out;
        // The outward lean just added may lie partly along the arm, so that part is removed again
        // before the direction is used as the elbow's pole.
        q = glm::normalize(q - Along(q, d));
        const glm::vec3 bend = (elbow - a) - Along(elbow - a, d);
        if (glm::length(bend) > 0.001f) q = glm::normalize(bend) * 0.0f + q;   // full weight: the pole alone
        SolveLimbIk(s, c.upper[arm], c.fore[arm], c.hand[arm], target, a + q * 0.5f);
    }
}

void LoopFrame(StanceWorld& w, std::vector<std::array<float, 2>>& memory) {
    w.ResetLimbs();
    for (std::size_t i = 0; i < w.characters.size(); ++i) {
        // LoopLegs takes a plain array by reference, which std::array can't bind to. The values
        // are copied out and must be written back, or the smoothing would start over each frame.
        float m[2] = {memory[i][0], memory[i][1]};
        LoopLegs(w.scene, w.characters[i], m);
        memory[i] = {m[0], m[1]};
        LoopArms(w.scene, w.characters[i]);
    }
}

void StanceLoop(benchmark::State& state) {
    StanceWorld w;
    // The -1 marks each leg as not yet measured. This memory runs on through the timed iterations,
    // while the check below starts its own along with its fresh world.
    std::vector<std::array<float, 2>> memory(w.characters.size(), {-1.0f, -1.0f});
    for (auto _ : state)
        for (int f = 0; f < kFrames; ++f) LoopFrame(w, memory);
    StanceWorld fresh;
    std::vector<std::array<float, 2>> fresh_memory(fresh.characters.size(), {-1.0f, -1.0f});
    for (int f = 0; f < kCheckFrames; ++f) LoopFrame(fresh, fresh_memory);
    bench::SameWork(state, "WalkStance", LimbEnds(fresh), 1e-4);
}
BENCHMARK(StanceLoop)->Name("WalkStance/loop")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
