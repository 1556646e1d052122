#include "gameplay/AnimGraphs.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/Log.h"

namespace kx {

namespace {

constexpr int kMaxParentLinks = 64;
constexpr float kTeleportSpeed = 50.0f;     // a faster jump changes neither velocity nor turning
constexpr float kAirSpeed = 1.5f;
constexpr float kAirTime = 0.12f;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kTwoPi = 6.28318530718f;

// The weights of a motion's points into `w` (MotionWeights without the allocation).
void MotionWeightsInto(const AnimGraphDef::Motion& motion, const AnimGraph& graph, std::vector<float>& w);

glm::quat Identity() { return glm::quat(1.0f, 0.0f, 0.0f, 0.0f); }

inline glm::quat NormalisedOrIdentity(const glm::quat& q) {
    const float length = glm::length(q);
    return length > 0.0f ? q / length : Identity();
}

float Smooth(float f) { return f * f * (3.0f - 2.0f * f); }

float ParamValue(const AnimGraph& graph, std::int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < graph.params.size() ? graph.params[static_cast<std::size_t>(index)]
                                                                               : 0.0f;
}

bool Holds(const AnimGraphDef::Condition& c, float v) {
    switch (c.op) {
    case AnimGraphDef::kGreater: return v > c.value;
    case AnimGraphDef::kLess: return v < c.value;
    case AnimGraphDef::kGreaterEqual: return v >= c.value;
    case AnimGraphDef::kLessEqual: return v <= c.value;
    case AnimGraphDef::kEqual: return std::abs(v - c.value) < 0.0001f;
    case AnimGraphDef::kNotEqual: return std::abs(v - c.value) >= 0.0001f;
    case AnimGraphDef::kTrue:
    case AnimGraphDef::kTriggered: return v != 0.0f;  // a NaN counts as not 0
    case AnimGraphDef::kFalse: return v == 0.0f;
    default: return false;
    }
}

// The scene clip of a clip slot; null when the slot has none.
const Clip* SlotClip(const Scene& scene, const AnimGraph& graph, std::int32_t k) {
    if (k < 0 || static_cast<std::size_t>(k) >= graph.clip_index.size()) return nullptr;
    const std::int32_t c = graph.clip_index[static_cast<std::size_t>(k)];
    return c >= 0 && static_cast<std::size_t>(c) < scene.clips.size() ? &scene.clips[static_cast<std::size_t>(c)] : nullptr;
}

// The clip slots of a layer's state's motion points: the binding's, or else looked up by name
// into `looked_up`.
const std::int32_t* PointSlots(const AnimGraph& graph, std::size_t layer, std::size_t state,
                               const AnimGraphDef::State& s, std::vector<std::int32_t>& looked_up) {
    const auto& slots = graph.lookup.point_slots;
    if (layer < slots.size() && state < slots[layer].size() && slots[layer][state].size() == s.motion.points.size())
        return slots[layer][state].data();
    looked_up.clear();
    for (const AnimGraphDef::MotionPoint& point : s.motion.points) looked_up.push_back(graph.ClipSlot(point.clip));
    return looked_up.data();
}

// Scratch the evaluation keeps between graphs and frames (main thread), so that a frame allocates
// nothing once it has grown to the largest graph.
struct Scratch {
    std::vector<float> weights, previous_weights;   // the points' weights of a layer's two states
    std::vector<std::int32_t> slots, previous_slots;
    std::vector<unsigned char> wanted;              // the bone slots a layer's pose is needed for
    std::vector<glm::vec3> positions, scales;       // a state's weighted sums of the clips' own values
    std::vector<float> position_weights, scale_weights;   // the weights those sums hold
    std::vector<glm::quat> rotations;
    AnimGraph::Pose sample;                          // one clip's pose, channel by channel
    AnimGraph::Pose final_pose, pose, previous, current;
};

Scratch& TheScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// One clip's rotation for a bone slot added to the state's sum, on the first one's hemisphere.
__attribute__((always_inline)) inline void AddRotation(Scratch& x, std::size_t b, float w, bool first, glm::quat q) {
    if (!first && glm::dot(x.rotations[b], q) < 0.0f) q = -q;
    x.rotations[b] += q * w;
}

// One clip's position and scale for a bone slot added to the state's sums. A clip without the
// channel contributes the rest value; that share is added once at the end, from the weights.
__attribute__((always_inline)) inline void AddPosition(Scratch& x, std::size_t b, float w, const glm::vec3& position) {
    x.positions[b] += w * position;
    x.position_weights[b] += w;
}

__attribute__((always_inline)) inline void AddScale(Scratch& x, std::size_t b, float w, const glm::vec3& scale) {
    x.scales[b] += w * scale;
    x.scale_weights[b] += w;
}

// The weighted average of the clips' values, the rest value standing in for clips without one.
inline glm::vec3 Averaged(const glm::vec3& sum, float weight, const glm::vec3& rest, float total) {
    if (!(weight > 0.0f)) return rest;
    return (sum + rest * std::max(total - weight, 0.0f)) / total;
}

// The pose of a state at a normalised time for its points' weights `w` and clip slots `slots`:
// every clip weighted above 0.0001 sampled (the rest pose where it has no channel), the positions
// and scales averaged by weight, the rotations summed on the first one's hemisphere and
// normalised; the rest pose when no clip contributes. Only the bone slots `wanted` marks (every
// one when null) are worked out; the others keep the rest pose.
void SamplePose(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float time,
                const std::vector<float>& w, const std::int32_t* slots, AnimGraph::Pose& pose,
                const unsigned char* wanted) {
    const float s = state.loop ? time - std::floor(time) : std::clamp(time, 0.0f, 1.0f);
    const std::size_t n = graph.rest_pose.size();
    const AnimGraph::Lookup& lookup = graph.lookup;
    Scratch& x = TheScratch();
    x.positions.assign(n, glm::vec3(0.0f));
    x.scales.assign(n, glm::vec3(0.0f));
    x.position_weights.assign(n, 0.0f);
    x.scale_weights.assign(n, 0.0f);
    x.rotations.assign(n, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    float total = 0.0f;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] <= 0.0001f) continue;
        const Clip* clip = SlotClip(scene, graph, slots[i]);
        if (!clip) continue;
        const std::size_t k = static_cast<std::size_t>(slots[i]);
        const float at = s * clip->duration;
        const bool first = !(total > 0.0f);
        if (k < lookup.bone_channels.size() && lookup.bone_channels[k].size() == n &&
            lookup.channel_counts[k] == clip->channels.size()) {
            const auto& table = lookup.bone_channels[k];
            for (std::size_t b = 0; b < n; ++b) {
                if (wanted && !wanted[b]) continue;
                const std::array<std::int32_t, 3>& ch = table[b];
                if (ch[0] >= 0) AddPosition(x, b, w[i], glm::vec3(clip->channels[static_cast<std::size_t>(ch[0])].Sample(at)));
                if (ch[1] >= 0) {
                    const glm::vec4 v = clip->channels[static_cast<std::size_t>(ch[1])].Sample(at);
                    AddRotation(x, b, w[i], first, glm::quat(v.w, v.x, v.y, v.z));
                } else {
                    AddRotation(x, b, w[i], first, graph.rest_pose[b].rotation);
                }
                if (ch[2] >= 0) AddScale(x, b, w[i], glm::vec3(clip->channels[static_cast<std::size_t>(ch[2])].Sample(at)));
            }
        } else {
            x.sample.assign(graph.rest_pose.begin(), graph.rest_pose.end());
            if (k < graph.channel_slots.size()) {
                const auto& channel_slots = graph.channel_slots[k];
                for (std::size_t c = 0; c < clip->channels.size() && c < channel_slots.size(); ++c) {
                    if (channel_slots[c] < 0 || static_cast<std::size_t>(channel_slots[c]) >= n) continue;
                    const Clip::Channel& channel = clip->channels[c];
                    const glm::vec4 value = channel.Sample(at);
                    Transform& bone = x.sample[static_cast<std::size_t>(channel_slots[c])];
                    if (channel.path == Clip::Path::Translation) bone.position = glm::vec3(value);
                    else if (channel.path == Clip::Path::Rotation) bone.rotation = glm::quat(value.w, value.x, value.y, value.z);
                    else if (channel.path == Clip::Path::Scale) bone.scale = glm::vec3(value);
                }
            }
            for (std::size_t b = 0; b < n; ++b)
                if (!wanted || wanted[b]) {
                    AddPosition(x, b, w[i], x.sample[b].position);
                    AddRotation(x, b, w[i], first, x.sample[b].rotation);
                    AddScale(x, b, w[i], x.sample[b].scale);
                }
        }
        total += w[i];
    }
    pose.assign(graph.rest_pose.begin(), graph.rest_pose.end());
    if (total <= 0.0f) return;
    for (std::size_t b = 0; b < n; ++b) {
        if (wanted && !wanted[b]) continue;
        const Transform& rest = graph.rest_pose[b];
        pose[b].position = Averaged(x.positions[b], x.position_weights[b], rest.position, total);
        pose[b].scale = Averaged(x.scales[b], x.scale_weights[b], rest.scale, total);
        pose[b].rotation = NormalisedOrIdentity(x.rotations[b]);
    }
}

