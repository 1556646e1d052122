/*
 * Builds the benchmark's test scenes, each loading one part of the engine, and moves lamps, agents
 * and cameras while some of them run. The Build functions fill a scene once with floor, lights,
 * objects and a player start. The Frame functions then place things from the stage's time, not
 * from the previous frame. Random layouts come from generators with fixed seeds, so the order and
 * number of draws is part of each scene: one draw added or moved changes what follows it.
 */
#include "devtools/bench/BenchScenes.h"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "devtools/bench/BenchStages.h"
#include "gameplay/Navigation.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Effects.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx::bench {

namespace {

// A turn of 2θ about the vertical: the quaternion (0, sin θ, 0, cos θ).
glm::quat AboutVertical(float theta) { return glm::quat(std::cos(theta), 0.0f, std::sin(theta), 0.0f); }

// The sizes are half extents: callers place a box at a height of hy to stand it on y = 0.
std::shared_ptr<Mesh> Box(float hx, float hy, float hz) { return MakeBoxMesh({hx, hy, hz}, 0.5f); }

// The shadows flag does more than switch shadows on: LightsFrame moves just the lights that have
// it set.
void AddPointLight(Scene& scene, const char* name, glm::vec3 at, glm::vec3 color, float energy, float range,
                   bool shadows) {
    Transform t;
    t.position = at;
    Light light;
    light.kind = LightKind::Point;
    light.color = color;
    light.intensity = energy;
    light.range = range;
    light.inner_cone = 0.0f;
    light.outer_cone = 0.785f;
    light.cast_shadows = shadows;
    scene.registry.emplace<Light>(scene.CreateEntity(name, t), light);
}

// One mesh and eight materials shared by 20,000 boxes, so the objects are many but the distinct
// data little. The metallic materials are 0, 3 and 6.
void AddInstancedBoxes(Scene& scene) {
    const auto mesh = Box(0.4f, 0.4f, 0.4f);
    std::array<std::shared_ptr<Material>, 8> materials;
    for (int a = 0; a < 8; ++a) materials[a] = MakeMaterial(HueColour(a * 0.125f), 0.5f, a % 3 == 0 ? 1.0f : 0.0f);
    StageRandom random(1);
    // 142 x 142 would be 20,164, so the inner test stops at 20,000: row 140 starts at 19,880 and
    // gets 120 boxes, and row 141 gets none.
    for (int b = 0; b < 142; ++b)
        for (int j = 0; j < 142 && b * 142 + j < 20000; ++j) {
            // Picks one of three layers: u = 0.5 gives floor(1.5) = 1 and a height of 1.2. Boxes
            // are 0.8 high, so the layers at 0.4, 1.2 and 2.0 meet without overlapping.
            const float u = random.U();
            AddMeshEntity(scene, "Box", {(j - 71) * 1.2f, std::floor(3.0f * u) * 0.8f + 0.4f, (b - 71) * 1.2f}, mesh,
                          materials[(7 * j + 3 * b) % 8]);
        }
}

// The opposite of AddInstancedBoxes: each of the 3,000 objects has a mesh of its own, and only the
// 64 materials are shared.
void AddUniqueMeshes(Scene& scene) {
    StageRandom random(2);
    std::array<std::shared_ptr<Material>, 64> materials;
    for (auto& m : materials) {
        const float metallic = random.U() < 0.3f ? 1.0f : 0.0f;
        const float roughness = 0.2f + 0.7f * random.U();
        m = MakeMaterial(HueColour(random.U()), roughness, metallic);
    }
    for (int j = 0; j < 3000; ++j) {
        // The draws are separate declarators because those run from left to right; as arguments of
        // one call their order would be up to the compiler. A sphere uses only hx, but all three
        // are drawn, so the sequence stays in step.
        const float hz = 0.2f + 0.6f * random.U(), hy = 0.2f + 1.5f * random.U(), hx = 0.2f + 0.6f * random.U();
        const float z = (random.U() - 0.5f) * 120.0f, x = (random.U() - 0.5f) * 120.0f;
        const bool sphere = j % 4 == 0;
        auto mesh = sphere ? MakeSphereMesh(hx, 24, 12) : Box(hx, hy, hz);
        // AboutVertical turns by twice its argument, so the half here makes the draw span one full
        // turn.
        const float theta = random.U() * 6.283f * 0.5f;
        AddMeshEntity(scene, "Unique", {x, sphere ? hx : hy, z}, std::move(mesh), materials[j % 64],
                      AboutVertical(theta));
    }
}

// Crates hang above the floor in 20 layers of 10 x 10. For j = 1234 the column is 4, the row 3 and
// the layer 12, which puts it at x -0.45, y 13.2, z -1.35. Odd layers are shifted by 0.3, so the
// crates don't stand in straight columns.
void AddCrates(Scene& scene) {
    const auto mesh = Box(0.35f, 0.35f, 0.35f);
    std::array<std::shared_ptr<Material>, 6> materials;
    for (int i = 0; i < 6; ++i) materials[i] = MakeMaterial(HueColour(i / 6.0f), 0.5f);
    // angleAxis expects an axis of unit length; without normalize the rotations would not be unit
    // quaternions.
    const glm::vec3 axis = glm::normalize(glm::vec3(1.0f, 2.0f, 3.0f));
    for (int j = 0; j < 2000; ++j) {
        const glm::vec3 at{(j % 10 - 4.5f) * 0.9f + ((j / 100) % 2) * 0.3f, (j / 100) * 0.85f + 3.0f,
                           ((j / 10) % 10 - 4.5f) * 0.9f};
        AddBox(scene, "Crate", at, glm::vec3(0.35f), materials[j % 6], 1, glm::angleAxis(j * 0.37f, axis), mesh);
    }
}

// Ninety walls, 5 long and 2 high, lying along x or z by the first draw. The generator belongs to
// the caller and goes on to AddAgents, so a change in the draws here moves the agents too.
void AddMaze(Scene& scene, StageRandom& random) {
    const auto wall = MakeMaterial({0.62f, 0.6f, 0.56f}, 0.8f);
    for (int i = 0; i < 90; ++i) {
        const glm::vec3 half = random.U() < 0.5f ? glm::vec3(2.5f, 1.0f, 0.3f) : glm::vec3(0.3f, 1.0f, 2.5f);
        const float x = (random.U() - 0.5f) * 70.0f;
        const float z = (random.U() - 0.5f) * 70.0f;
        AddBox(scene, "Wall", {x, 1.0f, z}, half, wall, 0);
    }
}

void AddAgents(Scene& scene, StageRandom& random) {
    const auto mesh = Box(0.3f, 0.85f, 0.3f);
    const auto material = MakeMaterial({0.9f, 0.4f, 0.15f}, 0.5f, 0.0f, {0.3f, 0.08f, 0.0f});
    for (int i = 0; i < 300; ++i) {
        const float z = (random.U() - 0.5f) * 70.0f;
        const float x = (random.U() - 0.5f) * 70.0f;
        NavAgent agent;
        // The navigation size is a little larger than the visible box, which is 0.3 to each side
        // and 1.7 high.
        agent.radius = 0.35f;
        agent.height = 1.8f;
        agent.speed = 2.5f + 1.5f * random.U();
        agent.accel = 10.0f;
        agent.crowd_index = -1;
        scene.registry.emplace<NavAgent>(AddMeshEntity(scene, "Agent", {x, 0.85f, z}, mesh, material), agent);
    }
}

// Emitter a of 30 gets its share of the hue circle; even ones are additive and twice as bright. A
// rate of 2000 over a life of 1.5 keeps about 3000 particles alive, below the limit of 4000, so
// the limit doesn't cut the stream.
ParticleEmitter EmitterOf(int a) {
    const float t = a / 30.0f;
    const glm::vec3 hue = HueColour(t);
    ParticleEmitter e;
    e.rate = 2000.0f;
    e.life = 1.5f;
    e.speed = 6.0f;
    e.spread = 20.0f;
    e.gravity = 0.4f;
    e.color_start = glm::vec4(hue, 1.0f);
    e.color_end = glm::vec4(hue * 0.3f, 0.0f);
    e.size_start = 0.15f;
    e.size_end = 0.5f;
    e.brightness = a % 2 == 0 ? 2.0f : 1.0f;
    e.additive = a % 2 == 0;
    e.max_particles = 4000;
    return e;
}

void AddHallWalls(Scene& scene, const std::shared_ptr<Material>& white) {
    const auto red = MakeMaterial({0.75f, 0.1f, 0.08f}, 0.7f);
    const auto green = MakeMaterial({0.12f, 0.6f, 0.18f}, 0.7f);
    const auto blue = MakeMaterial({0.12f, 0.25f, 0.8f}, 0.6f);
    AddBox(scene, "WallW", {-12, 4.5f, 0}, {0.2f, 4.5f, 12}, red, 0);
    AddBox(scene, "WallE", {12, 4.5f, 0}, {0.2f, 4.5f, 12}, green, 0);
    AddBox(scene, "WallN", {0, 4.5f, -12}, {12, 4.5f, 0.2f}, white, 0);
    AddBox(scene, "WallS", {0, 4.5f, 12}, {12, 4.5f, 0.2f}, blue, 0);
    // Four roof strips leave three slits 1.2 wide for the sun, at z -7, -1 and 5. Each pair is
    // turned into a centre and a half length: -5.8 to -1 gives -3.4 and 2.4. The undersides lie at
    // 9.0, level with the wall tops.
    for (const auto& [z0, z1] : {std::pair{-12.0f, -7.0f}, {-5.8f, -1.0f}, {0.2f, 5.0f}, {6.2f, 12.0f}})
        AddBox(scene, "Roof", {0, 9.2f, (z0 + z1) / 2}, {12.2f, 0.2f, (z1 - z0) / 2}, white, 0);
}

void AddHallObjects(Scene& scene, const std::shared_ptr<Material>& white) {
    StageRandom random(11);
    for (int j = 0; j < 8; ++j) {
        // Eight pillars, an eighth of a turn apart on a circle of radius 7.5.
        const float a = j * 0.125f * 6.2832f;
        AddBox(scene, "Pillar", {std::cos(a) * 7.5f, 3.5f, std::sin(a) * 7.5f}, {0.45f, 3.5f, 0.45f}, white, 0);
    }
    for (int j = 0; j < 24; ++j) {
        // g serves both kinds: the radius of a sphere, which is also its height above the floor,
        // and the half depth of a box.
        const float z = (random.U() - 0.5f) * 18.0f, x = (random.U() - 0.5f) * 18.0f, g = 0.3f + 0.6f * random.U();
        if (j % 2 == 1) {
            const float hy = 0.3f + 0.9f * random.U(), hx = 0.3f + 0.6f * random.U();
            const float theta = random.U() * 6.283f * 0.5f;
            AddMeshEntity(scene, "Box", {x, hy, z}, Box(hx, hy, g), white, AboutVertical(theta));
        } else {
            const float metallic = random.U() < 0.35f ? 1.0f : 0.0f;
            const float roughness = 0.15f + 0.6f * random.U();
            AddMeshEntity(scene, "Sphere", {x, g, z}, MakeSphereMesh(g, 32, 16),
                          MakeMaterial(HueColour(random.U()), roughness, metallic));
        }
    }
}

// Adds one of three kinds in turn: a thin pillar, a sphere or a tree. A tree is two entities, so
// the 900 calls of BuildShadowField make 1,200.
void AddShadowCaster(Scene& scene, int j, StageRandom& random, const std::shared_ptr<Material>& pillar,
                     const std::shared_ptr<Material>& trunk, const std::shared_ptr<Material>& crown) {
    const float z = (random.U() - 0.5f) * 110.0f, x = (random.U() - 0.5f) * 110.0f;
    if (j % 3 == 0) {
        const float e = 1.0f + 3.5f * random.U();
        AddMeshEntity(scene, "Pillar", {x, e, z}, Box(0.15f, e, 0.15f), pillar);
    } else if (j % 3 == 1) {
        const float r = 0.3f + random.U();
        AddMeshEntity(scene, "Sphere", {x, r, z}, MakeSphereMesh(r, 24, 12), MakeMaterial(HueColour(random.U()), 0.5f));
    } else {
        const float h = 1.5f + 2.0f * random.U();
        AddMeshEntity(scene, "Trunk", {x, h / 2, z}, Box(0.12f, h / 2, 0.12f), trunk);
        // The crown overlaps the top of the trunk. With h = 2.5 and a radius of 1.25 it reaches
        // from 1.85 to 4.35, so no gap shows between them.
        AddMeshEntity(scene, "Crown", {x, h + 0.6f, z}, MakeSphereMesh(1.0f + 0.5f * random.U(), 16, 8), crown);
    }
}

void AddGoldColumns(Scene& scene) {
    const auto gold = MakeMaterial({1.0f, 0.77f, 0.34f}, 0.12f, 1.0f);
    const auto column = Box(0.4f, 3.5f, 0.4f);
    const auto strip = Box(0.05f, 1.2f, 0.25f);
    for (int b = 0; b < 10; ++b) {
        // Ten pairs of columns from z -27 to 27; the strips sit 3 further on, midway between two
        // pairs.
        const float z = 6.0f * b - 27.0f;
        AddMeshEntity(scene, "Column", {-5, 3.5f, z}, column, gold);
        AddMeshEntity(scene, "Column", {5, 3.5f, z}, column, gold);
        const glm::vec3 glow = b % 2 == 1 ? glm::vec3(0.2f, 2.5f, 3.0f) : glm::vec3(3.0f, 0.3f, 2.0f);
        // The walls of BuildReflectionHall stand at 8 with a half thickness of 0.3, so their inner
        // faces are at 7.7. A strip at 7.65 with a half thickness of 0.05 just touches them;
        // moving the walls means moving these.
        for (const float x : {-7.65f, 7.65f})
            AddMeshEntity(scene, "Strip", {x, 2.2f, z + 3}, strip, MakeMaterial(glow * 0.2f, 0.5f, 0.0f, glow));
    }
}

// Fourteen spheres in a zigzag down the hall, with radii of 0.5, 0.75 and 1.0 in turn. Roughness
// climbs from 0 to 0.45 over seven spheres and starts again: d = 3 gives 3 / 6 x 0.45 = 0.225.
void AddMirrorSpheres(Scene& scene) {
    for (int d = 0; d < 14; ++d) {
        const float r = 0.5f + 0.25f * (d % 3);
        const auto material = MakeMaterial(HueColour(d / 14.0f), (d % 7) / 6.0f * 0.45f, d % 3 == 0 ? 1.0f : 0.0f);
        AddMeshEntity(scene, "Sphere", {d % 2 == 1 ? 1.6f : -1.6f, r, 4.0f * d - 26.0f}, MakeSphereMesh(r, 40, 20),
                      material);
    }
}

} // namespace

