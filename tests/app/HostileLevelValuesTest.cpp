// A level giving a huge number to every numeric engine key loads, and the world steps 60 frames
// on it with its particles planned each frame: every key's number reaches its system inside
// the key's range, and the loader says which object's key it brought in.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/Application.h"
#include "render/ParticlePlan.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Effects.h"
#include "scene/components/Physics.h"
#include "../base/TempFolder.h"
#include "../scene/HostileKeys.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A headless run of the level at `path` for `frames` frames, the particles planned as a
// renderer would.
std::unique_ptr<Application> StepLevel(const fs::path& path, int frames) {
    auto app = std::make_unique<Application>();
    app->options.server = true;
    app->options.tick_rate = 60.0f;
    app->run.headless = true;
    GlRendererActive = false;
    app->window.InitHeadless(64, 64);
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = path.string();
    ParticlePlanner planner;
    ParticleFrame planned;
    for (int frame = 0; frame < frames; ++frame) {
        app->Frame();
        planner.Plan(app->scene, glm::vec3(0.0f), frame, [] { return true; }, planned, [](uint32_t, uint32_t) {});
    }
    return app;
}

} // namespace

TEST(HostileLevelValues, EveryNumericKeyAtAHugeNumberLoadsAndStepsWithinItsRange) {
    const fs::path root = coretest::FreshTempFolder("kx-hostile-values-");
    coretest::SavedEnv env;
    env.Save("KX_USER_DIR");
    setenv("KX_USER_DIR", (root / "user").c_str(), 1);
    // 1e300 is past what a float holds: read as a float it would be infinite.
    for (const char* number : {"1e20", "3e38", "-3e38", "1e300"}) {
        SCOPED_TRACE(number);
        const fs::path level = root / (std::string("hostile_") + number + ".gltf");
        std::ofstream(level) << scenetest::EveryKeyAt(number);
        testing::internal::CaptureStderr();   // a warning for every key
        auto app = StepLevel(level, 60);
        testing::internal::GetCapturedStderr();

        Registry& reg = app->scene.registry;
        int hair = 0, cloth = 0, emitters = 0;
        reg.view<HairGroom>().each([&](const HairGroom& h) {
            ++hair;
            EXPECT_GE(h.width, 0.00001f);
            EXPECT_LE(h.width, 0.05f);
            EXPECT_TRUE(Finite(h.color));
        });
        reg.view<Cloth>().each([&](const Cloth& c) {
            ++cloth;
            EXPECT_TRUE(Finite(c.wind));
            EXPECT_LE(c.density, 100.0f);
        });
        reg.view<ParticleEmitter>().each([&](const ParticleEmitter& p) {
            ++emitters;
            EXPECT_TRUE(std::isfinite(p.speed) && std::isfinite(p.size_start) && std::isfinite(p.fluid_spacing));
            EXPECT_LE(std::fabs(p.speed), 1000.0f);
        });
        EXPECT_GT(hair, 0);
        EXPECT_GT(cloth, 0);
        EXPECT_GT(emitters, 0);
        EXPECT_TRUE(std::isfinite(app->scene.environment.gravity.y));
        EXPECT_LE(std::fabs(app->scene.environment.gravity.y), 100.0f);
    }
    env.Restore();
    fs::remove_all(root);
}

TEST(HostileLevelValues, TheLoaderNamesTheObjectTheKeyAndTheNumberItUses) {
    const fs::path root = coretest::FreshTempFolder("kx-hostile-values-");
    coretest::SavedEnv env;
    env.Save("KX_USER_DIR");
    setenv("KX_USER_DIR", (root / "user").c_str(), 1);
    nlohmann::json hair = scenetest::HostileGates("kx_hair_width");
    hair["kx_hair_width"] = "@number@";
    nlohmann::json cloth = scenetest::HostileGates("kx_cloth_wind");
    cloth["kx_cloth_wind"] = {"@number@", 0, 0};
    const fs::path level = root / "hair.gltf";
    std::ofstream(level) << scenetest::HostileLevelText("1e20", {hair, cloth});
    testing::internal::CaptureStderr();
    StepLevel(level, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn  Hostile0: kx_hair_width is 1e+20, outside 1e-05 to 0.05: 0.05 is used\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("warn  Hostile1: kx_cloth_wind holds 1e+20, outside -100 to 100: 100 is used\n"),
              std::string::npos)
        << log;
    env.Restore();
    fs::remove_all(root);
}
