// The one spherical blend of rotations: exact ends, the shorter arc, and the normalised form's
// identity for inputs that aren't rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/quaternion.hpp>

#include "base/Rotations.h"

using namespace kx;

TEST(Rotations, SlerpEndsExactlyOnItsInputsAndTakesTheShorterArc) {
    const glm::quat a = glm::angleAxis(0.3f, glm::normalize(glm::vec3(1, 2, 3)));
    const glm::quat b = glm::angleAxis(2.1f, glm::normalize(glm::vec3(-2, 1, 0.5f)));
    EXPECT_EQ(SlerpShorter(a, b, 0.0f), a);
    EXPECT_EQ(SlerpShorter(a, b, 1.0f), b);
    // -b is the same rotation: the blend flips it and ends on b itself.
    EXPECT_EQ(SlerpShorter(a, -b, 1.0f), b);

    // Halfway between no turn and a quarter turn is an eighth of a turn, either sign of the end.
    const glm::quat none(1, 0, 0, 0), quarter = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
    for (const glm::quat& end : {quarter, -quarter}) {
        const glm::quat half = SlerpShorter(none, end, 0.5f);
        EXPECT_NEAR(glm::angle(half), glm::quarter_pi<float>(), 1e-5f);
        EXPECT_NEAR(glm::length(half), 1.0f, 1e-6f);
        EXPECT_GT(half.w, 0.0f);
    }

    // Nearly equal rotations blend linearly and stay unit length.
    const glm::quat near = glm::angleAxis(1e-5f, glm::vec3(1, 0, 0));
    EXPECT_NEAR(glm::length(SlerpShorter(none, near, 0.5f)), 1.0f, 1e-6f);
}

TEST(Rotations, NormalisedSlerpGivesUnitRotationsOrTheIdentity) {
    const glm::quat a = glm::angleAxis(0.5f, glm::vec3(0, 0, 1)) * 3.0f;
    const glm::quat b = glm::angleAxis(1.5f, glm::vec3(0, 0, 1)) * 3.0f;
    EXPECT_NEAR(glm::length(SlerpShorterNormalised(a, b, 0.4f)), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::angle(SlerpShorterNormalised(a, b, 0.5f)), 1.0f, 1e-5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const glm::quat identity(1, 0, 0, 0);
    EXPECT_EQ(SlerpShorterNormalised(glm::quat(0, 0, 0, 0), glm::quat(0, 0, 0, 0), 0.5f), identity);
    EXPECT_EQ(SlerpShorterNormalised(glm::quat(nan, 0, 0, 0), identity, 0.5f), identity);
}