void BuildInstancing(Scene& scene) {
    scene.environment.fog = 0.006f;
    AddFloor(scene, 90, MakeMaterial({0.45f, 0.46f, 0.48f}, 0.9f));
    AddSun(scene, {-0.4f, -0.8f, -0.3f}, 4);
    AddInstancedBoxes(scene);
    AddPlayerStart(scene, {0, 0, 100});
}

void BuildDrawCalls(Scene& scene) {
    AddFloor(scene, 70, MakeMaterial({0.4f, 0.42f, 0.45f}, 0.9f));
    AddSun(scene, {0.3f, -0.85f, -0.4f}, 4);
    AddUniqueMeshes(scene);
    AddPlayerStart(scene, {0, 0, 80});
}

void BuildLights(Scene& scene) {
    // Ambient and sky are nearly black and no sun is added, so the scene is lit almost wholly by
    // its point lights.
    scene.environment.ambient = 0.05f;
    scene.environment.sky_zenith = {0.01f, 0.01f, 0.03f};
    scene.environment.sky_horizon = {0.03f, 0.03f, 0.06f};
    scene.environment.ground = {0.02f, 0.02f, 0.02f};
    AddFloor(scene, 60, MakeMaterial({0.5f, 0.5f, 0.52f}, 0.6f));
    const auto pillar = Box(0.35f, 1.5f, 0.35f);
    const auto stone = MakeMaterial({0.7f, 0.68f, 0.65f}, 0.7f);
    for (int r = 0; r < 20; ++r)
        for (int i = 0; i < 20; ++i) AddMeshEntity(scene, "Pillar", {(i - 9.5f) * 5, 1.5f, (r - 9.5f) * 5}, pillar, stone);
    // A grid of 40 x 25 small lights without shadows; d / 40 is a whole-number division that gives
    // the row. Light 999 is at x 48.75, z 48.
    for (int d = 0; d < 1000; ++d)
        AddPointLight(scene, "Light", {(d % 40 - 19.5f) * 2.5f, 0.35f, (d / 40 - 12) * 4.0f}, HueColour(d * 0.137f), 25,
                      4, false);
    // The lamps all start at the origin because LightsFrame places them anew each frame.
    for (int k = 0; k < 8; ++k) AddPointLight(scene, "Lamp", {0, 0, 0}, {1.0f, 0.8f, 0.6f}, 600, 16, true);
    AddPlayerStart(scene, {0, 0, 70});
}

