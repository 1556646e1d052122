// The renderer's extra views on lavapipe under the validation layers: an offscreen capture reads
// back RGB rows top first on both 4-byte swapchain layouts, a resize answers a waiting capture
// with no picture, and a script render target drawn lean leaves the options as they were. Each
// extra view is a GPU frame of its own, as the application draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

struct Picture {
    int calls = 0;
    std::vector<uint8_t> pixels;
    uint32_t width = 99, height = 99;
};

class VulkanCaptures : public vk::test::ValidatedRenderer {
protected:
    void SetUp() override {
        ValidatedRenderer::SetUp();
        // Red above the horizon, blue below it; the camera looks along the horizon.
        WorldSettings& world = scene.environment;
        world.sky_zenith = world.sky_horizon = glm::vec3(0.9f, 0.1f, 0.05f);
        world.ground = glm::vec3(0.05f, 0.1f, 0.9f);
        world.sky_physical = false;
        world.bloom = 0.0f;
        world.auto_exposure = false;
        world.vignette = 0.0f;
    }
    // The context, told the swapchain it draws for (nothing is presented), then the renderer.
    bool Start(VkFormat format, VkExtent2D size) {
        if (!context.Init(nullptr, true, nullptr)) return false;
        context.swapchainFormat = format;
        context.swapchainExtent = size;
        return renderer.Init(context);
    }
    VkRenderer::PixelsCallback Into(Picture& p) {
        return [&p](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
            ++p.calls;
            p.pixels = px;
            p.width = w;
            p.height = h;
        };
    }
    // One GPU frame holding one capture.
    bool Capture(Picture& p) {
        if (!context.BeginFrame(false)) return false;
        const bool recorded = renderer.RenderOffscreen(scene, camera, Into(p));
        context.EndFrame();
        return recorded;
    }
    static std::array<int, 3> Pixel(const Picture& p, uint32_t x, uint32_t y) {
        const size_t i = (size_t(y) * p.width + x) * 3;
        return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2]};
    }

    // The whole window (RGB rows, top first) after `draw` drew into it; empty when no frame began.
    std::vector<uint8_t> WindowPicture(const std::function<void()>& draw, uint32_t& w, uint32_t& h) {
        std::vector<uint8_t> rgb;
        if (!context.BeginFrame(true)) return rgb;
        draw();
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&](std::vector<uint8_t>& px, uint32_t pw, uint32_t ph) {
            rgb = px;
            w = pw;
            h = ph;
        });
        context.EndFrame();
        return rgb;
    }
    // The window's middle row at the given columns (fractions of its width), or its middle
    // column at the given rows, after `draw` drew into it.
    std::vector<std::array<int, 3>> WindowPixels(const std::function<void()>& draw, bool across,
                                                 const std::vector<float>& at) {
        std::vector<std::array<int, 3>> rgb(at.size(), {-1, -1, -1});
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> px = WindowPicture(draw, w, h);
        if (px.empty()) return rgb;
        for (size_t k = 0; k < at.size(); ++k) {
            const size_t x = across ? size_t(float(w) * at[k]) : w / 2, y = across ? h / 2 : size_t(float(h) * at[k]);
            const size_t i = (y * w + x) * 3;
            rgb[k] = {px[i], px[i + 1], px[i + 2]};
        }
        return rgb;
    }

    Scene scene;
    Camera camera;
    Picture pictures[4];
};

TEST_F(VulkanCaptures, ACaptureReadsBackRgbRowsTopFirstOnBothLayouts) {
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(Start(format, {64, 48}));
        // The slot's capture is read when the slot comes round: the third frame reads the first's.
        for (Picture& p : pictures) p = {};
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Capture(pictures[i]));
        const Picture& got = pictures[0];
        ASSERT_EQ(got.calls, 1);
        EXPECT_EQ(got.width, 64u);
        EXPECT_EQ(got.height, 48u);
        ASSERT_EQ(got.pixels.size(), 9216u);
        const std::array<int, 3> top = Pixel(got, 32, 2), bottom = Pixel(got, 32, 45);
        EXPECT_GT(top[0], top[2] + 60) << top[0] << " " << top[1] << " " << top[2];
        EXPECT_GT(bottom[2], bottom[0] + 60) << bottom[0] << " " << bottom[1] << " " << bottom[2];
        EXPECT_EQ(pictures[1].calls, 0);
        renderer.Shutdown();
        EXPECT_EQ(pictures[1].calls, 1);   // still waiting at shutdown: answered with nothing
        EXPECT_TRUE(pictures[1].pixels.empty());
        context.Shutdown();
    }
}

