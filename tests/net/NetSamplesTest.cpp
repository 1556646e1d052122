// Playback a tenth of a second behind, no blending across an epoch, carrying a body forward, and
// the host's speed check with its corrections.
#include <gtest/gtest.h>

#include "net/NetSamples.h"

using kx::Network;
using namespace kx::net;

namespace {

StateSample At(float time, float x, uint8_t epoch = 0, float yaw = 0.0f) {
    StateSample s;
    s.time = time;
    s.position = {x, 0.0f, 0.0f};
    s.epoch = epoch;
    s.yaw = yaw;
    return s;
}

} // namespace

TEST(SampleBuffer, PlaysBackATenthBehind) {
    SampleBuffer b;
    b.Push(At(1.00f, 0.0f));
    b.Push(At(1.05f, 1.0f));
    b.Push(At(1.10f, 2.0f));
    b.Push(At(1.10f, 9.0f));   // not newer: dropped
    EXPECT_EQ(b.Size(), 3u);
    EXPECT_FLOAT_EQ(b.PlaybackTime(), 0.90f);
    StateSample s;
    ASSERT_TRUE(b.Sample(0.0f, s));
    EXPECT_NEAR(b.PlaybackTime(), 0.91f, 1e-5f);
    EXPECT_FLOAT_EQ(s.position.x, 0.0f);   // 1.00 shown at first
    // Following along at the senders' pace settles 0.1 s behind the newest.
    float t = 1.10f;
    for (int i = 0; i < 100; ++i) {
        t += 0.01f;
        b.Push(At(t, (t - 1.0f) * 20.0f));
        b.Sample(0.01f, s);
    }
    EXPECT_NEAR(b.PlaybackTime(), t - 0.1f, 0.005f);
    EXPECT_NEAR(s.position.x, (t - 0.1f - 1.0f) * 20.0f, 0.1f);
    // More than 0.25 s off its target: a jump to it.
    b.Push(At(t + 1.0f, 0.0f));
    b.Sample(0.0f, s);
    EXPECT_FLOAT_EQ(b.PlaybackTime(), t + 1.0f - 0.1f);
}

TEST(SampleBuffer, EpochChangeIsNotBlended) {
    SampleBuffer b;
    b.Push(At(1.0f, 0.0f, 1));
    b.Push(At(1.1f, 10.0f, 2));
    b.Push(At(1.15f, 10.0f, 2));
    StateSample s;
    b.Sample(0.0f, s);
    b.Sample(0.12f, s);   // between the first two
    EXPECT_FLOAT_EQ(s.position.x, 0.0f);
}

TEST(SampleBuffer, YawTakesTheShorterWay) {
    SampleBuffer b;
    b.Push(At(1.0f, 0.0f, 0, 350.0f));
    b.Push(At(1.2f, 0.0f, 0, 10.0f));
    b.Push(At(1.25f, 0.0f, 0, 10.0f));
    StateSample s;
    b.Sample(0.0f, s);
    b.Sample(0.195f, s);   // halfway, near 1.1
    EXPECT_GT(s.yaw, 355.0f);
    EXPECT_LT(s.yaw, 365.0f);
}

TEST(CarryForward, CappedAtHalfASecond) {
    Network::BodyState moving;
    moving.valid = true;
    moving.velocity = {1, 0, 0};
    moving.angular_velocity = {0, 3.14159265f, 0};
    glm::vec3 p;
    glm::quat q;
    CarryForward(moving, 2.0f, p, q);
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_NEAR(std::fabs(glm::dot(q, glm::angleAxis(1.5707963f, glm::vec3(0, 1, 0)))), 1.0f, 1e-5f);
    Network::BodyState still = moving;
    still.valid = false;
    CarryForward(still, 2.0f, p, q);
    EXPECT_FLOAT_EQ(p.x, 0.0f);
}

TEST(SpeedCheck, ClampsThenCorrects) {
    SpeedCheck check;
    const float limit = 5.0f;
    check.Check({0, 0, 0}, 0, 0, limit, 10.0, -1.0, true);   // the reference
    // 0.1 s later, 20 m away: 1.125 m toward it at its height; the reference stays.
    SpeedCheck::Verdict v = check.Check({20, 3, 0}, 0, 0, limit, 10.1, -1.0, true);
    EXPECT_NEAR(v.position.x, 1.125f, 1e-4f);
    EXPECT_FLOAT_EQ(v.position.y, 3.0f);
    EXPECT_FALSE(v.speeding);
    // 0.4 s after the reference: moved 5 * 0.4 m, counted, told once.
    v = check.Check({20, 0, 0}, 0, 0, limit, 10.4, -1.0, true);
    EXPECT_NEAR(v.position.x, 2.0f, 1e-4f);
    EXPECT_TRUE(v.speeding);
    EXPECT_NEAR(v.speed, 20.0f / 0.4f, 1e-3f);
    EXPECT_TRUE(v.place);
    // Quiet for 0.6 s: still held back, not counted.
    v = check.Check({40, 0, 0}, 0, 0, limit, 10.7, -1.0, true);
    EXPECT_FALSE(v.speeding);
    EXPECT_NEAR(v.position.x, 2.0f + 5.0f * 0.3f, 1e-4f);
    v = check.Check({60, 0, 0}, 0, 0, limit, 11.1, -1.0, true);
    EXPECT_TRUE(v.speeding);
    EXPECT_TRUE(v.place);
    // The client's epoch after the place answers it and is no teleport.
    v = check.Check({80, 0, 0}, 0, 1, limit, 11.4, -1.0, true);
    EXPECT_LT(v.position.x, 10.0f);
}

TEST(SpeedCheck, NotCheckedWhenSeatedUnlimitedOrPlaced) {
    struct Case {
        uint32_t seat;
        float limit;
        double grace;
    };
    for (const Case c : {Case{7, 5.0f, -1.0}, Case{0, 0.0f, -1.0}, Case{0, 5.0f, 20.0}}) {
        SpeedCheck check;
        check.Check({0, 0, 0}, c.seat, 0, c.limit, 10.0, c.grace, true);
        const SpeedCheck::Verdict v = check.Check({50, 0, 0}, c.seat, 0, c.limit, 10.5, c.grace, true);
        EXPECT_FLOAT_EQ(v.position.x, 50.0f) << c.seat << " " << c.limit;
        EXPECT_FALSE(v.speeding);
    }
    // A teleport of its own (a new epoch) is taken once a second.
    SpeedCheck check;
    check.Check({0, 0, 0}, 0, 0, 5.0f, 10.0, -1.0, true);
    EXPECT_FLOAT_EQ(check.Check({50, 0, 0}, 0, 1, 5.0f, 10.5, -1.0, true).position.x, 50.0f);
    EXPECT_TRUE(check.Check({100, 0, 0}, 0, 2, 5.0f, 11.0, -1.0, true).speeding);
}
