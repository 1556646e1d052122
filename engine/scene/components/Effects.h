#pragma once
// Particle emitters, their bursts and ribbon trails, and the fluid state of a fluid emitter.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/FluidTypes.h"

namespace kx {

class Texture;

enum class ParticleShape : std::int32_t { Box = 0, Sphere = 1, Ring = 2, FluidBlock = 3 };

enum class ParticleCollide : std::int32_t { None = 0, Bounce = 1, Die = 2 };

enum class ParticleConfine : std::int32_t { None = 0, Kill = 1, Keep = 2 };

enum class ParticleRender : std::int32_t { Sprites = 0, Ribbon = 1, Mesh = 2 };

// One queued one-shot emission.
struct ParticleBurst {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    float delay = 0.0f;
    float life = 0.0f;  // the emitter's life at queuing
    bool done = false;
};

// One point of a ribbon's trail, kept by the effects update; `breaks` starts a new strip here.
struct RibbonTrailPoint {
    glm::vec3 position{0.0f};
    float age = 0.0f;
    float lifetime = 1.0f;
    bool breaks = false;
};

struct ParticleEmitter {
    float rate = 20.0f;
    std::int32_t burst = 0;
    float life = 2.0f;
    float life_rand = 0.3f;
    float speed = 2.0f;
    float speed_rand = 0.3f;
    float spread = 25.0f;  // degrees
    glm::vec3 box{0.0f, 0.0f, 0.0f};
    float gravity = 0.0f;
    float drag = 0.5f;
    glm::vec4 color_start{1.0f, 0.8f, 0.4f, 1.0f};
    glm::vec4 color_end{1.0f, 0.2f, 0.0f, 0.0f};
    float size_start = 0.2f;
    float size_end = 0.6f;
    float brightness = 1.0f;
    bool additive = true;
    std::int32_t lit = -1;  // -1: the node does not say
    bool emitting = true;
    std::int32_t max_particles = 2000;
    std::shared_ptr<Texture> texture;
    std::string texture_name;
    ParticleShape shape = ParticleShape::Box;
    float radius = 0.0f;
    std::vector<glm::vec4> color_curve;
    std::vector<float> size_curve;
    float noise = 0.0f;
    float noise_scale = 1.0f;
    float vortex = 0.0f;
    float attract = 0.0f;
    ParticleCollide collide = ParticleCollide::None;
    ParticleConfine confine = ParticleConfine::None;
    glm::vec3 confine_center{0.0f, 0.0f, 0.0f};
    glm::vec3 confine_box{1.0f, 1.0f, 1.0f};
    float rot_min = 0.0f;
    float rot_max = 360.0f;
    float spin_min = -86.0f;
    float spin_max = 86.0f;
    float floor = 0.0f;
    float bounce = 0.3f;
    float friction = 0.2f;
    std::int32_t flip_cols = 1;
    std::int32_t flip_rows = 1;
    float flip_fps = 0.0f;
    float stretch = 0.0f;
    std::string burst_from;
    std::int32_t burst_count = 8;
    bool burst_on_hit = false;
    bool fluid = false;
    float fluid_spacing = 0.1f;
    float fluid_viscosity = 0.02f;
    float fluid_tension = 0.0f;
    std::int32_t fluid_iterations = 3;
    std::int32_t fluid_max_substeps = 4;
    glm::vec3 container{0.0f, 0.0f, 0.0f};
    bool container_open = true;
    bool fluid_collide = false;
    float fluid_density = 1000.0f;
    bool fluid_surface = true;
    ParticleRender render = ParticleRender::Sprites;
    float ribbon_spacing = 0.25f;
    float ribbon_uv_length = 1.0f;
    float ribbon_uv_scroll = 0.0f;
    bool ribbon_flat = false;
    bool weather_shelter = false;   // kept from under roofs (rain, snow)
    bool weather_splash = false;    // put down on the surface the rain lands on
    float ribbon_scroll_time = 0.0f;   // seconds the picture has scrolled (the effects update)
    // The ribbon's trail, oldest point first, and the head point that follows the emitter.
    std::vector<RibbonTrailPoint> ribbon_trail;
    glm::vec3 ribbon_head{0.0f};
    bool ribbon_head_present = false;
    std::vector<ParticleBurst> bursts;
    // Particle-system state.
    std::uint64_t sim_key = 0;
    std::int32_t sim_index = 0;
    bool sim_flag = false;
    std::int32_t sim_count = 0;
    std::string mesh;
    float mesh_scale = 1.0f;
    float mesh_spin = 180.0f;  // degrees per second
    std::string hit_emitter;
    std::int32_t hit_count = 6;
    float scale = 1.0f;
    glm::vec4 tint{1.0f, 1.0f, 1.0f, 1.0f};
    // Spawn bookkeeping: the particles still to be born and the seconds over which they built
    // up since a renderer last took them (the renderer's step for them), the fraction of a
    // particle the rate carries to the next frame, and whether the first burst was added.
    std::int32_t pending = 0;
    float pending_time = 0.0f;
    float rate_carry = 0.0f;
    bool burst_done = false;
    // Particle-system state.
    std::uint32_t sim_word0 = 0;
    std::uint32_t sim_word1 = 0;
    std::int32_t alive = 0;
    // Particle-system state.
    bool sim_ready = false;
    float sim_values[11] = {};
    std::shared_ptr<void> sim_resource;
    std::uint64_t sim_handle0 = 0;
    std::uint64_t sim_handle1 = 0;
    std::shared_ptr<void> sim_resource2;
    std::uint64_t sim_handle2 = 0;
    std::vector<std::array<float, 12>> sim_particles;  // 48-byte records
    std::vector<std::array<float, 16>> sim_trail;      // 64-byte records
    float sim_time = 0.0f;
    // Fluid state: the time gathered towards the next step and the step last handed to the
    // renderer; the statistics of the last read-back; the level's field and the bodies about the
    // container; what the fluid did to those bodies since the coupling last applied it.
    float fluid_accumulator = 0.0f;
    float fluid_step = 0.0f;
    bool stats_valid = false;
    glm::vec3 fluid_min{0.0f};
    glm::vec3 fluid_max{0.0f};
    float mean_height = 0.0f;
    std::uint32_t particle_count = 0;
    std::uint32_t non_finite = 0;
    std::uint32_t outside = 0;
    std::uint32_t above_top = 0;
    std::uint32_t touching = 0;
    std::shared_ptr<FluidField> fluid_field;
    // The field's bake: done once (synchronously), the key it was baked for, the rebake running in
    // the background, the rebakes taken in, and whether the container's values were refused.
    bool field_baked = false;
    std::uint64_t field_key = 0;
    std::shared_ptr<FluidBake> running_bake;
    std::int32_t field_version = 0;
    bool coupling_refused = false;
    std::vector<FluidCollider> colliders;
    std::vector<FluidContact> contacts;
};

} // namespace kx
