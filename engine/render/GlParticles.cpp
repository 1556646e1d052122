// GPU particles on OpenGL: the rings and records come from the shared planner; this file owns
// the buffers, runs the simulation, key and sort programs and draws the sprites and ribbons.
#include <algorithm>
#include <cstring>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Larger work is cut into pieces of this size by SortDispatch and by the row loop in
// SimulateParticles.
constexpr GLuint kMostGroups = 65535;   // the least every driver allows along each axis

// Gives the buffer fresh storage on each call, so earlier contents and size never matter. Empty
// data still gets 16 bytes, because a buffer without storage could not back a shader's storage
// block; those bytes are undefined.
void Upload(GLuint buffer, const void* data, size_t bytes) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(std::max<size_t>(bytes, 16)), nullptr, GL_STREAM_DRAW);
    if (bytes) glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(bytes), data);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

// Makes shader writes to storage buffers visible to the shader accesses that follow. It covers
// storage blocks only, not copies or read-backs.
void StorageBarrier() { glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT); }

// One particle_sort.comp dispatch over `groups` blocks, in pieces of at most kMostGroups.
void SortDispatch(Shader& sort, int mode, uint32_t k, uint32_t j, uint32_t groups) {
    sort.SetInt("uMode", mode);
    sort.SetUint("uK", k);
    sort.SetUint("uJ", j);
    // Group numbers start from 0 again in each dispatch, so uGroupBase carries the offset: 70000
    // groups run as 65535 from base 0 and 4465 from base 65535. Zero groups dispatch nothing.
    for (uint32_t base = 0; base < groups; base += kMostGroups) {
        sort.SetUint("uGroupBase", base);
        glDispatchCompute(std::min(kMostGroups, groups - base), 1, 1);
    }
    // One barrier after the last piece is enough: the next sort step reads what this whole step
    // wrote.
    StorageBarrier();
}

// A negative `lit` leaves the choice to the blending: additive emitters are unlit and the others
// lit. Zero forces lighting off, a positive value forces it on.
int32_t LitMode(const ParticleEmitter& e) { return e.lit < 0 ? (e.additive ? 0 : 1) : (e.lit > 0 ? 1 : 0); }

} // namespace

// The particle buffer at its new capacity, the old one's particles copied into its start.
static void GrowParticleBuffer(GLuint& buffer, uint32_t old, uint32_t fresh) {
    // A particle takes 48 bytes, and sizes are worked out in 64 bits because 100 million particles
    // already pass 32. Slots beyond the copied ones hold undefined data. The buffer gets a new
    // name, so whoever bound the old one must bind again.
    GLuint grown = 0;
    glGenBuffers(1, &grown);
    glBindBuffer(GL_COPY_WRITE_BUFFER, grown);
    glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(uint64_t(fresh) * 48u), nullptr, GL_DYNAMIC_DRAW);
    // The first growth has no earlier buffer, hence nothing to copy.
    if (old > 0 && buffer) {
        glBindBuffer(GL_COPY_READ_BUFFER, buffer);
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, GLsizeiptr(uint64_t(old) * 48u));
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
    }
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    if (buffer) glDeleteBuffers(1, &buffer);
    buffer = grown;
}

// The callback may replace particle_buffers[0], so its name must be read again after this call.
uint32_t Renderer::AllocParticleSlots(uint32_t count) {
    return particle_planner.slots.Alloc(
        count, [this](uint32_t old, uint32_t fresh) { GrowParticleBuffer(particle_buffers[0], old, fresh); });
}

// Counts arrive frames after they were written. Each ring slot is paired with the entity list
// SimulateParticles stored for it, one 32-bit count per entity in record order, which is how a
// count finds its emitter even if the records have changed since.
void Renderer::ReadParticleCounts(Scene& scene) {
    particle_ring.Poll([&](int slot, const void* data) {
        const std::vector<entt::entity>& entities = particle_count_entities[slot];
        std::vector<uint32_t> counts(entities.size());
        if (!counts.empty()) std::memcpy(counts.data(), data, counts.size() * sizeof(uint32_t));
        ParticlePlanner::ApplyLiveCounts(scene, entities, counts.data(), counts.size());
    });
}

