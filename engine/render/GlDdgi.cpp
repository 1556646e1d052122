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

constexpr int32_t kCacheEntries = 262144;
constexpr int64_t kCacheVec4s = 2 * kCacheEntries;
constexpr uint64_t kCountsBytes = 24;

// The counting pass's most groups: every invocation counts probes a dispatch apart, and on a
// CPU driver each group costs its barriers' set-up, so a few dozen groups count them all.
constexpr GLuint kCountGroups = 32;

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
    return MakeFloatTexture(internalFormat, std::max(width, 1), std::max(height, 1));
}

void GlDdgi::MakeLayoutObjects() {
    if (irradianceAtlas) glDeleteTextures(1, &irradianceAtlas);
    if (distanceAtlas) glDeleteTextures(1, &distanceAtlas);
    if (offsets) glDeleteTextures(1, &offsets);
    if (workBuffer) glDeleteBuffers(1, &workBuffer);
    ReleaseFloors();
    const DdgiLayout& l = volume.layout;
    probes = l.probes;
    columns = l.columns;
    probeCounts = l.counts;
    irradianceSize = l.irradianceSize;
    distanceSize = l.distanceSize;
    const int rows = (probes + columns - 1) / std::max(columns, 1);
    irradianceAtlas = MakeGiTexture(GL_RGBA16F, GL_HALF_FLOAT, irradianceSize.x, irradianceSize.y);
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glClearTexImage(irradianceAtlas, 0, GL_RGBA, GL_FLOAT, zero);
    distanceAtlas = MakeGiTexture(GL_RG16F, GL_HALF_FLOAT, distanceSize.x, distanceSize.y);
    // Far away: a mean of 10,000 m; the mean square saturates at the largest half float.
    const float far[2] = {10000.0f, 65504.0f};
    glClearTexImage(distanceAtlas, 0, GL_RG, GL_FLOAT, far);
    offsets = MakeGiTexture(GL_RGBA32F, GL_FLOAT, columns, rows);
    glClearTexImage(offsets, 0, GL_RGBA, GL_FLOAT, zero);
    const int64_t vec4s = int64_t(volume.rayBase) + int64_t(volume.budgetCap) * DdgiVolume::kRaysPerProbe + kCacheVec4s;
    glGenBuffers(1, &workBuffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, workBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(vec4s * 16), nullptr, GL_DYNAMIC_COPY);
    glClearBufferData(GL_SHADER_STORAGE_BUFFER, GL_RGBA32F, GL_RGBA, GL_FLOAT, zero);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    readback.DropPending();
    if (l.fitted)
        Log(LogLevel::Info, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
            static_cast<double>(l.spacing.x), volume.effectiveBudget);
    else
        Log(LogLevel::Info, "GI: %d cascades of %d x %d x %d probes round the camera, %.1f m apart at first, up to %d a frame",
            l.cascades, l.counts.x, l.counts.y, l.counts.z, static_cast<double>(volume.cascades[0].spacing.x),
            volume.effectiveBudget);
}