// The state's weighted duration: at least 0.001, 1 when no weighted point has a clip.
float WeightedDuration(const Scene& scene, const AnimGraph& graph, const std::vector<float>& w,
                       const std::int32_t* slots) {
    float sum = 0.0f, weighted = 0.0f;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] <= 0.0f) continue;
        const Clip* clip = SlotClip(scene, graph, slots[i]);
        if (!clip) continue;
        sum += w[i];
        weighted += w[i] * clip->duration;
    }
    return sum > 0.0f ? std::max(weighted / sum, 0.001f) : 1.0f;
}

float Advanced(float time, float dt, const AnimGraphDef::State& state, float duration) {
    const float t = time + dt * state.speed / duration;
    return state.loop ? t : std::min(t, 1.0f);
}

// The layer's previous side: the previous state sampled, or the frozen pose.
void PreviousSide(const Scene& scene, const AnimGraph& graph, std::size_t li, const AnimGraph::LayerState& u,
                  AnimGraph::Pose& out, const unsigned char* wanted) {
    const AnimGraphDef::Layer& layer = graph.def->layers[li];
    if (u.prev_state >= 0 && static_cast<std::size_t>(u.prev_state) < layer.states.size()) {
        const AnimGraphDef::State& before = layer.states[static_cast<std::size_t>(u.prev_state)];
        Scratch& x = TheScratch();
        MotionWeightsInto(before.motion, graph, x.previous_weights);
        const std::int32_t* slots = PointSlots(graph, li, static_cast<std::size_t>(u.prev_state), before, x.previous_slots);
        SamplePose(scene, graph, before, u.prev_time, x.previous_weights, slots, out, wanted);
    } else {
        out = u.frozen_pose;
    }
}

