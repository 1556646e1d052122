// Playback of timed samples, carrying a body forward and the host's speed check.
#include "net/NetSamples.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "base/Rotations.h"

namespace kx::net {

namespace {

// The point `step` metres from `from` toward `to` in the horizontal plane, at `to`'s height.
glm::vec3 TowardHorizontally(const glm::vec3& from, const glm::vec3& to, float step) {
    glm::vec2 d(to.x - from.x, to.z - from.z);
    const float length = glm::length(d);
    glm::vec2 moved(from.x, from.z);
    // The cap at length keeps the point from passing `to`, and equal points skip the division by
    // zero.
    if (length > 0.0f) moved += d / length * std::min(step, length);
    return {moved.x, to.y, moved.y};
}

float HorizontalDistance(const glm::vec3& a, const glm::vec3& b) { return glm::length(glm::vec2(b.x - a.x, b.z - a.z)); }

} // namespace

// ---- samples

void SampleBuffer::Push(const StateSample& s) {
    // The first sample starts playback 0.1 s behind it. Later ones must be strictly newer, so
    // repeats and late arrivals are dropped and times in the buffer always increase.
    if (samples_.empty())
        playback_ = s.time - kBehind;
    else if (s.time <= samples_.back().time)
        return;
    samples_.push_back(s);
    while (samples_.size() > kMost) samples_.pop_front();
}

// Needs a non-empty buffer, which Sample checks first. A small error is closed by a tenth per
// call: with the newest sample at 10.0 and t at 9.8, the target is 9.9 and playback becomes 9.81.
// An error above 0.25 s is jumped at once.
void SampleBuffer::ChaseTarget(float dt) {
    float t = playback_ + dt;
    const float target = samples_.back().time - kBehind;
    if (std::fabs(t - target) <= 0.25f)
        t += (target - t) * 0.1f;
    else
        t = target;
    playback_ = t;
}

// Two samples stay even when playback has passed both, so Sample still has a pair and holds the
// newer one.
void SampleBuffer::DropPassed() {
    while (samples_.size() > 2 && playback_ >= samples_[1].time) samples_.pop_front();
}

StateSample SampleBuffer::Blend(const StateSample& a, const StateSample& b, float f) const {
    // Fields not blended below, such as flag_a and epoch, stay a's until f reaches 1.
    StateSample out = f >= 1.0f ? b : a;
    if (a.epoch != b.epoch) return out;   // a jump is shown, not blended
    out.position = glm::mix(a.position, b.position, f);
    out.speed = a.speed + (b.speed - a.speed) * f;
    out.level = a.level + (b.level - a.level) * f;
    out.pitch = a.pitch + (b.pitch - a.pitch) * f;
    out.rotation = SlerpShorter(a.rotation, b.rotation, f);
    // The remainder takes the shorter way round: 350 to 10 turns by +20, not -340. The result
    // isn't wrapped, so halfway is 360.
    out.yaw = a.yaw + f * static_cast<float>(std::remainder(b.yaw - a.yaw, 360.0f));
    const StateSample& nearer = f < 0.5f ? a : b;
    out.flag_b = nearer.flag_b;
    out.seat = nearer.seat;
    return out;
}

bool SampleBuffer::Sample(float dt, StateSample& out) {
    if (samples_.empty()) return false;
    ChaseTarget(dt);
    DropPassed();
    const StateSample& a = samples_.front();
    if (samples_.size() == 1 || playback_ <= a.time) {
        out = a;
        return true;
    }
    const StateSample& b = samples_[1];
    const float f = std::clamp((playback_ - a.time) / std::max(b.time - a.time, 0.0001f), 0.0f, 1.0f);
    out = Blend(a, b, f);
    return true;
}

void CarryForward(const Network::BodyState& state, float seconds, glm::vec3& position, glm::quat& rotation) {
    position = state.position;
    rotation = state.rotation;
    if (!state.valid) return;
    const float t = std::clamp(seconds, 0.0f, 0.5f);
    position += state.velocity * t;
    const float spin = glm::length(state.angular_velocity);
    // Below this spin the axis division would be unsteady or by zero, so the reported rotation
    // stands.
    if (spin <= 0.0001f) return;
    const glm::quat turn = glm::angleAxis(spin * t, state.angular_velocity / spin);
    const glm::quat turned = turn * rotation;
    const float length = glm::length(turned);
    rotation = length > 0.0f ? turned / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// ---- the speed check

bool SpeedCheck::EpochJump(uint8_t epoch, double now) {
    bool jump = false;
    if (epoch != last_epoch_) {
        if (place_pending_) {
            place_pending_ = false;   // the player answers a place
        } else if (now - last_jump_ > 1.0) {
            last_jump_ = now;
            jump = true;
        }
    }
    // Stored even when the jump is refused, so a change within a second of the last jump isn't
    // excused by a later report.
    last_epoch_ = epoch;
    return jump;
}

SpeedCheck::Verdict SpeedCheck::Reset(const glm::vec3& p, double now) {
    reference_ = p;
    reference_time_ = now;
    return {p};
}

SpeedCheck::Verdict SpeedCheck::Beyond(const glm::vec3& p, float d, double t, float limit, double now,
                                       bool can_place) {
    Verdict v;
    v.position = TowardHorizontally(reference_, p, limit * static_cast<float>(t));
    // After a place, speeding goes unreported for 0.6 s, though the position is still held back.
    if (now >= quiet_until_) {
        v.speeding = true;
        v.speed = d / static_cast<float>(t);
        if (now - last_place_ > 0.5 && can_place) {
            last_place_ = now;
            quiet_until_ = now + 0.6;
            place_pending_ = true;
            v.place = true;
        }
    }
    // The next report is measured from the accepted point, not the reported one.
    reference_ = v.position;
    reference_time_ = now;
    return v;
}

SpeedCheck::Verdict SpeedCheck::Check(const glm::vec3& p, uint32_t seat, uint8_t epoch, float limit, double now,
                                      double grace_until, bool can_place) {
    const bool jump = EpochJump(epoch, now);
    // EpochJump has already run, so the epoch is tracked even when another condition resets. The
    // negated comparison also catches a NaN limit.
    if (reference_time_ < 0.0 || seat != 0 || jump || now < grace_until || !(limit > 0.0f)) return Reset(p, now);
    const float d = HorizontalDistance(reference_, p);
    const double t = now - reference_time_;
    // With a limit of 5 over 0.2 s, 1.75 m is allowed. A report 3 m away is accepted only 1 m
    // along, since Beyond leaves out the margin.
    const float allowed = limit * 1.25f * static_cast<float>(t) + 0.5f;
    // The reference stays put here, so frequent reports share one half-metre allowance instead of
    // each gaining a new one.
    if (t < 0.2) {
        if (d <= allowed) return {p};
        return {TowardHorizontally(reference_, p, allowed)};
    }
    if (d <= allowed) return Reset(p, now);
    return Beyond(p, d, t, limit, now, can_place);
}

} // namespace kx::net
