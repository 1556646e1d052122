// Capture shots from any eye point: the first queued one each frame, drawn offscreen before the
// main view (Vulkan: a GPU frame of its own; OpenGL: a framebuffer of the window's size read back
// asynchronously), its picture (or why there is none) handed to the scripts through the game
// context's finished pictures.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <glm/trigonometric.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "base/Profiler.h"
#include "app/RenderTargets.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render/Renderer.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

// The desktop camera's settings at the shot's eye, looking along its direction upright (the
// desktop's roll and any fixed view left behind), with the field of view widened to the wanted
// aspect when that is wider than the window's.
Camera ShotCamera(const Camera& desktop, const ViewShot& shot, float windowAspect) {
    Camera camera = desktop;
    camera.fixed_view = false;
    camera.roll = 0.0f;
    camera.position = shot.eye;
    const glm::vec3 d = shot.direction;
    camera.pitch = glm::degrees(std::asin(std::clamp(d.y, -1.0f, 1.0f)));
    camera.yaw = std::abs(d.y) >= 0.9999f ? -90.0f : glm::degrees(std::atan2(d.z, d.x));
    camera.orthographic = false;
    float f = glm::radians(shot.fov);
    if (shot.aspect > windowAspect) f = 2.0f * std::atan(std::tan(f * 0.5f) * shot.aspect / windowAspect);
    camera.fov = glm::degrees(std::min(f, 2.9670596f));
    camera.fov_extra = 0.0f;
    return camera;
}

// A point light at the eye for the shot's flash; the null entity without one.
entt::entity MakeFlash(Scene& scene, const ViewShot& shot) {
    if (shot.flash_range <= 0.0f) return entt::null;
    Transform at;
    at.position = shot.eye;
    const entt::entity flash = scene.CreateEntity("capture flash", at);
    WorldTransform world;
    world.world = at.Matrix();
    world.local = at;
    scene.registry.emplace_or_replace<WorldTransform>(flash, world);
    Light lamp;
    lamp.color = shot.flash_color;
    lamp.intensity = shot.flash_intensity;
    lamp.range = shot.flash_range;
    lamp.outer_cone = 0.785f;
    scene.registry.emplace<Light>(flash, lamp);
    return flash;
}

} // namespace

void ScriptViews::RenderViewShot() {
    if (app.context.view_shots.empty()) return;
    const bool drawable = app.using_vulkan ? app.vk_renderer != nullptr : app.run.gl_context && app.renderer.HoldsGlObjects();
    if (!drawable) return;
    ProfileScope zone("capture{camera=}");
    const ViewShot shot = app.context.view_shots.front();
    app.context.view_shots.erase(app.context.view_shots.begin());
    const auto fail = [this, &shot](const char* error) {
        Log(LogLevel::Warn, "capture{camera=}: %s", error);
        CapturePicture picture;
        picture.id = shot.id;
        picture.error = error;
        app.context.captured_pictures.push_back(std::move(picture));
    };
    const auto [w, h] = app.window.FramebufferSize();
    if (w < 2 || h < 2) return fail("no window to draw at");
    const Camera view = ShotCamera(app.camera, shot, float(w) / float(h));
    const entt::entity flash = MakeFlash(app.scene, shot);
    const ShotLook levelLook = LevelLook(app.scene.environment);
    ApplyLook(MergeLook(shot.look, levelLook, app.scene.environment.weather), app.scene.environment);
    const char* error = nullptr;
    if (app.using_vulkan)
        error = DrawViewShotVulkan(shot, view);
    else
        DrawViewShotOpenGl(shot, view);
    if (flash != entt::null) app.scene.registry.destroy(flash);
    ApplyLook(levelLook, app.scene.environment);
    if (error) fail(error);
}

const char* ScriptViews::DrawViewShotVulkan(const ViewShot& shot, const Camera& view) {
    if (!app.vk_context.BeginFrame(false)) return "the GPU wasn't ready";
    app.vk_renderer->firstOwnView = false;
    const uint64_t id = shot.id;
    const bool drawn = app.vk_renderer->RenderOffscreen(
        app.scene, view, [this, id](std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
            CapturePicture picture;
            picture.id = id;
            if (pixels.empty()) {
                Log(LogLevel::Warn, "capture{camera=}: %s", "the window changed size");
                picture.error = "the window changed size";
            } else {
                picture.pixels = std::move(pixels);
                picture.width = int32_t(width);
                picture.height = int32_t(height);
            }
            app.context.captured_pictures.push_back(std::move(picture));
        });
    app.vk_renderer->firstOwnView = true;
    app.vk_context.EndFrame();
    return drawn ? nullptr : "not with HDR output";
}

void ScriptViews::DrawViewShotOpenGl(const ViewShot& shot, const Camera& view) {
    const auto [w, h] = app.window.FramebufferSize();
    const uint32_t framebuffer = app.renderer.ViewShotFramebuffer({w, h});
    app.renderer.RenderToView(app.scene, view, framebuffer, {w, h});
    PendingReadback pending;
    pending.id = shot.id;
    if (StartFramebufferRead(framebuffer, w, h, pending.read)) {
        pending_readbacks.push_back(pending);
    } else {
        CapturePicture picture;
        picture.id = shot.id;
        picture.error = "could not read the picture back";
        app.context.captured_pictures.push_back(std::move(picture));
    }
    glViewport(0, 0, w, h);
}

} // namespace kx
