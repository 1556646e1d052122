// The application's camera modes: which state the player is in for the camera rig, the level's
// cameras joining the rig, the hard-landing shake, the rig moving the camera (and the camera going
// back to the player's own pose before the next input), the mounted camera, the camera kick's
// recovery, the follow entity, camera.set's anchor and the entities the camera carries.
#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/Axes.h"
#include "app/CameraSteps.h"
#include "gameplay/VirtualCamera.h"
#include "physics/VehicleSetup.h"
#include "scene/Transforms.h"
#include "scene/components/Vehicles.h"

namespace kx {

namespace {

constexpr float kHardLanding = 6.0f;           // m/s of fall before a landing shakes
constexpr float kAwayFromEyes = 0.5f;          // m: the rig's view shows the body; a jump this far cuts
constexpr float kKickRecoveryRate = 10.0f;     // of what is left, a second
constexpr float kKickSettled = 0.01f;          // degrees
constexpr float kMountYawLimit = 110.0f;
constexpr float kMountPitchDown = -60.0f;
constexpr float kMountPitchUp = 50.0f;
constexpr float kMountIdleReturn = 1.0f;       // s without look input before the view comes back
constexpr float kMountReturnRate = 3.0f;
constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};

CameraModes::CameraValues ValuesOf(const Camera& c) { return {c.position, c.yaw, c.pitch, c.roll, c.fov_extra}; }

// A level camera's rig entry: its targets by name (the player follows when none is named, or the
// name is nobody's), its group's members that exist, and the entity's own name when it has none.
VirtualCamera EntryOf(const Scene& scene, entt::entity owner, const VirtualCameraSource& source, entt::entity player) {
    VirtualCamera entry = source.camera;
    const entt::entity named = source.follow_name.empty() ? entt::entity{entt::null} : scene.FindEntity(source.follow_name);
    entry.follow = named != entt::null ? named : player;
    entry.look_at = source.look_at_name.empty() ? entt::entity{entt::null} : scene.FindEntity(source.look_at_name);
    entry.group.clear();
    for (const std::string& name : source.group_names)
        if (const entt::entity member = scene.FindEntity(name); member != entt::null) entry.group.push_back(member);
    if (entry.name.empty())
        if (const NameComponent* n = scene.registry.try_get<NameComponent>(owner)) entry.name = n->name;
    return entry;
}

// Level cameras join the rig the first frame they exist (streamed or spawned ones too), once.
void RegisterLevelCameras(Application& app) {
    Registry& registry = app.scene.registry;
    for (entt::entity e : registry.view<VirtualCameraSource>()) {
        VirtualCameraSource& source = registry.get<VirtualCameraSource>(e);
        if (source.rig_id != 0) continue;
        source.rig_id = app.camera_rig.Add(EntryOf(app.scene, e, source, app.context.player_entity));
    }
}

// Something other than the rig holds the camera this frame.
bool CameraHeldElsewhere(const Application& app) {
    const GameContext& context = app.context;
    const entt::entity mount = context.camera_mount.entity;
    if (app.xr.Running() || app.options.camera_position.has_value()) return true;
    // A cinematic's cut goes through the rig, whatever else asked for the camera.
    if (app.camera_modes.cinematic_camera != 0) return false;
    return context.free_camera || context.script_camera || context.camera_override ||
           (mount != entt::null && app.scene.registry.valid(mount));
}

constexpr const char* kCinematicCamera = "cinematic";

// The cinematic's camera: a fixed pose above every other camera, cut to and away from at once.
int32_t AddCinematicCamera(CameraRig& rig) {
    VirtualCamera camera;
    camera.name = kCinematicCamera;
    camera.priority = std::numeric_limits<int32_t>::max();
    camera.body = CameraBody::Fixed;
    camera.aim = CameraAim::Keep;
    camera.collide = false;
    CameraBlend cut;
    cut.style = "cut";
    cut.time = 0.0f;
    rig.blend_map[{"*", kCinematicCamera}] = cut;
    rig.blend_map[{kCinematicCamera, "*"}] = cut;
    return rig.Add(camera);
}

// One value back from what the rig wrote to what it was before: exactly, while the camera still
// holds what the rig wrote; else by the rig's change, so whatever moved it since stays.
float PutBack(float now, float before, float after) { return now == after ? before : now + (before - after); }

} // namespace

const char* PlayerCameraState(bool in_vehicle, bool horse, bool aiming, bool flying) {
    if (in_vehicle) return horse ? "riding" : "driving";
    if (aiming) return "aiming";
    return flying ? "flying" : "on_foot";
}

bool TrackLandingShake(CameraRig& rig, float& fall_speed, bool grounded, float down_speed) {
    if (rig.entries.empty()) return false;
    if (!grounded) {
        if (std::isfinite(down_speed)) fall_speed = std::max(fall_speed, down_speed);
        return false;
    }
    const bool hard = fall_speed > kHardLanding;
    if (hard) {
        CameraImpulse impulse;
        impulse.strength = std::min(1.2f, (fall_speed - kHardLanding) * 0.125f + 0.2f);
        impulse.radius = 20.0f;
        impulse.duration = 0.35f;
        rig.impulses.push_back(impulse);
    }
    fall_speed = 0.0f;
    return hard;
}

