#include "gameplay/FaceCapture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "scene/HumanoidBones.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr int kBlinkLeft = 0, kBlinkRight = 7, kJawOpen = 17, kMouthClose = 18;

bool IsMouthChannel(int c) { return (c >= 14 && c <= 22) || (c >= 29 && c <= 40) || c == 46 || c == 51; }

// 1 on the mouth channels, which speech takes over from expressions and moods, else 0.
const std::array<float, kArkitChannelCount> kMouthChannels = [] {
    std::array<float, kArkitChannelCount> mouth{};
    for (int c = 0; c < kArkitChannelCount; ++c) mouth[static_cast<std::size_t>(c)] = IsMouthChannel(c) ? 1.0f : 0.0f;
    return mouth;
}();

// The two smoothing fractions of one update, spread over the channels: the blinks' quicker one on
// both blink channels, the other everywhere else.
struct ChannelRates {
    float rate[kArkitChannelCount];
    ChannelRates(float kBlink, float k) {
        std::fill(rate, rate + kArkitChannelCount, k);
        rate[kBlinkLeft] = rate[kBlinkRight] = kBlink;
    }
};

// The morph weights of a mesh the bindings write; null when it is gone or has none.
MorphWeights* LiveMorphs(Registry& reg, entt::entity mesh) {
    return reg.valid(mesh) ? reg.try_get<MorphWeights>(mesh) : nullptr;
}

// One past the last binding of the run from `begin` on the same mesh: a rig's bindings are made
// mesh by mesh, so each mesh is looked up once a run.
std::size_t RunEnd(const std::vector<ArkitBinding>& bindings, std::size_t begin) {
    std::size_t end = begin + 1;
    while (end < bindings.size() && bindings[end].entity == bindings[begin].entity) ++end;
    return end;
}

std::uint64_t MaskOf(const std::vector<std::int32_t>& channels) {
    std::uint64_t mask = 0;
    for (const std::int32_t c : channels) mask |= std::uint64_t{1} << c;
    return mask;
}

int CountChannels(std::uint64_t mask) {
    int n = 0;
    for (int c = 0; c < kArkitChannelCount; ++c) n += static_cast<int>(mask >> c & 1u);
    return n;
}

// Every entity of root's subtree that holds morph targets, depth first from the root.
template <typename Visit>
void WalkMorphMeshes(const Scene& scene, entt::entity root, Visit&& visit) {
    const auto& reg = scene.registry;
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (const entt::entity e : reg.view<Parent>()) children[reg.get<Parent>(e).parent].push_back(e);
    std::vector<entt::entity> stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        if (const auto it = children.find(e); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
        if (const MorphWeights* morphs = reg.try_get<MorphWeights>(e)) visit(e, *morphs);
    }
}

// A corrective "a+b" target: the mask of its parts when every part names exactly one channel.
std::uint64_t ProductMask(const std::string& name) {
    std::uint64_t mask = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = name.find('+', start);
        const std::vector<std::int32_t> part = ArkitChannelIndex(name.substr(start, plus - start));
        if (part.size() != 1) return 0;
        mask |= std::uint64_t{1} << part.front();
        if (plus == std::string::npos) return mask;
        start = plus + 1;
    }
}

void FindRigBones(const Scene& scene, entt::entity root, FaceRig& rig) {
    HumanoidBones bones;
    if (!FindHumanoidBones(scene, root, bones)) return;
    rig.head_bone = bones.head;
    rig.left_thigh = bones.legs[0].upper;
    rig.right_thigh = bones.legs[1].upper;
}

void BindTarget(const std::unordered_map<std::string, std::string>& remaps, entt::entity e, std::int32_t index,
                const std::string& name, FaceRig& rig) {
    std::vector<std::int32_t> channels;
    if (const auto it = remaps.find(NormalizeChannelName(name)); it != remaps.end()) {
        if (it->second.empty()) return;
        channels = ArkitChannelIndex(it->second);
    } else {
        channels = ArkitChannelIndex(name);
    }
    if (!channels.empty()) {
        const std::uint64_t mask = MaskOf(channels);
        rig.bindings.push_back(ArkitBinding{e, index, mask, 0, 0.0f, -1.0f});
        rig.covered |= mask;
        return;
    }
    if (name.find('+') == std::string::npos) return;
    if (const std::uint64_t product = ProductMask(name); product != 0)
        rig.bindings.push_back(ArkitBinding{e, index, 0, product, 0.0f, -1.0f});
}

