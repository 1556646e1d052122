// The Vulkan renderer's start-up and shutdown: samplers, layouts, pools, the frames in flight,
// shared buffers, shadow maps, the environment, default images and textures, the default
// material, the sprite quad, formats and the pipeline catalogue.
#include <cstring>

#include "core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "vk/ClusterLists.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkShaderStageFlags kSceneStages =
    VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;

VkSampler MakeSampler(VkDevice device, VkFilter filter, VkSamplerMipmapMode mip, VkSamplerAddressMode u,
                      VkSamplerAddressMode vw, float anisotropy, bool compare, float maxLod) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = mip;
    si.addressModeU = u;
    si.addressModeV = si.addressModeW = vw;
    si.anisotropyEnable = anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
    si.maxAnisotropy = anisotropy > 1.0f ? anisotropy : 1.0f;
    si.compareEnable = compare ? VK_TRUE : VK_FALSE;
    si.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    si.maxLod = maxLod;
    si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(device, &si, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
    return sampler;
}

// A set layout of count-1 bindings of one stage mask, each binding's type given in order.
VkDescriptorSetLayout MakeSetLayout(VkDevice device, const std::vector<std::pair<uint32_t, VkDescriptorType>>& bindings,
                                    VkShaderStageFlags stages, VkDescriptorBindingFlags eachFlags = 0) {
    std::vector<VkDescriptorSetLayoutBinding> list;
    for (const auto& [binding, type] : bindings) list.push_back({binding, type, 1, stages, nullptr});
    std::vector<VkDescriptorBindingFlags> flags(list.size(), eachFlags);
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fi.bindingCount = uint32_t(flags.size());
    fi.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.pNext = eachFlags ? &fi : nullptr;
    li.bindingCount = uint32_t(list.size());
    li.pBindings = list.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr uint32_t kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Whether every buffer of the list exists and, when host-visible, is mapped.
bool AllMade(std::initializer_list<const vk::Buffer*> hostVisible, std::initializer_list<const vk::Buffer*> device) {
    for (const vk::Buffer* b : hostVisible)
        if (!b->buffer || !b->mapped) return false;
    for (const vk::Buffer* b : device)
        if (!b->buffer) return false;
    return true;
}

} // namespace

vk::Renderer::~Renderer() = default;

std::unique_ptr<vk::Renderer> vk::MakeRenderer() { return std::make_unique<VkRenderer>(); }

uint64_t VkRenderer::GeneratedFramesPresented() const { return upscaling.fsrFrameGenerator.LastPresentCount(); }

