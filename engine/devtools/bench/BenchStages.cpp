/*
 * Builds the two lists of benchmark stages and supplies the helpers their scenes are put together
 * from. A stage is plain data: a build function that fills the scene, a frame function run with
 * the context, and flags for ray tracing and lamp shadows. Standard makes the record; LampShadows
 * and Traced set flags on top of it. Orbit wraps OrbitCamera, which passes its viewing direction
 * to LookAlong. The scene helpers are layered too: AddFloor calls AddBox, which calls
 * AddMeshEntity and then adds a physics body.
 */
#include "devtools/bench/BenchStages.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "devtools/bench/BenchScenes.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx::bench {

namespace {

constexpr float kDegrees = 57.29577951308232f;

// The flags and the group keep their defaults here, so a stage made by this call alone asks for no
// ray tracing.
Stage Standard(std::string id, std::string title, std::string description, std::function<void(Scene&)> build,
               std::function<void(StageContext&)> frame) {
    Stage s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.description = std::move(description);
    s.build = std::move(build);
    s.frame = std::move(frame);
    return s;
}

Stage LampShadows(Stage s) {
    s.lamp_shadows = true;
    return s;
}

// Captures by value, because the returned function runs after this call's arguments are gone. The
// camera is taken from the context at each call, so no pointer to it is kept.
std::function<void(StageContext&)> Orbit(glm::vec3 centre, float r, float h, float w) {
    return [=](StageContext& c) { OrbitCamera(*c.camera, c.time, centre, r, h, w); };
}

// The four flags are plain bools in the order GI, shadows, reflections, path tracing, so the
// compiler can't catch two of them swapped in a call.
Stage Traced(std::string id, std::string title, std::string description, std::function<void(Scene&)> build,
             std::function<void(StageContext&)> frame, bool gi, bool shadows, bool reflections, bool path) {
    // The id is copied here, not moved, because the group below still needs it.
    Stage s = Standard(id, std::move(title), std::move(description), std::move(build), std::move(frame));
    s.rt_gi = gi;
    s.rt_shadows = shadows;
    s.rt_reflections = reflections;
    s.path_tracing = path;
    s.group = std::move(id);
    return s;
}

} // namespace

std::vector<Stage> Stages() {
    return {
        Standard("instancing", "Instancing", "20,000 boxes sharing one mesh, sun shadows on", BuildInstancing,
                 Orbit({0, 0, 0}, 70, 30, 0.12f)),
        Standard("drawcalls", "Draw calls", "3,000 unique meshes (no instancing), sun shadows on", BuildDrawCalls,
                 Orbit({0, 0, 0}, 45, 14, 0.15f)),
        LampShadows(Standard("lights", "Lights", "1,000 point lights + 8 moving shadowed lamps among 400 pillars, night",
                             BuildLights, LightsFrame)),
        Standard("physics", "Physics", "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)", BuildPhysics,
                 Orbit({0, 3, 0}, 26, 12, 0.15f)),
        Standard("ai", "Navmesh AI", "300 Detour crowd agents re-planning across a maze", BuildAi, AiFrame),
        Standard("particles", "Particles", "30 emitters, ~90,000 live particles (additive + sorted alpha)",
                 BuildParticles, Orbit({0, 4, 0}, 26, 8, 0.12f)),
    };
}

// The last stage has the same scene and camera as rt_reflections and differs in its flags, so the
// two scores show what GI and traced shadows add.
std::vector<Stage> RtxStages() {
    return {
        Traced("rt_gi", "Ray-traced GI",
               "About 7,000 probes, 1,536 re-traced a frame with 128 rays each: sunlight bouncing off coloured walls",
               BuildGiHall, Orbit({0, 2, 0}, 5, 1.2f, 0.15f), true, false, false, false),
        Traced("rt_shadows", "Ray-traced shadows",
               "A shadow ray per pixel to a 3 degree sun: soft shadows from 900 pillars, spheres and trees",
               BuildShadowField, Orbit({0, 1, 0}, 16, 4, 0.1f), false, true, false, false),
        Traced("rt_reflections", "Ray-traced reflections",
               "A ray per pixel off a polished floor, gold columns and spheres: what's off screen reflects too",
               BuildReflectionHall, ReflectionFrame, false, false, true, false),
        Traced("path_tracing", "Path tracing", "The reference renderer: a path per pixel, up to 4 bounces, every frame",
               BuildGiHall, PathTracingView, false, false, false, true),
        Traced("rt_all", "Everything", "GI, ray-traced shadows and ray-traced reflections together in the hall",
               BuildReflectionHall, ReflectionFrame, true, true, true, false),
    };
}