// Steps 2 to 4 of a rig's update: the speech layer smoothed in two stages.
void SmoothSpeechLayer(FaceRig& rig, bool live, const ChannelRates& rates, float w[]) {
    float* stage1 = rig.arkit_stage1;
    float* smoothed = rig.arkit_smoothed;
    if (live) {
        float goal[kArkitChannelCount];
        std::copy(rig.arkit_target, rig.arkit_target + kArkitChannelCount, goal);
        for (int c = 0; c < kArkitChannelCount; ++c) stage1[c] += (goal[c] - stage1[c]) * rates.rate[c];
    } else {
        for (int c = 0; c < kArkitChannelCount; ++c) stage1[c] += (0.0f - stage1[c]) * rates.rate[c];
    }
    for (int c = 0; c < kArkitChannelCount; ++c) smoothed[c] += (stage1[c] - smoothed[c]) * rates.rate[c];
    std::copy(smoothed, smoothed + kArkitChannelCount, w);
}

// What each channel of an expression keeps while speech moves the mouth by `mouth`.
void MouthFactors(float mouth, float factor[]) {
    for (int c = 0; c < kArkitChannelCount; ++c)
        factor[c] = 1.0f - 0.7f * mouth * kMouthChannels[static_cast<std::size_t>(c)];
}

// The memo of the layer or mood at `index` of its list, made when the list grew.
ExpressionRowMemo& RowMemoAt(std::vector<ExpressionRowMemo>& memos, std::size_t index) {
    if (index >= memos.size()) memos.resize(index + 1);
    return memos[index];
}

// `factor` null: every channel kept whole (speech doesn't move the mouth), a factor of exactly 1.
void AddExpression(const std::string& name, ExpressionRowMemo& memo, float amount, const float factor[], float w[]) {
    const ArkitWeights* row = FindExpressionRow(name, memo);
    if (!row) return;
    // Summed apart first, so that neither loop reads what it writes.
    const float* weights = row->data();
    float add[kArkitChannelCount];
    if (factor)
        for (int c = 0; c < kArkitChannelCount; ++c) add[c] = amount * weights[c] * factor[c];
    else
        for (int c = 0; c < kArkitChannelCount; ++c) add[c] = amount * weights[c];
    for (int c = 0; c < kArkitChannelCount; ++c) w[c] += add[c];
}

// Step 5: the faded layers, a finished fade to 0 removed.
void AddExpressionLayers(FaceRig& rig, float dt, const float factor[], float w[]) {
    std::size_t index = 0;
    for (auto it = rig.expressions.begin(); it != rig.expressions.end(); ++index) {
        ExpressionLayer& layer = it->second;
        layer.elapsed += dt;
        const float v = ExpressionLayerValue(layer);
        if (std::fabs(v) >= 0.0001f) AddExpression(it->first, RowMemoAt(rig.expression_rows, index), v, factor, w);
        const bool done = layer.elapsed >= layer.duration && std::fabs(layer.to) < 0.0001f;
        it = done ? rig.expressions.erase(it) : std::next(it);
    }
}

void AddMoods(FaceRig& rig, const float factor[], float w[]) {
    std::size_t index = 0;
    for (const auto& [name, amount] : rig.moods) {
        if (std::fabs(amount) >= 0.0001f) AddExpression(name, RowMemoAt(rig.mood_rows, index), amount, factor, w);
        ++index;
    }
}

struct HeadTurn {
    bool wanted = false;
    float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
};

// Step 8: the take blended in and advanced; true when it finished this update.
bool BlendTake(FaceRig& rig, float dt, float w[], HeadTurn& turn) {
    float sample[kArkitChannelCount];
    float head[3];
    SampleFaceCapture(*rig.capture, rig.capture_time, sample, head, &rig.capture_frame);
    const float b = std::clamp(rig.capture_weight, 0.0f, 1.0f);
    for (int c = 0; c < kArkitChannelCount; ++c) w[c] += (sample[c] - w[c]) * b;
    if (rig.capture_head && !rig.capture->head.empty()) {
        const float scale = b * rig.capture_head_scale;
        turn = HeadTurn{true, head[0] * scale, head[1] * scale, head[2] * scale};
    }
    rig.capture_time += dt * rig.capture_speed;
    if (!(rig.capture_time > rig.capture->length)) return false;
    if (rig.capture_loop && rig.capture->length > 0.0f) {
        rig.capture_time = std::fmod(rig.capture_time, rig.capture->length);
        return false;
    }
    rig.capture.reset();
    rig.capture_file.clear();
    return true;
}

