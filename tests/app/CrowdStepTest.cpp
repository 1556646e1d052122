// The application's crowd step: the players as threats with their measured velocity, the
// threats of a level without groups, and the shared crowd state read from other machines.
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/CrowdFrame.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

TEST(CrowdStep, SharedStateArraysAreTakenWholeOrNotAtAll) {
    using nlohmann::json;
    const struct {
        json value;
        bool taken;
        std::vector<int32_t> values;
    } cases[] = {
        {json::array({120, -45, 255}), true, {120, -45, 255}},
        {json::array({10000000, -10000000}), true, {10000000, -10000000}},
        {json::array({10000001, 3}), false, {}},
        {json::array({1.5, 3}), false, {}},
        {json::array({1, "2"}), false, {}},
        {json::array({1, nullptr}), false, {}},
        {json::object({{"x", 1}}), false, {}},
        {json(7), false, {}},
        {json::array(), true, {}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> out{99};
        EXPECT_EQ(SharedCrowdValues(c.value, out), c.taken) << c.value.dump();
        if (c.taken) {
            EXPECT_EQ(out, c.values) << c.value.dump();
        }
    }
}

TEST(CrowdStep, ThreatsOfPlayersAndOfLevelsWithoutGroups) {
    GlRendererActive = false;
    auto app = std::make_unique<Application>();
    // No group: a script's threats don't pile up from frame to frame.
    app->crowds.AddThreat(glm::vec3(1.0f), glm::vec3(0.0f), 0.0f, 1.0f);
    app->crowd_play.UpdateCrowds(0.1f);
    EXPECT_TRUE(app->crowds.threats.empty());

    // A player first seen stands still; seen again, it moved at its measured speed.
    app->context.scare_radius = 4.0f;
    app->context.scare_strength = 2.0f;
    app->crowd_play.AddCrowdThreat(-1, glm::vec3(1, 0, 0), 0.5f);
    app->crowd_play.AddCrowdThreat(-1, glm::vec3(2, 0, 0), 0.5f);
    ASSERT_EQ(app->crowds.threats.size(), 2u);
    EXPECT_EQ(app->crowds.threats[0].velocity, glm::vec3(0.0f));
    EXPECT_EQ(app->crowds.threats[1].velocity, glm::vec3(2, 0, 0));
    EXPECT_FLOAT_EQ(app->crowds.threats[1].radius, 4.0f);
    EXPECT_FLOAT_EQ(app->crowds.threats[1].strength, 2.0f);

    // With a group the step runs the update, which takes the frame's threats.
    CrowdGroup group;
    group.count = 3;
    app->crowds.Spawn(group);
    app->crowd_play.UpdateCrowds(0.1f);
    EXPECT_TRUE(app->crowds.threats.empty());
    EXPECT_EQ(app->crowds.queued, 0);
}

} // namespace
} // namespace kx
