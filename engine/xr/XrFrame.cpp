// The frame's input half: the session's state machine, the frame timing, the head and the
// controllers, and the haptics.
#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "xr/XrState.h"

namespace kx {

namespace {

// Drives one round of input per PollEvents call: it closes a frame left open from the last round,
// drains the runtime's events, waits for the next frame, then reads the head and both hands at
// that frame's predicted display time. Session events switch s.running, which decides whether a
// frame is waited for at all. Results sit in Impl until a later round replaces them, and Hand and
// HeadPose hand out references into it. Vibrate and SetSpaceWarpFrame are called outside that
// round.
constexpr int64_t kNanoseconds = 1000000000;
// Haptic pulses longer than this are cut to it.
constexpr float kLongestPulse = 10.0f;

// A located pose is outside input: its numbers must be finite and its rotation a unit one.
bool SoundPose(const XrPosef& pose) {
    const XrQuaternionf& q = pose.orientation;
    const XrVector3f& p = pose.position;
    for (float v : {p.x, p.y, p.z, q.x, q.y, q.z, q.w})
        if (!std::isfinite(v)) return false;
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A quaternion of length 1.005 passes; one of length 1.02 or an all-zero one fails.
    return std::fabs(length - 1.0f) <= 0.01f;
}

float FloatAction(XrSession session, XrAction action, XrPath hand) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = hand;
    XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
    if (XR_FAILED(xrGetActionStateFloat(session, &info, &state)) || !state.isActive) return 0.0f;
    return state.currentState;
}

bool BooleanAction(XrSession session, XrAction action, XrPath hand) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = hand;
    XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
    if (XR_FAILED(xrGetActionStateBoolean(session, &info, &state))) return false;
    return state.isActive && state.currentState;
}

// The output is zeroed before the query, so a failed call or an unbound stick reads as centred. No
// hand is given because the move and turn actions are created without subaction paths.
void StickAction(XrSession session, XrAction action, float out[2]) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    XrActionStateVector2f state{XR_TYPE_ACTION_STATE_VECTOR2F};
    out[0] = out[1] = 0.0f;
    if (XR_FAILED(xrGetActionStateVector2f(session, &info, &state)) || !state.isActive) return;
    out[0] = state.currentState.x;
    out[1] = state.currentState.y;
}

} // namespace

// A frame that was waited for and still has its flag set is begun and ended here with no layers.
// OpenXR pairs each wait with a begin, and a later xrWaitFrame would block without it.
void Xr::EndWaitedFrame() {
    Impl& s = *impl_;
    if (!s.frame_waited || !s.running) return;
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    if (XR_FAILED(xrBeginFrame(s.session, &begin))) return;
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = s.frame_state.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    xrEndFrame(s.session, &end);
}

void Xr::OnSessionState(int32_t state) {
    Impl& s = *impl_;
    s.session_state = state;
    // xrBeginSession is legal in this state alone, and a failure leaves running false, so no frame
    // is waited for.
    if (state == XR_SESSION_STATE_READY) {
        XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
        begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        s.running = Check(xrBeginSession(s.session, &begin), "xrBeginSession");
        if (s.running) Log(LogLevel::Info, "VR: the headset is showing the game");
    } else if (state == XR_SESSION_STATE_STOPPING) {
        xrEndSession(s.session);
        s.running = false;
        Log(LogLevel::Info, "VR: the headset stopped showing the game");
    } else if (state == XR_SESSION_STATE_LOSS_PENDING || state == XR_SESSION_STATE_EXITING) {
        s.running = false;
        s.exit_requested = true;
    }
}

void Xr::TakeEvent(const void* event) {
    Impl& s = *impl_;
    const auto* base = static_cast<const XrEventDataBaseHeader*>(event);
    if (base->type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
        OnSessionState(static_cast<const XrEventDataSessionStateChanged*>(event)->state);
    } else if (base->type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) {
        s.running = false;
        s.exit_requested = true;
    }
}

void Xr::PollEvents() {
    Impl& s = *impl_;
    if (s.instance == XR_NULL_HANDLE) return;
    // This runs before the events are read, because a stopping event ends the session that the
    // open frame belongs to.
    EndWaitedFrame();
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    for (;;) {
        // xrPollEvent overwrites the type field, so the buffer is reset to the type it requires
        // before each call.
        event = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
        // An empty queue gives XR_EVENT_UNAVAILABLE, which counts as a success code, so testing
        // with XR_SUCCEEDED would loop forever.
        if (xrPollEvent(s.instance, &event) != XR_SUCCESS) break;
        TakeEvent(&event);
    }
    s.frame_waited = false;
    if (!s.running) return;
    s.frame_state = XrFrameState{XR_TYPE_FRAME_STATE};
    XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
    // xrWaitFrame blocks to pace the game. On failure frame_waited stays false, and the head and
    // hands keep their earlier values.
    if (!Check(xrWaitFrame(s.session, &wait, &s.frame_state), "xrWaitFrame")) return;
    s.frame_waited = true;
    s.head = LocatePose(s.head_space, s.frame_state.predictedDisplayTime);
    UpdateHands();
}

