// GPU particles on Vulkan: the rings, records and draw list come from the shared planner; this
// file records the simulation, the keys and the bitonic sort into the frame, and the particle
// pass draws the list after the main pass, against its finished depth (inside it with MSAA).
#include <algorithm>
#include <cstring>
#include <vector>

#include "render/Texture.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// One mask for the compute passes and the draws. The stage flags of a push have to match the range
// declared in the pipeline layout, so layouts.particlePipeline and layouts.scenePipeline must both
// declare this set of stages.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr uint32_t kMostGroups = 65535;   // the least every device allows along each axis
constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// A dispatch too large for the group limit is split, and group ids restart at zero in each part;
// rowBase tells the shader which record row its part begins with.
struct SimPush {
    int32_t pass, count, rowBase;
};
struct KeysPush {
    float camera[3];
};
// k is the merge size and j the compare distance, both in entries. Mode 0 uses neither, mode 1
// uses both, and mode 2 uses k alone. groupBase plays the part here that rowBase plays for the
// simulation.
struct SortPush {
    int32_t mode;
    uint32_t k, j, groupBase;
};
// The particle and ribbon programs' block.
struct DrawPush {
    // A sprite draw puts 0 or 1 in sorted, while a ribbon draw puts its number of points there.
    // The -1 defaults stand for no curve row and no texture.
    uint32_t first = 0, sorted = 0;
    int32_t curveRow = -1, texture = -1;
    glm::vec4 colorStart{0.0f}, colorEnd{0.0f}, size{0.0f}, flipbook{0.0f}, extra{0.0f};
};
// The block is 16 bytes of scalars and then five vec4s of 16 bytes. The vectors start at offset
// 16, so there is no padding between the two parts.
static_assert(sizeof(DrawPush) == 96, "the particle push block is 96 bytes");

// Goes between passes that read and write the same storage buffers, so the later one sees finished
// results.
void ComputeToCompute(VkCommandBuffer cmd) { vk::MemoryBarrier(cmd, kCompute, kStorageRW, kCompute, kStorageRW); }

// With lit at -1, a plain emitter is lit and an additive one is not; 0 and 1 override the blend
// mode either way.
bool Lit(const ParticleEmitter& e) { return e.lit < 0 ? !e.additive : e.lit > 0; }

} // namespace