// Plans the frame on the CPU, then simulates, runs the fluids, refreshes the colour ramp and
// sorts. The order matters: Plan may replace the particle buffer, so binding comes after it, and
// the sort keys need the simulated particles.
void Renderer::SimulateParticles(Scene& scene, const glm::vec3& camera) {
    ReadParticleCounts(scene);
    ReadFluidStats(scene);
    // Installed once; the planner's call both stores the step in the emitter and returns it.
    if (!particle_planner.fluid_due_time)
        particle_planner.fluid_due_time = [](ParticleEmitter& e) { return e.fluid_step = FluidStepTime(e); };
    ++particle_frames;
    ParticleFrame& pf = particle_frame;
    const auto ribbonsDrawn = [this] { return ribbons_available && ribbons.program != 0; };
    particle_planner.Plan(scene, camera, particle_frames, ribbonsDrawn, pf,
                          [this](uint32_t old, uint32_t fresh) { GrowParticleBuffer(particle_buffers[0], old, fresh); });
    // The 64-bit live count is capped at the largest int32 before it is narrowed.
    frame.stats.particles += int32_t(std::min<int64_t>(pf.live_particles, 0x7FFFFFFF));
    // Done before the return below, so ribbon points reach the GPU even in a frame with no records
    // to simulate.
    if (!pf.ribbon_points.empty()) {
        if (!ribbon_buffer) glGenBuffers(1, &ribbon_buffer);
        Upload(ribbon_buffer, pf.ribbon_points.data(), pf.ribbon_points.size() * sizeof(glm::vec4));
    }
    if (pf.records.empty()) return;

    Upload(particle_buffers[1], pf.records.data(), pf.records.size() * sizeof(ParticleRecord));
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, particle_buffers[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 13, particle_buffers[1]);
    int slot = -1;
    // Live counts are optional. They need 4 bytes a record, 65536 bytes at the limit of 16384;
    // above that, or when Acquire gives a negative slot, the frame simulates without reporting
    // them.
    if (pf.records.size() <= 16384) {
        slot = particle_ring.Acquire(uint64_t(pf.records.size()) * 4u);
        if (slot >= 0) particle_count_entities[slot] = pf.record_entities;
    }
    // Without a slot the spare buffer keeps binding 14 filled, and uCount below tells the program
    // not to count.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 14, slot >= 0 ? particle_ring.ScratchBuffer() : spare_ssbo);

    // Pass 0: the emitters of their own; then one pass a depth of the burst chains.
    particle_sim.Use();
    particle_sim.SetInt("uCount", slot >= 0 ? 1 : 0);
    // The group count is rounded up to cover the largest ring, 64 particles a group: a capacity of
    // 100 gives 163 / 64 = 2 groups. Each record is one row of groups in Y.
    const GLuint groupsX = (pf.largest_capacity + 63u) / 64u;
    for (int pass = 0; pass <= ParticlePlanner::kMostChainDepth; ++pass) {
        // The records of a pass run from its own entry in depth_rows up to the next one, so the
        // table needs one entry more than there are passes.
        const uint32_t begin = pf.depth_rows[size_t(pass)], end = pf.depth_rows[size_t(pass) + 1];
        if (end <= begin && pass > 0) continue;
        particle_sim.SetInt("uPass", pass);
        for (uint32_t row = begin; row < end; row += kMostGroups) {
            particle_sim.SetInt("uRowBase", int32_t(row));
            glDispatchCompute(groupsX, std::min(kMostGroups, end - row), 1);
        }
        // Each depth must finish its writes before the next, whose bursts come from the particles
        // of the depth above.
        StorageBarrier();
    }
    // Placed before the sort keys, so whatever this changes in the particles is seen by them.
    SimulateFluids(scene, pf.fluids);

    if (!pf.curves.empty()) {
        // A curve is a row of 16 RGBA texels, so 48 entries make 3 rows.
        const int32_t rows = int32_t(pf.curves.size() / 16);
        if (!particle_ramp) {
            glGenTextures(1, &particle_ramp);
            glBindTexture(GL_TEXTURE_2D, particle_ramp);
            // The texture has no mipmaps, and the default minifying filter would leave it
            // incomplete. Clamping stops linear filtering from mixing the two ends of a curve.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        glBindTexture(GL_TEXTURE_2D, particle_ramp);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // Storage is made anew only when the number of rows changes; otherwise the texels are
        // overwritten in place.
        if (rows != particle_ramp_rows)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, 16, rows, 0, GL_RGBA, GL_FLOAT, pf.curves.data());
        else
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, rows, GL_RGBA, GL_FLOAT, pf.curves.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        particle_ramp_rows = rows;
    }
    // Submitted only after the passes that write the counts, and before the return below, so a
    // frame without sort jobs still hands its slot back.
    if (slot >= 0) particle_ring.Submit(slot);

    if (pf.sort_jobs.empty()) return;
    const uint64_t orderBytes = uint64_t(pf.order_entries) * 8u;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, particle_buffers[3]);
    // The order buffer only grows; a smaller frame uses its start.
    if (particle_order_bytes < orderBytes) {
        glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(orderBytes), nullptr, GL_DYNAMIC_DRAW);
        particle_order_bytes = orderBytes;
    }
    // Reused storage still holds the last frame's order. Filling it with the largest 32-bit value
    // means that places the key program leaves alone carry no stale entry.
    const uint32_t ones = 0xFFFFFFFFu;
    glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, 0, GLsizeiptr(orderBytes), GL_RED_INTEGER,
                         GL_UNSIGNED_INT, &ones);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    Upload(particle_buffers[2], pf.sort_jobs.data(), pf.sort_jobs.size() * sizeof(glm::uvec4));
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, particle_buffers[2]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, particle_buffers[3]);
    StorageBarrier();
    particle_keys.Use();
    particle_keys.SetVec3("uCameraPos", camera);
    // One row of groups for each sort job, wide enough for the largest sorted ring.
    glDispatchCompute((pf.largest_sorted_capacity + 63u) / 64u, GLuint(pf.sort_jobs.size()), 1);
    StorageBarrier();
    SortParticleOrder(pf.order_entries);
}