void LightsFrame(StageContext& context) {
    // Numbers the shadowed lamps in the order the view visits them; the number sets a lamp's
    // radius and its starting angle.
    int k = 0;
    context.scene->registry.view<Light, Transform>().each([&](Light& light, Transform& transform) {
        if (!light.cast_shadows) return;
        // Lamps are about an eighth of a turn apart and circle at one speed, on radii from 10 for
        // k = 0 to 31 for k = 7. The angle comes from the time alone, so the frame rate doesn't
        // change the path.
        const float a = 0.785f * k + 0.5f * context.time;
        const float radius = 3.0f * k + 10.0f;
        transform.position = {std::cos(a) * radius, 2.2f, std::sin(a) * radius};
        ++k;
    });
    OrbitCamera(*context.camera, context.time, {0, 0, 0}, 34, 9, 0.1f);
}

void BuildPhysics(Scene& scene) {
    AddFloor(scene, 40, MakeMaterial({0.45f, 0.46f, 0.48f}, 0.9f));
    AddSun(scene, {-0.3f, -0.85f, -0.4f}, 4);
    const auto wall = MakeMaterial({0.6f, 0.58f, 0.55f}, 0.8f);
    // Four walls close off a square around the crates, which start within about 4.4 of the centre,
    // so the falling heap is held in view.
    AddBox(scene, "Wall", {0, 2, -12}, {12, 2, 0.5f}, wall, 0);
    AddBox(scene, "Wall", {0, 2, 12}, {12, 2, 0.5f}, wall, 0);
    AddBox(scene, "Wall", {-12, 2, 0}, {0.5f, 2, 12}, wall, 0);
    AddBox(scene, "Wall", {12, 2, 0}, {0.5f, 2, 12}, wall, 0);
    AddCrates(scene);
    AddPlayerStart(scene, {0, 0, 30});
}

