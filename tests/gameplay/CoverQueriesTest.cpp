// The cover queries: scoring, filters, the threat tests with rays, and peek points.
#include <gtest/gtest.h>

#include "CoverLevel.h"

namespace kx::test {

namespace {

// The lean defaults to "none", so a high point made this way has no place to peek from. Tests that
// need a point unable to shoot build on that.
CoverAddRequest PointAt(glm::vec3 position, glm::vec3 dir, const char* height = "low", const char* lean = "none") {
    CoverAddRequest r;
    r.position = position;
    r.dir = dir;
    r.height = height;
    r.lean = lean;
    return r;
}

CoverFindOptions Near(glm::vec3 near) {
    CoverFindOptions o;
    o.near = near;
    return o;
}

} // namespace

// A low point peeks from where it stands. A high one steps 0.7 m to the threat's side, or to its
// only open side if the threat is on the other, and without a lean it has no peek point.
TEST(CoverPeek, ThePeekPointIsOnTheThreatsSideWhenOneCanLeanThere) {
    const glm::vec3 facing(0, 0, -1);   // its left is -x
    const struct {
        const char* name;
        bool high, left, right;
        glm::vec3 threat;
        std::optional<glm::vec3> peek;
    } cases[] = {
        {"low: over the top", false, false, false, {5, 0, -5}, glm::vec3(0, 0, 0)},
        {"threat on the left", true, true, true, {-5, 0, -5}, glm::vec3(-0.7f, 0, 0)},
        {"threat on the right", true, true, true, {5, 0, -5}, glm::vec3(0.7f, 0, 0)},
        {"left only, threat on the right", true, true, false, {5, 0, -5}, glm::vec3(-0.7f, 0, 0)},
        {"right only, threat on the left", true, false, true, {-5, 0, -5}, glm::vec3(0.7f, 0, 0)},
        {"no lean", true, false, false, {-5, 0, -5}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoverPoint p;
        p.facing = facing;
        p.high = c.high;
        p.lean_left = c.left;
        p.lean_right = c.right;
        const std::optional<glm::vec3> peek = PeekPoint(p, c.threat);
        // This has to stop the test on a mismatch, as the lines below read both optionals.
        ASSERT_EQ(peek.has_value(), c.peek.has_value());
        if (peek) {
            EXPECT_LT(glm::length(*peek - *c.peek), 1e-5f);
        }
    }
}

TEST(CoverFind, EveryScoringTermInItsPlace) {
    const glm::vec3 from(0, 0, -10);
    // In the first case the point is 2 m from `near` and faces a threat 10 m away, 4 m off the
    // ideal 6. The flank cases stand 5 m from the threat and differ only in `side`: the asked side
    // is worth exactly 5, 7.58443 against 2.58443.
    const struct {
        const char* name;
        glm::vec3 position, dir, near;
        bool flank;
        float side;
        float score;
    } cases[] = {
        {"distance, facing, ideal and a shot", {0, 0, 0}, {0, 0, -1}, {0, 0, 2}, false, 0, 5.3f},
        {"flank on the wrong side", {4, 0, -7}, {-1, 0, 0}, {0, 0, 0}, true, -1, 2.58443f},
        {"flank on the asked side", {4, 0, -7}, {-1, 0, 0}, {0, 0, 0}, true, 1, 7.58443f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoverSystem cover;
        cover.Reset({});
        cover.Add(PointAt(c.position, c.dir));
        CoverFindOptions o = Near(c.near);
        o.from = from;
        // The flank cases leave the ideal distance unset, so that term stays out of their scores.
        o.ideal = c.flank ? std::nullopt : std::optional<float>(6.0f);
        o.flank = c.flank;
        o.side = c.side;
        const std::vector<CoverFindEntry> found = cover.Find(o);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NEAR(found[0].score, c.score, 1e-3f);
        EXPECT_TRUE(found[0].can_shoot) << "no physics: every line is clear";
        EXPECT_FALSE(found[0].is_protected);
    }
}

TEST(CoverFind, FiltersReachHeightFacingAndClaims) {
    CoverSystem cover;
    cover.Reset({});
    const glm::vec3 toward_threat(0, 0, -1);
    // The point is 20 m from `near` and must still be found with the default reach.
    const std::uint32_t at_reach = cover.Add(PointAt({20, 0, 0}, toward_threat));
    const std::uint32_t too_high = cover.Add(PointAt({0, 6.01f, 0}, toward_threat));
    const std::uint32_t away = cover.Add(PointAt({1, 0, 0}, {0, 0, 1}));
    const std::uint32_t high = cover.Add(PointAt({2, 0, 0}, toward_threat, "high", "none"));
    const std::uint32_t claimed = cover.Add(PointAt({3, 0, 0}, toward_threat));
    ASSERT_TRUE(cover.Claim(claimed, "brain2"));

    CoverFindOptions o = Near({0, 0, 0});
    o.count = 10;
    // The ids are sorted because Find orders by score. The expected lists are in the order of
    // adding, which is rising id order.
    const auto ids = [&](const CoverFindOptions& opts) {
        std::vector<std::uint32_t> out;
        for (const CoverFindEntry& e : cover.Find(opts)) out.push_back(e.point.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{at_reach, away, high})) << "6.01 m above and claimed skipped";
    // The options are changed step by step and keep their earlier settings, so each check adds one
    // filter to those before it.
    o.owner = "brain2";
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{at_reach, away, high, claimed})) << "one's own claim";
    o.owner = "brain1";
    // With `unclaimed` off, the point held by "brain2" is offered to "brain1" as well.
    o.unclaimed = false;
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{at_reach, away, high, claimed}));
    // The threat stands at -z, so the point facing +z drops out. Before a threat was given, facing
    // didn't matter.
    o.from = glm::vec3(0, 0, -10);
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{at_reach, high, claimed})) << "facing away is no cover";
    o.height = "high";
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{high}));
    o.height = "low";
    EXPECT_EQ(ids(o), (std::vector<std::uint32_t>{at_reach, claimed}));
    (void)too_high;
}

