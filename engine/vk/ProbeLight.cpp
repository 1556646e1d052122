// The GI probes' light as the frame hands it on: the pass's inputs from the frame slot's ray
// scene, its parameters from the frame's light, its counts into the statistics and its
// description into the frame block.
#include "vk/ProbeLight.h"

#include <glm/geometric.hpp>

#include "platform/Platform.h"
#include "render/RayScene.h"
#include "render/RenderStats.h"
#include "vk/FrameBlock.h"
#include "vk/RtParams.h"

namespace kx::vk {

bool GiZonesSplit() {
    static const bool on = platform::EnvFlag("KX_GI_ZONES");
    return on;
}

void WriteGiFields(const ProbePass& gi, bool glossy, FrameBlock& b) {
    const DdgiLayout& l = gi.Volume().layout;
    const bool on = gi.Ran() && l.probes > 0;
    b.ddgiOrigin = glm::vec4(l.origin, float(l.columns));
    b.ddgiSpacing = glm::vec4(l.spacing, float(l.cascades));
    b.ddgiCounts = glm::ivec4(l.counts, on ? 1 : 0);
    b.ddgiSizes = glm::vec4(glm::vec2(l.irradiance_size), glm::vec2(l.distance_size));
    gi.Volume().ShaderConstants(b.ddgiCasc);
    // Glossy GI: rough reflections take the probes' light from the reflected direction.
    b.rt.w = glossy && on ? 1.0f : 0.0f;
}

ProbeInputs ProbeInputsOf(const RayTracingGpu& rt, uint32_t frameIndex, const glm::vec3& camera,
                          const GiSettings& settings, bool relocation, bool split) {
    const RayScene& rs = rt.scene;
    const RayTracingGpu::Frame& f = rt.frames[frameIndex];
    ProbeInputs in;
    in.camera = camera;
    in.settings = settings;
    in.settings.relocation = relocation;
    // The frame's flag holds only when the hardware GI trace is there or will be (UploadRayScene
    // asks the catalogue); the pass reads it only when it traces by ray queries.
    in.hardware = rt.hardware;
    in.hardwareTrace = &rt.giTraceHardware;
    in.topLevel = f.top.handle != VK_NULL_HANDLE;
    in.limited = rt.limited;
    in.instances = rs.instance_count;
    if (rs.instance_count > 0 && !rs.top_nodes.empty()) {
        in.sceneMin = rs.top_nodes[0].bmin - glm::vec3(0.5f);
        in.sceneMax = rs.top_nodes[0].bmax + glm::vec3(0.5f);
    }
    in.split = split;
    in.frameIndex = frameIndex;
    in.counters = &f.counters;
    return in;
}

RtParams ProbeParamsOf(const RtInputs& in, int32_t instances, int32_t lamps) {
    RtParams p;
    const float sunLength = glm::length(in.sunDirection);
    p.uToSun = sunLength > 0.0f ? in.sunDirection / sunLength : glm::vec3(0.0f, 1.0f, 0.0f);
    p.uSunColor = in.sunColor;
    p.uSunCosAngle = SunCosAngle(in.sunAngle);
    p.uIBL = in.environmentStrength;
    p.uSkyIntensity = in.skyBrightness;
    p.uRtInstanceCount = instances;
    p.uLightCount = lamps;
    return p;
}

void ReportProbeStats(const DdgiVolume& v, const ProbeFrame& probes, RenderStats& stats) {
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
    stats.gi_budget = v.effective_budget;
    stats.gi_cleared = v.cleared;
    stats.gi_pending = v.still_pending;
    stats.gi_most_traced = v.most_traced;
    stats.gi_scrolled = double(v.scrolled);
    stats.gi_probes = l.probes;
    for (int k = 0; k < 4; ++k) stats.gi_cascade_boxes[k] = v.CascadeBox(k);
}

} // namespace kx::vk