TEST_F(VulkanCaptures, AResizeAnswersAWaitingCaptureWithNoPicture) {
    ASSERT_TRUE(Start(VK_FORMAT_B8G8R8A8_UNORM, {64, 48}));
    ASSERT_TRUE(Capture(pictures[0]));
    context.swapchainExtent = {32, 24};
    ASSERT_TRUE(Capture(pictures[1]));
    EXPECT_EQ(pictures[0].calls, 1);
    EXPECT_TRUE(pictures[0].pixels.empty());
    EXPECT_EQ(pictures[0].width, 0u);
    EXPECT_EQ(pictures[0].height, 0u);
    ASSERT_TRUE(Capture(pictures[2]));
    ASSERT_TRUE(Capture(pictures[3]));
    EXPECT_EQ(pictures[1].calls, 1);
    EXPECT_EQ(pictures[1].pixels.size(), 32u * 24u * 3u);
    // A second view in a GPU frame that already drew one is refused, its callback uncalled.
    Picture refused;
    ASSERT_TRUE(context.BeginFrame(false));
    EXPECT_TRUE(renderer.RenderOffscreen(scene, camera, Into(pictures[0])));
    EXPECT_FALSE(renderer.RenderOffscreen(scene, camera, Into(refused)));
    context.EndFrame();
    EXPECT_EQ(refused.calls, 0);
}

TEST_F(VulkanCaptures, ALeanRenderTargetLeavesTheOptionsAsTheyWere) {
    ASSERT_TRUE(Start(VK_FORMAT_B8G8R8A8_UNORM, {64, 48}));
    vk::FrameOptions& o = renderer.options;
    o.shadows = o.ssao = o.ssr = o.volumetrics = o.taa = o.dof = o.motion_blur = o.vg_occlusion = true;
    o.fast_shadows = false;
    o.render_scale = 0.75f;
    o.upscaler = 1;
    const vk::FrameOptions before = o;
    const std::shared_ptr<Texture> screen = Texture::MakeRenderTarget(40, 20);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(context.BeginFrame(false));
        ASSERT_TRUE(renderer.RenderToTarget(scene, camera, screen, true, Into(pictures[i])));
        context.EndFrame();
    }
    EXPECT_EQ(o.shadows, before.shadows);
    EXPECT_EQ(o.ssao, before.ssao);
    EXPECT_EQ(o.ssr, before.ssr);
    EXPECT_EQ(o.volumetrics, before.volumetrics);
    EXPECT_EQ(o.taa, before.taa);
    EXPECT_EQ(o.fast_shadows, before.fast_shadows);
    EXPECT_EQ(o.dof, before.dof);
    EXPECT_EQ(o.vg_occlusion, before.vg_occlusion);
    EXPECT_EQ(o.render_scale, before.render_scale);
    EXPECT_EQ(o.upscaler, before.upscaler);
    // The window's targets stayed as they were; the target's picture came back in its size.
    EXPECT_EQ(renderer.frameTargets.Current().sceneColor.image, VK_NULL_HANDLE);
    ASSERT_EQ(pictures[0].calls, 1);
    EXPECT_EQ(pictures[0].width, 40u);
    ASSERT_EQ(pictures[0].pixels.size(), 40u * 20u * 3u);
    const std::array<int, 3> top = Pixel(pictures[0], 20, 1);
    EXPECT_GT(top[0], top[2] + 60) << top[0] << " " << top[1] << " " << top[2];
    // A texture that is no render target is declined without a call.
    Picture declined;
    ASSERT_TRUE(context.BeginFrame(false));
    EXPECT_FALSE(renderer.RenderToTarget(scene, camera, Texture::FromColor(1, 1, 1, 1, true), false, Into(declined)));
    context.EndFrame();
    EXPECT_EQ(declined.calls, 0);
}

