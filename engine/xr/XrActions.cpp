// The controllers' action set: ten actions, the bindings of three profiles, the hand spaces.
#include <cstdio>

#include "base/Log.h"
#include "xr/XrState.h"

namespace kx {

namespace {

// Turns one table of actions and one list of controller profiles into OpenXR objects.
// CreateActions makes the set, looks up the hand paths, creates the actions, offers the bindings,
// makes the hand spaces and attaches the set to the session at the end; later steps read handles
// stored by earlier ones, so the order matters. The handles stay in Impl, where the frame code
// looks them up by the same action constants that index the table.
struct ActionRow {
    const char* name;
    const char* localized;
    XrActionType type;
    bool perHand;
};

// Row i becomes s.actions[i], while other code reads s.actions[kMove] and its like, so the rows
// must stand in the order of the action constants. The rows with perHand false are bound on one
// hand alone, so they are created without subaction paths and queried without a hand.
constexpr ActionRow kActions[kActionCount] = {
    {"move", "Move", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
    {"turn", "Turn", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
    {"trigger", "Trigger", XR_ACTION_TYPE_FLOAT_INPUT, true},
    {"squeeze", "Grip", XR_ACTION_TYPE_FLOAT_INPUT, true},
    {"primary", "A / X", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"secondary", "B / Y", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"stick_click", "Thumbstick click", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"grip_pose", "Hand", XR_ACTION_TYPE_POSE_INPUT, true},
    {"aim_pose", "Pointer", XR_ACTION_TYPE_POSE_INPUT, true},
    {"haptic", "Rumble", XR_ACTION_TYPE_VIBRATION_OUTPUT, true},
};

// The rows every profile ends with: both hands' grip and aim poses and their haptics.
const std::vector<Xr::Binding> kPoseAndHaptic = {
    {kGripPose, "/user/hand/left/input/grip/pose"}, {kGripPose, "/user/hand/right/input/grip/pose"},
    {kAimPose, "/user/hand/left/input/aim/pose"},   {kAimPose, "/user/hand/right/input/aim/pose"},
    {kHaptic, "/user/hand/left/output/haptic"},     {kHaptic, "/user/hand/right/output/haptic"},
};

// The sticks, triggers, squeezes and stick clicks of the Touch and Index controllers around
// their four button rows.
std::vector<Xr::Binding> TwoStickRows(const std::vector<Xr::Binding>& buttons) {
    std::vector<Xr::Binding> rows = {
        {kMove, "/user/hand/left/input/thumbstick"},         {kTurn, "/user/hand/right/input/thumbstick"},
        {kTrigger, "/user/hand/left/input/trigger/value"},   {kTrigger, "/user/hand/right/input/trigger/value"},
        {kSqueeze, "/user/hand/left/input/squeeze/value"},   {kSqueeze, "/user/hand/right/input/squeeze/value"},
    };
    rows.insert(rows.end(), buttons.begin(), buttons.end());
    rows.push_back({kStickClick, "/user/hand/left/input/thumbstick/click"});
    rows.push_back({kStickClick, "/user/hand/right/input/thumbstick/click"});
    return rows;
}

// The list comes in by value, so appending the shared rows leaves the caller's own list unchanged.
std::vector<Xr::Binding> WithPoseAndHaptic(std::vector<Xr::Binding> rows) {
    rows.insert(rows.end(), kPoseAndHaptic.begin(), kPoseAndHaptic.end());
    return rows;
}

std::vector<XrProfile> MakeProfiles() {
    // Touch labels its face buttons differently on each hand, so kPrimary is X on the left and A
    // on the right.
    const std::vector<Xr::Binding> touchButtons = {
        {kPrimary, "/user/hand/left/input/x/click"},   {kPrimary, "/user/hand/right/input/a/click"},
        {kSecondary, "/user/hand/left/input/y/click"}, {kSecondary, "/user/hand/right/input/b/click"}};
    const std::vector<Xr::Binding> indexButtons = {
        {kPrimary, "/user/hand/left/input/a/click"},   {kPrimary, "/user/hand/right/input/a/click"},
        {kSecondary, "/user/hand/left/input/b/click"}, {kSecondary, "/user/hand/right/input/b/click"}};
    // Nothing here binds the sticks, squeezes or stick clicks, so with this profile those actions
    // are inactive and read as zero or false. The select click is a boolean on a float action,
    // which OpenXR delivers as 0.0 or 1.0.
    const std::vector<Xr::Binding> simple = {{kTrigger, "/user/hand/left/input/select/click"},
                                             {kTrigger, "/user/hand/right/input/select/click"},
                                             {kSecondary, "/user/hand/left/input/menu/click"}};
    return {
        {"/interaction_profiles/oculus/touch_controller", WithPoseAndHaptic(TwoStickRows(touchButtons))},
        {"/interaction_profiles/valve/index_controller", WithPoseAndHaptic(TwoStickRows(indexButtons))},
        {"/interaction_profiles/khr/simple_controller", WithPoseAndHaptic(simple)},
    };
}

XrPath ToPath(XrInstance instance, const char* text) {
    XrPath path = XR_NULL_PATH;
    if (XR_FAILED(xrStringToPath(instance, text, &path))) return XR_NULL_PATH;
    return path;
}

} // namespace

// The list is built on the first call and shared afterwards. That call has to come after this
// file's globals are constructed, because MakeProfiles copies kPoseAndHaptic.
const std::vector<XrProfile>& XrProfiles() {
    static const std::vector<XrProfile> profiles = MakeProfiles();
    return profiles;
}

const char* XrActionName(int action) { return action >= 0 && action < kActionCount ? kActions[action].name : ""; }

bool Xr::CreateActions() {
    Impl& s = *impl_;
    XrActionSetCreateInfo set{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::snprintf(set.actionSetName, sizeof set.actionSetName, "%s", "gameplay");
    std::snprintf(set.localizedActionSetName, sizeof set.localizedActionSetName, "%s", "Gameplay");
    set.priority = 0;
    if (!Check(xrCreateActionSet(s.instance, &set, &s.action_set), "xrCreateActionSet")) return false;
    // CreateActionList points the per-hand actions at these two paths, so they must be set before
    // it runs.
    s.hand_paths[0] = ToPath(s.instance, "/user/hand/left");
    s.hand_paths[1] = ToPath(s.instance, "/user/hand/right");
    if (!CreateActionList()) return false;
    // A refused profile doesn't stop start-up, and the others are still offered. Suggestions must
    // come before the attach below, since OpenXR rejects new ones once the session's action sets
    // are attached.
    for (const XrProfile& profile : XrProfiles()) SuggestBindings(profile.path, profile.rows);
    CreateActionSpaces();
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &s.action_set;
    return Check(xrAttachSessionActionSets(s.session, &attach), "xrAttachSessionActionSets");
}

bool Xr::CreateActionList() {
    Impl& s = *impl_;
    for (int i = 0; i < kActionCount; ++i) {
        const ActionRow& row = kActions[i];
        XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
        std::snprintf(info.actionName, sizeof info.actionName, "%s", row.name);
        std::snprintf(info.localizedActionName, sizeof info.localizedActionName, "%s", row.localized);
        info.actionType = row.type;
        info.countSubactionPaths = row.perHand ? 2 : 0;
        info.subactionPaths = row.perHand ? s.hand_paths : nullptr;
        if (!Check(xrCreateAction(s.action_set, &info, &s.actions[i]), row.name)) return false;
    }
    return true;
}

bool Xr::SuggestBindings(const char* profile, const std::vector<Binding>& rows) {
    Impl& s = *impl_;
    std::vector<XrActionSuggestedBinding> bindings;
    for (const Binding& row : rows) bindings.push_back({s.actions[row.action], ToPath(s.instance, row.path)});
    XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    info.interactionProfile = ToPath(s.instance, profile);
    info.countSuggestedBindings = uint32_t(bindings.size());
    info.suggestedBindings = bindings.data();
    const XrResult r = xrSuggestInteractionProfileBindings(s.instance, &info);
    if (XR_SUCCEEDED(r)) return true;
    Log(LogLevel::Info, "VR: no bindings for %s (%s)", profile, XrResultText(s, r));
    return false;
}

void Xr::CreateActionSpaces() {
    Impl& s = *impl_;
    // Left grip, left aim, right grip, right aim; kept as left grip, right grip, left aim, right aim.
    struct SpaceRow {
        int action;
        int hand;
        // The slot is the hand plus 2 for aim, so right aim is 1 + 2 = 3. UpdateHands reads slots
        // hand and 2 + hand, so both places must change together.
        int slot;
        const char* what;
    };
    constexpr SpaceRow kSpaces[] = {{kGripPose, 0, 0, "grip space"}, {kAimPose, 0, 2, "aim space"},
                                    {kGripPose, 1, 1, "grip space"}, {kAimPose, 1, 3, "aim space"}};
    for (const SpaceRow& row : kSpaces) {
        XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        info.action = s.actions[row.action];
        info.subactionPath = s.hand_paths[row.hand];
        // The braces zero the rest of the struct, and an all-zero quaternion isn't a rotation, so
        // w = 1 makes the offset the identity.
        info.poseInActionSpace.orientation.w = 1.0f;
        // A space that can't be made is left null; LocatePose then answers with a default pose and
        // the session goes on without it.
        if (!Check(xrCreateActionSpace(s.session, &info, &s.action_spaces[row.slot]), row.what))
            s.action_spaces[row.slot] = XR_NULL_HANDLE;
    }
}

} // namespace kx
