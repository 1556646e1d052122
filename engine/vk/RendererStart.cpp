// The Vulkan renderer's start-up and shutdown: the device objects (vk/StartObjects.h), the frames
// in flight and their sets, shared buffers, the pass objects and what each is lent, the default
// material, formats and the pipeline catalogue.
#include <cstring>

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "vk/ClusterLists.h"
#include "vk/StartObjects.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr uint32_t kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

} // namespace

vk::Renderer::~Renderer() = default;

// The object comes back without a context: nothing on it works until Init, or StartInit and
// FinishInit, have run.
std::unique_ptr<vk::Renderer> vk::MakeRenderer() { return std::make_unique<VkRenderer>(); }

uint64_t VkRenderer::GeneratedFramesPresented() const { return upscaling.fsrFrameGenerator.LastPresentCount(); }

// Start-up has two halves, which a caller can also run separately. When StartInit fails,
// FinishInit isn't called at all; Shutdown still has to run then, because StartInit stores the
// context before its first step that can fail.
bool VkRenderer::Init(vk::Context& context) {
    return StartInit(context) && FinishInit();
}

// The order here follows what each step borrows. Samplers and layouts come first because the
// LentTo... functions copy their handles by value, then the images and buffers, and last the
// frames, whose descriptor sets name those images and buffers. Moving a step up can lend a null
// handle without any error showing here.
bool VkRenderer::StartInit(vk::Context& context) {
    ctx_ = &context;
    setsIdle = true;   // nothing is recorded yet: every descriptor write goes straight in
    samplers = vk::MakeSamplers(context);
    if (!vk::MakeLayouts(context, layouts)) {
        Log(LogLevel::Error, "Vulkan: the scene's descriptor set layout couldn't be made");
        return false;
    }
    // Set up before the passes below are lent callbacks that build pipelines through it.
    pipeline_maker.Init(context, layouts);
    // The result isn't tested here: MakeFrame checks the pool before allocating from it, and a
    // null pool ends the start there.
    scenePool = vk::MakeScenePool(context);
    spaceWarp.Init(context, LentToSpaceWarp());
    interfaceGpu.Init(context, LentToInterface());
    hairRibbons.Init(context);
    clusterDraw.Init(context, LentToClusterDraw());
    // The settings depend on the kind of device and on the process environment. They must be known
    // before shadows.Init, which takes its map size and the static lamp atlas choice from them.
    start = vk::ChooseStartSettings(context.singleTarget, context.lean, vk::ProcessEnv);
    if (context.lean && context.halfFloats)
        Log(LogLevel::Info, "Vulkan: lean shaders' colour maths in half precision (shaderFloat16)");
    shadows.Init(context, uint32_t(start.shadow_size), start.static_lamp_atlas);
    environment.Init(*ctx_);
    SetInitialLayouts();
    // Has to come before LentToBakedLight, which copies the default views, and before MakeFrame,
    // which writes them into each frame's sets.
    defaults.Make(context);
    baked.Init(context, LentToBakedLight());
    // Must run before the frames are made, since WriteFrameSets names the lamp lists, the morph
    // deltas and the particle pass's two buffers.
    MakeSharedBuffers();
    for (PerFrame& frame : frames)
        if (!MakeFrame(frame)) return false;
    textures.Init(context, LentToTextures());
    // The default material takes index 0 in both the list and the map, so the first material added
    // after it gets index 1 if it is appended the same way.
    materials.push_back(std::make_shared<Material>());
    materialIndex[materials.back().get()] = 0;
    spriteQuad = vk::MakeSpriteQuad();
    frameTargets.Init(context, [this](const vk::Image& image) { DeferDestroy(image); });
    // Filled before the variants are set up, because LentToVariants hands out this member's
    // address.
    baseSceneDesc = SceneDescs().Scene();
    variants.Init(context, LentToVariants());
    sceneSets.Init(context.device, [this](SceneSet& set, bool multiview, uint32_t gradedFormat) {
        return BuildSceneSet(set, multiview, gradedFormat);
    });
    QueueCatalogue();
    MakeReadbacks();
    InitRayTracing();
    StartCatalogue();
    // Set only when each step above has succeeded, so FinishInit refuses to go on after a start
    // that failed.
    starting = true;
    return true;
}

