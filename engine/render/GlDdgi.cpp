/*
 * Runs probe-based global illumination in compute passes. Update plans the frame, rebuilds the
 * textures and work buffer when the plan asks for it, then clears new probes, traces rays,
 * relocates probes, updates the irradiance and distance atlases and counts. The passes share one
 * work buffer, one offsets texture and a counts buffer, which must be chosen before
 * SetPassUniforms binds it. TraceFloor and UpdateFloor repeat parts of the latest Update with
 * reduced shaders, so they belong after it in the same frame. BindForShading gives the results to
 * drawing programs.
 */
#include "render/GlDdgi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"

namespace kx {

namespace {

// Must stay a power of two, because SetPassUniforms sends this number less one as a bit mask.
constexpr int32_t kCacheEntries = 262144;
// Two vec4s an entry: 524,288 of them, or 8 MiB at 16 bytes each.
constexpr int64_t kCacheVec4s = 2 * kCacheEntries;
// Has to stay a multiple of 4, since the spare buffer is cleared as 32-bit integers.
constexpr uint64_t kCountsBytes = 24;

// The counting pass's most groups: every invocation counts probes a dispatch apart, and on a
// CPU driver each group costs its barriers' set-up, so a few dozen groups count them all.
constexpr GLuint kCountGroups = 32;

// Rounds up to groups of 64: 64 items need one group, 65 need two, and zero or fewer need none.
GLuint Groups(int32_t n) { return static_cast<GLuint>((std::max(n, 0) + 63) / 64); }

// Ends a profiling step's zone here. A driver that draws in deferred batches (a CPU one) takes a
// timestamp when it next flushes, which could be after later steps; the flush takes it now.
void Step(const GlDdgiInputs& in, const char* label) {
    if (!in.steps) return;
    in.steps->Mark(label);
    glFlush();
}

} // namespace

uint32_t MakeGiTexture(uint32_t internalFormat, uint32_t type, int width, int height) {
    (void)type;   // immutable storage: the internal format alone decides it
    // Texture storage cannot have a zero side, so an empty size becomes one texel.
    return MakeFloatTexture(internalFormat, std::max(width, 1), std::max(height, 1));
}

// Replaces everything whose size follows the layout. The probes' accumulated light is lost, so it
// runs only when Plan returns true.
void GlDdgi::MakeLayoutObjects() {
    if (irradiance_atlas) glDeleteTextures(1, &irradiance_atlas);
    if (distance_atlas) glDeleteTextures(1, &distance_atlas);
    if (offsets) glDeleteTextures(1, &offsets);
    if (work_buffer) glDeleteBuffers(1, &work_buffer);
    // The floor textures copy the old sizes; UpdateFloor makes new ones when it next needs them.
    ReleaseFloors();
    const DdgiLayout& l = volume.layout;
    probes = l.probes;
    columns = l.columns;
    probe_counts = l.counts;
    irradiance_size = l.irradiance_size;
    distance_size = l.distance_size;
    // Rounded up so a partly filled last row fits: 100 probes in 32 columns take 131 / 32 = 4
    // rows.
    const int rows = (probes + columns - 1) / std::max(columns, 1);
    irradiance_atlas = MakeGiTexture(GL_RGBA16F, GL_HALF_FLOAT, irradiance_size.x, irradiance_size.y);
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glClearTexImage(irradiance_atlas, 0, GL_RGBA, GL_FLOAT, zero);
    distance_atlas = MakeGiTexture(GL_RG16F, GL_HALF_FLOAT, distance_size.x, distance_size.y);
    // Far away: a mean of 10,000 m; the mean square saturates at the largest half float.
    const float far[2] = {10000.0f, 65504.0f};
    glClearTexImage(distance_atlas, 0, GL_RG, GL_FLOAT, far);
    offsets = MakeGiTexture(GL_RGBA32F, GL_FLOAT, columns, rows);
    glClearTexImage(offsets, 0, GL_RGBA, GL_FLOAT, zero);
    // The buffer holds, in order, the frame's list up to ray_base, the rays of the largest budget,
    // and the cache. SetPassUniforms computes uCacheBase from the same sum, so the two must change
    // together. The sum is 64-bit because it is multiplied by 16 for the byte size.
    const int64_t vec4s = int64_t(volume.ray_base) + int64_t(volume.budget_cap) * DdgiVolume::kRaysPerProbe + kCacheVec4s;
    glGenBuffers(1, &work_buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, work_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(vec4s * 16), nullptr, GL_DYNAMIC_COPY);
    glClearBufferData(GL_SHADER_STORAGE_BUFFER, GL_RGBA32F, GL_RGBA, GL_FLOAT, zero);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    // Counts still on their way were made for the previous set of probes.
    readback.DropPending();
    if (l.fitted)
        Log(LogLevel::Info, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
            static_cast<double>(l.spacing.x), volume.effective_budget);
    else
        Log(LogLevel::Info, "GI: %d cascades of %d x %d x %d probes round the camera, %.1f m apart at first, up to %d a frame",
            l.cascades, l.counts.x, l.counts.y, l.counts.z, static_cast<double>(volume.cascades[0].spacing.x),
            volume.effective_budget);
}

void GlDdgi::Update(RayScene& rays, const GlDdgiInputs& in) {
    if (unavailable) return;
    // Links on first use. A failure releases all four programs, so testing this one stands for the
    // rest, and unavailable prevents another attempt each frame.
    if (!trace.program) {
        const bool linked = LinkGlComputeProgram(trace, "ddgi_trace.comp") &&
                            LinkGlComputeProgram(irradiance, "ddgi_irradiance.comp") &&
                            LinkGlComputeProgram(distance, "ddgi_distance.comp") &&
                            LinkGlComputeProgram(relocate, "ddgi_relocate.comp");
        if (!linked) {
            unavailable = true;
            trace.Release();
            irradiance.Release();
            distance.Release();
            relocate.Release();
            Log(LogLevel::Error, "Global illumination isn't available (its shaders didn't compile)");
            return;
        }
    }
    // An empty scene is skipped unless a cascade layout already exists, in which case its probes
    // go on being updated.
    if (rays.instance_count == 0 && !(in.has_cascades && volume.layout.probes > 0)) return;

    // Plan the frame: the level box is the top level's bounds grown by half a metre.
    volume.measured_ms = in.measured_ms;
    // A copy, so the budget set below does not alter the caller's settings.
    GiSettings s = settings;
    s.default_budget = 384;
    // Stands in for the level's bounds when the scene has no instances.
    glm::vec3 box_min(-0.5f), box_max(0.5f);
    if (rays.instance_count > 0 && !rays.top_nodes.empty()) {
        box_min = rays.top_nodes[0].bmin - glm::vec3(0.5f);
        box_max = rays.top_nodes[0].bmax + glm::vec3(0.5f);
    }
    // The starting value is what remains if the query fails.
    GLint maxSize = 16384;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    volume.max_image_size = std::max<int32_t>(maxSize, 4096);
    if (volume.Plan(s, in.camera, box_min, box_max, false, in.has_cascades)) MakeLayoutObjects();
    if (volume.layout.probes == 0) return;

    // Comes after MakeLayoutObjects, which would replace the buffer and lose the list. The list
    // starts at offset 0 and must end before ray_base, where the rays begin.
    if (volume.list_entries > 0) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, work_buffer);
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(volume.work_list.size() * sizeof(float)),
                        volume.work_list.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    }
    // Kept in a member because TraceFloor and UpdateFloor need the very same rotation after frame
    // has moved on.
    rotation_ = glm::mat4(DdgiRayRotation(static_cast<float>(frame)));

    ReadCounts();
    // The passes add to the slot's own mapped buffer (zeroed from the CPU): nothing to clear or
    // copy on the GPU, one fence after the counting.
    const int slot = readback.AcquireInPlace(kCountsBytes);
    if (slot >= 0) counts_buffer_ = readback.SlotBuffer(slot);
    else UseSpareCounts();

    // Clear the probes new to their slots.
    if (volume.cleared > 0) {
        SetPassUniforms(relocate, 2);
        glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
        glDispatchCompute(Groups(volume.cleared), 1, 1);
        // The offsets are written as an image here but also sampled as a texture by the later
        // passes, so both kinds of access need the barrier.
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    }
    Step(in, "GI inputs");
    if (volume.traced > 0) {
        BindTrace(trace, rays, in);
        glDispatchCompute(4, static_cast<GLuint>(volume.traced), 1);
        // The passes below read the traced rays from the work buffer, so the writes must be
        // visible first.
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        Step(in, "GI trace");

        SetPassUniforms(relocate, 0);
        glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
        glDispatchCompute(Groups(volume.traced), 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);

        SetPassUniforms(irradiance, 0);
        // Both atlas passes use image unit 0, so each atlas is bound just before its own dispatch.
        // They write different textures, and one barrier after the pair is enough.
        glBindImageTexture(0, irradiance_atlas, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);
        glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
        SetPassUniforms(distance, 0);
        glBindImageTexture(0, distance_atlas, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RG16F);
        glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        Step(in, "GI update");
    }

    // Count, then hand the counts to the readback ring.
    SetPassUniforms(relocate, 1);
    glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    // 1,000 probes need 16 groups and get them; 20,000 would need 313 and are held to 32.
    glDispatchCompute(std::min<GLuint>(Groups(volume.layout.probes), kCountGroups), 1, 1);
    // The client-mapped bit makes the counts visible through the CPU's mapping, so it has to be
    // issued before the slot is submitted with its fence.
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT |
                    GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    if (slot >= 0) readback.SubmitInPlace(slot);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
    ++frame;
}

