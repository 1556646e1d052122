// The GI probes on Vulkan: the shared probe volume plans each frame; the four shared compute
// passes trace the planned probes through the ray scene and blend them into the atlases that
// the scene passes read at bindings 22 to 24 in the frames where the probes ran.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "platform/Platform.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/RtParams.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr int32_t kCacheEntries = 262144;
constexpr VkDeviceSize kCacheVec4s = 2 * kCacheEntries;
constexpr uint32_t kSlotTrace = 1, kSlotCount = 5, kSlotClear = 6;

// Compute writes before the next pass's reads and writes.
void ComputeBarrier(VkCommandBuffer cmd) {
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

uint32_t Groups(int32_t n) { return uint32_t((std::max(n, 0) + 63) / 64); }

// KX_GI_ZONES=1 splits the probes' zone into its steps for profiling; the last step stays
// "GI probes" and the budget adapts to the steps' sum.
bool SplitZones() {
    static const bool on = platform::EnvFlag("KX_GI_ZONES");
    return on;
}

// A compute queue has no fragment stage: the scene passes' reads are ordered by the queues'
// semaphores instead.
VkPipelineStageFlags2 SceneReadStage(bool ownCommands) {
    return ownCommands ? 0 : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
}

} // namespace

void VkRenderer::InitGi() {
    auto& rt = rayTracing;
    if (!rt.layout) return;
    gi.trace = MakeComputePipeline("ddgi_trace.comp", false, rt.layout, nullptr);
    gi.relocate = MakeComputePipeline("ddgi_relocate.comp", false, rt.layout, nullptr);
    gi.irradiance = MakeComputePipeline("ddgi_irradiance.comp", false, rt.layout, nullptr);
    gi.distance = MakeComputePipeline("ddgi_distance.comp", false, rt.layout, nullptr);
    if (!gi.trace || !gi.relocate || !gi.irradiance || !gi.distance)
        Log("error", "Vulkan: GI isn't available (its shaders didn't compile)");
}

