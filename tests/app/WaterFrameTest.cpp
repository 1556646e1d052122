// The frame's water steps: the ocean grid entity around the camera, the water handed to its
// readers, and the river loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/AppOptions.h"
#include "app/Application.h"
#include "app/WaterFrame.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/River.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "vk/Renderer.h"

using namespace kx;

namespace {

std::unique_ptr<Application> HeadlessApp() {
    auto app = std::make_unique<Application>();
    app->options.server = true;
    app->run.headless = true;
    GlRendererActive = false;   // no OpenGL context here: meshes stay on the CPU
    app->window.InitHeadless(64, 64);
    return app;
}

// A river mesh over [0, 8]^2 at height 1 whose 8 x 8 flow map runs along +x at full scale.
void AddRiver(Scene& scene) {
    auto flow = std::make_shared<RiverFlow>();
    flow->width = flow->height = 8;
    // The last two numbers are one over the mesh's sides of 8, which takes the world's 0 to 8 to
    // the map's 0 to 1.
    flow->rect = glm::vec4(0.0f, 0.0f, 1.0f / 8.0f, 1.0f / 8.0f);
    flow->pixels.assign(8 * 8 * 4, 255);
    // Of a pixel's four bytes, the first at 255 is full flow along +x and the second at 128, the
    // middle of the range, is no flow across. The other two stay at 255.
    for (size_t i = 0; i < flow->pixels.size(); i += 4) flow->pixels[i + 1] = 128;
    auto material = std::make_shared<Material>();
    material->name = "River";
    material->river_flow = flow;
    std::vector<Vertex> v(4);
    v[0].position = {0, 1, 0};
    v[1].position = {8, 1, 0};
    v[2].position = {8, 1, 8};
    v[3].position = {0, 1, 8};
    MeshRenderer r;
    r.parts.push_back({std::make_shared<Mesh>(v, std::vector<uint32_t>{0, 1, 2, 0, 2, 3}), material});
    const entt::entity e = scene.CreateEntity("River");
    scene.registry.emplace_or_replace<MeshRenderer>(e, r);
    // No transform pass runs between this and the water steps, so the entity gets its world
    // transform by hand; get_or_emplace works whether or not CreateEntity has added one already.
    scene.registry.get_or_emplace<WorldTransform>(e);
}

} // namespace

