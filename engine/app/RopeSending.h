#pragma once
// When this player's grapple rope goes to the other players: at once when it changed (another
// point count, or a point moved more than 3 cm) but at most every 0.1 s, about once a second
// while it stays the same, and once when it empties.
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class RopeSendRule {
public:
    // The frame's rope after `dt` seconds: true when it is to be sent now (it is then the rope
    // last sent).
    bool Due(const std::vector<glm::vec3>& rope, float dt);
    void Reset();
    const std::vector<glm::vec3>& Sent() const { return sent_; }

private:
    bool Changed(const std::vector<glm::vec3>& rope) const;

    std::vector<glm::vec3> sent_;
    float timer_ = 0.0f;   // seconds; at or below 0 a change may go, at or below -0.9 a resend
};

} // namespace kx
