/*
 * Sorts the point into a vertex, edge or face region by the signs of six dot products and returns
 * from the first region that fits.
 */
#include "base/Triangles.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx {

glm::vec3 ClosestPointOnTriangle(const glm::vec3& point, const glm::vec3& a3, const glm::vec3& b3,
                                 const glm::vec3& c3) {
    const glm::dvec3 p(point), a(a3), b(b3), c(c3);
    const glm::dvec3 ab = b - a, ac = c - a;
    const glm::dvec3 ap = p - a;
    const double d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a3;
    const glm::dvec3 bp = p - b;
    const double d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b3;
    // vc, vb and va are the unscaled weights of c, b and a. One at or below zero puts the
    // projected point on or beyond the opposite edge.
    const double vc = d1 * d4 - d3 * d2;
    // The share of the way along ab: d1 = 1 and d3 = -3 give a quarter. The floor keeps the
    // divisor above zero.
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return glm::vec3(a + ab * (d1 / std::max(1e-300, d1 - d3)));
    const glm::dvec3 cp = p - c;
    const double d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c3;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return glm::vec3(a + ac * (d2 / std::max(1e-300, d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0)
        return glm::vec3(b + (c - b) * ((d4 - d3) / std::max(1e-300, (d4 - d3) + (d5 - d6))));
    // The sum equals the squared length of ab x ac, so it vanishes with the area.
    const double s = va + vb + vc;
    if (std::fabs(s) > 1e-300) return glm::vec3(a + ab * (vb / s) + ac * (vc / s));
    return a3;
}

} // namespace kx