// The per-eye sequence draws each eye in a GPU frame of its own, with that eye's state loaded:
// the left eye looks up at the red sky, the right one down at the blue ground, and the window
// shows each in its half; a square eye mirrored into the 16:9 window fills it, cropped.
TEST_F(VulkanCaptures, EachEyeDrawsItsOwnViewAndTheWindowShowsThem) {
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    ASSERT_TRUE(renderer.Init(context));
    VkRenderer::Target* eyes = renderer.TestEyes({64, 64});
    ASSERT_NE(eyes[0].image, VK_NULL_HANDLE);
    const auto drawEye = [&](int eye, float pitch) {
        ASSERT_TRUE(context.BeginFrame(false));
        renderer.output = eyes[eye];
        renderer.SelectEye(eye);
        renderer.rightEye = eye == 1;
        Camera view = camera;
        view.pitch = pitch;
        renderer.Render(scene, view, eye == 0 ? 1.0f / 60.0f : 0.0f);
        renderer.output = {};
        renderer.rightEye = false;
        context.EndFrame();
    };
    for (int i = 0; i < 2; ++i) {
        drawEye(0, 60.0f);
        drawEye(1, -60.0f);
    }
    const auto halves = WindowPixels([&] { renderer.ShowEyes(eyes); }, true, {0.25f, 0.75f});
    EXPECT_GT(halves[0][0], halves[0][2] + 60) << "the left eye's red sky";
    EXPECT_GT(halves[1][2], halves[1][0] + 60) << "the right eye's blue ground";

    // Level: the horizon across the eye's middle; the window shows rows 7/32 .. 25/32 of it.
    for (int i = 0; i < 2; ++i) drawEye(0, 0.0f);
    const auto row = WindowPixels([&] { renderer.MirrorEye(eyes[0]); }, true, {0.01f, 0.99f});
    for (const std::array<int, 3>& px : row) EXPECT_GT(px[0] + px[1] + px[2], 60) << "no bars beside the eye";
    const auto column = WindowPixels([&] { renderer.MirrorEye(eyes[0]); }, false, {0.02f, 0.98f});
    EXPECT_GT(column[0][0], column[0][2] + 60) << "sky at the top";
    EXPECT_GT(column[1][2], column[1][0] + 60) << "ground at the bottom";
}