// The slerp from the identity to `delta` by w.
glm::quat FromIdentity(glm::quat delta, float w) {
    if (delta.w < 0.0f) delta = -delta;
    glm::quat r;
    if (delta.w > 0.9999999f) {
        r = Identity() * (1.0f - w) + delta * w;
    } else {
        const float theta = std::acos(std::min(delta.w, 1.0f));
        r = (Identity() * std::sin((1.0f - w) * theta) + delta * std::sin(w * theta)) / std::sin(theta);
    }
    return r;
}

entt::entity CharacterRoot(const Scene& scene, entt::entity e) {
    entt::entity at = e;
    for (int links = 0; links < kMaxParentLinks; ++links) {
        const Parent* link = scene.registry.try_get<Parent>(at);
        if (!link || !scene.registry.valid(link->parent) || scene.registry.all_of<StreamCellRoot>(link->parent)) break;
        at = link->parent;
    }
    return at;
}

std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    return name ? name->name : std::string();
}

bool InMask(const Scene& scene, entt::entity bone, const AnimGraphDef::Layer& layer) {
    if (layer.mask.empty()) return true;
    entt::entity at = bone;
    for (int links = 0; links <= kMaxParentLinks && scene.registry.valid(at); ++links) {
        if (std::find(layer.mask.begin(), layer.mask.end(), NameOf(scene, at)) != layer.mask.end()) return true;
        if (!layer.mask_children) return false;
        const Parent* link = scene.registry.try_get<Parent>(at);
        if (!link || !scene.registry.valid(link->parent)) return false;
        at = link->parent;
    }
    return false;
}

// The character's smoothed velocity, turning rate and time in the air from how its root moved;
// returns its flat facing.
glm::vec3 MeasureMotion(Scene& scene, entt::entity e, AnimGraph& g, float dt) {
    const glm::mat4 m = scene.WorldMatrix(CharacterRoot(scene, e));
    const glm::vec3 p(m[3]);
    glm::vec3 f(-m[2][0], 0.0f, -m[2][2]);
    const float flat = glm::length(f);
    f = flat > 0.00001f ? f / flat : glm::vec3(0.0f, 0.0f, -1.0f);
    const float yaw = std::atan2(f.x, -f.z);
    if (g.has_prev) {
        const glm::vec3 v = (p - g.prev_position) / dt;
        if (glm::length(v) < kTeleportSpeed) {
            const float k = std::min(8.0f * dt, 1.0f);
            g.velocity += (v - g.velocity) * k;
            const float r = std::remainder(yaw - g.prev_yaw, kTwoPi);
            g.turn_rate += (r * kDegreesPerRadian / dt - g.turn_rate) * k;
        }
    }
    g.prev_position = p;
    g.prev_yaw = yaw;
    g.has_prev = true;
    g.air_time = std::abs(g.velocity.y) > kAirSpeed ? g.air_time + dt : 0.0f;
    return f;
}

