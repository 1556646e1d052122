// The player's body after the physics step: which way it faces, where it stands, what of it the
// camera must not see, and the locomotion clip it plays.
#include <algorithm>
#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "render_data/Material.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr float kTurnRate = 12.0f;              // of the remaining turn a second (min 1 a frame)
constexpr float kFacesMovementFrom = 0.5f;      // m/s
constexpr float kReferenceEyes = PlayerAvatar::kStandingEyeHeight;
constexpr float kSetBack = 0.22f;               // m behind the eyes in first person ...
constexpr float kSetBackAiming = 0.17f;         // ... less this much at full aim
constexpr float kVrCutout = 1000000.0f;         // the whole body
constexpr float kDoubleSidedBelow = 100000.0f;
constexpr float kHiddenNeck = 0.001f;
constexpr float kHideNeckAiming = 0.25f;
constexpr float kAirborneAfter = 0.12f;         // s off the ground
constexpr float kRising = 1.5f;                 // m/s up
constexpr float kBackwardsFrom = 0.4f;          // m/s, against the facing by 0.35 of the speed
constexpr float kBackwardsShare = 0.35f;
constexpr float kJumpFade = 0.12f;
constexpr float kFade = 0.2f;
constexpr float kMatcherFade = 0.15f;

// The neck's scale at 0.001 while the head must go, and its own scale back exactly once.
void HideNeck(Scene& scene, PlayerPlay::PlayerBody& b, bool hide) {
    Transform* neck = scene.registry.try_get<Transform>(b.neck);
    if (!neck) return;
    if (hide != b.head_hidden) {
        if (hide) b.neck_scale = neck->scale;
        else neck->scale = b.neck_scale;
        b.head_hidden = hide;
    }
    if (hide) neck->scale = glm::vec3(kHiddenNeck);
}

// The camera cut-out of the body's own materials (double-sided while cut near the camera), and
// none on what its hands hold.
void CutBody(Scene& scene, const PlayerPlay::PlayerBody& b, float cutout) {
    for (size_t i = 0; i < b.materials.size(); ++i) {
        Material& m = *b.materials[i];
        m.camera_cutout = cutout;
        m.double_sided = b.material_double_sided[i] || (cutout > 0.0f && cutout < kDoubleSidedBelow);
    }
    if (cutout <= 0.0f) return;
    const entt::entity hands[2] = {b.arms[0][2], b.arms[1][2]};
    for (entt::entity e : b.meshes) {
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent || (parent->parent != hands[0] && parent->parent != hands[1]) || parent->parent == entt::null)
            continue;
        if (MeshRenderer* r = scene.registry.try_get<MeshRenderer>(e))
            for (MeshPart& part : r->parts)
                if (part.material) part.material->camera_cutout = 0.0f;
    }
}

bool IsOneOf(const std::string* clip, const std::string& a, const std::string& b, const std::string& c) {
    return clip == &a || clip == &b || clip == &c || *clip == a || *clip == b || *clip == c;
}

using PlayerBody = PlayerPlay::PlayerBody;

// How the camera sees the body this frame.
struct BodyView {
    bool vr_view = false;            // a headset's view, or fake VR's
    bool first_person_body = false;  // the player's own eyes hold the view
    bool show = false;               // the body may show
    bool vr_seated = false;          // a rigged body seated in a driven vehicle in VR
    entt::entity vehicle = entt::null;
    float aim = 0.0f;
};

// A rig camera that held the view away from the eyes last frame shows the body whole; a
// headset's view (or fake VR's) shows it only seated.
BodyView ViewOfBody(Application& app, const PlayerBody& b) {
    BodyView view;
    view.vr_view = app.xr_play.IsVrView();
    const bool script_camera = app.context.script_camera;
    const bool virtual_camera_holds = app.camera_modes.away;
    view.vehicle = app.camera_modes.DrivenVehicle();
    view.aim = app.context.aim_amount;
    view.first_person_body = !app.player.third_person && !script_camera && !virtual_camera_holds;
    view.show = app.context.show_player_body && !app.player.free_fly &&
                (b.rigged || (app.player.third_person && !script_camera && !view.vr_view));
    view.vr_seated =
        view.vr_view && app.context.player_options.vr_seated_body && b.rigged && view.vehicle != entt::null;
    return view;
}