// Gives the pose of a space relative to the play space. The valid flag is set at the very end, so
// each early return hands back a default-constructed Pose.
Xr::Pose Xr::LocatePose(XrSpaceHandle space, int64_t time) const {
    const Impl& s = *impl_;
    Pose pose;
    if (space == XR_NULL_HANDLE || s.play_space == XR_NULL_HANDLE) return pose;
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    if (XR_FAILED(xrLocateSpace(space, s.play_space, time, &location))) return pose;
    const XrSpaceLocationFlags both = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
    if ((location.locationFlags & both) != both || !SoundPose(location.pose)) return pose;
    const XrPosef& p = location.pose;
    pose.position[0] = p.position.x;
    pose.position[1] = p.position.y;
    pose.position[2] = p.position.z;
    pose.orientation[0] = p.orientation.x;
    pose.orientation[1] = p.orientation.y;
    pose.orientation[2] = p.orientation.z;
    pose.orientation[3] = p.orientation.w;
    pose.valid = true;
    return pose;
}

void Xr::UpdateHands() {
    Impl& s = *impl_;
    // Cleared first, so losing focus or a failed sync releases the buttons and sticks instead of
    // leaving the last values held.
    s.hands[0] = s.hands[1] = HandState{};
    if (s.session_state != XR_SESSION_STATE_FOCUSED) return;
    XrActiveActionSet active{s.action_set, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    // The action queries below read the snapshot taken by this sync, so it must come before them.
    if (XR_FAILED(xrSyncActions(s.session, &sync))) return;
    StickAction(s.session, s.actions[kMove], s.hands[0].stick);
    StickAction(s.session, s.actions[kTurn], s.hands[1].stick);
    const XrTime time = s.frame_state.predictedDisplayTime;
    for (int hand = 0; hand < 2; ++hand) {
        HandState& h = s.hands[hand];
        const XrPath path = s.hand_paths[hand];
        h.trigger = FloatAction(s.session, s.actions[kTrigger], path);
        h.squeeze = FloatAction(s.session, s.actions[kSqueeze], path);
        h.primary = BooleanAction(s.session, s.actions[kPrimary], path);
        h.secondary = BooleanAction(s.session, s.actions[kSecondary], path);
        h.stick_click = BooleanAction(s.session, s.actions[kStickClick], path);
        h.grip = LocatePose(s.action_spaces[hand], time);
        h.aim = LocatePose(s.action_spaces[2 + hand], time);
    }
}

void Xr::SetSpaceWarpFrame(bool wanted, const glm::vec3& delta_position, const glm::quat& delta_orientation,
                           float nearPlane, float farPlane) {
    Impl& s = *impl_;
    s.space_warp_wanted = wanted;
    s.delta_position[0] = delta_position.x;
    s.delta_position[1] = delta_position.y;
    s.delta_position[2] = delta_position.z;
    s.delta_orientation[0] = delta_orientation.x;
    s.delta_orientation[1] = delta_orientation.y;
    s.delta_orientation[2] = delta_orientation.z;
    s.delta_orientation[3] = delta_orientation.w;
    s.near_plane = nearPlane;
    s.far_plane = farPlane;
}

void Xr::Vibrate(bool right, float amplitude, float seconds) {
    Impl& s = *impl_;
    if (!Focused() || s.session == XR_NULL_HANDLE || !std::isfinite(seconds) || seconds < 0.0f) return;
    XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
    // Whole microseconds: a pulse of 0.04 s (a float a little below it) lasts 40,000,000 ns, not
    // one less.
    const double microseconds = std::round(double(std::min(seconds, kLongestPulse)) * 1e6);
    // The product needs 64 bits: the longest pulse is 10,000,000 microseconds, or 10,000,000,000
    // ns.
    vibration.duration = XrDuration(microseconds) * (kNanoseconds / 1000000);
    vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
    // std::clamp would let a NaN through, so a non-finite amplitude is turned into 0 instead.
    vibration.amplitude = std::isfinite(amplitude) ? std::clamp(amplitude, 0.0f, 1.0f) : 0.0f;
    XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
    info.action = s.actions[kHaptic];
    info.subactionPath = s.hand_paths[right ? 1 : 0];
    xrApplyHapticFeedback(s.session, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
}

// An off-centre OpenGL projection from four signed angles in the order left, right, up, down, with
// depth running from -1 to 1. With n = 1 and f = 3, m[2][2] is -2 and m[3][2] is -3, so z = -1
// gives -1 / 1 = -1 and z = -3 gives 3 / 3 = 1. n and f must differ.
glm::mat4 Xr::Projection(const Eye& eye, float n, float f) {
    const float l = std::tan(eye.fov[0]);
    const float r = std::tan(eye.fov[1]);
    const float u = std::tan(eye.fov[2]);
    const float d = std::tan(eye.fov[3]);
    glm::mat4 m(0.0f);
    m[0][0] = 2.0f / (r - l);
    m[1][1] = 2.0f / (u - d);
    m[2][0] = (r + l) / (r - l);
    m[2][1] = (u + d) / (u - d);
    m[2][2] = -(f + n) / (f - n);
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * f * n / (f - n);
    return m;
}

// The reference points into Impl, so its contents change with the next UpdateHands; copy the state
// to keep it.
const Xr::HandState& Xr::Hand(bool right) const { return impl_->hands[right ? 1 : 0]; }

const Xr::Pose& Xr::HeadPose() const { return impl_->head; }

float Xr::FramePeriod() const { return float(double(impl_->frame_state.predictedDisplayPeriod) / double(kNanoseconds)); }

} // namespace kx