// The movement parameters no script set, from the motion measured along the facing `f`.
void DriveMovementParams(const AnimGraphDef& def, AnimGraph& g, const glm::vec3& f) {
    const glm::vec3& v = g.velocity;
    for (std::size_t i = 0; i < def.params.size() && i < g.params.size(); ++i) {
        if (g.script_set[i]) continue;
        switch (def.params[i].source) {
        case AnimGraphDef::kSpeed: g.params[i] = std::sqrt(v.x * v.x + v.z * v.z); break;
        case AnimGraphDef::kForward: g.params[i] = f.x * v.x + f.z * v.z; break;
        case AnimGraphDef::kSide: g.params[i] = -f.z * v.x + f.x * v.z; break;
        case AnimGraphDef::kVertical: g.params[i] = v.y; break;
        case AnimGraphDef::kInAir: g.params[i] = g.air_time > kAirTime ? 1.0f : 0.0f; break;
        case AnimGraphDef::kTurn: g.params[i] = g.turn_rate; break;
        default: break;
        }
    }
}

// The layer's first transition that holds begins, from the pose the layer shows now; its
// triggers are listed in `consumed`.
void TakeTransition(Scene& scene, AnimGraph& g, std::size_t li, Scratch& x, std::vector<std::int32_t>& consumed) {
    const AnimGraphDef::Layer& layer = g.def->layers[li];
    AnimGraph::LayerState& u = g.layers[li];
    for (const AnimGraphDef::Transition& t : layer.transitions) {
        if (t.from >= 0 && t.from != u.state) continue;
        if (t.from < 0 && t.to == u.state) continue;
        if (t.exit_time >= 0.0f && t.exit_time > u.time) continue;
        bool holds = true;
        for (const AnimGraphDef::Condition& c : t.conditions) holds = holds && Holds(c, ParamValue(g, c.param));
        if (!holds) continue;
        for (const AnimGraphDef::Condition& c : t.conditions)
            if (c.op == AnimGraphDef::kTriggered) consumed.push_back(c.param);
        const std::size_t from = static_cast<std::size_t>(u.state);
        const AnimGraphDef::State& leaving = layer.states[from];
        MotionWeightsInto(leaving.motion, g, x.weights);
        SamplePose(scene, g, leaving, u.time, x.weights, PointSlots(g, li, from, leaving, x.slots), x.current, nullptr);
        if (u.fade < 1.0f) {
            PreviousSide(scene, g, li, u, x.previous, nullptr);
            BlendPoses(x.previous, x.current, Smooth(u.fade));
            std::swap(x.current, x.previous);
        }
        g.BeginTransition(static_cast<std::int32_t>(li), t.to, t.duration, &x.current);
        return;
    }
}

// The events of the clip that leads the layer's state between its old time and its new one;
// only the base layer and layers of weight 0.5 and more fire, once their fade is half done.
void FireLeadingClipEvents(Scene& scene, entt::entity e, const AnimGraph& g, std::size_t li,
                           const AnimGraphDef::State& state, const std::vector<float>& w, const std::int32_t* slots,
                           float old) {
    const AnimGraph::LayerState& u = g.layers[li];
    if (!((li == 0 || u.weight >= 0.5f) && u.fade >= 0.5f && !w.empty())) return;
    const std::size_t top = static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
    const Clip* clip = SlotClip(scene, g, slots[top]);
    if (!clip) return;
    const float a = state.loop ? old - std::floor(old) : std::min(old, 1.0f);
    const float b = state.loop ? u.time - std::floor(u.time) : std::min(u.time, 1.0f);
    const float from = old > 0.0f ? a * clip->duration : -1.0f;
    scene.FireClipEvents(g.clip_index[static_cast<std::size_t>(slots[top])], from, b * clip->duration, state.loop,
                         1.0f, e);
}