void BuildAi(Scene& scene) {
    AddFloor(scene, 40, MakeMaterial({0.42f, 0.44f, 0.4f}, 0.9f));
    AddSun(scene, {0.4f, -0.8f, -0.3f}, 4);
    // Maze and agents draw from one generator in this order; swapping the two calls would change
    // both layouts.
    StageRandom random(5);
    AddMaze(scene, random);
    AddAgents(scene, random);
    AddPlayerStart(scene, {0, 0, 45});
}

void AiFrame(StageContext& context) {
    // One generator for the process, reseeded at each run's first frame so every run sends the
    // agents to the same targets.
    static StageRandom random(5489);
    if (context.frame == 0) random.Seed(7);
    Scene& scene = *context.scene;
    // Idle agents are gathered first, so MoveTo runs after the walk over the view has ended and
    // may change components without disturbing it.
    std::vector<entt::entity> idle;
    scene.registry.view<NavAgent>().each([&](entt::entity e, NavAgent& agent) {
        if (!agent.has_target) idle.push_back(e);
    });
    for (const entt::entity e : idle) {
        // Both numbers are drawn even without navigation, so the sequence stays the same. Targets
        // lie within 34 of the centre on each axis, inside the 70 x 70 area of the walls: f = 0.75
        // gives x = 17.
        const float d = random.U(), f = random.U();
        if (context.nav) context.nav->MoveTo(scene, e, {68.0f * f - 34.0f, 0.0f, 68.0f * d - 34.0f});
    }
    OrbitCamera(*context.camera, context.time, {0, 0, 0}, 42, 28, 0.1f);
}