// The planner calls this when no free range fits. Offsets don't change, since the old contents go
// to the start of the new buffer: from 4096 to 8192 particles, 196608 bytes are copied into a
// buffer of 393216.
void VkRenderer::GrowParticlePool(uint32_t oldCapacity, uint32_t newCapacity) {
    vk::Context& c = *ctx_;
    // The wait covers both the old buffer, which is destroyed, and the frame sets rewritten at the
    // end, either of which a submitted frame may still use.
    vkDeviceWaitIdle(c.device);
    vk::Buffer grown = c.CreateBuffer(VkDeviceSize(newCapacity) * 48u, kParticlePoolUsage, false);
    if (!grown.buffer) {
        Log(LogLevel::Error, "Vulkan: %s failed (%d)", "growing the particle pool", int(VK_ERROR_OUT_OF_DEVICE_MEMORY));
        return;
    }
    if (oldCapacity > 0 && particlePool.buffer) {
        const VkBuffer from = particlePool.buffer, to = grown.buffer;
        // This must have run to its end before the old pool is destroyed below, so it can't be
        // recorded into the frame's own commands.
        c.SubmitNow([&](VkCommandBuffer cmd) {
            const VkBufferCopy region{0, 0, VkDeviceSize(oldCapacity) * 48u};
            vkCmdCopyBuffer(cmd, from, to, 1, &region);
        });
    }
    c.DestroyBuffer(particlePool);
    particlePool = grown;
    // Binding 12 of each frame slot's sets named the old buffer, not just the current slot's, so
    // they are all pointed at the new one.
    for (PerFrame& frame : frames)
        WriteFrameDescriptor(frame, 12, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, particlePool.buffer, VK_NULL_HANDLE,
                             VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
}

// Takes a range for count particles from the planner's slots. The pool may be replaced during the
// call, so a handle to particlePool read earlier is stale afterwards.
uint32_t VkRenderer::AllocParticles(uint32_t count) {
    return particlePlanner.slots.Alloc(count, [this](uint32_t o, uint32_t n) { GrowParticlePool(o, n); });
}

// Reads back the slot's earlier counts, plans the frame, uploads the plan, then records the work.
// Later steps depend on earlier ones: planning can replace the pool and uploading can replace the
// order buffer, so the descriptor set is written only after both.
void VkRenderer::SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& camera) {
    vk::Context& c = *ctx_;
    PerFrame& frame = frames[c.frameIndex];
    // This slot's last simulation counted its emitters' live particles two frames ago.
    if (frame.particleCountsPending && frame.particleScratch.mapped) {
        // The GPU wrote these counts, and memory that isn't host-coherent would show the CPU old
        // values without this.
        c.InvalidateBuffer(frame.particleScratch);
        ParticlePlanner::ApplyLiveCounts(scene, frame.particleCountEntities,
                                         static_cast<const uint32_t*>(frame.particleScratch.mapped),
                                         std::min<size_t>(frame.particleCountEntities.size(),
                                                          size_t(frame.particleScratch.size / 4)));
    }
    // Lowered here and raised again only once new counts are on their way, so a frame without a
    // simulation can't have old counts applied a second time.
    frame.particleCountsPending = false;
    fluidPass.ReadStats(c.frameIndex, scene);
    // Installed once, on the first frame. The function also stores the step in the emitter, so the
    // value the planner sees and the one left in fluid_step are the same.
    if (!particlePlanner.fluid_due_time)
        particlePlanner.fluid_due_time = [](ParticleEmitter& e) { return e.fluid_step = FluidStepTime(e); };
    ParticleFrame& pf = particleFrame;
    // The planner gets a single answer for ribbons, so one missing pipeline of the two turns both
    // kinds off.
    const bool ribbons = pipelines.ribbons && pipelines.additiveRibbons;
    particlePlanner.Plan(scene, camera, int64_t(frameCounter), ribbons, pf,
                         [this](uint32_t o, uint32_t n) { GrowParticlePool(o, n); });
    // The live count is 64-bit and the statistic is not, so the count is cut to the largest int32
    // before it is added.
    stats.particles += int32_t(std::min<int64_t>(pf.live_particles, 0x7FFFFFFF));
    // The buffer holds curves first and ribbon points after them, and the planner counts points
    // from zero. With 64 curve vectors, a ribbon whose first point is 5 is read from index 69.
    // This must happen once per plan, as a second run would shift the ribbons again.
    for (ParticleDraw& d : pf.draws)
        if (d.ribbon) d.first += uint32_t(pf.curves.size());

    // The curves, then the ribbons' points (binding 14).
    const size_t curveBytes = pf.curves.size() * sizeof(glm::vec4), pointBytes = pf.ribbon_points.size() * sizeof(glm::vec4);
    // With neither curves nor points the buffer is left alone. The sizes of the two parts are
    // checked separately below, since one may be empty.
    if (curveBytes + pointBytes > 0) {
        Grow(frame.particleCurves, curveBytes + pointBytes, 14);
        auto* to = static_cast<uint8_t*>(frame.particleCurves.mapped);
        if (curveBytes) std::memcpy(to, pf.curves.data(), curveBytes);
        if (pointBytes) std::memcpy(to + curveBytes, pf.ribbon_points.data(), pointBytes);
        c.FlushBuffer(frame.particleCurves);
    }
    // The draw list and its curves stay valid past this exit; only this frame's simulation and
    // sort are left out.
    if (pf.records.empty() || !pipelines.particleSim) return;

    Grow(frame.particleEmitters, pf.records.size() * sizeof(ParticleRecord), kNoBinding);
    std::memcpy(frame.particleEmitters.mapped, pf.records.data(), pf.records.size() * sizeof(ParticleRecord));
    c.FlushBuffer(frame.particleEmitters);
    // Four bytes per record, which is also the size the fill further down clears.
    const size_t countBytes = std::max<size_t>(4, pf.records.size() * 4);
    Grow(frame.particleScratch, countBytes, kNoBinding);
    // Kept with the slot because the plan will have moved on when these counts are read back;
    // count i belongs to entity i of this copy.
    frame.particleCountEntities = pf.record_entities;
    frame.particleCountsPending = true;
    // Room for one job even when there are none, because binding 11 is written in either case.
    Grow(frame.particleJobs, std::max<size_t>(16, pf.sort_jobs.size() * sizeof(glm::uvec4)), kNoBinding);
    if (!pf.sort_jobs.empty()) {
        std::memcpy(frame.particleJobs.mapped, pf.sort_jobs.data(), pf.sort_jobs.size() * sizeof(glm::uvec4));
        c.FlushBuffer(frame.particleJobs);
    }
    const VkDeviceSize orderBytes = VkDeviceSize(pf.order_entries) * 8u;
    // Grows and never shrinks, so a frame with fewer entries uses only the front of the buffer.
    // The device is idled first because earlier frames may still read it.
    if (particleOrderBytes < orderBytes) {
        vkDeviceWaitIdle(c.device);
        c.DestroyBuffer(particleOrder);
        // Transfer source too, so that a check can read the order back.
        particleOrder = c.CreateBuffer(orderBytes,
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                       false);
        particleOrderBytes = uint32_t(orderBytes);
        for (PerFrame& f : frames)
            WriteFrameDescriptor(f, 13, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, particleOrder.buffer, VK_NULL_HANDLE,
                                 VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    }

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.particle;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) {
        // No work will be recorded for this slot, so its count buffer will hold nothing worth
        // reading.
        frame.particleCountsPending = false;
        return;
    }
    // Position in the array sets the binding, from 11 for the jobs to 15 for the order buffer.
    // These numbers belong to the particle layout: in the scene sets the order buffer is at 13 and
    // the curves at 14.
    const VkBuffer bound[5] = {frame.particleJobs.buffer, particlePool.buffer, frame.particleEmitters.buffer,
                               frame.particleScratch.buffer, particleOrder.buffer};
    for (uint32_t b = 0; b < 5; ++b)
        WriteDescriptor(set, 11 + b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bound[b], VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    const bool fluids = fluidPass.Prepare(c.frameIndex, scene, particleFrame.fluids, set);

    // The context's compute queue takes the work when it has one: the graphics part before its
    // hand-off (the last frame's draws included) comes first, and the draws after it wait for
    // it, both through the queues' semaphores; a compute queue knows no vertex stage.
    const VkCommandBuffer separate = c.ComputeCommands();
    const VkCommandBuffer work = separate ? separate : cmd;
    // With a separate queue the semaphores do the waiting, so the vertex stage and its reads drop
    // out of the barriers below. On one queue they stay in.
    const VkPipelineStageFlags2 draws = separate ? VK_PIPELINE_STAGE_2_NONE : VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    const VkAccessFlags2 drawReads = separate ? VK_ACCESS_2_NONE : VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    // The last frame's draws read the pool; the counts start at zero.
    vk::MemoryBarrier(work, draws | VK_PIPELINE_STAGE_2_TRANSFER_BIT, drawReads | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    vkCmdFillBuffer(work, frame.particleScratch.buffer, 0, countBytes, 0);
    // Clears this frame's entries to all ones, so those the keys pass leaves unwritten hold a
    // known value instead of an older frame's.
    if (!pf.sort_jobs.empty()) vkCmdFillBuffer(work, particleOrder.buffer, 0, orderBytes, 0xFFFFFFFFu);
    vk::MemoryBarrier(work, VK_PIPELINE_STAGE_2_TRANSFER_BIT | draws, VK_ACCESS_2_TRANSFER_WRITE_BIT | drawReads,
                      kCompute, kStorageRW);
    RecordParticleWork(work, pf, set, fluids, camera);
    // The live counts go to the host; on one queue the draws read what the passes wrote.
    vk::MemoryBarrier(work, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, draws | VK_PIPELINE_STAGE_2_HOST_BIT,
                      drawReads | VK_ACCESS_2_HOST_READ_BIT);
}

// Records the simulation by chain depth, then the fluids, then the keys and the sort. The keys
// come last but one because they are made from the positions the earlier passes leave. cmd may
// belong to a compute-only queue, so only compute commands go in.
void VkRenderer::RecordParticleWork(VkCommandBuffer cmd, const ParticleFrame& pf, VkDescriptorSet set, bool fluids,
                                    const glm::vec3& camera) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.particlePipeline, 0, 1, &set, 0, nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.particleSim);
    // Whole groups of 64, rounded up: 64 particles take 1 group and 65 take 2. One width serves
    // all rows, so it follows the largest emitter.
    const uint32_t groupsX = (pf.largest_capacity + 63u) / 64u;
    // Entries pass and pass + 1 of depth_rows bound the rows of one depth. Depths run in turn with
    // a barrier between them, so a row can use the results of a shallower one; an empty depth
    // costs neither a dispatch nor a barrier.
    for (int pass = 0; pass <= ParticlePlanner::kMostChainDepth; ++pass) {
        const uint32_t begin = pf.depth_rows[size_t(pass)], end = pf.depth_rows[size_t(pass) + 1];
        if (end <= begin) continue;
        for (uint32_t row = begin; row < end; row += kMostGroups) {
            const SimPush push{pass, 1, int32_t(row)};
            vkCmdPushConstants(cmd, layouts.particlePipeline, kPushStages, 0, sizeof push, &push);
            vkCmdDispatch(cmd, groupsX, std::min(kMostGroups, end - row), 1);
        }
        ComputeToCompute(cmd);
    }
    if (fluids) fluidPass.Dispatch(cmd);

    // Sorting takes both pipelines; with either missing the order buffer keeps its fill.
    if (!pf.sort_jobs.empty() && pipelines.particleKeys && pipelines.particleSort) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.particleKeys);
        const KeysPush keys{{camera.x, camera.y, camera.z}};
        vkCmdPushConstants(cmd, layouts.particlePipeline, kPushStages, 0, sizeof keys, &keys);
        // One row of groups per job, wide enough for the largest sorted emitter.
        vkCmdDispatch(cmd, (pf.largest_sorted_capacity + 63u) / 64u, uint32_t(pf.sort_jobs.size()), 1);
        ComputeToCompute(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.particleSort);
        // The sort works in blocks of 1024 entries. It relies on n being 1024 times a power of
        // two: the merge size doubles from 2048, and a value of n between two sizes would never
        // get its last merge.
        const uint32_t n = pf.order_entries, blocks = n / 1024u;
        // Records one step over all blocks, split at the group limit. The parts of a step touch
        // different blocks or pairs, so the barrier comes once, after the last part.
        auto sort = [&](int mode, uint32_t k, uint32_t j) {
            for (uint32_t base = 0; base < blocks; base += kMostGroups) {
                const SortPush push{mode, k, j, base};
                vkCmdPushConstants(cmd, layouts.particlePipeline, kPushStages, 0, sizeof push, &push);
                vkCmdDispatch(cmd, std::min(kMostGroups, blocks - base), 1, 1);
            }
            ComputeToCompute(cmd);
        };
        sort(0, 0, 0);
        // With n = 8192, k takes 2048, 4096 and 8192, which have 1, 2 and 3 wide steps plus one
        // finish each: 9 steps after the opening one. The test against zero stops the loop should
        // k overflow.
        for (uint32_t k = 2048; k <= n && k != 0; k <<= 1) {
            for (uint32_t j = k / 2; j >= 1024; j >>= 1) sort(1, k, j);
            sort(2, k, 0);
        }
    }
}

