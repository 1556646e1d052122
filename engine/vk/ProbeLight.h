#pragma once
// The GI probes' light as the frame hands it on: the probe pass's inputs from the frame slot's ray
// scene, its passes' parameters from the frame's light, its counts into the statistics and its
// description into the frame block. The renderer lends the pass its sets and buffers.
#include <cstdint>

#include <glm/vec3.hpp>

#include "render/RenderSettings.h"
#include "vk/ProbePass.h"
#include "vk/RayTracingGpu.h"

namespace kx {

struct RenderStats;
struct RtParams;

namespace vk {

struct FrameBlock;

// KX_GI_ZONES=1 splits the probes' zone into its steps for profiling; the last step stays
// "GI probes" and the budget adapts to the steps' sum.
bool GiZonesSplit();
// The probes' inputs from the frame slot's ray scene, with the relocation switch folded in.
ProbeInputs ProbeInputsOf(const RayTracingGpu& rt, uint32_t frameIndex, const glm::vec3& camera,
                          const GiSettings& settings, bool relocation, bool split);
// The parameters the three kinds of probe pass share: the sun, the sky and the ray scene's
// instances and lamps.
RtParams ProbeParamsOf(const RtInputs& in, int32_t instances, int32_t lamps);
void ReportProbeStats(const DdgiVolume& volume, const ProbeFrame& probes, RenderStats& stats);
// The probes' description for the scene passes; `glossy`: rough reflections may take the
// probes' light from the reflected direction.
void WriteGiFields(const ProbePass& gi, bool glossy, FrameBlock& b);

} // namespace vk
} // namespace kx
