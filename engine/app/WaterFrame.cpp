// The frame's water steps, after the animation and before physics (which samples the water for
// buoyancy): the ocean's waves and the "Ocean" entity that draws them around the camera, then
// the rivers, the level's water handed to its readers, and the two river loops.
#include "app/WaterFrame.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "base/AppOptions.h"
#include "app/Application.h"
#include "base/Files.h"
#include "scene/Utf8Path.h"
#include "render_data/Material.h"
#include "scene/components/Render.h"
#include "vk/Renderer.h"

namespace kx {

int OceanGridRows(bool lean) { return lean ? 160 : 256; }

// A far distance of 1000 gives 950, just inside the far plane; 40 would give 38 and is raised to
// 50.
float OceanGridHalfSize(float far_distance) { return std::max(50.0f, 0.95f * far_distance); }

// The tolerance of one unit keeps small changes of the far distance from rebuilding the mesh: 950
// to 950.8 stays, 950 to 952 is rebuilt.
bool OceanGridOutgrown(float built, float wanted) { return std::abs(wanted - built) > 1.0f; }

glm::vec3 OceanGridPlace(const glm::vec3& camera, float step, float level) {
    // The negated test also catches a NaN step. A grid at the origin is still usable, while a NaN
    // position would spread into the transform.
    if (!(step > 0.0f) || !std::isfinite(camera.x) || !std::isfinite(camera.z)) return glm::vec3(0.0f, level, 0.0f);
    // With a step of 2, a camera x of 7.3 gives round(3.65) * 2 = 8. Moving by whole cells keeps
    // the inner vertices on the same world points, so the surface doesn't swim with the camera.
    return glm::vec3(std::round(camera.x / step) * step, level, std::round(camera.z / step) * step);
}

float SmoothLoopLevel(float level, float target, float dt) {
    // At dt 0.02 the level covers 6 percent of the gap. From a third of a second upwards the
    // factor stays at 1, so a long frame lands on the target and doesn't overshoot.
    return level + (target - level) * std::min(1.0f, 3.0f * dt);
}

float LoopPan(const glm::vec3& right, const glm::vec3& direction) {
    const glm::vec3 flat(right.x, 0.0f, right.z);
    // A right vector that points straight up or down has no horizontal part, and normalizing it
    // would divide by zero.
    if (glm::dot(flat, flat) <= 0.000001f) return 0.0f;
    // For a unit direction the pan stays within -0.6 to 0.6, so a river at one side is still heard
    // in both ears.
    return 0.6f * glm::dot(glm::normalize(flat), direction);
}

namespace {

// The "Ocean" entity with its grid and its own material.
entt::entity MakeOceanEntity(Scene& scene, int rows, float half_size) {
    const entt::entity e = scene.CreateEntity("Ocean", Transform{});
    auto material = std::make_shared<Material>();
    material->name = "Ocean";
    material->roughness = 0.04f;
    // The surface is also seen from under water.
    material->double_sided = true;
    material->motion = glm::vec4(MotionOcean, 0.0f, 0.0f, 0.0f);   // the shaders move it with the waves
    MeshRenderer renderer;
    renderer.parts.push_back({Ocean::BuildGridMesh(rows, half_size), material});
    scene.registry.emplace_or_replace<MeshRenderer>(e, std::move(renderer));
    return e;
}

} // namespace

// Advances the waves, publishes the ocean to its readers, then makes, rebuilds, moves or removes
// the grid entity to match the world settings. The pointers are set even when the world has no
// ocean.
void WaterPlay::UpdateOcean(float dt) {
    // Kept as a double, since small frame times added to a large float would lose precision in a
    // long run.
    ocean_clock += static_cast<double>(dt);
    const WorldSettings& world = app.scene.environment;
    app.ocean.Update(world, ocean_clock);
    app.context.ocean = &app.ocean;
    app.renderer.ocean = &app.ocean;
    if (app.vk_renderer) app.vk_renderer->ocean = &app.ocean;
    // The entity may have been destroyed elsewhere since the last frame. Validity is tested before
    // the component, because asking the registry about a dead entity isn't allowed.
    const bool alive = ocean_entity != entt::null && app.scene.registry.valid(ocean_entity) &&
                       app.scene.registry.all_of<MeshRenderer>(ocean_entity);
    if (!world.ocean) {
        if (alive) app.scene.DestroyTree(ocean_entity);
        ocean_entity = entt::null;
        return;
    }
    const int rows = OceanGridRows(app.using_vulkan ? app.vk_context.lean : app.renderer.lean);
    const float half_size = OceanGridHalfSize(app.camera.far_plane);
    if (!alive) {
        ocean_entity = MakeOceanEntity(app.scene, rows, half_size);
        ocean_mesh_size = half_size;
    } else if (OceanGridOutgrown(ocean_mesh_size, half_size)) {
        // Only the mesh is exchanged; the entity and its material live on.
        app.scene.registry.get<MeshRenderer>(ocean_entity).parts[0].mesh = Ocean::BuildGridMesh(rows, half_size);
        ocean_mesh_size = half_size;
    }
    MeshRenderer& grid = app.scene.registry.get<MeshRenderer>(ocean_entity);
    if (!grid.parts.empty() && grid.parts[0].material) grid.parts[0].material->base_color = glm::vec4(world.ocean_color, 1.0f);
    Transform& t = app.scene.registry.get_or_emplace<Transform>(ocean_entity);
    // The step comes from the size the mesh was built with, not the size wanted now, because the
    // two may differ by up to one unit and the snapping must match the cells drawn.
    t.position = OceanGridPlace(app.camera.position, Ocean::GridSpacing(rows, ocean_mesh_size), app.ocean.level);
    if (WorldTransform* wt = app.scene.registry.try_get<WorldTransform>(ocean_entity)) wt->world = t.Matrix();
}

void WaterPlay::UpdateRiverSounds(float dt) {
    app.rivers.Sync(app.scene);
    app.water.ocean = &app.ocean;
    app.water.rivers = &app.rivers;
    app.context.water = &app.water;
    // Physics gets a null pointer when there is no water at all.
    app.physics.water = app.water.Any() ? &app.water : nullptr;
    RiverSound sound;
    if (!app.rivers.list.empty()) sound = app.rivers.SoundAt(app.camera.position, kRiverListenRadius);
    const std::filesystem::path folder = PathFromUtf8(AssetsFolder) / "sounds";
    // Each loop is first loaded when its river is heard, and its voice is then kept. While the
    // voice is negative, the next frame with sound tries again.
    if (calm_voice < 0 && sound.river > 0.0f) calm_voice = app.audio.Play(PathToUtf8(folder / "river_loop.wav"), 4);
    if (rapids_voice < 0 && sound.rapids > 0.0f) rapids_voice = app.audio.Play(PathToUtf8(folder / "rapids_loop.wav"), 4);
    calm_level = SmoothLoopLevel(calm_level, sound.river, dt);
    rapids_level = SmoothLoopLevel(rapids_level, sound.rapids, dt);
    const float pan = LoopPan(app.camera.Right(), sound.direction);
    ApplyLoopVolume(calm_voice, 0.9f * calm_level, pan);
    ApplyLoopVolume(rapids_voice, rapids_level, pan);
}

// Smoothing towards 0 only approaches it, so the loop stops at the threshold. A calm level of
// 0.004 becomes 0.0036 after its 0.9 factor and stops.
void WaterPlay::ApplyLoopVolume(int32_t voice, float volume, float pan) {
    if (voice < 0) return;
    if (volume > kLoopSilence) {
        // Started only when silent; starting on every frame would keep beginning the sound again.
        if (!app.audio.IsPlaying(voice)) app.audio.StartSound(voice, false);
        app.audio.SetVolume(voice, volume);
        app.audio.SetPan(voice, std::clamp(pan, -1.0f, 1.0f));
    } else if (app.audio.IsPlaying(voice)) {
        app.audio.Stop(voice);
    }
}

} // namespace kx