void GlDdgi::Update(RayScene& rays, const GlDdgiInputs& in) {
    if (unavailable) return;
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
    if (rays.instanceCount == 0 && !(in.hasCascades && volume.layout.probes > 0)) return;

    // Plan the frame: the level box is the top level's bounds grown by half a metre.
    volume.measuredMs = in.measuredMs;
    GiSettings s = settings;
    s.default_budget = 384;
    glm::vec3 boxMin(-0.5f), boxMax(0.5f);
    if (rays.instanceCount > 0 && !rays.topNodes.empty()) {
        boxMin = rays.topNodes[0].bmin - glm::vec3(0.5f);
        boxMax = rays.topNodes[0].bmax + glm::vec3(0.5f);
    }
    GLint maxSize = 16384;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    volume.maxImageSize = std::max<int32_t>(maxSize, 4096);
    if (volume.Plan(s, in.camera, boxMin, boxMax, false, in.hasCascades)) MakeLayoutObjects();
    if (volume.layout.probes == 0) return;

    if (volume.listEntries > 0) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, workBuffer);
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(volume.workList.size() * sizeof(float)),
                        volume.workList.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    }
    rotation_ = glm::mat4(DdgiRayRotation(static_cast<float>(frame)));

    ReadCounts();
    // The passes add to the slot's own mapped buffer (zeroed from the CPU): nothing to clear or
    // copy on the GPU, one fence after the counting.
    const int slot = readback.AcquireInPlace(kCountsBytes);
    if (slot >= 0) countsBuffer_ = readback.SlotBuffer(slot);
    else UseSpareCounts();

    // Clear the probes new to their slots.
    if (volume.cleared > 0) {
        SetPassUniforms(relocate, 2);
        glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
        glDispatchCompute(Groups(volume.cleared), 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    }
    Step(in, "GI inputs");
    if (volume.traced > 0) {
        BindTrace(trace, rays, in);
        glDispatchCompute(4, static_cast<GLuint>(volume.traced), 1);
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        Step(in, "GI trace");

        SetPassUniforms(relocate, 0);
        glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
        glDispatchCompute(Groups(volume.traced), 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);

        SetPassUniforms(irradiance, 0);
        glBindImageTexture(0, irradianceAtlas, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);
        glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
        SetPassUniforms(distance, 0);
        glBindImageTexture(0, distanceAtlas, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RG16F);
        glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        Step(in, "GI update");
    }

    // Count, then hand the counts to the readback ring.
    SetPassUniforms(relocate, 1);
    glBindImageTexture(0, offsets, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    glDispatchCompute(std::min<GLuint>(Groups(volume.layout.probes), kCountGroups), 1, 1);
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT |
                    GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    if (slot >= 0) readback.SubmitInPlace(slot);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
    ++frame;
}

void GlDdgi::UseSpareCounts() {
    if (!spareCounts) {
        glGenBuffers(1, &spareCounts);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, spareCounts);
        glBufferData(GL_SHADER_STORAGE_BUFFER, kCountsBytes, nullptr, GL_DYNAMIC_DRAW);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, spareCounts);
    const uint32_t zero = 0;
    glClearBufferData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    countsBuffer_ = spareCounts;
}

void GlDdgi::BindTrace(Shader& program, RayScene& rays, const GlDdgiInputs& in) {
    SetPassUniforms(program, 0);
    rays.BindGl(program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, in.lampBuffer);
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D, in.environment);
    glActiveTexture(GL_TEXTURE0);
    program.SetInt("uLightCount", in.lampCount);
    const float l = glm::length(in.toSun);
    program.SetVec3("uToSun", l > 0.0f ? in.toSun / l : glm::vec3(0.0f, 1.0f, 0.0f));
    program.SetVec3("uSunColor", in.sunColor);
    program.SetFloat("uSunCosAngle", SunCosAngle(in.sunAngle));
    program.SetFloat("uIBL", in.skyLight);
}