void ApplyOverridesAndCaps(const FaceRig& rig, float w[]) {
    for (int c = 0; c < kArkitChannelCount; ++c) w[c] = std::isnan(rig.overrides[c]) ? w[c] : rig.overrides[c];
    if (w[kMouthClose] > w[kJawOpen]) w[kMouthClose] = w[kJawOpen];
}

// The channels are visited in index order through their set bits only.
float BindingValue(const ArkitBinding& b, const float w[]) {
    float o = b.product_channels != 0 ? 1.0f : 0.0f;
    for (std::uint64_t m = b.max_channels; m != 0; m &= m - 1) o = std::max(o, w[std::countr_zero(m)]);
    for (std::uint64_t m = b.product_channels; m != 0; m &= m - 1) o *= w[std::countr_zero(m)];
    return o;
}

// The plan of the rig's bindings as they are; made again when they changed since (a plan
// always has one entry per binding).
ArkitWritePlan& CurrentPlan(FaceRig& rig) {
    if (rig.plan.channel.size() != rig.bindings.size()) BuildArkitWritePlan(rig);
    return rig.plan;
}

// std::min(std::max(v, 0), 1), a NaN kept: the processor's min and max return their second
// operand when either is a NaN.
float ClampToUnit(float v) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(1.0f), _mm_max_ss(_mm_setzero_ps(), _mm_set_ss(v))));
#else
    return std::min(std::max(v, 0.0f), 1.0f);
#endif
}

using FourFloats = float __attribute__((vector_size(16)));