bool VkRenderer::Init(vk::Context& context) {
    ctx_ = &context;
    setsIdle = true;   // nothing is recorded yet: every descriptor write goes straight in
    MakeSamplers();
    if (!MakeSceneSetLayout()) {
        Log(LogLevel::Error, "Vulkan: the scene's descriptor set layout couldn't be made");
        return false;
    }
    MakeOtherSetLayouts();
    MakeScenePool();
    MakePipelineLayouts();
    spaceWarp.Init(context, LentToSpaceWarp());
    interfaceGpu.Init(context, LentToInterface());
    hairRibbons.Init(context);
    clusterDraw.Init(context, LentToClusterDraw());
    start = vk::ChooseStartSettings(context.singleTarget, context.lean, vk::ProcessEnv);
    if (context.lean && context.halfFloats)
        Log(LogLevel::Info, "Vulkan: lean shaders' colour maths in half precision (shaderFloat16)");
    shadows.Init(context, uint32_t(start.shadow_size), start.static_lamp_atlas);
    environment.Init(*ctx_);
    SetInitialLayouts();
    MakeDefaultImages();
    baked.Init(context, LentToBakedLight());
    MakeSharedBuffers();
    for (PerFrame& frame : frames)
        if (!MakeFrame(frame)) return false;
    MakeDefaultTextures();
    materials.push_back(std::make_shared<Material>());
    materialIndex[materials.back().get()] = 0;
    MakeSpriteQuad();
    frameTargets.Init(context, [this](const vk::Image& image) { DeferDestroy(image); });
    baseSceneDesc = SceneDescs().Scene();
    variants.Init(context, LentToVariants());
    sceneSets.Init(context.device, [this](SceneSet& set, bool multiview, uint32_t gradedFormat) {
        return BuildSceneSet(set, multiview, gradedFormat);
    });
    if (!BuildCatalogue()) return false;
    MakeReadbacks();
    InitRayTracing();
    gpuCull.Init(context, CullPipelines());
    mirror.Init(context);
    if (!context.lean && !context.singleTarget) virtualShadows.Init(context, LentToPasses());
    shadingRates.Init(context, {pipelines.shadingRate, layouts.shadingRatePipeline, layouts.shadingRate});
    temporal.Init({pipelines.taa, pipelines.motion}, LentFullscreen());
    post.Init(context, {&pipelines, LentFullscreen(), [this](const vk::Image& image) { DeferDestroy(image); }});
    traces.Init(context, LentToTraces());
    effects.Init(LentToEffects());
    vt.Init(*ctx_, LentToVirtualTexture());
    fluidPass.Init(context, LentToFluids());
    fluidSurfaces.Init(LentToFluidSurfaces());
    setsIdle = false;
    return true;
}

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
    lent.set = [this](const RtBindings& bindings) { return RtDescriptorSet(frames[ctx_->frameIndex], bindings); };
    lent.ensureStorage = [this](vk::Buffer& buffer, size_t bytes) {
        EnsureBuffer(buffer, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    };
    return lent;
}

vk::SpaceWarpPipelineMaker VkRenderer::LentToSpaceWarp() {
    return [this](const vk::PipelineDesc& desc) {
        return MakePipeline("vk_mesh.vert", "vk_spacewarp.frag", desc, layouts.scenePipeline);
    };
}

