// Where one virtual camera stands and looks this frame: its body places it, its aim turns it,
// then it is confined and stored as its run-time pose.
#include "gameplay/VirtualCamera.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Cameras.h"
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
    glm::vec3 position{0.0f};
    float pitch = 0.0f, yaw = 0.0f, roll = 0.0f;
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

namespace {

// What one evaluation reads besides the camera's own settings: the frame's inputs, the targets
// (without a look-at target the aim looks at the follow target), the look-ahead, the field of view
// and the pose it starts from.
struct CameraFrame {
    CameraFrame(const Scene& scene, const PhysicsWorld* physics, const Camera& main, float dt, float aspect,
                float player_yaw, float player_pitch)
        : scene(scene), physics(physics), main(main), dt(dt), aspect(aspect), player_yaw(player_yaw),
          player_pitch(player_pitch) {}
    const Scene& scene;
    const PhysicsWorld* physics;
    const Camera& main;
    float dt, aspect, player_yaw, player_pitch;
    glm::vec3 follow_at{0.0f}, look_point{0.0f};
    glm::mat4 follow_world{1.0f};
    bool has_follow = false, has_target = false;
    glm::vec3 ahead{0.0f};
    float view_fov = 0.0f;         // degrees
    float vfov = 0.0f, hfov = 0.0f;  // radians
    Pose start;
};

void FindTargets(const VirtualCamera& cam, CameraFrame& f) {
    f.has_follow = TargetPose(f.scene, cam.follow, f.follow_at, &f.follow_world);
    const bool has_look = TargetPose(f.scene, cam.look_at, f.look_point);
    if (!has_look) f.look_point = f.follow_at;
    f.has_target = f.has_follow || has_look;
}

// The target's smoothed velocity (a jump faster than a teleport speed is no speed) and the
// look-ahead it gives.
void TrackTarget(VirtualCamera& cam, CameraFrame& f) {
    if (f.has_follow) {
        if (cam.warm && f.dt > 1e-4f) {
            glm::vec3 v = (f.follow_at - cam.last_target) / f.dt;
            if (!(glm::length(v) <= kTeleportSpeed)) v = glm::vec3(0.0f);
            cam.target_velocity += (v - cam.target_velocity) * DampFactor(f.dt, cam.look_ahead_smoothing);
        }
        cam.last_target = f.follow_at;
    }
    f.ahead = cam.target_velocity * cam.look_ahead;
}

// The field of view, wider at speed.
void FieldOfView(const VirtualCamera& cam, CameraFrame& f) {
    f.view_fov = cam.fov > 0.0f ? cam.fov : f.main.VerticalFov();
    if (cam.speed_fov != 0.0f && cam.speed_fov_from < cam.speed_fov_to) {
        const float s = std::clamp((glm::length(cam.target_velocity) - cam.speed_fov_from) /
                                       (cam.speed_fov_to - cam.speed_fov_from),
                                   0.0f, 1.0f);
        f.view_fov += (3.0f - 2.0f * s) * s * s * cam.speed_fov;
    }
    f.vfov = glm::radians(f.view_fov);
    f.hfov = 2.0f * std::atan(f.aspect * std::tan(f.vfov * 0.5f));
}

void PlaceFixed(const VirtualCamera& cam, Pose& pose) {
    pose.position = cam.position;
    if (cam.aim == CameraAim::Keep || !cam.warm) pose = Pose{cam.position, cam.angles.x, cam.angles.y, cam.angles.z};
}

void PlaceOrbit(VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    if (!f.has_follow) return;
    const float pitch = SafeClamp(f.player_pitch, cam.min_pitch, cam.max_pitch), yaw = f.player_yaw;
    const glm::vec3 pivot = f.follow_at + glm::vec3(0.0f, cam.pivot_height, 0.0f);
    const float yaw_r = glm::radians(yaw);
    const glm::vec3 boom = cam.shoulder * glm::vec3(-std::sin(yaw_r), 0.0f, std::cos(yaw_r)) -
                           cam.distance * AnglesToDirection(pitch, yaw);
    float length = glm::length(boom);
    const glm::vec3 u = boom / std::max(1e-4f, length);
    if (cam.collide && f.physics)
        if (const std::optional<RayHit> hit = f.physics->RayCast(pivot, u, length + cam.collision_radius, cam.follow))
            length = std::max(kNearestOrbit, hit->distance - cam.collision_radius);
    // In at once, back out at a walking pace.
    if (cam.cur_distance >= 0.0f && cam.cur_distance <= length)
        length = std::min(cam.cur_distance + kOrbitBackOut * f.dt, length);
    cam.cur_distance = length;
    pose = Pose{pivot + length * u, pitch, yaw, 0.0f};
}

// How far a warm framing body follows this frame: not at all while the target shows inside the
// dead zone of the camera's current view, at once outside the soft zone, damped between.
float FramingFollow(const VirtualCamera& cam, const CameraFrame& f, const glm::vec3& base) {
    Camera view = f.main;
    view.fixed_view = false;
    view.orthographic = false;
    view.position = f.start.position;
    view.pitch = f.start.pitch;
    view.yaw = f.start.yaw;
    view.roll = f.start.roll;
    view.fov = f.view_fov;
    view.fov_extra = 0.0f;
    const glm::vec4 clip = view.ProjectionMatrix(f.aspect) * view.ViewMatrix() * glm::vec4(base, 1.0f);
    if (!(clip.w > 0.0f)) return 1.0f;
    const float dx = std::fabs(0.5f + 0.5f * clip.x / clip.w - cam.screen.x);
    const float dy = std::fabs(0.5f - 0.5f * clip.y / clip.w - cam.screen.y);
    if (dx <= cam.dead_zone.x * 0.5f && dy <= cam.dead_zone.y * 0.5f) return 0.0f;
    if (dx > cam.soft_zone.x * 0.5f || dy > cam.soft_zone.y * 0.5f) return 1.0f;
    return DampFactor(f.dt, cam.damping);
}

void PlaceFraming(const VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    if (!f.has_follow) return;
    const glm::vec3 base = f.follow_at + f.ahead;
    glm::vec3 o(cam.offset.x, cam.offset.y, -cam.offset.z);
    if (cam.offset_local) o = TurnedOffset(f.follow_world, o);
    const glm::vec3 wanted = base + o;
    if (cam.aim == CameraAim::Keep) pose.SetAngles(DirectionToAngles(base - wanted));
    if (!cam.warm) {
        pose.position = wanted;
        return;
    }
    pose.position = f.start.position + (wanted - f.start.position) * FramingFollow(cam, f, base);
}

// The dolly's place along its path: driven at its speed, or toward the point nearest the target.
void MoveAlongPath(VirtualCamera& cam, const CameraFrame& f) {
    if (!cam.auto_dolly || !f.has_follow) {
        cam.path_position += f.dt * cam.path_speed;
        cam.path_position = cam.loop ? Wrap01(cam.path_position) : std::clamp(cam.path_position, 0.0f, 1.0f);
    } else {
        const float t = NearestOnPath(cam.path, cam.loop, f.follow_at);
        if (!cam.warm) {
            cam.path_position = t;
        } else {
            float delta = t - cam.path_position;
            if (cam.loop) delta -= std::round(delta);   // the short way across the seam
            cam.path_position += delta * DampFactor(f.dt, cam.damping);
            if (cam.loop) cam.path_position = Wrap01(cam.path_position);
        }
    }
    if (!std::isfinite(cam.path_position)) cam.path_position = 0.0f;
}

void PlaceDolly(VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    if (cam.path.empty()) {
        pose.position = cam.position;
        return;
    }
    MoveAlongPath(cam, f);
    pose.position = PathPoint(cam.path, cam.path_position, cam.loop);
    if (cam.aim == CameraAim::Keep) pose = Pose{pose.position, cam.angles.x, cam.angles.y, cam.angles.z};
}

void PlaceFirstPerson(const VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    if (!f.has_follow) return;
    pose.position = f.follow_at + TurnedOffset(f.follow_world, glm::vec3(cam.offset.x, cam.offset.y, -cam.offset.z));
    pose.SetAngles(DirectionToAngles(-glm::vec3(f.follow_world[2])));
}

void PlaceGroup(const VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    // The members that have a place, raised toward their middles; twice over them, so no
    // list of points is kept.
    const glm::vec3 raise(0.0f, 0.6f * cam.pivot_height, 0.0f);
    glm::vec3 sum(0.0f), at(0.0f);
    int count = 0;
    for (entt::entity member : cam.group)
        if (TargetPose(f.scene, member, at)) {
            sum += at + raise;
            ++count;
        }
    if (count == 0) return;
    const glm::vec3 centre = sum / static_cast<float>(count);
    float radius = 0.75f;
    for (entt::entity member : cam.group)
        if (TargetPose(f.scene, member, at)) radius = std::max(radius, glm::length(at + raise - centre));
    const float half = std::max(glm::radians(kSmallestHalfFov), std::min(f.hfov, f.vfov) * 0.5f);
    const float away = radius * cam.padding / std::sin(half);
    const glm::vec3 wanted = centre - AnglesToDirection(cam.angles.x, cam.angles.y) * away;
    if (!cam.warm) pose = Pose{wanted, cam.angles.x, cam.angles.y, 0.0f};
    else pose.position = f.start.position + (wanted - f.start.position) * DampFactor(f.dt, cam.damping);
    if (cam.aim == CameraAim::Keep) pose.SetAngles(DirectionToAngles(centre - pose.position));
}

// The body places the camera (and turns it where the aim keeps the body's angles).
void PlaceBody(VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    switch (cam.body) {
    case CameraBody::Fixed: PlaceFixed(cam, pose); break;
    case CameraBody::Orbit: PlaceOrbit(cam, f, pose); break;
    case CameraBody::Framing: PlaceFraming(cam, f, pose); break;
    case CameraBody::Dolly: PlaceDolly(cam, f, pose); break;
    case CameraBody::FirstPerson: PlaceFirstPerson(cam, f, pose); break;
    case CameraBody::Group: PlaceGroup(cam, f, pose); break;
    }
}

// The aim turns the camera: the player's angles, or toward the target where it sits on screen.
void Aim(const VirtualCamera& cam, const CameraFrame& f, Pose& pose) {
    if (cam.aim == CameraAim::Pov) {
        pose.pitch = SafeClamp(f.player_pitch, cam.min_pitch, cam.max_pitch);
        pose.yaw = f.player_yaw;
        pose.roll = 0.0f;
        return;
    }
    if ((cam.aim != CameraAim::LookAt && cam.aim != CameraAim::Composer) || !f.has_target) return;
    const float h = cam.body == CameraBody::Orbit ? 0.0f : 0.8f * cam.pivot_height;
    const glm::vec2 to = DirectionToAngles(f.look_point + glm::vec3(0.0f, h, 0.0f) + f.ahead - pose.position);
    const float wanted_pitch = to.x + glm::degrees(std::atan((2.0f * cam.screen.y - 1.0f) * std::tan(f.vfov * 0.5f)));
    const float wanted_yaw = to.y - glm::degrees(std::atan(std::tan(f.hfov * 0.5f) * (2.0f * cam.screen.x - 1.0f)));
    if (cam.aim == CameraAim::LookAt || !cam.warm) {
        pose.pitch = wanted_pitch;
        pose.yaw = wanted_yaw;
        return;
    }
    const float hdeg = glm::degrees(f.hfov), vdeg = glm::degrees(f.vfov);
    pose.yaw += ZoneDamp(std::remainder(wanted_yaw - pose.yaw, 360.0f), cam.dead_zone.x * hdeg * 0.5f,
                         cam.soft_zone.x * hdeg * 0.5f, f.dt, cam.damping);
    pose.pitch += ZoneDamp(wanted_pitch - pose.pitch, cam.dead_zone.y * vdeg * 0.5f, cam.soft_zone.y * vdeg * 0.5f,
                           f.dt, cam.damping);
}

} // namespace