FourFloats LoadFour(const float* at) {
    FourFloats v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void StoreFour(float* at, FourFloats v) { std::memcpy(at, &v, sizeof v); }

// ClampToUnit on each lane.
FourFloats ClampFourToUnit(FourFloats v) {
    const FourFloats zero{}, one = zero + 1.0f;
#if defined(__SSE__)
    return _mm_min_ps(one, _mm_max_ps(zero, v));
#else
    v = v < zero ? zero : v;
    return one < v ? one : v;
#endif
}

static_assert(offsetof(ArkitBinding, written) == offsetof(ArkitBinding, base) + sizeof(float));

// The bases and writes of four bindings, each binding's pair stored whole.
void StoreBasesAndWrites(ArkitBinding* b, FourFloats base, FourFloats written) {
    const FourFloats low = __builtin_shufflevector(base, written, 0, 4, 1, 5);   // base0 written0 base1 written1
    const FourFloats high = __builtin_shufflevector(base, written, 2, 6, 3, 7);
    std::memcpy(&b[0].base, &low, 2 * sizeof(float));
    std::memcpy(&b[1].base, reinterpret_cast<const char*>(&low) + 2 * sizeof(float), 2 * sizeof(float));
    std::memcpy(&b[2].base, &high, 2 * sizeof(float));
    std::memcpy(&b[3].base, reinterpret_cast<const char*>(&high) + 2 * sizeof(float), 2 * sizeof(float));
}

// One binding's write over the plan's base and last write; both go into the binding too.
float WriteOne(ArkitBinding& b, float& base, float& written, float cur, float value) {
    base = b.base = cur == written ? base : cur;
    written = b.written = ClampToUnit(base + value);
    return written;
}

// The bindings of a run from `begin` to `end` (one past), by the plan's arrays.
struct RunView {
    ArkitBinding* bindings;
    const std::int32_t* channel;
    const std::uint32_t* at;
    float* base;
    float* written;
    std::uint32_t count;

    RunView(ArkitBinding* all, ArkitWritePlan& plan, const ArkitWritePlan::Run& run)
        : bindings(all + run.begin), channel(plan.channel.data() + run.begin), at(plan.at.data() + run.begin),
          base(plan.base.data() + run.begin), written(plan.written.data() + run.begin), count(run.end - run.begin) {}
};

// A run whose bindings each follow one channel and whose targets follow each other from `weights`
// on, four at a time: `positive` holds each channel's weight at 0 or above.
void WriteConsecutiveRun(const RunView& r, const float positive[], float* weights) {
    std::uint32_t i = 0;
    for (; i + 4 <= r.count; i += 4) {
        const FourFloats now = LoadFour(weights + i), was = LoadFour(r.written + i), under = LoadFour(r.base + i);
        const std::int32_t* c = r.channel + i;
        const FourFloats add{positive[c[0]], positive[c[1]], positive[c[2]], positive[c[3]]};
        const FourFloats current = now == was ? under : now;
        const FourFloats sum = ClampFourToUnit(current + add);
        StoreFour(weights + i, sum);
        StoreFour(r.base + i, current);
        StoreFour(r.written + i, sum);
        StoreBasesAndWrites(r.bindings + i, current, sum);
    }
    for (; i < r.count; ++i)
        weights[i] = WriteOne(r.bindings[i], r.base[i], r.written[i], weights[i], positive[r.channel[i]]);
}

// A run whose bindings each follow one channel. A target index outside the weights is skipped.
void WriteSingleChannelRun(const RunView& r, const float positive[], float* weights, std::size_t count) {
    for (std::uint32_t i = 0; i < r.count; ++i) {
        const std::uint32_t at = r.at[i];
        if (at >= count) continue;
        weights[at] = WriteOne(r.bindings[i], r.base[i], r.written[i], weights[at], positive[r.channel[i]]);
    }
}

// A run with bindings of several channels or a product, read through their masks.
void WriteMixedRun(const RunView& r, const float w[], float* weights) {
    for (std::uint32_t i = 0; i < r.count; ++i) {
        const std::uint32_t at = r.at[i];
        if (static_cast<std::int32_t>(at) < 0) continue;
        const std::int32_t c = r.channel[i];
        const float value = c >= 0 ? std::max(0.0f, w[c]) : BindingValue(r.bindings[i], w);
        weights[at] = WriteOne(r.bindings[i], r.base[i], r.written[i], weights[at], value);
    }
}

// Step 12: the weights onto the targets, over a base refreshed when something else set it.
void WriteMorphTargets(Scene& scene, FaceRig& rig, const float w[]) {
    ArkitWritePlan& plan = CurrentPlan(rig);
    float positive[kArkitChannelCount];
    for (int c = 0; c < kArkitChannelCount; ++c) positive[c] = std::max(0.0f, w[c]);
    for (const ArkitWritePlan::Run& run : plan.runs) {
        MorphWeights* morphs = LiveMorphs(scene.registry, run.mesh);
        if (!morphs) continue;
        if (morphs->weights.size() < run.extent) morphs->weights.resize(run.extent, 0.0f);
        float* weights = morphs->weights.data();
        const RunView r(rig.bindings.data(), plan, run);
        if (run.single && run.consecutive) WriteConsecutiveRun(r, positive, weights + run.first);
        else if (run.single) WriteSingleChannelRun(r, positive, weights, morphs->weights.size());
        else WriteMixedRun(r, w, weights);
    }
}

// What the run wrote put back where it is still in place, its targets following each other from
// `weights` on.
void RestoreConsecutiveRun(const RunView& r, float* weights) {
    const FourFloats none = FourFloats{} - 1.0f;
    std::uint32_t i = 0;
    for (; i + 4 <= r.count; i += 4) {
        const FourFloats now = LoadFour(weights + i), was = LoadFour(r.written + i), under = LoadFour(r.base + i);
        StoreFour(weights + i, now == was ? under : now);
        StoreFour(r.written + i, none);
    }
    for (; i < r.count; ++i) {
        if (weights[i] == r.written[i]) weights[i] = r.base[i];
        r.written[i] = -1.0f;
    }
    for (i = 0; i < r.count; ++i) r.bindings[i].written = -1.0f;
}

// The same for any run; a target outside the `count` weights is left alone.
void RestoreRun(const RunView& r, float* weights, std::size_t count) {
    for (std::uint32_t i = 0; i < r.count; ++i) {
        const std::uint32_t at = r.at[i];
        if (at < count && weights[at] == r.written[i]) weights[at] = r.base[i];
        r.written[i] = -1.0f;
        r.bindings[i].written = -1.0f;
    }
}

glm::quat WorldRotation(const Scene& scene, entt::entity e) { return QuatFromBasis(scene.WorldMatrix(e)); }

// The character's horizontal forward: across the thighs when both are there, else its heading.
glm::vec3 ForwardAxis(const Scene& scene, entt::entity root, const FaceRig& rig) {
    const auto& reg = scene.registry;
    glm::vec3 f = WorldRotation(scene, root) * glm::vec3(0.0f, 0.0f, 1.0f);
    if (reg.valid(rig.left_thigh) && reg.valid(rig.right_thigh)) {
        const glm::vec3 d = glm::vec3(scene.WorldMatrix(rig.right_thigh)[3] - scene.WorldMatrix(rig.left_thigh)[3]);
        const float len = std::sqrt(d.x * d.x + d.z * d.z);
        if (len > 0.00001f) f = glm::vec3(d.z, 0.0f, -d.x) / len;
    }
    const glm::vec3 flat(f.x, 0.0f, f.z);
    const float len = glm::length(flat);
    return len > 0.00001f ? flat / len : glm::vec3(0.0f, 0.0f, 1.0f);
}

glm::quat AngleAxis(float angle, const glm::vec3& axis) {
    const float s = std::sin(angle * 0.5f);
    return glm::quat(std::cos(angle * 0.5f), axis.x * s, axis.y * s, axis.z * s);
}

// Step 13: the head turned by the take in the character's horizontal frame.
bool TurnHead(Scene& scene, entt::entity root, FaceRig& rig, const HeadTurn& turn) {
    auto& reg = scene.registry;
    if (!turn.wanted || !reg.valid(rig.head_bone)) return false;
    Transform* t = reg.try_get<Transform>(rig.head_bone);
    if (!t) return false;
    if (!(rig.head_applied && t->rotation == rig.head_written)) rig.head_saved = t->rotation;
    const glm::vec3 forward = ForwardAxis(scene, root, rig);
    const glm::vec3 side = glm::normalize(glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), forward));
    glm::quat parent(1.0f, 0.0f, 0.0f, 0.0f);
    if (const Parent* p = reg.try_get<Parent>(rig.head_bone); p && reg.valid(p->parent))
        parent = WorldRotation(scene, p->parent);
    const glm::quat c = AngleAxis(turn.yaw, glm::vec3(0.0f, 1.0f, 0.0f)) * AngleAxis(-turn.pitch, side) *
                        AngleAxis(turn.roll, forward);
    const float norm = glm::dot(parent, parent);
    const glm::quat inverse = norm > 0.0f ? glm::conjugate(parent) / norm : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const glm::quat turned = inverse * c * parent * rig.head_saved;
    const float len = glm::length(turned);
    t->rotation = len > 0.0f ? turned / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    rig.head_written = t->rotation;
    rig.head_applied = true;
    return true;
}

