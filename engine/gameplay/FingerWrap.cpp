/*
 * Finds the joint angles that close a three-segment finger around a surface. WrapFinger bounds
 * what the finger can reach, then tries the curl profiles in order through CurlFinger, whose Curl
 * helper writes straight into the caller's angle and lock arrays. Angles are tested by posing the
 * chain and checking its segments as capsules in TestFingerPose. The first profile that touches
 * gives the result, and its clearance is measured with the same locks.
 */
#include "gameplay/FingerWrap.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace kx {

FingerChain::Posed FingerChain::Pose(const float angles[3]) const {
    Posed out;
    glm::mat4 m = base;
    for (int i = 0; i < 3; ++i) {
        const glm::quat bend = glm::angleAxis(glm::radians(angles[i]), axes[i]);
        // A joint's own rotation and scale leave the translation column of m alone, so angle i
        // moves segment i and what follows, never joint i itself. Freezing joints from the base
        // outwards relies on this.
        m = m * glm::translate(glm::mat4(1.0f), positions[i]) * glm::mat4_cast(rests[i] * bend) *
            glm::scale(glm::mat4(1.0f), scales[i]);
        out.joints[i] = glm::vec3(m[3]);
    }
    out.tip = glm::vec3(m * glm::vec4(tip, 1.0f));
    return out;
}

bool FingerChain::SameAs(const FingerChain& a, const FingerChain& b, float d, float a_degrees) {
    if (!MatricesNear(a.base, b.base, d, a_degrees)) return false;
    // For unit quaternions |dot| is the cosine of half the angle between them, and the absolute
    // value makes q and -q count as the same rotation.
    const float cosine = std::cos(glm::radians(a_degrees / 2.0f));
    for (int i = 0; i < 3; ++i) {
        if (glm::length(a.positions[i] - b.positions[i]) > 1e-4f) return false;
        if (glm::length(a.scales[i] - b.scales[i]) > 0.001f) return false;
        if (a.axes[i] != b.axes[i]) return false;
        if (std::fabs(glm::dot(a.rests[i], b.rests[i])) < cosine) return false;
        if (std::fabs(a.thickness[i] - b.thickness[i]) > 0.001f * a.thickness[i]) return false;
    }
    return a.max_angle == b.max_angle && a.relaxed == b.relaxed && a.curled == b.curled &&
           glm::length(a.tip - b.tip) <= 1e-4f;
}

namespace {

TriangleBvh::Box SegmentBox(const glm::vec3& p, const glm::vec3& q, float grow) {
    return {glm::min(p, q) - glm::vec3(grow), glm::max(p, q) + glm::vec3(grow)};
}

// One curl of a finger: the joints frozen up to `frozen` keep their stored angles.
struct Curl {
    const FingerChain& chain;
    const TriangleBvh& bvh;
    const TriangleBvh::Region& region;
    const glm::vec3& profile;
    float* stored;
    bool* locked;
    // Index of the last frozen joint, -1 for none. It only grows, and at 2 the curl is over.
    int frozen = -1;

    void AnglesAt(float c, float out[3]) const {
        // With c 0.5, a profile of 0.4 and a max angle of 90, a free joint gets 18 degrees.
        for (int j = 0; j < 3; ++j) out[j] = j <= frozen ? stored[j] : c * profile[j] * chain.max_angle[j];
    }
    int HitAt(float c, int from) const {
        float a[3];
        AnglesAt(c, a);
        return TestFingerPose(chain, bvh, region, a, locked, from);
    }
    void StoreAt(float c) {
        for (int j = frozen + 1; j < 3; ++j) stored[j] = c * profile[j] * chain.max_angle[j];
    }
    // Step 2: a finger inside the surface opens backwards, or locks what collides.
    float OpenStart() {
        if (HitAt(0.0f, 0) < 0) return 0.0f;
        // Tries -0.05 to -0.35 in seven steps; the bound of -0.351 leaves room for float rounding
        // at the last one.
        for (int k = 1; -0.05f * float(k) >= -0.351f; ++k)
            if (HitAt(-0.05f * float(k), 0) < 0) return -0.05f * float(k);
        // A locked segment is skipped by the test, so each pass removes one and the loop ends
        // after three at the latest.
        for (int i = HitAt(0.0f, 0); i >= 0; i = HitAt(0.0f, 0)) locked[i] = true;
        return 0.0f;
    }
    // Step 3.1: the contact between c (free) and upper (hitting) found by bisection.
    float Bisect(float c, float upper) {
        float lo = c, hi = upper;
        for (int k = 0; k < 7; ++k) {
            const float mid = 0.5f * (lo + hi);
            // lo stays free and hi stays hitting, so the test at hi below names a real segment.
            // Seven halvings narrow a 0.05 step to about 0.0004.
            if (HitAt(mid, frozen + 1) >= 0) hi = mid;
            else lo = mid;
        }
        const int first = HitAt(hi, frozen + 1);
        // Must come before frozen changes, because StoreAt writes just the joints past it.
        StoreAt(lo);
        frozen = std::max(first, frozen + 1);
        return lo;
    }
    // Step 4: the overshoot counts only when it touched.
    void EndOvershoot(int frozenAtOne, const float savedAngles[3]) {
        if (frozen == frozenAtOne) {
            std::copy(savedAngles, savedAngles + 3, stored);
            return;
        }
        float clamped[3];
        // Joints still free go back to their full-curl angle, for example from 108 to 90 degrees,
        // unless that pose would hit; then the overshoot angles stay.
        for (int j = 0; j < 3; ++j)
            clamped[j] = j <= frozen ? stored[j] : std::min(stored[j], profile[j] * chain.max_angle[j]);
        if (TestFingerPose(chain, bvh, region, clamped, locked, frozen + 1) < 0) std::copy(clamped, clamped + 3, stored);
    }
};

} // namespace

