#pragma once
// The soft bodies: the level's cloth and hair, stepped with the rigid bodies.
//
// Not built yet: it holds no cloth or hair, its counts are zero and its steps do nothing. The
// physics world makes one at every reset and calls every operation from its place.
#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"

class btDiscreteDynamicsWorld;

namespace kx {

class Scene;

class SoftBodies {
public:
    // The world the cloth (on the moving layer) and the hair (on the hair layer) live in.
    SoftBodies(btDiscreteDynamicsWorld& world, std::uint16_t cloth_layer, std::uint16_t hair_layer);
    ~SoftBodies();
    SoftBodies(const SoftBodies&) = delete;
    SoftBodies& operator=(const SoftBodies&) = delete;

    // Removes every cloth and hair body.
    void Clear();
    // Clears, and every cloth and groom of the scene is to be built again.
    void TakeLevel(Scene& scene);
    void SetComputeSystem(void* compute, void* queue, ComputeFunction first, ComputeFunction second);
    void SetLod(float a, float b, bool lod_on);
    void SetLodMinimum(float minimum);
    // Per-substep work before the rigid bodies move.
    void FixedStep(float h);
    // The per-frame update after the substeps (simulated: the frame's stepped time, may be 0).
    void Update(Scene& scene, float simulated, const glm::vec3& viewer);

    std::int32_t ClothCount() const { return 0; }
    std::int32_t HairCount() const { return 0; }
    // Full, reduced and frozen.
    std::array<std::int32_t, 3> ClothCounts() const { return {0, 0, 0}; }
    std::array<std::int32_t, 3> HairCounts() const { return {0, 0, 0}; }
    // Hidden grooms, and the strands and points of those shown.
    std::array<std::int32_t, 3> HairTotals() const { return {0, 0, 0}; }
    float HairTimeMs() const { return 0.0f; }
    float HairWriteMs() const { return 0.0f; }

private:
    btDiscreteDynamicsWorld* world_;
    std::uint16_t cloth_layer_;
    std::uint16_t hair_layer_;
    void* compute_ = nullptr;
    void* queue_ = nullptr;
    ComputeFunction first_ = nullptr;
    ComputeFunction second_ = nullptr;
    float lod_a_ = 0.0f, lod_b_ = 0.0f, lod_minimum_ = 0.01f;
    bool lod_on_ = true;
};

} // namespace kx
