// Where one virtual camera stands and looks this frame: its body places it, its aim turns it,
// then it is confined and stored as its run-time pose.
#include "gameplay/VirtualCamera.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kTeleportSpeed = 150.0f;     // m/s; faster target motion is a jump, not a speed
constexpr float kNearestOrbit = 0.3f;        // m from the pivot after a hit
constexpr float kOrbitBackOut = 3.0f;        // m/s
constexpr float kStoredPitchLimit = 89.0f;
constexpr float kSmallestHalfFov = 0.5f;     // degrees: a group is framed as if the view were at least this wide
constexpr int kDollySamples = 160;
constexpr float kDollyFirstStep = 0.003125f;
constexpr float kDollyFinestStep = 1e-5f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float SafeClamp(float v, float lo, float hi) { return std::max(lo, std::min(hi, v)); }

float Wrap01(float t) {
    t -= std::floor(t);
    return t >= 1.0f ? 0.0f : t;
}

// The pose being built this frame.
struct Pose {
    glm::vec3 position;
    float pitch, yaw, roll;
    void SetAngles(glm::vec2 pitch_yaw) {
        pitch = pitch_yaw.x;
        yaw = pitch_yaw.y;
        roll = 0.0f;
    }
};

// The offset turned by the target's world matrix, its scale divided out.
glm::vec3 TurnedOffset(const glm::mat4& m, const glm::vec3& o) {
    const glm::vec3 c0(m[0]), c1(m[1]), c2(m[2]);
    return (c0 * o.x + c1 * o.y + c2 * o.z) / std::max(1e-4f, glm::length(c0));
}

float SquaredDistanceOnPath(std::span<const glm::vec3> path, float t, bool loop, const glm::vec3& to) {
    const glm::vec3 d = PathPoint(path, t, loop) - to;
    return glm::dot(d, d);
}

// The path parameter nearest `to`: the best of 161 samples, then halving steps round it.
float NearestOnPath(std::span<const glm::vec3> path, bool loop, const glm::vec3& to) {
    float best_t = 0.0f;
    float best = SquaredDistanceOnPath(path, 0.0f, loop, to);
    for (int i = 1; i <= kDollySamples; ++i) {
        const float t = static_cast<float>(i) / kDollySamples;
        const float d = SquaredDistanceOnPath(path, t, loop, to);
        if (d < best) {
            best = d;
            best_t = t;
        }
    }
    for (float step = kDollyFirstStep; step > kDollyFinestStep; step *= 0.5f) {
        const float from = best_t;
        for (const float t : {from - step, from + step}) {
            const float at = loop ? Wrap01(t) : std::clamp(t, 0.0f, 1.0f);
            const float d = SquaredDistanceOnPath(path, at, loop, to);
            if (d < best) {
                best = d;
                best_t = at;
            }
        }
    }
    return best_t;
}

} // namespace

bool TargetPose(const Scene& scene, entt::entity entity, glm::vec3& position, glm::mat4* world) {
    if (entity == entt::null || !scene.registry.valid(entity)) return false;
    const WorldTransform* w = scene.registry.try_get<WorldTransform>(entity);
    if (!w) return false;
    const glm::vec3 at(w->world[3]);
    if (!Finite(at)) return false;
    position = at;
    if (world) *world = w->world;
    return true;
}

float DampFactor(float dt, float tau) {
    if (!(tau > 0.0f)) return 1.0f;
    return 1.0f - std::exp(-std::max(0.0f, dt) / tau);
}

float ZoneDamp(float error, float dead, float soft, float dt, float tau) {
    if (std::fabs(error) <= dead) return 0.0f;
    const float b = error - std::copysign(dead, error);
    if (std::fabs(error) > soft) {
        const float c = error - std::copysign(soft, error);
        return c + (b - c) * DampFactor(dt, tau);
    }
    return b * DampFactor(dt, tau);
}

glm::vec2 DirectionToAngles(const glm::vec3& direction) {
    const float l2 = glm::dot(direction, direction);
    const glm::vec3 d = l2 > 1e-6f ? direction / std::sqrt(l2) : glm::vec3(0.0f, 0.0f, -1.0f);
    return glm::vec2(glm::degrees(std::asin(std::clamp(d.y, -1.0f, 1.0f))), glm::degrees(std::atan2(d.z, d.x)));
}

glm::vec3 AnglesToDirection(float pitch, float yaw) {
    const float p = glm::radians(pitch), y = glm::radians(yaw);
    return glm::normalize(glm::vec3(std::cos(p) * std::cos(y), std::sin(p), std::cos(p) * std::sin(y)));
}