// Both eyes in one two-view frame: the scene pass draws the two layers at once, each with its
// own eye's view (the left looks up at the red sky, the right down at the blue ground and a
// green box), as the per-eye sequence does; SpaceWarp's depth shows the box in the right layer.
TEST_F(VulkanCaptures, ATwoViewFrameDrawsEachEyeWithItsOwnView) {
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    if (!context.multiview) GTEST_SKIP() << "no multiview on this device";
    context.singleTarget = true;
    ASSERT_TRUE(renderer.Init(context));
    renderer.options.taa = renderer.options.ssao = renderer.options.ssr = false;
    ASSERT_TRUE(renderer.UseMultiview(scene));
    VkRenderer::Target* eyes = renderer.TestEyes({64, 64});
    ASSERT_NE(eyes[0].image, VK_NULL_HANDLE);
    Camera views[2] = {camera, camera};
    views[0].pitch = 60.0f;
    views[1].pitch = -60.0f;
    // A glowing green box where the right eye looks, out of the left eye's sight.
    Transform at;
    at.position = camera.position + 4.0f * views[1].Forward();
    const entt::entity box = scene.CreateEntity("Box", at);
    auto green = std::make_shared<Material>();
    green->base_color = {0.1f, 0.9f, 0.1f, 1.0f};
    green->emissive = {0.0f, 2.0f, 0.0f};
    MeshRenderer r;
    r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f), 1.0f), green});
    scene.registry.emplace<MeshRenderer>(box, std::move(r));
    scene.UpdateWorldTransforms();
    // SpaceWarp's depth of both layers comes from the same pass.
    renderer.warp = renderer.TestWarp({64, 64})[0];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(context.BeginFrame(false));
        renderer.RenderStereo(scene, views, eyes, 1.0f / 60.0f);
        context.EndFrame();
    }
    renderer.warp = {};
    EXPECT_TRUE(renderer.stats.multiview);
    glm::vec4 leftWarp, rightWarp;
    ASSERT_TRUE(renderer.SpaceWarpSample(0, {0.5f, 0.5f}, leftWarp));
    ASSERT_TRUE(renderer.SpaceWarpSample(1, {0.5f, 0.5f}, rightWarp));
    EXPECT_EQ(leftWarp.w, 1.0f) << "the left eye sees no surface";
    EXPECT_LT(rightWarp.w, 1.0f) << "the right eye's box";
    const auto halves = WindowPixels([&] { renderer.ShowEyes(eyes); }, true, {0.25f, 0.75f, 0.95f});
    EXPECT_GT(halves[0][0], halves[0][2] + 60) << "the left eye's red sky";
    EXPECT_GT(halves[1][1], halves[1][0] + 60) << "the right eye's green box";
    EXPECT_GT(halves[1][1], halves[1][2] + 60) << "the right eye's green box";
    EXPECT_GT(halves[2][2], halves[2][0] + 60) << "the right eye's blue ground beside it";
    // With TAA both eyes still share the pass, each with its own jittered and previous matrices
    // (the cameras hold still: last frame's is this frame's), and each eye keeps its own view.
    renderer.options.taa = true;
    ASSERT_TRUE(renderer.UseMultiview(scene));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(context.BeginFrame(false));
        renderer.RenderStereo(scene, views, eyes, 1.0f / 60.0f);
        context.EndFrame();
    }
    EXPECT_TRUE(renderer.stats.multiview);
    const vk::FrameBlock& b = renderer.frameBlock;
    EXPECT_NE(b.curViewProjR, b.curViewProj) << "the right eye's own camera";
    EXPECT_NE(b.viewProjR, b.curViewProjR) << "jittered";
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) EXPECT_NEAR(b.prevViewProjR[col][row], b.curViewProjR[col][row], 1e-5f);
    const auto taaHalves = WindowPixels([&] { renderer.ShowEyes(eyes); }, true, {0.25f, 0.75f, 0.95f});
    EXPECT_GT(taaHalves[0][0], taaHalves[0][2] + 60) << "the left eye's red sky under TAA";
    EXPECT_GT(taaHalves[1][1], taaHalves[1][0] + 60) << "the right eye's green box under TAA";
    EXPECT_GT(taaHalves[2][2], taaHalves[2][0] + 60) << "the right eye's blue ground under TAA";
    // A frame that can't take both eyes at once (the path tracer draws one view) says so.
    renderer.options.path_tracing = true;
    EXPECT_FALSE(renderer.UseMultiview(scene));
    ASSERT_TRUE(context.BeginFrame(false));
    renderer.RenderStereo(scene, views, eyes, 1.0f / 60.0f);
    context.EndFrame();
    renderer.Shutdown();
    const std::string log = Log();
    EXPECT_NE(log.find("Vulkan: multiview on (both eyes in one scene pass"), std::string::npos);
    EXPECT_NE(log.find("can't draw both eyes in one pass: the right eye stays dark"), std::string::npos);
}

