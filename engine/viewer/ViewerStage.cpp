/*
 * Sets up and runs the surroundings of one shown model: a sun, a floor, a clip to play and an
 * orbit camera. SetUpStage comes first and settles the sun and the clip; MeasureStage then counts,
 * frames and lays the floor. After that UpdateOrbit turns mouse input into angles, distance and
 * target in ViewerStageState, and PlaceOrbitCamera derives the camera from them. FrameModel writes
 * the ground point and radius that UpdateFloor reads, so framing precedes the floor.
 */
#include "viewer/ViewerStage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <set>

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"
#include "scene/Gltf.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An axis-aligned box that starts inside out, so the first point added becomes both corners and
// Empty() holds until then.
struct Bounds {
    glm::vec3 min{1e30f}, max{-1e30f};
    void Add(const glm::vec3& p) { min = glm::min(min, p); max = glm::max(max, p); }
    bool Empty() const { return min.x > max.x; }
};

// A skinned mesh is measured by its joints and placed by its first joint's bind matrix.
glm::mat4 AddSkinJoints(const Scene& scene, const Skin& skin, glm::mat4 corner, Bounds& bounds) {
    for (entt::entity joint : skin.joints)
        if (scene.registry.valid(joint))
            if (const auto* world = scene.registry.try_get<WorldTransform>(joint)) bounds.Add(glm::vec3(world->world[3]));
    // The skin needs at least one joint here, which MeasureModel checks. Joint world times inverse
    // bind takes mesh space to the posed world and replaces the node's own matrix, which stays in
    // use when the joint or its bind matrix is missing.
    entt::entity first = skin.joints[0];
    if (scene.registry.valid(first) && !skin.inverse_bind.empty())
        if (const auto* world = scene.registry.try_get<WorldTransform>(first)) corner = world->world * skin.inverse_bind[0];
    return corner;
}

void AddMeshCorners(const Mesh& mesh, const glm::mat4& corner, Bounds& bounds) {
    if (mesh.bounds_min.x > mesh.bounds_max.x) return;
    for (int i = 0; i < 8; ++i) {
        // The three bits of i pick the corner: i = 5 takes max x, min y, max z. All eight are
        // needed because a turned box can have its extreme at any of them.
        glm::vec3 p{i & 1 ? mesh.bounds_max.x : mesh.bounds_min.x, i & 2 ? mesh.bounds_max.y : mesh.bounds_min.y,
                    i & 4 ? mesh.bounds_max.z : mesh.bounds_min.z};
        bounds.Add(glm::vec3(corner * glm::vec4(p, 1.0f)));
    }
}

Bounds MeasureModel(const ViewerStageState& state, const Scene& scene) {
    Bounds bounds;
    scene.registry.view<MeshRenderer, WorldTransform>().each(
        [&](entt::entity e, const MeshRenderer& renderer, const WorldTransform& world) {
            // Hidden objects and templates aren't part of what is seen, and the floor, much wider
            // than the model, would swell the bounds when the model is framed again.
            if (!renderer.visible || e == state.floor_entity || scene.registry.all_of<Template>(e)) return;
            glm::mat4 corner = world.world;
            const Skin* skin = scene.registry.try_get<Skin>(e);
            if (skin && !skin->joints.empty()) corner = AddSkinJoints(scene, *skin, corner, bounds);
            for (const MeshPart& part : renderer.parts)
                if (part.mesh) AddMeshCorners(*part.mesh, corner, bounds);
        });
    // With nothing to measure, the inside-out box becomes a point at the origin, so size and
    // centre come out as zero.
    if (bounds.Empty()) bounds.min = bounds.max = glm::vec3(0.0f);
    return bounds;
}

glm::vec3 FloorPosition(const ViewerStageState& state, float thickness) {
    return {state.ground_point.x, state.ground_point.y - thickness, state.ground_point.z};
}

