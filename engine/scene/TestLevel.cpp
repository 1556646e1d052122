// The built-in test level: a walled, floored square with stairs up to a platform, a ramp down,
// pillars, a pyramid of crates, falling balls, a sun, three lamps and a player start.
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"

namespace kx {
namespace {

std::shared_ptr<Material> MakeMaterial(float r, float g, float b, float roughness, float metallic, bool grid) {
    auto m = std::make_shared<Material>();
    m->base_color = glm::vec4(r, g, b, 1.0f);
    m->roughness = roughness;
    m->metallic = metallic;
    // A grid material carries its colour in the texture, with lines at 55% of it: red 0.95 gives
    // lines of 0.5225. The base colour then goes back to white so the tint isn't given twice.
    if (grid) {
        const float base[3] = {r, g, b};
        const float line[3] = {0.55f * r, 0.55f * g, 0.55f * b};
        m->base_color = glm::vec4(1.0f);
        m->base_color_texture = MakeGridTexture(base, line);
    }
    return m;
}

// The half extents reach from the centre to each face, so a box spans twice these values. The
// rotation defaults to identity.
void Box(Scene& scene, const char* name, glm::vec3 position, glm::vec3 half, const std::shared_ptr<Material>& material,
         BodyMotion motion, glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
    Transform t;
    t.position = position;
    t.rotation = rotation;
    entt::entity e = scene.CreateEntity(name, t);
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh(half, 0.5f), material});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    PhysicsBody body;
    body.motion = motion;
    // Only dynamic bodies get the box shape; the others collide with their mesh.
    body.shape = motion == BodyMotion::Dynamic ? BodyShape::Box : BodyShape::Mesh;
    // Volume is 8 times the product of the half extents, taken at 50 per cubic unit: a crate of
    // half 0.5 has volume 1 and mass 50.
    body.mass = 8.0f * half.x * half.y * half.z * 50.0f;
    scene.registry.emplace<PhysicsBody>(e, std::move(body));
}

entt::entity At(Scene& scene, const char* name, glm::vec3 position, glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
    Transform t;
    t.position = position;
    t.rotation = rotation;
    return scene.CreateEntity(name, t);
}

} // namespace