// Gives the passes a zeroed place to count when the result is not wanted. The buffer does not
// depend on the layout, so it survives rebuilds and goes in Release.
void GlDdgi::UseSpareCounts() {
    if (!spare_counts) {
        glGenBuffers(1, &spare_counts);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, spare_counts);
        glBufferData(GL_SHADER_STORAGE_BUFFER, kCountsBytes, nullptr, GL_DYNAMIC_DRAW);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, spare_counts);
    const uint32_t zero = 0;
    glClearBufferData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    counts_buffer_ = spare_counts;
}

void GlDdgi::BindTrace(Shader& program, RayScene& rays, const GlDdgiInputs& in) {
    // Comes first because it makes the program current, which the uniforms after it rely on.
    SetPassUniforms(program, 0);
    rays.BindGl(program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, in.lamp_buffer);
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D, in.environment);
    glActiveTexture(GL_TEXTURE0);
    program.SetInt("uLightCount", in.lamp_count);
    const float l = glm::length(in.to_sun);
    // Normalised here, with straight up in place of a zero vector to avoid dividing by zero: (0,
    // 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    program.SetVec3("uToSun", l > 0.0f ? in.to_sun / l : glm::vec3(0.0f, 1.0f, 0.0f));
    program.SetVec3("uSunColor", in.sun_color);
    program.SetFloat("uSunCosAngle", SunCosAngle(in.sun_angle));
    program.SetFloat("uIBL", in.sky_light);
}

