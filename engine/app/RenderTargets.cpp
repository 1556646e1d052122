// The scripts' render targets: each due target drawn from its own eye into its texture, with its
// hide lists and material overrides applied for the drawing alone, by either renderer (Vulkan: a
// GPU frame of its own; OpenGL: the target's framebuffer, its pictures read back asynchronously);
// waiting captures get a copy of the picture or an error.
#include "app/RenderTargets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "app/Application.h"
#include "app/LevelStart.h"
#include "base/Log.h"
#include "base/Profiler.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render/Renderer.h"
#include "vk/Renderer.h"

namespace kx {

ShotLook LevelLook(const WorldSettings& world) {
    ShotLook l;
    static_cast<LevelGrading&>(l) = GradingOf(world);
    return l;
}

// DrawRenderTarget calls this twice, once with the merged look and once with the look LevelLook
// saved. A setting written here must also be read by LevelLook, or one target's drawing would
// leave it changed in the level.
void ApplyLook(const ShotLook& l, WorldSettings& world) {
    world.saturation = l.saturation;
    world.contrast = l.contrast;
    world.temperature = l.temperature;
    world.tint = l.tint;
    world.vignette = l.vignette;
    world.filmic = l.filmic;
    world.grade_lut = l.lut;
    world.auto_exposure = l.auto_exposure;
    world.exposure = l.exposure;
    world.exposure_bias = l.exposure_bias;
    world.exposure_range = l.exposure_range;
}

ShotLook MergeLook(const ShotLook& look, const ShotLook& level, bool weather) {
    // Starting from the level's look means that whatever the branches below skip stays as the
    // level has it.
    ShotLook merged = level;
    if (!look.keep_grading) {
        merged.contrast = look.contrast;
        merged.temperature = look.temperature;
        merged.tint = look.tint;
        merged.vignette = look.vignette;
        merged.filmic = look.filmic;
        merged.lut = look.lut;
        // With weather on and no saturation given, the level's value stays: a look left at its
        // default would otherwise cancel what the weather has set.
        if (look.saturation_given || !weather) merged.saturation = look.saturation;
    }
    if (!look.keep_exposure) {
        merged.auto_exposure = look.auto_exposure;
        merged.exposure = look.exposure;
        // One step of bias is a factor of two: a look with bias 1.5 over a level with bias 0.5
        // multiplies its exposure by 2, one with bias -0.5 by 0.5.
        if (look.auto_exposure && level.auto_exposure)
            merged.exposure *= std::exp2(look.exposure_bias - level.exposure_bias);
        merged.exposure_bias = look.exposure_bias;
        merged.exposure_range = look.exposure_range;
    }
    return merged;
}

bool RenderTargetDue(double& accumulator, float rate, double dt, bool enabled, bool capturesPending) {
    const double interval = rate > 0.0f ? 1.0 / double(rate) : 0.0;
    accumulator += dt;
    const double a = accumulator;
    // At rate 10 the interval is 0.1 s: 0.13 s gathered leaves 0.03 for the next drawing, while
    // 0.25 s leaves 0. Below one interval, as when a capture forces an early drawing, the
    // difference would be negative, so the count restarts at 0 and the next regular drawing comes
    // a full interval later.
    const double remainder = (interval == 0.0 || a >= 2.0 * interval || a < interval) ? 0.0 : a - interval;
    // The 0.0001 s of slack keeps rounding in the summed frame times from putting a drawing off by
    // a whole frame. A target that isn't drawn keeps its full accumulator, so one enabled after a
    // long pause draws at once.
    if (!((enabled && interval <= a + 0.0001) || capturesPending)) return false;
    accumulator = remainder;
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

float MsSince(Clock::time_point start) {
    return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

// The desktop camera's settings at the target's eye, turned to its forward and up.
Camera TargetCamera(const Camera& desktop, const RenderTargetView& t) {
    Camera c = desktop;
    c.fixed_view = false;
    c.position = t.eye;
    const glm::vec3 f = glm::normalize(t.forward);
    // Rounding can leave a normalized component slightly beyond 1, where asin gives NaN, hence the
    // clamp.
    c.pitch = glm::degrees(std::asin(std::clamp(f.y, -1.0f, 1.0f)));
    // Looking almost straight up or down, x and z are too small to give a steady heading, so the
    // yaw is fixed at -90 and the roll below settles the orientation.
    c.yaw = std::abs(f.y) >= 0.9999f ? -90.0f : glm::degrees(std::atan2(f.z, f.x));
    c.fov = TargetFieldOfView(t.fov, t.zoom);
    c.fov_extra = 0.0f;
    c.near_plane = t.near;
    c.far_plane = t.far;
    c.orthographic = false;
    // The roll is cleared before Up() and Right() are read below, so the angle is measured from an
    // unrolled camera.
    c.roll = 0.0f;
    // The roll that turns the camera's own up to the target's: a positive roll turns the up
    // toward the right.
    const glm::vec3 side = glm::cross(f, t.up);
    // An up vector parallel to the forward one defines no roll; it then stays 0.
    if (glm::length(side) > 0.0001f) {
        // The given up need not be perpendicular to the forward: the two cross products keep only
        // the part that is. If the result lies along the camera's right, atan2(1, 0) gives a roll
        // of 90 degrees.
        const glm::vec3 up = glm::normalize(glm::cross(glm::normalize(side), f));
        const glm::vec3 cameraUp = c.Up(), cameraRight = c.Right();
        c.roll = glm::degrees(std::atan2(glm::dot(up, cameraRight), glm::dot(up, cameraUp)));
    }
    return c;
}

// The swaps made for one drawing, undone in reverse.
struct TargetEdits {
    std::vector<std::pair<MeshRenderer*, bool>> hidden;
    std::vector<std::pair<std::shared_ptr<Material>*, std::shared_ptr<Material>>> materials;
    bool visibilityChanged = false;
    void Undo() {
        // Reverse order matters when one slot was swapped twice: the second entry holds the first
        // override's copy, and the first entry, restored last, holds the original.
        for (auto it = materials.rbegin(); it != materials.rend(); ++it) *it->first = std::move(it->second);
        for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) it->first->hidden_from_camera = it->second;
        materials.clear();
        hidden.clear();
    }
};

// Turns the main view's hiding into the target's own. First the renderers hidden from the main
// camera are shown, then the target's two lists are hidden. A renderer met in both steps is saved
// twice, as true and then false; Undo puts back false, then true, which is its first state.
void HideForTarget(Scene& scene, const RenderTargetView& t, TargetEdits& edits) {
    scene.registry.view<MeshRenderer>().each([&](entt::entity, MeshRenderer& r) {
        if (!r.hidden_from_camera) return;
        edits.hidden.push_back({&r, true});
        r.hidden_from_camera = false;
        edits.visibilityChanged = true;
    });
    for (const std::vector<entt::entity>* list : {&t.hidden, &t.display_entities})
        for (entt::entity e : *list)
            if (MeshRenderer* r = scene.registry.valid(e) ? scene.registry.try_get<MeshRenderer>(e) : nullptr) {
                edits.hidden.push_back({r, r->hidden_from_camera});
                r->hidden_from_camera = true;
                edits.visibilityChanged = true;
            }
}

// Gives each listed entity an edited copy of its materials, leaving the shared originals untouched
// for other users. Overrides apply in list order, so a later one that meets the same slot edits a
// copy of the earlier one's result.
void OverrideMaterials(Scene& scene, RenderTargetView& t, TargetEdits& edits) {
    for (RenderTargetView::Override& o : t.overrides) {
        if (!o.edit) continue;
        const auto swap = [&](std::shared_ptr<Material>& slot) {
            if (!slot) return;
            auto cached = o.cache.find(slot.get());
            // The cache is keyed by address, and a freed material's address can be used again by a
            // new one. The weak pointer tells them apart. While the source lives, its copy is
            // reused and the edit doesn't run again, so later changes to the source don't reach
            // the copy.
            if (cached == o.cache.end() || cached->second.first.expired()) {
                std::erase_if(o.cache, [](const auto& entry) { return entry.second.first.expired(); });
                auto copy = std::make_shared<Material>(*slot);
                o.edit(*copy);
                // The erase above may have removed the entry the iterator pointed to, so it is
                // taken anew from the insertion.
                cached = o.cache.insert_or_assign(slot.get(), std::make_pair(std::weak_ptr<Material>(slot), copy)).first;
            }
            // Saved before the slot changes; this second reference also keeps the original alive
            // while the copy stands in its place.
            edits.materials.push_back({&slot, slot});
            slot = cached->second.second;
        };
        for (entt::entity e : o.entities) {
            MeshRenderer* r = scene.registry.valid(e) ? scene.registry.try_get<MeshRenderer>(e) : nullptr;
            if (!r) continue;
            // Both the base parts and those of every detail level are swapped, so the override
            // holds whichever level is drawn.
            for (MeshPart& part : r->parts) swap(part.material);
            for (MeshLod& lod : r->lods)
                for (MeshPart& part : lod.parts) swap(part.material);
        }
    }
}

} // namespace

float TargetFieldOfView(float fov, float zoom) {
    // Zoom divides the tangent of the half angle, not the angle: 90 degrees at zoom 2 gives tan 45
    // / 2 = 0.5, and twice its arctangent is about 53.1 degrees rather than 45.
    const float half = std::tan(glm::radians(fov) * 0.5f) / std::max(zoom, 0.01f);
    return std::clamp(glm::degrees(2.0f * std::atan(half)), 1.0f, 170.0f);
}

FollowedEye FollowObject(const glm::mat4& world, const glm::vec3& offset) {
    const auto unit = [](const glm::vec4& column, const glm::vec3& fallback) {
        const glm::vec3 axis(column);
        const float length = glm::length(axis);
        // An axis scaled to almost nothing can't be normalized, so the world's own axis stands in
        // for it.
        return length > 1e-8f ? axis / length : fallback;
    };
    const glm::vec3 x = unit(world[0], {1.0f, 0.0f, 0.0f});
    const glm::vec3 y = unit(world[1], {0.0f, 1.0f, 0.0f});
    const glm::vec3 z = unit(world[2], {0.0f, 0.0f, 1.0f});
    FollowedEye placed;
    // For an unrotated object at (10, 0, 0) with scale 3, an offset of (0, 0, -2) puts the eye at
    // (10, 0, -2), not at z = -6.
    placed.eye = glm::vec3(world[3]) + x * offset.x + y * offset.y + z * offset.z;
    placed.forward = -z;
    placed.up = y;
    return placed;
}

namespace {

// The followed entity's eye, or the link dropped when the entity is gone.
void FollowCameraEntity(Scene& scene, RenderTargetView& t) {
    if (t.camera_entity == entt::null) return;
    const WorldTransform* w =
        scene.registry.valid(t.camera_entity) ? scene.registry.try_get<WorldTransform>(t.camera_entity) : nullptr;
    if (!w) {
        // A living entity without a world transform keeps its link and may be followed again
        // later. In both cases the target goes on drawing from the last eye it had.
        if (!scene.registry.valid(t.camera_entity)) t.camera_entity = entt::null;
        return;
    }
    const FollowedEye placed = FollowObject(w->world, t.offset);
    t.eye = placed.eye;
    t.forward = placed.forward;
    t.up = placed.up;
}

// A capture that can't be drawn is still answered, through the same queue as the finished
// pictures, so that its request doesn't stay open.
void AnswerFailed(GameContext& context, int64_t id, const char* error) {
    CapturePicture picture;
    picture.id = uint64_t(id);
    picture.error = error;
    context.captured_pictures.push_back(std::move(picture));
}

} // namespace

float ScriptViews::MainViewExposure() {
    const WorldSettings& world = app.scene.environment;
    float adapted = 1.0f;
    if (world.auto_exposure && app.using_vulkan && app.vk_renderer) {
        adapted = app.vk_renderer->Exposure();
    } else if (world.auto_exposure) {
        // Reading the OpenGL renderer's adaptation waits for the GPU: every eleventh frame.
        if (++target_exposure_passes > 10) {
            // The counter moves only when this is called, so frames without render targets don't
            // count; the calls between two reads use the stored value.
            target_exposure = app.renderer.Exposure();
            target_exposure_passes = 0;
        }
        adapted = target_exposure;
    }
    // RenderTargets divides by this result, so it must stay above zero.
    return std::max(0.0001f, world.exposure * adapted);
}

void ScriptViews::RenderTargets(float dt) {
    app.context.render_target_ms = 0.0f;
    if (app.context.render_targets.empty()) return;
    const bool drawable = app.using_vulkan ? app.vk_renderer != nullptr : app.run.gl_context && app.renderer.HoldsGlObjects();
    if (!drawable) return;
    ProfileScope zone("RenderTarget");
    const Clock::time_point start = Clock::now();
    // A copy of the list: its shared pointers keep each target alive and the loop valid even if
    // the context's list changes meanwhile.
    const std::vector<std::shared_ptr<RenderTargetView>> targets = app.context.render_targets;
    const float exposure = MainViewExposure();
    for (const std::shared_ptr<RenderTargetView>& held : targets) {
        RenderTargetView& t = *held;
        if (!t.texture || t.removed) continue;
        const Clock::time_point began = Clock::now();
        // Dividing by the main view's exposure cancels it when the display is seen there:
        // brightness 2 at exposure 0.5 gives 4, which is exposed back to 2. This runs before the
        // due check because the exposure can change on frames when the target isn't drawn.
        for (const std::shared_ptr<Material>& m : t.display_materials)
            if (m) m->emissive = glm::vec3(t.brightness / exposure);
        const bool due = RenderTargetDue(t.accumulator, t.rate, dt, t.enabled, !t.capture_ids.empty());
        // Sized shots get the target drawn into their own texture without making it due, so they
        // leave its regular rate alone.
        if (!due && t.sized_shots.empty()) continue;
        FollowCameraEntity(app.scene, t);
        const Camera view = TargetCamera(app.camera, t);
        TargetEdits edits;
        HideForTarget(app.scene, t, edits);
        OverrideMaterials(app.scene, t, edits);
        if (due) {
            std::vector<int64_t> ids = std::move(t.capture_ids);
            // A moved-from vector has no promised content, so it is cleared explicitly; otherwise
            // the same captures could be answered twice.
            t.capture_ids.clear();
            DrawRenderTarget(t, view, t.texture, t.look, ids, edits.visibilityChanged);
            ++t.renders;
            ++app.context.render_target_renders;
        }
        std::vector<RenderTargetView::SizedShot> shots = std::move(t.sized_shots);
        t.sized_shots.clear();
        for (const RenderTargetView::SizedShot& shot : shots) {
            const int w = std::clamp(shot.width, 1, 4096), h = std::clamp(shot.height, 1, 4096);
            // The shot texture is kept between shots and made again only when the clamped size
            // differs.
            if (!t.shot_texture || t.shot_texture->width != w || t.shot_texture->height != h)
                t.shot_texture = Texture::MakeRenderTarget(w, h);
            DrawRenderTarget(t, view, t.shot_texture, shot.look, {shot.id}, edits.visibilityChanged);
        }
        // The edits are in the shared scene, so they must be undone before the next target makes
        // its own and before the main view draws.
        edits.Undo();
        t.last_ms = MsSince(began);
    }
    app.context.render_target_ms = MsSince(start);
    app.context.render_target_gpu_ms = app.using_vulkan ? app.vk_renderer->renderTargetGpuMs : 0.0f;
}

void ScriptViews::DrawRenderTarget(RenderTargetView& t, const Camera& view, const std::shared_ptr<Texture>& texture,
                                   const ShotLook& look, const std::vector<int64_t>& ids, bool visibilityChanged) {
    // The level's look comes back after the drawing.
    const bool ownLook = !look.keep_grading || !look.keep_exposure;
    // Read before ApplyLook overwrites the environment, since this is both the base of the merge
    // and what is restored. The drawing functions below may return early; they come back here, so
    // the restoring still runs.
    const ShotLook levelLook = LevelLook(app.scene.environment);
    if (ownLook) ApplyLook(MergeLook(look, levelLook, app.scene.environment.weather), app.scene.environment);
    if (app.using_vulkan)
        DrawRenderTargetVulkan(t, view, texture, ids, visibilityChanged);
    else
        DrawRenderTargetOpenGl(t, view, texture, ids, visibilityChanged);
    if (ownLook) ApplyLook(levelLook, app.scene.environment);
}

void ScriptViews::DrawRenderTargetVulkan(RenderTargetView& t, const Camera& view,
                                         const std::shared_ptr<Texture>& texture, const std::vector<int64_t>& ids,
                                         bool visibilityChanged) {
    if (!app.vk_context.BeginFrame(false)) {
        // The due time and the ids are already used up at this point, so the captures are answered
        // now rather than tried again next frame.
        for (int64_t id : ids) AnswerFailed(app.context, id, "the GPU was not ready");
        return;
    }
    vk::Renderer::PixelsCallback callback;
    if (!ids.empty())
        callback = [this, ids](std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
            for (int64_t id : ids) {
                if (pixels.empty()) {
                    AnswerFailed(app.context, id, "the picture was lost");
                    continue;
                }
                CapturePicture picture;
                picture.id = uint64_t(id);
                // Copied, not moved, because several captures can wait for the same picture.
                picture.pixels = pixels;
                picture.width = int32_t(width);
                picture.height = int32_t(height);
                app.context.captured_pictures.push_back(std::move(picture));
            }
        };
    app.vk_renderer->firstOwnView = visibilityChanged;
    app.vk_renderer->hideBones = false;
    const bool drawn = app.vk_renderer->RenderToTarget(app.scene, view, texture, t.low_quality, std::move(callback));
    app.vk_renderer->firstOwnView = true;
    app.vk_renderer->hideBones = true;
    // The frame was begun, so it is ended even when nothing was drawn.
    app.vk_context.EndFrame();
    if (drawn) return;
    // The warning is logged once per run, while each failed capture still gets its own error.
    static bool warned = false;
    if (!warned) Log(LogLevel::Warn, "render_target: can not draw into it (HDR output's formats?)");
    warned = true;
    for (int64_t id : ids) AnswerFailed(app.context, id, "not with HDR output");
}

void ScriptViews::DrawRenderTargetOpenGl(RenderTargetView& t, const Camera& view,
                                         const std::shared_ptr<Texture>& texture, const std::vector<int64_t>& ids,
                                         bool visibilityChanged) {
    app.renderer.hide_camera_bones = visibilityChanged;
    const bool drawn = app.renderer.RenderToTarget(app.scene, view, texture, t.low_quality);
    app.renderer.hide_camera_bones = true;
    for (int64_t id : ids) {
        PendingReadback pending;
        pending.id = uint64_t(id);
        // Each capture starts a read of its own; a started one waits in pending_readbacks and the
        // others are answered with an error at once.
        if (drawn && StartFramebufferRead(texture->draw_fbo, texture->width, texture->height, pending.read))
            pending_readbacks.push_back(pending);
        else
            AnswerFailed(app.context, id, "could not read the picture back");
    }
    const auto [w, h] = app.window.FramebufferSize();
    // The viewport is global OpenGL state, so it is set back to the window's size for whatever
    // draws next.
    glViewport(0, 0, w, h);
}

} // namespace kx
