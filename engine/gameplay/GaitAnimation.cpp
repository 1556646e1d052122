/*
 * Drives a horse's gait clips from its measured or commanded speed and leans its child entities
 * into slopes and turns. For each GaitAnimation, UpdateGaitAnimations measures the motion, leans
 * the children, turns the speed into clip weights and advances one phase shared by the gaits. The
 * clips don't play by themselves: their entries in scene.playing have speed 0 and get a new time
 * each frame. Smoothed values, the last position and the cached clip indices live in the
 * component, so a frame's result depends on the one before.
 */
#include "gameplay/GaitAnimation.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kFullPitch = 0.226893f;   // 13 degrees at full pitch input
constexpr float kMostBank = 0.20944f;     // 12 degrees
constexpr float kIgnoredJump = 50.0f;     // m/s between two frames: a teleport, not a gait

// Expects u within 0 to 1, which the callers ensure by clamping; 0.25 gives 0.156 and 0.5 gives
// 0.5.
float Smooth(float u) { return u * u * (3.0f - 2.0f * u); }

// The cached clip index while it still names the clip, else the last clip of that name that
// belongs to the horse (-1 when none).
std::int32_t ResolveClip(const Scene& scene, entt::entity e, const std::string& name, std::int32_t cached) {
    if (cached >= 0 && cached < static_cast<std::int32_t>(scene.clips.size()) &&
        scene.clips[static_cast<std::size_t>(cached)].name == name)
        return cached;
    std::int32_t found = -1;
    for (std::size_t i = 0; i < scene.clips.size(); ++i)
        if (scene.clips[i].name == name && scene.ClipAffects(scene.clips[i], e)) found = static_cast<std::int32_t>(i);
    return found;
}

// The pointer refers into scene.playing and is valid only until an entry is added or removed.
PlayingClip* LastEntry(Scene& scene, std::int32_t clip) {
    for (auto it = scene.playing.rbegin(); it != scene.playing.rend(); ++it)
        if (it->clip == clip) return &*it;
    return nullptr;
}

// The entry shows the clip at `time`, still, at `weight` (made when missing; a zero weight
// only silences an existing one).
void HoldEntry(Scene& scene, std::int32_t clip, float time, float weight) {
    PlayingClip* entry = LastEntry(scene, clip);
    if (weight <= 0.0f) {
        if (entry) entry->weight = entry->target = 0.0f;
        return;
    }
    if (!entry) {
        scene.playing.push_back(PlayingClip{clip, 0.0f, 1.0f, true, 1.0f, 1.0f, 0.0f, false});
        entry = &scene.playing.back();
    }
    // All fields are set again each frame, so an entry that something else started or faded falls
    // back under this control. Equal weight and target with no fade rate leave nothing to fade.
    entry->loop = true;
    entry->speed = 0.0f;
    entry->time = time;
    entry->weight = entry->target = weight;
    entry->fade_rate = 0.0f;
    entry->root_motion = false;
}

// The speed along the facing (commanded while the physics step drives the horse), the pitch
// input, and the bank into turns; false when nothing more happens this frame.
bool MeasureGait(GaitAnimation& g, const glm::mat4& world, float dt, glm::vec3& facing, float& w, float& side) {
    const glm::vec3 p(world[3]);
    const glm::vec3 v = g.has_position ? (p - g.last_position) / dt : glm::vec3(0.0f);
    // Stored before the teleport check, so the frame after a jump measures from the new place.
    g.last_position = p;
    g.has_position = true;
    if (glm::length(v) > kIgnoredJump) return false;
    facing = glm::vec3(-world[2][0], 0.0f, -world[2][2]);
    if (glm::length(facing) < 1e-4f) return false;
    facing = glm::normalize(facing);

    g.since_command += dt;
    const float k = std::min(6.0f * dt, 1.0f);
    float pitch_input = 0.0f;
    if (g.since_command < 0.5f) {
        g.speed += (g.commanded_speed - g.speed) * k;
        pitch_input = g.command_pitch;
    } else {
        g.speed += (glm::dot(v, facing) - g.speed) * k;
        // Vertical speed up to 2.5 m/s is ignored; above that, climbing at 4 m/s gives 0.8.
        pitch_input = std::fabs(v.y) > 2.5f ? std::clamp(v.y / 5.0f, -1.0f, 1.0f) : 0.0f;
    }
    g.pitch_input = pitch_input;
    g.pitch += (pitch_input * kFullPitch - g.pitch) * std::min(10.0f * dt, 1.0f);

    const bool had_facing = glm::length(g.last_forward) > 0.5f;
    w = had_facing ? std::acos(std::clamp(glm::dot(g.last_forward, facing), -1.0f, 1.0f)) / dt : 0.0f;
    // The sign of the cross product's vertical part: turning from -Z toward -X, a left turn, gives
    // 1, and a positive roll tips the horse to that side.
    side = had_facing && g.last_forward.z * facing.x - g.last_forward.x * facing.z > 0.0f ? 1.0f : -1.0f;
    return true;
}

