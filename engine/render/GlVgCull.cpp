/*
 * Runs the compute pass that turns virtual geometry jobs into indexed indirect draw commands.
 * CullVirtualGeometry gathers the renderer's settings and buffers, and CullVirtualGeometryJobs
 * does the work: it takes in counts from an earlier frame, uploads the jobs, makes room for their
 * commands, and dispatches those that fit. Jobs from whole_from_job on get no commands here and
 * must be drawn by other means. The buffers and their capacity live on between calls in
 * VgCullBuffers, so the same object has to be passed each frame.
 */
#include "render/GlVgCull.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <glm/glm.hpp>

#include "render_data/GlLoader.h"
#include "render/GpuTimers.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "scene/Camera.h"

namespace kx {

namespace {

constexpr uint64_t kCommandBytes = 20;       // five uint32: a standard indexed indirect draw
// OpenGL guarantees at least 65535 work groups along each dimension, and the jobs are spread along
// the second one, a row for each.
constexpr uint32_t kMaxJobsPerDispatch = 65535;

// Grows (never shrinks) a storage buffer to at least `bytes` and fills it with `data`.
void Upload(uint32_t& buffer, const void* data, uint64_t bytes) {
    if (!buffer) glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    // Each call gives the buffer new storage, so draws still reading the previous contents are not
    // disturbed. The 16 byte minimum leaves something to bind when there is no data.
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<uint64_t>(bytes, 16)), nullptr,
                 GL_DYNAMIC_DRAW);
    if (bytes) glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

// The six planes of a view-projection (left, right, bottom, top, near, far), normalised by their
// normal's length (at least 1e-12).
void Planes(const glm::mat4& m, glm::vec4* out) {
    // glm stores columns first, so r0 to r3 gather the matrix rows. A point is inside when -w <= x
    // <= w, which gives the planes r3 + r0 and r3 - r0, and likewise for y and z. The identity
    // matrix yields (1, 0, 0, 1) for the left plane, which is x >= -1.
    const glm::vec4 r0(m[0][0], m[1][0], m[2][0], m[3][0]);
    const glm::vec4 r1(m[0][1], m[1][1], m[2][1], m[3][1]);
    const glm::vec4 r2(m[0][2], m[1][2], m[2][2], m[3][2]);
    const glm::vec4 r3(m[0][3], m[1][3], m[2][3], m[3][3]);
    const glm::vec4 p[6] = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
    for (int i = 0; i < 6; ++i) out[i] = p[i] / std::max(1e-12f, glm::length(glm::vec3(p[i])));
}

} // namespace

// The result is a whole number of commands: a block limit of 134217728 bytes gives 6710886 slots,
// or 134217720 bytes. It is 0 when the driver reports no limit, and then no job finds room for its
// commands.
uint64_t VgCommandLimitBytes() {
    GLint64 block = 0;
    glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &block);
    // Command slots are 32-bit in the shader: never more than 2^32 - 1 of them.
    const uint64_t slots = block > 0 ? static_cast<uint64_t>(block) / kCommandBytes : 0;
    return std::min<uint64_t>(slots, 0xFFFFFFFFull) * kCommandBytes;
}