// The state being left moves on while the layer fades from it, and the fade goes on.
void AdvanceFade(const Scene& scene, AnimGraph& g, std::size_t li, float dt, Scratch& x) {
    const AnimGraphDef::Layer& layer = g.def->layers[li];
    AnimGraph::LayerState& u = g.layers[li];
    if (u.fade >= 1.0f) return;
    if (u.prev_state >= 0 && static_cast<std::size_t>(u.prev_state) < layer.states.size()) {
        const std::size_t pi = static_cast<std::size_t>(u.prev_state);
        const AnimGraphDef::State& before = layer.states[pi];
        MotionWeightsInto(before.motion, g, x.previous_weights);
        const std::int32_t* before_slots = PointSlots(g, li, pi, before, x.previous_slots);
        u.prev_time = Advanced(u.prev_time, dt, before, WeightedDuration(scene, g, x.previous_weights, before_slots));
    }
    u.fade = u.fade_duration > 0.0f ? std::min(1.0f, u.fade + dt / u.fade_duration) : 1.0f;
}

// The layer's pose into `x.pose`, blended from the state it leaves while it fades. Above the
// base layer, only the bones the layer blends into are posed.
void PoseLayer(const Scene& scene, AnimGraph& g, std::size_t li, const AnimGraphDef::State& state,
               const std::int32_t* slots, Scratch& x) {
    AnimGraph::LayerState& u = g.layers[li];
    const std::vector<float>& w = x.weights;
    const float layer_weight = std::clamp(u.weight, 0.0f, 1.0f);
    const unsigned char* wanted = nullptr;
    if (li != 0) {
        const std::size_t n = std::min({x.final_pose.size(), g.rest_pose.size(), u.mask.size()});
        x.wanted.assign(g.rest_pose.size(), 0);
        for (std::size_t i = 0; i < n; ++i) x.wanted[i] = !(layer_weight * u.mask[i] <= 0.0f);
        wanted = x.wanted.data();
    }
    SamplePose(scene, g, state, u.time, w, slots, x.pose, wanted);
    if (u.fade < 1.0f) {
        PreviousSide(scene, g, li, u, x.previous, wanted);
        const float f = Smooth(u.fade);
        for (std::size_t i = 0; i < x.previous.size() && i < x.pose.size(); ++i)
            if (!wanted || (i < g.rest_pose.size() && wanted[i])) BlendTransform(x.previous[i], x.pose[i], f);
        std::swap(x.pose, x.previous);
    }
}

// A layer above the base one over the final pose: blended toward it, or added to it as the
// difference from the rest pose, bone by bone by the layer's weight and mask.
void MergeLayer(const AnimGraph& g, std::size_t li, Scratch& x) {
    const AnimGraphDef::Layer& layer = g.def->layers[li];
    const AnimGraph::LayerState& u = g.layers[li];
    const float layer_weight = std::clamp(u.weight, 0.0f, 1.0f);
    AnimGraph::Pose& final_pose = x.final_pose;
    const AnimGraph::Pose& pose = x.pose;
    for (std::size_t i = 0; i < final_pose.size() && i < pose.size() && i < u.mask.size(); ++i) {
        const float wi = layer_weight * u.mask[i];
        if (wi <= 0.0f) continue;
        if (!layer.additive) {
            BlendTransform(final_pose[i], pose[i], wi);
            continue;
        }
        const Transform& rest = g.rest_pose[i];
        const glm::quat inverse = glm::conjugate(rest.rotation) / glm::dot(rest.rotation, rest.rotation);
        final_pose[i].rotation = NormalisedOrIdentity(final_pose[i].rotation * FromIdentity(inverse * pose[i].rotation, wi));
        final_pose[i].position += (pose[i].position - rest.position) * wi;
    }
}

// One layer's frame: its transition, its state's time and events, its fade, its clips' weights
// and its pose into the final one.
void EvaluateLayer(Scene& scene, entt::entity e, AnimGraph& g, std::size_t li, float dt, Scratch& x,
                   std::vector<std::int32_t>& consumed) {
    const AnimGraphDef::Layer& layer = g.def->layers[li];
    AnimGraph::LayerState& u = g.layers[li];
    TakeTransition(scene, g, li, x, consumed);
    const std::size_t si = static_cast<std::size_t>(u.state);
    const AnimGraphDef::State& state = layer.states[si];
    std::vector<float>& w = x.weights;
    MotionWeightsInto(state.motion, g, w);
    const std::int32_t* slots = PointSlots(g, li, si, state, x.slots);
    const float old = u.time;
    u.time = Advanced(u.time, dt, state, WeightedDuration(scene, g, w, slots));
    FireLeadingClipEvents(scene, e, g, li, state, w, slots, old);
    AdvanceFade(scene, g, li, dt, x);
    std::vector<AnimGraph::ClipWeight>& named = u.clip_weights;
    named.resize(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (named[i].clip != state.motion.points[i].clip) named[i].clip = state.motion.points[i].clip;
        named[i].weight = w[i];
    }
    PoseLayer(scene, g, li, state, slots, x);
    if (li == 0) std::swap(x.final_pose, x.pose);
    else MergeLayer(g, li, x);
}