void Scene::BuildTestLevel() {
    Clear();
    title = "Built-in test level";

    auto floor = MakeMaterial(0.55f, 0.56f, 0.58f, 0.85f, 0.0f, true);
    auto wall = MakeMaterial(0.78f, 0.74f, 0.68f, 0.8f, 0.0f, true);
    auto orange = MakeMaterial(0.95f, 0.45f, 0.12f, 0.45f, 0.0f, true);
    auto metal = MakeMaterial(0.95f, 0.93f, 0.88f, 0.25f, 1.0f, false);
    auto blue = MakeMaterial(0.15f, 0.35f, 0.85f, 0.35f, 0.0f, false);

    // The floor's top lies at y = 0, which the heights below count from. Walls and pillars start
    // at y = -0.5, sunk through the floor's thickness.
    Box(*this, "Floor", {0.0f, -0.5f, 0.0f}, {30.0f, 0.5f, 30.0f}, floor, BodyMotion::Static);
    Box(*this, "Wall_N", {0.0f, 2.0f, -30.0f}, {30.0f, 2.5f, 0.5f}, wall, BodyMotion::Static);
    Box(*this, "Wall_S", {0.0f, 2.0f, 30.0f}, {30.0f, 2.5f, 0.5f}, wall, BodyMotion::Static);
    Box(*this, "Wall_E", {30.0f, 2.0f, 0.0f}, {0.5f, 2.5f, 30.0f}, wall, BodyMotion::Static);
    Box(*this, "Wall_W", {-30.0f, 2.0f, 0.0f}, {0.5f, 2.5f, 30.0f}, wall, BodyMotion::Static);

    // The centre height equals the half height, so each step stands on the floor and tops out at
    // 2h: 0.2 for the first, 2.0 for the last, level with the platform.
    for (int i = 0; i < 10; ++i) {
        const float h = 0.1f * float(i + 1);
        Box(*this, "Stair", {-8.0f, h, -4.0f - 0.4f * float(i)}, {1.5f, h, 0.2f}, orange, BodyMotion::Static);
    }
    Box(*this, "Platform", {-8.0f, 1.0f, -12.0f}, {4.0f, 1.0f, 4.0f}, wall, BodyMotion::Static);
    // A quaternion takes half the turn angle. The negative turn about X raises the +Z end, so the
    // ramp's top meets the platform's edge near z = -16 at about y = 2 and comes down to the floor
    // near z = -23.
    const float half = -0.139626339f;  // half of -16 degrees
    Box(*this, "Ramp", {-8.0f, 0.9f, -19.5f}, {1.5f, 0.1f, 3.7f}, orange, BodyMotion::Static,
        glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f));

    for (int i = 0; i < 6; ++i)
        Box(*this, "Pillar", {10.0f, 2.0f, 6.0f * float(i) - 14.0f}, {0.6f, 2.5f, 0.6f}, wall, BodyMotion::Static);

    // Rows of 4, 3, 2 and 1 make ten crates. The 1.05 spacing leaves a gap of 0.05 between
    // neighbours, and the 0.52 shift sets each crate roughly over the gap below.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c <= 3 - r; ++c)
            Box(*this, "Crate", {2.0f + 1.05f * float(c) + 0.52f * float(r), float(r) + 0.5f, -6.0f}, {0.5f, 0.5f, 0.5f},
                orange, BodyMotion::Dynamic);

    for (int i = 0; i < 5; ++i) {
        // Each ball starts one unit higher than the last, from y = 3 to 7, so they don't land
        // together.
        entt::entity e = At(*this, "Ball", {1.2f * float(i) - 2.0f, float(i) + 3.0f, 4.0f});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeSphereMesh(0.4f, 32, 16), i % 2 == 0 ? blue : metal});
        registry.emplace<MeshRenderer>(e, std::move(renderer));
        PhysicsBody body;
        body.motion = BodyMotion::Dynamic;
        body.shape = BodyShape::Sphere;
        body.mass = 10.0f;
        body.friction = 0.6f;
        body.restitution = 0.5f;
        registry.emplace<PhysicsBody>(e, std::move(body));
    }

    {
        const glm::vec3 d = glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f));
        // Builds a right-handed basis whose local +Z is d. The floor of 1e-5 under the squared
        // length avoids a division by zero if d is made vertical.
        glm::vec3 x = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), d);
        x /= std::sqrt(std::max(glm::dot(x, x), 1e-5f));
        const glm::vec3 y = glm::cross(d, x);
        const glm::quat rotation = glm::quat_cast(glm::mat3(x, y, d));
        entt::entity e = At(*this, "Sun", {0.0f, 0.0f, 0.0f}, rotation);
        Light light;
        light.kind = LightKind::Sun;
        light.color = glm::vec3(1.0f, 0.95f, 0.88f);
        light.intensity = 4.0f;
        registry.emplace<Light>(e, std::move(light));
    }

    const glm::vec3 lampColors[3] = {{1.0f, 0.55f, 0.25f}, {0.3f, 0.6f, 1.0f}, {0.5f, 1.0f, 0.5f}};
    for (int k = 0; k < 3; ++k) {
        // The lamps stand at z = -10, -2 and 6.
        entt::entity e = At(*this, "Lamp", {14.0f, 1.5f, 8.0f * float(k) - 10.0f});
        Light light;
        light.kind = LightKind::Point;
        light.intensity = 400.0f;
        light.range = 20.0f;
        light.color = lampColors[k];
        registry.emplace<Light>(e, std::move(light));
    }

    entt::entity start = At(*this, "PlayerStart", {0.0f, 0.0f, 10.0f});
    registry.emplace<PlayerStart>(start);
}

} // namespace kx
