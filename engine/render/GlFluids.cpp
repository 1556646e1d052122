// GPU fluids on OpenGL: the records and shapes come from the shared fluid plan; this file owns
// the state, grid and shapes buffers, runs fluid_sph.comp's passes over each fluid's substeps
// and hands the statistics read back a few frames later to the fluid code.
#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Steps the GPU fluids with compute passes and later brings their statistics back to the emitters.
// SimulateFluids plans the frame, uploads the records into a slot of the readback ring or, when no
// slot is free, into a spare buffer, runs the dispatches and submits the slot. ReadFluidStats
// polls the ring, and ApplyFluidStats matches each finished slot to the entity and body lists
// stored for it at submission. The enum values index fluid_buffers, and the first two also index
// fluid_buffer_bytes.
enum FluidBuffer { kState = 0, kGrid = 1, kSpareRecords = 2, kShapes = 3 };

// Passes hand their results on through storage buffers, and without a barrier a dispatch may not
// see the writes of the one before.
void StorageBarrier() { glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT); }

// Makes the buffer hold at least `need` bytes: grown to max(64 KiB, 1.5 x the need).
void Reserve(uint32_t& buffer, uint64_t& bytes, uint64_t need) {
    // A buffer never shrinks, and growing it drops its contents, since the new storage is
    // allocated without data. A need of 100000 bytes allocates 150000; a need of 10000 allocates
    // 65536.
    if (buffer && bytes >= need) return;
    if (!buffer) glGenBuffers(1, &buffer);
    bytes = std::max<uint64_t>(65536, need + need / 2);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(bytes), nullptr, GL_DYNAMIC_COPY);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

void Dispatch(Shader& program, int pass, uint32_t invocations, int stats = 0) {
    program.SetInt("uPass", pass);
    program.SetInt("uStats", stats);
    // Rounds up to whole groups of 64: 64 invocations give one group, 65 give two, and 0 still
    // gives one.
    glDispatchCompute(std::max(1u, (invocations + 63u) / 64u), 1, 1);
    StorageBarrier();
}

} // namespace

