/*
 * Turns a JSON list of timed events into one sorted key list per channel, then answers what the
 * head, a controller or the render flag is at a time t. Construction does all the parsing and ends
 * with the sorts that the lookups rely on; the time queries are const and keep no cursor, so t may
 * go backwards between calls. Poses go through Interpolated, the remaining values through Held,
 * and each query supplies its own default for a channel without keys.
 */
#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace standin {

namespace {

struct StateRow {
    const char* name;
    XrSessionState state;
};
// One table serves both directions, so a name read from the configuration is the same text that is
// logged. A state added here is known to both lookups.
constexpr StateRow kStates[] = {
    {"idle", XR_SESSION_STATE_IDLE},           {"ready", XR_SESSION_STATE_READY},
    {"synchronized", XR_SESSION_STATE_SYNCHRONIZED}, {"visible", XR_SESSION_STATE_VISIBLE},
    {"focused", XR_SESSION_STATE_FOCUSED},     {"stopping", XR_SESSION_STATE_STOPPING},
    {"exiting", XR_SESSION_STATE_EXITING},     {"loss_pending", XR_SESSION_STATE_LOSS_PENDING},
};

XrPosef MakePose(float x, float y, float z) { return XrPosef{{0, 0, 0, 1}, {x, y, z}}; }

// {"p": [x, y, z], "q": [x, y, z, w]}, either part optional; null is untracked.
TrackedPose ReadPose(const nlohmann::json& j) {
    // Starts as tracked, at the origin with no rotation. A part left out, or with the wrong number
    // of elements, keeps that default and is not taken from the previous key: {"p": [0, 1, 0]}
    // also resets the rotation.
    TrackedPose out;
    if (j.is_null()) {
        out.tracked = false;
        return out;
    }
    if (auto p = j.find("p"); p != j.end() && p->is_array() && p->size() == 3)
        out.pose.position = {(*p)[0].get<float>(), (*p)[1].get<float>(), (*p)[2].get<float>()};
    if (auto q = j.find("q"); q != j.end() && q->is_array() && q->size() == 4)
        out.pose.orientation = {(*q)[0].get<float>(), (*q)[1].get<float>(), (*q)[2].get<float>(), (*q)[3].get<float>()};
    return out;
}

XrQuaternionf Slerp(XrQuaternionf a, XrQuaternionf b, float t) {
    float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // q and -q are the same rotation, so flipping b on a negative dot product takes the shorter
    // way round.
    if (dot < 0.0f) {
        b = {-b.x, -b.y, -b.z, -b.w};
        dot = -dot;
    }
    float wa = 1.0f - t, wb = t;
    // Close to dot = 1 the sine of the angle nears zero and the division breaks down, so plain
    // linear weights are kept. The branch also keeps acos from seeing a value above 1. For two
    // rotations 90 degrees apart, dot is 0.707 and angle 45 degrees; at t = 0.5 both weights are
    // 0.541.
    if (dot < 0.9995f) {
        const float angle = std::acos(dot);
        wa = std::sin(wa * angle) / std::sin(angle);
        wb = std::sin(wb * angle) / std::sin(angle);
    }
    XrQuaternionf q{wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w};
    // Linear weights shorten the result and configured quaternions are not normalized when read,
    // so the length is brought back to 1 here.
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / length, q.y / length, q.z / length, q.w / length};
}

// The value at t: the last change at or before t, else the default.
template <typename Keys, typename T>
T Held(const Keys& keys, double t, T fallback) {
    // The last match wins, which needs keys in time order. Of two keys at the same time, the later
    // one in the list counts.
    for (const auto& k : keys)
        if (k.t <= t) fallback = k.value;
    return fallback;
}

template <typename Keys>
TrackedPose Interpolated(const Keys& keys, double t, const TrackedPose& fallback) {
    TrackedPose before = fallback;
    // Marks that no key has been passed yet; the test against -1e29 below recognizes it.
    double beforeT = -1e30;
    for (const auto& k : keys) {
        if (k.t <= t) {
            before = k.value;
            beforeT = k.t;
            continue;
        }
        // Nothing is blended from the default towards the first key, nor into or out of an
        // untracked pose: the earlier value holds until the next key's time.
        if (!before.tracked || !k.value.tracked || beforeT < -1e29) return before;
        // Here beforeT <= t < k.t, so the divisor is above zero even with duplicate times. Keys at
        // 1 s and 3 s give f = 0.25 at 1.5 s.
        const float f = float((t - beforeT) / (k.t - beforeT));
        const XrVector3f& a = before.pose.position;
        const XrVector3f& b = k.value.pose.position;
        TrackedPose out;
        out.pose.position = {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f};
        out.pose.orientation = Slerp(before.pose.orientation, k.value.pose.orientation, f);
        return out;
    }
    return before;
}

template <typename T>
void Sorted(std::vector<T>& keys) {
    // Stable, so events at equal times keep their order in the configuration.
    std::stable_sort(keys.begin(), keys.end(), [](const T& a, const T& b) { return a.t < b.t; });
}

} // namespace

const char* StateName(XrSessionState state) {
    for (const StateRow& row : kStates)
        if (row.state == state) return row.name;
    return "unknown";
}