bool GlDdgi::TraceFloor(RayScene& rays, const GlDdgiInputs& in) {
    if (unavailable || volume.traced <= 0 || volume.layout.probes == 0) return false;
    if (!bareTrace_.program && !LinkGlComputeProgram(bareTrace_, "ddgi_trace.comp", "#define DDGI_BARE_RAYS 1\n")) {
        bareTrace_.Release();
        return false;
    }
    // The frame's own list, offsets, rotation and visit: the same rays as its trace (counting
    // into the spare buffer, not the fenced slot).
    UseSpareCounts();
    --frame;
    BindTrace(bareTrace_, rays, in);
    ++frame;
    glDispatchCompute(4, static_cast<GLuint>(volume.traced), 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    return true;
}

bool GlDdgi::UpdateFloor() {
    if (unavailable || volume.traced <= 0 || volume.layout.probes == 0) return false;
    if (!bareIrradiance_.program &&
        (!LinkGlComputeProgram(bareIrradiance_, "ddgi_irradiance.comp", "#define DDGI_BARE_UPDATE 1\n") ||
         !LinkGlComputeProgram(bareDistance_, "ddgi_distance.comp", "#define DDGI_BARE_UPDATE 1\n"))) {
        bareIrradiance_.Release();
        bareDistance_.Release();
        return false;
    }
    if (!floorIrradiance_) {
        const int rows = (probes + columns - 1) / std::max(columns, 1);
        floorIrradiance_ = MakeGiTexture(GL_RGBA16F, GL_HALF_FLOAT, irradianceSize.x, irradianceSize.y);
        floorDistance_ = MakeGiTexture(GL_RG16F, GL_HALF_FLOAT, distanceSize.x, distanceSize.y);
        floorOffsets_ = MakeGiTexture(GL_RGBA32F, GL_FLOAT, columns, rows);
        const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t t : {floorIrradiance_, floorDistance_, floorOffsets_})
            glClearTexImage(t, 0, GL_RGBA, GL_FLOAT, zero);
    }
    // The frame's own list, rays and rotation; the relocation is the pass itself (its scan and
    // rule are all it does), written into the spare offsets.
    UseSpareCounts();
    --frame;
    SetPassUniforms(relocate, 0);
    glBindImageTexture(0, floorOffsets_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    glDispatchCompute(Groups(volume.traced), 1, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    SetPassUniforms(bareIrradiance_, 0);
    glBindImageTexture(0, floorIrradiance_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);
    glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
    SetPassUniforms(bareDistance_, 0);
    glBindImageTexture(0, floorDistance_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RG16F);
    glDispatchCompute(static_cast<GLuint>(volume.traced), 1, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
    ++frame;
    return true;
}

void GlDdgi::ReleaseFloors() {
    for (uint32_t* t : {&floorIrradiance_, &floorDistance_, &floorOffsets_}) {
        if (*t) glDeleteTextures(1, t);
        *t = 0;
    }
}

void GlDdgi::SetLookupUniforms(Shader& program) {
    const DdgiLayout& l = volume.layout;
    program.SetInt("uDdgi", 1);
    glUniform3i(program.Location("uDdgiCounts"), l.counts.x, l.counts.y, l.counts.z);
    program.SetInt("uDdgiColumns", l.columns);
    program.SetVec2("uDdgiIrrSize", static_cast<float>(l.irradianceSize.x), static_cast<float>(l.irradianceSize.y));
    program.SetVec2("uDdgiDistSize", static_cast<float>(l.distanceSize.x), static_cast<float>(l.distanceSize.y));
    program.SetInt("uDdgiCascades", l.cascades);
    glm::vec4 casc[12];
    volume.ShaderConstants(casc);
    glUniform4fv(program.Location("uDdgiCasc[0]"), 12, &casc[0].x);
    glActiveTexture(GL_TEXTURE9);
    glBindTexture(GL_TEXTURE_2D, irradianceAtlas);
    glActiveTexture(GL_TEXTURE15);
    glBindTexture(GL_TEXTURE_2D, distanceAtlas);
    glActiveTexture(GL_TEXTURE16);
    glBindTexture(GL_TEXTURE_2D, offsets);
    glActiveTexture(GL_TEXTURE0);
}

void GlDdgi::SetPassUniforms(Shader& program, int mode) {
    program.Use();
    if (volume.layout.probes == 0) program.SetInt("uDdgi", 0);
    else SetLookupUniforms(program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, workBuffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, countsBuffer_);
    const bool hardware = volume.layout.hardware;
    program.SetInt("uRaysPerProbe", DdgiVolume::kRaysPerProbe);
    program.SetInt("uProbeCount", volume.layout.probes);
    program.SetInt("uProbesPerFrame", volume.traced);
    program.SetInt("uListCount", volume.listEntries);
    program.SetInt("uRayBase", volume.rayBase);
    program.SetInt("uCacheBase", volume.rayBase + volume.budgetCap * DdgiVolume::kRaysPerProbe);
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
    readback.Poll([this](int, const void* data) { std::memcpy(counts, data, sizeof counts); });
}

void GlDdgi::Release() {
    if (irradianceAtlas) glDeleteTextures(1, &irradianceAtlas);
    if (distanceAtlas) glDeleteTextures(1, &distanceAtlas);
    if (offsets) glDeleteTextures(1, &offsets);
    if (workBuffer) glDeleteBuffers(1, &workBuffer);
    if (spareCounts) glDeleteBuffers(1, &spareCounts);
    irradianceAtlas = distanceAtlas = offsets = workBuffer = spareCounts = countsBuffer_ = 0;
    readback.Release();
    trace.Release();
    irradiance.Release();
    distance.Release();
    relocate.Release();
    bareTrace_.Release();
    bareIrradiance_.Release();
    bareDistance_.Release();
    ReleaseFloors();
    volume = DdgiVolume{};
    probes = 0;
    columns = 1;
    probeCounts = glm::ivec3(0);
    irradianceSize = distanceSize = glm::ivec2(0);
    std::fill(std::begin(counts), std::end(counts), 0u);
}

} // namespace kx
