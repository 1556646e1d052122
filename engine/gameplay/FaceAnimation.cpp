// Faces every frame: the lines' clocks and ends, then blinks, saccades, moods, visemes and the
// jaw, head and eyes of each face near the camera, written over the clips' pose and undone the
// next frame where they are still the face's own.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "audio/AudioSystem.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/FaceSpeech.h"
#include "gameplay/HumanoidBones.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr float kAnimatedFaceDistance = 60.0f;   // metres from the camera
constexpr float kBlinkSeconds = 0.15f;
constexpr float kEyeTurnLimit = 30.0f;           // degrees
constexpr int kArkitJawOpen = 17;
const glm::quat kIdentity{1.0f, 0.0f, 0.0f, 0.0f};
const glm::vec3 kUp{0.0f, 1.0f, 0.0f};

float Smoothing(float dt, float tau) { return 1.0f - std::exp(-dt / tau); }

// The frame's smoothing constants: the visemes and the jaw, slow loudness, emphasis and the moods.
// Worked out first, so they are ready by the time the line's sample is.
struct FaceSmoothing {
    float quick, slow, emphasis, mood;
};

FaceSmoothing SmoothingFor(float dt) {
    return {Smoothing(dt, 0.035f), Smoothing(dt, 0.3f), Smoothing(dt, 0.08f), 1.0f - std::exp(-4.0f * dt)};
}

glm::quat TurnAbout(const glm::vec3& axis, float degrees) { return glm::angleAxis(glm::radians(degrees), axis); }