void MakeFloor(ViewerStageState& state, Scene& scene, float thickness) {
    auto material = std::make_shared<Material>();
    material->base_color = glm::vec4(0.42f, 0.42f, 0.43f, 1.0f);
    material->roughness = 0.6f;
    Transform at;
    at.position = FloorPosition(state, thickness);
    state.floor_entity = scene.CreateEntity("Viewer Floor", at);
    const float half = std::max(2.0f, state.model_radius * 6.0f);
    MeshRenderer renderer;
    renderer.parts.push_back({MakeBoxMesh({half, thickness, half}, 1.0f), material});
    renderer.visible = state.floor_on;
    scene.registry.emplace<MeshRenderer>(state.floor_entity, std::move(renderer));
}

}  // namespace

entt::entity FindFileSun(const Scene& scene) {
    // The view walks the lights from the newest to the first.
    for (entt::entity e : scene.registry.view<Light>())
        if (scene.registry.get<Light>(e).kind == LightKind::Sun) return e;
    return entt::null;
}

entt::entity MakeViewerSun(Scene& scene, float strength) {
    entt::entity sun = scene.CreateEntity("Viewer Sun");
    Light light;
    light.kind = LightKind::Sun;
    light.color = glm::vec3(1.0f, 0.95f, 0.88f);
    light.intensity = strength;
    scene.registry.emplace<Light>(sun, light);
    return sun;
}

bool PlayClipEverywhere(Scene& scene, const std::string& name, bool loop, float speed) {
    AnimationOptions options;
    options.loop = loop;
    options.speed = speed;
    options.fade = 0.0f;
    return scene.PlayAnimation(name, options, entt::null);
}

int ChooseIdleClip(Scene& scene, bool character, bool converted) {
    if (!character && !converted) return -1;
    scene.playing.clear();
    int chosen = -1;
    for (size_t i = 0; i < scene.clips.size() && chosen < 0; ++i) {
        const std::string name = Lower(scene.clips[i].name);
        if (name.find("stand") != std::string::npos || name.find("idle") != std::string::npos) chosen = static_cast<int>(i);
    }
    if (chosen < 0 && !character && !scene.clips.empty()) chosen = 0;
    if (chosen >= 0) PlayClipEverywhere(scene, scene.clips[chosen].name, true, 1.0f);
    return chosen;
}

void CountModel(const Scene& scene, bool viewerSunMade, ViewerStageState& state) {
    state.objects = state.lights = state.dense_meshes = 0;
    state.triangles = state.vertices = 0;
    std::set<const Mesh*> met;
    scene.registry.view<MeshRenderer>().each([&](entt::entity, const MeshRenderer& renderer) {
        ++state.objects;
        for (const MeshPart& part : renderer.parts) {
            // insert reports false for a mesh already met, so a 36-index mesh shared by ten
            // objects adds 12 triangles once, while objects rises by ten.
            if (!part.mesh || !met.insert(part.mesh.get()).second) continue;
            state.triangles += part.mesh->indices.size() / 3;
            state.vertices += part.mesh->vertices.size();
            if (!part.mesh->vg_clusters.empty()) ++state.dense_meshes;
        }
    });
    int lights = 0;
    scene.registry.view<Light>().each([&](entt::entity, const Light&) { ++lights; });
    state.lights = lights - (viewerSunMade ? 1 : 0);
}

void FrameModel(ViewerStageState& state, Scene& scene, Camera& camera) {
    // MeasureModel reads world transforms, which must first reflect changes just made, such as
    // SetZUp's turns.
    scene.UpdateWorldTransforms();
    const Bounds bounds = MeasureModel(state, scene);
    state.model_size = bounds.max - bounds.min;
    state.target = (bounds.min + bounds.max) * 0.5f;
    state.ground_point = {state.target.x, bounds.min.y, state.target.z};
    // At least 0.05, so an empty or tiny model still gives a usable distance and zoom limits above
    // zero.
    state.model_radius = std::max(0.05f, glm::length(state.model_size) / 2.0f);
    const float halfFov = glm::radians(camera.VerticalFov()) / 2.0f;
    // The distance at which a sphere of model_radius just touches the top and bottom of the view,
    // plus 5 percent: radius 1 and a 60 degree field give 1 / 0.5 * 1.05 = 2.1.
    state.distance = state.model_radius / std::sin(halfFov) * 1.05f;
    state.yaw = 125.0f;
    state.pitch = -20.0f;
    camera.cut = true;
}

