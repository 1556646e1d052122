// The OpenGL frame with a real context: the built-in test level drawn lit, shadowed and
// tone-mapped, compared with reference pictures; shadows on the floor; screenshot files.
//
// The reference pictures are tests/data/reference/gl_test_level_*.png. To make them again
// (after an intended change to the picture), run this test with KX_UPDATE_REFERENCES=1 under
// Xvfb, look at the new files, and keep them: tests/data/reference/update_gl_references.sh.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <stb_image.h>

#include "base/Window.h"
#include "render/GlFrame.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

using namespace frame_test;

// The fixed view of the reference pictures: the crate pyramid from the south-east, its shadow
// falling towards the camera's left.
Camera ReferenceCamera() { return LookAt({9.0f, 5.0f, 4.0f}, {2.5f, 0.8f, -7.0f}); }

// Looking at the crates from the side their shadow falls on.
Camera ShadowSideCamera() { return LookAt({-5.0f, 6.0f, -16.0f}, {2.5f, 0.5f, -7.0f}); }

// The sun travels along -(0.45, 0.8, 0.35): the floor point where the top of the top crate
// (3.56, 4, -6) throws its shadow.
glm::vec3 ShadowOfTopCrate() {
    const glm::vec3 travel = glm::normalize(-glm::vec3(0.45f, 0.8f, 0.35f));
    const glm::vec3 top(3.56f, 4.0f, -6.0f);
    return top + travel * (top.y / -travel.y);
}

// The lowest tier with lean shading, and the highest with full shading (KX_LEAN=0).
TEST_F(GlFrameTest, TestLevelMatchesItsReferencePictures) {
    struct TierCase {
        const char* name;
        int tier;
        bool lean;
    };
    const bool update = [] {
        const char* v = std::getenv("KX_UPDATE_REFERENCES");
        return v && std::string(v) == "1";
    }();
    for (const TierCase& tc : {TierCase{"low", kQualityLow, true}, TierCase{"high", kQualityUltra, false}}) {
        SCOPED_TRACE(tc.name);
        Scene scene;
        scene.BuildTestLevel();
        const Rgb img = Draw(scene, ReferenceCamera(), tc.tier, tc.lean, 12);
        Dump(img, std::string("gl_test_level_") + tc.name + ".png");
        const std::string ref = std::string(KX_TEST_DATA_DIR) + "/reference/gl_test_level_" + tc.name + ".png";
        if (update) {
            std::filesystem::create_directories(std::filesystem::path(ref).parent_path());
            EXPECT_TRUE(WritePngRgb(ref, img.pixels, img.width, img.height, false)) << ref;
            continue;
        }
        const Rgb expected = LoadPng(ref);
        ASSERT_EQ(expected.width, kWidth) << ref;
        ASSERT_EQ(expected.height, kHeight) << ref;
        const Difference d = Compare(img, expected);
        EXPECT_LT(d.mean, 6.0);
        EXPECT_LT(d.far_share, 0.02);
    }
}

TEST_F(GlFrameTest, CrateShadowDarkensTheFloorOnlyWhereItFalls) {
    Scene scene;
    scene.BuildTestLevel();
    const Camera cam = ShadowSideCamera();
    RenderStats stats;
    bool sun = false;
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 6, &stats, &sun);
    Dump(img, "gl_shadow.png");
    ASSERT_TRUE(sun);
    const glm::vec3 shadowed = ShadowOfTopCrate();
    const glm::vec3 lit(6.5f, 0.0f, -9.0f);
    const float dark = Brightness(img, PixelOf(cam, shadowed));
    const float bright = Brightness(img, PixelOf(cam, lit));
    EXPECT_LT(dark, bright * 0.7f) << "shadow " << dark << " vs lit floor " << bright;
    EXPECT_GT(stats.sun_shadow_casters, 0);
    EXPECT_GT(stats.sun_shadow_draws, 0);
    EXPECT_GT(stats.camera_objects, 0);
    EXPECT_EQ(stats.lights, 4) << "the sun and three lamps";
}

// A shadow resolution changed between frames makes the sun's map anew: a texture of the new size
// made as the first one was (a comparing 32-bit float depth texture), and the crates' shadow
// still falls on the floor.
TEST_F(GlFrameTest, AResizedSunShadowMapIsMadeAsTheFirstAndStillShadows) {
    Scene scene;
    scene.BuildTestLevel();
    const Camera cam = ShadowSideCamera();
    RenderStats stats;
    GLint width = 0, format = 0, compareMode = 0, compareFunc = 0, minFilter = 0, wrap = 0;
    int32_t inUse = 0;
    const auto start = [](Renderer& r) { r.shadow_resolution = 1024; };
    const auto resize = [](Renderer& r, int frame) {
        if (frame == 2) r.shadow_resolution = 512;
    };
    const auto inspect = [&](const Renderer& r) {
        inUse = r.shadow_resolution_in_use;
        glBindTexture(GL_TEXTURE_2D, r.sun_shadow_texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, &compareMode);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, &compareFunc);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
        glBindTexture(GL_TEXTURE_2D, 0);
    };
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 6, &stats, nullptr, start, inspect, resize);
    Dump(img, "gl_shadow_resized.png");
    EXPECT_EQ(inUse, 512);
    EXPECT_EQ(stats.sun_shadow_size, 512);
    EXPECT_EQ(width, 1024) << "four cascade tiles of 512 x 512";
    EXPECT_EQ(format, GL_DEPTH_COMPONENT32F);
    EXPECT_EQ(compareMode, GL_COMPARE_REF_TO_TEXTURE);
    EXPECT_EQ(compareFunc, GL_LEQUAL);
    EXPECT_EQ(minFilter, GL_LINEAR);
    EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
    const float dark = Brightness(img, PixelOf(cam, ShadowOfTopCrate()));
    const float bright = Brightness(img, PixelOf(cam, {6.5f, 0.0f, -9.0f}));
    EXPECT_LT(dark, bright * 0.7f) << "shadow " << dark << " vs lit floor " << bright;
}