glm::vec3 PathPoint(std::span<const glm::vec3> p, float t, bool loop) {
    const int n = static_cast<int>(p.size());
    if (n == 0) return glm::vec3(0.0f);
    if (n == 1) return p[0];
    const int segments = loop ? n : n - 1;
    t = loop ? Wrap01(t) : std::clamp(t, 0.0f, 1.0f);
    const float s = static_cast<float>(segments) * t;
    const int i = std::min(segments - 1, static_cast<int>(std::floor(s)));
    const float f = s - static_cast<float>(i);
    const auto at = [&](int k) { return loop ? p[static_cast<size_t>(((k % n) + n) % n)] : p[static_cast<size_t>(std::clamp(k, 0, n - 1))]; };
    const glm::vec3 p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    return 0.5f * (2.0f * p1 + (p2 - p0) * f + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * (f * f) +
                   (3.0f * p1 - p0 - 3.0f * p2 + p3) * (f * f * f));
}

void VirtualCamera::Evaluate(const Scene& scene, const PhysicsWorld* physics, const Camera& main, float dt,
                             float aspect, float player_yaw, float player_pitch) {
    // Targets: without a look-at target the aim looks at the follow target.
    glm::vec3 follow_at(0.0f), look_point(0.0f);
    glm::mat4 m(1.0f);
    const bool has_follow = TargetPose(scene, follow, follow_at, &m);
    const bool has_look = TargetPose(scene, look_at, look_point);
    if (!has_look) look_point = follow_at;
    const bool has_target = has_follow || has_look;

    // The target's smoothed velocity (a jump faster than a teleport speed is no speed) and the
    // look-ahead it gives.
    if (has_follow) {
        if (warm && dt > 1e-4f) {
            glm::vec3 v = (follow_at - last_target) / dt;
            if (!(glm::length(v) <= kTeleportSpeed)) v = glm::vec3(0.0f);
            target_velocity += (v - target_velocity) * DampFactor(dt, look_ahead_smoothing);
        }
        last_target = follow_at;
    }
    const glm::vec3 ahead = target_velocity * look_ahead;

    // The field of view, wider at speed.
    float view_fov = fov > 0.0f ? fov : main.VerticalFov();
    if (speed_fov != 0.0f && speed_fov_from < speed_fov_to) {
        const float s = std::clamp((glm::length(target_velocity) - speed_fov_from) / (speed_fov_to - speed_fov_from),
                                   0.0f, 1.0f);
        view_fov += (3.0f - 2.0f * s) * s * s * speed_fov;
    }
    const float vfov = glm::radians(view_fov);
    const float hfov = 2.0f * std::atan(aspect * std::tan(vfov * 0.5f));

    // The start pose: the last one while warm, else the main camera's.
    Pose pose = warm ? Pose{cur_position, cur_pitch, cur_yaw, cur_roll} : Pose{main.position, main.pitch, main.yaw, 0.0f};
    const Pose start = pose;

    switch (body) {
    case CameraBody::Fixed:
        pose.position = position;
        if (aim == CameraAim::Keep || !warm) pose = Pose{position, angles.x, angles.y, angles.z};
        break;
    case CameraBody::Orbit: {
        if (!has_follow) break;
        const float pitch = SafeClamp(player_pitch, min_pitch, max_pitch), yaw = player_yaw;
        const glm::vec3 pivot = follow_at + glm::vec3(0.0f, pivot_height, 0.0f);
        const float yaw_r = glm::radians(yaw);
        const glm::vec3 boom =
            shoulder * glm::vec3(-std::sin(yaw_r), 0.0f, std::cos(yaw_r)) - distance * AnglesToDirection(pitch, yaw);
        float length = glm::length(boom);
        const glm::vec3 u = boom / std::max(1e-4f, length);
        if (collide && physics)
            if (const std::optional<RayHit> hit = physics->RayCast(pivot, u, length + collision_radius, follow))
                length = std::max(kNearestOrbit, hit->distance - collision_radius);
        // In at once, back out at a walking pace.
        if (cur_distance >= 0.0f && cur_distance <= length) length = std::min(cur_distance + kOrbitBackOut * dt, length);
        cur_distance = length;
        pose = Pose{pivot + length * u, pitch, yaw, 0.0f};
        break;
    }
    case CameraBody::Framing: {
        if (!has_follow) break;
        const glm::vec3 base = follow_at + ahead;
        glm::vec3 o(offset.x, offset.y, -offset.z);
        if (offset_local) o = TurnedOffset(m, o);
        const glm::vec3 wanted = base + o;
        if (aim == CameraAim::Keep) pose.SetAngles(DirectionToAngles(base - wanted));
        if (!warm) {
            pose.position = wanted;
            break;
        }
        // Where the target shows in the camera's current view decides how fast it follows.
        Camera view = main;
        view.fixed_view = false;
        view.orthographic = false;
        view.position = start.position;
        view.pitch = start.pitch;
        view.yaw = start.yaw;
        view.roll = start.roll;
        view.fov = view_fov;
        view.fov_extra = 0.0f;
        const glm::vec4 clip = view.ProjectionMatrix(aspect) * view.ViewMatrix() * glm::vec4(base, 1.0f);
        float k = 1.0f;
        if (clip.w > 0.0f) {
            const float dx = std::fabs(0.5f + 0.5f * clip.x / clip.w - screen.x);
            const float dy = std::fabs(0.5f - 0.5f * clip.y / clip.w - screen.y);
            if (dx <= dead_zone.x * 0.5f && dy <= dead_zone.y * 0.5f) k = 0.0f;
            else if (dx > soft_zone.x * 0.5f || dy > soft_zone.y * 0.5f) k = 1.0f;
            else k = DampFactor(dt, damping);
        }
        pose.position = start.position + (wanted - start.position) * k;
        break;
    }
    case CameraBody::Dolly: {
        if (path.empty()) {
            pose.position = position;
            break;
        }
        if (!auto_dolly || !has_follow) {
            path_position += dt * path_speed;
            path_position = loop ? Wrap01(path_position) : std::clamp(path_position, 0.0f, 1.0f);
        } else {
            const float t = NearestOnPath(path, loop, follow_at);
            if (!warm) {
                path_position = t;
            } else {
                float delta = t - path_position;
                if (loop) delta -= std::round(delta);   // the short way across the seam
                path_position += delta * DampFactor(dt, damping);
                if (loop) path_position = Wrap01(path_position);
            }
        }
        if (!std::isfinite(path_position)) path_position = 0.0f;
        pose.position = PathPoint(path, path_position, loop);
        if (aim == CameraAim::Keep) pose = Pose{pose.position, angles.x, angles.y, angles.z};
        break;
    }
    case CameraBody::FirstPerson:
        if (!has_follow) break;
        pose.position = follow_at + TurnedOffset(m, glm::vec3(offset.x, offset.y, -offset.z));
        pose.SetAngles(DirectionToAngles(-glm::vec3(m[2])));
        break;
    case CameraBody::Group: {
        // The members that have a place, raised toward their middles; twice over them, so no
        // list of points is kept.
        const glm::vec3 raise(0.0f, 0.6f * pivot_height, 0.0f);
        glm::vec3 sum(0.0f), at(0.0f);
        int count = 0;
        for (entt::entity member : group)
            if (TargetPose(scene, member, at)) {
                sum += at + raise;
                ++count;
            }
        if (count == 0) break;
        const glm::vec3 centre = sum / static_cast<float>(count);
        float radius = 0.75f;
        for (entt::entity member : group)
            if (TargetPose(scene, member, at)) radius = std::max(radius, glm::length(at + raise - centre));
        const float half = std::max(glm::radians(kSmallestHalfFov), std::min(hfov, vfov) * 0.5f);
        const float away = radius * padding / std::sin(half);
        const glm::vec3 wanted = centre - AnglesToDirection(angles.x, angles.y) * away;
        if (!warm) pose = Pose{wanted, angles.x, angles.y, 0.0f};
        else pose.position = start.position + (wanted - start.position) * DampFactor(dt, damping);
        if (aim == CameraAim::Keep) pose.SetAngles(DirectionToAngles(centre - pose.position));
        break;
    }
    }

    // The aim.
    if (aim == CameraAim::Pov) {
        pose.pitch = SafeClamp(player_pitch, min_pitch, max_pitch);
        pose.yaw = player_yaw;
        pose.roll = 0.0f;
    } else if ((aim == CameraAim::LookAt || aim == CameraAim::Composer) && has_target) {
        const float h = body == CameraBody::Orbit ? 0.0f : 0.8f * pivot_height;
        const glm::vec2 to = DirectionToAngles(look_point + glm::vec3(0.0f, h, 0.0f) + ahead - pose.position);
        const float wanted_pitch = to.x + glm::degrees(std::atan((2.0f * screen.y - 1.0f) * std::tan(vfov * 0.5f)));
        const float wanted_yaw = to.y - glm::degrees(std::atan(std::tan(hfov * 0.5f) * (2.0f * screen.x - 1.0f)));
        if (aim == CameraAim::LookAt || !warm) {
            pose.pitch = wanted_pitch;
            pose.yaw = wanted_yaw;
        } else {
            const float hdeg = glm::degrees(hfov), vdeg = glm::degrees(vfov);
            pose.yaw += ZoneDamp(std::remainder(wanted_yaw - pose.yaw, 360.0f), dead_zone.x * hdeg * 0.5f,
                                 soft_zone.x * hdeg * 0.5f, dt, damping);
            pose.pitch += ZoneDamp(wanted_pitch - pose.pitch, dead_zone.y * vdeg * 0.5f, soft_zone.y * vdeg * 0.5f, dt,
                                   damping);
        }
    }

    if (confine) pose.position = glm::clamp(pose.position, confine_min, confine_max);

    // A pose that isn't finite (numbers far out of range) never reaches the view: the last one stays.
    if (!Finite(pose.position) || !std::isfinite(pose.pitch) || !std::isfinite(pose.yaw) ||
        !std::isfinite(pose.roll) || !std::isfinite(view_fov))
        return;
    cur_position = pose.position;
    cur_pitch = std::clamp(pose.pitch, -kStoredPitchLimit, kStoredPitchLimit);
    cur_yaw = pose.yaw;
    cur_roll = pose.roll;
    cur_fov = view_fov;
    warm = true;
}

} // namespace kx