std::shared_ptr<Material> MakeMaterial(glm::vec3 color, float roughness, float metallic, glm::vec3 emissive) {
    auto m = std::make_shared<Material>();
    m->base_color = glm::vec4(color, 1.0f);
    m->roughness = roughness;
    m->metallic = metallic;
    m->emissive = emissive;
    return m;
}

entt::entity AddMeshEntity(Scene& scene, const std::string& name, glm::vec3 position, std::shared_ptr<Mesh> mesh,
                           std::shared_ptr<Material> material, glm::quat rotation) {
    Transform t;
    t.position = position;
    t.rotation = rotation;
    const entt::entity e = scene.CreateEntity(name, t);
    MeshRenderer renderer;
    renderer.parts.push_back({std::move(mesh), std::move(material)});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    return e;
}

entt::entity AddBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half,
                    std::shared_ptr<Material> material, int kind, glm::quat rotation, std::shared_ptr<Mesh> mesh) {
    // A mesh passed in is used as it is, and half then sets only the mass, so the two must agree
    // in size.
    if (!mesh) mesh = MakeBoxMesh(half, 0.5f);
    const entt::entity e = AddMeshEntity(scene, name, position, std::move(mesh), std::move(material), rotation);
    PhysicsBody body;
    body.motion = kind == 0 ? BodyMotion::Static : BodyMotion::Dynamic;
    body.shape = kind == 0 ? BodyShape::Mesh : BodyShape::Box;
    // Eight times the product of the half extents is the full volume: half extents of 0.5 give 1
    // cubic metre and 400 kg. Tiny boxes are raised to 1 kg, as with 0.05, which would give 0.4
    // kg.
    body.mass = std::max(1.0f, 8.0f * half.x * half.y * half.z * 400.0f);
    body.friction = 0.6f;
    body.restitution = 0.1f;
    scene.registry.emplace<PhysicsBody>(e, body);
    return e;
}

void AddFloor(Scene& scene, float half_size, std::shared_ptr<Material> material) {
    AddBox(scene, "Floor", {0.0f, -0.5f, 0.0f}, {half_size, 0.5f, half_size}, std::move(material), 0);
}

Light& AddSun(Scene& scene, glm::vec3 direction, float intensity) {
    Transform t;
    // The direction must be neither zero nor vertical: it is normalised, and the y axis as up
    // leaves the roll undefined for a sun straight overhead.
    t.rotation = glm::quatLookAt(glm::normalize(direction), glm::vec3(0.0f, 1.0f, 0.0f));
    const entt::entity e = scene.CreateEntity("Sun", t);
    Light light;
    light.kind = LightKind::Sun;
    light.color = {1.0f, 0.95f, 0.88f};
    light.intensity = intensity;
    light.range = 0.0f;
    light.inner_cone = 0.0f;
    light.outer_cone = 0.785f;
    light.cast_shadows = true;
    // The reference is to the component in the registry, not to the local copy, so a change made
    // through it reaches the scene's light.
    return scene.registry.emplace<Light>(e, light);
}

void AddPlayerStart(Scene& scene, glm::vec3 position) {
    Transform t;
    t.position = position;
    scene.registry.emplace<PlayerStart>(scene.CreateEntity("PlayerStart", t));
}

// The hue repeats with period 1, and floor keeps the wrap right for negative t. At t = 0 the
// channels wrap to 0, 4 and 2, which gives (1, 0.2, 0.2), a red; t = 1/3 gives the matching green.
glm::vec3 HueColour(float t) {
    const auto channel = [t](float k) {
        const float x = 6.0f * t + k;
        const float m = x - 6.0f * std::floor(x / 6.0f);
        return std::clamp(std::fabs(m - 3.0f) - 1.0f, 0.0f, 1.0f) * 0.8f + 0.2f;
    };
    return {channel(0.0f), channel(4.0f), channel(2.0f)};
}

void LookAlong(Camera& camera, glm::vec3 direction) {
    const glm::vec3 d = glm::normalize(direction);
    camera.yaw = std::atan2(d.z, d.x) * kDegrees;
    // Rounding in the normalisation can leave y a hair beyond 1, where asin would return NaN,
    // hence the clamp. Yaw is 0 along +x and 90 along +z.
    camera.pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegrees;
}

void OrbitCamera(Camera& camera, float t, glm::vec3 centre, float r, float h, float w) {
    // The angle comes from the absolute time, not from a running sum, so a given frame sees the
    // same view in every run. At w = 0.12 a full circle takes about 52 seconds.
    const float a = t * w + 0.6f;
    camera.position = {centre.x + std::cos(a) * r, centre.y + h, centre.z + std::sin(a) * r};
    LookAlong(camera, centre - camera.position);
}

} // namespace kx::bench
