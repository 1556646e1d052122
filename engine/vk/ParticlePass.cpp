// GPU particles on Vulkan: the rings, records and draw list come from the shared planner; this
// file records the simulation, the keys and the bitonic sort into the frame, and the particle
// pass draws the list after the main pass, against its finished depth (inside it with MSAA).
#include "vk/ParticlePass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "render_data/Texture.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"
#include "vk/FrameResources.h"
#include "vk/VkFluids.h"

namespace kx::vk {

namespace {

// The compute dispatches and the particle draws push with this one mask. Vulkan wants the flags of
// a push to match the stages of the layout's range, so both pipeline layouts must declare their
// range for these same stages.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr uint32_t kMostGroups = 65535;   // the least every device allows along each axis
constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// rowBase is the first record row of a dispatch. Group ids start at zero again in each dispatch,
// so a batch after the first can only find its rows through it.
struct SimPush {
    int32_t pass, count, rowBase;
};
struct KeysPush {
    float camera[3];
};
// mode 0 opens the sort, mode 1 is one wide step with distance j inside merge size k, and mode 2
// finishes merge size k. groupBase is the first 1024-entry block of a batch.
struct SortPush {
    int32_t mode;
    uint32_t k, j, groupBase;
};
// The particle and ribbon programs' block.
struct DrawPush {
    // For a ribbon, sorted carries its point count instead of a flag, and curveRow keeps its -1.
    uint32_t first = 0, sorted = 0;
    int32_t curveRow = -1, texture = -1;
    glm::vec4 colorStart{0.0f}, colorEnd{0.0f}, size{0.0f}, flipbook{0.0f}, extra{0.0f};
};
// Four 4-byte fields and five 16-byte vectors give 16 + 80 = 96 bytes, within the 128 bytes of
// push constants that Vulkan guarantees. The shaders' block must change together with this one.
static_assert(sizeof(DrawPush) == 96, "the particle push block is 96 bytes");

// Orders two compute passes on the same storage buffers: what the first wrote is visible to the
// second, and their writes can't overlap. Without it a step could read entries the step before is
// still moving.
void ComputeToCompute(VkCommandBuffer cmd) { MemoryBarrier(cmd, kCompute, kStorageRW, kCompute, kStorageRW); }

// A negative lit means the blend mode decides: plain emitters are lit and additive ones are not.
// Zero forces unlit and a positive value forces lit, whatever the blending.
bool Lit(const ParticleEmitter& e) { return e.lit < 0 ? !e.additive : e.lit > 0; }

} // namespace

// The pool's 196608 bytes are 4096 particles of 48 bytes, so the number given to slots.Reset must
// change with it. The order buffer's 8192 bytes hold 1024 entries of 8 bytes, one sort block.
// These first buffers are not passed to bindEverySlot here; only later growth does that.
void ParticlePass::Init(Context& device, ParticleLending lending) {
    device_ = &device;
    lending_ = std::move(lending);
    pool = device.CreateBuffer(196608, kPoolUsage, false);
    planner.slots.Reset(4096);
    order = device.CreateBuffer(8192, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    orderBytes = 8192;
}

void ParticlePass::Release() {
    if (!device_) return;
    device_->DestroyBuffer(pool);
    device_->DestroyBuffer(order);
}

// Draw dereferences the emitters named by the draw list, so the list is dropped along with the
// planner's state rather than kept past the level it was planned for.
void ParticlePass::NewLevel() {
    planner.NewLevel();
    frame = ParticleFrame{};
}

// Runs as a callback from inside Plan. Growing from 4096 to 8192 particles makes a buffer of
// 393216 bytes and copies the first 196608 to the same offsets, so ranges already handed out keep
// their particles.
void ParticlePass::GrowPool(uint32_t oldCapacity, uint32_t newCapacity) {
    Context& c = *device_;
    // Frames still in flight may use the old pool and the sets that name it, and both are changed
    // below.
    vkDeviceWaitIdle(c.device);
    Buffer grown = c.CreateBuffer(VkDeviceSize(newCapacity) * 48u, kPoolUsage, false);
    if (!grown.buffer) {
        Log(LogLevel::Error, "Vulkan: %s failed (%d)", "growing the particle pool", int(VK_ERROR_OUT_OF_DEVICE_MEMORY));
        return;
    }
    if (oldCapacity > 0 && pool.buffer) {
        const VkBuffer from = pool.buffer, to = grown.buffer;
        // The old pool is destroyed right after this, so the copy must have finished on the GPU
        // when SubmitNow returns.
        c.SubmitNow([&](VkCommandBuffer cmd) {
            const VkBufferCopy region{0, 0, VkDeviceSize(oldCapacity) * 48u};
            vkCmdCopyBuffer(cmd, from, to, 1, &region);
        });
    }
    c.DestroyBuffer(pool);
    pool = grown;
    lending_.bindEverySlot(12, pool.buffer);
}

// Simulate calls this only with at least one record, and before it writes the descriptor set,
// since growing can replace the buffers that the set names.
size_t ParticlePass::UploadFrame(const ParticleSimulation& in) {
    Context& c = *device_;
    PerFrame& slot = *in.frame;
    const ParticleFrame& pf = frame;
    lending_.grow(slot.particleEmitters, pf.records.size() * sizeof(ParticleRecord), lending_.noBinding);
    std::memcpy(slot.particleEmitters.mapped, pf.records.data(), pf.records.size() * sizeof(ParticleRecord));
    c.FlushBuffer(slot.particleEmitters);
    // One 32-bit count per record, so 10 records take 40 bytes. Simulate clears exactly this many
    // bytes before the passes run.
    const size_t countBytes = std::max<size_t>(4, pf.records.size() * 4);
    lending_.grow(slot.particleScratch, countBytes, lending_.noBinding);
    // The counts are read when this slot comes round again, by which time the plan has changed, so
    // the entities they belong to are kept with the slot.
    slot.particleCountEntities = pf.record_entities;
    slot.particleCountsPending = true;
    // At least one job's 16 bytes, so the set has a buffer to name even in a frame that sorts
    // nothing.
    lending_.grow(slot.particleJobs, std::max<size_t>(16, pf.sort_jobs.size() * sizeof(glm::uvec4)),
                  lending_.noBinding);
    if (!pf.sort_jobs.empty()) {
        std::memcpy(slot.particleJobs.mapped, pf.sort_jobs.data(), pf.sort_jobs.size() * sizeof(glm::uvec4));
        c.FlushBuffer(slot.particleJobs);
    }
    const VkDeviceSize orderBytes = VkDeviceSize(pf.order_entries) * 8u;
    // The order buffer only grows. Earlier frames may still be sorting or drawing from it, hence
    // the wait before it is destroyed.
    if (this->orderBytes < orderBytes) {
        vkDeviceWaitIdle(c.device);
        c.DestroyBuffer(order);
        // Transfer source too, so that a check can read the order back.
        order = c.CreateBuffer(orderBytes,
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                               false);
        this->orderBytes = uint32_t(orderBytes);
        lending_.bindEverySlot(13, order.buffer);
    }
    return countBytes;
}

// The order matters: the slot's old counts are read before its buffers are reused, the plan comes
// before the uploads it sizes, and the uploads come before the set that names their buffers.
int64_t ParticlePass::Simulate(VkCommandBuffer cmd, const ParticleSimulation& in) {
    Context& c = *device_;
    PerFrame& slot = *in.frame;
    Scene& scene = *in.scene;
    // This slot's last simulation counted its emitters' live particles two frames ago.
    if (slot.particleCountsPending && slot.particleScratch.mapped) {
        c.InvalidateBuffer(slot.particleScratch);
        // The number of counts is capped by what the buffer can hold, so the read stays inside the
        // mapping.
        ParticlePlanner::ApplyLiveCounts(scene, slot.particleCountEntities,
                                         static_cast<const uint32_t*>(slot.particleScratch.mapped),
                                         std::min<size_t>(slot.particleCountEntities.size(),
                                                          size_t(slot.particleScratch.size / 4)));
    }
    // UploadFrame raises the flag again. A frame that leaves before that has no new counts, and
    // the slot's old ones must not be applied twice.
    slot.particleCountsPending = false;
    in.fluids->ReadStats(c.frameIndex, scene);
    if (!planner.fluid_due_time)
        planner.fluid_due_time = [](ParticleEmitter& e) { return e.fluid_step = FluidStepTime(e); };
    ParticleFrame& pf = frame;
    // Passed as a function so that the ribbon pipelines are read only if the planner asks. Both
    // must be there, as a ribbon may be plain or additive.
    const auto ribbons = [&in] { return ReadPipeline(in.ribbons) && ReadPipeline(in.additiveRibbons); };
    planner.Plan(scene, in.camera, in.frameNumber, ribbons, pf, [this](uint32_t o, uint32_t n) { GrowPool(o, n); });
    // Ribbon points share a buffer with the curves and lie behind them, counted in vec4s. With 32
    // curve vectors, a ribbon planned at point 10 starts at 42.
    for (ParticleDraw& d : pf.draws)
        if (d.ribbon) d.first += uint32_t(pf.curves.size());

    // The curves, then the ribbons' points (binding 14).
    const size_t curveBytes = pf.curves.size() * sizeof(glm::vec4), pointBytes = pf.ribbon_points.size() * sizeof(glm::vec4);
    if (curveBytes + pointBytes > 0) {
        lending_.grow(slot.particleCurves, curveBytes + pointBytes, 14);
        auto* to = static_cast<uint8_t*>(slot.particleCurves.mapped);
        if (curveBytes) std::memcpy(to, pf.curves.data(), curveBytes);
        if (pointBytes) std::memcpy(to + curveBytes, pf.ribbon_points.data(), pointBytes);
        c.FlushBuffer(slot.particleCurves);
    }
    // The curves and the draw list are already in place here, so leaving early skips only the
    // simulation and the sort.
    if (pf.records.empty() || !ReadPipeline(in.simulate)) return pf.live_particles;
    const size_t countBytes = UploadFrame(in);
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = slot.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &in.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!slot.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) {
        // Nothing will clear or write the counts this frame, so the flag UploadFrame raised is
        // taken back.
        slot.particleCountsPending = false;
        return pf.live_particles;
    }
    // The array's order is the binding order: jobs 11, pool 12, records 13, counts 14, order 15.
    // The scene sets differ: there 13 is the order buffer and 14 the curves.
    const VkBuffer bound[5] = {slot.particleJobs.buffer, pool.buffer, slot.particleEmitters.buffer,
                               slot.particleScratch.buffer, order.buffer};
    for (uint32_t b = 0; b < 5; ++b) lending_.writeStorage(set, 11 + b, bound[b]);
    const bool fluids = in.fluids->Prepare(c.frameIndex, scene, frame.fluids, set);

    // The context's compute queue takes the work when it has one: the graphics part before its
    // hand-off (the last frame's draws included) comes first, and the draws after it wait for
    // it, both through the queues' semaphores; a compute queue knows no vertex stage.
    const VkCommandBuffer separate = c.ComputeCommands();
    const VkCommandBuffer work = separate ? separate : cmd;
    const VkPipelineStageFlags2 draws = separate ? VK_PIPELINE_STAGE_2_NONE : VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    const VkAccessFlags2 drawReads = separate ? VK_ACCESS_2_NONE : VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    // The last frame's draws read the pool; the counts start at zero.
    MemoryBarrier(work, draws | VK_PIPELINE_STAGE_2_TRANSFER_BIT, drawReads | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    vkCmdFillBuffer(work, slot.particleScratch.buffer, 0, countBytes, 0);
    // Entries the keys pass doesn't write would otherwise keep last frame's contents. Only the
    // part this frame sorts is filled.
    if (!pf.sort_jobs.empty()) vkCmdFillBuffer(work, order.buffer, 0, VkDeviceSize(pf.order_entries) * 8u, 0xFFFFFFFFu);
    MemoryBarrier(work, VK_PIPELINE_STAGE_2_TRANSFER_BIT | draws, VK_ACCESS_2_TRANSFER_WRITE_BIT | drawReads,
                  kCompute, kStorageRW);
    RecordWork(work, in, set, fluids);
    // The live counts go to the host; on one queue the draws read what the passes wrote.
    MemoryBarrier(work, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, draws | VK_PIPELINE_STAGE_2_HOST_BIT,
                  drawReads | VK_ACCESS_2_HOST_READ_BIT);
    return pf.live_particles;
}

void ParticlePass::RecordWork(VkCommandBuffer cmd, const ParticleSimulation& in, VkDescriptorSet set, bool fluids) {
    const ParticleFrame& pf = frame;
    const glm::vec3& camera = in.camera;
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.layout, 0, 1, &set, 0, nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ReadPipeline(in.simulate));
    // Rounded up to groups of 64: a capacity of 100 gives 2 groups. The widest emitter sets the
    // width for all rows.
    const uint32_t groupsX = (pf.largest_capacity + 63u) / 64u;
    // depth_rows holds running bounds, so pass p covers the rows from entry p up to entry p + 1,
    // and the table needs one entry more than there are passes. The barrier after a pass lets
    // deeper rows read what it wrote.
    for (int pass = 0; pass <= ParticlePlanner::kMostChainDepth; ++pass) {
        const uint32_t begin = pf.depth_rows[size_t(pass)], end = pf.depth_rows[size_t(pass) + 1];
        if (end <= begin) continue;
        // 70000 rows become two dispatches, one of 65535 rows and one of 4465.
        for (uint32_t row = begin; row < end; row += kMostGroups) {
            const SimPush push{pass, 1, int32_t(row)};
            vkCmdPushConstants(cmd, in.layout, kPushStages, 0, sizeof push, &push);
            vkCmdDispatch(cmd, groupsX, std::min(kMostGroups, end - row), 1);
        }
        ComputeToCompute(cmd);
    }
    if (fluids) in.fluids->Dispatch(cmd);

    // The keys pipeline is read only when there are jobs, and the sort's only when the keys' is
    // there. Keys without a sort would be of no use, so the two run together or not at all.
    const VkPipeline keys = pf.sort_jobs.empty() ? VK_NULL_HANDLE : ReadPipeline(in.keys);
    const VkPipeline sorting = keys ? ReadPipeline(in.sort) : VK_NULL_HANDLE;
    if (sorting) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, keys);
        const KeysPush keys{{camera.x, camera.y, camera.z}};
        vkCmdPushConstants(cmd, in.layout, kPushStages, 0, sizeof keys, &keys);
        vkCmdDispatch(cmd, (pf.largest_sorted_capacity + 63u) / 64u, uint32_t(pf.sort_jobs.size()), 1);
        ComputeToCompute(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sorting);
        // The merges double from 1024 until they reach n, so n must be a power of two times 1024
        // for the last merge to span the whole buffer.
        const uint32_t n = pf.order_entries, blocks = n / 1024u;
        auto sort = [&](int mode, uint32_t k, uint32_t j) {
            for (uint32_t base = 0; base < blocks; base += kMostGroups) {
                const SortPush push{mode, k, j, base};
                vkCmdPushConstants(cmd, in.layout, kPushStages, 0, sizeof push, &push);
                vkCmdDispatch(cmd, std::min(kMostGroups, blocks - base), 1, 1);
            }
            ComputeToCompute(cmd);
        };
        sort(0, 0, 0);
        // For n = 4096 the steps are: k 2048 with j 1024, then its finish; k 4096 with j 2048 and
        // 1024, then its finish. Distances below 1024 stay inside a block and are left to mode 2.
        // The test against zero ends the loop when doubling k overflows.
        for (uint32_t k = 2048; k <= n && k != 0; k <<= 1) {
            for (uint32_t j = k / 2; j >= 1024; j >>= 1) sort(1, k, j);
            sort(2, k, 0);
        }
    }
}