// The run's renderer reads its settings after its programs are built, so its shadow maps wait
// for the first frame: that frame makes them at the settings it draws with (the lamps' atlases
// only with lamp shadows on) and draws what a renderer built with those settings draws.
TEST_F(GlFrameTest, ShadowMapsMadeByTheFirstFrameDrawWhatMapsMadeByTheBuildDraw) {
    for (const bool lampShadows : {true, false}) {
        SCOPED_TRACE(lampShadows);
        Scene scene;
        scene.BuildTestLevel();
        const Camera cam = ShadowSideCamera();
        const auto settings = [lampShadows](Renderer& r) {
            r.shadow_resolution = 512;
            r.shadows = lampShadows;
        };
        RenderStats built, drawn;
        const Rgb reference = Draw(scene, cam, kQualityHigh, false, 3, &built, nullptr, settings);
        bool unmadeAtBuild = false, lampAtlas = false, staticAtlas = false;
        GLint width = 0;
        const auto whenDrawn = [](Renderer& r) { r.shadow_maps_when_drawn = true; };
        const auto inspect = [&](const Renderer& r) {
            glBindTexture(GL_TEXTURE_2D, r.sun_shadow_texture);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
            glBindTexture(GL_TEXTURE_2D, 0);
            lampAtlas = r.lamp_atlas_texture != 0 && r.lamp_atlas_fbo != 0;
            staticAtlas = r.static_atlas_texture != 0;
        };
        const auto readSettings = [&](Renderer& r, int frame) {
            if (frame != 0) return;
            unmadeAtBuild = r.sun_shadow_texture == 0 && r.sun_shadow_fbo == 0 && r.lamp_atlas_texture == 0 &&
                            r.static_atlas_texture == 0 && r.shadow_queries[0] != 0;
            settings(r);
        };
        const Rgb later = Draw(scene, cam, kQualityHigh, false, 3, &drawn, nullptr, whenDrawn, inspect, readSettings);
        EXPECT_TRUE(unmadeAtBuild) << "the build made no shadow map, only the passes' queries";
        EXPECT_EQ(width, 1024) << "four cascade tiles of 512 x 512";
        EXPECT_EQ(drawn.sun_shadow_size, 512);
        EXPECT_EQ(lampAtlas, lampShadows);
        EXPECT_EQ(staticAtlas, lampShadows && glCopyImageSubData != nullptr);
        EXPECT_EQ(drawn.shadow_faces, built.shadow_faces);
        EXPECT_EQ(drawn.sun_shadow_casters, built.sun_shadow_casters);
        ASSERT_EQ(later.pixels.size(), reference.pixels.size());
        int largest = 0;
        for (size_t i = 0; i < later.pixels.size(); ++i)
            largest = std::max(largest, std::abs(int(later.pixels[i]) - int(reference.pixels[i])));
        EXPECT_LE(largest, 1) << "the same picture";
    }
}

TEST_F(GlFrameTest, WithoutASunTheFloorHasNoCastShadow) {
    Scene scene;
    scene.BuildTestLevel();
    std::vector<entt::entity> suns;
    for (entt::entity e : scene.registry.view<Light>())
        if (scene.registry.get<Light>(e).kind == LightKind::Sun) suns.push_back(e);
    for (entt::entity e : suns) scene.registry.remove<Light>(e);
    const Camera cam = ShadowSideCamera();
    RenderStats stats;
    bool sun = true;
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 4, &stats, &sun);
    EXPECT_FALSE(sun);
    EXPECT_EQ(stats.sun_shadow_casters, 0);
    const float a = Brightness(img, PixelOf(cam, ShadowOfTopCrate()));
    const float b = Brightness(img, PixelOf(cam, {6.5f, 0.0f, -9.0f}));
    EXPECT_GT(a, b * 0.8f) << "no sun, so no dark patch behind the crates";
}

TEST_F(GlFrameTest, ScreenshotIsAnUprightThreeChannelPngOfTheWindowSize) {
    Scene scene;
    scene.BuildTestLevel();
    // Looking level across the floor: sky in the top rows, floor in the bottom ones.
    const Camera cam = LookAt({0.0f, 1.7f, 10.0f}, {0.0f, 1.7f, 0.0f});
    Renderer r;
    r.ApplyQuality(kQualityMedium);
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    for (int i = 0; i < 3; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    const std::string path = (std::filesystem::temp_directory_path() / ("kx_glframe_shot_" + std::to_string(::getpid()) + ".png")).string();
    std::filesystem::remove(path);
    ::testing::internal::CaptureStderr();
    const bool saved = SaveScreenshotGl(path, kWidth, kHeight);
    const std::string log = ::testing::internal::GetCapturedStderr();
    r.Shutdown();
    ASSERT_TRUE(saved) << log;
    EXPECT_NE(log.find("Saved screenshot " + path), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info(path.c_str(), &w, &h, &n));
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    EXPECT_EQ(n, 3);
    const Rgb img = LoadPng(path);
    Dump(img, "gl_screenshot.png");
    // Upright: the sky (bluer than it is red) is at the top, the grey floor at the bottom.
    const glm::vec3 top = img.At(kWidth / 2, 4), bottom = img.At(kWidth / 2, kHeight - 4);
    EXPECT_GT(top.b, top.r + 0.05f) << "top row should be sky";
    EXPECT_LT(std::fabs(bottom.b - bottom.r), 0.12f) << "bottom row should be the grey floor";
    std::filesystem::remove(path);
}

TEST_F(GlFrameTest, ScreenshotThatCannotBeWrittenIsReported) {
    const std::string path = "/nonexistent-folder-kx/shot.png";
    ::testing::internal::CaptureStderr();
    const bool saved = SaveScreenshotGl(path, kWidth, kHeight);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved);
    EXPECT_NE(log.find("error Could not write " + path), std::string::npos) << log;
}