// An eye frame without TAA, bloom, fog, a grading table or glass is graded by the scene pass
// straight into the eye image, and looks as the tonemapper's grading of the same frame does; glass
// in view hands that frame back to the tonemapper, and KX_GRADE_IN_PASS aside, the setting does.
TEST_F(VulkanCaptures, AnEyeGradedInTheScenePassLooksAsTheTonemapperGradesIt) {
    // The tonemapper's copy of the picture in half floats: the small HDR format's 6-bit mantissas
    // alone shift some display values by 3.
    env.Set("KX_SMALL_HDR", "0");
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    context.singleTarget = true;
    ASSERT_TRUE(renderer.Init(context));
    renderer.options.taa = renderer.options.ssao = renderer.options.ssr = false;
    WorldSettings& world = scene.environment;
    world.saturation = 0.8f;
    world.contrast = 1.2f;
    world.vignette = 0.4f;
    world.exposure = 1.3f;
    world.filmic = true;
    // A glowing red box ahead and a lit grey one beside it, over the red sky and the blue ground.
    const auto addBox = [&](glm::vec3 offset, glm::vec4 colour, glm::vec3 glow) {
        Transform at;
        at.position = camera.position + 4.0f * camera.Forward() + offset;
        const entt::entity box = scene.CreateEntity("Box", at);
        auto m = std::make_shared<Material>();
        m->base_color = colour;
        m->emissive = glow;
        MeshRenderer r;
        r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f), 1.0f), m});
        scene.registry.emplace<MeshRenderer>(box, std::move(r));
        return box;
    };
    addBox({0.0f, 0.0f, 0.0f}, {0.9f, 0.1f, 0.1f, 1.0f}, {1.5f, 0.1f, 0.1f});
    addBox({1.4f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.0f});
    scene.UpdateWorldTransforms();
    VkRenderer::Target* eyes = renderer.TestEyes({64, 64});
    ASSERT_NE(eyes[0].image, VK_NULL_HANDLE);
    const auto drawEye = [&] {
        ASSERT_TRUE(context.BeginFrame(false));
        renderer.output = eyes[0];
        renderer.SelectEye(0);
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.output = {};
        context.EndFrame();
    };
    uint32_t shownWidth = 0, shownHeight = 0;
    const auto eyePicture = [&] {
        return WindowPicture([&] { renderer.MirrorEye(eyes[0]); }, shownWidth, shownHeight);
    };
    for (int i = 0; i < 2; ++i) drawEye();
    EXPECT_TRUE(renderer.stats.graded);
    const std::vector<uint8_t> inPass = eyePicture();
    renderer.options.grade_in_pass = false;
    for (int i = 0; i < 2; ++i) drawEye();
    EXPECT_FALSE(renderer.stats.graded);
    const std::vector<uint8_t> tonemapped = eyePicture();
    ASSERT_EQ(inPass.size(), tonemapped.size());
    ASSERT_FALSE(inPass.empty());
    int worst = 0;
    for (size_t i = 0; i < inPass.size(); ++i) worst = std::max(worst, std::abs(int(inPass[i]) - int(tonemapped[i])));
    EXPECT_LE(worst, 2) << "the graded eye against the tonemapper's";
    // The middle of the window is the red box, graded.
    const size_t middle = (size_t(shownHeight / 2) * shownWidth + shownWidth / 2) * 3;
    EXPECT_GT(int(inPass[middle]), int(inPass[middle + 1]) + 60) << "the red box";

    // Glass in view keeps the tonemapper for that frame only.
    renderer.options.grade_in_pass = true;
    Transform pane;
    pane.position = camera.position + 3.0f * camera.Forward() + glm::vec3(-1.0f, 0.0f, 0.0f);
    const entt::entity glass = scene.CreateEntity("Glass", pane);
    auto clear = std::make_shared<Material>();
    clear->transmission = 1.0f;
    MeshRenderer r;
    r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.3f), 1.0f), clear});
    scene.registry.emplace<MeshRenderer>(glass, std::move(r));
    scene.UpdateWorldTransforms();
    drawEye();
    EXPECT_FALSE(renderer.stats.graded) << "glass in view";
    scene.registry.destroy(glass);
    drawEye();
    EXPECT_TRUE(renderer.stats.graded) << "the glass gone";
    renderer.Shutdown();
    const std::string log = Log();
    const std::string built = "Vulkan: graded in the scene pass (an eye; its pipelines took ";
    ASSERT_NE(log.find(built), std::string::npos) << log;
    EXPECT_EQ(log.find(built, log.find(built) + 1), std::string::npos) << "built once";
}

} // namespace
} // namespace kx