bool Alive(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

glm::vec3 WorldPosition(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

// The world rotation of the entity's parent; the identity without one.
glm::quat ParentWorldRotation(const Scene& scene, entt::entity e) {
    const entt::entity parent = scene.ParentOf(e);
    return parent == entt::null ? kIdentity : QuatFromBasis(scene.WorldMatrix(parent));
}

void RestoreBoneOverride(Scene& scene, entt::entity bone, BoneOverride& o) {
    if (o.active && Alive(scene, bone))
        if (Transform* t = scene.registry.try_get<Transform>(bone)) {
            const glm::quat r = t->rotation;
            if (r.x == o.written.x && r.y == o.written.y && r.z == o.written.z && r.w == o.written.w) t->rotation = o.base;
        }
    o.active = false;
}

void WriteBoneOverride(Transform& t, BoneOverride& o, const glm::quat& q) {
    const glm::quat n = NormalizedOrIdentity(q);
    t.rotation = n;
    o.written = n;
    o.active = true;
}

// A clip that moved the bone since the face's last write gives the new base.
void RefreshBase(const Transform& t, BoneOverride& o) {
    const glm::quat& r = t.rotation;
    if (!o.active || !(r.x == o.written.x && r.y == o.written.y && r.z == o.written.z && r.w == o.written.w)) o.base = r;
}

MorphWeights* MorphWeightsOf(Scene& scene, entt::entity mesh) {
    return Alive(scene, mesh) ? scene.registry.try_get<MorphWeights>(mesh) : nullptr;
}

// Every target of the face in channel order, each mesh's weights looked up once for a run of its
// targets.
void RestoreTargets(Scene& scene, FaceState& face) {
    entt::entity mesh = entt::null;
    MorphWeights* m = nullptr;
    for (FaceTargetRef& ref : face.channels.All()) {
        if (ref.mesh != mesh || !m) {
            mesh = ref.mesh;
            m = MorphWeightsOf(scene, mesh);
        }
        if (m && ref.index >= 0 && static_cast<std::size_t>(ref.index) < m->weights.size() &&
            m->weights[static_cast<std::size_t>(ref.index)] == ref.written)
            m->weights[static_cast<std::size_t>(ref.index)] = ref.base;
        ref.written = -1.0f;
    }
}

// What one call of AnimateFace works out before it writes bones.
struct FacePose {
    bool speaking = false;
    glm::vec3 facing{0.0f, 0.0f, 1.0f};
    glm::vec3 side{1.0f, 0.0f, 0.0f};
    bool headAnimated = false;
    glm::quat head{1.0f, 0.0f, 0.0f, 0.0f};   // the head's new world rotation
    bool hasTarget = false;
    glm::vec3 target{0.0f};
};

// ---- AnimateFace's steps

VisemeSample SampleLine(const SpokenLine* line) {
    return line ? SampleLipSync(line->Track(), line->time) : VisemeSample{};
}

void SmoothLineValues(FaceState& face, const VisemeSample& s, const FaceSmoothing& k, bool speaking, float dt) {
    for (int v = 0; v < kVisemeCount; ++v) face.visemes[v] += (s.weights[v] - face.visemes[v]) * k.quick;
    face.jaw_open += (s.open - face.jaw_open) * k.quick;
    face.loudness_slow += (s.loud - face.loudness_slow) * k.slow;
    face.emphasis += (std::max(s.loud - face.loudness_slow, 0.0f) - face.emphasis) * k.emphasis;
    if (speaking) face.talk_time += dt;
}

void AdvanceBlink(FaceSpeech& system, FaceState& face, float dt) {
    if (face.blink) {
        face.blink_timer -= dt;
        if (face.blink_timer <= 0.0f && face.blink_phase < 0.0f) {
            face.blink_phase = 0.0f;
            face.blink_timer = (0.4f + 1.2f * system.NextRandom()) * face.blink_every;
            if (system.NextRandom() < 0.15f) face.blink_timer = 0.25f;   // a quick second blink
        }
    }
    if (face.blink_phase < 0.0f) {
        face.blink_weight = 0.0f;
        return;
    }
    face.blink_phase += dt / kBlinkSeconds;
    if (face.blink_phase >= 1.0f) {
        face.blink_phase = -1.0f;
        face.blink_weight = 0.0f;
        return;
    }
    const float p = face.blink_phase;
    face.blink_weight = p < 0.4f ? p / 0.4f : std::max(0.0f, 1.0f - (p - 0.4f) / 0.6f);
}

void AdvanceSaccades(FaceSpeech& system, FaceState& face, float dt) {
    if (!face.saccades) {
        face.saccade_yaw = face.saccade_pitch = 0.0f;
        return;
    }
    face.saccade_timer -= dt;
    if (face.saccade_timer <= 0.0f) {
        face.saccade_timer = 0.4f + 1.6f * system.NextRandom();
        face.saccade_target_pitch = (system.NextRandom() - 0.5f) * 5.0f;
        face.saccade_target_yaw = (system.NextRandom() - 0.5f) * 8.0f;
        if (system.NextRandom() < 0.4f) face.saccade_target_pitch = face.saccade_target_yaw = 0.0f;
    }
    const float step = std::min(25.0f * dt, 1.0f);
    face.saccade_yaw += (face.saccade_target_yaw - face.saccade_yaw) * step;
    face.saccade_pitch += (face.saccade_target_pitch - face.saccade_pitch) * step;
}

// ExpressionChannelOfWord remembered for the words the moods were last asked about: the same few
// words come back every frame of every face.
int MoodChannel(const std::string& word) {
    struct Slot {
        std::string word;
        int channel = -1;
        bool used = false;
    };
    constexpr std::size_t kSlots = 16;
    thread_local std::array<Slot, kSlots> slots;
    std::size_t h = word.size();
    for (const char c : word) h = h * 31u + static_cast<unsigned char>(c);
    Slot& slot = slots[h % kSlots];
    if (!slot.used || slot.word != word) slot = Slot{word, ExpressionChannelOfWord(word), true};
    return slot.channel;
}

// Mood words are a few letters long: compared in place, without a call.
bool SameWord(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

using MoodMap = std::map<std::string, float>;

// The entry of the current (non-empty) word: the remembered one while the face stays on the word
// and the entry is still in the map under it, else found or made, and remembered.
MoodMap::iterator CurrentMoodEntry(FaceState& face, const std::string& word) {
    FaceMoodMemo& memo = face.mood_memo;
    if (memo.entry && SameWord(memo.word, word))
        for (auto it = face.mood_weights.begin(); it != face.mood_weights.end(); ++it)
            if (static_cast<const void*>(&*it) == memo.entry) {
                if (SameWord(it->first, word)) return it;
                break;
            }
    const auto it = face.mood_weights.try_emplace(word, 0.0f).first;
    memo.word = word;
    memo.entry = &*it;
    memo.channel = MoodChannel(word);
    return it;
}

// The expression channels' weights the moods give: each channel the largest of its words'.
using MoodChannels = std::array<float, kFaceChannels>;

// The moods blended toward the current word's amount, a faded one removed; `moods` gets what the
// remaining ones give their channels.
void BlendMoods(FaceState& face, const SpokenLine* line, float k, MoodChannels& moods) {
    const bool lineMood = line && !line->mood.empty();
    const std::string& word = lineMood ? line->mood : face.mood;
    const float amount = lineMood ? line->mood_amount : face.mood_amount;
    // The entry of the current word, found once: no other entry holds that word.
    const auto now = word.empty() ? face.mood_weights.find(word) : CurrentMoodEntry(face, word);
    moods.fill(0.0f);
    for (auto it = face.mood_weights.begin(); it != face.mood_weights.end();) {
        const bool current = it == now;
        it->second += ((current ? amount : 0.0f) - it->second) * k;
        if (!current && it->second < 0.001f) {
            it = face.mood_weights.erase(it);
            continue;
        }
        const int c = current && !word.empty() ? face.mood_memo.channel : MoodChannel(it->first);
        if (c >= 0) moods[static_cast<std::size_t>(c)] = std::max(moods[static_cast<std::size_t>(c)], it->second);
        ++it;
    }
}

std::array<float, kFaceChannels> ChannelWeights(const FaceState& face, const MoodChannels& moods) {
    std::array<float, kFaceChannels> w{};
    for (int v = 1; v < kVisemeCount; ++v) w[static_cast<std::size_t>(v)] = face.visemes[v];
    w[kChannelJawOpen] = face.jaw_open * (face.channels[kChannelAA].empty() ? 1.0f : 0.5f);
    w[9] = w[10] = w[11] = face.blink_weight;
    for (std::size_t c = 12; c < kFaceChannels; ++c) w[c] = std::max(w[c], moods[c]);
    w[kChannelBrowUp] = std::max(w[kChannelBrowUp], std::min(1.5f * face.emphasis, 1.0f) * face.nod * 0.5f);
    return w;
}

bool PlanMatches(const FaceState& face) {
    return face.morph_plan.made && face.morph_plan.revision == face.channels.Revision();
}

// Whether some weight is driven twice: the plan then keeps the targets one by one in channel
// order, as they were written before there was a plan.
bool SharesAWeight(const FaceState& face) {
    std::vector<std::pair<entt::entity, std::int32_t>> seen;
    for (const FaceTargetRef& ref : face.channels.All()) seen.emplace_back(ref.mesh, ref.index);
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
}

// The plan's part for one mesh: the runs of four of a channel's targets on it, then the rest.
void PlanMesh(const FaceState& face, entt::entity mesh, FaceMorphPlan& plan) {
    FaceMorphPlan::Mesh part{mesh, 0, 0, 0};
    for (std::uint32_t c = 1; c < kFaceChannels; ++c) {
        const FaceChannelTargets::ConstList refs = face.channels[c];
        const auto place = static_cast<std::uint32_t>(refs.offset());
        const auto ours = [&](std::uint32_t i) { return refs[i].mesh == mesh && refs[i].index >= 0; };
        for (std::uint32_t i = 0; i < refs.size(); ++i) {
            if (!ours(i)) continue;
            part.extent = std::max(part.extent, static_cast<std::size_t>(refs[i].index) + 1);
            const bool four = i + 4 <= refs.size() && ours(i + 1) && ours(i + 2) && ours(i + 3);
            if (!four) {
                plan.ones.push_back({c, place + i, static_cast<std::uint32_t>(refs[i].index)});
                continue;
            }
            FaceMorphPlan::Four f{c, place + i, {}};
            for (std::uint32_t k = 0; k < 4; ++k) {
                f.at[k] = static_cast<std::uint32_t>(refs[i + k].index);
                part.extent = std::max(part.extent, static_cast<std::size_t>(f.at[k]) + 1);
            }
            plan.fours.push_back(f);
            i += 3;
        }
    }
    part.fours = static_cast<std::uint32_t>(plan.fours.size());
    part.ones = static_cast<std::uint32_t>(plan.ones.size());
    plan.meshes.push_back(part);
}

// The face's plan from its channels as they are now.
void MakeMorphPlan(FaceState& face) {
    FaceMorphPlan& plan = face.morph_plan;
    plan = FaceMorphPlan{};
    plan.revision = face.channels.Revision();
    plan.made = true;
    if (SharesAWeight(face)) {
        // One part per change of mesh, in channel order.
        for (std::uint32_t c = 1; c < kFaceChannels; ++c) {
            const FaceChannelTargets::ConstList refs = std::as_const(face.channels)[c];
            for (std::uint32_t i = 0; i < refs.size(); ++i) {
                const FaceTargetRef& ref = refs[i];
                if (ref.index < 0) continue;
                if (plan.meshes.empty() || plan.meshes.back().mesh != ref.mesh)
                    plan.meshes.push_back({ref.mesh, 0, 0, static_cast<std::uint32_t>(plan.ones.size())});
                FaceMorphPlan::Mesh& part = plan.meshes.back();
                plan.ones.push_back({c, static_cast<std::uint32_t>(refs.offset()) + i, static_cast<std::uint32_t>(ref.index)});
                part.ones = static_cast<std::uint32_t>(plan.ones.size());
                part.extent = std::max(part.extent, static_cast<std::size_t>(ref.index) + 1);
            }
        }
        return;
    }
    std::vector<entt::entity> meshes;
    for (const FaceTargetRef& ref : face.channels.All())
        if (ref.index >= 0 && std::find(meshes.begin(), meshes.end(), ref.mesh) == meshes.end()) meshes.push_back(ref.mesh);
    for (const entt::entity mesh : meshes) PlanMesh(face, mesh, plan);
}

// One target: the channel's weight over what the clip left there, the base refreshed where
// something else set the target since the face's last write.
void WriteTarget(FaceTargetRef& ref, float& weight, float add) {
    const float current = weight == ref.written ? ref.base : weight;
    ref.base = current;
    ref.written = std::min(std::max(add + current, 0.0f), 1.0f);
    weight = ref.written;
}

using FourFloats = float __attribute__((vector_size(16)));

FourFloats LoadFour(const void* at) {
    FourFloats v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

static_assert(sizeof(FaceTargetRef) == 4 * sizeof(float) && offsetof(FaceTargetRef, base) == 2 * sizeof(float) &&
              offsetof(FaceTargetRef, written) == 3 * sizeof(float));

// A target's base and what the face wrote, side by side in it: from the lower or the upper half
// of `pair`.
void StoreBaseAndWritten(FaceTargetRef& ref, FourFloats pair, bool upper) {
    std::memcpy(&ref.base, reinterpret_cast<const char*>(&pair) + (upper ? 2 : 0) * sizeof(float), 2 * sizeof(float));
}

// std::max(v, 0) and std::min(v, 1) on each lane, a NaN kept: the instructions return their
// second operand when either is a NaN.
FourFloats ClampToUnit(FourFloats v) {
#if defined(__SSE__)
    const FourFloats zero{}, one = zero + 1.0f;
    return _mm_min_ps(one, _mm_max_ps(zero, v));
#else
    const FourFloats zero{}, one = zero + 1.0f;
    v = v < zero ? zero : v;
    return one < v ? one : v;
#endif
}

// WriteTarget on four targets of a run at once (no two of them share a weight): each target read
// whole, the bases and writes gathered across them.
void WriteFourTargets(FaceTargetRef* ref, const std::uint32_t* at, float add, float* weights) {
    const FourFloats r0 = LoadFour(ref), r1 = LoadFour(ref + 1), r2 = LoadFour(ref + 2), r3 = LoadFour(ref + 3);
    const FourFloats pair01 = __builtin_shufflevector(r0, r1, 2, 3, 6, 7);   // base0 written0 base1 written1
    const FourFloats pair23 = __builtin_shufflevector(r2, r3, 2, 3, 6, 7);
    const FourFloats base = __builtin_shufflevector(pair01, pair23, 0, 2, 4, 6);
    const FourFloats written = __builtin_shufflevector(pair01, pair23, 1, 3, 5, 7);
    const std::uint32_t a0 = at[0], a1 = at[1], a2 = at[2], a3 = at[3];   // read once: the stores below may alias
    const FourFloats now{weights[a0], weights[a1], weights[a2], weights[a3]};
    const FourFloats current = now == written ? base : now;
    const FourFloats sum = ClampToUnit(current + add);
    const FourFloats low = __builtin_shufflevector(current, sum, 0, 4, 1, 5);   // base0 written0 base1 written1
    const FourFloats high = __builtin_shufflevector(current, sum, 2, 6, 3, 7);
    StoreBaseAndWritten(ref[0], low, false);
    StoreBaseAndWritten(ref[1], low, true);
    StoreBaseAndWritten(ref[2], high, false);
    StoreBaseAndWritten(ref[3], high, true);
    weights[a0] = sum[0];
    weights[a1] = sum[1];
    weights[a2] = sum[2];
    weights[a3] = sum[3];
}

// Adds each channel's weight to what the clip left in its targets.
void WriteMorphs(Scene& scene, FaceState& face, const std::array<float, kFaceChannels>& w) {
    if (!PlanMatches(face)) MakeMorphPlan(face);
    const FaceMorphPlan& plan = face.morph_plan;
    FaceTargetRef* const targets = face.channels.All().data();
    std::uint32_t four = 0, one = 0;
    for (const FaceMorphPlan::Mesh& part : plan.meshes) {
        MorphWeights* m = MorphWeightsOf(scene, part.mesh);
        if (!m) {
            four = part.fours;
            one = part.ones;
            continue;
        }
        if (m->weights.size() < part.extent) m->weights.resize(part.extent, 0.0f);
        float* const weights = m->weights.data();
        // The plan's ends held in locals: the writes below could otherwise be taken to move them.
        const FaceMorphPlan::Four* const lastFour = plan.fours.data() + part.fours;
        for (const FaceMorphPlan::Four* f = plan.fours.data() + four; f != lastFour; ++f)
            WriteFourTargets(targets + f->begin, f->at.data(), w[f->channel], weights);
        const FaceMorphPlan::One* const lastOne = plan.ones.data() + part.ones;
        for (const FaceMorphPlan::One* o = plan.ones.data() + one; o != lastOne; ++o)
            WriteTarget(targets[o->target], weights[o->at], w[o->channel]);
        four = part.fours;
        one = part.ones;
    }
}

void FindFacing(const Scene& scene, entt::entity entity, const FaceState& face, FacePose& pose) {
    if (Alive(scene, face.thigh_left) && Alive(scene, face.thigh_right)) {
        const glm::vec3 d = WorldPosition(scene, face.thigh_right) - WorldPosition(scene, face.thigh_left);
        pose.facing = std::sqrt(d.x * d.x + d.z * d.z) > 0.00001f ? glm::normalize(glm::vec3(d.z, 0.0f, -d.x))
                                                                    : glm::vec3(0.0f, 0.0f, 1.0f);
    } else {
        pose.facing = QuatFromBasis(scene.WorldMatrix(entity)) * glm::vec3(0.0f, 0.0f, 1.0f);
    }
    const glm::vec3 side(pose.facing.z, 0.0f, -pose.facing.x);
    const float length = glm::length(side);
    pose.side = length > 1e-6f ? side / length : glm::vec3(1.0f, 0.0f, 0.0f);
}

void TurnHead(Scene& scene, FaceState& face, FacePose& pose) {
    Transform* t = Alive(scene, face.head) ? scene.registry.try_get<Transform>(face.head) : nullptr;
    if (!t) return;
    RefreshBase(*t, face.head_override);
    const glm::quat parent = ParentWorldRotation(scene, face.head);
    const float talking = pose.speaking ? 1.0f : 0.0f;
    const glm::quat roll = TurnAbout(pose.facing, std::sin(0.9f * face.talk_time + 1.0f) * 1.2f * talking * face.nod);
    const glm::quat yaw = TurnAbout(kUp, std::sin(1.3f * face.talk_time) * 1.5f * talking * face.nod);
    const glm::quat nod = TurnAbout(pose.side, std::min(2.0f * face.emphasis, 1.0f) * 7.0f * face.nod);
    const glm::quat turn = nod * yaw * roll;
    pose.head = turn * parent * face.head_override.base;
    pose.headAnimated = true;
    WriteBoneOverride(*t, face.head_override, glm::inverse(parent) * turn * parent * face.head_override.base);
}

// The rotation a face bone's parent has this frame: the head's new one when the head is its
// parent and was turned.
glm::quat FaceBoneParentRotation(const Scene& scene, const FaceState& face, const FacePose& pose, entt::entity bone) {
    if (pose.headAnimated && scene.ParentOf(bone) == face.head) return pose.head;
    return ParentWorldRotation(scene, bone);
}

void OpenJaw(Scene& scene, entt::entity entity, FaceState& face, const FacePose& pose) {
    Transform* t = Alive(scene, face.jaw) ? scene.registry.try_get<Transform>(face.jaw) : nullptr;
    if (!t) return;
    bool morphsOpen = !face.channels[kChannelAA].empty() || !face.channels[kChannelJawOpen].empty();
    if (face.uses_face_rig)
        if (const FaceRig* rig = scene.registry.try_get<FaceRig>(entity))
            morphsOpen = morphsOpen || (rig->covered >> kArkitJawOpen & 1u);
    const float degrees = morphsOpen ? 0.0f : face.jaw_degrees * face.jaw_open;
    const glm::quat parent = FaceBoneParentRotation(scene, face, pose, face.jaw);
    RefreshBase(*t, face.jaw_override);
    const glm::quat turn = TurnAbout(pose.side, degrees);
    WriteBoneOverride(*t, face.jaw_override, glm::inverse(parent) * turn * parent * face.jaw_rest);
}

void FindLookTarget(FaceSpeech& system, Scene& scene, const FaceState& face, const SpokenLine* line, FacePose& pose) {
    entt::entity entity = entt::null;
    if (face.has_look_target) {
        if (face.look_entity == entt::null) {
            pose.hasTarget = true;
            pose.target = face.look_point;
            return;
        }
        entity = face.look_entity;
    } else if (line && face.eye_contact && line->to != entt::null) {
        entity = line->to;
    }
    if (!Alive(scene, entity)) return;
    pose.hasTarget = true;
    pose.target = system.LookPointOf(scene, entity);
}

// The character IK's head look follows the face's target while the face owns the goal.
void SteerLookIk(Scene& scene, entt::entity entity, FaceState& face, const FacePose& pose) {
    if (!face.humanoid) return;
    CharacterIK* ik = scene.registry.try_get<CharacterIK>(entity);
    if (face.look_ik_active && ik &&
        (!ik->look.active || ik->look.entity != entt::null || ik->look.point != face.look_ik_point))
        face.look_ik_active = false;   // someone else took the look
    if (pose.hasTarget) {
        if (!ik) ik = &scene.registry.emplace<CharacterIK>(entity);
        if (ik->look.active && !face.look_ik_active) return;
        ik->look.active = true;
        ik->look.entity = entt::null;
        ik->look.point = pose.target;
        ik->look.weight = 1.0f;
        ik->max_angle = 70.0f;
        ik->max_pitch = -1.0f;
        ik->relative_to_chest = false;
        face.look_ik_active = true;
        face.look_ik_entity = entt::null;
        face.look_ik_point = pose.target;
    } else if (face.look_ik_active && ik) {
        ik->look.active = false;
        face.look_ik_active = false;
    }
}

// The turn from the aim toward the target, no more than the eye limit.
glm::quat EyeGaze(const glm::vec3& aim, const glm::vec3& toTarget) {
    glm::quat g = RotationBetweenDirections(aim, toTarget);
    const float angle = glm::degrees(QuatAngle(g));
    if (angle > kEyeTurnLimit) g = glm::slerp(kIdentity, g, kEyeTurnLimit / angle);
    return g;
}

void AimEye(Scene& scene, const FaceState& face, const FacePose& pose, entt::entity eye, const glm::quat& rest,
            BoneOverride& o) {
    Transform* t = Alive(scene, eye) ? scene.registry.try_get<Transform>(eye) : nullptr;
    if (!t) return;
    RefreshBase(*t, o);
    const glm::quat parent = FaceBoneParentRotation(scene, face, pose, eye);
    const glm::vec3 aim = pose.headAnimated ? glm::normalize(pose.head * face.head_forward) : pose.facing;
    const glm::quat gaze = pose.hasTarget ? EyeGaze(aim, pose.target - WorldPosition(scene, eye)) : kIdentity;
    const glm::vec3 pitchAxis(-aim.z, 0.0f, aim.x);
    const float pitchLength = glm::length(pitchAxis);
    const glm::quat pitch =
        pitchLength > 1e-6f ? TurnAbout(pitchAxis / pitchLength, face.saccade_pitch) : kIdentity;
    const glm::quat saccade = TurnAbout(kUp, face.saccade_yaw) * pitch;
    WriteBoneOverride(*t, o, glm::inverse(parent) * saccade * gaze * parent * rest);
}

// The gaze toward the look target as yaw and pitch in degrees, on top of the saccade, within the
// eyes' limits.
glm::vec2 ArkitGaze(FaceSpeech& system, Scene& scene, entt::entity entity, const FaceState& face,
                    const FacePose& pose) {
    float yaw = face.saccade_yaw, pitch = face.saccade_pitch;
    if (pose.hasTarget) {
        glm::vec3 centre(0.0f);
        int eyes = 0;
        for (const entt::entity eye : {face.eye_left, face.eye_right})
            if (Alive(scene, eye)) centre += WorldPosition(scene, eye), ++eyes;
        centre = eyes > 0 ? centre / static_cast<float>(eyes) : system.LookPointOf(scene, entity);
        const glm::vec3 aim = pose.headAnimated ? glm::normalize(pose.head * face.head_forward) : pose.facing;
        const glm::vec3 sideRaw(aim.z, 0.0f, -aim.x);
        const float sideLength = glm::length(sideRaw);
        const glm::vec3 side = sideLength > 0.0f ? sideRaw / sideLength : glm::vec3(0.0f);
        const glm::vec3 d = pose.target - centre;
        if (glm::length(d) > 0.0001f) {
            yaw += glm::degrees(std::atan2(glm::dot(side, d), std::max(0.0001f, glm::dot(aim, d))));
            pitch += glm::degrees(std::atan2(d.y, std::max(0.0001f, std::sqrt(d.x * d.x + d.z * d.z))));
        }
    }
    return {std::clamp(yaw, -30.0f, 30.0f), std::clamp(pitch, -25.0f, 25.0f)};
}

// The 52-channel rig's speech layer: visemes, jaw, blink and gaze, the stressed-syllable brows,
// how busy the mouth is and the moods, stamped for this update's rig pass.
void WriteArkitSpeechLayer(FaceSpeech& system, Scene& scene, entt::entity entity, const FaceState& face,
                           const FacePose& pose) {
    FaceRig& rig = scene.registry.get<FaceRig>(entity);
    const glm::vec2 gaze = ArkitGaze(system, scene, entity, face, pose);
    VisemesToArkit(face.visemes.data(), kVisemeCount, face.jaw_open, face.blink_weight, gaze.x, gaze.y,
                   rig.arkit_target);
    constexpr int kBrowInnerUp = 43;
    rig.arkit_target[kBrowInnerUp] =
        std::min(1.0f, rig.arkit_target[kBrowInnerUp] + std::min(1.5f * face.emphasis, 1.0f) * face.nod * 0.4f);
    float busy = face.jaw_open;
    for (int v = 1; v < kVisemeCount; ++v) busy += face.visemes[static_cast<std::size_t>(v)];
    rig.mouth_busy = pose.speaking ? std::clamp(busy, 0.0f, 1.0f) : 0.0f;
    rig.moods = face.mood_weights;
    rig.target_stamp = system.frame_count + 1;
}

} // namespace

void FaceSpeech::RestoreFacePoses(Scene& scene) {
    RestoreArkitWrites(scene);
    for (auto& [entity, face] : faces) {
        RestoreBoneOverride(scene, face.head, face.head_override);
        RestoreBoneOverride(scene, face.jaw, face.jaw_override);
        RestoreBoneOverride(scene, face.eye_left, face.eye_left_override);
        RestoreBoneOverride(scene, face.eye_right, face.eye_right_override);
        RestoreTargets(scene, face);
    }
}

bool FaceSpeech::UpdateFaceRigs(Scene& scene, AudioSystem* audio, const glm::vec3& cameraPos, float dt) {
    clock += dt;
    std::vector<LineEnd> ended;
    AdvanceLines(scene, audio, dt, ended);
    FadeEndedLines(dt);
    bool wrote = AnimateNearFaces(scene, cameraPos, dt);
    if (on_line_ended)
        for (const LineEnd& end : ended) on_line_ended(end.id, end.interrupted);
    frame_count += 1;
    if (scene.registry.view<FaceRig>().size_hint() != 0 && ApplyFaceCaptures(face_captures, scene, dt, frame_count)) wrote = true;
    return wrote;
}

void FaceSpeech::AdvanceLines(Scene& scene, AudioSystem* audio, float dt, std::vector<LineEnd>& ended) {
    for (auto it = lines.begin(); it != lines.end();) {
        SpokenLine& line = it->second;
        if (!Alive(scene, it->first)) {
            if (audio && line.voice_handle != 0) audio->StopLine(line.voice_handle);
            ended.push_back({line.id, true});
            it = lines.erase(it);
            continue;
        }
        line.elapsed += dt;
        if (audio && line.voice_handle != 0) {
            if (audio->LinePlaying(line.voice_handle)) line.time = audio->LinePosition(line.voice_handle);
            else line.ended = true;
        } else {
            line.time += dt;
            if (line.time >= line.length) line.ended = true;
        }
        if (!line.ended) {
            ++it;
            continue;
        }
        if (line.subtitle && !line.text.empty()) ended_lines.push_back({line.name, line.text, 0.6f, line.id});
        ended.push_back({line.id, false});
        it = lines.erase(it);
    }
}

void FaceSpeech::FadeEndedLines(float dt) {
    for (EndedLine& e : ended_lines) e.seconds_left -= dt;
    std::erase_if(ended_lines, [](const EndedLine& e) { return e.seconds_left <= 0.0f; });
}

bool FaceSpeech::AnimateNearFaces(Scene& scene, const glm::vec3& cameraPos, float dt) {
    bool wrote = false;
    for (auto it = faces.begin(); it != faces.end();) {
        if (!Alive(scene, it->first)) {
            it = faces.erase(it);
            continue;
        }
        FaceState& face = it->second;
        if (!face.bound) BindFace(scene, it->first, face);
        const auto line = lines.find(it->first);
        const SpokenLine* speaking = line == lines.end() ? nullptr : &line->second;
        if (speaking || glm::distance(WorldPosition(scene, it->first), cameraPos) < kAnimatedFaceDistance) {
            AnimateFace(scene, it->first, face, speaking, dt);
            wrote = true;
        }
        ++it;
    }
    return wrote;
}

void FaceSpeech::AnimateFace(Scene& scene, entt::entity entity, FaceState& face, const SpokenLine* line, float dt) {
    FacePose pose;
    pose.speaking = line != nullptr;
    const FaceSmoothing smoothing = SmoothingFor(dt);
    SmoothLineValues(face, SampleLine(line), smoothing, pose.speaking, dt);
    AdvanceBlink(*this, face, dt);
    AdvanceSaccades(*this, face, dt);
    MoodChannels moods;
    BlendMoods(face, line, smoothing.mood, moods);
    WriteMorphs(scene, face, ChannelWeights(face, moods));
    // The bones' steps and the character IK's look; a face of morph targets alone ends here.
    const bool posesBones = face.head != entt::null || face.jaw != entt::null || face.eye_left != entt::null ||
                            face.eye_right != entt::null || face.humanoid || face.uses_face_rig;
    if (!posesBones) return;
    FindFacing(scene, entity, face, pose);
    TurnHead(scene, face, pose);
    OpenJaw(scene, entity, face, pose);
    FindLookTarget(*this, scene, face, line, pose);
    SteerLookIk(scene, entity, face, pose);
    AimEye(scene, face, pose, face.eye_left, face.eye_left_rest, face.eye_left_override);
    AimEye(scene, face, pose, face.eye_right, face.eye_right_rest, face.eye_right_override);
    if (face.uses_face_rig && scene.registry.all_of<FaceRig>(entity)) WriteArkitSpeechLayer(*this, scene, entity, face, pose);
}

void FaceSpeech::RebindForFaceRig(Scene& scene, entt::entity entity) {
    FaceState* face = GetOrCreateFace(scene, entity, true);
    if (!face || face->uses_face_rig) return;
    RestoreTargets(scene, *face);
    face->bound = false;
    GetOrCreateFace(scene, entity, true);
}

glm::vec3 FaceSpeech::LookPointOf(Scene& scene, entt::entity entity) {
    if (listener != entt::null && entity == listener) return listener_point;
    glm::vec3 eyes;
    if (scene.EyePosition(entity, eyes)) return eyes;
    const glm::vec3 above(0.0f, 0.08f, 0.0f);
    const auto face = faces.find(entity);
    if (face != faces.end() && Alive(scene, face->second.head)) return WorldPosition(scene, face->second.head) + above;
    HumanoidBones bones;
    if (FindHumanoidBones(scene, entity, bones) && Alive(scene, bones.head)) return WorldPosition(scene, bones.head) + above;
    return WorldPosition(scene, entity) + glm::vec3(0.0f, 1.6f, 0.0f);
}

} // namespace kx