// A bitonic sort in blocks of 1024 entries: mode 0 sorts the blocks, then runs of doubling length
// k are merged. For 4096 entries that is 4 blocks and 6 steps: mode 0, then (2048, 1024) and mode
// 2, then (4096, 2048), (4096, 1024) and mode 2. The last merge spans the whole order only if
// `entries` is a power of two.
void Renderer::SortParticleOrder(uint32_t entries) {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, particle_buffers[3]);
    particle_sort.Use();
    const uint32_t blocks = entries / 1024u;
    SortDispatch(particle_sort, 0, 0, 0, blocks);
    // Doubling past 2^31 wraps k to 0, which would pass the first test forever; the second ends
    // the loop.
    for (uint32_t k = 2048; k <= entries && k != 0; k <<= 1) {
        // Distances below 1024 stay inside one block, so the single mode 2 step finishes them
        // together.
        for (uint32_t j = k / 2; j >= 1024; j >>= 1) SortDispatch(particle_sort, 1, k, j, blocks);
        SortDispatch(particle_sort, 2, k, 0, blocks);
    }
}

namespace {

// What every particle program of the pass is told of the view, once a program.
struct ParticleViewUniforms {
    // The references point at the arguments of DrawParticles, so this struct must not outlive that
    // call.
    const Camera& camera;
    const glm::mat4& view_proj;
    glm::vec3 right, up;
    glm::vec2 screen;
    bool has_sun;
    const glm::vec3& sun_dir;
    const glm::vec3& sun_color;
    const Renderer::ParticlePassView& pass;
};

// Uniforms belong to a program, so billboards and ribbons each need this call. It leaves the
// program in use, which the per-emitter uniforms and draws rely on.
void SetParticleFrameUniforms(Shader& s, const ParticleViewUniforms& v, const LightClusters& clusters) {
    s.Use();
    s.SetMat4("uViewProj", v.view_proj);
    s.SetVec3("uCamRight", v.right);
    s.SetVec3("uCamUp", v.up);
    s.SetVec2("uScreenSize", v.screen.x, v.screen.y);
    s.SetFloat("uNear", v.camera.near_plane);
    s.SetFloat("uFar", v.camera.far_plane);
    s.SetInt("uOrtho", v.camera.orthographic ? 1 : 0);
    s.SetVec3("uCameraPos", v.camera.position);
    s.SetVec3("uCameraForward", v.pass.forward);
    // Nine RGB coefficients; without them the program keeps the values it had.
    if (v.pass.sky_sh) glUniform3fv(s.Location("uSH[0]"), 9, glm::value_ptr(v.pass.sky_sh[0]));
    s.SetFloat("uIBL", v.pass.ibl);
    s.SetInt("uHasSun", v.has_sun ? 1 : 0);
    s.SetVec3("uSunDir", v.sun_dir);
    s.SetVec3("uSunColor", v.sun_color);
    s.SetInt("uAllLamps", v.pass.all_lamps);
    SetClusterUniforms(s, clusters);
    if (v.pass.probe_grid) v.pass.probe_grid(s);
}

// An emitter's blending, picture and lighting.
void SetEmitterUniforms(Shader& s, const ParticleEmitter& e) {
    // Sets attachment 0 alone, since attachment 3 may have a blend function of its own for the
    // whole pass. Additive emitters keep all of the colour behind them.
    glBlendFunci(0, GL_SRC_ALPHA, e.additive ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
    const bool picture = e.texture && e.texture->gl_name;
    s.SetInt("uHasTexture", picture ? 1 : 0);
    // Binds to the active texture unit, which has to be unit 0, as BindParticleState leaves it.
    glBindTexture(GL_TEXTURE_2D, picture ? e.texture->gl_name : 0);
    s.SetInt("uLit", LitMode(e));
}

// The pass's buffers, the scene depth and colour ramp, blending without depth writes, and (with
// motion) attachment 3, where particles only fade the motion behind them.
void BindParticleState(Renderer& r, const Renderer::ParticlePassView& pass) {
    BindLightClusters(r.clusters);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, r.particle_buffers[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, r.particle_buffers[3]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, pass.scene_depth);
    glActiveTexture(GL_TEXTURE2);
    // Before any curves exist the black texture stands in, so the unit does not keep a texture
    // from an earlier pass.
    glBindTexture(GL_TEXTURE_2D, r.particle_ramp ? r.particle_ramp : (r.black ? r.black->gl_name : 0));
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_BLEND);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    // Core OpenGL refuses draws without a vertex array, even when the particle data comes from
    // storage buffers.
    glBindVertexArray(r.fullscreen_vao);
    if (pass.motion) {
        static const GLenum kTargets[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT3};
        glDrawBuffers(4, kTargets);
        // Red and green stay untouched. Blue and alpha are multiplied by one minus the shader's
        // output and nothing is added: an output of 0.25 leaves 75 percent.
        glColorMaski(3, GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE);
        glBlendFuncSeparatei(3, GL_ZERO, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA);
    }
}

// The billboards of every emitter but the ribbons (and fluids drawn as surfaces); true when a
// ribbon has two points or more to draw.
bool DrawBillboards(Renderer& r, const Renderer::ParticlePassView& pass, bool softOn) {
    Shader& particles = r.particles;
    bool anyRibbon = false;
    for (const ParticleDraw& d : r.particle_frame.draws) {
        if (d.ribbon) {
            // A single point spans no quad, so it does not call for the ribbon pass.
            anyRibbon = anyRibbon || d.count > 1;
            continue;
        }
        const ParticleEmitter& e = *d.emitter;
        // When the pass does not draw fluid surfaces, these emitters fall through and appear as
        // billboards.
        if (e.fluid && e.fluid_surface && pass.fluid_surfaces) continue;
        SetEmitterUniforms(particles, e);
        particles.SetUint("uFirst", d.first);
        particles.SetInt("uSorted", d.sorted ? 1 : 0);
        particles.SetVec4("uColorStart", e.color_start * e.tint);
        particles.SetVec4("uColorEnd", e.color_end * e.tint);
        particles.SetInt("uCurveRow", d.curve_row);
        particles.SetInt("uCurveRows", std::max(1, r.particle_ramp_rows));
        // Columns and rows left at zero count as one, a picture of a single frame.
        particles.SetVec3("uFlipbook", glm::vec3(float(std::max(1, e.flip_cols)), float(std::max(1, e.flip_rows)), e.flip_fps));
        particles.SetFloat("uStretch", e.stretch);
        particles.SetVec2("uSize", e.scale * e.size_start, e.scale * e.size_end);
        particles.SetFloat("uBrightness", e.brightness);
        // A splash takes precedence when both flags are set, and it also turns soft fading off.
        const int32_t shelter = e.weather_splash ? 2 : e.weather_shelter ? 1 : 0;
        particles.SetInt("uShelter", shelter);
        particles.SetInt("uSoft", softOn && shelter != 2 ? 1 : 0);
        // Four corners per instance and one instance per particle slot; uFirst tells the shader
        // where this emitter's range starts.
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(d.count));
        ++r.frame.stats.draws;
    }
    return anyRibbon;
}