TEST(CoverFind, CountsListsTiesAndTheShootRule) {
    CoverSystem cover;
    cover.Reset({});
    // Two points equally far from near: the lower id goes first.
    const std::uint32_t first = cover.Add(PointAt({-2, 0, 0}, {0, 0, -1}));
    const std::uint32_t second = cover.Add(PointAt({2, 0, 0}, {0, 0, -1}));
    CoverFindOptions o = Near({0, 0, 0});
    // A count of 0 is treated as 1, so both rounds return the same single point.
    for (int count : {0, 1}) {
        o.count = count;
        const auto found = cover.Find(o);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].point.id, first);
    }
    o.count = 3;
    const auto both = cover.Find(o);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].point.id, second);
    EXPECT_FALSE(both[0].threat_given);

    o.count = 1;
    o.shoot = true;
    EXPECT_TRUE(cover.Find(o).empty()) << "shoot without a threat finds nothing";
    o.from = glm::vec3(0, 0, -10);
    EXPECT_EQ(cover.Find(o).size(), 1u);
    cover.Remove(first);
    cover.Remove(second);
    // A high point without a lean has no peek point and so can't shoot. With `shoot` on the result
    // is empty, and with it off the same point comes back with `can_shoot` false.
    cover.Add(PointAt({0, 0, 0}, {0, 0, -1}, "high", "none"));
    const auto nowhere = cover.Find(o);
    EXPECT_TRUE(nowhere.empty()) << "the best point can't shoot";
    o.shoot = false;
    const auto high = cover.Find(o);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_FALSE(high[0].can_shoot);
    EXPECT_FALSE(high[0].peek.has_value());
}

TEST(CoverFind, OnlyTheTwentyFourBestMeetTheThreatsRays) {
    CoverSystem cover;
    cover.Reset({});
    // The points are 0.5 m apart along x, so a higher id means farther from `near`: id 24 is at
    // 11.5 m. Although 30 are asked for, the ones past the 24th are cut before the rays and don't
    // come back.
    for (int i = 0; i < 30; ++i) cover.Add(PointAt({float(i) * 0.5f, 0, 0}, {0, 0, -1}));
    CoverFindOptions o = Near({0, 0, 0});
    o.from = glm::vec3(0, 0, -10);
    o.count = 30;
    const auto found = cover.Find(o);
    ASSERT_EQ(found.size(), 24u);
    for (const CoverFindEntry& e : found) EXPECT_LE(e.point.id, 24u) << "the nearest 24";
}

// The radius includes its edge: 0 still finds the point exactly at the centre, and 2 finds the one
// exactly 2 m away. The third is 8 m off and stays out.
TEST(CoverNear, ListsPointsWithinTheRadiusInListOrder) {
    CoverSystem cover;
    cover.Reset({});
    const std::uint32_t centre = cover.Add(PointAt({1, 1, 1}, {0, 0, -1}));
    const std::uint32_t close = cover.Add(PointAt({1, 1, 3}, {0, 0, -1}));
    cover.Add(PointAt({9, 1, 1}, {0, 0, -1}));
    const auto at_centre = cover.Near({1, 1, 1}, 0.0f);
    ASSERT_EQ(at_centre.size(), 1u);
    EXPECT_EQ(at_centre[0].id, centre);
    const auto within = cover.Near({1, 1, 1}, 2.0f);
    ASSERT_EQ(within.size(), 2u);
    EXPECT_EQ(within[1].id, close);
}

TEST_F(CoverLevel, APointBehindAWallProtectsFromAThreatBeyondIt) {
    Floor(15);
    WallAlongX("Wall", -4, 8, -1.0f, 2.5f);   // its near face at z = -1, 0.2 m thick
    Start(true);
    // Each edge runs 0.5 m from its face of the wall and is 6 m long, so each gives six points,
    // twelve in all. The two rows face opposite ways and are therefore not taken for twins.
    SetEdges({BorderEdge({-3, 0, -0.5f}, {3, 0, -0.5f}), BorderEdge({3, 0, -1.7f}, {-3, 0, -1.7f})});
    const glm::vec3 threat(0, 0, -8);
    CoverFindOptions o = Near({0, 0, 3});
    o.from = threat;
    o.max_dist = 10;
    const auto found = cover.Find(o);
    // The points on the far side face +z, away from the threat, so Find can only return one from
    // the near side.
    ASSERT_EQ(found.size(), 1u);
    const CoverFindEntry& best = found[0];
    EXPECT_GT(best.point.position.z, -1.0f) << "on the side away from the threat";
    EXPECT_EQ(best.point.facing, glm::vec3(0, 0, -1));
    EXPECT_TRUE(best.is_protected);
    EXPECT_TRUE(cover.Protects(best.point.id, threat));
    EXPECT_TRUE(cover.Stats().found >= 12) << "both faces of the wall";
    for (const CoverPoint& p : cover.State().points)
        if (p.position.z < -1.0f) {
            // Nothing stands between these points at z = -1.7 and the threat at z = -8; the wall
            // is behind them.
            EXPECT_FALSE(cover.Protects(p.id, threat)) << "the threat's side";
        }
}

} // namespace kx::test