// The second half. The flag is cleared before the work, so a second call returns false instead of
// setting up the passes twice, and so does a call after a failed FinishCatalogue. The passes wait
// for the catalogue because several are lent its pipelines.
bool VkRenderer::FinishInit() {
    if (!starting) return false;
    starting = false;
    if (!FinishCatalogue()) return false;
    InitPasses();
    return true;
}

void VkRenderer::InitPasses() {
    vk::Context& context = *ctx_;
    gpuCull.Init(context, CullPipelines());
    mirror.Init(context);
    // Skipped on lean and single-target devices. Shutdown calls Release on it either way, so
    // Release has to cope with an object that was never set up.
    if (!context.lean && !context.singleTarget) virtualShadows.Init(context, LentToPasses());
    shadingRates.Init(context, {pipelines.shadingRate, layouts.shadingRatePipeline, layouts.shadingRate});
    // The pass gets the addresses of the two pipeline members, not their present handles, so it
    // sees whatever handle is stored there when it draws.
    temporal.Init({&pipelines.taa, &pipelines.motion}, LentFullscreen());
    post.Init(context, {&pipelines, LentFullscreen(), [this](const vk::Image& image) { DeferDestroy(image); }});
    traces.Init(context, LentToTraces());
    effects.Init(LentToEffects());
    vt.Init(*ctx_, LentToVirtualTexture());
    fluidPass.Init(context, LentToFluids());
    fluidSurfaces.Init(LentToFluidSurfaces());
    // Ends the stretch that StartInit opened. Frames can be recorded from here on, so a descriptor
    // write can no longer assume that no command buffer uses the set.
    setsIdle = false;
}

// The callbacks here and in the other LentTo... functions capture this renderer by pointer. It
// must stay at the same address and outlive each pass that keeps them.
vk::FullscreenDraws VkRenderer::LentFullscreen() {
    vk::FullscreenDraws draws;
    draws.postSet = [this](const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest) {
        return AllocPostSet(inputs, nearest);
    };
    draws.fullscreen = [this](VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                              VkDescriptorSet set, const void* push, uint32_t pushSize) {
        FullscreenPass(cmd, pipeline, target, extent, set, push, pushSize, false);
    };
    return draws;
}

// Adds two ways of drawing to the plain fullscreen ones. `over` covers a whole image, takes the
// extent from the image itself, and passes true as FullscreenPass's last argument where
// LentFullscreen passes false. `within` confines the draw to a rectangle of the target.
vk::ScreenEffectLending VkRenderer::LentToEffects() {
    vk::ScreenEffectLending lent;
    lent.pipelines = &pipelines;
    lent.draws = LentFullscreen();
    lent.over = [this](VkCommandBuffer cmd, VkPipeline pipeline, const vk::Image& target, VkDescriptorSet set,
                       const void* push, uint32_t size) {
        FullscreenPass(cmd, pipeline, target.view, {target.width, target.height}, set, push, size, true);
    };
    lent.within = [this](VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkRect2D area,
                         VkDescriptorSet set, const void* push, uint32_t size) {
        FullscreenPassIn(cmd, pipeline, target, area, set, push, size);
    };
    return lent;
}