// Must be called inside a rendering whose attachments suit these pipelines. The result counts the
// draws recorded, not the list's length, since entries can be skipped.
int32_t ParticlePass::Draw(VkCommandBuffer cmd, const ParticleDrawing& in, bool soft) {
    const ParticleFrame& pf = frame;
    if (pf.draws.empty()) return 0;
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in.layout, 0, 1, &in.sceneSet, 0, nullptr);
    int32_t draws = 0;
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    VkPipeline bound = VK_NULL_HANDLE;
    for (const ParticleDraw& d : pf.draws) {
        const ParticleEmitter& e = *d.emitter;
        if (!d.ribbon && e.fluid && e.fluid_surface && in.fluidSurfaces) continue;
        const VkPipeline pipeline = ReadPipeline(d.ribbon ? (e.additive ? in.additiveRibbons : in.ribbons)
                                                          : (e.additive ? in.additiveParticles : in.particles));
        // A pipeline that reads as null skips its entry, and a ribbon needs two points to form one
        // segment.
        if (!pipeline || (d.ribbon && d.count < 2)) continue;
        if (pipeline != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = pipeline;
        }
        DrawPush push;
        push.first = d.first;
        push.texture = e.texture ? lending_.textureSlot(e.texture) : -1;
        // The flipbook grid is at least 1 by 1, so an emitter with no columns or rows set shows
        // the whole texture.
        push.flipbook = glm::vec4(float(std::max(1, e.flip_cols)), float(std::max(1, e.flip_rows)), e.flip_fps,
                                  Lit(e) ? 1.0f : 0.0f);
        // Splashes sit on the surface below and flat ribbons lie on it: neither is softened.
        const bool softened = soft && !e.weather_splash && !(d.ribbon && e.ribbon_flat);
        push.extra = glm::vec4(softened ? 1.0f : 0.0f, clip.x, clip.y,
                               e.weather_splash ? 2.0f : e.weather_shelter ? 1.0f : 0.0f);
        if (d.ribbon) {
            // The ribbon reuses the sprite block: the point count goes into sorted, and the scroll
            // offset and flat flag into colorStart. Its flipbook is forced to one still cell.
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
        vkCmdPushConstants(cmd, in.layout, kPushStages, 0, sizeof push, &push);
        // A ribbon of 5 points has 4 segments, so 24 vertices in one instance; 100 sprites are 100
        // instances of 6 vertices. The first instance stays 0, as the start travels in push.first.
        vkCmdDraw(cmd, d.ribbon ? (d.count - 1) * 6 : 6, d.ribbon ? 1 : d.count, 0, 0);
        ++draws;
    }
    return draws;
}

} // namespace kx::vk