TEST(WaterFrame, GridSizeSnapAndLoopRules) {
    // The half size is 0.95 of the far distance but at least 50: 52.6 gives 49.97 and is raised to
    // 50, while 52.7 gives 50.065.
    const struct {
        float far, half;
    } sizes[] = {{10.0f, 50.0f}, {52.6f, 50.0f}, {52.7f, 50.065f}, {1000.0f, 950.0f}};
    for (const auto& s : sizes) EXPECT_NEAR(OceanGridHalfSize(s.far), s.half, 1e-3f) << s.far;
    // It is the half sizes that are compared, with room for about 1 m of growth: 101.04 gives
    // 95.988 against 95, which is 0.988 more, and 101.1 gives 96.045, which is 1.045 more.
    EXPECT_FALSE(OceanGridOutgrown(OceanGridHalfSize(100.0f), OceanGridHalfSize(101.04f))) << "under 1.05 m of far";
    EXPECT_TRUE(OceanGridOutgrown(OceanGridHalfSize(100.0f), OceanGridHalfSize(101.1f)));
    EXPECT_EQ(OceanGridRows(false), 256);
    EXPECT_EQ(OceanGridRows(true), 160);

    const struct {
        glm::vec3 camera;
        glm::vec3 place;
    } snaps[] = {{{1.2f, 40.0f, -0.6f}, {1.0f, -2.0f, -1.0f}},
                 {{1.5f, 0.0f, -1.5f}, {2.0f, -2.0f, -2.0f}},
                 {{0.49f, 7.0f, 3.51f}, {0.0f, -2.0f, 4.0f}}};
    // x and z go to the nearest multiple of the spacing, and y is the water level whatever the
    // camera's height: 1.2 and -0.6 become 1 and -1, and the 40 is dropped.
    for (const auto& s : snaps) EXPECT_EQ(OceanGridPlace(s.camera, 1.0f, -2.0f), s.place);
    EXPECT_EQ(OceanGridPlace({0.75f, 0.0f, 0.0f}, 0.5f, 0.0f), glm::vec3(1.0f, 0.0f, 0.0f)) << "halves away from zero";

    // The level goes min(1, 3 dt) of the way to its target, so 0.3 of it in 0.1 s. In 1 s the 3 is
    // cut to 1, and a long frame lands on the target instead of shooting past it.
    EXPECT_FLOAT_EQ(SmoothLoopLevel(0.0f, 1.0f, 0.1f), 0.3f);
    EXPECT_FLOAT_EQ(SmoothLoopLevel(0.2f, 1.0f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(LoopPan({1, 0, 0}, {1, 0, 0}), 0.6f);
    EXPECT_FLOAT_EQ(LoopPan({0, 2, 0}, {1, 0, 0}), 0.0f) << "a right pointing up has no side";
    // The first vector is the listener's right. Its height is dropped and the rest brought to
    // length 1, so {0, 1, 2} counts as {0, 0, 1}, straight against the direction: -1 * 0.6.
    EXPECT_NEAR(LoopPan({0, 1, 2}, {0, 0, -1}), -0.6f, 1e-6f);
}

TEST(WaterFrame, TheOceanEntityFollowsTheCameraAndGoesWithTheOcean) {
    auto app = HeadlessApp();
    WorldSettings& w = app->scene.environment;
    w.ocean = true;
    w.ocean_level = 1.5f;
    w.ocean_color = glm::vec3(0.1f, 0.2f, 0.3f);
    app->camera.far_plane = 40.0f;
    app->camera.position = glm::vec3(10.3f, 25.0f, -7.7f);
    app->water_play.UpdateOcean(0.1f);
    const entt::entity e = app->scene.FindEntity("Ocean");
    ASSERT_NE(e, entt::null);
    EXPECT_EQ(app->water_play.ocean_mesh_size, 50.0f);
    const MeshRenderer& r = app->scene.registry.get<MeshRenderer>(e);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].mesh->vertices.size(), 257u * 257u);
    EXPECT_EQ(r.parts[0].material->name, "Ocean");
    EXPECT_FLOAT_EQ(r.parts[0].material->roughness, 0.04f);
    EXPECT_TRUE(r.parts[0].material->double_sided);
    EXPECT_EQ(r.parts[0].material->base_color, glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
    // These are the mesh's own 256 rows and half size of 50, so the expected place is a whole
    // number of the grid's steps from the origin.
    const float step = Ocean::GridSpacing(256, 50.0f);
    const glm::vec3 at = app->scene.registry.get<Transform>(e).position;
    EXPECT_EQ(at.y, 1.5f) << "never the camera's height";
    EXPECT_FLOAT_EQ(at.x, std::round(10.3f / step) * step);
    EXPECT_FLOAT_EQ(at.z, std::round(-7.7f / step) * step);
    const WorldTransform* wt = app->scene.registry.try_get<WorldTransform>(e);
    ASSERT_NE(wt, nullptr);
    EXPECT_EQ(glm::vec3(wt->world[3]), at) << "set at once";
    EXPECT_EQ(app->context.ocean, &app->ocean);
    EXPECT_EQ(app->renderer.ocean, &app->ocean);
    EXPECT_EQ(app->ocean.version, 1u);

    // A small change of far distance keeps the mesh; a large one rebuilds it.
    const Mesh* first = r.parts[0].mesh.get();
    app->camera.far_plane = 200.0f;
    app->water_play.UpdateOcean(0.1f);
    EXPECT_NE(app->scene.registry.get<MeshRenderer>(e).parts[0].mesh.get(), first);
    const Mesh* second = app->scene.registry.get<MeshRenderer>(e).parts[0].mesh.get();
    // 201 gives a half size of 190.95, within 1 m of the 190 in use, so both the mesh and its
    // recorded size stay.
    app->camera.far_plane = 201.0f;
    app->water_play.UpdateOcean(0.1f);
    EXPECT_EQ(app->scene.registry.get<MeshRenderer>(e).parts[0].mesh.get(), second);
    EXPECT_EQ(app->water_play.ocean_mesh_size, 190.0f);

    w.ocean = false;
    app->water_play.UpdateOcean(0.1f);
    EXPECT_EQ(app->scene.FindEntity("Ocean"), entt::null);
    // The handle is cleared along with the entity, so it can't be taken for a live one if the
    // ocean comes back.
    EXPECT_EQ(app->water_play.ocean_entity, entt::null);
}

TEST(WaterFrame, TheWaterReachesPhysicsOnlyWhileThereIsAnyAndTheLoopsNeedADevice) {
    auto app = HeadlessApp();
    // This step hands out the water as well as driving the loops: the context gets it even when
    // the level is dry, while physics then keeps a null pointer.
    app->water_play.UpdateRiverSounds(0.1f);
    EXPECT_EQ(app->context.water, &app->water);
    EXPECT_EQ(app->physics.water, nullptr) << "no ocean, no river";

    AddRiver(app->scene);
    app->camera.position = glm::vec3(4.0f, 2.0f, 4.0f);
    app->water_play.UpdateRiverSounds(0.1f);
    ASSERT_EQ(app->rivers.list.size(), 1u);
    EXPECT_EQ(app->physics.water, &app->water);
    WaterSample s;
    ASSERT_TRUE(app->physics.water->Sample(4.0f, 4.0f, s));
    EXPECT_NEAR(s.flow.x, 1.0f, 1e-5f);
    EXPECT_NEAR(s.height, 1.0f, 1e-5f);
    EXPECT_EQ(app->water_play.calm_voice, -1) << "no audio device: the voices stay -1";
    EXPECT_EQ(app->water_play.rapids_voice, -1);
    EXPECT_GT(app->water_play.calm_level, 0.0f) << "the levels follow the river all the same";

    // A listener beyond 60 m: the levels fall by min(1, 3 dt) a frame.
    app->camera.position = glm::vec3(200.0f, 0.0f, 0.0f);
    const float before = app->water_play.calm_level;
    app->water_play.UpdateRiverSounds(0.1f);
    EXPECT_NEAR(app->water_play.calm_level, before * 0.7f, 1e-6f);
    // With a target of 0, each 0.1 s leaves 0.7 of the level. After these 40 frames 0.7^41 of the
    // starting level is left, under a millionth.
    for (int i = 0; i < 40; ++i) app->water_play.UpdateRiverSounds(0.1f);
    EXPECT_LT(0.9f * app->water_play.calm_level, kLoopSilence);
}

TEST(WaterFrame, ALevelStartBeginsTheOceanClockAfresh) {
    auto app = HeadlessApp();
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    // Both clocks stand as after a long level. If this one alone went back to 0, the ocean's next
    // time difference would be about -500 s.
    app->water_play.ocean_clock = 500.0;
    app->ocean.last_time = 500.0;
    app->context.requested_level = "no_such_level.glb";   // the test level takes its place
    app->Frame();
    EXPECT_LE(app->ocean.last_time, app->water_play.ocean_clock) << "no frame's clock difference below 0";
    EXPECT_LT(app->water_play.ocean_clock, 1.0);
    EXPECT_EQ(app->context.water, &app->water);
    EXPECT_EQ(app->renderer.vegetation, &app->vegetation);
}

TEST(WaterFrame, TheRiverLoopsPlayNearTheRiverAndStopAtTheSilence) {
    // Set before audio.Init and removed at the end, since the tests that run later in this process
    // share the environment.
    setenv("KX_AUDIO_NULL", "1", 1);
    auto app = HeadlessApp();
    ASSERT_TRUE(app->audio.Init());
    const std::string assets = std::exchange(AssetsFolder, std::string(KX_SOURCE_DIR) + "/assets");
    AddRiver(app->scene);   // full flow and foam: both loops
    app->camera.position = glm::vec3(4.0f, 1.5f, 4.0f);
    for (int i = 0; i < 10; ++i) app->water_play.UpdateRiverSounds(0.1f);
    ASSERT_GE(app->water_play.calm_voice, 0) << "river_loop.wav from the assets";
    EXPECT_TRUE(app->audio.IsPlaying(app->water_play.calm_voice));
    ASSERT_GE(app->water_play.rapids_voice, 0) << "rapids_loop.wav";
    EXPECT_TRUE(app->audio.IsPlaying(app->water_play.rapids_voice));

    app->camera.position = glm::vec3(300.0f, 0.0f, 0.0f);
    int frames = 0;
    // The count ends the loop should a voice never stop; the checks below then fail instead of the
    // test hanging.
    while ((app->audio.IsPlaying(app->water_play.calm_voice) || app->audio.IsPlaying(app->water_play.rapids_voice)) && frames < 100) {
        app->water_play.UpdateRiverSounds(0.1f);
        ++frames;
    }
    EXPECT_FALSE(app->audio.IsPlaying(app->water_play.calm_voice));
    EXPECT_FALSE(app->audio.IsPlaying(app->water_play.rapids_voice));
    EXPECT_LE(app->water_play.rapids_level, kLoopSilence);
    EXPECT_LE(0.9f * app->water_play.calm_level, kLoopSilence) << "stopped once at the silence threshold";
    // Levels fall to 0.7 a frame, so dividing by 0.7 gives the frame before. The louder loop is
    // the last to stop, and one frame earlier it must still have been above the silence. The calm
    // loop counts at 0.9 of its level, the rapids loop at its full level.
    EXPECT_GT(std::max(0.9f * app->water_play.calm_level, app->water_play.rapids_level) / 0.7f, kLoopSilence) << "and not a frame later";
    unsetenv("KX_AUDIO_NULL");
    AssetsFolder = assets;
}