void Evaluate(Scene& scene, entt::entity e, AnimGraph& g, float dt) {
    const AnimGraphDef& def = *g.def;
    DriveMovementParams(def, g, MeasureMotion(scene, e, g, dt));
    std::vector<std::int32_t> consumed;
    Scratch& x = TheScratch();
    x.final_pose.clear();
    for (std::size_t li = 0; li < def.layers.size() && li < g.layers.size(); ++li)
        EvaluateLayer(scene, e, g, li, dt, x, consumed);
    for (std::int32_t c : consumed)
        if (c >= 0 && static_cast<std::size_t>(c) < g.params.size()) g.params[static_cast<std::size_t>(c)] = 0.0f;
    for (std::size_t i = 0; i < x.final_pose.size() && i < g.bones.size(); ++i)
        if (scene.registry.valid(g.bones[i]))
            if (Transform* t = scene.registry.try_get<Transform>(g.bones[i])) *t = x.final_pose[i];
}

} // namespace

std::vector<float> MotionWeights(const AnimGraphDef::Motion& motion, const AnimGraph& graph) {
    std::vector<float> w;
    MotionWeightsInto(motion, graph, w);
    return w;
}

namespace {

void MotionWeightsInto(const AnimGraphDef::Motion& motion, const AnimGraph& graph, std::vector<float>& w) {
    const auto& pts = motion.points;
    w.assign(pts.size(), 0.0f);
    if (pts.empty()) return;
    if (pts.size() == 1 || motion.type == AnimGraphDef::kClip) {
        w[0] = 1.0f;
        return;
    }
    if (motion.type == AnimGraphDef::kBlend1d) {
        const float d = ParamValue(graph, motion.param_x);
        if (pts.front().x >= d) {
            w.front() = 1.0f;
        } else if (d >= pts.back().x) {
            w.back() = 1.0f;
        } else {
            for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
                if (!(pts[i].x <= d && d <= pts[i + 1].x)) continue;
                const float a = pts[i + 1].x > pts[i].x ? (d - pts[i].x) / (pts[i + 1].x - pts[i].x) : 0.0f;
                w[i] = 1.0f - a;
                w[i + 1] = a;
                break;
            }
        }
        return;
    }
    const glm::vec2 q(ParamValue(graph, motion.param_x), ParamValue(graph, motion.param_y));
    float sum = 0.0f;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const glm::vec2 pi(pts[i].x, pts[i].y);
        float m = 1.0f;
        for (std::size_t j = 0; j < pts.size(); ++j) {
            if (j == i) continue;
            const glm::vec2 e = glm::vec2(pts[j].x, pts[j].y) - pi;
            const float length = glm::dot(e, e);
            if (length < 1e-8f) continue;
            m = std::min(m, std::clamp(1.0f - glm::dot(q - pi, e) / length, 0.0f, 1.0f));
        }
        w[i] = m;
        sum += m;
    }
    if (sum > 1e-6f) {
        for (float& x : w) x /= sum;
        return;
    }
    std::size_t nearest = 0;
    float best = INFINITY;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const float d = glm::length(q - glm::vec2(pts[i].x, pts[i].y));
        if (d < best) best = d, nearest = i;
    }
    std::fill(w.begin(), w.end(), 0.0f);
    w[nearest] = 1.0f;
}

} // namespace

void SampleGraphState(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float time,
                      AnimGraph::Pose& pose, std::vector<AnimGraph::ClipWeight>* clip_weights) {
    const std::vector<float> w = MotionWeights(state.motion, graph);
    if (clip_weights) {
        clip_weights->clear();
        for (std::size_t i = 0; i < w.size(); ++i) clip_weights->push_back({state.motion.points[i].clip, w[i]});
    }
    std::vector<std::int32_t> slots;
    for (const AnimGraphDef::MotionPoint& point : state.motion.points) slots.push_back(graph.ClipSlot(point.clip));
    SamplePose(scene, graph, state, time, w, slots.data(), pose, nullptr);
}

void BlendPoses(AnimGraph::Pose& a, const AnimGraph::Pose& b, float t) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) BlendTransform(a[i], b[i], t);
}