void AnimateGait(Scene& scene, entt::entity e, GaitAnimation& g, const glm::mat4& world, float dt) {
    glm::vec3 facing(0.0f);
    float w = 0.0f, side = -1.0f;
    if (!MeasureGait(g, world, dt, facing, w, side)) return;
    LeanGaitChildren(scene, e, g);
    // Speed times turn rate is the sideways acceleration: 5 m/s at 0.2 rad/s gives 1 m/s², a bank
    // of atan(1 / 9.81), about 0.1 rad. A rate of 10 rad/s or more counts as a snap and adds no
    // bank.
    const float a = w < 10.0f ? std::fabs(g.speed) * w : 0.0f;
    const float bank = std::clamp(std::atan(a / 9.81f), 0.0f, kMostBank);
    g.roll += (side * bank - g.roll) * std::min(4.0f * dt, 1.0f);
    g.last_forward = facing;
    const float k = std::min(6.0f * dt, 1.0f);
    g.turn += ((w < 10.0f ? std::min(g.speeds[0], w) : 0.0f) - g.turn) * k;

    const std::size_t n = g.gaits.size();
    g.weights.assign(n, 0.0f);
    g.gait_clips.resize(n, -1);
    for (std::size_t j = 0; j < n; ++j) g.gait_clips[j] = ResolveClip(scene, e, g.gaits[j], g.gait_clips[j]);

    // Turning on the spot counts as movement up to the first gait's speed, so the legs step even
    // when the horse doesn't advance.
    const float s = std::max(std::fabs(g.speed), g.turn);
    const std::vector<float> weights = GaitWeights(s, g.speed, g.speeds);
    const float moving = Smooth(std::clamp((s - 0.06f) / 0.39f, 0.0f, 1.0f));

    // One shared cycle: the gaits' footfalls stay in step.
    float W = 0.0f, R = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t clip = g.gait_clips[j];
        if (weights[j] <= 0.0f || clip < 0) continue;
        const float duration = scene.clips[static_cast<std::size_t>(clip)].duration;
        if (!(duration > 0.0f)) continue;
        const float cs = j < g.speeds2.size() ? g.speeds2[j] : g.speeds[j];
        W += weights[j];
        // Cycles per second, weighted: at 3 m/s a clip made for 2 m/s and lasting 1 s runs 1.5
        // cycles. The clamp keeps the legs from nearly freezing or racing.
        R += weights[j] * std::clamp(s / std::max(cs, 1e-6f), 0.35f, 2.2f) / duration;
    }
    if (W > 0.0f) {
        const float step = dt * (R / W) * (g.speed < 0.0f ? -1.0f : 1.0f) * (g.pitch_input != 0.0f ? 0.3f : 1.0f);
        g.phase = g.phase + step;
        // Subtracting the floor also wraps backward steps: -0.1 becomes 0.9.
        g.phase -= std::floor(g.phase);
    }

    g.dominant = -1;
    for (std::size_t j = 0; j < n; ++j) {
        g.weights[j] = weights[j];
        if (weights[j] > 0.3f && (g.dominant < 0 || weights[j] > weights[static_cast<std::size_t>(g.dominant)]))
            g.dominant = static_cast<std::int32_t>(j);
        const std::int32_t clip = g.gait_clips[j];
        if (clip >= 0) HoldEntry(scene, clip, scene.clips[static_cast<std::size_t>(clip)].duration * g.phase, weights[j]);
    }

    if (g.stand.empty()) return;
    g.stand_clip = ResolveClip(scene, e, g.stand, g.stand_clip);
    if (g.stand_clip < 0) return;
    // The stand clip yields to any other clip a script plays on the horse.
    float other = 0.0f;
    for (const PlayingClip& entry : scene.playing) {
        if (entry.clip < 0 || entry.clip >= static_cast<std::int32_t>(scene.clips.size()) || entry.clip == g.stand_clip ||
            std::find(g.gait_clips.begin(), g.gait_clips.end(), entry.clip) != g.gait_clips.end())
            continue;
        if (scene.ClipAffects(scene.clips[static_cast<std::size_t>(entry.clip)], e)) other = std::max(other, entry.weight);
    }
    // With another clip at 0.25 and `moving` at 0.5, the stand clip gets 0.75 * 0.5 = 0.375.
    HoldEntry(scene, g.stand_clip, 0.0f, (1.0f - std::min(1.0f, other)) * (1.0f - moving));
}

} // namespace

