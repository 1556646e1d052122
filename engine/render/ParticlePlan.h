#pragma once
// The CPU half of the GPU particles that both renderers share. Each frame `ParticlePlanner::Plan`
// gives every emitter of the scene its ring of slots in the one particle buffer, fills the
// 320-byte emitter records the simulation program reads, bakes colour and size curves, lists
// the sort jobs of the alpha-blended emitters and the frame's draw entries. The renderers own
// the GPU buffers and run the programs; the planner only tells them when the particle buffer
// must grow. Main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Ribbons.h"
#include "scene/Entity.h"

namespace kx {

class Registry;
class Scene;
struct ParticleEmitter;

// One emitter as particle_sim.comp reads it (std430).
struct ParticleRecord {
    glm::mat4 matrix{1.0f};
    glm::vec4 box{0.0f};        // half extents, cos(spread)
    glm::vec4 motion{0.0f};     // speed, speed randomness, lifetime, lifetime randomness
    glm::vec4 forces{0.0f};     // gravity x scale, drag
    glm::uvec4 range{0u};       // first slot, capacity, spawn start, spawn count
    glm::vec4 step{0.0f};       // time step, seed bits, reset, clock mod 1000 s
    glm::vec4 shape{0.0f};      // shape, radius or spacing, turbulence strength and size
    glm::vec4 swirl{0.0f};      // vortex, attraction, fluid
    glm::vec4 floor_hit{0.0f};  // collide mode, floor height, bounce, friction
    glm::uvec4 burst{0u};       // parent's first slot and capacity, per parent, 1 deaths / 2 hits
    glm::mat4 to_local{1.0f};
    glm::vec4 confine{0.0f};    // half extents, mode
    glm::vec4 confine_at{0.0f}; // centre in the emitter's space
    glm::vec4 spin{0.0f};       // rotation from, to; spin from, to (radians)
};
static_assert(sizeof(ParticleRecord) == 320, "an emitter record is 320 bytes");

// The free ranges of the particle buffer: first fit, never merged; the buffer only grows.
class ParticleSlots {
public:
    explicit ParticleSlots(uint32_t capacity = 0) { Reset(capacity); }
    // n consecutive slots; grows the capacity to max(2c, c + n + 4,096) when no range holds them,
    // calling `grow` (old capacity, new capacity) first so the owner can copy its buffer.
    uint32_t Alloc(uint32_t n, const std::function<void(uint32_t, uint32_t)>& grow);
    void Release(uint32_t first, uint32_t count) {
        if (count > 0) free_.emplace_back(first, count);
    }
    // Every slot free again, the capacity kept.
    void Reset(uint32_t capacity);
    uint32_t Capacity() const { return capacity_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& FreeRanges() const { return free_; }

private:
    uint32_t capacity_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> free_;   // {first, count}
};

// An emitter's ring of slots.
struct ParticleRing {
    uint32_t first = 0;
    uint32_t capacity = 0;
    uint32_t cursor = 0;
    int64_t last_frame = -1;
    bool reset = false;
};

// One drawn emitter or ribbon. Sorted: `first` is the offset in the order buffer; a ribbon's
// `first` is its first point vec4 and `count` its points.
struct ParticleDraw {
    const ParticleEmitter* emitter = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
    bool sorted = false;
    bool ribbon = false;
    int32_t curve_row = -1;   // the emitter's first ramp row (two rows of 16 texels), -1 for none
};

// A fluid emitter the fluid passes step this frame.
struct ParticleFluidJob {
    entt::entity entity = entt::null;
    ParticleEmitter* emitter = nullptr;
    glm::mat4 matrix{1.0f};
    ParticleRing ring;
    float due_time = 0.0f;
};

// What one frame's particle work needs.
struct ParticleFrame {
    std::vector<ParticleRecord> records;          // by burst-chain depth: own emitters first
    std::vector<entt::entity> record_entities;    // whose live count each row counts
    std::array<uint32_t, 6> depth_rows{};          // rows of depth d are [depth_rows[d], depth_rows[d + 1])
    uint32_t largest_capacity = 0;
    std::vector<glm::uvec4> sort_jobs;            // first slot, capacity, order offset, rank
    uint32_t largest_sorted_capacity = 0;
    uint32_t sorted_total = 0;
    uint32_t order_entries = 1024;                // a power of two, at least 1,024
    std::vector<ParticleDraw> draws;
    std::vector<glm::vec4> curves;                // 32 texels an emitter: 16 colours, 16 sizes (x)
    std::vector<glm::vec4> ribbon_points;
    std::vector<ParticleFluidJob> fluids;
    int64_t live_particles = 0;                   // the sum of the last read-back counts
};

// The engine's totals of particle slots: every emitter's ring together, and every fluid's
// together; an emitter that would take the rings past its total is not started. Fluids: what the
// lowest quality still draws at 20 frames a second on Mesa's software renderers. Particles: one
// emitter at its own 100,000 cap and the 125,000 of the frame benchmark's level still start (the
// lowest quality draws about 33,000 at 20 frames a second there); 50 emitters at their cap draw on.
constexpr uint32_t kMostParticles = 128000u;
constexpr uint32_t kMostFluidParticles = 2000u;

class ParticlePlanner {
public:
    static constexpr uint32_t kMostSubCapacity = 200000;
    static constexpr uint32_t kMostSortedEmitters = 4096;
    static constexpr int kMostChainDepth = 4;