int TestFingerPose(const FingerChain& chain, const TriangleBvh& bvh, const TriangleBvh::Region& region,
                   const float angles[3], const bool locked[3], int from) {
    const FingerChain::Posed posed = chain.Pose(angles);
    for (int i = std::max(from, 0); i < 3; ++i) {
        if (locked[i]) continue;
        const glm::vec3 p = posed.joints[i], q = posed.End(i);
        const float r = chain.thickness[i];
        if (bvh.CapsuleHits(SegmentBox(p, q, r), region, p, q, r)) return i;
    }
    return -1;
}

bool CurlFinger(const FingerChain& chain, const TriangleBvh& bvh, const TriangleBvh::Region& region,
                const glm::vec3& profile, float angles[3], bool locked[3]) {
    std::fill(angles, angles + 3, 0.0f);
    std::fill(locked, locked + 3, false);
    Curl curl{chain, bvh, region, profile, angles, locked};
    float c = curl.OpenStart();
    curl.StoreAt(c);
    bool contact = false, overshoot = false;
    float limit = 1.0f, saved[3] = {0.0f, 0.0f, 0.0f};
    int frozenAtOne = -1;
    while (curl.frozen <= 1) {
        // The min lands c exactly on the limit, which the comparison below needs. After a contact
        // the joints up to the touching segment stay put and the rest curl on from the free value.
        const float next = std::min(c + 0.05f, limit);
        if (curl.HitAt(next, curl.frozen + 1) >= 0) {
            c = curl.Bisect(c, next);
            contact = true;
            continue;
        }
        curl.StoreAt(next);
        c = next;
        if (c < limit) continue;
        if (overshoot) break;
        overshoot = true;
        frozenAtOne = curl.frozen;
        // Angles at full curl are kept here, since the run on to 1.2 is undone if it freezes no
        // further joint.
        std::copy(angles, angles + 3, saved);
        limit = 1.2f;
    }
    if (overshoot) curl.EndOvershoot(frozenAtOne, saved);
    return contact;
}

namespace {

const glm::vec3 kProfiles[4] = {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.4f}, {1.0f, 0.8f, 0.1f}, {0.7f, 1.1f, 0.2f}};

float MeasureClearance(const FingerChain& chain, const TriangleBvh& bvh, const TriangleBvh::Region& region,
                       const float angles[3], const bool locked[3], float reach) {
    const FingerChain::Posed posed = chain.Pose(angles);
    float best = 1e30f;
    auto measure = [&](float s) {
        for (int i = 0; i < 3; ++i) {
            if (locked[i]) continue;
            const glm::vec3 p = posed.joints[i], q = posed.End(i);
            bvh.Clearance(SegmentBox(p, q, s + chain.thickness[i]), region, p, q, chain.thickness[i], best, s);
        }
    };
    float s = 0.01f;
    measure(s);
    // A distance above s may not be the nearest, as the box reached just s around the capsule. The
    // search widens 0.01, 0.04, 0.16 and so on until the distance lies within it.
    while (best > s && s <= 2.0f * reach) {
        s *= 4.0f;
        measure(s);
    }
    return best;
}

void CopyAngles(const glm::vec3& from, float to[3]) {
    for (int j = 0; j < 3; ++j) to[j] = from[j];
}

} // namespace

FingerResult WrapFinger(const FingerChain& chain, const TriangleBvh& bvh) {
    const float open[3] = {0.0f, 0.0f, 0.0f};
    const FingerChain::Posed posed = chain.Pose(open);
    // Segments of 0.04, 0.025 and 0.02 with thickness 0.008 give a reach of 0.103 around the first
    // joint, which no angle moves.
    float reach = std::max({chain.thickness.x, chain.thickness.y, chain.thickness.z}) + 0.01f;
    for (int i = 0; i < 3; ++i) reach += glm::length(posed.End(i) - posed.joints[i]);
    const TriangleBvh::Region region{posed.joints[0], reach};
    FingerResult result;
    CopyAngles(chain.relaxed, result.angles);
    if (!bvh.AnyWithin({posed.joints[0] - glm::vec3(reach), posed.joints[0] + glm::vec3(reach)}, region.point, reach))
        return result;
    for (const glm::vec3& profile : kProfiles) {
        float angles[3];
        bool locked[3];
        if (!CurlFinger(chain, bvh, region, profile, angles, locked)) continue;
        std::copy(angles, angles + 3, result.angles);
        result.contact = true;
        result.clearance = MeasureClearance(chain, bvh, region, angles, locked, reach);
        return result;
    }
    float curled[3];
    CopyAngles(chain.curled, curled);
    const bool none[3] = {false, false, false};
    // The curled pose is taken if it is free of the surface; otherwise the relaxed angles set
    // above remain.
    if (TestFingerPose(chain, bvh, region, curled, none, 0) < 0) std::copy(curled, curled + 3, result.angles);
    return result;
}

} // namespace kx
