// The finger wrap: a three-segment finger closing against hand-made surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gameplay/FingerWrap.h"

namespace kx {
namespace {

// A finger along +y from the origin, bending about x toward +z.
FingerChain StraightFinger(const glm::vec3& maxAngle) {
    FingerChain c;
    c.positions[1] = {0.0f, 0.04f, 0.0f};
    c.positions[2] = {0.0f, 0.025f, 0.0f};
    c.tip = {0.0f, 0.02f, 0.0f};
    c.thickness = glm::vec3(0.008f);
    c.max_angle = maxAngle;
    c.relaxed = glm::vec3(5.0f, 6.0f, 7.0f);
    c.curled = glm::vec3(30.0f, 0.0f, 0.0f);
    return c;
}

void AddQuad(TriangleBvh& bvh, const glm::vec3& corner, const glm::vec3& u, const glm::vec3& v) {
    bvh.triangles.push_back({{corner, corner + u, corner + u + v}});
    bvh.triangles.push_back({{corner, corner + u + v, corner + v}});
}

void Finish(TriangleBvh& bvh) {
    for (const PlacedTriangle& t : bvh.triangles) {
        bvh.mins.push_back(glm::min(t.p[0], glm::min(t.p[1], t.p[2])));
        bvh.maxs.push_back(glm::max(t.p[0], glm::max(t.p[1], t.p[2])));
    }
    bvh.Build();
}

// A wall z = depth across the finger's reach (x -0.1..0.1, y from..to).
TriangleBvh Wall(float depth, float from = -0.1f, float to = 0.2f) {
    TriangleBvh bvh;
    AddQuad(bvh, {-0.1f, from, depth}, {0.2f, 0.0f, 0.0f}, {0.0f, to - from, 0.0f});
    Finish(bvh);
    return bvh;
}

const TriangleBvh::Region kEverywhere{glm::vec3(0.0f), 10.0f};

TEST(FingerChainPose, JointsAndTipFollowTheAngles) {
    const FingerChain c = StraightFinger({70, 95, 55});
    const float open[3] = {0, 0, 0}, bent[3] = {90, 0, 0};
    const FingerChain::Posed a = c.Pose(open), b = c.Pose(bent);
    EXPECT_NEAR(glm::distance(a.tip, glm::vec3(0, 0.085f, 0)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(b.joints[1], glm::vec3(0, 0, 0.04f)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(b.tip, glm::vec3(0, 0, 0.085f)), 0.0f, 1e-6f);
}

TEST(FingerChainSameAs, ToleratesSmallMovesAndNoticesRealOnes) {
    const FingerChain a = StraightFinger({70, 95, 55});
    FingerChain b = a;
    b.base[3] += glm::vec4(0.0005f, 0, 0, 0);
    EXPECT_TRUE(FingerChain::SameAs(a, b, 0.001f, 0.5f));
    b.base[3] += glm::vec4(0.001f, 0, 0, 0);
    EXPECT_FALSE(FingerChain::SameAs(a, b, 0.001f, 0.5f));
    b = a;
    b.rests[1] = glm::angleAxis(glm::radians(1.0f), glm::vec3(1, 0, 0));
    EXPECT_FALSE(FingerChain::SameAs(a, b, 0.001f, 0.5f));
    b = a;
    b.max_angle.x = 71.0f;
    EXPECT_FALSE(FingerChain::SameAs(a, b, 0.001f, 0.5f));
}

TEST(WrapFinger, NothingInReachGivesTheRelaxedPose) {
    for (const TriangleBvh& bvh : {TriangleBvh{}, Wall(1.0f)}) {
        const FingerResult r = WrapFinger(StraightFinger({70, 95, 55}), bvh);
        EXPECT_FALSE(r.contact);
        EXPECT_FLOAT_EQ(r.clearance, -1.0f);
        EXPECT_FLOAT_EQ(r.angles[0], 5.0f);
        EXPECT_FLOAT_EQ(r.angles[2], 7.0f);
    }
}

TEST(WrapFinger, AFingerClosesUntilItTouchesTheWall) {
    const TriangleBvh bvh = Wall(0.03f);
    const FingerResult r = WrapFinger(StraightFinger({70, 95, 55}), bvh);
    ASSERT_TRUE(r.contact);
    EXPECT_GE(r.clearance, 0.0f);
    EXPECT_LT(r.clearance, 0.003f);
    EXPECT_GT(r.angles[0], 0.0f);
    EXPECT_LT(r.angles[0], 70.0f);
    // The pose found stays clear of the wall.
    const bool none[3] = {false, false, false};
    EXPECT_EQ(TestFingerPose(StraightFinger({70, 95, 55}), bvh, kEverywhere, r.angles, none, 0), -1);
}

TEST(CurlFinger, AFingerInsideTheSurfaceOpensBackwardsFirst) {
    // A plate cutting the open finger's two outer segments, clear once they bend back a little.
    const TriangleBvh bvh = Wall(0.005f, 0.045f, 0.1f);
    const FingerChain c = StraightFinger({70, 95, 55});
    const bool none[3] = {false, false, false};
    const float open[3] = {0, 0, 0};
    ASSERT_GE(TestFingerPose(c, bvh, kEverywhere, open, none, 0), 0);
    float angles[3];
    bool locked[3];
    EXPECT_TRUE(CurlFinger(c, bvh, kEverywhere, {1, 1, 1}, angles, locked));
    EXPECT_FALSE(locked[0] || locked[1] || locked[2]);
    EXPECT_LT(angles[0], 0.0f);   // it had to open to start
    EXPECT_GE(angles[0], -0.351f * 70.0f);
}

TEST(CurlFinger, AFingerThatCantOpenFreeLocksWhatCollides) {
    // A patch around the knuckle that the first segment never leaves, and a wall ahead.
    TriangleBvh bvh;
    AddQuad(bvh, {-0.02f, -0.01f, 0.0f}, {0.04f, 0, 0}, {0, 0.015f, 0});
    AddQuad(bvh, {-0.1f, -0.1f, 0.03f}, {0.2f, 0, 0}, {0, 0.3f, 0});
    Finish(bvh);
    float angles[3];
    bool locked[3];
    EXPECT_TRUE(CurlFinger(StraightFinger({70, 95, 55}), bvh, kEverywhere, {1, 1, 1}, angles, locked));
    EXPECT_TRUE(locked[0]);
    EXPECT_FALSE(locked[1]);
    EXPECT_GT(angles[0], 0.0f);
}

// A tiny plate on the circle the outer segments sweep about the middle joint, at `degrees`.
TriangleBvh PlateOnTheSweep(float degrees) {
    const glm::vec3 joint(0.0f, 0.04f, 0.0f);
    const glm::vec3 d(0.0f, std::cos(glm::radians(degrees)), std::sin(glm::radians(degrees)));
    const glm::vec3 p = joint + 0.045f * d;
    TriangleBvh bvh;
    bvh.triangles.push_back({{p - glm::vec3(0.002f, 0, 0), p + glm::vec3(0.002f, 0, 0), p + 0.003f * d}});
    Finish(bvh);
    return bvh;
}

TEST(CurlFinger, ContactBetweenTheFullCurlAndTheOvershootCounts) {
    const FingerChain c = StraightFinger({0, 100, 0});
    float angles[3];
    bool locked[3];
    // Reached at 110 degrees: beyond 100 % of (1, 1, 1), inside its 120 %.
    EXPECT_TRUE(CurlFinger(c, PlateOnTheSweep(120.0f), kEverywhere, {1, 1, 1}, angles, locked));
    EXPECT_GT(angles[1], 100.0f);
    EXPECT_LT(angles[1], 120.0f);
    // Never reached within 120 %: the finger stays at its full curl.
    EXPECT_FALSE(CurlFinger(c, PlateOnTheSweep(150.0f), kEverywhere, {1, 1, 1}, angles, locked));
    EXPECT_NEAR(angles[1], 100.0f, 1e-3f);
}

TEST(WrapFinger, TheNextProfileTakesOverAndTheEndingIsCurledOrRelaxed) {
    FingerChain c = StraightFinger({0, 100, 0});
    // Only the fourth profile (1.1 on the middle joint, 132 degrees at its overshoot) gets there.
    FingerResult r = WrapFinger(c, PlateOnTheSweep(135.0f));
    EXPECT_TRUE(r.contact);
    EXPECT_GT(r.angles[1], 120.0f);
    // Out of every profile's sweep: the curled pose when it is free, else the relaxed one.
    r = WrapFinger(c, PlateOnTheSweep(170.0f));
    EXPECT_FALSE(r.contact);
    EXPECT_FLOAT_EQ(r.clearance, -1.0f);
    EXPECT_FLOAT_EQ(r.angles[0], 30.0f);
    c.curled = glm::vec3(0.0f, 170.0f, 0.0f);
    r = WrapFinger(c, PlateOnTheSweep(170.0f));
    EXPECT_FALSE(r.contact);
    EXPECT_FLOAT_EQ(r.angles[1], 6.0f);
}

} // namespace
} // namespace kx