    // The frame's plan. `frame` numbers the renderer's frames (the seed and the ring's last use);
    // `ribbons` says whether the renderer can draw them, asked only on a frame with a ribbon to
    // draw (a renderer may have to make its ribbon pipelines to answer); `grow` is called before
    // the particle buffer grows.
    void Plan(Scene& scene, const glm::vec3& camera, int64_t frame, const std::function<bool()>& ribbons,
              ParticleFrame& out, const std::function<void(uint32_t, uint32_t)>& grow);
    // A level change: every ring dropped, every slot free.
    void NewLevel();
    // Live counts read back for the listed entities (one uint32 each).
    static void ApplyLiveCounts(Scene& scene, const std::vector<entt::entity>& entities, const uint32_t* counts,
                                size_t n);

    // A fluid emitter's due simulation time (seconds); the fluids install theirs, 0 until then.
    std::function<float(ParticleEmitter&)> fluid_due_time;

    ParticleSlots slots;
    std::unordered_map<uint32_t, ParticleRing> rings;   // by entity id
    double clock = 0.0;                                 // seconds, 1/60 a frame

private:
    // The slots the started emitters hold this frame: particles, fluid particles.
    struct Held {
        uint64_t particles = 0;
        uint64_t fluid = 0;
    };
    std::unordered_set<uint32_t> warned_;   // emitters already warned about
    std::unordered_set<uint32_t> refused_;  // emitters not started, already warned about
    void WarnOnce(entt::entity e, const char* format, const std::string& name);
    // Whether the emitter may hold a ring of `capacity` slots: one that already holds it keeps
    // it; a new or grown one must fit its total beside what the others hold (`held`).
    bool Admit(const Registry& reg, entt::entity e, const ParticleEmitter& em, uint32_t capacity, Held& held);

    // The steps of Plan (ParticlePlan.cpp).
    struct Emitter;
    struct SpriteJob;
    std::vector<Emitter> CollectEmitters(Scene& scene, ParticleFrame& out, std::vector<entt::entity>& ribbon_emitters);
    bool WalkBurstChain(Scene& scene, Emitter& emitter);
    Held HeldByStarted(const std::vector<Emitter>& emitters) const;
    ParticleRing& TakeRing(entt::entity e, uint32_t capacity, int64_t frame,
                           const std::function<void(uint32_t, uint32_t)>& grow);
    std::vector<SpriteJob> StartEmitters(Scene& scene, const std::vector<Emitter>& emitters, const glm::vec3& camera,
                                         int64_t frame, ParticleFrame& out,
                                         const std::function<void(uint32_t, uint32_t)>& grow);
    SpriteJob StartEmitter(const Registry& reg, const Emitter& emitter, ParticleRing& ring, const glm::vec3& gravity,
                           const glm::vec3& camera, int64_t frame, ParticleFrame& out);
    void ReleaseUnusedRings(int64_t frame);
    static void OrderSprites(const std::vector<SpriteJob>& jobs, ParticleFrame& out);
};

// The least power of two at least n and at least 1,024.
uint32_t ParticleOrderEntries(uint32_t n);

} // namespace kx