void UpdateFloor(ViewerStageState& state, Scene& scene) {
    const float thickness = std::max(0.005f, state.model_radius * 0.01f);
    // An existing floor is only shown or hidden and moved; its mesh keeps the size it was made
    // with. A hidden floor is made too, so showing it later needs just the flag.
    if (scene.registry.valid(state.floor_entity)) {
        if (auto* renderer = scene.registry.try_get<MeshRenderer>(state.floor_entity)) renderer->visible = state.floor_on;
        if (auto* transform = scene.registry.try_get<Transform>(state.floor_entity))
            transform->position = FloorPosition(state, thickness);
    } else {
        MakeFloor(state, scene, thickness);
    }
    scene.UpdateWorldTransforms();
}

bool SetZUp(ViewerStageState& state, Scene& scene, Camera& camera, bool zUpNow) {
    if (zUpNow == state.z_up) return false;
    state.z_up = zUpNow;
    // Minus 90 degrees about X takes +Z to +Y, so (0, 0, 2) becomes (0, 2, 0); plus 90 turns it
    // back.
    const glm::quat turn = glm::angleAxis(glm::radians(zUpNow ? -90.0f : 90.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    int turned = 0;
    scene.registry.view<Transform>().each([&](entt::entity e, Transform& transform) {
        // Children follow their parent, so turning them too would turn them twice. The floor and
        // the sun belong to the stage and keep their pose.
        if (e == state.floor_entity || e == state.sun_entity || scene.registry.all_of<Parent>(e)) return;
        transform.position = turn * transform.position;
        transform.rotation = turn * transform.rotation;
        ++turned;
    });
    Log(LogLevel::Info, "Model viewer: %s up: %d objects turned", zUpNow ? "Z" : "Y", turned);
    FrameModel(state, scene, camera);
    UpdateFloor(state, scene);
    return true;
}

void LoadStreamedCells(ViewerStageState& state, Scene& scene, Camera& camera) {
    // A copy, so the loop doesn't depend on the scene's own list while the spawns work on that
    // scene.
    const std::vector<StreamCell> cells = scene.environment.stream_cells;
    for (const StreamCell& cell : cells) SpawnGltfFile(scene, cell.file, entt::null);
    scene.registry.view<StreamFar, MeshRenderer>().each(
        [](entt::entity, const StreamFar&, MeshRenderer& renderer) { renderer.visible = false; });
    state.cells_loaded = true;
    camera.cut = true;
}

void PlaceOrbitCamera(const ViewerStageState& state, Camera& camera) {
    camera.yaw = state.yaw;
    camera.pitch = state.pitch;
    camera.roll = 0.0f;
    camera.position = state.target - camera.Forward() * state.distance;
    // Both planes follow the orbit distance: at 5 with radius 1 the near plane is 0.05, and the
    // far one 1000, since 18 is below its minimum.
    camera.near_plane = std::clamp(state.distance * 0.01f, 0.005f, 0.5f);
    camera.far_plane = std::max((state.distance + state.model_radius) * 3.0f, 1000.0f);
}

namespace {

void TakeClicksAndPresses(ViewerStageState& state, Scene& scene, Camera& camera, const OrbitInput& input) {
    if (input.pressed[0]) state.click_start = input.mouse;
    state.clicked = !input.interface_has_mouse && input.left_released && glm::length(input.mouse - state.click_start) < 5.0f;
    if (input.interface_has_mouse) return;
    // A left press while the pose handle has the mouse starts no drag. Of buttons pressed in the
    // same frame, the highest index wins.
    for (int button = 0; button < 3; ++button)
        if (input.pressed[button] && !(button == 0 && state.gizmo_active)) state.drag_button = button;
    // Each notch multiplies the distance by 0.85: from 10, two forward notches give 7.225 and two
    // back about 13.84.
    if (input.wheel != 0.0f) state.distance *= std::pow(0.85f, input.wheel);
    if (input.double_click && !input.posing) FrameModel(state, scene, camera);
}

void Drag(ViewerStageState& state, const Camera& camera, const OrbitInput& input) {
    const int button = state.drag_button;
    // The frame of the press is skipped, so movement from before the drag doesn't jerk the view. A
    // delta that isn't finite would spoil the angles or the target for good.
    if (button < 0 || input.pressed[button] || !std::isfinite(input.delta.x) || !std::isfinite(input.delta.y)) return;
    const bool move = button != 0 || input.shift;
    if (!move) {
        state.yaw += input.delta.x * 0.35f;
        state.pitch = std::clamp(state.pitch - input.delta.y * 0.35f, -89.0f, 89.0f);
        return;
    }
    const float viewHeight = camera.HalfExtentAt(state.distance, input.aspect).y * 2.0f;
    // World units per pixel at the target's distance, so the model follows the mouse: a view 4
    // high over 800 pixels moves 0.005 per pixel. The target goes against the drag, and mouse y
    // already points down.
    const float perPixel = viewHeight / std::max(1.0f, input.display_height);
    state.target += (camera.Up() * input.delta.y - camera.Right() * input.delta.x) * perPixel;
}

}  // namespace

void UpdateOrbit(ViewerStageState& state, Scene& scene, Camera& camera, const OrbitInput& input, float dt) {
    TakeClicksAndPresses(state, scene, camera, input);
    // Checked outside the interface test above, so a drag also ends when the button comes up over
    // the panel.
    if (state.drag_button >= 0 && !input.down[state.drag_button]) state.drag_button = -1;
    Drag(state, camera, input);
    if (state.spin && state.drag_button < 0) state.yaw += dt * state.spin_speed;
    state.distance = std::clamp(state.distance, 0.02f * state.model_radius, 50.0f * state.model_radius + 10.0f);
    PlaceOrbitCamera(state, camera);
}

void SetUpStage(ViewerStageState& state, Scene& scene, Camera& camera, bool character, bool converted) {
    state.z_up = false;
    state.saved_environment = scene.environment;
    state.floor_entity = entt::null;
    state.sun_entity = FindFileSun(scene);
    state.file_has_sun = state.sun_entity != entt::null;
    if (!state.file_has_sun) state.sun_entity = MakeViewerSun(scene, state.sun_strength);
    state.clip_index = ChooseIdleClip(scene, character, converted);
    const size_t cells = scene.environment.stream_cells.size();
    if (cells > 0 && cells <= 16) LoadStreamedCells(state, scene, camera);
}

void MeasureStage(ViewerStageState& state, Scene& scene, Camera& camera) {
    // Counted before UpdateFloor makes the floor box, so the floor stays out of the figures; a sun
    // made by SetUpStage is already in the scene and is subtracted.
    CountModel(scene, !state.file_has_sun, state);
    camera.orthographic = false;
    camera.roll = 0.0f;
    FrameModel(state, scene, camera);
    UpdateFloor(state, scene);
}

int PlayTestClip(Scene& scene, const std::string& name, int clip_index) {
    for (size_t i = 0; i < scene.clips.size(); ++i) {
        if (scene.clips[i].name != name) continue;
        scene.playing.clear();
        PlayClipEverywhere(scene, name, true, 1.0f);
        clip_index = static_cast<int>(i);
    }
    return clip_index;
}

}  // namespace kx
