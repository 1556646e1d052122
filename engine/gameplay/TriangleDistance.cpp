#include "gameplay/TriangleDistance.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx {

glm::vec3 ClosestPointOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
    const glm::vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f) return a;
    const glm::vec3 bp = p - b;
    const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return a + ab * (d1 / (d1 - d3));
    const glm::vec3 cp = p - c;
    const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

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
            s = denom > 0.0f ? std::clamp((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
            t = (b * s + f) / e;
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
    if (glm::length(n) <= 1e-10f) return false;
    const float dp = glm::dot(n, p - a), dq = glm::dot(n, q - a);
    if (dp == dq || (dp > 0.0f && dq > 0.0f) || (dp < 0.0f && dq < 0.0f)) return false;
    const glm::vec3 x = p + (q - p) * (dp / (dp - dq));
    return DistanceSq(ClosestPointOnTriangle(x, a, b, c), x) <= 1e-7f * 1e-7f;
}

} // namespace

float SegmentTriangleDistanceSq(const glm::vec3& p, const glm::vec3& q, const glm::vec3& a, const glm::vec3& b,
                                const glm::vec3& c) {
    if (SegmentPiercesTriangle(p, q, a, b, c)) return 0.0f;
    float best = std::min(DistanceSq(p, ClosestPointOnTriangle(p, a, b, c)), DistanceSq(q, ClosestPointOnTriangle(q, a, b, c)));
    best = std::min(best, SegmentSegmentDistanceSq(p, q, a, b));
    best = std::min(best, SegmentSegmentDistanceSq(p, q, b, c));
    return std::min(best, SegmentSegmentDistanceSq(p, q, c, a));
}

} // namespace kx