void VirtualCamera::Evaluate(const Scene& scene, const PhysicsWorld* physics, const Camera& main, float dt,
                             float aspect, float player_yaw, float player_pitch) {
    CameraFrame f(scene, physics, main, dt, aspect, player_yaw, player_pitch);
    FindTargets(*this, f);
    TrackTarget(*this, f);
    FieldOfView(*this, f);
    // The start pose: the last one while warm, else the main camera's.
    f.start = warm ? Pose{cur_position, cur_pitch, cur_yaw, cur_roll} : Pose{main.position, main.pitch, main.yaw, 0.0f};
    Pose pose = f.start;
    PlaceBody(*this, f, pose);
    Aim(*this, f, pose);
    if (confine) pose.position = glm::clamp(pose.position, confine_min, confine_max);

    // A pose that isn't finite (numbers far out of range) never reaches the view: the last one stays.
    if (!Finite(pose.position) || !std::isfinite(pose.pitch) || !std::isfinite(pose.yaw) ||
        !std::isfinite(pose.roll) || !std::isfinite(f.view_fov))
        return;
    cur_position = pose.position;
    cur_pitch = std::clamp(pose.pitch, -kStoredPitchLimit, kStoredPitchLimit);
    cur_yaw = pose.yaw;
    cur_roll = pose.roll;
    cur_fov = f.view_fov;
    warm = true;
}

} // namespace kx