TEST_F(GlFrameTest, StatisticsAndGpuZonesAreFilled) {
    Scene scene;
    scene.BuildTestLevel();
    Renderer r;
    r.ApplyQuality(kQualityHigh);
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    for (int i = 0; i < 40; ++i) r.Render(scene, ReferenceCamera(), {kWidth, kHeight}, 1.0f / 60.0f);
    glFinish();
    for (int i = 0; i < 4; ++i) r.Render(scene, ReferenceCamera(), {kWidth, kHeight}, 1.0f / 60.0f);
    const RenderStats& st = r.Stats();
    std::vector<std::string> names;
    for (const GpuZone& z : r.gpu_profiler.zones) names.push_back(z.name);
    for (const char* want : {"light clusters", "sun cascades", "lamp shadows", "sky + opaque", "tonemap"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    EXPECT_GT(st.draws, 0);
    EXPECT_EQ(st.render_width, kWidth);
    EXPECT_EQ(st.render_height, kHeight);
    EXPECT_STREQ(st.upscaler, "taa");
    EXPECT_EQ(st.shadow_faces, 18) << "three point lamps, six faces each";
    // The level does not move: after the first frames the lamp faces are not redrawn.
    EXPECT_EQ(st.shadow_redraws, 0);
    r.Shutdown();
}

TEST_F(GlFrameTest, SettledLampFacesAreKeptAndAMovingCasterDrawsOnlyItselfOverTheCopy) {
    Scene scene;
    scene.BuildTestLevel();
    Renderer r;
    r.ApplyQuality(kQualityHigh);
    ASSERT_TRUE(r.BuildPrograms());
    if (!r.static_atlas_fbo) GTEST_SKIP() << "no static lamp atlas on this GPU";
    scene.UpdateWorldTransforms();
    const Camera cam = ReferenceCamera();
    for (int i = 0; i < 35; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_EQ(r.Stats().shadow_redraws, 0) << "every face settled and cached";
    EXPECT_EQ(r.Stats().shadow_copies, 0);
    // A ball starts moving beside the first lamp (14, 1.5, -10).
    const entt::entity ball = scene.FindEntity("Ball");
    ASSERT_NE(ball, entt::null);
    for (int i = 0; i < 3; ++i) {
        scene.registry.get<Transform>(ball).position = glm::vec3(12.5f, 1.5f + 0.1f * i, -10.0f);
        scene.UpdateWorldTransforms();
        r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    }
    EXPECT_EQ(r.Stats().shadow_redraws, 0) << "the static layer is not drawn again";
    EXPECT_GT(r.Stats().shadow_copies, 0) << "faces that see the ball copy their cached layer";
    EXPECT_GT(r.Stats().lamp_shadow_casters, 0) << "and draw the ball over it";
    EXPECT_LT(r.Stats().shadow_copies, r.Stats().shadow_faces) << "faces that can't see it are left alone";
    r.Shutdown();
}

// Sun cascades of a level that stands still are drawn until the casters settle and then kept:
// the picture is the one a renderer drawing them afresh every frame makes, and a caster that
// moves has them drawn again.
TEST_F(GlFrameTest, SettledSunCascadesAreKeptUntilACasterMoves) {
    Scene scene;
    scene.BuildTestLevel();
    const Camera cam = ShadowSideCamera();
    RenderStats keptStats, freshStats;
    const Rgb kept = Draw(scene, cam, kQualityHigh, false, 36, &keptStats);
    const Rgb fresh = Draw(scene, cam, kQualityHigh, false, 36, &freshStats, nullptr,
                           [](Renderer& r) { r.shadow_cache = false; });
    EXPECT_EQ(keptStats.sun_shadow_draws, 0) << "every caster settled, the cascades are kept";
    EXPECT_GT(keptStats.sun_shadow_casters, 0);
    EXPECT_GT(freshStats.sun_shadow_draws, 0) << "without the cache they are drawn every frame";
    const Difference d = Compare(kept, fresh);
    EXPECT_EQ(d.mean, 0.0) << "the kept cascades hold what a fresh draw would";

    Renderer r;
    r.ApplyQuality(kQualityHigh);
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    for (int i = 0; i < 35; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_EQ(r.Stats().sun_shadow_draws, 0);
    const entt::entity ball = scene.FindEntity("Ball");
    ASSERT_NE(ball, entt::null);
    scene.registry.get<Transform>(ball).position += glm::vec3(0.0f, 0.5f, 0.0f);
    scene.UpdateWorldTransforms();
    r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_GT(r.Stats().sun_shadow_draws, 0) << "a moving caster draws the cascades again";
    const Camera turned = LookAt({-5.5f, 6.0f, -16.0f}, {2.5f, 0.5f, -7.0f});
    for (int i = 0; i < 35; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    r.Render(scene, turned, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_GT(r.Stats().sun_shadow_draws, 0) << "so does a camera that moved";
    // A caster whose shape may change under a steady transform (here: fading) never settles.
    scene.registry.get<MeshRenderer>(ball).fade = 0.5f;
    for (int i = 0; i < 35; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_GT(r.Stats().sun_shadow_draws, 0) << "a fading caster keeps the cascades drawn";
    r.Shutdown();
}

// A ball drawn on its own (fading, so not in an instanced batch) that moves gets the same motion
// vectors whichever variant of the lit program draws the frame: an area lamp in view switches to
// the area-lamp variant, which must get the ball's last matrix too, or TAA and motion blur read
// the ball as having come from the world's origin.
TEST_F(GlFrameTest, MovingBallHasTheSameMotionWithAnAreaLampInView) {
    const Camera cam = LookAt({0.0f, 5.0f, -4.0f}, {0.4f, 5.0f, 4.0f});
    glm::vec2 motion[2];
    for (const bool area : {false, true}) {
        SCOPED_TRACE(area ? "area lamp" : "no area lamp");
        Scene scene;
        scene.BuildTestLevel();
        if (area) {
            Transform lt;
            lt.position = {0.0f, 5.0f, 2.0f};
            Light lamp;
            lamp.kind = LightKind::Area;
            lamp.area_size = {1.0f, 1.0f};
            lamp.intensity = 50.0f;
            lamp.range = 8.0f;
            lamp.cast_shadows = false;
            scene.registry.emplace<Light>(scene.CreateEntity("Panel", lt), lamp);
        }
        Transform bt;
        bt.position = {0.4f, 5.0f, 4.0f};
        const entt::entity ball = scene.CreateEntity("Mover", bt);
        MeshRenderer mr;
        auto white = std::make_shared<Material>();
        mr.parts.push_back(MeshPart{MakeSphereMesh(0.5f, 24, 12), white});
        mr.fade = 0.95f;
        scene.registry.emplace<MeshRenderer>(ball, std::move(mr));
        Renderer r;
        r.ApplyQuality(kQualityHigh);
        r.aa = 2;
        ASSERT_TRUE(r.BuildPrograms());
        scene.UpdateWorldTransforms();
        for (int i = 0; i < 3; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
        glm::vec3& at = scene.registry.get<Transform>(ball).position;
        const glm::vec3 between = at + glm::vec3(0.15f, 0.0f, 0.0f);   // on the ball before and after
        at.x += 0.3f;
        scene.UpdateWorldTransforms();
        r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
        glFinish();
        GLint w = 0, h = 0;
        glGetTextureLevelParameteriv(r.targets.gbuffer_normal, 0, GL_TEXTURE_WIDTH, &w);
        glGetTextureLevelParameteriv(r.targets.gbuffer_normal, 0, GL_TEXTURE_HEIGHT, &h);
        ASSERT_GT(w * h, 0);
        std::vector<glm::vec4> normalMotion(static_cast<size_t>(w) * h);
        glGetTextureImage(r.targets.gbuffer_normal, 0, GL_RGBA, GL_FLOAT,
                          static_cast<GLsizei>(normalMotion.size() * sizeof(glm::vec4)), normalMotion.data());
        const glm::ivec2 p = PixelOf(cam, between);
        const int x = p.x * w / kWidth, y = (kHeight - 1 - p.y) * h / kHeight;
        motion[area ? 1 : 0] = glm::vec2(normalMotion[static_cast<size_t>(y) * w + x].z,
                                         normalMotion[static_cast<size_t>(y) * w + x].w);
        r.Shutdown();
    }
    EXPECT_GT(std::abs(motion[0].x), 0.002f) << "the ball moved across the picture";
    EXPECT_NEAR(motion[1].x, motion[0].x, 0.1f * std::abs(motion[0].x));
    EXPECT_NEAR(motion[1].y, motion[0].y, 0.002f);
}

// Under TAA every frame is drawn with its own sub-pixel jitter, and the lit program takes this
// frame's screen position from the pixel less that jitter: a still scene before a still camera
// has no motion anywhere, in the lean program and the full one, frame after frame.
TEST_F(GlFrameTest, AStillSceneHasNoMotionUnderTheJitter) {
    const Camera cam = LookAt({0.0f, 5.0f, -4.0f}, {0.4f, 5.0f, 4.0f});
    for (const bool lean : {false, true}) {
        SCOPED_TRACE(lean ? "lean" : "full");
        Scene scene;
        scene.BuildTestLevel();
        Renderer r;
        r.ApplyQuality(kQualityHigh);
        r.aa = 2;
        r.lean = lean;
        ASSERT_TRUE(r.BuildPrograms());
        scene.UpdateWorldTransforms();
        for (int frame = 0; frame < 5; ++frame) {
            r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
            if (frame < 2) continue;   // the first has no history: its last matrix is its own
            glFinish();
            std::vector<glm::vec4> normalMotion(static_cast<size_t>(kWidth) * kHeight);
            glGetTextureImage(r.targets.gbuffer_normal, 0, GL_RGBA, GL_FLOAT,
                              static_cast<GLsizei>(normalMotion.size() * sizeof(glm::vec4)), normalMotion.data());
            float surfaces = 0.0f, largest = 0.0f;
            for (const glm::vec4& t : normalMotion) {
                if (t.x == 0.0f && t.y == 0.0f) continue;   // the sky's
                surfaces += 1.0f;
                largest = std::max({largest, std::abs(t.z), std::abs(t.w)});
            }
            EXPECT_GT(surfaces, 0.25f * kWidth * kHeight) << "frame " << frame;
            // A tenth of a pixel; the jitter alone is up to half of one.
            EXPECT_LT(largest, 0.1f / kWidth) << "frame " << frame;
        }
        r.Shutdown();
    }
}

// Boxes of one mesh and material are drawn as one instanced batch, each instance reading its own
// last frame's matrix: the box that moves gets its motion, its still neighbour none, and once it
// rests again it has none either.
TEST_F(GlFrameTest, AMovingInstanceHasMotionAndItsStillNeighbourNone) {
    const Camera cam = LookAt({0.0f, 5.0f, -4.0f}, {0.0f, 5.0f, 4.0f});
    Scene scene;
    scene.BuildTestLevel();
    auto box = MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f);
    auto white = std::make_shared<Material>();
    entt::entity boxes[2];
    for (int i = 0; i < 2; ++i) {
        Transform t;
        t.position = {i == 0 ? -0.8f : 0.8f, 5.0f, 4.0f};
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{box, white});
        boxes[i] = scene.CreateEntity(i == 0 ? "Mover" : "Still", t);
        scene.registry.emplace<MeshRenderer>(boxes[i], std::move(mr));
    }
    Renderer r;
    r.ApplyQuality(kQualityHigh);
    r.aa = 2;
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    const auto motionAt = [&](glm::vec3 world) {
        glFinish();
        std::vector<glm::vec4> texels(static_cast<size_t>(kWidth) * kHeight);
        glGetTextureImage(r.targets.gbuffer_normal, 0, GL_RGBA, GL_FLOAT,
                          static_cast<GLsizei>(texels.size() * sizeof(glm::vec4)), texels.data());
        const glm::ivec2 p = PixelOf(cam, world);
        const glm::vec4 t = texels[static_cast<size_t>(kHeight - 1 - p.y) * kWidth + p.x];
        return glm::vec2(t.z, t.w);
    };
    const glm::vec3 still = scene.registry.get<Transform>(boxes[1]).position + glm::vec3(0.0f, 0.0f, -0.5f);
    for (int i = 0; i < 3; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_GT(r.Stats().instanced, 1) << "the boxes are one instanced batch";
    glm::vec3& at = scene.registry.get<Transform>(boxes[0]).position;
    const glm::vec3 between = at + glm::vec3(-0.1f, 0.0f, -0.5f);   // on the box's face before and after
    at.x -= 0.2f;
    scene.UpdateWorldTransforms();
    r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_GT(std::abs(motionAt(between).x), 0.002f) << "the moved box";
    EXPECT_LT(glm::length(motionAt(still)), 0.1f / kWidth) << "its still neighbour";
    r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    EXPECT_LT(glm::length(motionAt(between)), 0.1f / kWidth) << "the box at rest again";
    r.Shutdown();
}

// The G-buffer's colour and normal-and-motion are not cleared between frames: where a box stood
// the frame before, the next frame shows the sky exactly as a frame that never had the box, and
// the normal there is the sky's zero again.
TEST_F(GlFrameTest, TheSkyReplacesWhatASurfaceCoveredTheFrameBefore) {
    const Camera cam = LookAt({4.0f, 1.5f, 1.0f}, {0.0f, 1.0f, 0.0f});
    const glm::ivec2 p = PixelOf(cam, {0.0f, 1.0f, 0.0f});
    auto normalAt = [&](const Renderer& r) {
        glFinish();
        std::vector<glm::vec4> texels(static_cast<size_t>(kWidth) * kHeight);
        glGetTextureImage(r.targets.gbuffer_normal, 0, GL_RGBA, GL_FLOAT,
                          static_cast<GLsizei>(texels.size() * sizeof(glm::vec4)), texels.data());
        return glm::vec2(texels[static_cast<size_t>(kHeight - 1 - p.y) * kWidth + p.x]);
    };
    auto scene = [](bool box) {
        Scene s;
        if (box) {
            Transform t;
            t.position = {0.0f, 1.0f, 0.0f};
            MeshRenderer mr;
            mr.parts.push_back(MeshPart{MakeBoxMesh({1.0f, 1.0f, 1.0f}, 1.0f), std::make_shared<Material>()});
            s.registry.emplace<MeshRenderer>(s.CreateEntity("Box", t), std::move(mr));
        }
        return s;
    };
    for (const int aa : {0, 2}) {
        SCOPED_TRACE("aa " + std::to_string(aa));
        glm::vec2 boxNormal(0.0f), skyNormal(1.0f);
        Scene moving = scene(true);
        const Rgb moved = Draw(
            moving, cam, kQualityHigh, false, 3, nullptr, nullptr, [&](Renderer& r) { r.aa = aa; },
            [&](const Renderer& r) { skyNormal = normalAt(r); },
            [&](Renderer& r, int frame) {
                if (frame != 2) return;
                boxNormal = normalAt(r);
                moving.registry.get<Transform>(moving.FindEntity("Box")).position.x = 200.0f;
            });
        Scene empty = scene(false);
        const Rgb never = Draw(empty, cam, kQualityHigh, false, 3, nullptr, nullptr, [&](Renderer& r) { r.aa = aa; });
        EXPECT_GT(glm::length(boxNormal), 0.5f) << "the box's side faces along x";
        EXPECT_EQ(skyNormal, glm::vec2(0.0f));
        // Under TAA the box's history is pulled into the sky's colour box, within a step of the
        // display encoding; without TAA each picture is its own frame's.
        const glm::vec3 d = glm::abs(moved.At(p.x, p.y) - never.At(p.x, p.y));
        EXPECT_LE(std::max(d.r, std::max(d.g, d.b)), aa == 0 ? 0.0f : 2.5f / 255.0f);
        if (aa == 0) {
            EXPECT_TRUE(moved.pixels == never.pixels) << "mean difference " << Compare(moved, never).mean;
        }
    }
}

// A ball that starts moving after the cascades were cached: each frame only the ball is drawn
// over the cached still casters, its shadow follows it (dark where it is, gone where it was), and
// the picture is the one a renderer drawing the cascades afresh every frame makes.
TEST_F(GlFrameTest, AMovingCasterShadowsOverTheCachedStillCascades) {
    constexpr int kSettle = 35, kMoves = 6;
    const Camera cam = ShadowSideCamera();
    const auto ballAt = [](int step) { return glm::vec3(-1.5f + 0.6f * static_cast<float>(step), 1.5f, -9.0f); };
    // The ball moves from frame kSettle on when `moves`, else it is put at its first place and stays.
    const auto place = [&](Scene& scene, bool moves) {
        return [&scene, ballAt, moves](Renderer&, int frame) {
            if (frame < kSettle) return;
            scene.registry.get<Transform>(scene.FindEntity("Ball")).position = ballAt(moves ? frame - kSettle : 0);
        };
    };
    Scene cachedScene, freshScene, stillScene;
    for (Scene* s : {&cachedScene, &freshScene, &stillScene}) s->BuildTestLevel();
    RenderStats cachedStats, freshStats;
    const Rgb cached = Draw(cachedScene, cam, kQualityHigh, false, kSettle + kMoves, &cachedStats, nullptr, {}, {},
                            place(cachedScene, true));
    const Rgb fresh = Draw(freshScene, cam, kQualityHigh, false, kSettle + kMoves, &freshStats, nullptr,
                           [](Renderer& r) { r.shadow_cache = false; }, {}, place(freshScene, true));
    const Rgb still = Draw(stillScene, cam, kQualityHigh, false, kSettle + kMoves, nullptr, nullptr, {}, {},
                           place(stillScene, false));
    EXPECT_EQ(Compare(cached, fresh).mean, 0.0) << "the cached cascades hold what a fresh draw would";
    EXPECT_GT(cachedStats.sun_shadow_draws, 0) << "the moving ball is drawn";
    EXPECT_LT(cachedStats.sun_shadow_draws, freshStats.sun_shadow_draws) << "and the still casters are not";

    const glm::vec3 travel = glm::normalize(-glm::vec3(0.45f, 0.8f, 0.35f));
    const auto shadowOf = [&](glm::vec3 p) { return PixelOf(cam, p + travel * (p.y / -travel.y)); };
    const glm::ivec2 now = shadowOf(ballAt(kMoves - 1)), before = shadowOf(ballAt(0));
    EXPECT_LT(Brightness(cached, now), Brightness(still, now) - 0.05f) << "shadowed where the ball is now";
    EXPECT_GT(Brightness(cached, before), Brightness(still, before) + 0.05f) << "lit where it was";
}

TEST_F(GlFrameTest, RefusedGraphTextLeavesTheMaterialToTheMainProgram) {
    Renderer r;
    ASSERT_TRUE(r.BuildPrograms());
    Material m;
    m.graph = "GraphOut kx_graph(vec2 a, vec3 b, vec3 c, vec3 d, float t) { GraphOut g; return g; }\n"
              "layout(std430, binding = 0) buffer Lamps { vec4 x[]; };";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.frame.GraphProgramFor(r, &m), -1);
    EXPECT_EQ(r.frame.GraphProgramFor(r, &m), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("material graph's text was refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos) << "warned once: " << log;
    ASSERT_EQ(r.frame.graph_programs.size(), 1u);
    EXPECT_EQ(r.frame.graph_programs[0].shader.program, 0u) << "nothing was compiled";
    r.Shutdown();
}

TEST_F(GlFrameTest, PhysicalSkyIsBlueByDayAndDarkAfterSunset) {
    struct Case {
        const char* name;
        glm::vec3 to_sun;
        bool blue_day;
    };
    for (const Case& c : {Case{"day", glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f)), true},
                          Case{"night", glm::normalize(glm::vec3(0.3f, -0.4f, 0.2f)), false}}) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.BuildTestLevel();
        scene.environment.sky_physical = true;
        for (entt::entity e : scene.registry.view<Light>()) {
            if (scene.registry.get<Light>(e).kind != LightKind::Sun) continue;
            // The sun faces along its -z axis: point -z away from the sun.
            const glm::vec3 d = c.to_sun;
            glm::vec3 x = glm::normalize(glm::cross(glm::vec3(0, 1, 0), d));
            scene.registry.get<Transform>(e).rotation = glm::quat_cast(glm::mat3(x, glm::cross(d, x), d));
        }
        const Rgb img = Draw(scene, LookAt({0, 1.7f, 10}, {0, 6.0f, 0}), kQualityMedium, false, 3);
        Dump(img, std::string("gl_physical_") + c.name + ".png");
        const glm::vec3 top = img.At(kWidth / 2, 3);
        if (c.blue_day) {
            EXPECT_GT(top.b, top.r + 0.05f);
            EXPECT_GT(top.b, 0.3f);
        } else {
            EXPECT_LT(top.r + top.g + top.b, 0.3f);
        }
    }
}

// A level exported from the modelling tool: its sun stands straight overhead, with a disc (soft
// shadows); its area light makes the frame use the area-light program.
TEST_F(GlFrameTest, ExportedLevelIsLitWithSoftShadowsUnderItsObjects) {
    Scene scene;
    ASSERT_TRUE(LoadLevel(scene, std::string(KX_TEST_DATA_DIR) + "/level.glb"));
    for (entt::entity e : scene.registry.view<Light>()) {
        Light& l = scene.registry.get<Light>(e);
        // Its sun is 0.5 rad wide (28 degrees), which spreads a small object's shadow into a faint
        // penumbra; a sun of 3 degrees keeps the soft-shadow filter but a visible core.
        if (l.kind == LightKind::Sun) l.sun_angle = 0.05f;
        // The lamp's pool of light would hide how much of the sun the ball takes away.
        if (l.kind == LightKind::Point) l.intensity *= 0.01f;
    }
    const Camera cam = LookAt({0.0f, 5.0f, 8.0f}, {-1.0f, 0.5f, -1.0f});
    RenderStats stats;
    bool sun = false;
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 5, &stats, &sun);
    Dump(img, "gl_level_glb.png");
    ASSERT_TRUE(sun);
    EXPECT_GE(stats.lights, 3) << "the sun, the lamp and the area light";
    // The steel ball hangs at (-2, 2, -1): its shadow lies straight below it.
    const float under = Brightness(img, PixelOf(cam, {-2.0f, 0.0f, -1.0f}));
    const float open = Brightness(img, PixelOf(cam, {-2.0f, 0.0f, 2.5f}));
    EXPECT_LT(under, open * 0.8f) << under << " vs " << open;
}

// A lamp beside a pillar and no sun: the floor behind the pillar gets no lamp light. A second,
// unshadowed lamp far off lights its own corner without lifting that shadow, with either lighting
// model. Without the pillar lamp's shadows both lamps are plain and the short lamp body lights
// them: the same picture as the whole body.
TEST_F(GlFrameTest, PointLampShadowFallsBehindAPillar) {
    struct Case {
        bool lean, shadowed, second_lamp;
    };
    const Case cases[] = {{false, true, false}, {false, true, true}, {true, true, true}, {false, false, true},
                          {true, false, true}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << "lean " << c.lean << ", shadowed " << c.shadowed << ", second lamp "
                                        << c.second_lamp);
        Scene scene;
        auto grey = std::make_shared<Material>();
        grey->base_color = glm::vec4(0.6f, 0.6f, 0.6f, 1.0f);
        auto addBox = [&](glm::vec3 at, glm::vec3 half) {
            Transform t;
            t.position = at;
            const entt::entity e = scene.CreateEntity("Box", t);
            MeshRenderer mr;
            mr.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), grey});
            scene.registry.emplace<MeshRenderer>(e, std::move(mr));
        };
        addBox({0, -0.5f, 0}, {15, 0.5f, 15});
        addBox({2, 1.5f, 0}, {0.3f, 1.5f, 0.3f});
        auto addLamp = [&](glm::vec3 at, float range, bool shadows) {
            Transform lt;
            lt.position = at;
            Light light;
            light.kind = LightKind::Point;
            light.intensity = 300.0f;
            light.range = range;
            light.cast_shadows = shadows;
            scene.registry.emplace<Light>(scene.CreateEntity("Lamp", lt), light);
        };
        addLamp({0, 1.5f, 0}, 20.0f, c.shadowed);
        if (c.second_lamp) addLamp({-4.0f, 1.0f, 5.0f}, 3.0f, false);
        scene.environment.ambient = 0.05f;
        const Camera cam = LookAt({2.0f, 9.0f, 9.0f}, {2.0f, 0.0f, 1.0f});
        RenderStats stats;
        bool shortBody = false;
        const Rgb img = Draw(scene, cam, kQualityHigh, c.lean, 4, &stats, nullptr, {},
                             [&](const Renderer& r) { shortBody = r.frame.lamps_short; });
        if (!c.second_lamp) Dump(img, "gl_lamp_shadow.png");
        EXPECT_EQ(stats.shadow_faces, c.shadowed ? 6 : 0);
        EXPECT_EQ(shortBody, !c.shadowed);
        const float behind = Brightness(img, PixelOf(cam, {4.5f, 0.0f, 0.0f}));
        const float side = Brightness(img, PixelOf(cam, {0.0f, 0.0f, 4.77f}));   // as far from the lamp
        if (c.shadowed) {
            EXPECT_LT(behind, side * 0.5f) << behind << " vs " << side;
        }
        else EXPECT_GT(behind, side * 0.7f) << behind << " vs " << side;
        // Under the second lamp, against the same spot across the pillar lamp's other side.
        const float corner = Brightness(img, PixelOf(cam, {-4.0f, 0.0f, 5.0f}));
        const float across = Brightness(img, PixelOf(cam, {4.0f, 0.0f, 5.0f}));
        if (c.second_lamp) {
            EXPECT_GT(corner, across * 1.3f) << corner << " vs " << across;
        }
        else EXPECT_NEAR(corner, across, 0.1f * across);
        if (!c.shadowed) {
            const Rgb whole = Draw(scene, cam, kQualityHigh, c.lean, 4, nullptr, nullptr,
                                   [](Renderer& r) { r.frame.short_lamp_body = false; });
            EXPECT_TRUE(whole.pixels == img.pixels) << "mean difference " << Compare(whole, img).mean;
        }
    }
}

