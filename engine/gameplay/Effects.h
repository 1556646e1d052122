#pragma once
// CPU effects: bursts, tracers, trails and mesh particles.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class PhysicsWorld;
class Scene;

struct alignas(32) EffectDefinition {
    std::string name;
    float life = 0.0f;
    float size = 0.0f;
};

class Effects {
public:
    static constexpr uint32_t kSeed = 98765;

    int32_t bursts = 0;
    int32_t tracers = 0;
    int32_t trails = 0;
    int32_t mesh_particles = 0;
    int32_t spawned = 0;
    int32_t dropped = 0;
    int32_t revision = 0;
    int32_t max_tracers = 48;
    // Each entry is kept 32-byte aligned.
    std::unordered_map<std::string, std::unique_ptr<EffectDefinition>> effects;
    std::vector<glm::vec3> burst_list;
    std::vector<glm::vec3> tracer_list;
    std::vector<glm::vec3> trail_list;
    std::vector<uint32_t> mesh_list;
    std::mt19937 random{kSeed};
};

// Advances the bursts, tracers, trails and mesh particles by a game step. No effect runs in this
// build yet.
void UpdateEffects(Effects& effects, Scene& scene, PhysicsWorld& physics, float gdt);

} // namespace kx
