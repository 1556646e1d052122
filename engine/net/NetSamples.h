#pragma once
// What a receiver does with the states it hears: timed samples played back a tenth of a second
// behind the newest, a reported body carried forward by its velocities, and the host's check of
// a player's reported moves against its speed limit.
#include <cstdint>
#include <deque>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "net/Network.h"

namespace kx::net {

// One timed state of a player or an object.
struct StateSample {
    float time = 0.0f;   // the sender's clock
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    float speed = 0.0f;
    bool flag_a = false;   // a player on the ground; an object visible
    float yaw = 0.0f;
    float level = 0.0f;
    float pitch = 0.0f;
    bool flag_b = false;   // a player crouching
    uint32_t seat = 0;
    uint8_t epoch = 0;
};

// The samples of one sender's thing, oldest first, and where playback stands in its clock.
class SampleBuffer {
public:
    static constexpr size_t kMost = 32;
    static constexpr float kBehind = 0.1f;
    void Push(const StateSample& s);
    // The state to show after `dt` more seconds; false while the buffer is empty.
    bool Sample(float dt, StateSample& out);
    float PlaybackTime() const { return playback_; }
    size_t Size() const { return samples_.size(); }

private:
    void ChaseTarget(float dt);
    void DropPassed();
    StateSample Blend(const StateSample& a, const StateSample& b, float f) const;

    std::deque<StateSample> samples_;
    float playback_ = 0.0f;
};

// Where a reported body is `seconds` after its report (at most half a second on).
void CarryForward(const Network::BodyState& state, float seconds, glm::vec3& position, glm::quat& rotation);

// The host's speed check of one remote player.
class SpeedCheck {
public:
    struct Verdict {
        glm::vec3 position{0.0f};   // where the host accepts the player
        bool speeding = false;      // counted, with the event's value
        float speed = 0.0f;
        bool place = false;         // tell the player to be at `position`
    };
    // `grace_until`: the host moved the player and takes any report until then; `can_place`:
    // the player has a peer to be told.
    Verdict Check(const glm::vec3& p, uint32_t seat, uint8_t epoch, float limit, double now, double grace_until,
                  bool can_place);
    bool PlacePending() const { return place_pending_; }

private:
    bool EpochJump(uint8_t epoch, double now);
    Verdict Reset(const glm::vec3& p, double now);
    Verdict Beyond(const glm::vec3& p, float d, double t, float limit, double now, bool can_place);

    glm::vec3 reference_{0.0f};
    double reference_time_ = -1.0;
    uint8_t last_epoch_ = 0;
    double last_jump_ = -1e9;
    bool place_pending_ = false;
    double quiet_until_ = -1e9;
    double last_place_ = -1e9;
};

} // namespace kx::net