// A mirror floor shows the red box standing on it; the same floor without its mirror shows the
// sky there instead. "mirrors" stands in for "ssr", whose screen-space reflections would show the
// box in the plain floor too.
TEST_F(GlFrameTest, MirrorFloorReflectsTheBoxAboveIt) {
    for (const bool mirrored : {true, false}) {
        SCOPED_TRACE(mirrored ? "mirror" : "plain");
        Scene scene;
        auto floorMat = std::make_shared<Material>();
        floorMat->mirror = mirrored;
        floorMat->metallic = 1.0f;
        floorMat->roughness = 0.05f;
        auto red = std::make_shared<Material>();
        red->base_color = glm::vec4(0.9f, 0.05f, 0.05f, 1.0f);
        red->emissive = glm::vec3(2.0f, 0.0f, 0.0f);
        Transform ft;
        ft.position = glm::vec3(0, -0.1f, 0);
        const entt::entity floorE = scene.CreateEntity("Floor", ft);
        MeshRenderer fm;
        fm.parts.push_back(MeshPart{MakeBoxMesh({6, 0.1f, 6}, 1.0f), floorMat});
        scene.registry.emplace<MeshRenderer>(floorE, std::move(fm));
        if (mirrored) {
            Mirror m;
            m.normal = glm::vec3(0, 1, 0);
            m.point = glm::vec3(0, 0.1f, 0);
            scene.registry.emplace<Mirror>(floorE, m);
        }
        Transform bt;
        bt.position = glm::vec3(0, 1.0f, -2.0f);
        const entt::entity boxE = scene.CreateEntity("Box", bt);
        MeshRenderer bm;
        bm.parts.push_back(MeshPart{MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f), red});
        scene.registry.emplace<MeshRenderer>(boxE, std::move(bm));
        const Camera cam = LookAt({0.0f, 3.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 3, nullptr, nullptr,
                             [](Renderer& r) {
                                 r.ssr = false;
                                 r.mirrors = true;
                             });
        Dump(img, mirrored ? "gl_mirror.png" : "gl_mirror_off.png");
        const glm::vec3 c = img.At(PixelOf(cam, {0, 0, 0}).x, PixelOf(cam, {0, 0, 0}).y);
        if (mirrored) {
            EXPECT_GT(c.r, c.g + 0.2f) << "the box's reflection";
        } else {
            EXPECT_LT(c.r, c.g + 0.1f) << "no reflection of the box";
        }
    }
}