void CullVirtualGeometryJobs(VirtualGeometryJobs& vg, const Camera& camera, const VgCullInputs& in, Shader& program,
                             ReadbackRing& ring, VgCullBuffers& buffers, uint64_t limitBytes,
                             int32_t& statClusters, int32_t& statTriangles) {
    // The newest finished count of the camera set's drawn clusters and triangles.
    ring.Poll([&](int, const void* data) {
        uint32_t counts[2];
        std::memcpy(counts, data, sizeof counts);
        // Counts are capped before the cast, so a value above INT32_MAX can't turn into a negative
        // statistic.
        statClusters = static_cast<int32_t>(std::min<uint32_t>(counts[0], INT32_MAX));
        statTriangles = static_cast<int32_t>(std::min<uint32_t>(counts[1], INT32_MAX));
    });
    buffers.dispatches = 0;
    const uint64_t jobCount = vg.jobs.size() / 2;
    // Equal to the job count means that no job is drawn whole; this is set before the early return
    // so that an old value never lingers.
    buffers.whole_from_job = jobCount;
    if (jobCount == 0) {
        statClusters = statTriangles = 0;
        return;
    }

    // The missing buffer is tested as well as the flag, because after ReleaseVgCullBuffers the
    // clusters must go up again even though none were added.
    if (vg.clusters_dirty || !buffers.clusters) {
        Upload(buffers.clusters, vg.clusters.data(), uint64_t(vg.clusters.size()) * sizeof(VgCluster));
        vg.clusters_dirty = false;
    }
    Upload(buffers.jobs, vg.jobs.data(), uint64_t(vg.jobs.size()) * sizeof(glm::uvec4));
    // One counter for each group and set, indexed by run number, starts again from zero so that
    // last frame's counts don't carry over.
    const std::vector<uint32_t> zeros(vg.groups.size() * kVgSets, 0u);
    Upload(buffers.run_counts, zeros.data(), uint64_t(zeros.size()) * sizeof(uint32_t));

    // Commands are sized in 64 bits; the buffer grows with half again as much room, up to the
    // limit. Jobs whose commands would pass it are left to be drawn whole.
    const uint64_t limitCommands = limitBytes / kCommandBytes;
    const uint64_t needed = static_cast<uint64_t>(std::max<int32_t>(vg.total_commands, 0));
    if (buffers.command_capacity < std::min(needed, limitCommands) * kCommandBytes) {
        // Thirty bytes a command is one and a half times its 20 bytes: 1000 commands allocate
        // 30000 bytes, and the buffer then stays as it is until more than 1500 are needed.
        const uint64_t grown = std::min(needed * 30, limitCommands * kCommandBytes);
        if (!buffers.commands) glGenBuffers(1, &buffers.commands);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers.commands);
        glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<uint64_t>(grown, 16)), nullptr,
                     GL_DYNAMIC_DRAW);
        buffers.command_capacity = grown;
    }
    const uint64_t capacityCommands = buffers.command_capacity / kCommandBytes;
    for (uint64_t j = 0; j < jobCount; ++j) {
        // A job's commands lie within its run's range (its own slice without compaction, the
        // run's next free slots with it): a run that ends past the buffer is drawn whole.
        const uint32_t run = vg.jobs[j * 2 + 1].w;
        const VgGroup& g = vg.groups[run / kVgSets];
        const uint64_t end = uint64_t(uint32_t(g.first_command[run % kVgSets])) +
                             uint64_t(uint32_t(g.command_count[run % kVgSets]));
        // With room for 1000 commands, a run from 900 with 200 commands ends at 1100, so its first
        // job already stops the search. Jobs of a run are adjacent and share this end, so a run is
        // never split, and later runs end no earlier.
        if (end > capacityCommands) {
            buffers.whole_from_job = j;
            break;
        }
    }
    const uint64_t culled = buffers.whole_from_job;
    if (culled == 0) return;

    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, in.model_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, buffers.clusters);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, buffers.jobs);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, buffers.commands);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, buffers.run_counts);
    const int slot = ring.Acquire(8);
    // When the ring has no free slot, a small spare buffer takes binding 10, so the binding stays
    // valid while uCount turns the counting off for this frame.
    if (slot < 0 && !buffers.spare_counter) {
        glGenBuffers(1, &buffers.spare_counter);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers.spare_counter);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 16, nullptr, GL_DYNAMIC_DRAW);
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, slot >= 0 ? ring.ScratchBuffer() : buffers.spare_counter);

    program.Use();
    glm::vec4 planes[30];
    Planes(in.view_proj, planes);
    for (int c = 0; c < 4; ++c) Planes(in.cascades[c], planes + 6 * (c + 1));
    for (int c = 24; c < 30; ++c) planes[c] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);   // the lamps: never tested
    glUniform4fv(program.Location("uPlanes[0]"), 30, &planes[0].x);
    program.SetVec3("uCamera", camera.position);
    program.SetVec3("uViewDir", camera.Forward());
    const float height = static_cast<float>(std::max(in.render_height, 1));
    const float tanHalf = std::tan(glm::radians(camera.VerticalFov()) * 0.5f);
    // This is pixels per world unit, at distance one for a perspective camera. With 1080 rows, a
    // 90 degree field of view gives 540, and an orthographic height of 10 gives 108.
    program.SetFloat("uProjScale", camera.orthographic ? height / std::max(1e-6f, camera.ortho_height)
                                                       : height / std::max(1e-6f, 2.0f * tanHalf));
    program.SetInt("uOrtho", camera.orthographic ? 1 : 0);
    program.SetFloat("uNear", camera.near_plane);
    program.SetFloat("uThreshold", std::max(0.05f, in.error_pixels));
    program.SetInt("uCompact", in.compact ? 1 : 0);
    program.SetInt("uCount", slot >= 0 ? 1 : 0);
    program.SetUint("uCommandLimit", static_cast<uint32_t>(capacityCommands));
    // One work group covers 64 clusters, rounded up: 64 clusters need one group and 65 need two.
    // Every row gets the width of the largest job.
    const uint32_t groupsX = static_cast<uint32_t>((std::max(vg.largest_job, 1) + 63) / 64);
    // For example, 70000 jobs take two dispatches, 65535 rows at offset 0 and 4465 rows at offset
    // 65535.
    for (uint64_t start = 0; start < culled; start += kMaxJobsPerDispatch) {
        const uint64_t rows = std::min<uint64_t>(kMaxJobsPerDispatch, culled - start);
        program.SetUint("uJobOffset", static_cast<uint32_t>(start));
        glDispatchCompute(groupsX, static_cast<GLuint>(rows), 1);
        ++buffers.dispatches;
    }
    // Without the barrier, the indirect draws and later shader reads could see the buffers as they
    // were before the culling wrote them.
    glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    if (slot >= 0) ring.Submit(slot);
}

void Renderer::CullVirtualGeometry(const Camera& camera, const glm::mat4& view_proj, int32_t renderHeight,
                                   const glm::mat4 cascades[4]) {
    VgCullInputs in;
    in.view_proj = view_proj;
    for (int c = 0; c < 4; ++c) in.cascades[c] = cascades[c];
    in.render_height = renderHeight;
    in.error_pixels = vg_error;
    in.compact = GlFeatures.indirect_count;
    in.model_buffer = model_matrix_buffer;
    static const uint64_t driverLimit = VgCommandLimitBytes();
    // A setting of 0 means the driver's limit, and a larger setting is still held to it. The
    // driver is asked only once, at the first call.
    const uint64_t limit = vg_command_limit ? std::min(vg_command_limit, driverLimit) : driverLimit;
    CullVirtualGeometryJobs(frame.vg, camera, in, vg_cull, vg_stats_ring, vg_buffers, limit, frame.stats.vg_clusters,
                            frame.stats.vg_triangles);
}

void ReleaseVgCullBuffers(VgCullBuffers& buffers) {
    uint32_t names[5] = {buffers.clusters, buffers.jobs, buffers.commands, buffers.run_counts, buffers.spare_counter};
    // OpenGL ignores the name 0, so buffers that were never created need no test. Resetting the
    // struct also clears the capacity, which makes the next cull allocate its command buffer
    // again.
    glDeleteBuffers(5, names);
    buffers = VgCullBuffers{};
}

} // namespace kx
