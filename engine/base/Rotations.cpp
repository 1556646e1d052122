/*
 * Blends two rotations by weighting their components, and in the normalised variant replaces an
 * unusable result with the identity.
 */
#include "base/Rotations.h"

#include <cmath>

namespace kx {

glm::quat SlerpShorter(glm::quat a, glm::quat b, float t) {
    float d = glm::dot(a, b);
    // q and -q are the same rotation, so a negative dot product means the flipped b is the nearer
    // one.
    if (d < 0.0f) {
        b = -b;
        d = -d;
    }
    // Near d = 1 the sine below goes to 0 and can't be divided by, and a d rounded above 1 would
    // make acos return NaN.
    if (d > 0.9999999f) return glm::normalize(glm::quat(a.w + t * (b.w - a.w), a.x + t * (b.x - a.x),
                                                        a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)));
    // At either end the weights are exactly 1 and 0: the same figures without the trigonometry.
    float wa = t == 0.0f ? 1.0f : 0.0f, wb = t == 0.0f ? 0.0f : 1.0f;
    if (t != 0.0f && t != 1.0f) {
        const float theta = std::acos(d);
        const float s = std::sin(theta);
        wa = std::sin((1.0f - t) * theta) / s;
        wb = std::sin(t * theta) / s;
    }
    return glm::quat(wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z);
}

glm::quat SlerpShorterNormalised(const glm::quat& a, const glm::quat& b, float t) {
    const glm::quat q = SlerpShorter(a, b, t);
    const float length = glm::length(q);
    // The negated comparison also catches NaN, which fails every ordering.
    if (!(length > 0.0f) || !std::isfinite(length)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return q / length;
}

} // namespace kx