// A checked graph text is built into its own program and replaces the material's colour.
TEST_F(GlFrameTest, MaterialGraphSetsTheColourOfItsParts) {
    Scene scene;
    scene.BuildTestLevel();
    auto graph = std::make_shared<Material>();
    graph->base_color = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    graph->graph = "GraphOut kx_graph(vec2 uv, vec3 p, vec3 o, vec3 n, float t) { GraphOut g; "
                   "g.base = vec4(0.05, 0.9, 0.1, 1.0); g.rough = 0.5; g.metal = 0.0; g.emit = vec3(0.0); "
                   "g.set = 1u; return g; }";
    Transform t;
    t.position = glm::vec3(0.0f, 1.0f, 2.0f);
    const entt::entity e = scene.CreateEntity("GraphBox", t);
    MeshRenderer mr;
    mr.parts.push_back(MeshPart{MakeBoxMesh({1, 1, 1}, 1.0f), graph});
    scene.registry.emplace<MeshRenderer>(e, std::move(mr));
    const Camera cam = LookAt({0.0f, 2.0f, 7.0f}, {0.0f, 1.0f, 2.0f});
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 3);
    Dump(img, "gl_graph.png");
    const glm::ivec2 p = PixelOf(cam, {0.0f, 1.0f, 3.0f});
    const glm::vec3 c = img.At(p.x, p.y);
    EXPECT_GT(c.g, c.r + 0.2f) << "green from the graph, not the material's red";
}