vk::ScreenTraceLending VkRenderer::LentToTraces() {
    vk::ScreenTraceLending lent;
    lent.rayTracing = &rayTracing;
    lent.gi = &gi;
    lent.uploadScene = [this](VkCommandBuffer cmd, Scene& scene) { return UploadRayScene(cmd, scene); };
    // The frame index is read at each call, not when the callback is lent: a call made while
    // frameIndex is 1 gets its set from frames[1].
    lent.set = [this](const RtBindings& bindings) { return RtDescriptorSet(frames[ctx_->frameIndex], bindings); };
    lent.ensureStorage = [this](vk::Buffer& buffer, size_t bytes) {
        EnsureBuffer(buffer, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    };
    return lent;
}

// Pairs the scene's own mesh vertex shader and pipeline layout with another fragment shader, so
// the sets bound for scene draws stay compatible with this pipeline.
vk::SpaceWarpPipelineMaker VkRenderer::LentToSpaceWarp() {
    return [this](const vk::PipelineDesc& desc) {
        return pipeline_maker.Make("vk_mesh.vert", "vk_spacewarp.frag", desc, layouts.scenePipeline);
    };
}

vk::InterfaceLending VkRenderer::LentToInterface() {
    // The pass sizes its slot arrays by its own constant. If kFramesInFlight changed alone, a
    // frame index could run past those arrays; this stops the build instead. The other lending
    // functions with such an assert guard the same thing.
    static_assert(vk::kInterfaceFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::InterfaceLending lent;
    // The same layout goes to the pass for binding and pushing and into makePipeline below. The
    // two must agree, or sets and push constants recorded by the pass wouldn't fit its pipelines.
    lent.layout = layouts.postPipeline;
    lent.makePipeline = [this](const vk::PipelineDesc& desc) {
        return pipeline_maker.Make("vk_interface.vert", "vk_interface.frag", desc, layouts.postPipeline);
    };
    lent.fontSet = [this](VkImageView font) {
        return AllocPostSet({{font, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}}, false);
    };
    lent.ensureBuffer = [this](vk::Buffer& buffer, size_t bytes, unsigned usage) {
        EnsureBuffer(buffer, bytes, usage, true);
    };
    lent.deferImage = [this](const vk::Image& image) { DeferDestroy(image); };
    return lent;
}

vk::VirtualTextureLending VkRenderer::LentToVirtualTexture() {
    static_assert(vk::kVtFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::VirtualTextureLending lent;
    lent.sceneLayout = layouts.scene;
    lent.clamped = samplers.clamped;
    lent.makeCompute = [this](const std::string& shader, VkPipelineLayout layout) {
        return pipeline_maker.MakeCompute(shader, false, layout, nullptr);
    };
    // Rewrites binding 31 in the sets of one frame slot, where WriteFrameSets first put the small
    // placeholder buffer. The slot indexes `frames`, so it must be below kFramesInFlight. The
    // view, sampler and layout arguments don't matter for a buffer descriptor.
    lent.bindTable = [this](uint32_t slot, VkBuffer table) {
        WriteFrameDescriptor(frames[slot], 31, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, table, VK_NULL_HANDLE, VK_NULL_HANDLE,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    lent.setTextureSlot = [this](uint32_t element, VkImageView view, VkSampler sampler, VkImageLayout layout) {
        SetTextureSlot(element, view, sampler, layout);
    };
    lent.grow = [this](vk::Buffer& buffer, size_t bytes) { Grow(buffer, bytes, kNoBinding); };
    return lent;
}

vk::MaterialVariantLending VkRenderer::LentToVariants() {
    vk::MaterialVariantLending lent;
    // Lent as a pointer, so a later change to baseSceneDesc shows in variants built afterwards.
    lent.sceneDesc = &baseSceneDesc;
    lent.queueScenePipeline = [this](vk::PipelineBatch& batch, VkPipeline* slot, const vk::PipelineDesc& desc) {
        QueuePipeline(batch, slot, "vk_mesh.vert", "vk_mesh.frag", desc, layouts.scenePipeline);
    };
    lent.recordDraws = [this](VkCommandBuffer cmd, const std::vector<const vk::Draw*>& draws,
                              const vk::RunSettings& run) { RecordDraws(cmd, draws, run); };
    return lent;
}

vk::FluidSurfaceLending VkRenderer::LentToFluidSurfaces() {
    vk::FluidSurfaceLending lent;
    lent.postSet = [this](const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest) {
        return AllocPostSet(inputs, nearest);
    };
    lent.fullscreen = [this](VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                             VkDescriptorSet set, const void* push, uint32_t pushSize) {
        FullscreenPass(cmd, pipeline, target, extent, set, push, pushSize, false);
    };
    // Replaces one image binding of a set the pass already holds. The image must be in the shader
    // read-only layout whenever a draw samples it, since that is the layout written into the
    // descriptor.
    lent.writeImage = [this](VkDescriptorSet set, uint32_t binding, VkImageView view, VkSampler sampler) {
        WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view, sampler,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    return lent;
}

vk::BakedLightLending VkRenderer::LentToBakedLight() {
    vk::BakedLightLending lent;
    // One image is shared by the frames in flight, so each frame's sets have to be written. This
    // lending is made before MakeFrame has allocated those sets, so the callback is of use only
    // after the frame loop in StartInit.
    lent.bindEverySlot = [this](uint32_t binding, VkImageView view, VkSampler sampler) {
        for (PerFrame& frame : frames)
            WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                                 sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    lent.clamped = samplers.clamped;
    lent.nearest = samplers.nearest;
    // These views are copied as they are now; defaults.Make must already have run. WriteFrameSets
    // binds the same ones at 17, 18 and 25 to 27, so shaders have an image to read before any bake
    // is loaded.
    lent.defaultLightmap = defaults.lightmap.view;
    lent.defaultProbes = defaults.probes.view;
    lent.defaultCellArrays = defaults.cellArrays.view;
    lent.defaultCellSlots = defaults.cellSlots.view;
    return lent;
}

vk::ParticleLending VkRenderer::LentToParticles() {
    vk::ParticleLending lent;
    // A grown buffer is a new Vulkan buffer, so sets naming the old one need rewriting; the
    // binding says where. For a buffer that no scene set names, the pass gives noBinding instead.
    lent.grow = [this](vk::Buffer& buffer, size_t bytes, unsigned binding) { Grow(buffer, bytes, binding); };
    lent.noBinding = kNoBinding;
    lent.bindEverySlot = [this](uint32_t binding, VkBuffer buffer) {
        for (PerFrame& frame : frames)
            WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE,
                                 VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    lent.writeStorage = [this](VkDescriptorSet set, uint32_t binding, VkBuffer buffer) {
        WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    };
    // StartInit sets up the textures after the particle pass, so this is for use while drawing,
    // not inside the pass's own Init.
    lent.textureSlot = [this](const std::shared_ptr<Texture>& texture) { return textures.SlotFor(texture, false); };
    return lent;
}

vk::FluidLending VkRenderer::LentToFluids() {
    static_assert(vk::kFluidFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::FluidLending lent;
    lent.simulate = &pipelines.fluidSim;
    // Fluid simulation shares the particles' pipeline layout, so its shader must keep to the
    // bindings and push constant range of that layout.
    lent.layout = layouts.particlePipeline;
    lent.grow = [this](vk::Buffer& buffer, size_t bytes) { Grow(buffer, bytes, kNoBinding); };
    // Replaced buffers are handed to the renderer to destroy later, because a frame still in
    // flight may be reading them.
    lent.deferBuffer = [this](const vk::Buffer& buffer) { DeferDestroy(buffer); };
    return lent;
}

vk::PassPools VkRenderer::LentToPasses() {
    static_assert(vk::kVsmFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    static_assert(vk::kRateFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::PassPools pools;
    pools.makeCompute = [this](const std::string& shader, VkPipelineLayout layout) {
        return pipeline_maker.MakeCompute(shader, false, layout, nullptr);
    };
    // Calls SetTextureSlot without a layout and so takes its default; LentToVirtualTexture exposes
    // the form that names the layout.
    pools.setTextureSlot = [this](uint32_t slot, VkImageView view, VkSampler sampler) {
        SetTextureSlot(slot, view, sampler);
    };
    pools.nearest = samplers.nearest;
    return pools;
}

vk::TextureLending VkRenderer::LentToTextures() {
    vk::TextureLending lent;
    // Writes one element of the texture array at binding 33 for each frame. With slot 5, element 5
    // changes and its neighbours keep their images.
    lent.writeEverySlot = [this](uint32_t slot, VkImageView view) {
        for (PerFrame& frame : frames)
            WriteFrameDescriptor(frame, 33, kSampled, VK_NULL_HANDLE, view, samplers.texture, kShaderRead, slot);
    };
    lent.setSlot = [this](uint32_t slot, VkImageView view, VkSampler sampler) { SetTextureSlot(slot, view, sampler); };
    lent.renderTargetImage = [this](const Texture& texture) { return MakeRenderTargetImage(texture); };
    lent.deferImage = [this](const vk::Image& image) { DeferDestroy(image); };
    lent.deferBuffer = [this](const vk::Buffer& buffer) { DeferDestroy(buffer); };
    lent.nearest = samplers.nearest;
    // Options and the frame counter are lent by address, so the textures read current values and
    // not those of start-up.
    lent.options = &options;
    lent.frame = &frameCounter;
    return lent;
}

vk::GpuCullPipelines VkRenderer::CullPipelines() const {
    static_assert(vk::kCullFrameSlots == kFramesInFlight, "the culling keeps its buffers a frame in flight");
    vk::GpuCullPipelines lent;
    // Pipelines go by address but set and pipeline layouts by value, because the layouts stay the
    // same from StartInit to Shutdown.
    lent.cull = &pipelines.vgCull;
    lent.pyramid = &pipelines.hzb;
    lent.cullSet = layouts.vgCull;
    lent.pyramidSet = layouts.hzb;
    lent.cullLayout = layouts.vgCullPipeline;
    lent.pyramidLayout = layouts.hzbPipeline;
    lent.nearest = samplers.nearest;
    return lent;
}

// SubmitNow waits for the GPU, so these images have left the undefined layout before
// WriteFrameSets names them as shader read-only. Without that, the first frame to sample a shadow
// map nobody had drawn would read an image in the wrong layout.
void VkRenderer::SetInitialLayouts() {
    ctx_->SubmitNow([&](VkCommandBuffer cmd) {
        shadows.SetInitialLayouts(cmd);
        environment.ClearToBlack(cmd);
    });
}

void VkRenderer::MakeSharedBuffers() {
    vk::Context& c = *ctx_;
    lampLists = c.CreateBuffer(3538944, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    particlePass.Init(c, LentToParticles());
    // The source usage lets its contents be copied out, for instance into a larger buffer that
    // replaces it; the destination usage lets it be filled by copies.
    morphDeltas = c.CreateBuffer(65536, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
}

bool VkRenderer::MakeFrame(PerFrame& frame) {
    // Every later frame writes through these mappings; a frame without them can't be drawn.
    if (!vk::MakeFrameBuffers(*ctx_, frame)) {
        Log(LogLevel::Error, "Vulkan: a frame's buffers couldn't be made");
        return false;
    }
    // Fresh memory holds arbitrary bytes, and both buffers can be read before anything has been
    // written to them. The clears assume each buffer is at least this large and mapped.
    std::memset(frame.oceanWaves.mapped, 0, 820000);
    std::memset(frame.smallReadback.mapped, 0, 16);

    // Each frame has two sets of the same layout. They differ in the part of the uniform buffer
    // they read, as WriteFrameSets lays out.
    VkDescriptorSetLayout setLayouts[2] = {layouts.scene, layouts.scene};
    // One count for each set: Vulkan takes the variable size of a layout's last binding from here,
    // and that binding is the texture array.
    uint32_t counts[2] = {kTextureSlots, kTextureSlots};
    VkDescriptorSetVariableDescriptorCountAllocateInfo vi{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO};
    vi.descriptorSetCount = 2;
    vi.pDescriptorCounts = counts;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // The count structure belongs to descriptor indexing. Devices without it get a plain
    // allocation, with the array at the full size given in the layout.
    ai.pNext = ctx_->descriptorIndexing ? &vi : nullptr;
    ai.descriptorPool = scenePool;
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = setLayouts;
    if (!scenePool || vkAllocateDescriptorSets(ctx_->device, &ai, frame.sceneSets) != VK_SUCCESS) {
        // Null handles keep a failed frame from looking as if it had sets.
        frame.sceneSets[0] = frame.sceneSets[1] = VK_NULL_HANDLE;
        Log(LogLevel::Error, "Vulkan: the scene's descriptor sets couldn't be allocated");
        return false;
    }
    WriteFrameSets(frame);

    // A second pool, one for each frame, apart from scenePool. The acceleration structure entry
    // must stay last: without ray queries poolSizeCount is 4, which cuts off just that entry, a
    // type such a device doesn't know.
    VkDescriptorPoolSize sizes[5] = {{kSampled, 384}, {kStorage, 224}, {kStorageImage, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                     {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 16}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = 112;
    pi.poolSizeCount = ctx_->rayQueries ? 5 : 4;
    pi.pPoolSizes = sizes;
    // Unlike the failures above, this one doesn't end the start. The null handle tells
    // DestroyFrameBuffers that there is nothing to destroy.
    if (vkCreateDescriptorPool(ctx_->device, &pi, nullptr, &frame.pool) != VK_SUCCESS) frame.pool = VK_NULL_HANDLE;
    return true;
}

// Gives the bindings of both sets a first value, using default images where the real ones come
// later. Later code then only replaces entries. It runs at start-up, before any command buffer
// uses the sets, so it may write them directly.
void VkRenderer::WriteFrameSets(PerFrame& f) {
    const VkDevice d = ctx_->device;
    if (!ctx_->descriptorIndexing) {
        // Every slot of uTextures[] must hold an image: the default one until a texture comes.
        std::vector<VkDescriptorImageInfo> all(kTextureSlots, {samplers.texture, defaults.lightmap.view,
                                                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        for (VkDescriptorSet set : f.sceneSets) {
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = set;
            w.dstBinding = 33;
            w.descriptorCount = kTextureSlots;
            w.descriptorType = kSampled;
            w.pImageInfo = all.data();
            vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);
        }
    }
    // Both sets read one uniform buffer: set 0 from byte 0, set 1 from byte 2048. FrameBlock must
    // therefore stay within 2048 bytes or the two would overlap. The offset suits any device, as
    // Vulkan caps the required alignment at 256 and 2048 is 8 times that.
    for (int i = 0; i < 2; ++i) {
        VkDescriptorBufferInfo bi{f.frameUniforms.buffer, i == 0 ? 0u : 2048u, sizeof(vk::FrameBlock)};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = f.sceneSets[i];
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &bi;
        vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);
    }
    // Entries taken from `f` belong to this frame alone. The particle pool and order, the morph
    // deltas and the lamp lists are the same buffer in each frame, so replacing one means
    // rewriting the sets of every frame.
    const std::pair<uint32_t, const vk::Buffer*> buffers[] = {
        {2, &f.materials},      {3, &f.lights},       {11, &f.lampMatrices}, {12, &particlePass.Pool()},
        {13, &particlePass.Order()},    {14, &f.particleCurves}, {21, &morphDeltas},
        {28, &f.decals},         {29, &f.decalLists},    {32, &lampLists},     {30, &f.oceanWaves},
        // The virtual texture's page table (InitVt) replaces it; until then the set names a
        // small buffer, so no binding is ever left unwritten.
        {31, &f.smallDevice}};
    for (const auto& [binding, buffer] : buffers)
        WriteFrameDescriptor(f, binding, kStorage, buffer->buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, kShaderRead, 0);
    // Texel buffers are bound through their buffer view, not the buffer itself. Growing one needs
    // a new view as well as a new descriptor.
    WriteFrameTexels(f, 1, f.objects.texels);
    WriteFrameTexels(f, 7, f.prevObjects.texels);
    WriteFrameTexels(f, 4, f.joints.texels);
    WriteFrameTexels(f, 8, f.prevJoints.texels);
    WriteFrameTexels(f, 15, f.instances.texels);
    struct ImageBinding {
        uint32_t binding;
        VkImageView view;
        VkSampler sampler;
    };
    // The sun cascades and the lamp atlas each appear twice, once with the shadow sampler and once
    // with the nearest one, so a shader can either test against a stored depth or read it raw.
    const ImageBinding images[] = {
        {5, shadows.SunCascades().view, samplers.shadow}, {6, environment.Map().view, samplers.environment},
        {10, shadows.LampAtlas().view, samplers.shadow},  {19, shadows.LampAtlas().view, samplers.nearest},
        {20, shadows.SunCascades().view, samplers.nearest},      {17, defaults.lightmap.view, samplers.clamped},
        {18, defaults.probes.view, samplers.clamped},    {25, defaults.cellArrays.view, samplers.clamped},
        {26, defaults.cellArrays.view, samplers.clamped}, {27, defaults.cellSlots.view, samplers.nearest},
        // The real-time GI images come with their pass; the empty lightmap stands in.
        {22, defaults.lightmap.view, samplers.clamped},  {23, defaults.lightmap.view, samplers.clamped},
        {24, defaults.lightmap.view, samplers.clamped}};
    for (const ImageBinding& i : images)
        WriteFrameDescriptor(f, i.binding, kSampled, VK_NULL_HANDLE, i.view, i.sampler, kShaderRead, 0);
}

// Made as host-visible copy destinations, which leads CreateBuffer to pick memory the CPU can read
// back at random. DestroyFrameBuffers frees them in loops of their own.
void VkRenderer::MakeReadbacks() {
    for (PerFrame& f : frames) f.skyReadback = ctx_->CreateBuffer(16384, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    for (PerFrame& f : frames) f.exposureReadback = ctx_->CreateBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
}


// ---- shutdown

void VkRenderer::Shutdown() {
    // A null context means the renderer never started or is already shut down, so a second call
    // does nothing. A start that failed halfway does have its context and goes through the whole
    // teardown.
    if (!ctx_) return;
    PollCatalogue(true);   // a start cut short, or pipelines no frame drew yet: they go with the rest
    // What follows destroys objects immediately, not deferred, so the GPU must have finished with
    // them first.
    vkDeviceWaitIdle(ctx_->device);
    cloudNoise.reset();
    cloudNoiseMade = false;
    NewLevel();
    captures.Release(*ctx_);
    gpuCull.Release();
    mirror.Release();
    StopRayTracing();
    virtualShadows.Release();
    vt.Release();
    ctx_->StopFrameGeneration();
    upscaling.Release();
    DestroyImages();
    DestroyFrameBuffers();
    vk::Context& c = *ctx_;
    for (vk::Buffer* b : {&morphDeltas, &geometry.vertex_buffer, &geometry.index_buffer}) c.DestroyBuffer(*b);
    clusterDraw.Release();
    hairRibbons.Release();
    particlePass.Release();
    fluidPass.Release();
    geometry.gpu_meshes.clear();
    geometry.refused_meshes.clear();
    geometry.deforming_meshes.clear();
    geometry.vertex_ranges = {};
    geometry.index_ranges = {};
    geometry.morph_ranges = {};
    environment.Release();
    if (scene_readback.buffer.buffer) c.DestroyBuffer(scene_readback.buffer);
    spaceWarp.Release();
    shadingRates.Release();
    temporal.Release();
    ReleaseInterface();
    DestroyPipelines();
    c.DestroyBuffer(lampLists);
    // Destroying the pool frees the scene sets allocated from it, which is why they are never
    // freed one by one.
    if (scenePool) vkDestroyDescriptorPool(c.device, scenePool, nullptr);
    scenePool = VK_NULL_HANDLE;
    // Layouts and samplers go after the pipelines, pools and passes that were made with them.
    vk::DestroyLayouts(c.device, layouts);
    vk::DestroySamplers(c.device, samplers);
    spriteQuad.reset();
    materials.clear();
    materialIndex.clear();
    openFrame = -1;
    starting = false;
    // Cleared last, since the steps above reach the device through it; the null is also what makes
    // another Shutdown return at once.
    ctx_ = nullptr;
}

// Called from Shutdown after the device has gone idle; it must not run while a frame is in flight.
void VkRenderer::DestroyImages() {
    vk::Context& c = *ctx_;
    frameTargets.Release();
    post.Release();
    grading.Release(c);
    textures.Release();
    shadows.Release();
    defaults.Release(c);
    baked.Release();
}

// A buffer added to PerFrame has to be added to this list too, or it leaks. Buffers that were
// never made may stay in the list, because DestroyBuffer skips empty ones.
void VkRenderer::DestroyFrameBuffers() {
    vk::Context& c = *ctx_;
    for (PerFrame& f : frames) {
        for (vk::Buffer* b : {&f.frameUniforms, &f.objects, &f.prevObjects, &f.materials, &f.lights, &f.joints,
                              &f.prevJoints, &f.lampMatrices, &f.particleCurves, &f.particleEmitters,
                              &f.particleScratch, &f.particleJobs, &f.transferScratch,
                              &f.instances, &f.smallScratch, &f.decals,
                              &f.decalLists, &f.oceanWaves, &f.smallDevice, &f.smallReadback,
                              &f.lampSpheres, &f.clusterVisible, &f.deformingStaging, &f.textureEditStaging})
            c.DestroyBuffer(*b);
        for (TargetReadback& r : f.targetReadbacks) c.DestroyBuffer(r.buffer);
        f.targetReadbacks.clear();
        f.pending.clear();
        if (f.pool) vkDestroyDescriptorPool(c.device, f.pool, nullptr);
        f.pool = VK_NULL_HANDLE;
        f.sceneSets[0] = f.sceneSets[1] = VK_NULL_HANDLE;
    }
    for (PerFrame& f : frames) c.DestroyBuffer(f.skyReadback);
    for (PerFrame& f : frames) c.DestroyBuffer(f.exposureReadback);
}

} // namespace kx
