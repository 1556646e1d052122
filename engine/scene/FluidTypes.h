#pragma once
// What a fluid emitter keeps of the world around it: the moving bodies it flows around, the
// level's distance field baked about its container, and what the GPU measured of each body the
// fluid touched (applied to the bodies by the physics coupling).
#include <cstdint>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

// The shapes the fluid tells apart; the values are the fluid shaders' codes.
enum class FluidColliderShape : std::int32_t { Sphere = 0, Box = 1, Capsule = 2 };

// A moving body (or the player) as the fluid simulation sees it.
struct FluidCollider {
    entt::entity entity{entt::null};
    FluidColliderShape shape = FluidColliderShape::Sphere;
    glm::vec3 centre{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 extents{0.0f};                    // sphere: radius x3; box: half extents; capsule: (radius, half height, 0)
};

// The level's signed distance (metres) sampled on a grid, x fastest.
struct FluidField {
    glm::ivec3 samples{0};
    glm::vec3 origin{0.0f};
    float cell = 1.0f;
    std::vector<float> distances;
};

// A rebake of the field running in the background (one at most per emitter); the coupling owns
// its inside.
struct FluidBake;

// What the fluid did to one body in one read-back.
struct FluidContact {
    std::uint32_t body = 0;
    glm::vec3 impulse{0.0f};            // N s
    glm::vec3 angular_impulse{0.0f};    // N m s
    std::int32_t around = 0;            // particles in the ring about the body
    float surface_height = 0.0f;        // world y of the fluid surface about the body
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
    glm::vec3 flow{0.0f};               // mean velocity of the particles about the body
    float density = 1000.0f;
};

} // namespace kx
