// The VR frame's input side: XrPlay::UpdateVrInput, UpdateVrBody's first half and UpdateVrMenuPanel
// for 100,000 frames with the session focused (the stand-in's state set by hand, no runtime
// call), against hand-written code reading the same Xr records into the same fields: the input
// map's controller record and held actions, the snap turn, the aim smoothing, the play space on
// the player's feet, the camera and the head and hand records, the menu panel's placement, both
// pointer rays and the interface's input, with the engine's guards against the runtime's
// numbers (a non-finite pose is untracked, a non-finite trigger reads 0), the eye height
// watched and the panel checked for straying every frame as the engine does. The hand-written
// side reads the clock once a frame; the engine's input step and body step each read it.
// Of UpdateVrBody the first half runs (XrPlay::PlaceVrRig and UpdateVrHandRecords); the
// hands' models, snaps, carried items and aim dots come after it.
//   bench/ratios.py build-bench/bench/bench_VrRecordsBench quillmoor byhand --repetitions 3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/FrameTiming.h"
#include "render_data/RenderFlags.h"
#include "ui/Interface.h"
#include "xr/XrState.h"

namespace {

constexpr int kFrames = 100000;
constexpr float kEyeHeight = 1.65f;
constexpr float kRoomEyes = 1.70f;

void SetPose(kx::Xr::Pose& pose, const glm::vec3& p, const glm::quat& q) {
    pose.position[0] = p.x, pose.position[1] = p.y, pose.position[2] = p.z;
    pose.orientation[0] = q.x, pose.orientation[1] = q.y, pose.orientation[2] = q.z, pose.orientation[3] = q.w;
    pose.valid = true;
}

// The controllers of frame i: the right trigger pulled every other frame, the turn stick pushed
// right for 8 frames in every 64, the left stick forward.
void FeedFrame(kx::Xr::Impl& s, int i) {
    s.hands[1].trigger = (i & 1) ? 0.8f : 0.2f;
    s.hands[0].trigger = (i & 2) ? 0.7f : 0.0f;
    s.hands[1].stick[0] = (i & 63) < 8 ? 0.9f : 0.0f;
    s.hands[0].stick[1] = 0.6f;
    s.hands[1].primary = (i & 4) != 0;
}

// A level with a player standing at the origin, the session focused and room-scale, the eye
// height calibrated, the head and both controllers tracked, the interface's cursor shown on the
// panel.
struct RecordsLevel {
    std::unique_ptr<kx::Application> app;

