// The scripts' pictures on Vulkan (lavapipe, headless surface, validation on): each queued shot
// is drawn as a GPU frame of its own and answered once, with a picture of the window's size, or
// with "no window to draw at" or "the window changed size"; a render target's captures share
// one drawing, which leaves the level's visibility and materials as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/components/Render.h"
#include "vk/Renderer.h"

namespace kx {
namespace {

class VulkanViewShot : public testing::Test {
protected:
    void SetUp() override {
        setenv("KX_VK_HEADLESS", "1", 1);
        setenv("KX_VK_VALIDATION", "1", 1);
        GlRendererActive = false;
        testing::internal::CaptureStderr();
        app = std::make_unique<Application>();
        app->window.InitHeadless(1280, 720);
        ASSERT_TRUE(app->vk_context.Init(nullptr, true, nullptr));
        app->vk_renderer = vk::MakeRenderer();
        ASSERT_TRUE(app->vk_renderer->Init(app->vk_context));
        app->using_vulkan = true;
    }
    void TearDown() override {
        if (app) {
            app->vk_renderer->Shutdown();
            app->vk_context.Shutdown();
            app->vk_renderer.reset();
            app.reset();
        }
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Vulkan validation:"), std::string::npos) << log;
        unsetenv("KX_VK_HEADLESS");
        unsetenv("KX_VK_VALIDATION");
    }
    // One frame's shot: the shot queued, then drawn.
    void Shoot(uint64_t id) {
        ViewShot shot;
        shot.id = id;
        shot.eye = {0.0f, 1.7f, 5.0f};
        shot.flash_range = 25.0f;
        app->context.view_shots.push_back(shot);
        app->script_views.RenderViewShot();
    }
    const CapturePicture* Answer(uint64_t id) const {
        const CapturePicture* found = nullptr;
        for (const CapturePicture& p : app->context.captured_pictures)
            if (p.id == id) {
                EXPECT_EQ(found, nullptr) << "answered twice: " << id;
                found = &p;
            }
        return found;
    }

    std::unique_ptr<Application> app;
    std::string log;
};

TEST_F(VulkanViewShot, AShotIsAPictureOfTheWindowsSizeOrItsError) {
    Shoot(1);
    EXPECT_TRUE(app->context.view_shots.empty());
    EXPECT_EQ(Answer(1), nullptr);   // read back when its frame slot comes round
    Shoot(2);
    Shoot(3);
    const CapturePicture* first = Answer(1);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->error.empty()) << first->error;
    EXPECT_EQ(first->width, 1280);
    EXPECT_EQ(first->height, 720);
    EXPECT_EQ(first->pixels.size(), 1280u * 720u * 3u);

    // The window changes size with shots 2 and 3 on their way back.
    app->window.InitHeadless(640, 360);
    app->vk_context.swapchainExtent = {640, 360};
    Shoot(4);
    for (uint64_t id : {2u, 3u}) {
        const CapturePicture* lost = Answer(id);
        ASSERT_NE(lost, nullptr) << id;
        EXPECT_EQ(lost->error, "the window changed size");
        EXPECT_TRUE(lost->pixels.empty());
    }

    app->window.InitHeadless(1, 1);
    Shoot(5);
    const CapturePicture* none = Answer(5);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->error, "no window to draw at");
}

// A render target with two captures waiting draws once for both: the same picture twice, in
// the target's size; its hide list and material overrides hold for the drawing alone.
TEST_F(VulkanViewShot, TwoCapturesOfATargetGetOnePictureAndTheLevelIsLeftAsItWas) {
    auto target = std::make_shared<RenderTargetView>();
    target->texture = Texture::MakeRenderTarget(32, 16);
    target->capture_ids = {10, 11};
    const entt::entity hidden = app->scene.CreateEntity("Hidden");
    app->scene.registry.emplace<MeshRenderer>(hidden);
    const entt::entity own = app->scene.CreateEntity("OwnBody");
    MeshRenderer body;
    body.hidden_from_camera = true;
    auto paint = std::make_shared<Material>();
    body.parts.push_back(MeshPart{nullptr, paint});
    app->scene.registry.emplace<MeshRenderer>(own, std::move(body));
    target->hidden = {hidden};
    RenderTargetView::Override red;
    red.entities = {own};
    red.edit = [](Material& m) { m.base_color = {1.0f, 0.0f, 0.0f, 1.0f}; };
    target->overrides.push_back(red);
    app->context.render_targets.push_back(target);
    for (int i = 0; i < 3; ++i) app->script_views.RenderTargets(1.0f / 60.0f);
    EXPECT_EQ(target->renders, 3);
    EXPECT_EQ(app->context.render_target_renders, 3);
    const CapturePicture* a = Answer(10);
    const CapturePicture* b = Answer(11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->error.empty()) << a->error;
    EXPECT_EQ(a->width, 32);
    EXPECT_EQ(a->height, 16);
    ASSERT_EQ(a->pixels.size(), 32u * 16u * 3u);
    EXPECT_EQ(a->pixels, b->pixels);
    const MeshRenderer& after = app->scene.registry.get<MeshRenderer>(own);
    EXPECT_TRUE(after.hidden_from_camera);
    EXPECT_EQ(after.parts[0].material, paint);
    EXPECT_FALSE(app->scene.registry.get<MeshRenderer>(hidden).hidden_from_camera);
    EXPECT_EQ(target->overrides[0].cache.size(), 1u);
}

// Sized shots of a target: drawn at their own size with their own look (a brighter exposure
// gives a brighter picture), even from a disabled target that is otherwise skipped; the level's
// look is as it was afterwards.
TEST_F(VulkanViewShot, SizedShotsDrawAtTheirSizeWithTheirLook) {
    auto shown = std::make_shared<RenderTargetView>();
    shown->texture = Texture::MakeRenderTarget(32, 16);
    auto idle = std::make_shared<RenderTargetView>();
    idle->texture = Texture::MakeRenderTarget(32, 16);
    idle->enabled = false;
    ShotLook plain, bright;
    plain.keep_grading = bright.keep_grading = true;
    bright.exposure = 4.0f;
    shown->sized_shots = {{20, plain, 48, 24}, {21, bright, 48, 24}};
    idle->sized_shots = {{22, plain, 9000, 8}};
    app->context.render_targets = {shown, idle};
    const float exposure = app->scene.environment.exposure;
    for (int i = 0; i < 3; ++i) app->script_views.RenderTargets(1.0f / 60.0f);
    EXPECT_EQ(shown->renders, 3);
    EXPECT_EQ(idle->renders, 0);
    EXPECT_TRUE(shown->sized_shots.empty() && idle->sized_shots.empty());
    EXPECT_EQ(app->scene.environment.exposure, exposure);
    const auto brightness = [](const CapturePicture& p) {
        double sum = 0.0;
        for (uint8_t v : p.pixels) sum += v;
        return sum / double(std::max<size_t>(p.pixels.size(), 1));
    };
    const CapturePicture* a = Answer(20);
    const CapturePicture* b = Answer(21);
    const CapturePicture* c = Answer(22);
    ASSERT_TRUE(a && b && c);
    for (const CapturePicture* p : {a, b}) {
        EXPECT_TRUE(p->error.empty()) << p->error;
        EXPECT_EQ(p->width, 48);
        EXPECT_EQ(p->height, 24);
    }
    EXPECT_GT(brightness(*b), brightness(*a) + 20.0);
    EXPECT_EQ(c->width, 4096) << "a side is kept to 4096";
    EXPECT_EQ(c->height, 8);
}

} // namespace
} // namespace kx
