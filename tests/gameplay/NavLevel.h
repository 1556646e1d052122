#pragma once
// Small levels for the navigation tests: a floor, walls, doors and crates made of boxes, the
// navigation built over them, and the log of the build.
#include <gtest/gtest.h>

#include <string>

#include "../scene/BoxEntity.h"
#include "gameplay/NavigationDetail.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace kx::test {

struct NavLevel : ::testing::Test {
    Scene scene;
    Navigation nav;
    std::string log;

    void SetUp() override { GlRendererActive = false; }

    entt::entity Box(const std::string& name, glm::vec3 centre, glm::vec3 half, BodyMotion motion = BodyMotion::Static) {
        return AddBoxEntity(scene, name, centre, half, motion);
    }
    // A floor with its top at y = 0 reaching `half` metres from the origin in x and z.
    entt::entity Floor(float half = 10.0f) { return Box("Floor", {0.0f, -0.1f, 0.0f}, {half, 0.1f, half}); }
    // The world transforms brought up to date and the navigation built; the log kept.
    bool Build(const glm::vec3* lo = nullptr, const glm::vec3* hi = nullptr, const NavAreaFilter& filter = {}) {
        scene.UpdateWorldTransforms();
        ::testing::internal::CaptureStderr();
        const bool built = nav.Build(scene, lo, hi, filter);
        log = ::testing::internal::GetCapturedStderr();
        return built;
    }
    Navigation::Impl& Impl() { return nav.Private(); }
};

} // namespace kx::test