// Needs ascending speeds, one per gait, as AnimateGait reads the result by gait index. Neighbours
// crossfade only around their midpoint: between 2 and 4 m/s the fade runs from 2.66 to 3.34. The
// weights add up to `moving`, the complement of the stand clip's share.
std::vector<float> GaitWeights(float s, float speed, const std::vector<float>& speeds) {
    std::vector<float> w(speeds.size(), 0.0f);
    if (speeds.empty()) return w;
    const std::size_t last = speeds.size() - 1;
    if (speed < 0.0f || s <= speeds[0]) w[0] = 1.0f;
    else if (s >= speeds[last]) w[last] = 1.0f;
    else {
        for (std::size_t j = 0; j < last; ++j) {
            if (!(speeds[j] <= s && s < speeds[j + 1])) continue;
            const float mid = 0.5f * (speeds[j] + speeds[j + 1]);
            const float h = 0.17f * (speeds[j + 1] - speeds[j]);
            const float b = Smooth(std::clamp((s - (mid - h)) / std::max(1e-6f, 2.0f * h), 0.0f, 1.0f));
            w[j] = 1.0f - b;
            w[j + 1] = b;
            break;
        }
    }
    const float moving = Smooth(std::clamp((s - 0.06f) / 0.39f, 0.0f, 1.0f));
    for (float& x : w) x *= moving;
    return w;
}

void LeanGaitChildren(Scene& scene, entt::entity horse, GaitAnimation& g) {
    Registry& reg = scene.registry;
    // Rest transforms are captured once, and each lean is computed from them, so errors don't
    // build up; a child attached later isn't leaned.
    if (!g.children_captured) {
        g.children_captured = true;
        reg.view<Parent, Transform>().each([&](entt::entity child, const Parent& parent, const Transform& transform) {
            if (parent.parent != horse) return;
            GaitAnimation::LeanChild c;
            c.entity = static_cast<std::uint32_t>(entt::to_integral(child));
            c.rest = transform;
            g.lean_children.push_back(c);
        });
    }
    if (std::fabs(g.pitch) < 1e-4f && std::fabs(g.roll) < 1e-4f) {
        g.pitch = g.roll = 0.0f;
        // One last pass writes the exact rest pose; after that the children are left alone until
        // the horse leans again.
        if (g.lean_neutral) return;
        g.lean_neutral = true;
    } else {
        g.lean_neutral = false;
    }
    const glm::quat q = glm::angleAxis(g.pitch, glm::vec3(1, 0, 0)) * glm::angleAxis(g.roll, glm::vec3(0, 0, 1));
    const glm::vec3 pivot(0.0f, 1.0f, 0.0f);
    for (const GaitAnimation::LeanChild& c : g.lean_children) {
        const entt::entity child = static_cast<entt::entity>(c.entity);
        Transform* t = reg.valid(child) ? reg.try_get<Transform>(child) : nullptr;
        if (!t) continue;
        t->rotation = q * c.rest.rotation;
        t->position = q * (c.rest.position - pivot) + pivot;
    }
}

void UpdateGaitAnimations(Scene& scene, float dt) {
    // Written this way to refuse NaN as well as zero, since MeasureGait divides by dt.
    if (!(dt > 0.0f)) return;
    scene.registry.view<GaitAnimation, WorldTransform>().each(
        [&](entt::entity e, GaitAnimation& g, const WorldTransform& world) {
            if (!g.gaits.empty()) AnimateGait(scene, e, g, world.world, dt);
        });
}

} // namespace kx
