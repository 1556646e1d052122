#pragma once
// What ties a GPU fluid to the world, once a frame after the physics step: the static level
// about its container baked into a signed distance field (again in the background when the
// level there changes), the moving bodies near the container gathered as simple shapes for the
// particles, and what the GPU measured about each body applied back to it (the push, and the
// fluid around it that floats it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/FluidTypes.h"

namespace kx {

class PhysicsWorld;
class Scene;

// The most samples a field is sized for, the smallest cell and the thinnest band (metres).
constexpr double kMostFluidFieldSamples = 200000.0;
constexpr float kLeastFluidCell = 0.005f;
constexpr float kLeastFluidBand = 0.3f;
// The most level triangles one bake takes.
constexpr std::size_t kMostFluidBakeTriangles = 2000000;

// The boxes of one fluid's bake: the container's world box, the unenlarged and the field's cell,
// the band, the bake box and the box the level is queried in.
struct FluidBakeBox {
    glm::vec3 min{0.0f}, max{0.0f};
    float spacing = kLeastFluidCell, cell = kLeastFluidCell, band = kLeastFluidBand;
    glm::vec3 lo{0.0f}, hi{0.0f}, query_lo{0.0f}, query_hi{0.0f};
};

// The world box of the container's eight corners (±half extents) through the matrix.
std::pair<glm::vec3, glm::vec3> ContainerBounds(const glm::mat4& world, const glm::vec3& half_extents);
// The cell of a container's box and spacing: the spacing (at least 5 mm), grown by the cube root
// of the excess past 200,000 samples, and further until the bake box's grid holds no more.
float FluidFieldCell(const glm::vec3& min, const glm::vec3& max, float spacing);
FluidBakeBox FluidBakeBoxOf(const glm::vec3& min, const glm::vec3& max, float spacing);
// Samples along each axis of a field over [lo, hi] at `cell`.
glm::ivec3 FluidFieldSamples(const glm::vec3& lo, const glm::vec3& hi, float cell);
// The key a field is baked for: the static bodies' signature, then the bake box in cells.
std::uint64_t FluidFieldKey(std::uint64_t signature, const glm::vec3& lo, const glm::vec3& hi, float cell);

// The level's signed distance sampled over [lo, hi]: `triangles` three world points each (a
// trailing incomplete one ignored), +band where no triangle lies within the band, negative
// behind the nearest triangle.
FluidField BakeFluidField(const std::vector<glm::vec3>& triangles, const glm::vec3& lo, const glm::vec3& hi, float cell,
                          float band);
// The info line of a finished bake.
void LogFluidBake(const std::string& name, const FluidField& field, std::size_t triangles, const char* suffix,
                  std::chrono::steady_clock::time_point start);

// KX_FLUID_REBAKE: rebakes are on unless it is exactly "0". KX_FLUID_COLLIDERS: the most
// colliders a fluid gathers (64 when unset, negative or above 64; 0 for text that isn't a number).
bool FluidRebakeFromValue(const char* value);
int FluidColliderLimitFromValue(const char* value);

// Every fluid emitter of the scene, once a frame right after the physics step.
void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics);

} // namespace kx