// Facing: after the camera, or the movement in third person; the short way round.
void TurnBody(Application& app, PlayerBody& b, const glm::vec3& ground_velocity, float speed, float dt) {
    float target = app.camera.yaw;
    if (app.player.third_person && app.player.facing_move && speed > kFacesMovementFrom &&
        app.physics.held_entity == entt::null && !app.context.player_options.aiming)
        target = glm::degrees(std::atan2(ground_velocity.z, ground_velocity.x));
    const float turn = std::remainder(target - b.facing_yaw, 360.0f);
    if (std::isfinite(turn)) b.facing_yaw += std::min(1.0f, kTurnRate * dt) * turn;
}

// On foot, and in a vehicle too until seated bodies exist: the body under the player, set back
// behind the eyes in first person.
void PlaceBody(Application& app, const PlayerBody& b, const BodyView& view) {
    const float set_back = view.first_person_body
                               ? (kSetBack - kSetBackAiming * view.aim) * app.player.eye_height / kReferenceEyes
                               : 0.0f;
    if (Transform* t = app.scene.registry.try_get<Transform>(b.avatar)) {
        t->position = glm::vec3(0.0f, 0.0f, set_back);
        t->rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
}

// What the camera must not see of the body: all of it in a headset unless seated, near the eyes
// in first person, the head while driving or aiming; the items the VR hands carry stay whole.
void CutForCamera(Application& app, PlayerBody& b, const BodyView& view) {
    const bool close = view.first_person_body;
    const float cutout = view.vr_view && !view.vr_seated ? kVrCutout
                         : close ? app.player.eye_height / kReferenceEyes * app.context.movement.body_cutout
                                 : 0.0f;
    HideNeck(app.scene, b,
             close && (view.vehicle != entt::null || view.aim > kHideNeckAiming) && app.scene.registry.valid(b.neck));
    CutBody(app.scene, b, cutout);
    for (const std::shared_ptr<Material>& m : app.xr_play.vr_carried_materials)
        if (m) m->camera_cutout = 0.0f;
}

// The time off the ground; airborne after a moment of it or while rising fast.
bool UpdateAirborne(Application& app, PlayerBody& b, float rise, float dt) {
    b.airborne_time = app.physics.IsPlayerOnGround() || app.player.in_flight ? 0.0f : b.airborne_time + dt;
    return b.airborne_time > kAirborneAfter || rise > kRising;
}

// Idle in a vehicle, the flight clip in flight, else the locomotion pick, else what plays.
const std::string* ChooseBodyClip(Application& app, const PlayerBody& b, const LocomotionPick& pick,
                                  entt::entity vehicle) {
    const BodyClips& clips = b.clips;
    if (vehicle != entt::null) return &clips.idle;
    if (app.player.in_flight && !clips.fly.empty()) return &clips.fly;
    if (!pick.clip->empty()) return pick.clip;
    if (b.playing && !b.playing->empty()) return b.playing;
    return &clips.idle;
}

// The avatar's matcher while motion matching is on (made with the context's clips), none
// while it is off.
MotionMatcher* SyncMotionMatcher(Application& app, entt::entity avatar) {
    Registry& registry = app.scene.registry;
    const bool has_matcher = registry.all_of<MotionMatcher>(avatar);
    if (app.context.motion_match && !has_matcher) {
        MotionMatcher matcher;
        for (const MotionMatchClip& c : app.context.motion_clips) matcher.clips.push_back({c.name, c.speed, true});
        registry.emplace<MotionMatcher>(avatar, std::move(matcher));
    } else if (!app.context.motion_match && has_matcher) {
        registry.remove<MotionMatcher>(avatar);
    }
    return registry.try_get<MotionMatcher>(avatar);
}

// Motion matching drives the body once its matcher has built its database, on foot, for the
// idle, walk and run clips; the matcher waits otherwise.
bool MatcherDrives(MotionMatcher* matcher, const std::string* clip, const BodyClips& clips, entt::entity vehicle) {
    const bool matched =
        matcher && matcher->built && vehicle == entt::null && IsOneOf(clip, clips.idle, clips.walk, clips.run);
    if (matcher) matcher->suspended = !matched;
    return matched;
}

// The clips the body played fade out for the matcher's.
void HandOverToMatcher(Application& app, PlayerBody& b, const MotionMatcher& matcher) {
    if (b.playing) app.scene.StopAnimation(*b.playing, kMatcherFade, b.avatar);
    for (const MotionClipRequest& c : matcher.clips) app.scene.StopAnimation(c.name, kMatcherFade, b.avatar);
    b.playing = nullptr;
}

// The pick's rate (1 in a vehicle), backwards while moving against the facing on foot, but for
// the jump, idle and flight clips.
float BodyClipRate(const PlayerBody& b, const std::string* clip, float pick_rate, const glm::vec3& ground_velocity,
                   float speed, entt::entity vehicle) {
    const float rate = vehicle != entt::null ? 1.0f : pick_rate;
    const bool backwards = speed > kBackwardsFrom && [&] {
        const float yaw = glm::radians(b.facing_yaw);
        return glm::dot(ground_velocity, glm::vec3(std::cos(yaw), 0.0f, std::sin(yaw))) < -kBackwardsShare * speed;
    }();
    const BodyClips& clips = b.clips;
    if (backwards && vehicle == entt::null && !IsOneOf(clip, clips.jump, clips.idle, clips.fly)) return -rate;
    return rate;
}

// A new clip fades in looping (quicker to and from the jump); the clip playing takes the new rate.
void PlayBodyClip(Application& app, PlayerBody& b, const std::string* clip, float rate) {
    if (!b.playing || *b.playing != *clip) {
        const bool jump = *clip == b.clips.jump || (b.playing && *b.playing == b.clips.jump);
        AnimationOptions play;
        play.loop = true;
        play.speed = rate;
        play.fade = jump ? kJumpFade : kFade;
        app.scene.PlayAnimation(*clip, play, b.avatar);
    } else if (rate != b.playing_rate) {
        app.scene.SetAnimationSpeed(*clip, rate, b.avatar);
    }
    b.playing = clip;
    b.playing_rate = rate;
    app.context.player_animation.rate = rate;
}

void ReportBodyClip(PlayerAnimationReport& report, const BodyClips& clips, bool matched, const std::string& clip) {
    if (matched) report.clip.assign("(motion matched)");
    else report.clip.assign(clip);
    report.walk_speed = clips.walk_speed;
    report.run_speed = clips.run_speed;
    report.sprint_speed = clips.sprint.empty() ? 0.0f : clips.sprint_speed;
}

void ShowBodyMeshes(Registry& registry, const PlayerBody& b, bool show) {
    for (entt::entity e : b.meshes)
        if (MeshRenderer* r = registry.try_get<MeshRenderer>(e)) r->visible = show && !r->keep_hidden;
}

} // namespace