void VkRenderer::ReleaseGi() {
    vk::Context& c = *ctx_;
    for (VkPipeline* p :
         {&gi.trace, &gi.relocate, &gi.irradiance, &gi.distance, &gi.bareTrace, &gi.bareIrradiance, &gi.bareDistance}) {
        if (*p) vkDestroyPipeline(c.device, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    for (vk::Image* img :
         {&gi.irradianceAtlas, &gi.distanceAtlas, &gi.offsets, &gi.floorIrradiance, &gi.floorDistance, &gi.floorOffsets})
        c.DestroyImage(*img);
    c.DestroyBuffer(gi.work);
    gi.volume = DdgiVolume{};
    gi.frame = 0;
    gi.ran = false;
    std::fill(std::begin(gi.countersHold), std::end(gi.countersHold), false);
}

void VkRenderer::FillGiParams(RtParams& p) const {
    const DdgiVolume& v = gi.volume;
    const DdgiLayout& l = v.layout;
    p.uDdgi = l.probes > 0 ? 1 : 0;
    p.uDdgiOrigin = l.origin;
    p.uDdgiSpacing = l.spacing;
    p.uDdgiCounts = l.counts;
    p.uDdgiColumns = l.columns;
    p.uDdgiIrrSize = glm::vec2(l.irradianceSize);
    p.uDdgiDistSize = glm::vec2(l.distanceSize);
    p.uDdgiCascades = l.cascades;
    v.ShaderConstants(p.uDdgiCasc);
    p.uRaysPerProbe = DdgiVolume::kRaysPerProbe;
    p.uProbeCount = l.probes;
    p.uProbesPerFrame = v.traced;
    p.uListCount = v.listEntries;
    p.uRayBase = v.rayBase;
    p.uCacheBase = v.rayBase + v.budgetCap * DdgiVolume::kRaysPerProbe;
    p.uCacheMask = l.cache ? kCacheEntries - 1 : 0;
    p.uCacheMaxAge = l.hardware ? 240 : 480;
    p.uCacheRefresh = l.hardware ? 0.125f : 0.0625f;
    p.uHysteresis = 0.97f;
    p.uClassify = options.gi_settings.classify ? 1 : 0;
    p.uRelocate = options.gi_relocation ? 1 : 0;
}

void VkRenderer::WriteGiFields(vk::FrameBlock& b) const {
    const DdgiLayout& l = gi.volume.layout;
    const bool on = gi.ran && l.probes > 0;
    b.ddgiOrigin = glm::vec4(l.origin, float(l.columns));
    b.ddgiSpacing = glm::vec4(l.spacing, float(l.cascades));
    b.ddgiCounts = glm::ivec4(l.counts, on ? 1 : 0);
    b.ddgiSizes = glm::vec4(glm::vec2(l.irradianceSize), glm::vec2(l.distanceSize));
    gi.volume.ShaderConstants(b.ddgiCasc);
    // Glossy GI: rough reflections take the probes' light from the reflected direction.
    b.rt.w = options.glossy_gi && on && !ctx_->lean && !ctx_->singleTarget ? 1.0f : 0.0f;
}

bool VkRenderer::UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& in) {
    gi.ran = false;
    if (!gi.trace || !gi.relocate || !gi.irradiance || !gi.distance) return false;
    vk::Context& c = *ctx_;
    const auto& rt = rayTracing;
    gi.centre = in.cameraPosition;
    const bool split = SplitZones() && !gi.ownCommands;
    if (split) c.Timestamp("GI before");
    UploadRayScene(cmd, scene);
    if (split) c.Timestamp("GI ray scene");
    if (rt.scene.instanceCount == 0 && !(rt.limited && gi.volume.layout.probes > 0)) return false;
    const bool hardware = rt.hardware && rt.giTraceHardware != VK_NULL_HANDLE;
    const bool changed = PlanProbes(in.cameraPosition, hardware, split);
    if (gi.volume.layout.probes == 0) return false;
    if ((changed || !gi.work.buffer) && !MakeProbeAtlases(cmd, hardware)) return false;
    WriteProbeParams(scene, in);
    UploadProbeWork(cmd);
    if (split) c.Timestamp("GI inputs");
    DispatchProbes(cmd, hardware, split);
    ReportProbeStats();
    ++gi.frame;
    gi.ran = true;
    return true;
}

bool VkRenderer::PlanProbes(const glm::vec3& camera, bool hardware, bool split) {
    vk::Context& c = *ctx_;
    const RayScene& rs = rayTracing.scene;
    DdgiVolume& v = gi.volume;
    // Plan the frame against the last frame's measured time (not the smoothed one, whose lag of
    // some twenty frames would swing the budget round its target) and the level's bounds.
    // On its own command buffer the probes' time is the second queue's.
    v.measuredMs = 0.0f;
    for (const vk::Context::GpuTiming& t : c.gpuTimings)
        if (gi.ownCommands ? t.name == "async compute" : IsGiTimeZone(t.name, split)) v.measuredMs += t.LastMs();
    glm::vec3 boxMin(-0.5f), boxMax(0.5f);
    if (rs.instanceCount > 0 && !rs.topNodes.empty()) {
        boxMin = rs.topNodes[0].bmin - glm::vec3(0.5f);
        boxMax = rs.topNodes[0].bmax + glm::vec3(0.5f);
    }
    GiSettings settings = options.gi_settings;
    settings.relocation = options.gi_relocation;
    v.maxImageSize = int32_t(std::max<uint32_t>(c.properties.limits.maxImageDimension2D, 4096));
    return v.Plan(settings, camera, boxMin, boxMax, hardware, rayTracing.limited);
}

bool VkRenderer::MakeProbeAtlases(VkCommandBuffer cmd, bool hardware) {
    vk::Context& c = *ctx_;
    DdgiVolume& v = gi.volume;
    const DdgiLayout& l = v.layout;
    DeferDestroy(gi.irradianceAtlas);
    DeferDestroy(gi.distanceAtlas);
    DeferDestroy(gi.offsets);
    DeferDestroy(gi.work);
    for (vk::Image* img : {&gi.floorIrradiance, &gi.floorDistance, &gi.floorOffsets}) {
        DeferDestroy(*img);
        *img = vk::Image{};
    }
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const int32_t rows = (l.probes + l.columns - 1) / l.columns;
    gi.irradianceAtlas = c.CreateImage(uint32_t(l.irradianceSize.x), uint32_t(l.irradianceSize.y),
                                       VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    gi.distanceAtlas = c.CreateImage(uint32_t(l.distanceSize.x), uint32_t(l.distanceSize.y),
                                     VK_FORMAT_R16G16_SFLOAT, usage);
    gi.offsets = c.CreateImage(uint32_t(l.columns), uint32_t(rows), VK_FORMAT_R32G32B32A32_SFLOAT, usage);
    const VkDeviceSize vec4s = VkDeviceSize(v.rayBase) + VkDeviceSize(v.budgetCap) * 128 + kCacheVec4s;
    gi.work = c.CreateBuffer(vec4s * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             false);
    if (!gi.irradianceAtlas.image || !gi.distanceAtlas.image || !gi.offsets.image || !gi.work.buffer) {
        v.layout.probes = 0;   // try again next frame
        return false;
    }
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkClearColorValue zero{}, far{};
    // The mean square saturates at the largest half float.
    far.float32[0] = 10000.0f;
    far.float32[1] = 65504.0f;
    for (vk::Image* img : {&gi.irradianceAtlas, &gi.distanceAtlas, &gi.offsets}) {
        vk::ImageBarrier(cmd, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdClearColorImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, img == &gi.distanceAtlas ? &far : &zero, 1,
                             &all);
    }
    vkCmdFillBuffer(cmd, gi.work.buffer, 0, VK_WHOLE_SIZE, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    for (PerFrame& pf : frames) {
        WriteFrameDescriptor(pf, 22, kSampled, VK_NULL_HANDLE, gi.irradianceAtlas.view, samplers.clamped,
                             VK_IMAGE_LAYOUT_GENERAL, 0);
        WriteFrameDescriptor(pf, 23, kSampled, VK_NULL_HANDLE, gi.distanceAtlas.view, samplers.clamped,
                             VK_IMAGE_LAYOUT_GENERAL, 0);
        WriteFrameDescriptor(pf, 24, kSampled, VK_NULL_HANDLE, gi.offsets.view, samplers.nearest,
                             VK_IMAGE_LAYOUT_GENERAL, 0);
    }
    std::fill(std::begin(gi.countersHold), std::end(gi.countersHold), false);
    if (l.fitted)
        Log("info ", "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
            double(l.spacing.x), v.effectiveBudget);
    else
        Log("info ", "GI: %d cascades of %d x %d x %d probes round the camera, %.1f m apart at first, up to %d a frame%s",
            l.cascades, l.counts.x, l.counts.y, l.counts.z, double(v.cascades[0].spacing.x), v.effectiveBudget,
            hardware ? "" : " (no ray tracing hardware)");
    return true;
}

void VkRenderer::WriteProbeParams(Scene& scene, const RtInputs& in) {
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    // The lamps and the parameters of the three kinds of pass.
    RayTracingGpu::Frame& f = rt.frames[c.frameIndex];
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    EnsureBuffer(f.lamps, std::max<size_t>(1, lamps.size()) * sizeof(GpuLight), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                 true);
    const GpuLight none{};
    std::memcpy(f.lamps.mapped, lamps.empty() ? &none : static_cast<const void*>(lamps.data()),
                std::max<size_t>(1, lamps.size()) * sizeof(GpuLight));
    c.FlushBuffer(f.lamps);
    RtParams p;
    p.uRayRotation = glm::mat4(DdgiRayRotation(float(gi.frame)));
    p.uFrame = gi.frame;
    const float sunLength = glm::length(in.sunDirection);
    p.uToSun = sunLength > 0.0f ? in.sunDirection / sunLength : glm::vec3(0.0f, 1.0f, 0.0f);
    p.uSunColor = in.sunColor;
    p.uSunCosAngle = SunCosAngle(in.sunAngle);
    p.uIBL = in.environmentStrength;
    p.uSkyIntensity = in.skyBrightness;
    p.uRtInstanceCount = rt.scene.instanceCount;
    p.uLightCount = int32_t(lamps.size());
    FillGiParams(p);
    for (const auto& [slot, mode] : {std::pair{kSlotTrace, 0}, std::pair{kSlotCount, 1}, std::pair{kSlotClear, 2}}) {
        p.uDdgiMode = mode;
        std::memcpy(static_cast<uint8_t*>(f.params.mapped) + slot * kParamSlot, &p, sizeof p);
    }
    c.FlushBuffer(f.params);
}

void VkRenderer::UploadProbeWork(VkCommandBuffer cmd) {
    vk::Context& c = *ctx_;
    const DdgiVolume& v = gi.volume;
    RayTracingGpu::Frame& f = rayTracing.frames[c.frameIndex];
    // Last frame's reads of the probes end before this frame writes them.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | SceneReadStage(gi.ownCommands),
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The counters this frame slot wrote a round of frames ago.
    if (gi.countersHold[c.frameIndex]) {
        c.InvalidateBuffer(f.counters);
        std::memcpy(gi.counts, f.counters.mapped, sizeof gi.counts);
    }
    vkCmdFillBuffer(cmd, f.counters.buffer, 0, 32, 0);
    const size_t words = v.workList.size();
    for (size_t at = 0; at < words; at += 16384) {
        const size_t n = std::min<size_t>(16384, words - at);
        vkCmdUpdateBuffer(cmd, gi.work.buffer, at * 4, n * 4, v.workList.data() + at);
    }
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    gi.countersHold[c.frameIndex] = true;
}

void VkRenderer::DispatchProbes(VkCommandBuffer cmd, bool hardware, bool split) {
    vk::Context& c = *ctx_;
    const auto& rt = rayTracing;
    const RayScene& rs = rt.scene;
    const DdgiVolume& v = gi.volume;
    const DdgiLayout& l = v.layout;
    const RayTracingGpu::Frame& f = rt.frames[c.frameIndex];
    const auto dispatch = [&](VkPipeline pipe, uint32_t slot, const vk::Image& written, uint32_t x, uint32_t y) {
        DispatchGi(cmd, pipe, slot, written, x, y);
    };
    if (v.cleared > 0) {
        dispatch(gi.relocate, kSlotClear, gi.offsets, Groups(v.cleared), 1);
        ComputeBarrier(cmd);
    }
    if (v.traced > 0) {
        const bool traceHardware = hardware && rs.instanceCount > 0 && f.top.handle;
        dispatch(traceHardware ? rt.giTraceHardware : gi.trace, kSlotTrace, gi.offsets, 4, uint32_t(v.traced));
        ComputeBarrier(cmd);
        if (split) c.Timestamp("GI trace");
        dispatch(gi.relocate, kSlotTrace, gi.offsets, Groups(v.traced), 1);
        ComputeBarrier(cmd);
        dispatch(gi.irradiance, kSlotTrace, gi.irradianceAtlas, uint32_t(v.traced), 1);
        dispatch(gi.distance, kSlotTrace, gi.distanceAtlas, uint32_t(v.traced), 1);
        ComputeBarrier(cmd);
        if (split) c.Timestamp("GI update");
    }
    dispatch(gi.relocate, kSlotCount, gi.offsets, Groups(l.probes), 1);
    const VkPipelineStageFlags2 readers =
        VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | SceneReadStage(gi.ownCommands) | VK_PIPELINE_STAGE_2_HOST_BIT;
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, readers,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                          VK_ACCESS_2_HOST_READ_BIT);
}

void VkRenderer::ReportProbeStats() {
    const DdgiVolume& v = gi.volume;
    const DdgiLayout& l = v.layout;
    stats.gi_probes_moved = int32_t(gi.counts[0]);
    stats.gi_probes_off = int32_t(gi.counts[1]);
    stats.gi_asleep = int32_t(gi.counts[2]);
    stats.gi_cache_hits = int32_t(gi.counts[3]);
    stats.gi_cache_misses = int32_t(gi.counts[4]);
    stats.gi_skipped = int32_t(gi.counts[5]);
    stats.gi_cascades = l.cascades;
    stats.gi_fitted = l.fitted;
    stats.gi_traced = v.traced;
    stats.gi_budget = v.effectiveBudget;
    stats.gi_cleared = v.cleared;
    stats.gi_pending = v.stillPending;
    stats.gi_most_traced = v.mostTraced;
    stats.gi_scrolled = double(v.scrolled);
    stats.gi_probes = l.probes;
    for (int k = 0; k < 4; ++k) stats.gi_cascade_boxes[k] = v.CascadeBox(k);
}

// One set a pass: the atlases read at 9, 15 and 13, the written one at 16.
void VkRenderer::DispatchGi(VkCommandBuffer cmd, VkPipeline pipe, uint32_t slot, const vk::Image& written, uint32_t x,
                            uint32_t y) {
    auto& rt = rayTracing;
    RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
    RtBindings b;
    b.irradiance = gi.irradianceAtlas.view;
    b.distance = gi.distanceAtlas.view;
    b.probeOffsets = gi.offsets.view;
    b.giWork = gi.work.buffer;
    b.counters = f.counters.buffer;
    b.lamps = f.lamps.buffer;
    b.first = written.view;
    b.slot = slot;
    const VkDescriptorSet set = RtDescriptorSet(frames[ctx_->frameIndex], b);
    if (!set) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, x, y, 1);
}

void VkRenderer::RecordGiFloors(VkCommandBuffer cmd) {
    static const bool on = platform::EnvFlag("KX_GI_FLOORS");
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    RayTracingGpu::Frame& f = rt.frames[c.frameIndex];
    const DdgiVolume& v = gi.volume;
    if (!on || v.traced <= 0 || v.layout.probes == 0) return;
    if (rt.hardware && f.top.handle) {
        if (!gi.bareTrace) {
            static const std::string preamble = std::string(kHardwarePreamble) + "#define DDGI_BARE_RAYS 1\n";
            gi.bareTrace = MakeComputePipeline("ddgi_trace.comp", false, rt.layout, preamble.c_str());
        }
        if (gi.bareTrace) {
            // The same rays as the frame's trace: its parameters, list, offsets and top level.
            DispatchGi(cmd, gi.bareTrace, kSlotTrace, gi.offsets, 4, uint32_t(v.traced));
            ComputeBarrier(cmd);
            c.Timestamp("GI floor: bare trace");
            // The frame's top level again, from the same instance records, into a spare one.
            BuildTopLevelFloor(cmd, f);
            c.Timestamp("GI floor: top level build");
        }
    }

    // The update again: the relocation as it is (its scan and rule are all it does), the blends
    // by bare programs, all into spare images of the atlases' sizes.
    if (!gi.bareIrradiance) {
        gi.bareIrradiance = MakeComputePipeline("ddgi_irradiance.comp", false, rt.layout, "#define DDGI_BARE_UPDATE 1\n");
        gi.bareDistance = MakeComputePipeline("ddgi_distance.comp", false, rt.layout, "#define DDGI_BARE_UPDATE 1\n");
    }
    if (!gi.bareIrradiance || !gi.bareDistance) return;
    if (!gi.floorIrradiance.image) {
        const DdgiLayout& l = v.layout;
        const VkImageUsageFlags usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        gi.floorIrradiance = c.CreateImage(uint32_t(l.irradianceSize.x), uint32_t(l.irradianceSize.y),
                                           VK_FORMAT_R16G16B16A16_SFLOAT, usage);
        gi.floorDistance = c.CreateImage(uint32_t(l.distanceSize.x), uint32_t(l.distanceSize.y),
                                         VK_FORMAT_R16G16_SFLOAT, usage);
        gi.floorOffsets = c.CreateImage(uint32_t(l.columns), uint32_t((l.probes + l.columns - 1) / l.columns),
                                        VK_FORMAT_R32G32B32A32_SFLOAT, usage);
        if (!gi.floorIrradiance.image || !gi.floorDistance.image || !gi.floorOffsets.image) return;
        for (vk::Image* img : {&gi.floorIrradiance, &gi.floorDistance, &gi.floorOffsets})
            vk::ImageBarrier(cmd, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                             VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                             VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    }
    DispatchGi(cmd, gi.relocate, kSlotTrace, gi.floorOffsets, Groups(v.traced), 1);
    ComputeBarrier(cmd);
    DispatchGi(cmd, gi.bareIrradiance, kSlotTrace, gi.floorIrradiance, uint32_t(v.traced), 1);
    DispatchGi(cmd, gi.bareDistance, kSlotTrace, gi.floorDistance, uint32_t(v.traced), 1);
    ComputeBarrier(cmd);
    c.Timestamp("GI floor: bare update");
}

} // namespace kx