// The ribbons, each a strip of quads along its points, from the ribbon buffer.
void DrawRibbons(Renderer& r, const ParticleViewUniforms& v, bool softOn) {
    // Binding 12 is pointed at the ribbon points for these draws and given back to the particles
    // at the end.
    Shader& ribbons = r.ribbons;
    SetParticleFrameUniforms(ribbons, v, r.clusters);
    ribbons.SetVec3("uFlipbook", glm::vec3(1.0f, 1.0f, 0.0f));
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, r.ribbon_buffer);
    for (const ParticleDraw& d : r.particle_frame.draws) {
        if (!d.ribbon || d.count < 2) continue;
        const ParticleEmitter& e = *d.emitter;
        SetEmitterUniforms(ribbons, e);
        ribbons.SetUint("uFirst", d.first);
        ribbons.SetInt("uCount", int32_t(d.count));
        ribbons.SetFloat("uScroll", e.ribbon_scroll_time * e.ribbon_uv_scroll);
        ribbons.SetInt("uFlat", e.ribbon_flat ? 1 : 0);
        ribbons.SetInt("uSoft", softOn && !e.ribbon_flat ? 1 : 0);
        // Two triangles between each pair of neighbours: 5 points make 4 quads, 24 vertices.
        glDrawArrays(GL_TRIANGLES, 0, GLsizei((d.count - 1) * 6));
        ++r.frame.stats.draws;
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, r.particle_buffers[0]);
}

