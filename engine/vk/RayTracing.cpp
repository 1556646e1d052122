// The ray-traced passes' common ground on Vulkan: the ray scene's GPU copy (geometry buffers of
// the level, the frame's top level, instances and materials, the texture array), the
// ray-tracing descriptor layout and parameter slots, and the reference path tracer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/PipelineBatch.h"
#include "vk/ProbeLight.h"
#include "vk/RtParams.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Keeps the GPU's copy of the ray scene up to date and runs the passes that trace it.
// InitRayTracing makes the layouts, queues the pipelines and fills the empty bindings; each frame
// UploadRayScene then brings over geometry, textures and per-slot lists and decides between ray
// queries and the compute tracer. RtDescriptorSet ties those buffers to one pass, for PathTrace
// directly and for the probes through the callbacks of LentToGi. Level geometry and textures are
// shared by all frame slots, so replacing them goes through deferred destruction or barriers,
// while the lists, lamps and parameters exist once per slot.
constexpr const char* kHardwareShaders[] = {"pathtrace.comp", "ddgi_trace.comp", "rt_shadows.comp",
                                            "rt_reflections.comp", "rt_lamp_shadows.comp"};

constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;

template <class T>
void CopyInto(vk::Context& c, vk::Buffer& b, const std::vector<T>& records) {
    // An empty list still writes one zeroed record, so a binding has something behind it. The
    // buffer must be mapped and hold max(1, count) records, which callers arrange with
    // EnsureBuffer and the same expression.
    const T zero{};
    std::memcpy(b.mapped, records.empty() ? &zero : static_cast<const void*>(records.data()),
                std::max<size_t>(1, records.size()) * sizeof(T));
    c.FlushBuffer(b);
}

} // namespace

bool VkRenderer::HardwareRayTracing() const {
    // The order of the tests matters: reading a pending pipeline waits until it is made, so a
    // device without ray queries answers before either is read. Both tracers have to be there, as
    // in UploadRayScene.
    return ctx_ && ctx_->rayQueries && rayTracing.pathTraceHardware && rayTracing.giTraceHardware;
}

