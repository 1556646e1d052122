// The stand-in's tracking: the two eyes about the timeline's head, the head and hand spaces, the
// controllers' actions through the suggested bindings of the current profile, and haptics.
#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "Config.h"
#include "Frames.h"

namespace standin {

namespace {

// In metres. Each eye sits half of this, 0.032 m, from the head's centre.
constexpr float kEyeSeparation = 0.064f;

template <typename Fn>
PFN_xrVoidFunction Entry(Fn fn) {
    // The cast drops the signature. Whoever calls through the table must cast back to the exact
    // type of the named OpenXR function, and the compiler no longer checks that the two agree.
    return reinterpret_cast<PFN_xrVoidFunction>(fn);
}

// ---- pose arithmetic

XrQuaternionf Multiply(const XrQuaternionf& a, const XrQuaternionf& b) {
    // The Hamilton product: the result applies b first and then a, so the operands can't be
    // swapped.
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Computes q * v * conjugate(q), where the conjugate is the inverse only for a unit quaternion. A
// quarter turn about +y, q = (0, 0.707, 0, 0.707), takes (0, 0, -1) to (-1, 0, 0).
XrVector3f Rotate(const XrQuaternionf& q, const XrVector3f& v) {
    const XrQuaternionf p{v.x, v.y, v.z, 0.0f};
    const XrQuaternionf r = Multiply(Multiply(q, p), XrQuaternionf{-q.x, -q.y, -q.z, q.w});
    return {r.x, r.y, r.z};
}

// Reads b as given in a's frame and returns it in the frame that a is given in. b's position is
// turned by a before a's position is added, so the order of the arguments matters.
XrPosef Compose(const XrPosef& a, const XrPosef& b) {
    const XrVector3f p = Rotate(a.orientation, b.position);
    return {Multiply(a.orientation, b.orientation), {a.position.x + p.x, a.position.y + p.y, a.position.z + p.z}};
}

// Undoes a pose: Compose(Inverse(a), a) is the identity. The position must be turned by the
// inverse rotation before it is negated, and the orientation must have unit length.
XrPosef Inverse(const XrPosef& a) {
    const XrQuaternionf q{-a.orientation.x, -a.orientation.y, -a.orientation.z, a.orientation.w};
    const XrVector3f p = Rotate(q, a.position);
    return {q, {-p.x, -p.y, -p.z}};
}

// XrTime counts nanoseconds and the timeline counts seconds: 1500000000 becomes 1.5. Display times
// are thus used directly as timeline times.
double Seconds(XrTime time) { return double(time) / 1e9; }

// ---- the bindings of the current profile

const Instance::Suggested* CurrentProfile(const Instance& instance) {
    // The configured profile wins if the application suggested bindings for it. With none
    // configured, or one that was not suggested, the first suggestion is used; null means there
    // were no suggestions. The pointer refers into instance.suggested, so don't keep it across a
    // change to that list.
    const std::string& wanted = GetConfig().profile;
    for (const auto& p : instance.suggested)
        if (!wanted.empty() && p.profile == wanted) return &p;
    return instance.suggested.empty() ? nullptr : &instance.suggested.front();
}

// The controls the timeline can supply. Several component paths of different profiles map to one
// of these, which lets a single timeline drive whichever profile is current.
enum class Source { None, Trigger, Squeeze, Primary, Secondary, StickClick, Stick, Grip, Aim, Haptic };

// The defaults mean "not recognized". Bindings drops such entries, so the state functions and
// WorldPose can index by hand, 0 for left and 1 for right, without a check.
struct BoundInput {
    int hand = -1;
    Source source = Source::None;
};

// "/user/hand/left/input/trigger/value": the left hand's trigger.
BoundInput ReadBinding(const std::string& path) {
    struct Row {
        const char* component;
        Source source;
    };
    // Matched as whole strings, so "input/thumbstick/x" is not found through "input/thumbstick".
    // Click and value of the trigger read the same number; BooleanState turns it into a press.
    static const Row kRows[] = {
        {"input/trigger/value", Source::Trigger},  {"input/trigger/click", Source::Trigger},
        {"input/select/click", Source::Trigger},   {"input/squeeze/value", Source::Squeeze},
        {"input/squeeze/click", Source::Squeeze},  {"input/x/click", Source::Primary},
        {"input/a/click", Source::Primary},        {"input/y/click", Source::Secondary},
        {"input/b/click", Source::Secondary},      {"input/menu/click", Source::Secondary},
        {"input/thumbstick/click", Source::StickClick}, {"input/trackpad/click", Source::StickClick},
        {"input/thumbstick", Source::Stick},       {"input/trackpad", Source::Stick},
        {"input/grip/pose", Source::Grip},         {"input/aim/pose", Source::Aim},
        {"output/haptic", Source::Haptic},
    };
    BoundInput out;
    for (int hand = 0; hand < 2; ++hand) {
        const std::string prefix = hand == 0 ? "/user/hand/left/" : "/user/hand/right/";
        // The prefix ends in a slash, so what remains starts at "input/" or "output/", as the
        // table's components do.
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = path.substr(prefix.size());
        for (const Row& row : kRows)
            if (rest == row.component) return {hand, row.source};
    }
    // Reached for a path outside both hands or a component the table doesn't have.
    return out;
}

// Every input the action is bound to in the current profile, on the subaction's hand (any
// hand for none).
std::vector<BoundInput> Bindings(const Session& s, const Action* action, XrPath subaction) {
    std::vector<BoundInput> out;
    const Instance::Suggested* profile = CurrentProfile(*s.instance);
    if (!profile) return out;
    // Empty text stands for no subaction and switches the hand filter off.
    const std::string hand = PathText(subaction);
    for (const auto& [bound, path] : profile->rows) {
        // The comparison takes in the slash after the hand: "/user/hand/left" has 15 characters
        // and 16 are compared, so only a whole path segment matches.
        if (bound != action || (!hand.empty() && path.compare(0, hand.size() + 1, hand + "/") != 0)) continue;
        const BoundInput input = ReadBinding(path);
        if (input.source != Source::None) out.push_back(input);
    }
    return out;
}

// Puts every control on one scale so that float and boolean actions can share it. Buttons give 0
// or 1, a stick gives its deflection whatever the direction, and poses and haptics give 0.
float FloatOf(const HandValues& v, Source source) {
    switch (source) {
        case Source::Trigger: return v.trigger;
        case Source::Squeeze: return v.squeeze;
        case Source::Primary: return v.primary ? 1.0f : 0.0f;
        case Source::Secondary: return v.secondary ? 1.0f : 0.0f;
        case Source::StickClick: return v.stickClick ? 1.0f : 0.0f;
        case Source::Stick: return std::hypot(v.stick[0], v.stick[1]);
        default: return 0.0f;
    }
}

// The action behind a state query, with its checks: the type, the subaction and the attachment.
XrResult FindQueried(const Session& s, const XrActionStateGetInfo* info, XrActionType type, Action*& out) {
    // The four state functions run this before they look at their own output struct, so a bad
    // action is reported ahead of a bad output pointer. On failure the caller must not rely on the
    // action pointer.
    if (!info || info->type != XR_TYPE_ACTION_STATE_GET_INFO) return XR_ERROR_VALIDATION_FAILURE;
    out = Find<Action>(info->action);
    if (!out) return XR_ERROR_HANDLE_INVALID;
    // Both the action's set and this session must have been attached.
    if (!out->set->attached || !s.attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    if (out->type != type) return XR_ERROR_ACTION_TYPE_MISMATCH;
    // A null subaction asks for all hands together and needs no declaration. Another path must be
    // among the subactions the action holds.
    if (info->subactionPath != XR_NULL_PATH &&
        std::find(out->subactions.begin(), out->subactions.end(), info->subactionPath) == out->subactions.end())
        return XR_ERROR_PATH_UNSUPPORTED;
    return XR_SUCCESS;
}

// ---- views and spaces

XrResult LocateViews(XrSession handle, const XrViewLocateInfo* info, XrViewState* state, uint32_t capacity,
                     uint32_t* count, XrView* views) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_VIEW_LOCATE_INFO || !state || state->type != XR_TYPE_VIEW_STATE || !count)
        return XR_ERROR_VALIDATION_FAILURE;
    if (info->viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    // OpenXR times are positive, so zero or less is refused before it reaches the timeline.
    if (info->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    const Space* base = Find<Space>(info->space);
    if (!base) return XR_ERROR_HANDLE_INVALID;
    *count = 2;
    // The first half of OpenXR's two-call pattern: the caller passes capacity 0 to learn the
    // count, and views may be null. The count is already written, also when the next check refuses
    // a capacity of 1.
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    const double t = Seconds(info->displayTime);
    // The head is placed in the timeline's world, and the inverse of the base brings it into the
    // caller's space. For a base 1 m up without rotation, a head at 1.7 m comes out at 0.7 m.
    const XrPosef head = Compose(Inverse(WorldPose(*base, t).pose), s->loop.timeline.Head(t));
    const auto& fov = GetConfig().fov;
    for (uint32_t i = 0; i < 2; ++i) {
        if (views[i].type != XR_TYPE_VIEW) return XR_ERROR_VALIDATION_FAILURE;
        // View 0 is the left eye. The shift is along the head's own x axis, so it goes on the
        // right of Compose and turns with the head.
        const XrPosef offset{{0, 0, 0, 1}, {(i == 0 ? -0.5f : 0.5f) * kEyeSeparation, 0, 0}};
        views[i].pose = Compose(head, offset);
        // Both eyes get the same four angles, in the XrFovf order of left, right, up, down.
        views[i].fov = {fov[0], fov[1], fov[2], fov[3]};
    }
    state->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                            XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
    return XR_SUCCESS;
}

XrResult LocateSpace(XrSpace handle, XrSpace baseHandle, XrTime time, XrSpaceLocation* out) {
    const Space* space = Find<Space>(handle);
    const Space* base = Find<Space>(baseHandle);
    if (!space || !base) return XR_ERROR_HANDLE_INVALID;
    if (!out || out->type != XR_TYPE_SPACE_LOCATION) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    const double t = Seconds(time);
    // Both spaces are evaluated at the same time, so two moving spaces are compared as they stand
    // at one instant.
    const TrackedPose a = WorldPose(*space, t);
    const TrackedPose b = WorldPose(*base, t);
    // Written before the tracking test so that a lost controller yields zero flags and an identity
    // pose, not the caller's old contents.
    out->locationFlags = 0;
    out->pose = XrPosef{{0, 0, 0, 1}, {0, 0, 0}};
    // Losing tracking is not an error. The call succeeds, and the caller learns of the loss from
    // the cleared flags.
    if (!a.tracked || !b.tracked) return XR_SUCCESS;
    // Gives the space as seen from the base. Without rotations, a space at x = 0.2 and a base at x
    // = -0.2 give x = 0.4.
    out->pose = Compose(Inverse(b.pose), a.pose);
    out->locationFlags = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                         XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    return XR_SUCCESS;
}

// ---- actions

XrResult SyncActions(XrSession handle, const XrActionsSyncInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_ACTIONS_SYNC_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (!s->attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    // The whole list is checked before anything is changed, so a bad set leaves the previous
    // snapshot in place.
    for (uint32_t i = 0; i < info->countActiveActionSets; ++i) {
        const ActionSet* set = Find<ActionSet>(info->activeActionSets[i].actionSet);
        if (!set) return XR_ERROR_HANDLE_INVALID;
        if (!set->attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    }
    // A failure asked for by the configuration comes after the argument checks, so wrong arguments
    // still get their own error, and before the snapshot is touched.
    if (GetConfig().Fails("xrSyncActions")) return XR_ERROR_RUNTIME_FAILURE;
    FrameLoop& loop = s->loop;
    // Without focus the old values stay in synced, but this flag keeps the state functions from
    // reporting them. XR_SESSION_NOT_FOCUSED is a success code, so XR_FAILED doesn't catch it.
    loop.syncedActive = loop.state == XR_SESSION_STATE_FOCUSED;
    if (!loop.syncedActive) return XR_SESSION_NOT_FOCUSED;
    // Samples both hands at the frame loop's display time. State queries read this copy, so their
    // answers stay the same until the next sync, even if the timeline moves on.
    const double t = Seconds(loop.displayTime);
    for (int hand = 0; hand < 2; ++hand) loop.synced[hand] = loop.timeline.Hand(hand, t);
    return XR_SUCCESS;
}

XrResult FloatState(XrSession handle, const XrActionStateGetInfo* info, XrActionStateFloat* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    Action* action = nullptr;
    if (XrResult r = FindQueried(*s, info, XR_ACTION_TYPE_FLOAT_INPUT, action); XR_FAILED(r)) return r;
    if (!out || out->type != XR_TYPE_ACTION_STATE_FLOAT) return XR_ERROR_VALIDATION_FAILURE;
    *out = XrActionStateFloat{XR_TYPE_ACTION_STATE_FLOAT};
    // With several bindings the largest value wins: 0.3 on the left trigger and 0.8 on the right
    // give 0.8. With no binding the loop doesn't run and the action stays inactive at 0.
    for (const BoundInput& b : Bindings(*s, action, info->subactionPath)) {
        out->isActive = s->loop.syncedActive ? XR_TRUE : XR_FALSE;
        if (out->isActive) out->currentState = std::max(out->currentState, FloatOf(s->loop.synced[b.hand], b.source));
    }
    return XR_SUCCESS;
}

XrResult BooleanState(XrSession handle, const XrActionStateGetInfo* info, XrActionStateBoolean* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    Action* action = nullptr;
    if (XrResult r = FindQueried(*s, info, XR_ACTION_TYPE_BOOLEAN_INPUT, action); XR_FAILED(r)) return r;
    if (!out || out->type != XR_TYPE_ACTION_STATE_BOOLEAN) return XR_ERROR_VALIDATION_FAILURE;
    *out = XrActionStateBoolean{XR_TYPE_ACTION_STATE_BOOLEAN};
    for (const BoundInput& b : Bindings(*s, action, info->subactionPath)) {
        out->isActive = s->loop.syncedActive ? XR_TRUE : XR_FALSE;
        // One control past the threshold is enough, and a later binding can't clear the result.
        // Exactly 0.5 is not a press.
        if (out->isActive && FloatOf(s->loop.synced[b.hand], b.source) > 0.5f) out->currentState = XR_TRUE;
    }
    return XR_SUCCESS;
}

XrResult VectorState(XrSession handle, const XrActionStateGetInfo* info, XrActionStateVector2f* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    Action* action = nullptr;
    if (XrResult r = FindQueried(*s, info, XR_ACTION_TYPE_VECTOR2F_INPUT, action); XR_FAILED(r)) return r;
    if (!out || out->type != XR_TYPE_ACTION_STATE_VECTOR2F) return XR_ERROR_VALIDATION_FAILURE;
    *out = XrActionStateVector2f{XR_TYPE_ACTION_STATE_VECTOR2F};
    for (const BoundInput& b : Bindings(*s, action, info->subactionPath)) {
        // Other controls have no two axes to offer, so they neither supply a value nor make the
        // action active.
        if (b.source != Source::Stick) continue;
        out->isActive = s->loop.syncedActive ? XR_TRUE : XR_FALSE;
        const float* stick = s->loop.synced[b.hand].stick;
        // The stick pushed furthest wins as a whole and axes are not mixed: (0.6, 0) and (0, -0.8)
        // give (0, -0.8). On a tie the earlier binding stays.
        if (out->isActive && std::hypot(stick[0], stick[1]) > std::hypot(out->currentState.x, out->currentState.y))
            out->currentState = {stick[0], stick[1]};
    }
    return XR_SUCCESS;
}

XrResult PoseState(XrSession handle, const XrActionStateGetInfo* info, XrActionStatePose* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    Action* action = nullptr;
    if (XrResult r = FindQueried(*s, info, XR_ACTION_TYPE_POSE_INPUT, action); XR_FAILED(r)) return r;
    if (!out || out->type != XR_TYPE_ACTION_STATE_POSE) return XR_ERROR_VALIDATION_FAILURE;
    // Active means bound and in focus at the last sync. Whether the controller is tracked shows in
    // the flags of LocateSpace, which is also where the pose comes from.
    out->isActive = s->loop.syncedActive && !Bindings(*s, action, info->subactionPath).empty() ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

// The haptic call's hand, "left", "right" or "both" for no subaction.
const char* HandName(XrPath subaction) {
    const std::string text = PathText(subaction);
    return text == "/user/hand/left" ? "left" : text == "/user/hand/right" ? "right" : "both";
}

// Shared by start and stop. The result may be XR_SESSION_NOT_FOCUSED, which is no failure in
// OpenXR's terms, so callers must compare with XR_SUCCESS and not use XR_FAILED.
XrResult CheckHaptic(const Session& s, const XrHapticActionInfo* info) {
    if (!info || info->type != XR_TYPE_HAPTIC_ACTION_INFO) return XR_ERROR_VALIDATION_FAILURE;
    const Action* action = Find<Action>(info->action);
    if (!action) return XR_ERROR_HANDLE_INVALID;
    if (!action->set->attached || !s.attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    if (action->type != XR_ACTION_TYPE_VIBRATION_OUTPUT) return XR_ERROR_ACTION_TYPE_MISMATCH;
    if (info->subactionPath != XR_NULL_PATH &&
        std::find(action->subactions.begin(), action->subactions.end(), info->subactionPath) == action->subactions.end())
        return XR_ERROR_PATH_UNSUPPORTED;
    // Looks at the session's present state, not at the focus stored by the last sync.
    return s.loop.state == XR_SESSION_STATE_FOCUSED ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

XrResult ApplyHaptic(XrSession handle, const XrHapticActionInfo* info, const XrHapticBaseHeader* feedback) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    // This type check is what permits the cast to XrHapticVibration below.
    if (!feedback || feedback->type != XR_TYPE_HAPTIC_VIBRATION) return XR_ERROR_VALIDATION_FAILURE;
    const XrResult r = CheckHaptic(*s, info);
    if (r != XR_SUCCESS) return r;
    const auto* v = reinterpret_cast<const XrHapticVibration*>(feedback);
    // The log entry is the whole effect here, and it is written only for a request that passed
    // every check with the session in focus.
    LogCall({{"call", "xrApplyHapticFeedback"}, {"hand", HandName(info->subactionPath)}, {"amplitude", v->amplitude},
             {"duration_ns", v->duration}});
    return XR_SUCCESS;
}

XrResult StopHaptic(XrSession handle, const XrHapticActionInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    const XrResult r = CheckHaptic(*s, info);
    if (r != XR_SUCCESS) return r;
    LogCall({{"call", "xrStopHapticFeedback"}, {"hand", HandName(info->subactionPath)}});
    return XR_SUCCESS;
}

XrResult CurrentInteractionProfile(XrSession handle, XrPath user, XrInteractionProfileState* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!out || out->type != XR_TYPE_INTERACTION_PROFILE_STATE) return XR_ERROR_VALIDATION_FAILURE;
    if (!s->attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    const std::string who = PathText(user);
    // Only the two hands have a profile here, and both report the same one.
    if (who != "/user/hand/left" && who != "/user/hand/right") return XR_ERROR_PATH_UNSUPPORTED;
    // Set first, so the call succeeds with a null path when nothing was suggested or the profile's
    // text is not among the known paths.
    out->interactionProfile = XR_NULL_PATH;
    const Instance::Suggested* profile = CurrentProfile(*s->instance);
    if (!profile) return XR_SUCCESS;
    auto& paths = Paths();
    auto it = std::find(paths.begin(), paths.end(), profile->profile);
    // A path's handle is its index plus one, because 0 is XR_NULL_PATH: the third entry, at index
    // 2, has handle 3.
    if (it != paths.end()) out->interactionProfile = XrPath(it - paths.begin() + 1);
    return XR_SUCCESS;
}

XrResult EnumerateBlendModes(XrInstance handle, XrSystemId system, XrViewConfigurationType type, uint32_t capacity,
                             uint32_t* count, XrEnvironmentBlendMode* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    // The one system id accepted here is 1.
    if (system != 1) return XR_ERROR_SYSTEM_INVALID;
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    *count = 1;
    // Capacity 0 asks for the count alone, and out may then be null.
    if (capacity == 0) return XR_SUCCESS;
    out[0] = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    return XR_SUCCESS;
}

} // namespace

// Places a space in the timeline's world, the common frame through which LocateViews and
// LocateSpace relate two spaces.
TrackedPose WorldPose(const Space& space, double t) {
    TrackedPose out;
    const Timeline& timeline = space.session->loop.timeline;
    // An action space reads the timeline at the requested time and not the synced snapshot, so it
    // can be located at any time t without a sync.
    if (space.action) {
        const std::vector<BoundInput> bound = Bindings(*space.session, space.action, space.subaction);
        // An action with no recognized binding in the current profile has no controller to follow
        // and counts as untracked.
        if (bound.empty()) {
            out.tracked = false;
            return out;
        }
        // The first binding decides the hand when the space has no subaction and both hands are
        // bound. A source other than Aim gives the grip pose.
        const HandValues hand = timeline.Hand(bound[0].hand, t);
        out = bound[0].source == Source::Aim ? hand.aim : hand.grip;
    } else if (space.reference == XR_REFERENCE_SPACE_TYPE_VIEW) {
        out.pose = timeline.Head(t);
    }
    // Reference spaces other than VIEW reach this point with an identity pose, so they share the
    // world's origin and differ only by their offset. The offset is in the space's own frame and
    // therefore goes on the right. An untracked hand keeps its flag through this step.
    out.pose = Compose(out.pose, space.offset);
    return out;
}

void AddTrackingFunctions(std::map<std::string, PFN_xrVoidFunction>& table) {
    // The keys must be the exact OpenXR names, since they are what a lookup by name compares.
    // Inserting into a std::map leaves an existing entry alone, so a name that is already in the
    // table keeps its earlier function.
    table.insert({
        {"xrLocateViews", Entry(LocateViews)},
        {"xrLocateSpace", Entry(LocateSpace)},
        {"xrSyncActions", Entry(SyncActions)},
        {"xrGetActionStateFloat", Entry(FloatState)},
        {"xrGetActionStateBoolean", Entry(BooleanState)},
        {"xrGetActionStateVector2f", Entry(VectorState)},
        {"xrGetActionStatePose", Entry(PoseState)},
        {"xrApplyHapticFeedback", Entry(ApplyHaptic)},
        {"xrStopHapticFeedback", Entry(StopHaptic)},
        {"xrGetCurrentInteractionProfile", Entry(CurrentInteractionProfile)},
        {"xrEnumerateEnvironmentBlendModes", Entry(EnumerateBlendModes)},
    });
}

} // namespace standin