// Every anti-aliasing mode and an upscaled render give the same picture, give or take edges.
TEST_F(GlFrameTest, AntiAliasingModesAndRenderScaleAgree) {
    Scene scene;
    scene.BuildTestLevel();
    const Rgb base = Draw(scene, ReferenceCamera(), kQualityHigh, false, 8, nullptr, nullptr,
                          [](Renderer& r) { r.aa = 0; });
    struct Case {
        const char* name;
        int aa;
        float scale;
    };
    for (const Case& c : {Case{"msaa", 1, 1.0f}, Case{"taa", 2, 1.0f}, Case{"taa at 0.75", 2, 0.75f},
                          Case{"taa at 0.3 (raised to 0.5)", 2, 0.3f}}) {
        SCOPED_TRACE(c.name);
        RenderStats stats;
        const Rgb img = Draw(scene, ReferenceCamera(), kQualityHigh, false, 8, &stats, nullptr, [&](Renderer& r) {
            r.aa = c.aa;
            r.render_scale = c.scale;
        });
        const int expectW = c.aa == 2 ? std::max(1, static_cast<int>(std::lround(kWidth * std::max(0.5f, c.scale)))) : kWidth;
        EXPECT_EQ(stats.render_width, expectW);
        const Difference d = Compare(img, base);
        EXPECT_LT(d.mean, 8.0);
        EXPECT_LT(d.far_share, 0.08);
    }
}