// Runs after the main pass has ended: it takes the colour images back from sampling to
// attachments, draws over them, and returns them. With an empty list it leaves before the first
// barrier, so no layout changes.
void VkRenderer::DrawParticlePass(VkCommandBuffer cmd) {
    if (particleFrame.draws.empty()) return;
    const FrameTargets& t = targets;
    // Scene colour must stay first, as attachment 0 is the one redirected to the output image
    // below. The rest must keep the order in which the pipelines declare their colour targets.
    std::vector<const vk::Image*> colours = {&t.sceneColor};
    if (!ctx_->singleTarget) colours.insert(colours.end(), {&t.normalMotion, &t.specular, &t.reflectionWeight});
    constexpr VkPipelineStageFlags2 kAttachment = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    constexpr VkAccessFlags2 kColourRW = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    for (const vk::Image* i : colours)
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kAttachment,
                         kColourRW);
    // The main pass's depth writes before this pass tests against it and samples it; an output
    // image the main pass graded into stays an attachment.
    constexpr VkPipelineStageFlags2 kTests =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    // The layout is the same on both sides, so this only orders access: the main pass's depth
    // writes finish before the tests and the soft-particle reads. The read-only layout allows
    // testing and sampling the same image at once.
    vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                     kTests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     kTests | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    const bool graded = gradeInPass && output.image;
    // The output image is already an attachment and needs no layout change, but blending reads
    // what the main pass wrote there.
    if (graded) vk::MemoryBarrier(cmd, kAttachment, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kAttachment, kColourRW);

    std::vector<VkRenderingAttachmentInfo> attachments(colours.size(), {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO});
    for (size_t i = 0; i < colours.size(); ++i) {
        VkRenderingAttachmentInfo& a = attachments[i];
        a.imageView = colours[i]->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Loading keeps the main pass's picture, which the particles are drawn over.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    // When the main pass graded straight into the output image, the particles have to land there
    // too. A view mask means several views are drawn at once, which takes the array view.
    if (graded) attachments[0].imageView = sceneViewMask ? output.srgbArrayView : output.srgbView;
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = t.depth.view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // Depth is only read here, so nothing needs storing; this op keeps the contents without
    // counting as a write, which fits the read-only layout.
    depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
    BeginSceneRendering(cmd, attachments, depth, nullptr);
    // Both eyes in one pass share no depth picture the shader could read per eye.
    DrawParticles(cmd, sceneViewMask == 0);
    vkCmdEndRendering(cmd);
    // Back to the layout that the first barriers of this function expect and that later sampling
    // needs. The graded output image is not in this list and stays an attachment.
    for (const vk::Image* i : colours)
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         kAttachment, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Must run inside a rendering. soft requires a depth image that is read-only at that time, because
// the shader samples it while the depth test uses it.
void VkRenderer::DrawParticles(VkCommandBuffer cmd, bool soft) {
    const ParticleFrame& pf = particleFrame;
    if (pf.draws.empty()) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0], 0,
                            nullptr);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    VkPipeline bound = VK_NULL_HANDLE;
    for (const ParticleDraw& d : pf.draws) {
        const ParticleEmitter& e = *d.emitter;
        // This fluid is drawn as a surface this frame, so its sprites would show it twice.
        if (!d.ribbon && e.fluid && e.fluid_surface && fluidSurfacesOn) continue;
        const VkPipeline pipeline = d.ribbon ? (e.additive ? pipelines.additiveRibbons : pipelines.ribbons)
                                             : (e.additive ? pipelines.additiveParticles : pipelines.particles);
        // Two points make the first segment, so a shorter ribbon has nothing to draw. An absent
        // pipeline drops only the entries that need it.
        if (!pipeline || (d.ribbon && d.count < 2)) continue;
        // Neighbours in the list with the same pipeline share one bind; the list's order is kept.
        if (pipeline != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = pipeline;
        }
        DrawPush push;
        push.first = d.first;
        push.texture = e.texture ? TextureFor(e.texture, false) : -1;
        // The lower limit of 1 keeps an unset grid from becoming zero cells. The last component is
        // the lit flag from Lit.
        push.flipbook = glm::vec4(float(std::max(1, e.flip_cols)), float(std::max(1, e.flip_rows)), e.flip_fps,
                                  Lit(e) ? 1.0f : 0.0f);
        // Splashes sit on the surface below and flat ribbons lie on it: neither is softened.
        const bool softened = soft && !e.weather_splash && !(d.ribbon && e.ribbon_flat);
        push.extra = glm::vec4(softened ? 1.0f : 0.0f, particleClip.x, particleClip.y,
                               e.weather_splash ? 2.0f : e.weather_shelter ? 1.0f : 0.0f);
        if (d.ribbon) {
            // Ribbons have no start and end colours here, so colorStart carries the scroll offset
            // and the flat flag. The flipbook becomes a single cell with no frame rate, whatever
            // the emitter sets.
            push.sorted = d.count;
            push.colorStart = glm::vec4(e.ribbon_scroll_time * e.ribbon_uv_scroll, e.ribbon_flat ? 1.0f : 0.0f, 0, 0);
            push.flipbook.x = push.flipbook.y = 1.0f;
            push.flipbook.z = 0.0f;
        } else {
            push.sorted = d.sorted ? 1u : 0u;
            push.curveRow = d.curve_row;
            push.colorStart = e.color_start * e.tint;
            push.colorEnd = e.color_end * e.tint;
            push.size = glm::vec4(e.scale * e.size_start, e.scale * e.size_end, e.brightness, e.stretch);
        }
        vkCmdPushConstants(cmd, layouts.scenePipeline, kPushStages, 0, sizeof push, &push);
        // The vertex count is 6 per ribbon segment or 6 per sprite: 10 points give 54 vertices in
        // one instance, and 10 sprites give 10 instances of 6. The buffer offset is in push.first,
        // so both first indices are 0.
        vkCmdDraw(cmd, d.ribbon ? (d.count - 1) * 6 : 6, d.ribbon ? 1 : d.count, 0, 0);
        ++stats.draws;
    }
}

} // namespace kx