vk::InterfaceLending VkRenderer::LentToInterface() {
    static_assert(vk::kInterfaceFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::InterfaceLending lent;
    lent.layout = layouts.postPipeline;
    lent.makePipeline = [this](const vk::PipelineDesc& desc) {
        return MakePipeline("vk_interface.vert", "vk_interface.frag", desc, layouts.postPipeline);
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
        return MakeComputePipeline(shader, false, layout, nullptr);
    };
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
    lent.writeImage = [this](VkDescriptorSet set, uint32_t binding, VkImageView view, VkSampler sampler) {
        WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view, sampler,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    return lent;
}

vk::BakedLightLending VkRenderer::LentToBakedLight() {
    vk::BakedLightLending lent;
    lent.bindEverySlot = [this](uint32_t binding, VkImageView view, VkSampler sampler) {
        for (PerFrame& frame : frames)
            WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                                 sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    };
    lent.clamped = samplers.clamped;
    lent.nearest = samplers.nearest;
    lent.defaultLightmap = defaultLightmap.view;
    lent.defaultProbes = defaultProbes.view;
    lent.defaultCellArrays = defaultCellArrays.view;
    lent.defaultCellSlots = defaultCellSlots.view;
    return lent;
}

vk::ParticleLending VkRenderer::LentToParticles() {
    vk::ParticleLending lent;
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
    lent.textureSlot = [this](const std::shared_ptr<Texture>& texture) { return TextureFor(texture, false); };
    return lent;
}

vk::FluidLending VkRenderer::LentToFluids() {
    static_assert(vk::kFluidFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::FluidLending lent;
    lent.simulate = pipelines.fluidSim;
    lent.layout = layouts.particlePipeline;
    lent.grow = [this](vk::Buffer& buffer, size_t bytes) { Grow(buffer, bytes, kNoBinding); };
    lent.deferBuffer = [this](const vk::Buffer& buffer) { DeferDestroy(buffer); };
    return lent;
}

vk::PassPools VkRenderer::LentToPasses() {
    static_assert(vk::kVsmFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    static_assert(vk::kRateFrameSlots == kFramesInFlight, "the passes keep a slot a frame in flight");
    vk::PassPools pools;
    pools.makeCompute = [this](const std::string& shader, VkPipelineLayout layout) {
        return MakeComputePipeline(shader, false, layout, nullptr);
    };
    pools.setTextureSlot = [this](uint32_t slot, VkImageView view, VkSampler sampler) {
        SetTextureSlot(slot, view, sampler);
    };
    pools.nearest = samplers.nearest;
    return pools;
}

vk::GpuCullPipelines VkRenderer::CullPipelines() const {
    static_assert(vk::kCullFrameSlots == kFramesInFlight, "the culling keeps its buffers a frame in flight");
    vk::GpuCullPipelines lent;
    lent.cull = pipelines.vgCull;
    lent.pyramid = pipelines.hzb;
    lent.cullSet = layouts.vgCull;
    lent.pyramidSet = layouts.hzb;
    lent.cullLayout = layouts.vgCullPipeline;
    lent.pyramidLayout = layouts.hzbPipeline;
    lent.nearest = samplers.nearest;
    return lent;
}

void VkRenderer::MakeSamplers() {
    const VkDevice d = ctx_->device;
    const auto clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    const auto repeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    samplers.texture = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, repeat,
                                   ctx_->anisotropy, false, 1000.0f);
    samplers.environment =
        MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, clamp, 1.0f, false, 1000.0f);
    samplers.clamped = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, clamp, clamp, 1.0f, false, 1000.0f);
    samplers.nearest =
        MakeSampler(d, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, false, 1000.0f);
    samplers.nearestOneLevel =
        MakeSampler(d, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, false, 0.0f);
    samplers.shadow = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, true, 0.0f);
}

bool VkRenderer::MakeSceneSetLayout() {
    VkShaderStageFlags stages = kSceneStages;
    if (ctx_->meshShaders) stages |= VK_SHADER_STAGE_MESH_BIT_EXT;
    const bool indexing = ctx_->descriptorIndexing;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<VkDescriptorBindingFlags> flags;
    for (uint32_t b = 0; b <= 33; ++b) {
        VkDescriptorType type = kStorage;
        switch (b) {
        case 0: type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER; break;
        case 5: case 6: case 9: case 10: case 16: case 17: case 18: case 19: case 20: case 22: case 23: case 24:
        case 25: case 26: case 27: case 33: type = kSampled; break;
        default: break;
        }
        bindings.push_back({b, type, b == 33 ? kTextureSlots : 1u, stages, nullptr});
        VkDescriptorBindingFlags f = 0;
        if (indexing && vk::UpdatesAfterBind(b))
            f = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT;
        if (indexing && b == 33)
            f |= VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT | VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
        flags.push_back(f);
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fi.bindingCount = uint32_t(flags.size());
    fi.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.pNext = indexing ? &fi : nullptr;
    li.flags = indexing ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT : 0;
    li.bindingCount = uint32_t(bindings.size());
    li.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(ctx_->device, &li, nullptr, &layouts.scene) != VK_SUCCESS)
        layouts.scene = VK_NULL_HANDLE;
    return layouts.scene != VK_NULL_HANDLE;
}

