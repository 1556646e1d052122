#pragma once
// The CPU side of the GPU liquids both renderers run: how much of the neighbour-grid buffer a
// fluid takes, how a frame's fluid time is cut into substeps, the per-substep record every fluid
// pass reads (and the GPU writes its statistics into), the packing of the bodies and the level
// field the particles collide with, the read-back of the statistics into the emitter, and the
// shading terms of the liquid surface. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

struct ParticleEmitter;

inline constexpr uint32_t kFluidMaxColliders = 64;
// The shortest burst a fluid steps: smaller frames wait until this much time has gathered.
inline constexpr float kFluidMinStep = 1.0f / 240.0f;

// One fluid's parameters for one substep, as the fluid passes read it (std430).
struct GpuFluid {
    glm::uvec4 range{0u};       // first slot, slots, hash table size, grid offset
    glm::uvec4 offs{0u};        // state offset, walls count as fluid at rest, 0, 0
    glm::vec4 sim{0.0f};        // smoothing radius, rest density, step, relaxation
    glm::vec4 sim2{0.0f};       // XSPH viscosity, tensile strength, tensile power, damping
    glm::vec4 gravity{0.0f};    // acceleration, bounce
    glm::vec4 box{0.0f};        // container half extents, open top
    glm::uvec4 shapes{0u};      // first collider vec4, colliders, first field vec4, pushes' record
    glm::uvec4 field_dims{0u};   // field samples along x, y, z; first vec4 of the colliders' bins
    glm::vec4 field_lo{0.0f};    // field origin, cell
    glm::vec4 coll{0.0f};       // particle radius, particle mass
    glm::mat4 to_local{1.0f};
    glm::mat4 to_world{1.0f};
    uint32_t stats[12] = {};
    int32_t pushes[6 * kFluidMaxColliders] = {};   // impulse, angular impulse in thousandths
    float window[2 * kFluidMaxColliders] = {};     // lowest slab's bottom, slab height
    uint32_t around[16 * kFluidMaxColliders + 4] = {};
    int32_t flow[4 * kFluidMaxColliders] = {};     // summed velocities in thousandths of m/s
};

static_assert(offsetof(GpuFluid, range) == 0 && offsetof(GpuFluid, offs) == 16 && offsetof(GpuFluid, sim) == 32 &&
                  offsetof(GpuFluid, sim2) == 48 && offsetof(GpuFluid, gravity) == 64 &&
                  offsetof(GpuFluid, box) == 80 && offsetof(GpuFluid, shapes) == 96 &&
                  offsetof(GpuFluid, field_dims) == 112 && offsetof(GpuFluid, field_lo) == 128 &&
                  offsetof(GpuFluid, coll) == 144 && offsetof(GpuFluid, to_local) == 160 &&
                  offsetof(GpuFluid, to_world) == 224 && offsetof(GpuFluid, stats) == 288 &&
                  offsetof(GpuFluid, pushes) == 336 && offsetof(GpuFluid, window) == 1872 &&
                  offsetof(GpuFluid, around) == 2384 && offsetof(GpuFluid, flow) == 6496,
              "the fluid record's fields sit where the fluid passes read them");
static_assert(sizeof(GpuFluid) == 7520, "a fluid record is 7,520 bytes");

// The words PackFluidShapes fills: GpuFluid's `shapes`, `field_dims` and `field_lo`.
struct FluidShapeWords {
    glm::uvec4 shapes{0u};
    glm::uvec4 field_dims{0u};
    glm::vec4 field_lo{0.0f};
};
static_assert(sizeof(FluidShapeWords) == 48, "the packed shape words are 48 bytes");

// The order-preserving unsigned form of a float and back.
uint32_t FluidOrderedFloat(float x);
float FluidFloatFromOrdered(uint32_t u);

// The hash table size for n slots: 1,024 doubled while below 2n.
uint32_t FluidTableSize(uint32_t n);
// The fluid's share of the grid buffer in 32-bit words (cell starts, cursors, sorted slots).
uint32_t FluidBufferSize(uint32_t n);
// How many substeps run `time` seconds, at most `max_substeps`, and the length of each.
int32_t FluidSubsteps(float time, int32_t max_substeps, float& step);
// Moves the time owed to the emitter into its accumulator; the whole sum once it reaches
// kFluidMinStep, else 0 (the time waits for the next frame).
float FluidStepTime(ParticleEmitter& emitter);
// The solver's density iterations, 1 to 10.
int32_t FluidSolverIterations(const ParticleEmitter& emitter);
// Whether walls count as fluid at rest: KX_FLUID_BOUNDARY, read once per process; and the rule
// that reads its value (on unless exactly "0").
bool FluidBoundaryOn();
bool FluidBoundaryFromValue(const char* value);

void MakeGpuFluid(GpuFluid& out, const ParticleEmitter& emitter, const glm::mat4& world, uint32_t first_slot,
                  uint32_t n, uint32_t grid_offset, uint32_t state_offset, float dt, const glm::vec3& scene_gravity,
                  const FluidShapeWords& packed);

// Appends the emitter's colliders, their bins and its level field to the frame's shapes array.
void PackFluidShapes(FluidShapeWords& out, const ParticleEmitter& emitter, uint32_t record_index,
                     std::vector<glm::vec4>& shapes);

// Applies a read-back record: the statistics, and one contact per body the fluid touched (`ids`:
// the bodies of the colliders packed into that record, in packing order).
void ReadFluidStats(const GpuFluid& record, ParticleEmitter& emitter, const std::vector<uint32_t>& ids);

// The liquid surface's shading terms: uProjTerms, uRight, uUp, uBack, uColor, uAmbient, uSunDir,
// uSunColor.
std::array<glm::vec4, 8> FluidSurfaceUniforms(const ParticleEmitter& emitter, const glm::mat4& projection,
                                              const glm::mat4& view_world, bool orthographic, bool top_down,
                                              const glm::vec3& sky_light, float sky_strength, bool has_sun,
                                              const glm::vec3& sun_dir, const glm::vec3& sun_color);

} // namespace kx