void Renderer::SimulateFluids(Scene& scene, const std::vector<ParticleFluidJob>& fluids) {
    if (fluids.empty() || !fluid_sim.program) return;
    GLint64 most = 0;
    glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &most);
    FluidFrame& ff = fluid_frame;
    // If the driver reports no limit, 1 << 27 bytes (128 MiB) is assumed. The callback logs once
    // per entity id and remembers it in fluid_warned, so a fluid that stays too large does not
    // fill the log each frame.
    PlanFluids(fluids, scene.environment.gravity, most > 0 ? uint64_t(most) : (1ull << 27), ff, [&](entt::entity e) {
        const uint32_t id = entt::to_integral(e);
        if (std::find(fluid_warned.begin(), fluid_warned.end(), id) != fluid_warned.end()) return;
        fluid_warned.push_back(id);
        Log(LogLevel::Warn, "Fluids: entity %u's fluid needs more storage than the GPU allows; it is left out", id);
    });
    if (ff.dispatches.empty()) return;

    const uint64_t recordBytes = ff.records.size() * sizeof(GpuFluid);
    // A negative slot means no readback this frame: the fluids still step, from the spare buffer,
    // but no statistics are requested.
    const int slot = fluid_ring.Acquire(recordBytes);
    GLuint records = 0;
    if (slot >= 0) {
        // The lists are copied per slot because fluid_frame is planned again before the results
        // arrive.
        fluid_entities[slot] = ff.entities;
        fluid_bodies[slot] = ff.bodies;
        records = fluid_ring.ScratchBuffer();
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, records);
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(recordBytes), ff.records.data());
    } else {
        if (!fluid_buffers[kSpareRecords]) glGenBuffers(1, &fluid_buffers[kSpareRecords]);
        records = fluid_buffers[kSpareRecords];
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, records);
        glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(recordBytes), ff.records.data(), GL_STREAM_DRAW);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    // Sizes are converted to bytes: 16 for each vec4 of state, 4 for each grid word.
    Reserve(fluid_buffers[kState], fluid_buffer_bytes[kState], ff.state_vec4 * 16u);
    Reserve(fluid_buffers[kGrid], fluid_buffer_bytes[kGrid], ff.grid_words * 4u);
    if (!fluid_buffers[kShapes]) glGenBuffers(1, &fluid_buffers[kShapes]);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, fluid_buffers[kShapes]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(ff.shapes.size() * sizeof(glm::vec4)), ff.shapes.data(),
                 GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

    // Bindings 8, 9, 10 and 16 belong to the frame's own programs (the environment data, the
    // previous instance matrices and joints): they get their buffers back after the passes.
    constexpr GLuint kBindings[4] = {8, 9, 10, 16};
    GLint kept[4] = {};
    // Binding 12 is not among the saved ones, so it stays on particle_buffers[0] after the method
    // returns.
    for (int i = 0; i < 4; ++i) glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, kBindings[i], &kept[i]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, fluid_buffers[kState]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, records);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, fluid_buffers[kGrid]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, particle_buffers[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 16, fluid_buffers[kShapes]);
    fluid_sim.Use();
    for (const FluidDispatch& d : ff.dispatches) {
        fluid_sim.SetInt("uFluid", int32_t(d.record));
        Dispatch(fluid_sim, 0, d.slots);
        Dispatch(fluid_sim, 1, d.table + 1u);
        Dispatch(fluid_sim, 2, d.slots);
        // Pass 3 is always a single group of 64 and receives table / 1024 through the uStats
        // uniform: a table of 65536 sends 64.
        Dispatch(fluid_sim, 3, 64u, int32_t(d.table / 1024u));
        Dispatch(fluid_sim, 4, d.slots);
        // Passes 5 to 7 repeat as a unit; with zero iterations pass 4 leads straight to pass 8.
        for (int32_t i = 0; i < d.iterations; ++i) {
            Dispatch(fluid_sim, 5, d.slots);
            Dispatch(fluid_sim, 6, d.slots);
            Dispatch(fluid_sim, 7, d.slots);
        }
        // Statistics are asked for only on a dispatch marked last, and only if the records sit in
        // a ring slot that will be read back.
        Dispatch(fluid_sim, 8, d.slots, d.last && slot >= 0 ? 1 : 0);
    }
    // Submitted after the last dispatch, so the slot's records already hold what the passes wrote.
    if (slot >= 0) fluid_ring.Submit(slot);
    for (int i = 0; i < 4; ++i) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBindings[i], GLuint(kept[i]));
    particle_sim.Use();
}

void Renderer::ReadFluidStats(Scene& scene) {
    fluid_ring.Poll([&](int slot, const void* data) { ApplyFluidStats(scene, slot, data); });
}

void Renderer::ApplyFluidStats(Scene& scene, int slot, const void* data) {
    const std::vector<entt::entity>& entities = fluid_entities[slot];
    const std::vector<std::vector<uint32_t>>& bodies = fluid_bodies[slot];
    GpuFluid record;
    for (size_t i = 0; i < entities.size(); ++i) {
        // An entity may have been destroyed, or have lost its emitter, since the slot was
        // submitted. Validity is tested first because try_get requires a valid entity.
        if (!scene.registry.valid(entities[i])) continue;
        ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(entities[i]);
        if (!emitter) continue;
        // Record i belongs to entities[i], so a skipped entity must not shift the offset: it is
        // computed from i, not from a running pointer.
        std::memcpy(&record, static_cast<const char*>(data) + i * sizeof(GpuFluid), sizeof(GpuFluid));
        // The kx:: is needed because the member function of the same name hides the free one. An
        // entity without a body list gets an empty one.
        kx::ReadFluidStats(record, *emitter, i < bodies.size() ? bodies[i] : std::vector<uint32_t>{});
    }
}

} // namespace kx
