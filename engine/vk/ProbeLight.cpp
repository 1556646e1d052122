// The GI probes on Vulkan, the renderer's side: the probe pass lent the ray tracers' layout, sets
// and frame bindings; the frame's ray scene, lamps and light handed to it; its counts into the
// statistics and its description into the frame block.
#include <algorithm>
#include <cstring>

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

// KX_GI_ZONES=1 splits the probes' zone into its steps for profiling; the last step stays
// "GI probes" and the budget adapts to the steps' sum.
bool SplitZones() {
    static const bool on = platform::EnvFlag("KX_GI_ZONES");
    return on;
}

} // namespace

void VkRenderer::InitGi() {
    vk::ProbeLending lending;
    lending.layout = rayTracing.layout;
    lending.makeCompute = [this](const std::string& shader, const char* defines) {
        return MakeComputePipeline(shader, false, rayTracing.layout, defines);
    };
    lending.set = [this](const vk::ProbeBindings& probe) { return ProbeSet(probe); };
    lending.deferImage = [this](const vk::Image& image) { DeferDestroy(image); };
    lending.deferBuffer = [this](const vk::Buffer& buffer) { DeferDestroy(buffer); };
    lending.bindAtlases = [this](VkImageView irradiance, VkImageView distance, VkImageView offsets) {
        for (PerFrame& pf : frames) {
            WriteFrameDescriptor(pf, 22, kSampled, VK_NULL_HANDLE, irradiance, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(pf, 23, kSampled, VK_NULL_HANDLE, distance, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(pf, 24, kSampled, VK_NULL_HANDLE, offsets, samplers.nearest,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
        }
    };
    gi.Init(*ctx_, std::move(lending));
}

void VkRenderer::ReleaseGi() { gi.Release(); }

VkDescriptorSet VkRenderer::ProbeSet(const vk::ProbeBindings& probe) {
    const RayTracingGpu::Frame& f = rayTracing.frames[ctx_->frameIndex];
    RtBindings b;
    b.irradiance = probe.irradiance;
    b.distance = probe.distance;
    b.probeOffsets = probe.offsets;
    b.giWork = probe.work;
    b.counters = f.counters.buffer;
    b.lamps = f.lamps.buffer;
    b.first = probe.written;
    b.slot = probe.slot;
    return RtDescriptorSet(frames[ctx_->frameIndex], b);
}

void VkRenderer::WriteGiFields(vk::FrameBlock& b) const {
    const DdgiLayout& l = gi.Volume().layout;
    const bool on = gi.Ran() && l.probes > 0;
    b.ddgiOrigin = glm::vec4(l.origin, float(l.columns));
    b.ddgiSpacing = glm::vec4(l.spacing, float(l.cascades));
    b.ddgiCounts = glm::ivec4(l.counts, on ? 1 : 0);
    b.ddgiSizes = glm::vec4(glm::vec2(l.irradianceSize), glm::vec2(l.distanceSize));
    gi.Volume().ShaderConstants(b.ddgiCasc);
    // Glossy GI: rough reflections take the probes' light from the reflected direction.
    b.rt.w = options.glossy_gi && on && !ctx_->lean && !ctx_->singleTarget ? 1.0f : 0.0f;
}

bool VkRenderer::UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, bool ownCommands) {
    if (!gi.Start(in.cameraPosition, ownCommands)) return false;
    vk::Context& c = *ctx_;
    const bool split = SplitZones() && !ownCommands;
    if (split) c.Timestamp("GI before");
    UploadRayScene(cmd, scene);
    if (split) c.Timestamp("GI ray scene");
    const vk::ProbeInputs inputs = ProbeInputsOf(in.cameraPosition, split);
    if (!gi.Prepare(cmd, inputs)) return false;
    WriteProbeParams(scene, in);
    ReportProbeStats(gi.Record(cmd, inputs));
    return true;
}

vk::ProbeInputs VkRenderer::ProbeInputsOf(const glm::vec3& camera, bool split) const {
    const auto& rt = rayTracing;
    const RayScene& rs = rt.scene;
    const RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
    vk::ProbeInputs in;
    in.camera = camera;
    in.settings = options.gi_settings;
    in.settings.relocation = options.gi_relocation;
    in.hardware = rt.hardware && rt.giTraceHardware != VK_NULL_HANDLE;
    in.hardwareTrace = rt.giTraceHardware;
    in.topLevel = f.top.handle != VK_NULL_HANDLE;
    in.limited = rt.limited;
    in.instances = rs.instanceCount;
    if (rs.instanceCount > 0 && !rs.topNodes.empty()) {
        in.sceneMin = rs.topNodes[0].bmin - glm::vec3(0.5f);
        in.sceneMax = rs.topNodes[0].bmax + glm::vec3(0.5f);
    }
    in.split = split;
    in.frameIndex = ctx_->frameIndex;
    in.counters = &f.counters;
    return in;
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
    const float sunLength = glm::length(in.sunDirection);
    p.uToSun = sunLength > 0.0f ? in.sunDirection / sunLength : glm::vec3(0.0f, 1.0f, 0.0f);
    p.uSunColor = in.sunColor;
    p.uSunCosAngle = SunCosAngle(in.sunAngle);
    p.uIBL = in.environmentStrength;
    p.uSkyIntensity = in.skyBrightness;
    p.uRtInstanceCount = rt.scene.instanceCount;
    p.uLightCount = int32_t(lamps.size());
    gi.WriteParams(static_cast<uint8_t*>(f.params.mapped), p);
    c.FlushBuffer(f.params);
}

void VkRenderer::ReportProbeStats(const vk::ProbeFrame& probes) {
    const DdgiVolume& v = gi.Volume();
    const DdgiLayout& l = v.layout;
    stats.gi_probes_moved = int32_t(probes.counts[0]);
    stats.gi_probes_off = int32_t(probes.counts[1]);
    stats.gi_asleep = int32_t(probes.counts[2]);
    stats.gi_cache_hits = int32_t(probes.counts[3]);
    stats.gi_cache_misses = int32_t(probes.counts[4]);
    stats.gi_skipped = int32_t(probes.counts[5]);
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

} // namespace kx