void BlendTransform(Transform& a, const Transform& b, float t) {
    {
        a.position = (1.0f - t) * a.position + t * b.position;
        a.scale = (1.0f - t) * a.scale + t * b.scale;
        const glm::quat qa = a.rotation;
        glm::quat qb = b.rotation;
        float d = glm::dot(qa, qb);
        if (d < 0.0f) qb = -qb, d = -d;
        glm::quat r;
        if (d > 0.9999999f) {
            r = qa * (1.0f - t) + qb * t;
        } else {
            const float theta = std::acos(std::min(d, 1.0f));
            r = (qa * std::sin((1.0f - t) * theta) + qb * std::sin(t * theta)) / std::sin(theta);
        }
        a.rotation = NormalisedOrIdentity(r);
    }
}

namespace {

// The graph's definition, parsed from its text once; a text that can't be read is warned about
// once and leaves the graph unbound.
bool ReadGraphDefinition(AnimGraph& g, const std::string& name) {
    if (g.def) return true;
    if (g.tried) return false;
    g.tried = true;
    const nlohmann::json value = nlohmann::json::parse(g.text, nullptr, false);
    auto def = std::make_shared<AnimGraphDef>();
    std::string error;
    if (value.is_discarded() || !ParseAnimGraph(value, *def, &error)) {
        Log(LogLevel::Warn, "Animation graph on '%s' can't be read: %s", name.c_str(), value.is_discarded() ? "" : error.c_str());
        return false;
    }
    g.def = std::move(def);
    return true;
}

// One clip slot for each clip name the states' motion points use, and each point's slot.
void NameClipSlots(AnimGraph& g) {
    const AnimGraphDef& def = *g.def;
    g.clip_names.clear();
    std::unordered_map<std::string_view, std::int32_t> slot_of_name;
    g.lookup.point_slots.assign(def.layers.size(), {});
    for (std::size_t L = 0; L < def.layers.size(); ++L) {
        auto& layer_slots = g.lookup.point_slots[L];
        layer_slots.assign(def.layers[L].states.size(), {});
        for (std::size_t S = 0; S < def.layers[L].states.size(); ++S) {
            for (const AnimGraphDef::MotionPoint& point : def.layers[L].states[S].motion.points) {
                const auto [at, fresh] = slot_of_name.emplace(point.clip, static_cast<std::int32_t>(g.clip_names.size()));
                if (fresh) g.clip_names.push_back(point.clip);
                layer_slots[S].push_back(at->second);
            }
        }
    }
}

// Each slot's scene clip (the last of its name that animates the character; a missing one is
// warned about) and the bones those clips animate; returns each bone's slot by entity.
std::unordered_map<std::uint32_t, std::int32_t> MatchClipsAndBones(Scene& scene, entt::entity e, AnimGraph& g,
                                                                   const std::string& name) {
    g.bones.clear();
    g.clip_index.assign(g.clip_names.size(), -1);
    std::unordered_map<std::uint32_t, std::int32_t> slot_of;
    for (std::size_t k = 0; k < g.clip_names.size(); ++k) {
        for (std::size_t c = 0; c < scene.clips.size(); ++c)
            if (scene.clips[c].name == g.clip_names[k] && scene.ClipAffects(scene.clips[c], e))
                g.clip_index[k] = static_cast<std::int32_t>(c);
        if (g.clip_index[k] < 0) {
            Log(LogLevel::Warn, "Animation graph on '%s': no clip '%s'", name.c_str(), g.clip_names[k].c_str());
            continue;
        }
        for (const Clip::Channel& channel : scene.clips[static_cast<std::size_t>(g.clip_index[k])].channels) {
            if (channel.path == Clip::Path::Weights || !scene.registry.valid(channel.target)) continue;
            if (slot_of.emplace(static_cast<std::uint32_t>(channel.target), static_cast<std::int32_t>(g.bones.size())).second)
                g.bones.push_back(channel.target);
        }
    }
    return slot_of;
}

// The bone slot each clip channel drives (-1 for shape-key weights and bones not bound), and
// for each clip its channel of each bone and path.
void ChannelTables(const Scene& scene, AnimGraph& g, const std::unordered_map<std::uint32_t, std::int32_t>& slot_of) {
    g.channel_slots.assign(g.clip_names.size(), {});
    for (std::size_t k = 0; k < g.clip_names.size(); ++k) {
        if (g.clip_index[k] < 0) continue;
        for (const Clip::Channel& channel : scene.clips[static_cast<std::size_t>(g.clip_index[k])].channels) {
            const auto found = slot_of.find(static_cast<std::uint32_t>(channel.target));
            g.channel_slots[k].push_back(channel.path == Clip::Path::Weights || found == slot_of.end() ? -1 : found->second);
        }
    }
    const std::size_t n = g.bones.size();
    g.lookup.bone_channels.assign(g.clip_names.size(), {});
    g.lookup.channel_counts.assign(g.clip_names.size(), 0);
    for (std::size_t k = 0; k < g.clip_names.size(); ++k) {
        if (g.clip_index[k] < 0) continue;
        const auto& channels = scene.clips[static_cast<std::size_t>(g.clip_index[k])].channels;
        auto& table = g.lookup.bone_channels[k];
        table.assign(n, {-1, -1, -1});
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const std::int32_t slot = g.channel_slots[k][c];
            const Clip::Path path = channels[c].path;
            if (slot < 0 || static_cast<std::size_t>(slot) >= n || path == Clip::Path::Weights) continue;
            table[static_cast<std::size_t>(slot)][static_cast<std::size_t>(path)] = static_cast<std::int32_t>(c);
        }
        g.lookup.channel_counts[k] = channels.size();
    }
}

