#pragma once
// The finger wrap: a finger of three capsule segments closed along a curl profile until it
// touches the held object's surface (a TriangleBvh in the object's rigid frame).
#include <glm/mat4x4.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "gameplay/HeldShape.h"

namespace kx {

struct FingerChain {
    glm::mat4 base{1.0f};   // the parent of the first bone, in the rigid frame
    glm::vec3 positions[3] = {glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f)};
    glm::quat rests[3] = {glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0)};
    glm::vec3 axes[3] = {glm::vec3(1, 0, 0), glm::vec3(1, 0, 0), glm::vec3(1, 0, 0)};
    glm::vec3 scales[3] = {glm::vec3(1.0f), glm::vec3(1.0f), glm::vec3(1.0f)};
    glm::vec3 tip{0.0f};
    glm::vec3 thickness{0.0f};
    glm::vec3 max_angle{0.0f};   // degrees
    glm::vec3 relaxed{0.0f};
    glm::vec3 curled{0.0f};

    struct Posed {
        glm::vec3 joints[3];
        glm::vec3 tip;
        // Segment i runs from joint i to the next joint, the last to the tip.
        glm::vec3 End(int i) const { return i < 2 ? joints[i + 1] : tip; }
    };
    Posed Pose(const float angles[3]) const;
    // Whether two chains would give the same result (d metres, a degrees for the base).
    static bool SameAs(const FingerChain& a, const FingerChain& b, float d, float a_degrees);
};

struct FingerResult {
    float angles[3] = {0.0f, 0.0f, 0.0f};
    bool contact = false;
    float clearance = -1.0f;
};

// The first segment from `from` on that is not locked and hits the surface, or -1.
int TestFingerPose(const FingerChain& chain, const TriangleBvh& bvh, const TriangleBvh::Region& region,
                   const float angles[3], const bool locked[3], int from);
// Closes the finger along `profile`; true when it touched.
bool CurlFinger(const FingerChain& chain, const TriangleBvh& bvh, const TriangleBvh::Region& region,
                const glm::vec3& profile, float angles[3], bool locked[3]);
FingerResult WrapFinger(const FingerChain& chain, const TriangleBvh& bvh);

} // namespace kx
