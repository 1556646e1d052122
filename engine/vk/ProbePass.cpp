/*
 * Records the probe passes that trace light for a volume of probes, blend it into irradiance and
 * distance atlases kept between frames, and count the probes' states. Start checks the pipelines,
 * Prepare plans the volume and remakes the atlases when the plan changed, WriteParams fills the
 * parameter slots, and Record uploads the plan's work list and dispatches. The plan in `volume`
 * drives all of them, so Prepare has to succeed before the later steps. Record advances `frame`,
 * so parameters for a frame have to be written before it. RecordFloors comes after Record,
 * repeating its work with bare programs for timing.
 */
#include "vk/ProbePass.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "platform/Platform.h"
#include "vk/RtParams.h"

namespace kx::vk {

namespace {

// Has to stay a power of two, because FillParams turns it into an index mask: 262144 - 1 = 262143.
constexpr int32_t kCacheEntries = 262144;
// In vec4s, two to an entry: 524288 of them, or 8 MiB at 16 bytes each.
constexpr VkDeviceSize kCacheVec4s = 2 * kCacheEntries;
// Indices in steps of kParamSlot into the parameter memory. WriteParams fills exactly these three
// and DispatchOne selects one through the descriptor set, so both sides have to agree on them.
constexpr uint32_t kSlotTrace = 1, kSlotCount = 5, kSlotClear = 6;

// Compute writes before the next pass's reads and writes.
void ComputeBarrier(VkCommandBuffer cmd) {
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Rounds up to groups of 64: 1 and 64 give one group, 65 gives two, and zero or a negative count
// gives none.
uint32_t Groups(int32_t n) { return uint32_t((std::max(n, 0) + 63) / 64); }

// A compute queue has no fragment stage: the scene passes' reads are ordered by the queues'
// semaphores instead.
VkPipelineStageFlags2 SceneReadStage(bool ownCommands) {
    // Zero adds no bit when it is joined to the callers' other stages, so the same barriers serve
    // both kinds of queue.
    return ownCommands ? 0 : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
}

} // namespace

void ProbePass::Init(Context& device, ProbeLending lending) {
    PipelineBatch batch;
    Init(device, std::move(lending), batch);
    batch.Run(1);
    // The batch is local and ends with this call. With the pointer cleared, Usable looks at the
    // pipeline handles themselves.
    batch_ = nullptr;
    SayIfUnmade();
}

// Only queues the four pipelines. The pass keeps the batch's address and Usable asks it from then
// on, so the batch has to outlive those calls. Without a pipeline layout nothing is queued.
void ProbePass::Init(Context& device, ProbeLending lending, PipelineBatch& batch) {
    device_ = &device;
    batch_ = &batch;
    lending_ = std::move(lending);
    if (!lending_.layout) return;
    const std::pair<PendingPipeline*, const char*> made[] = {{&trace, "ddgi_trace.comp"},
                                                         {&relocate, "ddgi_relocate.comp"},
                                                         {&irradiance, "ddgi_irradiance.comp"},
                                                         {&distance, "ddgi_distance.comp"}};
    // The job may run after this function returns, so it owns a copy of the shader's name. It also
    // holds `this`, so the pass must stay at its address until the batch has run.
    for (const auto& [slot, shader] : made)
        batch.Add(slot, [this, shader = std::string(shader)] { return lending_.makeCompute(shader, nullptr); }, shader);
}

bool ProbePass::Usable() {
    return Usable(trace) && Usable(relocate) && Usable(irradiance) && Usable(distance);
}

bool ProbePass::Usable(const PendingPipeline& pipeline) {
    return batch_ ? batch_->Usable(pipeline) : VkPipeline(pipeline) != VK_NULL_HANDLE;
}

// Silent without a layout, since no pipeline was asked for then.
void ProbePass::SayIfUnmade() const {
    if (lending_.layout && !Made()) Log(LogLevel::Error, "Vulkan: GI isn't available (its shaders didn't compile)");
}

// Destroys the pipelines at once and not through the lent deferral, so the GPU must have finished
// with them. Handles are nulled, which lets a second call pass over them.
void ProbePass::Release() {
    if (!device_) return;
    Context& c = *device_;
    for (PendingPipeline* p : {&trace, &relocate, &irradiance, &distance}) {
        if (*p) vkDestroyPipeline(c.device, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    for (VkPipeline* p : {&bareTrace, &bareWalk, &bareIrradiance, &bareDistance}) {
        if (*p) vkDestroyPipeline(c.device, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    for (Image* img : {&irradianceAtlas, &distanceAtlas, &offsets, &floorIrradiance, &floorDistance, &floorOffsets})
        c.DestroyImage(*img);
    c.DestroyBuffer(work);
    volume = DdgiVolume{};
    frame = 0;
    ran = false;
    std::fill(std::begin(countersHold), std::end(countersHold), false);
}

bool ProbePass::Start(const glm::vec3& camera, bool onOwnCommands) {
    // Cleared before any early return: `ran` turns true again only in Record, so a frame that
    // stops at Start or Prepare doesn't count as run.
    ran = false;
    ownCommands = onOwnCommands;
    if (!Usable()) return false;
    centre = camera;
    return true;
}

bool ProbePass::Prepare(VkCommandBuffer cmd, const ProbeInputs& inputs) {
    // An empty ray scene ends the frame's GI, except in limited mode with probes already laid out,
    // where planning goes on.
    if (inputs.instances == 0 && !(inputs.limited && volume.layout.probes > 0)) return false;
    // Kept in members because WriteParams, which hands them to the shaders, isn't given the
    // inputs.
    classify = inputs.settings.classify;
    relocation = inputs.settings.relocation;
    const bool changed = Plan(inputs);
    if (volume.layout.probes == 0) return false;
    // An unchanged plan keeps the atlases and their gathered light. A changed one, or a missing
    // work buffer, remakes and clears everything.
    return (!changed && work.buffer) || MakeAtlases(cmd, inputs.hardware);
}

bool ProbePass::Plan(const ProbeInputs& inputs) {
    const Context& c = *device_;
    // Plan the frame against the last frame's measured time (not the smoothed one, whose lag of
    // some twenty frames would swing the budget round its target) and the level's bounds.
    // On its own command buffer the probes' time is the second queue's.
    volume.measured_ms = 0.0f;
    // Sums every matching zone, so a split zone still gives the budget its whole cost: steps of
    // 0.25, 0.5 and 0.25 ms count as 1 ms.
    for (const Context::GpuTiming& t : c.gpuTimings)
        if (ownCommands ? t.name == "async compute" : IsGiTimeZone(t.name, inputs.split)) volume.measured_ms += t.LastMs();
    // Vulkan guarantees at least 4096 here, so the lower bound changes nothing on a conforming
    // device.
    volume.max_image_size = int32_t(std::max<uint32_t>(c.properties.limits.maxImageDimension2D, 4096));
    return volume.Plan(inputs.settings, inputs.camera, inputs.sceneMin, inputs.sceneMax, inputs.hardware,
                       inputs.limited);
}

bool ProbePass::MakeAtlases(VkCommandBuffer cmd, bool hardware) {
    Context& c = *device_;
    const DdgiLayout& l = volume.layout;
    // Earlier frames may still be using these on the GPU, so they are handed over for later
    // destruction before their members are overwritten.
    lending_.deferImage(irradianceAtlas);
    lending_.deferImage(distanceAtlas);
    lending_.deferImage(offsets);
    lending_.deferBuffer(work);
    // Emptied as well as deferred: MakeFloorImages takes a set handle to mean that the spare
    // images fit the present layout.
    for (Image* img : {&floorIrradiance, &floorDistance, &floorOffsets}) {
        lending_.deferImage(*img);
        *img = Image{};
    }
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Rounded up so that a part-filled last row has room: 1000 probes in 64 columns need 16 rows.
    const int32_t rows = (l.probes + l.columns - 1) / l.columns;
    irradianceAtlas = c.CreateImage(uint32_t(l.irradiance_size.x), uint32_t(l.irradiance_size.y),
                                    VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    distanceAtlas = c.CreateImage(uint32_t(l.distance_size.x), uint32_t(l.distance_size.y), VK_FORMAT_R16G16_SFLOAT,
                                  usage);
    offsets = c.CreateImage(uint32_t(l.columns), uint32_t(rows), VK_FORMAT_R32G32B32A32_SFLOAT, usage);
    // Counted in vec4s: ray_base, then 128 for each probe of the budget's cap, then the cache. A
    // cap of 1000 takes 128000 + 524288 = 652288 vec4s after ray_base. FillParams places the cache
    // by kRaysPerProbe, so the 128 here has to agree with it. Sizing by the cap lets the traced
    // count vary without a new buffer.
    const VkDeviceSize vec4s = VkDeviceSize(volume.ray_base) + VkDeviceSize(volume.budget_cap) * 128 + kCacheVec4s;
    work = c.CreateBuffer(vec4s * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    // Whatever was created stays in its member, and the next call defers it before making new
    // ones.
    if (!irradianceAtlas.image || !distanceAtlas.image || !offsets.image || !work.buffer) {
        volume.layout.probes = 0;   // try again next frame
        return false;
    }
    ClearAtlases(cmd);
    lending_.bindAtlases(irradianceAtlas.view, distanceAtlas.view, offsets.view);
    // Counters still to be read describe the old layout, so each slot's next read is skipped.
    std::fill(std::begin(countersHold), std::end(countersHold), false);
    if (l.fitted)
        Log(LogLevel::Info, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
            double(l.spacing.x), volume.effective_budget);
    else
        Log(LogLevel::Info, "GI: %d cascades of %d x %d x %d probes round the camera, %.1f m apart at first, up to %d a frame%s",
            l.cascades, l.counts.x, l.counts.y, l.counts.z, double(volume.cascades[0].spacing.x),
            volume.effective_budget, hardware ? "" : " (no ray tracing hardware)");
    return true;
}

void ProbePass::ClearAtlases(VkCommandBuffer cmd) {
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkClearColorValue zero{}, far{};
    // The mean square saturates at the largest half float.
    far.float32[0] = 10000.0f;
    // The square of 10000 is 100,000,000, far above what the 16-bit channel can hold.
    far.float32[1] = 65504.0f;
    for (Image* img : {&irradianceAtlas, &distanceAtlas, &offsets}) {
        // UNDEFINED discards the old contents, which the clear replaces anyway. The images then
        // stay in GENERAL, which allows both storage writes and sampling.
        ImageBarrier(cmd, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdClearColorImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, img == &distanceAtlas ? &far : &zero, 1, &all);
    }
    // A new buffer's contents are undefined, so the cache and ray ranges would otherwise start as
    // garbage.
    vkCmdFillBuffer(cmd, work.buffer, 0, VK_WHOLE_SIZE, 0);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

void ProbePass::FillParams(RtParams& p) const {
    const DdgiLayout& l = volume.layout;
    p.uDdgi = l.probes > 0 ? 1 : 0;
    p.uDdgiOrigin = l.origin;
    p.uDdgiSpacing = l.spacing;
    p.uDdgiCounts = l.counts;
    p.uDdgiColumns = l.columns;
    p.uDdgiIrrSize = glm::vec2(l.irradiance_size);
    p.uDdgiDistSize = glm::vec2(l.distance_size);
    p.uDdgiCascades = l.cascades;
    volume.ShaderConstants(p.uDdgiCasc);
    p.uRaysPerProbe = DdgiVolume::kRaysPerProbe;
    p.uProbeCount = l.probes;
    p.uProbesPerFrame = volume.traced;
    p.uListCount = volume.list_entries;
    p.uRayBase = volume.ray_base;
    // Offset by the cap and not by this frame's count, so cached entries keep their place while
    // the budget moves. It has to match the size worked out in MakeAtlases.
    p.uCacheBase = volume.ray_base + volume.budget_cap * DdgiVolume::kRaysPerProbe;
    // Masking wraps an index into the table: 262145 becomes 1. Zero when the layout has no cache.
    p.uCacheMask = l.cache ? kCacheEntries - 1 : 0;
    // Without ray tracing hardware the age limit is doubled and the refresh value halved: 480 and
    // 1/16 against 240 and 1/8.
    p.uCacheMaxAge = l.hardware ? 240 : 480;
    p.uCacheRefresh = l.hardware ? 0.125f : 0.0625f;
    p.uHysteresis = 0.97f;
    p.uClassify = classify ? 1 : 0;
    p.uRelocate = relocation ? 1 : 0;
}

// `p` arrives by value with the light and scene already set, and the volume's fields are added
// here. `slots` has to reach past slot 6, so at least seven times kParamSlot bytes.
void ProbePass::WriteParams(uint8_t* slots, RtParams p) const {
    p.uRayRotation = glm::mat4(DdgiRayRotation(float(frame)));
    p.uFrame = frame;
    FillParams(p);
    // The three copies differ only in the mode, which lets one relocation pipeline update, count
    // or clear depending on the slot bound.
    for (const auto& [slot, mode] : {std::pair{kSlotTrace, 0}, std::pair{kSlotCount, 1}, std::pair{kSlotClear, 2}}) {
        p.uDdgiMode = mode;
        std::memcpy(slots + slot * kParamSlot, &p, sizeof p);
    }
}

ProbeFrame ProbePass::Record(VkCommandBuffer cmd, const ProbeInputs& inputs) {
    UploadWork(cmd, inputs);
    if (inputs.split) device_->Timestamp("GI inputs");
    Dispatch(cmd, inputs);
    ++frame;
    ran = true;
    ProbeFrame out;
    out.ran = true;
    // These are the counts last read back, from an earlier use of a frame slot, not those of the
    // commands just recorded.
    std::copy(std::begin(counts), std::end(counts), std::begin(out.counts));
    return out;
}

void ProbePass::UploadWork(VkCommandBuffer cmd, const ProbeInputs& inputs) {
    Context& c = *device_;
    // Last frame's reads of the probes end before this frame writes them.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | SceneReadStage(ownCommands),
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The counters this frame slot wrote a round of frames ago.
    const uint32_t slot = inputs.frameIndex % kProbeFrameSlots;
    const Buffer& counters = *inputs.counters;
    // A slot not yet written since the start or the last remake has nothing to read, and `counts`
    // keeps its values. Otherwise the GPU must be done with the slot's previous frame, and the
    // invalidation makes its writes visible to the CPU.
    if (countersHold[slot]) {
        c.InvalidateBuffer(counters);
        std::memcpy(counts, counters.mapped, sizeof counts);
    }
    // Zeroes eight 32-bit words. The copy above happens while recording and this fill later on the
    // GPU, so the old counts aren't lost.
    vkCmdFillBuffer(cmd, counters.buffer, 0, 32, 0);
    const size_t words = volume.work_list.size();
    // vkCmdUpdateBuffer takes at most 65536 bytes, which is 16384 words of 4. A list of 40000
    // words goes in pieces of 16384, 16384 and 7232. An empty list records nothing, as a size of
    // zero isn't allowed.
    for (size_t at = 0; at < words; at += 16384) {
        const size_t n = std::min<size_t>(16384, words - at);
        vkCmdUpdateBuffer(cmd, work.buffer, at * 4, n * 4, volume.work_list.data() + at);
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    countersHold[slot] = true;
}

void ProbePass::Dispatch(VkCommandBuffer cmd, const ProbeInputs& inputs) {
    Context& c = *device_;
    // Clearing comes first, with a barrier, so that the trace reads the offsets already reset.
    if (volume.cleared > 0) {
        DispatchOne(cmd, relocate, kSlotClear, offsets, Groups(volume.cleared), 1);
        ComputeBarrier(cmd);
    }
    if (volume.traced > 0) {
        // Four groups in x for each traced probe in y: 300 probes make 1200 groups.
        DispatchOne(cmd, Tracer(inputs), kSlotTrace, offsets, 4, uint32_t(volume.traced));
        ComputeBarrier(cmd);
        if (inputs.split) c.Timestamp("GI trace");
        DispatchOne(cmd, relocate, kSlotTrace, offsets, Groups(volume.traced), 1);
        ComputeBarrier(cmd);
        // The two blends write different atlases, so they need no barrier between them; the one
        // after covers both.
        DispatchOne(cmd, irradiance, kSlotTrace, irradianceAtlas, uint32_t(volume.traced), 1);
        DispatchOne(cmd, distance, kSlotTrace, distanceAtlas, uint32_t(volume.traced), 1);
        ComputeBarrier(cmd);
        if (inputs.split) c.Timestamp("GI update");
    }
    // Runs even when nothing was traced, and over all the probes, because UploadWork has already
    // zeroed this slot's counters and marked them as held. Coming last, it sees the frame's clears
    // and moves.
    DispatchOne(cmd, relocate, kSlotCount, offsets, Groups(volume.layout.probes), 1);
    const VkPipelineStageFlags2 readers =
        VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | SceneReadStage(ownCommands) | VK_PIPELINE_STAGE_2_HOST_BIT;
    // The host stage is for the counters, which the CPU reads when this frame slot comes round
    // again.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, readers,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_HOST_READ_BIT);
}

// Ray queries when the frame traces by hardware (a ray scene with its top level built) and their
// variant was made, else the compute tracer: a frame reads (and so waits for) that one alone.
VkPipeline ProbePass::Tracer(const ProbeInputs& inputs) {
    tracedByQueries = inputs.hardware && inputs.instances > 0 && inputs.topLevel;
    if (tracedByQueries) {
        if (const VkPipeline queries = ReadPipeline(inputs.hardwareTrace)) return queries;
        // The flag has to name the tracer that really runs, since RecordFloors picks its pipelines
        // and zone names by it.
        tracedByQueries = false;
    }
    return trace;
}

// One set a pass: the atlases read at 9, 15 and 13, the written one at 16. A pipeline whose
// programs compiled but which the driver refused is skipped (the atlases keep their contents).
void ProbePass::DispatchOne(VkCommandBuffer cmd, VkPipeline pipe, uint32_t slot, const Image& written, uint32_t x,
                            uint32_t y) {
    if (!pipe) return;
    ProbeBindings b;
    b.irradiance = irradianceAtlas.view;
    b.distance = distanceAtlas.view;
    b.offsets = offsets.view;
    b.work = work.buffer;
    b.written = written.view;
    b.slot = slot;
    const VkDescriptorSet set = lending_.set(b);
    if (!set) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, lending_.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, x, y, 1);
}

void ProbePass::RecordFloors(VkCommandBuffer cmd, bool topLevel, const std::function<void(VkCommandBuffer)>& buildTop) {
    static const bool on = platform::EnvFlag("KX_GI_FLOORS");
    Context& c = *device_;
    // Needs Record to have run this frame: the floors reuse its work list, its parameters and the
    // tracer it chose.
    if (!on || volume.traced <= 0 || volume.layout.probes == 0) return;
    // The bare rays through the frame's own tracer, then (with a top level to query) through the
    // other one: the two tracers' floors for the same rays in the same frame.
    TraceBare(cmd, tracedByQueries, "GI floor: bare trace");
    // After a frame traced by queries this times the walk, and after a walked frame the queries.
    if (topLevel) TraceBare(cmd, !tracedByQueries, tracedByQueries ? "GI floor: bare walk" : "GI floor: bare queries");
    if (topLevel) {
        // The frame's top level again, from the same instance records, into a spare one.
        buildTop(cmd);
        c.Timestamp("GI floor: top level build");
    }
    // The update again: the relocation as it is (its scan and rule are all it does), the blends
    // by bare programs, all into spare images of the atlases' sizes.
    if (!bareIrradiance) {
        bareIrradiance = lending_.makeCompute("ddgi_irradiance.comp", "#define DDGI_BARE_UPDATE 1\n");
        bareDistance = lending_.makeCompute("ddgi_distance.comp", "#define DDGI_BARE_UPDATE 1\n");
    }
    if (!bareIrradiance || !bareDistance || !MakeFloorImages(cmd)) return;
    // Only the written image differs from the frame's own update. DispatchOne still binds the real
    // atlases for reading.
    DispatchOne(cmd, relocate, kSlotTrace, floorOffsets, Groups(volume.traced), 1);
    ComputeBarrier(cmd);
    DispatchOne(cmd, bareIrradiance, kSlotTrace, floorIrradiance, uint32_t(volume.traced), 1);
    DispatchOne(cmd, bareDistance, kSlotTrace, floorDistance, uint32_t(volume.traced), 1);
    ComputeBarrier(cmd);
    c.Timestamp("GI floor: bare update");
}

void ProbePass::TraceBare(VkCommandBuffer cmd, bool byQueries, const char* zone) {
    // A reference, so that the pipeline made below lands in its member, is reused by later frames
    // and is destroyed in Release.
    VkPipeline& bare = byQueries ? bareTrace : bareWalk;
    if (!bare) {
        static const std::string preamble = std::string(kHardwarePreamble) + "#define DDGI_BARE_RAYS 1\n";
        bare = lending_.makeCompute("ddgi_trace.comp", byQueries ? preamble.c_str() : "#define DDGI_BARE_RAYS 1\n");
    }
    // Without its pipeline the zone is left out, and the next call tries to make it again.
    if (!bare) return;
    // The same rays as the frame's trace: its parameters, list and offsets (and top level).
    DispatchOne(cmd, bare, kSlotTrace, offsets, 4, uint32_t(volume.traced));
    ComputeBarrier(cmd);
    device_->Timestamp(zone);
}

bool ProbePass::MakeFloorImages(VkCommandBuffer cmd) {
    // MakeAtlases empties this handle whenever it remakes the atlases, so an image found here has
    // the present size.
    if (floorIrradiance.image) return true;
    Context& c = *device_;
    const DdgiLayout& l = volume.layout;
    // No transfer use, unlike the atlases: these images are never cleared, only written by the
    // bare passes.
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    floorIrradiance = c.CreateImage(uint32_t(l.irradiance_size.x), uint32_t(l.irradiance_size.y),
                                    VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    floorDistance = c.CreateImage(uint32_t(l.distance_size.x), uint32_t(l.distance_size.y), VK_FORMAT_R16G16_SFLOAT,
                                  usage);
    floorOffsets = c.CreateImage(uint32_t(l.columns), uint32_t((l.probes + l.columns - 1) / l.columns),
                                 VK_FORMAT_R32G32B32A32_SFLOAT, usage);
    if (!floorIrradiance.image || !floorDistance.image || !floorOffsets.image) return false;
    for (Image* img : {&floorIrradiance, &floorDistance, &floorOffsets})
        ImageBarrier(cmd, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    return true;
}

} // namespace kx::vk