// The state the pass changed, back as the frame expects it.
void RestoreAfterParticles(bool motion) {
    static const GLenum kFirst[1] = {GL_COLOR_ATTACHMENT0};
    if (motion) {
        glColorMaski(3, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDrawBuffers(1, kFirst);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Without an index this sets every attachment, so it also removes the fade function of
    // attachment 3.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindVertexArray(0);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
}

} // namespace

// Simulation comes first because it fills particle_frame and may replace the buffers that are
// bound afterwards.
void Renderer::DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& view_proj, bool has_sun,
                             const glm::vec3& sun_dir, const glm::vec3& sun_color, const ParticlePassView& view) {
    SimulateParticles(scene, camera.position);
    // The simulation has already advanced, and no pass state has been changed, so there is nothing
    // to restore.
    if (particle_frame.draws.empty()) return;
    const glm::vec3 right = camera.Right(), up = glm::cross(right, view.forward);
    const ParticleViewUniforms uniforms{camera, view_proj, right, up,
                                        glm::vec2(float(view.render_size.x), float(view.render_size.y)),
                                        has_sun, sun_dir, sun_color, view};
    // Billboards are drawn with this program still in use; the ribbon program replaces it only
    // after them.
    SetParticleFrameUniforms(particles, uniforms, clusters);
    BindParticleState(*this, view);
    // Soft fading compares against the scene depth, so it needs that texture.
    const bool softOn = view.soft && view.scene_depth != 0;
    const bool anyRibbon = DrawBillboards(*this, view, softOn);
    if (anyRibbon && ribbon_buffer) DrawRibbons(*this, uniforms, softOn);
    RestoreAfterParticles(view.motion);
}

} // namespace kx
