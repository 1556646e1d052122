#include "physics/SoftBodies.h"

#include <algorithm>

namespace kx {

SoftBodies::SoftBodies(btDiscreteDynamicsWorld& world, std::uint16_t cloth_layer, std::uint16_t hair_layer)
    : world_(&world), cloth_layer_(cloth_layer), hair_layer_(hair_layer) {}

SoftBodies::~SoftBodies() { Clear(); }

void SoftBodies::Clear() {}

void SoftBodies::TakeLevel(Scene&) { Clear(); }

void SoftBodies::SetComputeSystem(void* compute, void* queue, ComputeFunction first, ComputeFunction second) {
    compute_ = compute;
    queue_ = queue;
    first_ = first;
    second_ = second;
}

void SoftBodies::SetLod(float a, float b, bool lod_on) {
    lod_a_ = a;
    lod_b_ = b;
    lod_on_ = lod_on;
}

void SoftBodies::SetLodMinimum(float minimum) { lod_minimum_ = std::max(0.01f, minimum); }

void SoftBodies::FixedStep(float) {}

void SoftBodies::Update(Scene&, float, const glm::vec3&) {}

} // namespace kx
