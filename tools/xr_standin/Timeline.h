#pragma once
// The stand-in's timeline: the session states it sends and the head and controllers it tracks,
// as events at times in seconds (KX_XR_STANDIN_CONFIG's "timeline"). Poses between two events
// are interpolated (positions linearly, rotations by slerp); other values hold until changed.
#include <openxr/openxr.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// A pose of the timeline; `tracked` false for a controller the runtime has lost.
struct TrackedPose {
    bool tracked = true;
    XrPosef pose{{0, 0, 0, 1}, {0, 0, 0}};
};

// One controller at one time.
struct HandValues {
    TrackedPose grip;
    TrackedPose aim;
    float trigger = 0.0f;
    float squeeze = 0.0f;
    bool primary = false;
    bool secondary = false;
    bool stickClick = false;
    float stick[2] = {0.0f, 0.0f};
};

struct StateEvent {
    double t = 0.0;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
};

class Timeline {
public:
    // The configuration's events; the default start (ready at 0.05 s, then synchronized, visible
    // and focused by 0.2 s) comes first unless the events send "ready" themselves.
    explicit Timeline(const nlohmann::json& events = nlohmann::json());

    const std::vector<StateEvent>& States() const { return states_; }
    XrPosef Head(double t) const;
    HandValues Hand(int hand, double t) const;
    bool ShouldRender(double t) const;

private:
    // One channel's changes in time order.
    template <typename T>
    struct Key {
        double t;
        T value;
    };
    struct HandKeys {
        std::vector<Key<TrackedPose>> grip, aim;
        std::vector<Key<float>> trigger, squeeze;
        std::vector<Key<bool>> primary, secondary, stickClick;
        std::vector<Key<std::array<float, 2>>> stick;
    };
    void ReadEvent(const nlohmann::json& event);
    void ReadHand(int hand, double t, const nlohmann::json& values);

    std::vector<StateEvent> states_;
    std::vector<Key<TrackedPose>> head_;
    HandKeys hands_[2];
    std::vector<Key<bool>> shouldRender_;
};

// The text of a state as the configuration and the log name it ("focused"), and back.
const char* StateName(XrSessionState state);
XrSessionState StateNamed(const std::string& name);

// A session's frame loop: the states sent, its clock, the frames waited and begun.
struct FrameLoop {
    Timeline timeline;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastWait{};
    double frozenAt = 0.0;      // the timeline time once frames count it
    double deliveredAt = 0.0;   // the timeline time of the last state taken
    bool framesCount = false;   // between xrBeginSession and xrEndSession
    std::vector<XrSessionState> queued;  // the runtime's own states, sent before the timeline's
    size_t nextState = 0;       // the timeline's next state event
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    bool running = false;
    bool exit_requested = false;
    uint64_t framesWaited = 0;  // the last waited frame's number, from 1
    bool frameBegun = false;
    uint64_t begunFrame = 0;
    bool waitPending = false;   // waited and not begun yet
    XrTime displayTime = 0;
    XrTime begunDisplayTime = 0;
    // Synced controller values (xrSyncActions) and whether they count (focused).
    HandValues synced[2];
    bool syncedActive = false;
};

} // namespace standin