// Views at the edges: an orthographic camera, a one-pixel output at half scale with TAA, a
// level without lights or meshes. Each draws without a GL error.
TEST_F(GlFrameTest, EdgeViewsDrawWithoutErrors) {
    struct Case {
        const char* name;
        bool ortho;
        glm::ivec2 size;
        bool empty;
        int aa = 2;
        bool fog = false;
    };
    for (const Case& c : {Case{"orthographic", true, {kWidth, kHeight}, false},
                          Case{"one pixel at half scale", false, {1, 1}, false},
                          Case{"empty level", false, {kWidth, kHeight}, true},
                          Case{"volumetric fog with TAA", false, {kWidth, kHeight}, false, 2, true},
                          Case{"volumetric fog with MSAA", false, {kWidth, kHeight}, false, 1, true}}) {
        SCOPED_TRACE(c.name);
        Scene scene;
        if (!c.empty) scene.BuildTestLevel();
        Camera cam = ReferenceCamera();
        cam.orthographic = c.ortho;
        cam.ortho_height = 20.0f;
        scene.environment.fog_volumetric = c.fog;
        scene.environment.fog = c.fog ? 0.05f : scene.environment.fog;
        Renderer r;
        r.ApplyQuality(kQualityHigh);
        r.render_scale = 0.5f;
        r.aa = c.aa;
        ASSERT_TRUE(r.BuildPrograms());
        scene.UpdateWorldTransforms();
        while (glGetError() != GL_NO_ERROR) {
        }
        for (int i = 0; i < 3; ++i) r.Render(scene, cam, c.size, 1.0f / 60.0f);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(r.Stats().render_width, c.size.x == 1 ? 1 : (c.aa == 2 ? kWidth / 2 : kWidth));
        if (c.fog) {
            bool marked = false;
            for (const GpuZone& z : r.gpu_profiler.zones) marked = marked || z.name == "volumetric fog";
            EXPECT_TRUE(marked);
        }
        if (c.empty) {
            EXPECT_EQ(r.Stats().lights, 0);
            EXPECT_EQ(r.Stats().camera_objects, 0);
        } else {
            EXPECT_GT(r.Stats().camera_objects, 0);
        }
        r.Shutdown();
    }
}

