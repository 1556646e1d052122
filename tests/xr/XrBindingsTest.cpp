/*
 * Checks the controller binding table as plain data, without starting an OpenXR runtime. Rows
 * turns one profile into a set of action and path names, and most tests look up pairs that must or
 * must not be in it. Order and row counts are checked on the table itself, because a set keeps
 * neither.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "xr/XrState.h"

namespace {

// The (action, path) rows of one profile.
std::set<std::pair<std::string, std::string>> Rows(const char* profile) {
    // Equal rows collapse into one, and a path that matches no profile gives an empty set, with
    // which a check for a missing row passes too.
    std::set<std::pair<std::string, std::string>> rows;
    for (const kx::XrProfile& p : kx::XrProfiles())
        if (std::string(p.path) == profile)
            for (const kx::Xr::Binding& b : p.rows) rows.insert({kx::XrActionName(b.action), b.path});
    return rows;
}

constexpr const char* kTouch = "/interaction_profiles/oculus/touch_controller";
constexpr const char* kIndex = "/interaction_profiles/valve/index_controller";
constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";

TEST(XrBindings, ProfilesInOrderWithTheirCounts) {
    const auto& profiles = kx::XrProfiles();
    // Stops the test here on a wrong count, as the loop below indexes three profiles.
    ASSERT_EQ(profiles.size(), 3u);
    const std::pair<const char*, size_t> expected[] = {{kTouch, 18}, {kIndex, 18}, {kSimple, 9}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(profiles[i].path, expected[i].first);
        EXPECT_EQ(profiles[i].rows.size(), expected[i].second) << expected[i].first;
        // Every profile ends with the shared pose and haptic rows.
        const auto& rows = profiles[i].rows;
        // The shared block is the last six rows: it starts at index 12 of 18 for the two stick
        // controllers and at index 3 of 9 for the simple one.
        EXPECT_STREQ(kx::XrActionName(rows[rows.size() - 6].action), "grip_pose");
        EXPECT_STREQ(rows.back().path, "/user/hand/right/output/haptic");
    }
}

TEST(XrBindings, SticksMoveOnTheLeftAndTurnOnTheRight) {
    for (const char* profile : {kTouch, kIndex}) {
        const auto rows = Rows(profile);
        EXPECT_TRUE(rows.count({"move", "/user/hand/left/input/thumbstick"})) << profile;
        EXPECT_TRUE(rows.count({"turn", "/user/hand/right/input/thumbstick"})) << profile;
        // The opposite hand is checked as well, so binding an action to both sticks fails.
        EXPECT_FALSE(rows.count({"move", "/user/hand/right/input/thumbstick"})) << profile;
        EXPECT_FALSE(rows.count({"turn", "/user/hand/left/input/thumbstick"})) << profile;
    }
}

TEST(XrBindings, ButtonsOfEachProfile) {
    struct Row {
        const char* profile;
        const char* action;
        const char* path;
    };
    const Row rows[] = {
        {kTouch, "primary", "/user/hand/left/input/x/click"},
        {kTouch, "secondary", "/user/hand/left/input/y/click"},
        {kIndex, "primary", "/user/hand/left/input/a/click"},
        {kIndex, "secondary", "/user/hand/right/input/b/click"},
        {kSimple, "trigger", "/user/hand/right/input/select/click"},
        {kSimple, "trigger", "/user/hand/left/input/select/click"},
        {kSimple, "secondary", "/user/hand/left/input/menu/click"},
    };
    for (const Row& r : rows) EXPECT_TRUE(Rows(r.profile).count({r.action, r.path})) << r.profile << " " << r.path;
}

TEST(XrBindings, SimpleControllerLeavesTheStickAndButtonActionsUnbound) {
    const auto rows = Rows(kSimple);
    for (const auto& [action, path] : rows)
        for (const char* unbound : {"move", "turn", "squeeze", "primary", "stick_click"})
            EXPECT_NE(action, unbound) << path;
}

} // namespace