void BuildParticles(Scene& scene) {
    scene.environment.ambient = 0.25f;
    AddFloor(scene, 40, MakeMaterial({0.3f, 0.3f, 0.32f}, 0.9f));
    AddSun(scene, {0.2f, -0.9f, -0.3f}, 1.5f);
    for (int a = 0; a < 30; ++a) {
        // The same fraction that EmitterOf uses for the hue, so the colours run once round the
        // ring of radius 14.
        const float t = a / 30.0f;
        Transform at;
        at.position = {std::cos(6.283f * t) * 14.0f, 0.2f, std::sin(6.283f * t) * 14.0f};
        scene.registry.emplace<ParticleEmitter>(scene.CreateEntity("Emitter", at), EmitterOf(a));
    }
    AddPlayerStart(scene, {0, 0, 40});
}

void BuildGiHall(Scene& scene) {
    scene.environment.ambient = 0.2f;
    scene.environment.fog = 0.0f;
    const auto white = MakeMaterial({0.8f, 0.8f, 0.78f}, 0.8f);
    AddFloor(scene, 40, white);
    AddHallWalls(scene, white);
    AddHallObjects(scene, white);
    AddMeshEntity(scene, "Glow", {0, 0.8f, 0}, MakeSphereMesh(0.6f, 32, 16),
                  MakeMaterial({1.0f, 0.6f, 0.2f}, 0.5f, 0.0f, {6.0f, 3.0f, 0.8f}));
    // AddSun hands back the light it made, which is how the angle is set afterwards. Read as
    // radians, the value is 1.5 degrees.
    AddSun(scene, {-0.3f, -0.9f, -0.2f}, 5).sun_angle = 0.02617994f;
    AddPlayerStart(scene, {0, 0, 30});
}

