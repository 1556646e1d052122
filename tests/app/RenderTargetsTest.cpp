// The script render targets' rate: when a target draws, and what its accumulator carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/RenderTargets.h"
#include "scene/WorldSettings.h"
#include "script/GameContext.h"

namespace kx {
namespace {

// Draws over a run of frames of dt seconds, as '1' (drawn) and '.' (skipped).
std::string Pattern(float rate, double dt, int frames, bool enabled = true, bool captures = false) {
    double accumulator = 1e9;
    std::string drawn;
    for (int i = 0; i < frames; ++i) drawn += RenderTargetDue(accumulator, rate, dt, enabled, captures) ? '1' : '.';
    return drawn;
}

TEST(RenderTargetRate, TargetsDrawAtTheirOwnRate) {
    EXPECT_EQ(Pattern(0.0f, 1.0 / 60.0, 6), "111111");          // every frame
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 6), "1.1.1.");         // every other frame at 60 a second
    EXPECT_EQ(Pattern(20.0f, 1.0 / 60.0, 7), "1..1..1");
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 4, false), "....");    // disabled
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 4, false, true), "1111");   // but captures wait
    // Two intervals behind: the backlog goes instead of drawing every frame to catch up.
    double accumulator = 0.0;
    EXPECT_TRUE(RenderTargetDue(accumulator, 10.0f, 0.35, true, false));
    EXPECT_EQ(accumulator, 0.0);
    EXPECT_FALSE(RenderTargetDue(accumulator, 10.0f, 0.05, true, false));
    // Between one and two intervals: the remainder carries.
    accumulator = 0.0;
    EXPECT_TRUE(RenderTargetDue(accumulator, 10.0f, 0.15, true, false));
    EXPECT_NEAR(accumulator, 0.05, 1e-9);
}

// A target's or shot's look over the level's: what it keeps stays the level's; the saturation
// only when given or without weather; auto exposure on both sides follows the biases.
TEST(ShotLooks, ALookMergesIntoTheLevels) {
    ShotLook level;
    level.contrast = 1.5f;
    level.saturation = 0.5f;
    level.exposure = 2.0f;
    level.auto_exposure = true;
    level.exposure_bias = 1.0f;
    ShotLook look;
    look.contrast = 0.8f;
    look.saturation = 1.2f;
    look.exposure = 3.0f;
    look.exposure_bias = 2.0f;
    struct Case {
        bool keepGrading, keepExposure, lookAdapts, saturationGiven, weather;
        float contrast, saturation, exposure;
    };
    const Case cases[] = {
        {true, true, false, false, false, 1.5f, 0.5f, 2.0f},    // keeps both: the level's look
        {false, true, false, false, false, 0.8f, 1.2f, 2.0f},   // grading only
        {false, true, false, false, true, 0.8f, 0.5f, 2.0f},    // the weather keeps the saturation
        {false, true, false, true, true, 0.8f, 1.2f, 2.0f},     // unless the look gives it
        {true, false, false, false, false, 1.5f, 0.5f, 3.0f},   // exposure only
        {true, false, true, false, false, 1.5f, 0.5f, 6.0f},    // both adapt: x 2^(2 - 1)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        look.keep_grading = c.keepGrading;
        look.keep_exposure = c.keepExposure;
        look.auto_exposure = c.lookAdapts;
        look.saturation_given = c.saturationGiven;
        const ShotLook merged = MergeLook(look, level, c.weather);
        EXPECT_FLOAT_EQ(merged.contrast, c.contrast);
        EXPECT_FLOAT_EQ(merged.saturation, c.saturation);
        EXPECT_FLOAT_EQ(merged.exposure, c.exposure);
        EXPECT_EQ(merged.auto_exposure, c.keepExposure ? level.auto_exposure : c.lookAdapts);
    }
    // Applied and taken back from the environment unchanged.
    WorldSettings world;
    world.contrast = 1.3f;
    world.grade_lut = "grade.png";
    const ShotLook taken = LevelLook(world);
    WorldSettings other;
    ApplyLook(taken, other);
    EXPECT_FLOAT_EQ(other.contrast, 1.3f);
    EXPECT_EQ(other.grade_lut, "grade.png");
}

TEST(RenderTargetPlacement, AFollowedObjectsScaleLeavesTheOffsetAlone) {
    struct Case {
        glm::vec3 scale;
        glm::vec3 offset;
        glm::vec3 eye;
    };
    const std::vector<Case> cases = {
        {{1, 1, 1}, {0, 1, 2}, {10, 1, 2}},
        {{4, 4, 4}, {0, 1, 2}, {10, 1, 2}},
        {{2, 0.5f, 3}, {1, 1, 1}, {11, 1, 1}},
    };
    for (const Case& c : cases) {
        const glm::mat4 world = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0)), c.scale);
        const FollowedEye placed = FollowObject(world, c.offset);
        EXPECT_NEAR(glm::length(placed.eye - c.eye), 0.0f, 1e-5f) << c.scale.x;
        EXPECT_NEAR(glm::length(placed.forward - glm::vec3(0, 0, -1)), 0.0f, 1e-6f);
        EXPECT_NEAR(glm::length(placed.up - glm::vec3(0, 1, 0)), 0.0f, 1e-6f);
    }
    // A turned object: the offset turns with it.
    const glm::mat4 turned = glm::scale(glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 1, 0)),
                                        glm::vec3(5.0f));
    const FollowedEye placed = FollowObject(turned, {0, 0, 1});
    EXPECT_NEAR(glm::length(placed.eye - glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(placed.forward - glm::vec3(-1, 0, 0)), 0.0f, 1e-5f);
}


// The field of view a target draws with: its own narrowed by the zoom, kept to 1 .. 170 degrees.
TEST(RenderTargetPlacement, TheZoomNarrowsTheFieldOfView) {
    struct Case {
        float fov, zoom, drawn;
    };
    const Case cases[] = {
        {60.0f, 1.0f, 60.0f},
        {60.0f, 2.0f, 32.204f},
        {60.0f, 0.0f, 170.0f},     // zoom 0 counts as 0.01
        {60.0f, 0.01f, 170.0f},
        {1.0f, 100.0f, 1.0f},
        {170.0f, 1.0f, 170.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(TargetFieldOfView(c.fov, c.zoom), c.drawn, 0.01f) << c.fov << " " << c.zoom;
}

} // namespace
} // namespace kx