// A level's sky picture replaces the procedural sky; one that does not load falls back to it
// with a warning (once, not every frame).
TEST_F(GlFrameTest, SkyPictureIsUsedAndAMissingOneFallsBack) {
    const std::string green = (std::filesystem::temp_directory_path() / ("kx_glframe_sky_" + std::to_string(::getpid()) + ".png")).string();
    std::vector<uint8_t> px(64 * 32 * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
        px[i] = 20;
        px[i + 1] = 200;
        px[i + 2] = 30;
    }
    ASSERT_TRUE(WritePngRgb(green, px, 64, 32, false));
    struct Case {
        std::string path;
        const char* message;
        bool green;
    };
    for (const Case& c : {Case{green, "Sky HDRI ", true},
                          Case{"/nonexistent-kx/sky.hdr", "Could not load sky texture /nonexistent-kx/sky.hdr - using procedural sky", false}}) {
        SCOPED_TRACE(c.path);
        Scene scene;
        scene.BuildTestLevel();
        scene.environment.sky_texture = c.path;
        ::testing::internal::CaptureStderr();
        const Rgb img = Draw(scene, LookAt({0, 1.7f, 10}, {0, 8.0f, 0}), kQualityMedium, false, 3);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const size_t at = log.find(c.message);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.message, at + 1), std::string::npos) << "logged once: " << log;
        const glm::vec3 top = img.At(kWidth / 2, 3);
        if (c.green) {
            EXPECT_GT(top.g, top.b + 0.2f);
        } else {
            EXPECT_GT(top.b, top.g) << "the procedural blue sky";
        }
    }
    std::filesystem::remove(green);
}

TEST_F(GlFrameTest, AnEmptyOutputDrawsNothing) {
    Scene scene;
    scene.BuildTestLevel();
    Renderer r;
    ASSERT_TRUE(r.BuildPrograms());
    r.Render(scene, ReferenceCamera(), {0, 720}, 0.016f);
    EXPECT_EQ(r.Stats().draws, 0);
    EXPECT_EQ(r.Stats().render_width, 0);
    EXPECT_TRUE(r.gpu_profiler.zones.empty());
    r.Shutdown();
}

} // namespace
} // namespace kx