// Steps 1 to 13 for one rig; true when its head was turned.
bool ApplyOneRig(Scene& scene, entt::entity e, FaceRig& rig, float dt, const ChannelRates& rates,
                 std::uint64_t frame, bool& finished) {
    if (!rig.bound) BindArkitChannels(scene, e, rig);
    const bool live = rig.speech && rig.target_stamp == frame;
    float w[kArkitChannelCount];
    SmoothSpeechLayer(rig, live, rates, w);
    if (!rig.expressions.empty() || (live && !rig.moods.empty())) {
        const float mouth = live ? rig.mouth_busy : 0.0f;
        float factors[kArkitChannelCount];
        if (mouth != 0.0f) MouthFactors(mouth, factors);
        const float* factor = mouth != 0.0f ? factors : nullptr;
        AddExpressionLayers(rig, dt, factor, w);
        if (live) AddMoods(rig, factor, w);
    }
    for (float& v : w) v = std::clamp(v, 0.0f, 1.0f);
    HeadTurn turn;
    finished = rig.capture && BlendTake(rig, dt, w, turn);
    ApplyOverridesAndCaps(rig, w);
    std::copy(w, w + kArkitChannelCount, rig.arkit_weights);
    WriteMorphTargets(scene, rig, w);
    return TurnHead(scene, e, rig, turn);
}

// The first time after `time` (upper_bound over the sorted times) from the frame `from`, which is
// at or before it: the next few frames, then the search of the rest.
std::vector<float>::const_iterator FrameAfterFrom(const std::vector<float>& times, std::size_t from, float time) {
    constexpr std::size_t kSteps = 4;
    auto it = times.begin() + static_cast<std::ptrdiff_t>(from) + 1;
    for (std::size_t step = 0; step < kSteps && it != times.end(); ++step, ++it)
        if (time < *it) return it;
    return std::upper_bound(it, times.end(), time);
}