void VkRenderer::MakeOtherSetLayouts() {
    const VkDevice d = ctx_->device;
    layouts.post = MakeSetLayout(d, {{0, kSampled}, {1, kSampled}, {2, kSampled}, {3, kSampled}},
                                 VK_SHADER_STAGE_FRAGMENT_BIT,
                                 ctx_->descriptorIndexing ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0);
    layouts.particle = MakeSetLayout(d,
                                     {{11, kStorage}, {12, kStorage}, {13, kStorage}, {14, kStorage}, {15, kStorage},
                                      {8, kStorage}, {9, kStorage}, {10, kStorage}, {16, kStorage}},
                                     VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.vgCull = MakeSetLayout(d,
                                   {{0, kStorage}, {1, kStorage}, {2, kStorage}, {3, kStorage}, {4, kStorage},
                                    {5, kStorage}, {6, kStorage}, {7, kSampled}, {8, kSampled}},
                                   VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.hzb = MakeSetLayout(d, {{0, kSampled}, {1, kStorageImage}}, VK_SHADER_STAGE_COMPUTE_BIT);
    if (ctx_->meshShaders)
        layouts.mesh = MakeSetLayout(d, {{0, kStorage}, {1, kStorage}, {2, kStorage}, {3, kStorage}, {4, kStorage}},
                                     VK_SHADER_STAGE_MESH_BIT_EXT);
}

void VkRenderer::MakeScenePool() {
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}, {kStorage, 160}, {kSampled, 16512}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.flags = ctx_->descriptorIndexing ? VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT : 0;
    pi.maxSets = 8;
    pi.poolSizeCount = 3;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(ctx_->device, &pi, nullptr, &scenePool) != VK_SUCCESS) scenePool = VK_NULL_HANDLE;
}