XrSessionState StateNamed(const std::string& name) {
    for (const StateRow& row : kStates)
        if (name == row.name) return row.state;
    return XR_SESSION_STATE_UNKNOWN;
}

Timeline::Timeline(const nlohmann::json& events) {
    bool ownStart = false;
    if (events.is_array())
        for (const auto& e : events) ownStart |= e.is_object() && e.value("state", "") == "ready";
    // The defaults go in before the events are read, so the stable sort places a configured state
    // at 0.2 s after the default "focused" at 0.2 s.
    if (!ownStart)
        states_ = {{0.05, XR_SESSION_STATE_READY},
                   {0.1, XR_SESSION_STATE_SYNCHRONIZED},
                   {0.15, XR_SESSION_STATE_VISIBLE},
                   {0.2, XR_SESSION_STATE_FOCUSED}};
    if (events.is_array())
        for (const auto& e : events) {
            // A value of the wrong type costs only the rest of its own event. Keys already added
            // from that event stay, and the following events are still read.
            try {
                ReadEvent(e);
            } catch (const nlohmann::json::exception& error) {
                std::fprintf(stderr, "xr-standin: a timeline event is not usable (%s)\n", error.what());
            }
        }
    std::stable_sort(states_.begin(), states_.end(), [](const StateEvent& a, const StateEvent& b) { return a.t < b.t; });
    Sorted(head_);
    Sorted(shouldRender_);
    for (HandKeys& h : hands_) {
        Sorted(h.grip), Sorted(h.aim), Sorted(h.trigger), Sorted(h.squeeze);
        Sorted(h.primary), Sorted(h.secondary), Sorted(h.stickClick), Sorted(h.stick);
    }
}

void Timeline::ReadEvent(const nlohmann::json& e) {
    if (!e.is_object()) return;
    // An event without a time applies from 0 s.
    const double t = e.value("t", 0.0);
    if (auto s = e.find("state"); s != e.end()) {
        const XrSessionState state = StateNamed(s->get<std::string>());
        if (state == XR_SESSION_STATE_UNKNOWN) std::fprintf(stderr, "xr-standin: no state \"%s\"\n", s->dump().c_str());
        else states_.push_back({t, state});
    }
    if (auto h = e.find("head"); h != e.end()) head_.push_back({t, ReadPose(*h)});
    if (auto r = e.find("should_render"); r != e.end()) shouldRender_.push_back({t, r->get<bool>()});
    if (auto l = e.find("left"); l != e.end()) ReadHand(0, t, *l);
    if (auto r = e.find("right"); r != e.end()) ReadHand(1, t, *r);
}

void Timeline::ReadHand(int hand, double t, const nlohmann::json& v) {
    // Each control has its own key list, so an event that names only the trigger leaves the other
    // controls as they were.
    HandKeys& h = hands_[hand];
    if (auto it = v.find("grip"); it != v.end()) h.grip.push_back({t, ReadPose(*it)});
    if (auto it = v.find("aim"); it != v.end()) h.aim.push_back({t, ReadPose(*it)});
    if (auto it = v.find("trigger"); it != v.end()) h.trigger.push_back({t, it->get<float>()});
    if (auto it = v.find("squeeze"); it != v.end()) h.squeeze.push_back({t, it->get<float>()});
    if (auto it = v.find("primary"); it != v.end()) h.primary.push_back({t, it->get<bool>()});
    if (auto it = v.find("secondary"); it != v.end()) h.secondary.push_back({t, it->get<bool>()});
    if (auto it = v.find("stick_click"); it != v.end()) h.stickClick.push_back({t, it->get<bool>()});
    if (auto it = v.find("stick"); it != v.end()) h.stick.push_back({t, it->get<std::array<float, 2>>()});
}

XrPosef Timeline::Head(double t) const {
    TrackedPose fallback;
    // With no head key yet, the viewer stands 1.7 m above the origin.
    fallback.pose = MakePose(0.0f, 1.7f, 0.0f);
    return Interpolated(head_, t, fallback).pose;
}

HandValues Timeline::Hand(int hand, double t) const {
    const HandKeys& h = hands_[hand];
    TrackedPose rest;
    // Without keys the controllers rest 0.2 m to either side, 1.3 m up and 0.4 m forward, as -z is
    // forward in OpenXR. Grip and aim share this default.
    rest.pose = MakePose(hand == 0 ? -0.2f : 0.2f, 1.3f, -0.4f);
    HandValues out;
    out.grip = Interpolated(h.grip, t, rest);
    out.aim = Interpolated(h.aim, t, rest);
    out.trigger = Held(h.trigger, t, 0.0f);
    out.squeeze = Held(h.squeeze, t, 0.0f);
    out.primary = Held(h.primary, t, false);
    out.secondary = Held(h.secondary, t, false);
    out.stickClick = Held(h.stickClick, t, false);
    const std::array<float, 2> stick = Held(h.stick, t, std::array<float, 2>{0.0f, 0.0f});
    out.stick[0] = stick[0];
    out.stick[1] = stick[1];
    return out;
}

// Frames are to be rendered unless an event says otherwise.
bool Timeline::ShouldRender(double t) const { return Held(shouldRender_, t, true); }

} // namespace standin