// The first time after `time` (upper_bound over the sorted times). A playing take moves forward,
// so the search starts at the frame last found when that is at or before `time`; else, as
// recorders keep a steady rate, the frame the rate points at is tried before the search.
std::vector<float>::const_iterator FrameAfter(const FaceCapture& take, float time, const std::size_t* last) {
    const std::vector<float>& times = take.times;
    if (last && *last < times.size() && times[*last] <= time) return FrameAfterFrom(times, *last, time);
    const float guess = time * take.rate;
    if (guess >= 0.0f && guess < static_cast<float>(times.size())) {
        const auto g = times.begin() + static_cast<std::ptrdiff_t>(guess);
        if (*g <= time && (g + 1 == times.end() || time < *(g + 1))) return g + 1;
    }
    return std::upper_bound(times.begin(), times.end(), time);
}

} // namespace

std::shared_ptr<FaceCapture> GetFaceCapture(FaceCaptureState& state, const std::string& path, std::string* error) {
    if (const auto it = state.takes.find(path); it != state.takes.end()) return it->second;
    auto take = std::make_shared<FaceCapture>();
    if (!LoadFaceCapture(path, *take, error)) return nullptr;
    state.takes.emplace(path, take);
    return take;
}

void ResetFaceCaptureState(FaceCaptureState& state) {
    state.takes.clear();
    BuildExpressionTable();
}

int ArkitCoverage(const Scene& scene, entt::entity root) {
    std::uint64_t mask = 0;
    WalkMorphMeshes(scene, root, [&](entt::entity, const MorphWeights& morphs) {
        for (const std::string& name : morphs.target_names) {
            const std::vector<std::int32_t> channels = ArkitChannelIndex(name);
            if (channels.size() == 1) mask |= std::uint64_t{1} << channels.front();
        }
    });
    return CountChannels(mask);
}

int BindArkitChannels(Scene& scene, entt::entity root, FaceRig& rig) {
    rig.bound = true;
    rig.bindings.clear();
    rig.covered = 0;
    rig.head_bone = rig.left_thigh = rig.right_thigh = entt::null;
    FindRigBones(scene, root, rig);
    std::unordered_map<std::string, std::string> remaps;
    for (const auto& [key, value] : rig.remap) remaps[NormalizeChannelName(key)] = value;
    WalkMorphMeshes(scene, root, [&](entt::entity e, const MorphWeights& morphs) {
        for (std::size_t i = 0; i < morphs.target_names.size(); ++i)
            BindTarget(remaps, e, static_cast<std::int32_t>(i), morphs.target_names[i], rig);
    });
    BuildArkitWritePlan(rig);
    return BoundChannelCount(rig);
}

int BoundChannelCount(const FaceRig& rig) { return CountChannels(rig.covered); }

void BuildArkitWritePlan(FaceRig& rig) {
    ArkitWritePlan& plan = rig.plan;
    plan = ArkitWritePlan{};
    const std::vector<ArkitBinding>& bindings = rig.bindings;
    for (std::size_t begin = 0, end = 0; begin < bindings.size(); begin = end) {
        end = RunEnd(bindings, begin);
        ArkitWritePlan::Run run{bindings[begin].entity, std::uint32_t(begin), std::uint32_t(end), 0, true, true,
                                static_cast<std::uint32_t>(bindings[begin].morph)};
        for (std::size_t i = begin; i < end; ++i) {
            const ArkitBinding& b = bindings[i];
            const bool single = b.product_channels == 0 && std::popcount(b.max_channels) == 1;
            plan.channel.push_back(single ? std::countr_zero(b.max_channels) : -1);
            plan.at.push_back(static_cast<std::uint32_t>(b.morph));
            plan.base.push_back(b.base);
            plan.written.push_back(b.written);
            run.single = run.single && single;
            run.consecutive = run.consecutive && b.morph >= 0 && plan.at.back() == run.first + (i - begin);
            if (b.morph >= 0) run.extent = std::max(run.extent, std::size_t(b.morph) + 1);
        }
        plan.runs.push_back(run);
    }
}