entt::entity CameraModes::DrivenVehicle() const {
    const entt::entity seat = app.context.player_seat;
    if (seat == entt::null || !app.physics.IsPlayerCollisionOff() || !app.scene.registry.valid(seat)) return entt::null;
    return app.scene.registry.all_of<Vehicle>(seat) ? seat : entt::entity{entt::null};
}

bool CameraModes::UpdateCamera(float dt) {
    RegisterLevelCameras(app);

    const entt::entity vehicle = DrivenVehicle();
    const Vehicle* v = vehicle != entt::null ? app.scene.registry.try_get<Vehicle>(vehicle) : nullptr;
    app.camera_rig.app_state.assign(PlayerCameraState(v != nullptr, v && v->kind == VehicleKind::Horse,
                                                  app.context.player_options.aiming, app.player.free_fly || app.player.in_flight));

    const bool grounded = app.physics.IsPlayerOnGround() || app.physics.IsPlayerCollisionOff();
    TrackLandingShake(app.camera_rig, fall_speed, grounded, -app.physics.GetPlayerVelocity().y);

    // The cut flag stays as the frame has it (camera.cut, a switch); drawing clears it.
    const auto [width, height] = app.window.FramebufferSize();
    const float aspect = static_cast<float>(width) / static_cast<float>(std::max(1, height));

    const CameraValues before = ValuesOf(app.camera);
    if (!app.camera_rig.Update(app.scene, &app.physics, app.camera, dt, aspect, CameraHeldElsewhere(app), app.camera.yaw, app.camera.pitch,
                           app.accessibility.shake_scale)) {
        away = false;
        return false;
    }
    correction_pending = true;
    this->before = before;
    after = ValuesOf(app.camera);
    // A view that jumps from the one drawn last frame drops the renderer's history; a view far
    // from the eyes shows the player's body.
    if (app.run.previous_view_valid && glm::length(app.camera.position - app.run.previous_view_position) > kAwayFromEyes)
        app.camera.cut = true;
    away = glm::length(app.camera.position - before.position) > kAwayFromEyes;
    return away;
}

void CameraModes::ApplyCinematicCamera() {
    int32_t& id = cinematic_camera;
    CinematicCamera& pose = app.cinematics.camera;
    const bool posed = app.cinematics.playing >= 0 && app.cinematics.ApplyCamera(app.scene);
    if (pose.snap) app.camera.cut = true;
    pose.snap = false;
    if (!posed) {
        if (id != 0) app.camera_rig.Remove(id);
        id = 0;
        return;
    }
    if (id == 0 || !app.camera_rig.FindById(id)) id = AddCinematicCamera(app.camera_rig);
    VirtualCamera* entry = app.camera_rig.FindById(id);
    entry->position = pose.position;
    entry->angles = glm::vec3(pose.pitch, pose.yaw, pose.roll);
    const CinematicCut* cut = app.cinematics.CurrentCut();
    entry->fov = cut && cut->fov > 0.0f ? pose.fov + pose.fov_offset : 0.0f;
}

void CameraModes::ApplyCameraCorrection() {
    CameraModes& m = *this;
    if (!m.correction_pending) return;
    m.correction_pending = false;
    for (int i = 0; i < 3; ++i) app.camera.position[i] = PutBack(app.camera.position[i], m.before.position[i], m.after.position[i]);
    app.camera.yaw = PutBack(app.camera.yaw, m.before.yaw, m.after.yaw);
    app.camera.pitch = std::clamp(PutBack(app.camera.pitch, m.before.pitch, m.after.pitch), -89.0f, 89.0f);
    app.camera.roll = PutBack(app.camera.roll, m.before.roll, m.after.roll);
    app.camera.fov_extra = PutBack(app.camera.fov_extra, m.before.fov_extra, m.after.fov_extra);
}