void PlayerPlay::UpdatePlayerMotion(float dt) {
    PlayerBody& b = player_body;
    if (!app.scene.registry.valid(b.avatar)) {
        b.facing_yaw = app.camera.yaw;
        b.visible = false;
        return;
    }
    const BodyView view = ViewOfBody(app, b);
    b.visible = view.show && (!view.vr_view || view.vr_seated);

    const glm::vec3 velocity = app.physics.GetPlayerVelocity();
    const glm::vec3 ground_velocity(velocity.x, 0.0f, velocity.z);
    const float speed = glm::length(ground_velocity);
    TurnBody(app, b, ground_velocity, speed, dt);
    if (b.rigged) {
        PlaceBody(app, b, view);
        CutForCamera(app, b, view);
    }
    const bool airborne = UpdateAirborne(app, b, velocity.y, dt);

    const BodyClips& clips = b.clips;
    const LocomotionPick pick =
        PickLocomotion(speed, airborne, clips, app.player.crouched, app.player.walk_speed, app.player.sprint_speed);
    const std::string* clip = ChooseBodyClip(app, b, pick, view.vehicle);
    MotionMatcher* matcher = SyncMotionMatcher(app, b.avatar);
    const bool matched = MatcherDrives(matcher, clip, clips, view.vehicle);
    if (matched)
        HandOverToMatcher(app, b, *matcher);
    else if (!clip->empty())
        PlayBodyClip(app, b, clip, BodyClipRate(b, clip, pick.rate, ground_velocity, speed, view.vehicle));
    ReportBodyClip(app.context.player_animation, clips, matched, *clip);
    ShowBodyMeshes(app.scene.registry, b, view.show);
}

} // namespace kx