void VkRenderer::InitRayTracing() {
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    accels.Init(c, [this](const vk::Buffer& buffer) { DeferDestroy(buffer); });
    denoiser.Init(c, [this](const vk::Image& image) { DeferDestroy(image); });
    otherEyeDenoiser.Init(c, [this](const vk::Image& image) { DeferDestroy(image); });
    // The ray-tracing set: 0-17 and 19-21 (18, the top level, only with ray queries).
    std::vector<VkDescriptorSetLayoutBinding> b;
    const VkDescriptorType types[22] = {kStorage, kStorage, kStorage, kStorage, kStorage, kStorage, kStorage, kStorage,
                                        kStorage, kSampled, kSampled, kSampled, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                        kSampled, kStorage, kSampled, kStorageImage, kStorageImage,
                                        VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, kSampled, kSampled, kSampled};
    // The index in `types` is the binding number. Binding 18 is left out without ray queries,
    // because its descriptor type belongs to the acceleration structure extension.
    for (uint32_t i = 0; i < 22; ++i)
        if (i != 18 || c.rayQueries) b.push_back({i, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = uint32_t(b.size());
    li.pBindings = b.data();
    if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &rt.setLayout) != VK_SUCCESS) rt.setLayout = VK_NULL_HANDLE;
    rt.layout = rt.setLayout ? c.CreatePipelineLayout({rt.setLayout}, 0) : VK_NULL_HANDLE;
    const VkDescriptorSetLayoutBinding copy[2] = {{0, kSampled, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                                                  {1, kStorageImage, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    li.bindingCount = 2;
    li.pBindings = copy;
    if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &rt.copySetLayout) != VK_SUCCESS)
        rt.copySetLayout = VK_NULL_HANDLE;
    // The 8 bytes of push constants are the layer and the texture size, two 32-bit integers that
    // UploadRtTextures pushes before each dispatch.
    rt.copyLayout = rt.copySetLayout ? c.CreatePipelineLayout({rt.copySetLayout}, 8) : VK_NULL_HANDLE;

    // The tracers and the probes' pipelines are made with the catalogue, after the first frame
    // when it draws nothing traced (SayRayTracingPipelines tells how they came out).
    vk::PipelineBatch& batch = catalogue;
    // The jobs run later, so the shader's name is captured as a string of its own. `defines` is
    // captured as a bare pointer and `slot` is written when the job is done, so both must stay
    // valid until then; the calls below pass null or a constant, and members of rayTracing.
    const auto queue = [this, &batch](vk::PendingPipeline* slot, const char* shader, VkPipelineLayout layout,
                                      const char* defines) {
        const std::string name = shader;
        // The ray-query variants are named apart in the log and the first frame's record.
        std::string job = defines ? name + " (RT_HARDWARE)" : name;
        batch.Add(
            slot, [this, name, layout, defines] { return pipeline_maker.MakeCompute(name, false, layout, defines); },
            std::move(job), [this, name, defines] { return pipeline_maker.ComputeCompiles(name, false, defines); });
    };
    // Nothing is queued without a layout, so these pipelines stay null and PathTrace returns false
    // at its first test.
    if (rt.layout) {
        queue(&rt.pathTrace, "pathtrace.comp", rt.layout, nullptr);
        queue(&rt.sunShadows, "rt_shadows.comp", rt.layout, nullptr);
        queue(&rt.lampShadows, "rt_lamp_shadows.comp", rt.layout, nullptr);
        queue(&rt.reflections, "rt_reflections.comp", rt.layout, nullptr);
    }
    if (rt.copyLayout) queue(&rt.texToLayer, "vk_tex_to_layer.comp", rt.copyLayout, nullptr);
    // The ray-query variants need binding 18, which the layout has under this same condition.
    if (c.rayQueries && rt.layout) {
        queue(&rt.pathTraceHardware, "pathtrace.comp", rt.layout, kHardwarePreamble);
        queue(&rt.giTraceHardware, "ddgi_trace.comp", rt.layout, kHardwarePreamble);
        queue(&rt.sunShadowsHardware, "rt_shadows.comp", rt.layout, kHardwarePreamble);
        queue(&rt.lampShadowsHardware, "rt_lamp_shadows.comp", rt.layout, kHardwarePreamble);
        queue(&rt.reflectionsHardware, "rt_reflections.comp", rt.layout, kHardwarePreamble);
    }
    // LentToGi copies the layout's handle as it stands, so this has to come after the layout is
    // created.
    gi.Init(*ctx_, LentToGi(), batch);

    // The placeholder: one cleared texel, in the general layout, for bindings with nothing of their own.
    rt.placeholder = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT,
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                       VK_IMAGE_USAGE_STORAGE_BIT);
    if (rt.placeholder.image) {
        c.SubmitNow([&](VkCommandBuffer cmd) {
            // The old contents don't matter, so the image starts from the undefined layout. It
            // ends in the general one, which suits both sampled and storage bindings and is the
            // layout RtDescriptorSet names for it.
            vk::ImageBarrier(cmd, rt.placeholder.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                             VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            const VkClearColorValue zero{};
            const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, rt.placeholder.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
            vk::ImageBarrier(cmd, rt.placeholder.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                             VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        });
    }
    for (uint32_t i = 0; i < kFramesInFlight; ++i) {
        RayTracingGpu::Frame& f = rt.frames[i];
        f.params = c.CreateBuffer(kParamBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
        f.counters = c.CreateBuffer(32, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        // Bindings 22 to 24 are the probe atlases the scene's shaders see. They show the
        // placeholder until the probes call bindAtlases with real ones.
        if (rt.placeholder.view) {
            WriteFrameDescriptor(frames[i], 22, kSampled, VK_NULL_HANDLE, rt.placeholder.view, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(frames[i], 23, kSampled, VK_NULL_HANDLE, rt.placeholder.view, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(frames[i], 24, kSampled, VK_NULL_HANDLE, rt.placeholder.view, samplers.nearest,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
        }
    }
}

void VkRenderer::SayRayTracingPipelines() {
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    // Meant for when the catalogue has run: testing a pipeline here waits for it, so an earlier
    // call would hold up the caller.
    gi.SayIfUnmade();
    if (!rt.pathTrace) Log(LogLevel::Error, "Vulkan: path tracing isn't available (its shader didn't compile)");
    if (c.rayQueries && rt.layout) {
        if (rt.pathTraceHardware && rt.giTraceHardware)
            Log(LogLevel::Info, "Vulkan: hardware ray tracing (ray queries) on %s", c.gpuName.c_str());
        else
            Log(LogLevel::Warn, "Vulkan: the hardware ray tracing shaders didn't compile; the compute ray tracer traces instead");
    } else if (std::getenv("KX_RT_SHADER_CHECK")) {
        // Without ray queries, or without the layout, the variants are compiled only to report on
        // them. No pipeline is made, and each module is destroyed again at once.
        for (const char* name : kHardwareShaders) {
            VkShaderModule m = c.CompileShader(name, false, kHardwarePreamble);
            Log(LogLevel::Info, "Hardware ray tracing shader %s: %s", name, m ? "compiles" : "FAILED");
            if (m) vkDestroyShaderModule(c.device, m, nullptr);
        }
    }
}

void VkRenderer::StopRayTracing() { ReleaseRayTracing(); }

void VkRenderer::ReleaseRayTracing() {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    // Destroys directly instead of deferring, so the GPU must have finished all frames that use
    // these objects.
    for (vk::Buffer* buf : {&rt.nodes, &rt.tris, &rt.attrs}) c.DestroyBuffer(*buf);
    accels.Release(rt);
    for (RayTracingGpu::Frame& f : rt.frames)
        for (vk::Buffer* buf : {&f.topNodes, &f.topIndex, &f.instances, &f.materials, &f.lamps, &f.params, &f.counters,
                                &f.staging})
            c.DestroyBuffer(*buf);
    for (vk::Image* img : {&rt.placeholder, &rt.textures, &rt.accumulation, &rt.output}) c.DestroyImage(*img);
    denoiser.Destroy();
    otherEyeDenoiser.Destroy();
    gi.Release();
    // Pipelines go first, then the pipeline layouts, then the set layouts, the reverse of how they
    // were made. Reading a pending pipeline waits for its job, so none can turn up after its slot
    // has been cleared.
    for (vk::PendingPipeline* p : {&rt.pathTrace, &rt.pathTraceHardware, &rt.giTraceHardware, &rt.sunShadows,
                          &rt.sunShadowsHardware, &rt.lampShadows, &rt.lampShadowsHardware, &rt.reflections,
                          &rt.reflectionsHardware, &rt.texToLayer}) {
        if (*p) vkDestroyPipeline(c.device, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    for (VkPipelineLayout* l : {&rt.layout, &rt.copyLayout}) {
        if (*l) vkDestroyPipelineLayout(c.device, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    for (VkDescriptorSetLayout* l : {&rt.setLayout, &rt.copySetLayout}) {
        if (*l) vkDestroyDescriptorSetLayout(c.device, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    rt.scene.Reset();
    // Versions of -1 and zero capacities make the next upload start from nothing, and the stamp of
    // all ones keeps the first frame afterwards from being taken for one already uploaded.
    rt.geometryVersion = rt.textureVersion = -1;
    rt.nodeCapacity = rt.triCapacity = 0;
    rt.uploadStamp = ~0ull;
}

void VkRenderer::UploadRtTextures() {
    // Each texture the materials use becomes one 512 x 512 layer, copied from its GPU copy by
    // vk_tex_to_layer.comp; a layer whose texture has no slot (the table is full) stays white.
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    // Noted before anything can fail, so a texture array that had to shrink to the fallback isn't
    // tried again every frame, but only when the scene's textures change.
    rt.textureVersion = rt.scene.texture_version;
    DeferDestroy(rt.textures);
    const uint32_t count = uint32_t(rt.scene.textures.size());
    // An image needs at least one layer, so a scene without textures gets a single white one.
    const uint32_t layers = std::max<uint32_t>(1, count);
    // Transfer source too, so that a test or a tool can read the layers back.
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    rt.textures = c.CreateImage(RayScene::kTextureSize, RayScene::kTextureSize, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1,
                                layers, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    bool copy = true;
    // The second try is a single layer that is only cleared to white, which multiplies out of a
    // hit's colour. If even that fails, the image stays null and UploadRayScene calls again on the
    // next frame.
    if (!rt.textures.image) {
        Log(LogLevel::Error, "Vulkan: no room for the ray tracer's %u textures; its hits are untextured", count);
        rt.textures = c.CreateImage(RayScene::kTextureSize, RayScene::kTextureSize, VK_FORMAT_R16G16B16A16_SFLOAT,
                                    usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
        if (!rt.textures.image) return;
        copy = false;
    }
    const uint32_t cleared = copy ? layers : 1;
    // The sources, in layer order (-1: no slot, the layer stays white).
    std::vector<int32_t> slots;
    if (copy)
        for (const std::shared_ptr<Texture>& texture : rt.scene.textures) slots.push_back(textures.SlotFor(texture, true));
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Without the copy pipeline or a source there is no pool, and the missing pool is what ends
    // the commands below after the clear.
    if (copy && !slots.empty() && rt.texToLayer) {
        // A set per texture, and at least one: a pool can't be made for none.
        const VkDescriptorPoolSize sizes[2] = {{kSampled, layers}, {kStorageImage, layers}};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = layers;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sizes;
        if (vkCreateDescriptorPool(c.device, &pi, nullptr, &pool) != VK_SUCCESS) pool = VK_NULL_HANDLE;
    }
    c.SubmitNow([&](VkCommandBuffer cmd) {
        // Every layer is made white before the copies, so a layer that is skipped below has
        // defined contents.
        vk::ImageBarrier(cmd, rt.textures.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkClearColorValue white{};
        white.float32[0] = white.float32[1] = white.float32[2] = white.float32[3] = 1.0f;
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, cleared};
        vkCmdClearColorImage(cmd, rt.textures.image, VK_IMAGE_LAYOUT_GENERAL, &white, 1, &all);
        vk::ImageBarrier(cmd, rt.textures.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        if (!pool) return;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.texToLayer);
        for (uint32_t layer = 0; layer < uint32_t(slots.size()); ++layer) {
            const int32_t slot = slots[layer];
            // Skipping leaves the layer white and keeps the numbering: if texture 1 of 3 has no
            // view, textures 0 and 2 still land in layers 0 and 2.
            if (slot < 0 || size_t(slot) >= textures.Table().images.size() || !textures.Table().images[size_t(slot)].view) continue;
            VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            ai.descriptorPool = pool;
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &rt.copySetLayout;
            VkDescriptorSet set = VK_NULL_HANDLE;
            // A failed allocation ends the copying; the layers from here on stay white.
            if (vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) break;
            WriteDescriptor(set, 0, kSampled, VK_NULL_HANDLE, textures.Table().images[size_t(slot)].view, samplers.texture,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
            WriteDescriptor(set, 1, kStorageImage, VK_NULL_HANDLE, rt.textures.view, VK_NULL_HANDLE,
                            VK_IMAGE_LAYOUT_GENERAL, 0);
            const int32_t push[2] = {int32_t(layer), RayScene::kTextureSize};
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.copyLayout, 0, 1, &set, 0, nullptr);
            vkCmdPushConstants(cmd, rt.copyLayout, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               sizeof push, push);
            // 512 / 8 makes 64 groups a side. Each dispatch is told a different layer, so none
            // waits for another, and one barrier after the loop covers them all.
            vkCmdDispatch(cmd, RayScene::kTextureSize / 8, RayScene::kTextureSize / 8, 1);
        }
        vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    // The pool takes its sets with it, so the commands that used them must have finished when
    // SubmitNow returns.
    if (pool) vkDestroyDescriptorPool(c.device, pool, nullptr);
}

bool VkRenderer::UploadRayScene(VkCommandBuffer cmd, Scene& scene) {
    auto& rt = rayTracing;
    // Several effects may ask for the scene in one frame. The first call does the work and the
    // rest get its result, which also keeps the deformed parts from being copied and the top level
    // from being built twice.
    if (rt.uploadStamp == frameCounter) return rt.lastBuild;
    rt.uploadStamp = frameCounter;
    vk::Context& c = *ctx_;
    RayScene& rs = rt.scene;
    // The GI's surroundings limit the scene only when GI is the one ray-traced effect: round the
    // camera position the last GI update stored, as far as its cascades reach. Every other
    // effect (and the path tracer) sees everything.
    rt.limited = options.gi && !options.path_tracing && !options.rt_shadows && !options.rt_lamp_shadows &&
                 !options.rt_reflections && gi.Volume().Reach() > 0.0f;
    // A centre and reach of zero are what the scene is given when it isn't limited. The volume's
    // reach is still that of the last plan, because UpdateGi calls Prepare after this.
    rs.centre = rt.limited ? gi.Centre() : glm::vec3(0.0f);
    rs.reach = rt.limited ? gi.Volume().Reach() : 0.0f;
    rs.deformed_reach = rt.limited ? gi.Volume().MovingRange() : 0.0f;
    rt.lastBuild = BuildRayScene(rs, scene);
    ReportRayStats(rs, stats);

    const VkBufferUsageFlags deviceUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const uint64_t N = rs.nodes.size(), T = rs.tris.size();
    // A new geometry version, too little room or a missing buffer replaces all three buffers with
    // their whole contents. Each array has its static part first and the deformed parts behind it,
    // which is what allows the cheaper branch below.
    if (rs.geometry_version != rt.geometryVersion || N > rt.nodeCapacity || T > rt.triCapacity || !rt.nodes.buffer) {
        rt.geometryVersion = rs.geometry_version;
        // Leaves room for the deformed parts to double before the buffers are made again: 1000
        // static triangles and 200 deformed ones give room for 1000 + 2 * 200 = 1400.
        rt.nodeCapacity = std::max<uint64_t>(1, rs.static_node_count + 2 * (N - rs.static_node_count));
        rt.triCapacity = std::max<uint64_t>(1, rs.static_tri_count + 2 * (T - rs.static_tri_count));
        // Earlier frames may still read the old buffer, so it is released later. The 64-byte
        // minimum covers an empty scene, whose upload is skipped.
        const auto replace = [&](vk::Buffer& buffer, uint64_t bytes, const void* data, size_t size) {
            DeferDestroy(buffer);
            buffer = c.CreateBuffer(std::max<uint64_t>(bytes, 64), deviceUsage, false);
            if (size) c.Upload(buffer, data, size);
        };
        replace(rt.nodes, rt.nodeCapacity * sizeof(BvhNode), rs.nodes.data(), N * sizeof(BvhNode));
        replace(rt.tris, rt.triCapacity * sizeof(RtTri), rs.tris.data(), T * sizeof(RtTri));
        replace(rt.attrs, rt.triCapacity * sizeof(RtTriAttr), rs.attrs.data(), T * sizeof(RtTriAttr));
    } else if (T > rs.static_tri_count) {
        // Only the deformed parts' tails, through the frame's staging buffer, in this frame's commands.
        RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
        // The three tails lie one after the other in the staging buffer, nodes, then triangles,
        // then attributes. The copies below take them from those offsets to just behind the static
        // part of each buffer.
        const size_t nodeBytes = (N - rs.static_node_count) * sizeof(BvhNode);
        const size_t triBytes = (T - rs.static_tri_count) * sizeof(RtTri);
        const size_t attrBytes = (T - rs.static_tri_count) * sizeof(RtTriAttr);
        EnsureBuffer(f.staging, nodeBytes + triBytes + attrBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        char* out = static_cast<char*>(f.staging.mapped);
        std::memcpy(out, rs.nodes.data() + rs.static_node_count, nodeBytes);
        std::memcpy(out + nodeBytes, rs.tris.data() + rs.static_tri_count, triBytes);
        std::memcpy(out + nodeBytes + triBytes, rs.attrs.data() + rs.static_tri_count, attrBytes);
        c.FlushBuffer(f.staging);
        // The frame slots share these buffers, so shaders of the frame before may still be reading
        // the tails; the copy has to wait for them. The barrier after the copies makes the new
        // data visible to this frame's passes.
        vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const VkBufferCopy nodeCopy{0, rs.static_node_count * sizeof(BvhNode), nodeBytes};
        const VkBufferCopy triCopy{nodeBytes, rs.static_tri_count * sizeof(RtTri), triBytes};
        const VkBufferCopy attrCopy{nodeBytes + triBytes, rs.static_tri_count * sizeof(RtTriAttr), attrBytes};
        vkCmdCopyBuffer(cmd, f.staging.buffer, rt.nodes.buffer, 1, &nodeCopy);
        vkCmdCopyBuffer(cmd, f.staging.buffer, rt.tris.buffer, 1, &triCopy);
        vkCmdCopyBuffer(cmd, f.staging.buffer, rt.attrs.buffer, 1, &attrCopy);
        vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
    }
    // Runs in a submission of its own, so the layers are filled before the frame's commands that
    // sample them are submitted.
    if (rs.texture_version != rt.textureVersion || !rt.textures.image) UploadRtTextures();

    RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
    const VkBufferUsageFlags hostUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // These lists are rewritten every frame, so each slot has its own mapped copies and no frame
    // writes what another is still reading.
    EnsureBuffer(f.topNodes, std::max<size_t>(1, rs.top_nodes.size()) * sizeof(BvhNode), hostUsage, true);
    EnsureBuffer(f.topIndex, std::max<size_t>(1, rs.top_index.size()) * sizeof(uint32_t), hostUsage, true);
    EnsureBuffer(f.instances, std::max<size_t>(1, rs.instances.size()) * sizeof(RtInstance), hostUsage, true);
    EnsureBuffer(f.materials, std::max<size_t>(1, rs.materials.size()) * sizeof(RtMaterial), hostUsage, true);
    CopyInto(c, f.topNodes, rs.top_nodes);
    CopyInto(c, f.topIndex, rs.top_index);
    CopyInto(c, f.instances, rs.instances);
    CopyInto(c, f.materials, rs.materials);
    // Whether both tracers will be there decides, not their making: a frame that traces nothing
    // by hardware (no path tracing, no probes) makes neither.
    rt.hardware = options.rt_hardware && ctx_->rayQueries && catalogue.Usable(rt.pathTraceHardware) &&
                  catalogue.Usable(rt.giTraceHardware);
    // Build clears rt.hardware when the top level can't be made, so the statistics are set after
    // it. The compute tracer's lists above are filled in either case, which lets it take over in
    // the same frame.
    if (rt.hardware) accels.Build(cmd, rt, f);
    stats.rt_hardware = rt.hardware;
    return rt.lastBuild;
}

VkDescriptorSet VkRenderer::RtDescriptorSet(PerFrame& frame, const RtBindings& in) {
    auto& rt = rayTracing;
    // A new set is taken from the frame's pool for each call, so one pass's bindings don't disturb
    // another's. UploadRayScene and the lamps must come first, as the buffers are read here and
    // may have been replaced by them. Callers have to handle a null set, returned when the pool or
    // the layout is missing or the allocation fails.
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &rt.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || !rt.setLayout || vkAllocateDescriptorSets(ctx_->device, &ai, &set) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
    const VkBuffer lamps = in.lamps ? in.lamps : f.lamps.buffer;
    WriteDescriptor(set, 0, kStorage, lamps, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    const VkBuffer scene[7] = {f.topNodes.buffer, f.topIndex.buffer, f.instances.buffer, rt.nodes.buffer,
                               rt.tris.buffer, rt.attrs.buffer, f.materials.buffer};
    for (uint32_t i = 0; i < 7; ++i) WriteDescriptor(set, i + 1, kStorage, scene[i], VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    // A pass without a work buffer gets the lamps here, and the images below fall back to the
    // placeholder, because Vulkan requires a valid resource behind each binding a shader uses.
    WriteDescriptor(set, 8, kStorage, in.giWork ? in.giWork : lamps, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    const VkImageView ph = rt.placeholder.view;
    const uint32_t general = VK_IMAGE_LAYOUT_GENERAL;
    WriteDescriptor(set, 9, kSampled, VK_NULL_HANDLE, in.irradiance ? in.irradiance : ph, samplers.clamped, general, 0);
    WriteDescriptor(set, 15, kSampled, VK_NULL_HANDLE, in.distance ? in.distance : ph, samplers.clamped, general, 0);
    WriteDescriptor(set, 13, kSampled, VK_NULL_HANDLE, in.probeOffsets ? in.probeOffsets : ph, samplers.nearest,
                    general, 0);
    WriteDescriptor(set, 14, kStorage, in.counters ? in.counters : f.counters.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                    0, 0);
    WriteDescriptor(set, 10, kSampled, VK_NULL_HANDLE, rt.textures.view, samplers.texture, general, 0);
    WriteDescriptor(set, 11, kSampled, VK_NULL_HANDLE, environment.Map().view, samplers.environment,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    WriteDescriptor(set, 16, kStorageImage, VK_NULL_HANDLE, in.first ? in.first : ph, VK_NULL_HANDLE, general, 0);
    WriteDescriptor(set, 17, kStorageImage, VK_NULL_HANDLE, in.second ? in.second : ph, VK_NULL_HANDLE, general, 0);
    // The layout named has to be the one the image is in: the scene's depth is read in its
    // read-only layout, while the placeholder is in the general one. Normals and specular follow
    // the same rule.
    WriteDescriptor(set, 19, kSampled, VK_NULL_HANDLE, in.depth ? in.depth : ph, samplers.nearest,
                    in.depth ? uint32_t(VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL) : general, 0);
    WriteDescriptor(set, 20, kSampled, VK_NULL_HANDLE, in.normals ? in.normals : ph, samplers.nearest,
                    in.normals ? uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) : general, 0);
    WriteDescriptor(set, 21, kSampled, VK_NULL_HANDLE, in.specular ? in.specular : ph, samplers.nearest,
                    in.specular ? uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) : general, 0);
    // The layout has binding 18 only with ray queries, which rt.hardware implies. Without a top
    // level it stays unwritten, so a ray-query pipeline mustn't be dispatched with this set;
    // PathTrace tests the same two conditions.
    if (rt.hardware && f.top.handle) {
        VkWriteDescriptorSetAccelerationStructureKHR as{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
        as.accelerationStructureCount = 1;
        as.pAccelerationStructures = &f.top.handle;
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, &as};
        w.dstSet = set;
        w.dstBinding = 18;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        vkUpdateDescriptorSets(ctx_->device, 1, &w, 0, nullptr);
    }
    // All passes share one parameter buffer per frame slot and differ by offset: slot 2 reads
    // sizeof(RtParams) bytes from 2 * kParamSlot.
    VkDescriptorBufferInfo params{f.params.buffer, in.slot * kParamSlot, sizeof(RtParams)};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = 12;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &params;
    vkUpdateDescriptorSets(ctx_->device, 1, &w, 0, nullptr);
    return set;
}

bool VkRenderer::PathTrace(VkCommandBuffer cmd, PerFrame& frame, Scene& scene, const Camera& camera, VkExtent2D size,
                           Picture& picture) {
    auto& rt = rayTracing;
    // The compute tracer is required even where ray queries work, since it is what a frame falls
    // back to without a top level.
    if (!rt.pathTrace) return false;
    vk::Context& c = *ctx_;
    bool forced = false;
    // A new size starts the picture over: the accumulated samples belong to pixels of the old
    // size. `forced` tells the accumulator, and imagesJustMade lasts until the barriers have given
    // the new images their layout.
    if (!rt.output.image || rt.output.width != size.width || rt.output.height != size.height) {
        DeferDestroy(rt.accumulation);
        DeferDestroy(rt.output);
        rt.accumulation = c.CreateImage(size.width, size.height, VK_FORMAT_R32G32B32A32_SFLOAT,
                                        VK_IMAGE_USAGE_STORAGE_BIT);
        rt.output = c.CreateImage(size.width, size.height, VK_FORMAT_R16G16B16A16_SFLOAT,
                                  VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        if (!rt.accumulation.image || !rt.output.image) return false;
        rt.imagesJustMade = forced = true;
    }
    // The result says whether the scene changed, which feeds the accumulator's decision below. The
    // call also sets rt.hardware and the slot's top level, so it has to come before the descriptor
    // set and the choice of tracer.
    const bool moved = UploadRayScene(cmd, scene);
    RayTracingGpu::Frame& f = rt.frames[ctx_->frameIndex];
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    EnsureBuffer(f.lamps, std::max<size_t>(1, lamps.size()) * sizeof(GpuLight), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                 true);
    CopyInto(c, f.lamps, lamps);

    const float aspect = PathAspect(size.width, size.height);
    const glm::mat4 viewProj = camera.ProjectionMatrix(aspect) * camera.ViewMatrix();
    const int32_t bounces = PathBounces(options.path_bounces);
    const uint32_t frameNumber = uint32_t(rt.accumulator.frame_counter);
    // Compares the view, lamps, sun, sky and bounces with those it was last given and decides
    // whether the samples gathered so far still count.
    const PathAccumulation::Decision d = rt.accumulator.Update(
        forced, moved, uint64_t(rt.scene.instance_count), viewProj, lamps, rtInputs.sunDirection, rtInputs.sunColor,
        rtInputs.skyBrightness, rtInputs.environmentStrength, bounces);

    RtParams p;
    p.uInvViewProj = glm::inverse(viewProj);
    p.uCamPos = camera.position;
    p.uFrame = frameNumber;
    // New images hold undefined data, so they force a reset whatever the accumulator decided.
    p.uReset = d.reset || rt.imagesJustMade ? 1 : 0;
    // After a small change without a reset the history is capped, so new samples keep enough
    // weight to replace the old. Otherwise 1e9 is in effect no limit, and a reset needs no cap.
    p.uHistoryCap = d.small_change && !d.reset ? kPathHistoryCap : 1e9f;
    p.uLightCount = int32_t(lamps.size());
    const float sunLength = glm::length(rtInputs.sunDirection);
    // Normalised by hand because a zero direction would divide by zero; it falls back to straight
    // up. A direction of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    p.uToSun = sunLength > 0.0f ? rtInputs.sunDirection / sunLength : glm::vec3(0.0f, 1.0f, 0.0f);
    p.uSunColor = rtInputs.sunColor;
    p.uSunCosAngle = SunCosAngle(rtInputs.sunAngle);
    p.uSkyIntensity = rtInputs.skyBrightness;
    p.uIBL = rtInputs.environmentStrength;
    p.uMaxBounces = bounces;
    p.uSize = glm::vec2(float(size.width), float(size.height));
    p.uRtInstanceCount = rt.scene.instance_count;
    std::memcpy(f.params.mapped, &p, sizeof p);
    // Only the first parameter slot was written, so only that much is flushed.
    c.FlushBuffer(f.params, 0, kParamSlot);

    const bool fresh = rt.imagesJustMade;
    // Starting from the undefined layout lets the driver discard the contents, so it is used for
    // new images alone. Otherwise the layout stays general, which keeps the samples, and the
    // barrier makes this dispatch wait for the last one's writes.
    vk::ImageBarrier(cmd, rt.accumulation.image, fresh ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                     VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    // The last frame left the output ready for sampling, and its fragment shaders may still be
    // reading it, so the new writes wait for them.
    vk::ImageBarrier(cmd, rt.output.image, fresh ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    rt.imagesJustMade = false;

    RtBindings bindings;
    bindings.first = rt.accumulation.view;
    bindings.second = rt.output.view;
    const VkDescriptorSet set = RtDescriptorSet(frame, bindings);
    if (!set) return false;
    // The order keeps a frame without hardware tracing from waiting for the ray-query pipeline,
    // because rt.hardware is tested before the pipeline is read.
    const bool hardware = rt.hardware && rt.pathTraceHardware && f.top.handle;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hardware ? rt.pathTraceHardware : rt.pathTrace);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.layout, 0, 1, &set, 0, nullptr);
    // Rounded up so that the edges are covered by 8 x 8 groups: 1920 x 1080 takes 240 x 135
    // groups, and a height of 1081 takes 136.
    vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
    vk::ImageBarrier(cmd, rt.output.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    stats.path_samples = rt.accumulator.samples;
    picture.image = rt.output.image;
    picture.view = rt.output.view;
    picture.width = size.width;
    picture.height = size.height;
    return true;
}

// The GI probes' pass, lent the ray tracers' layout, sets and frame bindings, and handed the
// frame's ray scene, lamps and light (vk/ProbeLight.h).
vk::ProbeLending VkRenderer::LentToGi() {
    // The callbacks hold `this` and look up the frame slot when they are called, so one lending
    // serves every frame, but the renderer has to outlive the probes' pass.
    vk::ProbeLending lending;
    lending.layout = rayTracing.layout;
    lending.makeCompute = [this](const std::string& shader, const char* defines) {
        return pipeline_maker.MakeCompute(shader, false, rayTracing.layout, defines);
    };
    // One of this frame's ray-tracing sets for a probe pass, with the slot's counters and lamps.
    lending.set = [this](const vk::ProbeBindings& probe) {
        // The lamps' buffer is read when the set is made, which is why UpdateGi writes the lamps
        // and parameters before it records the passes.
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
    };
    lending.deferImage = [this](const vk::Image& image) { DeferDestroy(image); };
    lending.deferBuffer = [this](const vk::Buffer& buffer) { DeferDestroy(buffer); };
    lending.bindAtlases = [this](VkImageView irradiance, VkImageView distance, VkImageView offsets) {
        // Written into every slot and not just the current one, because the atlases outlast a
        // frame and are bound again only when they are replaced. The offsets use the nearest
        // sampler, as neighbouring probes' values mustn't be blended.
        for (PerFrame& pf : frames) {
            WriteFrameDescriptor(pf, 22, kSampled, VK_NULL_HANDLE, irradiance, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(pf, 23, kSampled, VK_NULL_HANDLE, distance, samplers.clamped,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
            WriteFrameDescriptor(pf, 24, kSampled, VK_NULL_HANDLE, offsets, samplers.nearest,
                                 VK_IMAGE_LAYOUT_GENERAL, 0);
        }
    };
    return lending;
}

bool VkRenderer::UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, bool ownCommands) {
    // Comes before the upload, because Start takes over the camera position that UploadRayScene
    // limits the scene round.
    if (!gi.Start(in.cameraPosition, ownCommands)) return false;
    vk::Context& c = *ctx_;
    // The steps are timed apart only when the probes share the frame's main command buffer.
    const bool split = vk::GiZonesSplit() && !ownCommands;
    if (split) c.Timestamp("GI before");
    UploadRayScene(cmd, scene);
    if (split) c.Timestamp("GI ray scene");
    // Gathered after the upload, since the instances, the top level and the limit it reads from
    // rayTracing are those the upload has just set.
    const vk::ProbeInputs inputs = vk::ProbeInputsOf(rayTracing, c.frameIndex, in.cameraPosition, options.gi_settings,
                                                      options.gi_relocation, split);
    // Nothing is traced when this fails, so the parameters aren't written. It also has to precede
    // them, because they describe the volume it plans.
    if (!gi.Prepare(cmd, inputs)) return false;
    WriteProbeParams(scene, in);
    vk::ReportProbeStats(gi.Volume(), gi.Record(cmd, inputs), stats);
    return true;
}

void VkRenderer::WriteProbeParams(Scene& scene, const RtInputs& in) {
    vk::Context& c = *ctx_;
    auto& rt = rayTracing;
    // The lamps and the parameters of the three kinds of pass.
    RayTracingGpu::Frame& f = rt.frames[c.frameIndex];
    // The lamps go up first because their count is part of the parameters.
    const int32_t lamps = traces.UploadLamps(scene);
    const RtParams p = vk::ProbeParamsOf(in, rt.scene.instance_count, lamps);
    gi.WriteParams(static_cast<uint8_t*>(f.params.mapped), p);
    // Flushes the whole buffer, as the passes' parameters are spread over several slots of it.
    c.FlushBuffer(f.params);
}

} // namespace kx