// Each bone's rest pose (its recorded one, else its transform now); the bones are marked posed
// by a graph.
void TakeRestPoses(Scene& scene, AnimGraph& g) {
    g.rest_pose.clear();
    for (entt::entity bone : g.bones) {
        Transform rest;
        if (const RestPose* r = scene.registry.try_get<RestPose>(bone)) {
            rest.position = r->position;
            rest.rotation = r->rotation;
            rest.scale = r->scale;
        } else if (const Transform* t = scene.registry.try_get<Transform>(bone)) {
            rest = *t;
        }
        g.rest_pose.push_back(rest);
        scene.registry.emplace_or_replace<GraphPosed>(bone);
    }
}

// The parameters at their defaults (unless they are already there), every layer in its start
// state with its weight and bone mask, each start told as a state change.
void StartParamsAndLayers(const Scene& scene, AnimGraph& g) {
    const AnimGraphDef& def = *g.def;
    if (g.params.size() != def.params.size()) {
        g.params.clear();
        for (const AnimGraphDef::Param& p : def.params) g.params.push_back(p.default_value);
        g.script_set.assign(def.params.size(), false);
    }
    g.layers.resize(def.layers.size());
    for (std::size_t L = 0; L < def.layers.size(); ++L) {
        AnimGraph::LayerState& u = g.layers[L];
        u.state = def.layers[L].start;
        u.weight = def.layers[L].weight;
        u.mask.clear();
        for (entt::entity bone : g.bones) u.mask.push_back(InMask(scene, bone, def.layers[L]) ? 1.0f : 0.0f);
        g.state_changes.push_back({static_cast<std::int32_t>(L), u.state});
    }
}

} // namespace

bool BindAnimGraph(Scene& scene, entt::entity e, AnimGraph& g) {
    const std::string name = NameOf(scene, e);
    if (!ReadGraphDefinition(g, name)) return false;
    NameClipSlots(g);
    ChannelTables(scene, g, MatchClipsAndBones(scene, e, g, name));
    TakeRestPoses(scene, g);
    StartParamsAndLayers(scene, g);
    std::erase_if(scene.playing, [&](const PlayingClip& p) {
        return p.loop && std::find(g.clip_index.begin(), g.clip_index.end(), p.clip) != g.clip_index.end();
    });
    g.bound = true;
    return true;
}

void UpdateAnimGraphs(Scene& scene, float dt) {
    if (!(dt > 0.0f)) return;
    for (entt::entity e : scene.registry.view<AnimGraph, WorldTransform>()) {
        AnimGraph& g = scene.registry.get<AnimGraph>(e);
        if (!g.enabled) continue;
        if (const MotionMatcher* matcher = scene.registry.try_get<MotionMatcher>(e); matcher && matcher->enabled) continue;
        if (!g.bound && !BindAnimGraph(scene, e, g)) continue;
        Evaluate(scene, e, g, dt);
    }
}

void TakeAnimGraphStateChanges(Scene& scene) {
    for (entt::entity e : scene.registry.view<AnimGraph>()) {
        AnimGraph& g = scene.registry.get<AnimGraph>(e);
        if (g.state_changes.empty()) continue;
        if (g.def) {
            for (const AnimGraph::StateChange& c : g.state_changes) {
                if (c.layer < 0 || static_cast<std::size_t>(c.layer) >= g.def->layers.size()) continue;
                const AnimGraphDef::Layer& layer = g.def->layers[static_cast<std::size_t>(c.layer)];
                if (c.state < 0 || static_cast<std::size_t>(c.state) >= layer.states.size()) continue;
                scene.anim_state_changes.push_back({e, layer.states[static_cast<std::size_t>(c.state)].name, layer.name});
            }
        }
        g.state_changes.clear();
    }
}

} // namespace kx