bool GlDdgi::TraceFloor(RayScene& rays, const GlDdgiInputs& in) {
    if (unavailable || volume.traced <= 0 || volume.layout.probes == 0) return false;
    // A failed link is released and reported as false without setting unavailable, so normal
    // updates carry on.
    if (!bare_trace_.program && !LinkGlComputeProgram(bare_trace_, "ddgi_trace.comp", "#define DDGI_BARE_RAYS 1\n")) {
        bare_trace_.Release();
        return false;
    }
    // The frame's own list, offsets, rotation and visit: the same rays as its trace (counting
    // into the spare buffer, not the fenced slot).
    UseSpareCounts();
    // Update has already advanced the counter. If it traced as frame 7 it left 8, and this sends 7
    // again; the increment below restores 8 for the next Update.
    --frame;
    BindTrace(bare_trace_, rays, in);
    ++frame;
    glDispatchCompute(4, static_cast<GLuint>(volume.traced), 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    return true;
}

bool GlDdgi::UpdateFloor() {
    if (unavailable || volume.traced <= 0 || volume.layout.probes == 0) return false;
    // Either failure releases both programs, so a linked irradiance program implies a linked
    // distance program.
    if (!bare_irradiance_.program &&
        (!LinkGlComputeProgram(bare_irradiance_, "ddgi_irradiance.comp", "#define DDGI_BARE_UPDATE 1\n") ||
         !LinkGlComputeProgram(bare_distance_, "ddgi_distance.comp", "#define DDGI_BARE_UPDATE 1\n"))) {
        bare_irradiance_.Release();
        bare_distance_.Release();
        return false;
    }
    // One name stands for all three, which are created and released together. The sizes are those
    // saved by MakeLayoutObjects.
    if (!floor_irradiance_) {
        const int rows = (probes + columns - 1) / std::max(columns, 1);
        floor_irradiance_ = MakeGiTexture(GL_RGBA16F, GL_HALF_FLOAT, irradiance_size.x, irradiance_size.y);
        floor_distance_ = MakeGiTexture(GL_RG16F, GL_HALF_FLOAT, distance_size.x, distance_size.y);
        floor_offsets_ = MakeGiTexture(GL_RGBA32F, GL_FLOAT, columns, rows);
        const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t t : {floor_irradiance_, floor_distance_, floor_offsets_})
            glClearTexImage(t, 0, GL_RGBA, GL_FLOAT, zero);
    }
    // The frame's own list, rays and rotation; the relocation is the pass itself (its scan and
    // rule are all it does), written into the spare offsets.
    UseSpareCounts();
    --frame;
    SetPassUniforms(relocate, 0);
    // Results go to the floor textures, leaving the atlases and offsets used for shading as Update
    // wrote them.
    glBindImageTexture(0, floor_offsets_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    glDispatchCompute(Groups(volume.traced), 1, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    SetPassUniforms(bare_irradiance_, 0);
    glBindImageTexture(0, floor_irradiance_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);
    glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
    SetPassUniforms(bare_distance_, 0);
    glBindImageTexture(0, floor_distance_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RG16F);
    glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
    ++frame;
    return true;
}

// The zeroed names are what makes UpdateFloor create the textures again.
void GlDdgi::ReleaseFloors() {
    for (uint32_t* t : {&floor_irradiance_, &floor_distance_, &floor_offsets_}) {
        if (*t) glDeleteTextures(1, t);
        *t = 0;
    }
}

// The program must already be in use, as the glUniform calls act on the current one. Texture units
// 9, 15 and 16 are taken for the lookups, and the compute passes share them with shading.
void GlDdgi::SetLookupUniforms(Shader& program) {
    const DdgiLayout& l = volume.layout;
    program.SetInt("uDdgi", 1);
    glUniform3i(program.Location("uDdgiCounts"), l.counts.x, l.counts.y, l.counts.z);
    program.SetInt("uDdgiColumns", l.columns);
    program.SetVec2("uDdgiIrrSize", static_cast<float>(l.irradiance_size.x), static_cast<float>(l.irradiance_size.y));
    program.SetVec2("uDdgiDistSize", static_cast<float>(l.distance_size.x), static_cast<float>(l.distance_size.y));
    program.SetInt("uDdgiCascades", l.cascades);
    glm::vec4 casc[12];
    volume.ShaderConstants(casc);
    // Sends the twelve vec4s as 48 consecutive floats, so the array's length and this count must
    // agree.
    glUniform4fv(program.Location("uDdgiCasc[0]"), 12, &casc[0].x);
    glActiveTexture(GL_TEXTURE9);
    glBindTexture(GL_TEXTURE_2D, irradiance_atlas);
    glActiveTexture(GL_TEXTURE15);
    glBindTexture(GL_TEXTURE_2D, distance_atlas);
    glActiveTexture(GL_TEXTURE16);
    glBindTexture(GL_TEXTURE_2D, offsets);
    glActiveTexture(GL_TEXTURE0);
}

// The mode selects the work of the relocate shader: 0 relocates the traced probes, 1 counts, 2
// clears probes new to their slots. The other passes send 0.
void GlDdgi::SetPassUniforms(Shader& program, int mode) {
    program.Use();
    if (volume.layout.probes == 0) program.SetInt("uDdgi", 0);
    else SetLookupUniforms(program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, work_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, counts_buffer_);
    const bool hardware = volume.layout.hardware;
    program.SetInt("uRaysPerProbe", DdgiVolume::kRaysPerProbe);
    program.SetInt("uProbeCount", volume.layout.probes);
    program.SetInt("uProbesPerFrame", volume.traced);
    program.SetInt("uListCount", volume.list_entries);
    program.SetInt("uRayBase", volume.ray_base);
    program.SetInt("uCacheBase", volume.ray_base + volume.budget_cap * DdgiVolume::kRaysPerProbe);
    // 262,143 has its low 18 bits set, so masking wraps any index into the cache: 262,145 becomes
    // 1.
    program.SetInt("uCacheMask", volume.layout.cache ? kCacheEntries - 1 : 0);
    program.SetInt("uCacheMaxAge", hardware ? 240 : 480);
    program.SetFloat("uCacheRefresh", hardware ? 0.125f : 0.0625f);
    program.SetInt("uDdgiMode", mode);
    program.SetInt("uClassify", settings.classify ? 1 : 0);
    program.SetInt("uRelocate", settings.relocation ? 1 : 0);
    program.SetMat4("uRayRotation", rotation_);
    program.SetFloat("uHysteresis", 0.97f);
    program.SetUint("uFrame", frame);
}

void GlDdgi::BindForShading(Shader& program, bool enabled) {
    if (enabled && volume.layout.probes > 0 && !unavailable) SetLookupUniforms(program);
    else program.SetInt("uDdgi", 0);
}

void GlDdgi::ReadCounts() {
    // Results belong to earlier frames. When Poll delivers nothing, the last counts stay. The
    // array must be no larger than the kCountsBytes a slot holds.
    readback.Poll([this](int, const void* data) { std::memcpy(counts, data, sizeof counts); });
}

void GlDdgi::Release() {
    if (irradiance_atlas) glDeleteTextures(1, &irradiance_atlas);
    if (distance_atlas) glDeleteTextures(1, &distance_atlas);
    if (offsets) glDeleteTextures(1, &offsets);
    if (work_buffer) glDeleteBuffers(1, &work_buffer);
    if (spare_counts) glDeleteBuffers(1, &spare_counts);
    // MakeLayoutObjects deletes any non-zero name, so stale ones would be deleted twice. The
    // counts buffer is just an alias of the spare or a readback slot and is not deleted itself.
    irradiance_atlas = distance_atlas = offsets = work_buffer = spare_counts = counts_buffer_ = 0;
    readback.Release();
    trace.Release();
    irradiance.Release();
    distance.Release();
    relocate.Release();
    bare_trace_.Release();
    bare_irradiance_.Release();
    bare_distance_.Release();
    ReleaseFloors();
    volume = DdgiVolume{};
    probes = 0;
    // One rather than zero, because columns is used as a divisor when rows are worked out.
    columns = 1;
    probe_counts = glm::ivec3(0);
    irradiance_size = distance_size = glm::ivec2(0);
    std::fill(std::begin(counts), std::end(counts), 0u);
}

} // namespace kx