void CameraModes::UpdateMountedCamera(float gdt) {
    CameraModes& m = *this;
    CameraMount& mount = app.context.camera_mount;
    const Registry& registry = app.scene.registry;
    // A mount whose entity is gone is dropped (the script still holds the camera where it was).
    if (mount.entity != entt::null && !registry.valid(mount.entity)) mount.entity = entt::null;
    const WorldTransform* world =
        mount.entity != entt::null && registry.valid(mount.entity) ? registry.try_get<WorldTransform>(mount.entity) : nullptr;
    if (!world) {
        m.mount = entt::null;
        return;
    }
    if (mount.entity != m.mount) {
        m.mount = mount.entity;
        m.mount_yaw = m.mount_pitch = m.mount_idle = 0.0f;
    }
    glm::vec2 look(0.0f);
    if (mount.look && !app.context.script_menu_open) look = app.input.Look(gdt);
    if (!std::isfinite(look.x) || !std::isfinite(look.y)) look = glm::vec2(0.0f);

    const glm::quat turn = MatrixRotation(world->world);
    const glm::vec3 at(world->world[3]);
    if (mount.start_from_view) {
        mount.start_from_view = false;
        const glm::vec3 d = glm::inverse(turn) * app.camera.Forward();
        m.mount_yaw = glm::degrees(std::atan2(d.x, -d.z));
        m.mount_pitch = glm::degrees(std::asin(std::clamp(d.y, -1.0f, 1.0f))) - mount.pitch;
        m.mount_idle = 0.0f;
    }
    m.mount_yaw = std::clamp(m.mount_yaw + look.x, -kMountYawLimit, kMountYawLimit);
    m.mount_pitch = std::clamp(m.mount_pitch - look.y, kMountPitchDown, kMountPitchUp);
    m.mount_idle = glm::length(look) > 0.01f ? 0.0f : m.mount_idle + gdt;
    if (m.mount_idle > kMountIdleReturn || !mount.look) {
        const float keep = std::max(0.0f, 1.0f - kMountReturnRate * gdt);
        m.mount_yaw *= keep;
        m.mount_pitch *= keep;
    }

    const glm::quat view = turn * glm::angleAxis(glm::radians(-m.mount_yaw), kUp) *
                           glm::angleAxis(glm::radians(m.mount_pitch + mount.pitch), glm::vec3(1.0f, 0.0f, 0.0f));
    glm::vec3 position = at + turn * ZUpToYUp(mount.offset);
    if (mount.shake > 0.0f) {
        const float t = app.context.game_time;
        const float scale = std::clamp(app.accessibility.shake_scale, 0.0f, 1.0f);
        position += turn * glm::vec3(0.5f * std::sin(43.7f * t), 0.6f * std::sin(37.0f * t) + 0.4f * std::sin(59.3f * t), 0.0f) *
                    (mount.shake * scale);
    }
    const glm::vec3 forward = view * glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec2 angles = DirectionToAngles(forward);
    // The mount's roll about the view axis: from the level up of a camera looking this way to the
    // mount's up.
    glm::vec3 right = glm::cross(forward, kUp);
    right = glm::dot(right, right) > 1e-12f ? glm::normalize(right) : glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 level_up = glm::cross(right, forward), mount_up = view * kUp;
    const float roll = glm::degrees(std::atan2(glm::dot(glm::cross(level_up, mount_up), forward), glm::dot(level_up, mount_up)));
    if (!std::isfinite(position.x + position.y + position.z + angles.x + angles.y + roll)) return;
    app.camera.position = position;
    app.camera.pitch = angles.x;
    app.camera.yaw = angles.y;
    app.camera.roll = roll * mount.lean;
    app.camera.fov_extra = mount.fov;
}

void RecoverCameraKick(Application& app, float dt) {
    GameContext& context = app.context;
    if (!(std::hypot(context.kick_pitch_total, context.kick_yaw_total) > 0.0f)) return;
    const float k = std::min(kKickRecoveryRate * std::max(0.0f, dt), 1.0f);
    const float pitch = k * context.kick_pitch_total, yaw = k * context.kick_yaw_total;
    app.camera.pitch -= pitch;
    app.camera.yaw -= yaw;
    context.kick_pitch_total -= pitch;
    context.kick_yaw_total -= yaw;
    if (std::hypot(context.kick_pitch_total, context.kick_yaw_total) < kKickSettled)
        context.kick_pitch_total = context.kick_yaw_total = 0.0f;
}

namespace {

// The camera moves by how far `entity` went since `then`; the request is then gone.
void MoveCameraWith(Application& app, entt::entity& entity, const glm::vec3& then) {
    if (entity == entt::null) return;
    glm::vec3 now(0.0f);
    if (TargetPose(app.scene, entity, now)) app.camera.position += now - then;
    entity = entt::null;
}

} // namespace

void FollowCameraEntity(Application& app) {
    MoveCameraWith(app, app.context.camera_follow, app.context.camera_follow_position);
}

void PlaceCameraAttachments(Application& app) {
    std::vector<CameraAttachment>& list = app.context.camera_attachments;
    if (list.empty()) return;
    Scene& scene = app.scene;
    std::erase_if(list, [&](const CameraAttachment& a) { return !scene.registry.valid(a.entity); });
    const glm::mat4 camera_world = glm::inverse(app.camera.ViewMatrix());
    for (const CameraAttachment& a : list)
        scene.SetWorldMatrix(a.entity, camera_world * glm::translate(glm::mat4(1.0f), a.offset) * glm::mat4_cast(a.rotation));
}

void ApplyCameraAnchor(Application& app) {
    MoveCameraWith(app, app.context.camera_anchor, app.context.camera_anchor_position);
}

} // namespace kx
