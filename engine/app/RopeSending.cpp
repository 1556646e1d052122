#include "app/RopeSending.h"

#include <algorithm>

#include <glm/geometric.hpp>

namespace kx {

namespace {

constexpr float kMoved = 0.03f;          // m a point must move to count as a change
constexpr float kSendGap = 0.1f;         // s between two sends
constexpr float kResendAfter = -0.9f;    // timer value: an unchanged rope goes again (about 1 s)

} // namespace

bool RopeSendRule::Changed(const std::vector<glm::vec3>& rope) const {
    if (rope.size() != sent_.size()) return true;
    for (size_t i = 0; i < rope.size(); ++i)
        if (!(glm::distance(rope[i], sent_[i]) <= kMoved)) return true;
    return false;
}

bool RopeSendRule::Due(const std::vector<glm::vec3>& rope, float dt) {
    timer_ -= dt;
    const bool send = (Changed(rope) && timer_ <= 0.0f) || (!rope.empty() && timer_ <= kResendAfter) ||
                      (rope.empty() && !sent_.empty());
    if (!send) {
        // An idle rope keeps the timer from running away toward minus infinity.
        if (rope.empty()) timer_ = std::max(timer_, kResendAfter);
        return false;
    }
    sent_ = rope;
    timer_ = kSendGap;
    return true;
}

void RopeSendRule::Reset() {
    sent_.clear();
    timer_ = 0.0f;
}

} // namespace kx