void PathTracingView(StageContext& context) {
    context.camera->position = {-9.0f, 3.2f, 9.5f};
    // LookAlong takes a direction, not a point, so the position is set first and subtracted from
    // the target. The camera stands still inside the hall.
    LookAlong(*context.camera, glm::vec3(2.0f, 1.8f, -3.0f) - context.camera->position);
}

void BuildShadowField(Scene& scene) {
    scene.environment.fog = 0.004f;
    AddFloor(scene, 90, MakeMaterial({0.55f, 0.53f, 0.5f}, 0.85f));
    // The sun is low: it drops 0.32 for about 0.78 sideways, so shadows are some 2.4 times as long
    // as their casters are high.
    AddSun(scene, {-0.6f, -0.32f, -0.5f}, 4.5f).sun_angle = 0.05235988f;
    StageRandom random(12);
    const auto pillar = MakeMaterial({0.7f, 0.68f, 0.62f}, 0.7f);
    const auto trunk = MakeMaterial({0.35f, 0.24f, 0.15f}, 0.9f);
    const auto crown = MakeMaterial({0.2f, 0.45f, 0.15f}, 0.8f);
    for (int j = 0; j < 900; ++j) AddShadowCaster(scene, j, random, pillar, trunk, crown);
    AddPlayerStart(scene, {0, 0, 80});
}

void BuildReflectionHall(Scene& scene) {
    scene.environment.ambient = 0.35f;
    scene.environment.fog = 0.0f;
    // A very dark floor with a roughness of 0.04, so what is seen in it is mostly reflection.
    AddFloor(scene, 40, MakeMaterial({0.04f, 0.04f, 0.05f}, 0.04f));
    const auto wall = MakeMaterial({0.75f, 0.72f, 0.68f}, 0.6f);
    AddBox(scene, "WallW", {-8, 4, 0}, {0.3f, 4, 30}, wall, 0);
    AddBox(scene, "WallE", {8, 4, 0}, {0.3f, 4, 30}, wall, 0);
    AddGoldColumns(scene);
    AddMirrorSpheres(scene);
    AddSun(scene, {-0.35f, -0.75f, 0.45f}, 4.5f).sun_angle = 0.01745329f;
    AddPlayerStart(scene, {0, 0, 40});
}

void ReflectionFrame(StageContext& context) {
    const float t = context.time;
    const float a = 0.45f * t;
    // The camera moves down the hall at 3.2 a second while swaying up to 2.5 to each side: after 5
    // seconds z is 24 - 16 = 8.
    context.camera->position = {2.5f * std::sin(a), 1.8f, 24.0f - 3.2f * t};
    // Subtracting the camera's own sway makes this a direction towards a point 6 ahead and 0.8
    // below, whose sideways swing of 1.5 runs 0.8 radians ahead of the camera's.
    LookAlong(*context.camera, {1.5f * std::sin(a + 0.8f) - 2.5f * std::sin(a), -0.8f, -6.0f});
}

} // namespace kx::bench