std::int32_t StartFaceCapture(FaceCaptureState& state, Scene& scene, entt::entity entity, const std::string& path,
                              std::string* error) {
    if (!scene.registry.valid(entity)) {
        if (error) *error = "not an object";
        return 0;
    }
    std::shared_ptr<FaceCapture> take = GetFaceCapture(state, path, error);
    if (!take) return 0;
    FaceRig& rig = scene.registry.get_or_emplace<FaceRig>(entity);
    rig.capture = std::move(take);
    rig.capture_file = path;
    rig.capture_time = 0.0f;
    rig.capture_id = state.next_id++;
    return rig.capture_id;
}

void StopFaceCapture(FaceCaptureState&, Scene& scene, entt::entity entity) {
    if (!scene.registry.valid(entity)) return;
    if (FaceRig* rig = scene.registry.try_get<FaceRig>(entity)) {
        rig->capture.reset();
        rig->capture_file.clear();
    }
}

void SampleFaceCapture(const FaceCapture& take, float time, float out[kArkitChannelCount], float* head,
                       std::size_t* frame) {
    if (head) head[0] = head[1] = head[2] = 0.0f;
    if (take.frames.empty()) {
        std::fill(out, out + kArkitChannelCount, 0.0f);
        return;
    }
    const std::size_t last = take.frames.size() - 1;
    std::size_t i = 0;
    float fraction = 0.0f;
    if (take.times.size() == take.frames.size()) {
        const auto after = FrameAfter(take, time, frame);
        if (frame) *frame = after == take.times.begin() ? 0 : static_cast<std::size_t>(after - take.times.begin()) - 1;
        if (after == take.times.end()) i = last;
        else if (after != take.times.begin()) {
            i = static_cast<std::size_t>(after - take.times.begin()) - 1;
            const float span = take.times[i + 1] - take.times[i];
            fraction = span > 0.000001f ? (time - take.times[i]) / span : 0.0f;
        }
    } else {
        const float x = std::max(0.0f, time * take.rate);
        i = std::min(last, static_cast<std::size_t>(x));
        fraction = x - static_cast<float>(i);
    }
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    const std::size_t j = std::min(last, i + 1);
    const ArkitWeights& from = take.frames[i];
    const ArkitWeights& to = take.frames[j];
    float mixed[kArkitChannelCount];  // the caller's array may be anywhere, so mix in one of our own
    for (int c = 0; c < kArkitChannelCount; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        mixed[c] = from[ch] + (to[ch] - from[ch]) * fraction;
    }
    std::copy(mixed, mixed + kArkitChannelCount, out);
    if (head && take.head.size() == take.frames.size())
        for (int a = 0; a < 3; ++a) head[a] = take.head[i][a] + (take.head[j][a] - take.head[i][a]) * fraction;
}

bool ApplyFaceCaptures(FaceCaptureState& state, Scene& scene, float dt, std::uint64_t frame) {
    const ChannelRates rates(1.0f - std::exp(-dt / 0.012f), 1.0f - std::exp(-dt / 0.035f));
    std::vector<std::pair<entt::entity, std::int32_t>> done;
    bool turned = false;
    scene.registry.view<FaceRig>().each([&](entt::entity e, FaceRig& rig) {
        bool finished = false;
        if (ApplyOneRig(scene, e, rig, dt, rates, frame, finished)) turned = true;
        if (finished) done.emplace_back(e, rig.capture_id);
    });
    for (const auto& [e, id] : done)
        if (state.finished) state.finished(e, id);
    return turned;
}

void RestoreArkitWrites(Scene& scene) {
    auto& reg = scene.registry;
    reg.view<FaceRig>().each([&](FaceRig& rig) {
        ArkitWritePlan& plan = CurrentPlan(rig);
        for (const ArkitWritePlan::Run& run : plan.runs) {
            MorphWeights* morphs = LiveMorphs(reg, run.mesh);
            float* weights = morphs ? morphs->weights.data() : nullptr;
            const std::size_t count = morphs ? morphs->weights.size() : 0;
            const RunView r(rig.bindings.data(), plan, run);
            if (run.consecutive && run.first + std::size_t{r.count} <= count) RestoreConsecutiveRun(r, weights + run.first);
            else RestoreRun(r, weights, count);
        }
        Transform* t = reg.valid(rig.head_bone) ? reg.try_get<Transform>(rig.head_bone) : nullptr;
        if (rig.head_applied && t && t->rotation == rig.head_written) t->rotation = rig.head_saved;
        rig.head_applied = false;
    });
}

} // namespace kx
