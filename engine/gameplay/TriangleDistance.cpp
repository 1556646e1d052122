/*
 * Measures squared distances from a segment to another segment and to a triangle. The triangle
 * test first looks for a crossing, then takes the least of the endpoint and edge distances, using
 * the segment test for the edges. Results stay squared, so callers compare them with squared
 * radii.
 */
#include "gameplay/TriangleDistance.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx {

float SegmentSegmentDistanceSq(const glm::vec3& p1, const glm::vec3& q1, const glm::vec3& p2, const glm::vec3& q2) {
    const float eps = 1e-6f * 1e-6f;
    const glm::vec3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const float a = glm::dot(d1, d1), e = glm::dot(d2, d2), f = glm::dot(d2, r);
    float s = 0.0f, t = 0.0f;
    if (a <= eps && e <= eps) return glm::dot(r, r);
    if (a <= eps) {
        t = std::clamp(f / e, 0.0f, 1.0f);
    } else {
        const float c = glm::dot(d1, r);
        if (e <= eps) {
            s = std::clamp(-c / a, 0.0f, 1.0f);
        } else {
            const float b = glm::dot(d1, d2);
            const float denom = a * e - b * b;
            // This is the closest point on the first segment to the second one's endless line. A
            // zero denom means parallel lines, where s = 0 avoids the division.
            s = denom > 0.0f ? std::clamp((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
            t = (b * s + f) / e;
            // When t leaves 0..1 the nearest point of the second segment is an endpoint, so s is
            // solved again for that endpoint; keeping the old s could overstate the distance.
            if (t < 0.0f) {
                t = 0.0f;
                s = std::clamp(-c / a, 0.0f, 1.0f);
            } else if (t > 1.0f) {
                t = 1.0f;
                s = std::clamp((b - c) / a, 0.0f, 1.0f);
            }
        }
    }
    const glm::vec3 between = (p1 + d1 * s) - (p2 + d2 * t);
    return glm::dot(between, between);
}

namespace {

float DistanceSq(const glm::vec3& a, const glm::vec3& b) { return glm::dot(a - b, a - b); }

// Whether the segment crosses the triangle's plane at a point inside the triangle.
bool SegmentPiercesTriangle(const glm::vec3& p, const glm::vec3& q, const glm::vec3& a, const glm::vec3& b,
                            const glm::vec3& c) {
    const glm::vec3 n = glm::cross(b - a, c - a);
    // A triangle without area has no usable normal; the edge distances still answer for it.
    if (glm::length(n) <= 1e-10f) return false;
    const float dp = glm::dot(n, p - a), dq = glm::dot(n, q - a);
    // Equal signs mean both ends lie on one side. Equal values, including both zero for a segment
    // in the plane, would divide by zero below.
    if (dp == dq || (dp > 0.0f && dq > 0.0f) || (dp < 0.0f && dq < 0.0f)) return false;
    // With dp = 3 and dq = -1 the crossing lies 3 / 4 of the way from p to q.
    const glm::vec3 x = p + (q - p) * (dp / (dp - dq));
    // A point inside the triangle is its own closest point, so a gap beyond the tolerance means
    // the plane was crossed outside.
    return DistanceSq(ClosestPointOnTriangle(x, a, b, c), x) <= 1e-7f * 1e-7f;
}

} // namespace

float SegmentTriangleDistanceSq(const glm::vec3& p, const glm::vec3& q, const glm::vec3& a, const glm::vec3& b,
                                const glm::vec3& c) {
    if (SegmentPiercesTriangle(p, q, a, b, c)) return 0.0f;
    // Without a crossing, the nearest pair includes either an end of the segment or a point on an
    // edge, so these five distances cover every case.
    float best = std::min(DistanceSq(p, ClosestPointOnTriangle(p, a, b, c)), DistanceSq(q, ClosestPointOnTriangle(q, a, b, c)));
    best = std::min(best, SegmentSegmentDistanceSq(p, q, a, b));
    best = std::min(best, SegmentSegmentDistanceSq(p, q, b, c));
    return std::min(best, SegmentSegmentDistanceSq(p, q, c, a));
}

} // namespace kx