    RecordsLevel() {
        kx::GlRendererActive = false;
        app = std::make_unique<kx::Application>();
        kx::Application& a = *app;
        a.scene.environment.player = true;
        a.context.player_entity = a.scene.CreateEntity("Player", kx::Transform{});
        a.scene.UpdateWorldTransforms();
        a.physics.BuildLevel(a.scene);
        a.physics.CreatePlayer(glm::vec3(0.0f), a.context.player_entity);
        a.player.eye_height = kEyeHeight;
        a.context.ui_cursor = true;
        a.xr_play.vr_panel.shown = true;  // the interface draws on the panel
        a.xr_play.vr_hands_loaded = true;  // the level's hands: the gloves, none loaded
        a.xr_play.vr_calibrated = true;
        a.xr_play.vr_calibration_start = 0.0;
        a.xr_play.vr_rig.smoothed_height = a.xr_play.vr_rig.calibrated_height = a.xr_play.vr_rig.logged_height = kRoomEyes;
        a.xr_play.vr_rig.offset = kEyeHeight - kRoomEyes;
        kx::Xr::Impl& s = a.xr.State();
        s.running = true;
        s.session_state = XR_SESSION_STATE_FOCUSED;
        s.room_scale = true;
        const glm::quat turned = glm::angleAxis(glm::radians(10.0f), glm::vec3(0.0f, 1.0f, 0.0f));
        SetPose(s.head, {0.1f, kRoomEyes, 0.05f}, turned);
        const glm::quat down = glm::angleAxis(glm::radians(-10.0f), glm::vec3(1.0f, 0.0f, 0.0f));
        const glm::quat up = glm::angleAxis(glm::radians(8.0f), glm::vec3(1.0f, 0.0f, 0.0f));
        for (int hand = 0; hand < 2; ++hand) {
            const float side = hand == 0 ? -0.25f : 0.25f;
            SetPose(s.hands[hand].grip, {side, 1.2f, -0.3f}, down);
            SetPose(s.hands[hand].aim, {side, 1.25f, -0.35f}, up);  // at the panel
        }
    }
    ~RecordsLevel() { app->xr.State().running = false; }
};

// UpdateVrBody's first half: the rig, the camera, the head and the hand records.
void EngineFrame(kx::Application& app) {
    app.xr_play.UpdateVrInput();
    float lift = 0.0f;
    if (app.xr_play.PlaceVrRig(lift)) app.xr_play.UpdateVrHandRecords(lift);
    app.xr_play.UpdateVrMenuPanel();
}

// ---- the same records by hand

constexpr float kTwoPi = 6.28318530718f;

glm::vec3 At(const kx::Xr::Pose& p) { return {p.position[0], p.position[1], p.position[2]}; }
glm::quat Turn(const kx::Xr::Pose& p) { return {p.orientation[3], p.orientation[0], p.orientation[1], p.orientation[2]}; }

// The runtime's numbers are outside input: the same guards as the engine's.
bool Finite(const kx::Xr::Pose& p) {
    for (float v : p.position)
        if (!std::isfinite(v)) return false;
    for (float v : p.orientation)
        if (!std::isfinite(v)) return false;
    return true;
}
bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
float FiniteOr0(float v) { return std::isfinite(v) ? v : 0.0f; }

glm::quat Slerp(const glm::quat& from, glm::quat to, float a) {
    if (glm::dot(from, to) < 0.0f) to = -to;
    const glm::quat q = glm::dot(from, to) > 0.9999999f ? glm::normalize(glm::lerp(from, to, a)) : glm::slerp(from, to, a);
    return glm::normalize(q);
}

bool PanelHit(const glm::vec3& o, const glm::vec3& d, const glm::vec3& c, const glm::quat& r, glm::vec2& hit) {
    if (!Finite(o) || !Finite(d)) return false;
    const glm::vec3 n = r * glm::vec3(0.0f, 0.0f, 1.0f);
    const float dn = glm::dot(d, n);
    if (std::fabs(dn) < 0.0001f) return false;
    const float t = glm::dot(c - o, n) / dn;
    if (!(t > 0.0f)) return false;
    const glm::vec3 local = glm::conjugate(r) * (o + d * t - c);
    const float u = local.x / 1.2f + 0.5f, v = 0.5f - local.y / 0.675f;
    if (u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) return false;
    hit = {u * 1280.0f, v * 720.0f};
    return true;
}

void HandFrame(kx::Application& app) {
    const kx::Xr::Impl& s = app.xr.State();
    kx::GameContext& c = app.context;
    kx::InputMap& in = app.input;
    // The controller record and the held actions (no hand carries an item).
    in.vr_actions.fill(false);
    in.vr.present = true;
    for (int h = 0; h < 2; ++h) {
        const kx::Xr::HandState& hs = s.hands[h];
        in.vr.trigger[h] = hs.trigger;
        in.vr.grip[h] = hs.squeeze;
        in.vr.lower_button[h] = hs.primary;
        in.vr.upper_button[h] = hs.secondary;
        in.vr.stick_click[h] = hs.stick_click;
        in.vr.stick[h] = {hs.stick[0], hs.stick[1]};
    }
    const double now = kx::SecondsNow();
    // The aim rays steadied.
    const float dt = float(std::clamp(now - app.xr_play.vr_aim_last, 0.0001, 0.1));
    app.xr_play.vr_aim_last = now;
    for (int h = 0; h < 2; ++h) {
        kx::XrPlay::VrAim& aim = app.xr_play.vr_aim[h];
        const glm::quat raw = Turn(s.hands[h].aim);
        if (!aim.has) {
            aim = {true, raw, 0.0f, raw};
            continue;
        }
        const float angle = 2.0f * std::acos(std::min(1.0f, std::fabs(glm::dot(aim.previous, raw))));
        aim.previous = raw;
        aim.speed += (angle / dt - aim.speed) / (1.0f + 1.0f / (kTwoPi * dt));
        aim.smoothed = Slerp(aim.smoothed, raw, 1.0f / (1.0f + 1.0f / (kTwoPi * (1.2f + 2.0f * aim.speed) * dt)));
    }
    in.vr_move = in.vr.stick[0];
    c.vr_holds_tool[0] = c.vr_holds_tool[1] = false;
    c.vr_default_hand = 1;
    app.xr_play.vr_trigger_was[0] = in.vr.trigger[0] > 0.5f;
    app.xr_play.vr_trigger_was[1] = in.vr.trigger[1] > 0.5f;
    in.vr_actions[kx::kActionGrab] = in.vr.trigger[1] > 0.5f;
    in.vr_actions[kx::kActionThrow] = in.vr.trigger[0] > 0.5f;
    in.vr_actions[kx::kActionJump] = in.vr.lower_button[1];
    in.vr_actions[kx::kActionCrouch] = in.vr.upper_button[1];
    in.vr_actions[kx::kActionUse] = in.vr.grip[1] > 0.6f;
    in.vr_actions[kx::kActionRespawn] = in.vr.grip[0] > 0.6f;
    in.vr_actions[kx::kActionHolster] = in.vr.lower_button[0];
    in.vr_actions[kx::kActionPause] = in.vr.upper_button[0];
    in.vr_actions[kx::kActionSprint] = in.vr.stick_click[0];
    in.vr_actions[kx::kActionSwitchWeapon] = in.vr.stick_click[1];
    // The snap turn.
    app.xr_play.vr_turn_last = now;
    const float x = in.vr.stick[1].x;
    if (std::isfinite(x) && std::fabs(x) > 0.7f && app.xr_play.vr_state.turn_ready) {
        app.xr_play.vr_state.turn_angle += x < 0.0f ? -30.0f : 30.0f;
        app.xr_play.vr_state.turn_ready = false;
    }
    if (std::fabs(x) < 0.3f) app.xr_play.vr_state.turn_ready = true;

    // The play space on the player's feet, the camera and the head record.
    kx::XrPlay::VrRig& rig = app.xr_play.vr_rig;
    glm::vec3 head = At(s.head);
    const glm::quat headTurn = Turn(s.head);
    // The eye height watched: smoothed, the offset raised only when the player stands taller.
    const double step = std::clamp(now - rig.calibration_last, 0.0, 0.1);
    rig.calibration_last = now;
    rig.smoothed_height += (head.y - rig.smoothed_height) * float(step);
    if (rig.smoothed_height > rig.calibrated_height + 0.02f) {
        rig.offset = app.player.eye_height - rig.smoothed_height;
        rig.calibrated_height = rig.smoothed_height;
    }
    head.y += rig.offset;
    rig.rotation = glm::angleAxis(glm::radians(-(90.0f + app.xr_play.vr_state.turn_angle)), glm::vec3(0.0f, 1.0f, 0.0f));
    rig.origin = app.physics.PlayerPosition() - rig.rotation * glm::vec3(head.x, 0.0f, head.z);
    const glm::quat world = rig.rotation * headTurn;
    const glm::vec3 f = world * glm::vec3(0.0f, 0.0f, -1.0f);
    app.camera.position = rig.rotation * head + rig.origin;
    app.camera.yaw = glm::degrees(std::atan2(f.z, f.x));
    app.camera.pitch = glm::degrees(std::asin(std::clamp(f.y, -1.0f, 1.0f)));
    app.player_play.player_body.facing_yaw = app.camera.yaw;
    c.vr_head_valid = true;
    c.vr_head_position = app.camera.position;
    c.vr_head_forward = f;
    c.vr_head_up = world * glm::vec3(0.0f, 1.0f, 0.0f);
    rig.anchor = rig.written_camera = app.camera.position;
    // The hand records.
    const glm::vec3 raise(0.0f, rig.offset, 0.0f);
    for (int h = 0; h < 2; ++h) {
        const kx::Xr::HandState& hs = s.hands[h];
        kx::GameContext::VrHandState& r = c.vr_hands[h];
        r.active = c.vr_hand_valid[h] = hs.grip.valid && Finite(hs.grip);
        if (r.active) {
            const glm::quat g = rig.rotation * Turn(hs.grip);
            r.position = rig.rotation * (At(hs.grip) + raise) + rig.origin;
            r.forward = g * glm::vec3(0.0f, 0.0f, -1.0f);
            r.up = g * glm::vec3(0.0f, 1.0f, 0.0f);
        }
        if (hs.aim.valid && Finite(hs.aim)) {
            c.vr_aim_origin[h] = rig.rotation * (At(hs.aim) + raise) + rig.origin;
            c.vr_aim_direction[h] = rig.rotation * app.xr_play.vr_aim[h].smoothed * glm::vec3(0.0f, 0.0f, -1.0f);
        }
        r.trigger = FiniteOr0(hs.trigger);
        r.grip = FiniteOr0(hs.squeeze);
        r.primary = hs.primary;
        r.secondary = hs.secondary;
        r.stick_click = hs.stick_click;
        r.stick_x = hs.stick[0];
        r.stick_y = hs.stick[1];
    }

    // The menu panel: placed in front of the head when it strays from the view, both pointers.
    kx::XrPlay::VrPanel& panel = app.xr_play.vr_panel;
    const glm::vec3 roomHead = At(s.head);
    glm::vec3 flat = headTurn * glm::vec3(0.0f, 0.0f, -1.0f);
    flat.y = 0.0f;
    flat = glm::normalize(flat);
    const glm::vec3 toPanel = glm::normalize(glm::vec3(panel.position.x - roomHead.x, 0.0f, panel.position.z - roomHead.z));
    const float away = glm::length(panel.position - roomHead);
    if (!panel.shown || !panel.placed || glm::dot(toPanel, flat) < 0.6427876f || std::fabs(panel.position.y - roomHead.y + 0.15f) > 0.35f ||
        away < 0.8f || away > 2.2f) {
        panel.position = roomHead + flat * 1.4f;
        panel.position.y = roomHead.y - 0.15f;
        const float a = std::atan2(-flat.x, -flat.z) / 2.0f;
        panel.rotation = glm::quat(std::cos(a), 0.0f, std::sin(a), 0.0f);
        panel.placed = true;
    }
    kx::ui::VrInterfaceInput ui;
    panel.pointer_active = false;
    for (int h = 0; h < 2; ++h) {
        const kx::Xr::HandState& hs = s.hands[h];
        kx::GameContext::VrHandState& r = c.vr_hands[h];
        glm::vec2 hit(0.0f);
        r.pointer_hit = PanelHit(At(hs.aim), Turn(hs.aim) * glm::vec3(0.0f, 0.0f, -1.0f), panel.position, panel.rotation, hit);
        r.pointer_x = hit.x;
        r.pointer_y = hit.y;
    }
    for (int h : {1, 0}) {
        if (!c.vr_hands[h].pointer_hit) continue;
        ui.pointer = true;
        ui.x = c.vr_hands[h].pointer_x;
        ui.y = c.vr_hands[h].pointer_y;
        ui.button = s.hands[h].trigger > 0.5f;
        panel.pointer_active = true;
        break;
    }
    ui.up = s.hands[0].stick[1];
    ui.down = -s.hands[0].stick[1];
    ui.left = -s.hands[0].stick[0];
    ui.right = s.hands[0].stick[0];
    ui.activate = s.hands[1].primary;
    ui.cancel = s.hands[1].secondary;
    app.menus.hud.pointer_on_panel = panel.pointer_active;
    kx::ui::SetVrInterfaceInput(ui);
}

// What a frame leaves in the fields both sides write.
struct Written {
    glm::vec3 camera, head, hands[2], aimOrigin[2], aimDirection[2];
    bool pointerHit[2], actions[4];
    float pointerX[2], turn;
};

Written Read(const kx::Application& app) {
    Written w{};
    w.camera = app.camera.position;
    w.head = app.context.vr_head_forward;
    for (int h = 0; h < 2; ++h) {
        w.hands[h] = app.context.vr_hands[h].position;
        w.aimOrigin[h] = app.context.vr_aim_origin[h];
        w.aimDirection[h] = app.context.vr_aim_direction[h];
        w.pointerHit[h] = app.context.vr_hands[h].pointer_hit;
        w.pointerX[h] = app.context.vr_hands[h].pointer_x;
    }
    const int32_t actions[4] = {kx::kActionGrab, kx::kActionThrow, kx::kActionJump, kx::kActionUse};
    for (int k = 0; k < 4; ++k) w.actions[k] = app.input.vr_actions[size_t(actions[k])];
    w.turn = app.xr_play.vr_state.turn_angle;
    return w;
}

bool Near(const glm::vec3& a, const glm::vec3& b) { return glm::length(a - b) < 1e-3f; }

bool Same(const Written& a, const Written& b) {
    bool same = Near(a.camera, b.camera) && Near(a.head, b.head) && std::fabs(a.turn - b.turn) < 1e-3f;
    for (int h = 0; h < 2; ++h)
        same = same && Near(a.hands[h], b.hands[h]) && Near(a.aimOrigin[h], b.aimOrigin[h]) &&
               Near(a.aimDirection[h], b.aimDirection[h]) && a.pointerHit[h] == b.pointerHit[h] &&
               std::fabs(a.pointerX[h] - b.pointerX[h]) < 0.5f;
    for (int k = 0; k < 4; ++k) same = same && a.actions[k] == b.actions[k];
    return same;
}

// Both sides over the same frames on levels of their own write the same fields, frame by frame.
bool SidesAgree() {
    static const bool agree = [] {
        RecordsLevel ours, theirs;
        for (int i = 0; i < 1000; ++i) {
            FeedFrame(ours.app->xr.State(), i);
            FeedFrame(theirs.app->xr.State(), i);
            EngineFrame(*ours.app);
            HandFrame(*theirs.app);
            if (!Same(Read(*ours.app), Read(*theirs.app))) return false;
        }
        return Read(*ours.app).pointerHit[1];
    }();
    return agree;
}

template <void (*Frame)(kx::Application&)>
void RunFrames(benchmark::State& state) {
    if (!SidesAgree()) {
        state.SkipWithError("the engine and the hand-written code write different records");
        return;
    }
    RecordsLevel level;
    kx::Application& app = *level.app;
    kx::Xr::Impl& s = app.xr.State();
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            FeedFrame(s, i);
            Frame(app);
        }
        benchmark::DoNotOptimize(app.context.vr_hands[1].pointer_x);
    }
    if (!app.context.vr_hands[1].pointer_hit) state.SkipWithError("the right pointer missed the panel");
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Records_quillmoor(benchmark::State& state) { RunFrames<EngineFrame>(state); }
void BM_Records_byhand(benchmark::State& state) { RunFrames<HandFrame>(state); }

BENCHMARK(BM_Records_quillmoor)->Name("Records/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Records_byhand)->Name("Records/byhand")->Unit(benchmark::kMillisecond);

} // namespace