void VkRenderer::MakePipelineLayouts() {
    vk::Context& c = *ctx_;
    const VkDevice d = c.device;
    layouts.scenePipeline = c.CreatePipelineLayout({layouts.scene}, 128);
    layouts.postPipeline = c.CreatePipelineLayout({layouts.post, layouts.scene}, 128);
    layouts.particlePipeline = c.CreatePipelineLayout({layouts.particle}, 16);
    layouts.vgCullPipeline = c.CreatePipelineLayout({layouts.vgCull}, 16);
    layouts.hair = MakeSetLayout(d, {{0, kStorage}, {1, kStorage}, {2, kStorage}, {3, kStorage}},
                                 VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.hairPipeline = c.CreatePipelineLayout({layouts.hair}, 112);
    layouts.hzbPipeline = c.CreatePipelineLayout({layouts.hzb}, 20);
    layouts.denoise = MakeSetLayout(d,
                                    {{0, kSampled}, {1, kSampled}, {2, kSampled}, {3, kSampled}, {4, kSampled},
                                     {5, kSampled}, {6, kStorageImage}, {7, kStorageImage}, {8, kStorageImage},
                                     {9, kSampled}},
                                    VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.denoisePipeline = c.CreatePipelineLayout({layouts.denoise}, 32);
    if (layouts.mesh) {
        VkDescriptorSetLayout sets[2] = {layouts.scene, layouts.mesh};
        VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_MESH_BIT_EXT, 0, 128};
        VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        li.setLayoutCount = 2;
        li.pSetLayouts = sets;
        li.pushConstantRangeCount = 1;
        li.pPushConstantRanges = &range;
        if (vkCreatePipelineLayout(d, &li, nullptr, &layouts.meshPipeline) != VK_SUCCESS)
            layouts.meshPipeline = VK_NULL_HANDLE;
    }
    layouts.shadingRate = MakeSetLayout(
        d, {{0, kSampled}, {1, kSampled}, {2, kStorageImage}, {3, kStorage}, {4, kSampled}}, VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.shadingRatePipeline = c.CreatePipelineLayout({layouts.shadingRate}, 48);
    layouts.atmospherePipeline = c.CreatePipelineLayout({}, 52);
}

void VkRenderer::SetInitialLayouts() {
    ctx_->SubmitNow([&](VkCommandBuffer cmd) {
        shadows.SetInitialLayouts(cmd);
        environment.ClearToBlack(cmd);
    });
}

void VkRenderer::MakeDefaultImages() {
    vk::Context& c = *ctx_;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const uint16_t zeros[4] = {0, 0, 0, 0};
    defaultLightmap = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    if (defaultLightmap.image) c.UploadImage(defaultLightmap, {zeros}, {sizeof zeros}, false);
    defaultProbes = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_3D);
    if (defaultProbes.image) c.UploadImage(defaultProbes, {zeros}, {sizeof zeros}, false);
    defaultCellArrays = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (defaultCellArrays.image) c.ClearLayers(defaultCellArrays);
    const float noCell[2] = {-1.0f, -1.0f};
    defaultCellSlots = c.CreateImage(1, 1, VK_FORMAT_R32G32_SFLOAT, usage);
    if (defaultCellSlots.image) c.UploadImage(defaultCellSlots, {noCell}, {sizeof noCell}, false);
}

void VkRenderer::MakeSharedBuffers() {
    vk::Context& c = *ctx_;
    lampLists = c.CreateBuffer(3538944, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    particlePass.Init(c, LentToParticles());
    morphDeltas = c.CreateBuffer(65536, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
}

bool VkRenderer::MakeFrame(PerFrame& frame) {
    MakeFrameBuffers(frame);
    // Every later frame writes through these mappings; a frame without them can't be drawn.
    if (!AllMade({&frame.frameUniforms, &frame.objects, &frame.prevObjects, &frame.joints, &frame.prevJoints,
                  &frame.materials, &frame.lights, &frame.decals, &frame.oceanWaves, &frame.decalLists,
                  &frame.lampMatrices, &frame.particleCurves, &frame.particleEmitters, &frame.transferScratch,
                  &frame.particleScratch, &frame.particleJobs, &frame.instances, &frame.smallScratch, &frame.smallReadback},
                 {&frame.smallDevice})) {
        Log(LogLevel::Error, "Vulkan: a frame's buffers couldn't be made");
        return false;
    }
    std::memset(frame.oceanWaves.mapped, 0, 820000);
    std::memset(frame.smallReadback.mapped, 0, 16);

    VkDescriptorSetLayout setLayouts[2] = {layouts.scene, layouts.scene};
    uint32_t counts[2] = {kTextureSlots, kTextureSlots};
    VkDescriptorSetVariableDescriptorCountAllocateInfo vi{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO};
    vi.descriptorSetCount = 2;
    vi.pDescriptorCounts = counts;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.pNext = ctx_->descriptorIndexing ? &vi : nullptr;
    ai.descriptorPool = scenePool;
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = setLayouts;
    if (!scenePool || vkAllocateDescriptorSets(ctx_->device, &ai, frame.sceneSets) != VK_SUCCESS) {
        frame.sceneSets[0] = frame.sceneSets[1] = VK_NULL_HANDLE;
        Log(LogLevel::Error, "Vulkan: the scene's descriptor sets couldn't be allocated");
        return false;
    }
    WriteFrameSets(frame);

    VkDescriptorPoolSize sizes[5] = {{kSampled, 384}, {kStorage, 224}, {kStorageImage, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                     {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 16}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = 112;
    pi.poolSizeCount = ctx_->rayQueries ? 5 : 4;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(ctx_->device, &pi, nullptr, &frame.pool) != VK_SUCCESS) frame.pool = VK_NULL_HANDLE;
    return true;
}

void VkRenderer::MakeFrameBuffers(PerFrame& f) {
    vk::Context& c = *ctx_;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    f.frameUniforms = c.CreateBuffer(4096, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    f.objects = c.CreateBuffer(65536, storage, true);
    f.prevObjects = c.CreateBuffer(65536, storage, true);
    f.joints = c.CreateBuffer(65536, storage, true);
    f.prevJoints = c.CreateBuffer(65536, storage, true);
    f.materials = c.CreateBuffer(90112, storage, true);
    f.lights = c.CreateBuffer(5120, storage, true);
    f.decals = c.CreateBuffer(2304, storage, true);
    f.oceanWaves = c.CreateBuffer(820000, storage, true);
    f.decalLists = c.CreateBuffer(28672, storage, true);
    f.lampMatrices = c.CreateBuffer(12928, storage, true);
    f.particleCurves = c.CreateBuffer(1024, storage, true);
    f.particleEmitters = c.CreateBuffer(20480, storage, true);
    f.transferScratch = c.CreateBuffer(16384, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    f.particleScratch = c.CreateBuffer(4096, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    f.particleJobs = c.CreateBuffer(4096, storage, true);
    f.instances = c.CreateBuffer(16384, storage, true);
    f.smallScratch = c.CreateBuffer(1024, storage, true);
    f.smallDevice = c.CreateBuffer(16, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    f.smallReadback = c.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
}

void VkRenderer::WriteFrameSets(PerFrame& f) {
    const VkDevice d = ctx_->device;
    if (!ctx_->descriptorIndexing) {
        // Every slot of uTextures[] must hold an image: the default one until a texture comes.
        std::vector<VkDescriptorImageInfo> all(kTextureSlots, {samplers.texture, defaultLightmap.view,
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
    const std::pair<uint32_t, const vk::Buffer*> buffers[] = {
        {1, &f.objects},         {2, &f.materials},      {3, &f.lights},       {4, &f.joints},
        {7, &f.prevObjects},     {8, &f.prevJoints},     {11, &f.lampMatrices}, {12, &particlePass.Pool()},
        {13, &particlePass.Order()},    {14, &f.particleCurves}, {15, &f.instances},  {21, &morphDeltas},
        {28, &f.decals},         {29, &f.decalLists},    {32, &lampLists},     {30, &f.oceanWaves},
        // The virtual texture's page table (InitVt) replaces it; until then the set names a
        // small buffer, so no binding is ever left unwritten.
        {31, &f.smallDevice}};
    for (const auto& [binding, buffer] : buffers)
        WriteFrameDescriptor(f, binding, kStorage, buffer->buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, kShaderRead, 0);
    struct ImageBinding {
        uint32_t binding;
        VkImageView view;
        VkSampler sampler;
    };
    const ImageBinding images[] = {
        {5, shadows.SunCascades().view, samplers.shadow}, {6, environment.Map().view, samplers.environment},
        {10, shadows.LampAtlas().view, samplers.shadow},  {19, shadows.LampAtlas().view, samplers.nearest},
        {20, shadows.SunCascades().view, samplers.nearest},      {17, defaultLightmap.view, samplers.clamped},
        {18, defaultProbes.view, samplers.clamped},    {25, defaultCellArrays.view, samplers.clamped},
        {26, defaultCellArrays.view, samplers.clamped}, {27, defaultCellSlots.view, samplers.nearest},
        // The real-time GI images come with their pass; the empty lightmap stands in.
        {22, defaultLightmap.view, samplers.clamped},  {23, defaultLightmap.view, samplers.clamped},
        {24, defaultLightmap.view, samplers.clamped}};
    for (const ImageBinding& i : images)
        WriteFrameDescriptor(f, i.binding, kSampled, VK_NULL_HANDLE, i.view, i.sampler, kShaderRead, 0);
}

void VkRenderer::MakeDefaultTextures() {
    vk::Context& c = *ctx_;
    const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t flat[4] = {0x80, 0x80, 0xFF, 0xFF};
    for (const uint8_t* bytes : {white, flat}) {
        vk::Image image =
            c.CreateImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        if (image.image) c.UploadImage(image, {bytes}, {4}, false);
        const uint32_t slot = uint32_t(textures.images.size());
        for (PerFrame& f : frames)
            WriteFrameDescriptor(f, 33, kSampled, VK_NULL_HANDLE, image.view, samplers.texture, kShaderRead, slot);
        textures.images.push_back(image);
    }
    textures.images.resize(kFixedTextureSlots);
    for (uint32_t slot = 6; slot < kFixedTextureSlots; ++slot)
        for (PerFrame& f : frames)
            WriteFrameDescriptor(f, 33, kSampled, VK_NULL_HANDLE, textures.images[0].view, samplers.texture, kShaderRead, slot);
}

void VkRenderer::MakeSpriteQuad() {
    std::vector<Vertex> v(4);
    const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    const glm::vec2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) {
        v[i].position = glm::vec3(corners[i], 0.0f);
        v[i].normal = {0.0f, 0.0f, 1.0f};
        v[i].uv = uvs[i];
        v[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
        v[i].lightmap_uv = {-1.0f, -1.0f};
    }
    spriteQuad = std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

void VkRenderer::MakeReadbacks() {
    for (PerFrame& f : frames) f.skyReadback = ctx_->CreateBuffer(16384, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    for (PerFrame& f : frames) f.exposureReadback = ctx_->CreateBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
}


// ---- shutdown

void VkRenderer::Shutdown() {
    if (!ctx_) return;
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
    for (vk::Buffer* b : {&morphDeltas, &vertexBuffer, &indexBuffer}) c.DestroyBuffer(*b);
    clusterDraw.Release();
    hairRibbons.Release();
    particlePass.Release();
    fluidPass.Release();
    gpuMeshes.clear();
    refusedMeshes.clear();
    deformingMeshes.clear();
    vertexRanges = {};
    indexRanges = {};
    morphRanges = {};
    environment.Release();
    if (sceneReadback.buffer) c.DestroyBuffer(sceneReadback);
    spaceWarp.Release();
    shadingRates.Release();
    temporal.Release();
    ReleaseInterface();
    DestroyPipelines();
    DestroyLayoutsAndSamplers();
    spriteQuad.reset();
    materials.clear();
    materialIndex.clear();
    openFrame = -1;
    ctx_ = nullptr;
}

void VkRenderer::DestroyImages() {
    vk::Context& c = *ctx_;
    frameTargets.Release();
    post.Release();
    grading.Release(c);
    textures.Release(c);
    shadows.Release();
    for (vk::Image* i : {&defaultLightmap, &defaultProbes, &defaultCellArrays, &defaultCellSlots})
        c.DestroyImage(*i);
    baked.Release();
}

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

void VkRenderer::DestroyLayoutsAndSamplers() {
    const VkDevice d = ctx_->device;
    for (VkPipelineLayout* l :
         {&layouts.scenePipeline, &layouts.postPipeline, &layouts.particlePipeline, &layouts.vgCullPipeline,
          &layouts.hairPipeline, &layouts.hzbPipeline, &layouts.denoisePipeline, &layouts.meshPipeline,
          &layouts.shadingRatePipeline, &layouts.atmospherePipeline, &layouts.lampCullPipeline}) {
        if (*l) vkDestroyPipelineLayout(d, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    if (layouts.lampCull) vkDestroyDescriptorSetLayout(d, layouts.lampCull, nullptr);
    layouts.lampCull = VK_NULL_HANDLE;
    ctx_->DestroyBuffer(lampLists);
    if (scenePool) vkDestroyDescriptorPool(d, scenePool, nullptr);
    scenePool = VK_NULL_HANDLE;
    for (VkDescriptorSetLayout* l : {&layouts.scene, &layouts.post, &layouts.particle, &layouts.vgCull, &layouts.hzb,
                                     &layouts.mesh, &layouts.hair, &layouts.shadingRate, &layouts.denoise}) {
        if (*l) vkDestroyDescriptorSetLayout(d, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    for (VkSampler* s : {&samplers.texture, &samplers.environment, &samplers.clamped, &samplers.nearest,
                         &samplers.nearestOneLevel, &samplers.shadow}) {
        if (*s) vkDestroySampler(d, *s, nullptr);
        *s = VK_NULL_HANDLE;
    }
}

} // namespace kx
