// The device objects the renderer makes once at start-up: samplers, set and pipeline layouts,
// the scene pool, a frame's buffers, the default images and the sprite quad.
#include "vk/StartObjects.h"

#include <utility>
#include <vector>

#include "render_data/Mesh.h"
#include "vk/FrameRules.h"
#include "vk/TextureTable.h"

namespace kx::vk {

namespace {

// Builds long-lived Vulkan objects from a Context and fills plain structs with their handles; a
// refused object shows up as a null handle or a false result, not as an exception. MakeLayouts
// fixes the order for layouts: the scene set, then the other sets, then the pipeline layouts,
// which read the set handles already stored in Layouts. The scene set layout and MakeScenePool
// both follow context.descriptorIndexing and have to agree, or the scene sets can't be allocated.
// The destroy functions walk hand-written lists of members, so a new member belongs there as well
// as where it is made.
constexpr VkShaderStageFlags kSceneStages =
    VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;

// The u axis has its own address mode while v and w share one, which lets the environment sampler
// wrap sideways and still clamp vertically. A refused sampler comes back null, and DestroySamplers
// skips it.
VkSampler MakeSampler(VkDevice device, VkFilter filter, VkSamplerMipmapMode mip, VkSamplerAddressMode u,
                      VkSamplerAddressMode vw, float anisotropy, bool compare, float maxLod) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = mip;
    si.addressModeU = u;
    si.addressModeV = si.addressModeW = vw;
    // An anisotropy of 1 or less turns the feature off and pins the maximum to 1: a value of 8
    // gives on with 8, a value of 0 gives off with 1.
    si.anisotropyEnable = anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
    si.maxAnisotropy = anisotropy > 1.0f ? anisotropy : 1.0f;
    si.compareEnable = compare ? VK_TRUE : VK_FALSE;
    // Only read when compareEnable is set. A lookup then passes where the shader's reference depth
    // is at most the stored depth.
    si.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    si.maxLod = maxLod;
    // The border colour matters only to the clamp-to-border address modes, which none of the
    // samplers made below use.
    si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(device, &si, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
    return sampler;
}

// A set layout of count-1 bindings of one stage mask, each binding's type given in order.
VkDescriptorSetLayout MakeSetLayout(VkDevice device, const std::vector<std::pair<uint32_t, VkDescriptorType>>& bindings,
                                    VkShaderStageFlags stages, VkDescriptorBindingFlags eachFlags = 0) {
    std::vector<VkDescriptorSetLayoutBinding> list;
    // The null last field means no immutable samplers, so each sampled binding gets its sampler
    // when the descriptor is written. Binding numbers needn't be consecutive or sorted; the
    // particle set starts at 11.
    for (const auto& [binding, type] : bindings) list.push_back({binding, type, 1, stages, nullptr});
    // One flag entry per binding, since Vulkan wants this count to equal the layout's binding
    // count. Both vectors have to stay alive until the create call, which reads them through
    // pointers.
    std::vector<VkDescriptorBindingFlags> flags(list.size(), eachFlags);
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fi.bindingCount = uint32_t(flags.size());
    fi.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // The flags structure is chained only when there are flags to give, so a device without
    // descriptor indexing never sees it.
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

// Builds the one set layout MakeLayouts insists on. Bindings are storage buffers unless the switch
// says otherwise, which makes 1 uniform buffer, 5 texel buffers, 12 storage buffers, 15 single
// images and the texture table at 33. Changing a type or adding a binding also changes what
// MakeScenePool must hold.
bool MakeSceneSetLayout(Context& context, Layouts& layouts) {
    VkShaderStageFlags stages = kSceneStages;
    // The mesh pipeline layout binds this set beside the mesh set, so its stage has to see these
    // bindings. The bit is valid only with the mesh shader extension, hence the test.
    if (context.meshShaders) stages |= VK_SHADER_STAGE_MESH_BIT_EXT;
    const bool indexing = context.descriptorIndexing;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<VkDescriptorBindingFlags> flags;
    for (uint32_t b = 0; b <= 33; ++b) {
        VkDescriptorType type = kStorage;
        switch (b) {
        case 0: type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER; break;
        case 1: case 4: case 7: case 8: case 15: type = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER; break;
        case 5: case 6: case 9: case 10: case 16: case 17: case 18: case 19: case 20: case 22: case 23: case 24:
        case 25: case 26: case 27: case 33: type = kSampled; break;
        default: break;
        }
        // Binding 33 is an array of TextureTable::kSlots image samplers; every other binding holds
        // a single descriptor.
        bindings.push_back({b, type, b == 33 ? TextureTable::kSlots : 1u, stages, nullptr});
        // Without descriptor indexing the flags stay 0 and the sets follow the plain rule: no
        // updates while a command buffer that uses them is pending.
        VkDescriptorBindingFlags f = 0;
        if (indexing && UpdatesAfterBind(b))
            f = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT;
        // Partially bound lets texture slots stay empty as long as no shader reads them. A
        // variable count is allowed only on the binding with the highest number, so a binding 34
        // couldn't be added without moving the table.
        if (indexing && b == 33)
            f |= VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT | VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
        flags.push_back(f);
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fi.bindingCount = uint32_t(flags.size());
    fi.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.pNext = indexing ? &fi : nullptr;
    // Needed as soon as one binding carries the update-after-bind flag. It also limits allocation
    // to pools created with the matching flag, which MakeScenePool sets under the same condition.
    li.flags = indexing ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT : 0;
    li.bindingCount = uint32_t(bindings.size());
    li.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(context.device, &li, nullptr, &layouts.scene) != VK_SUCCESS)
        layouts.scene = VK_NULL_HANDLE;
    return layouts.scene != VK_NULL_HANDLE;
}

void MakeOtherSetLayouts(Context& context, Layouts& layouts) {
    const VkDevice d = context.device;
    // With partially bound descriptors a post pass can leave those of the four inputs its shader
    // doesn't read unwritten.
    layouts.post = MakeSetLayout(d, {{0, kSampled}, {1, kSampled}, {2, kSampled}, {3, kSampled}},
                                 VK_SHADER_STAGE_FRAGMENT_BIT,
                                 context.descriptorIndexing ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0);
    layouts.particle = MakeSetLayout(d,
                                     {{11, kStorage}, {12, kStorage}, {13, kStorage}, {14, kStorage}, {15, kStorage},
                                      {8, kStorage}, {9, kStorage}, {10, kStorage}, {16, kStorage}},
                                     VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.vgCull = MakeSetLayout(d,
                                   {{0, kStorage}, {1, kStorage}, {2, kStorage}, {3, kStorage}, {4, kStorage},
                                    {5, kStorage}, {6, kStorage}, {7, kSampled}, {8, kSampled}},
                                   VK_SHADER_STAGE_COMPUTE_BIT);
    layouts.hzb = MakeSetLayout(d, {{0, kSampled}, {1, kStorageImage}}, VK_SHADER_STAGE_COMPUTE_BIT);
    // Without mesh shaders layouts.mesh isn't touched here, and MakePipelineLayouts takes a null
    // handle as the sign to skip the mesh pipeline layout.
    if (context.meshShaders)
        layouts.mesh = MakeSetLayout(d, {{0, kStorage}, {1, kStorage}, {2, kStorage}, {3, kStorage}, {4, kStorage}},
                                     VK_SHADER_STAGE_MESH_BIT_EXT);
}

// Runs after both set layout steps, because it copies their handles into the pipeline layouts. The
// hair, denoise and shading rate sets are the exception: each is created here, right before the
// layout that uses it.
void MakePipelineLayouts(Context& c, Layouts& layouts) {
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
        // The array position is the set number in the shaders: the scene is set 0 and the mesh
        // data set 1.
        VkDescriptorSetLayout sets[2] = {layouts.scene, layouts.mesh};
        // One range covers both stages, so a push for this layout has to name the fragment and
        // mesh stages together. Its 128 bytes are the smallest push constant limit Vulkan
        // guarantees, so growing it would need a check of the device's limit.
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

// Whether every buffer of the list exists and, when host-visible, is mapped.
bool AllMade(std::initializer_list<const Buffer*> hostVisible, std::initializer_list<const Buffer*> device,
             std::initializer_list<const Buffer*> texels = {}) {
    // A texel buffer is reached by shaders through its view, so the view has to exist besides the
    // buffer itself. The buffers listed here are expected in one of the other two lists as well.
    for (const Buffer* b : texels)
        if (!b->texels) return false;
    for (const Buffer* b : hostVisible)
        if (!b->buffer || !b->mapped) return false;
    for (const Buffer* b : device)
        if (!b->buffer) return false;
    return true;
}

} // namespace

Samplers MakeSamplers(Context& context) {
    Samplers s;
    const VkDevice d = context.device;
    const auto clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    const auto repeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    s.texture = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, repeat, context.anisotropy,
                            false, 1000.0f);
    // Repeating along u joins the left and right edges of the picture without a seam, while
    // clamping v keeps the top row from blending with the bottom one.
    s.environment = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, clamp, 1.0f, false, 1000.0f);
    s.clamped = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, clamp, clamp, 1.0f, false, 1000.0f);
    s.nearest = MakeSampler(d, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, false, 1000.0f);
    // A maximum level of 0 pins lookups to the image's first level, unlike the sampler above,
    // whose 1000 leaves the whole mip chain open.
    s.nearestOneLevel = MakeSampler(d, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, false, 0.0f);
    // Linear filtering together with the comparison blends the results of neighbouring depth tests
    // instead of the depths, which softens the shadow's edge.
    s.shadow = MakeSampler(d, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, 1.0f, true, 0.0f);
    return s;
}

// Handles are set to null after the destroy, so a second call finds nothing to do.
void DestroySamplers(VkDevice device, Samplers& samplers) {
    for (VkSampler* s : {&samplers.texture, &samplers.environment, &samplers.clamped, &samplers.nearest,
                         &samplers.nearestOneLevel, &samplers.shadow}) {
        if (*s) vkDestroySampler(device, *s, nullptr);
        *s = VK_NULL_HANDLE;
    }
}

bool MakeLayouts(Context& context, Layouts& layouts) {
    if (!MakeSceneSetLayout(context, layouts)) return false;
    MakeOtherSetLayouts(context, layouts);
    MakePipelineLayouts(context, layouts);
    return true;
}

void DestroyLayouts(VkDevice device, Layouts& layouts) {
    // Pipeline layouts go first and the set layouts they were built from second. Members that were
    // never made are null and are passed over, so this also cleans up after a MakeLayouts that
    // stopped early.
    for (VkPipelineLayout* l :
         {&layouts.scenePipeline, &layouts.postPipeline, &layouts.particlePipeline, &layouts.vgCullPipeline,
          &layouts.hairPipeline, &layouts.hzbPipeline, &layouts.denoisePipeline, &layouts.meshPipeline,
          &layouts.shadingRatePipeline, &layouts.atmospherePipeline, &layouts.lampCullPipeline}) {
        if (*l) vkDestroyPipelineLayout(device, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    for (VkDescriptorSetLayout* l : {&layouts.scene, &layouts.post, &layouts.particle, &layouts.vgCull, &layouts.hzb,
                                     &layouts.mesh, &layouts.hair, &layouts.shadingRate, &layouts.denoise,
                                     &layouts.lampCull}) {
        if (*l) vkDestroyDescriptorSetLayout(device, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
}

VkDescriptorPool MakeScenePool(Context& context) {
    // Sized for 8 scene sets: 8 uniform buffers at one each, 40 texel buffers at five each, and
    // 160 storage buffers where 8 times 12 needs 96. The image samplers cover 15 single ones per
    // set plus its texture table, so a larger table needs a larger figure here.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}, {kStorage, 160}, {kSampled, 16512},
                                    {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 40}};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // A layout created for update-after-bind pools can't be allocated from a pool without this
    // flag. Sets can't be freed one by one, as the free flag isn't given; they go back with a
    // reset or with the pool.
    pi.flags = context.descriptorIndexing ? VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT : 0;
    pi.maxSets = 8;
    pi.poolSizeCount = 4;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(context.device, &pi, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

// Tries every buffer before checking them together, so after a false result f may hold some that
// were made, and they remain the caller's to release.
bool MakeFrameBuffers(Context& c, PerFrame& f) {
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    f.frameUniforms = c.CreateBuffer(4096, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    f.objects = c.CreateTexelBuffer(65536, true);
    f.prevObjects = c.CreateTexelBuffer(65536, true);
    f.joints = c.CreateTexelBuffer(65536, true);
    f.prevJoints = c.CreateTexelBuffer(65536, true);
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
    f.instances = c.CreateTexelBuffer(16384, true, VK_FORMAT_R32_UINT);
    f.smallScratch = c.CreateBuffer(1024, storage, true);
    // The one buffer here that AllMade doesn't expect to be mapped. Its transfer source usage and
    // the readback's transfer destination usage allow its 16 bytes to be copied to where the CPU
    // can read them.
    f.smallDevice = c.CreateBuffer(16, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    f.smallReadback = c.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    return AllMade({&f.frameUniforms, &f.objects, &f.prevObjects, &f.joints, &f.prevJoints, &f.materials, &f.lights,
                    &f.decals, &f.oceanWaves, &f.decalLists, &f.lampMatrices, &f.particleCurves, &f.particleEmitters,
                    &f.transferScratch, &f.particleScratch, &f.particleJobs, &f.instances, &f.smallScratch,
                    &f.smallReadback},
                   {&f.smallDevice}, {&f.objects, &f.prevObjects, &f.joints, &f.prevJoints, &f.instances});
}

void DefaultImages::Make(Context& c) {
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Four half floats of zero bits, 8 bytes for the single texel, so alpha is 0 too.
    const uint16_t zeros[4] = {0, 0, 0, 0};
    lightmap = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    if (lightmap.image) c.UploadImage(lightmap, {zeros}, {sizeof zeros}, false);
    // The view type has to match the sampler type declared in the shader, so a plain 2D image
    // couldn't stand in for the volume, nor for the array below.
    probes = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_3D);
    if (probes.image) c.UploadImage(probes, {zeros}, {sizeof zeros}, false);
    cellArrays = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (cellArrays.image) c.ClearLayers(cellArrays);
    const float noCell[2] = {-1.0f, -1.0f};
    cellSlots = c.CreateImage(1, 1, VK_FORMAT_R32G32_SFLOAT, usage);
    if (cellSlots.image) c.UploadImage(cellSlots, {noCell}, {sizeof noCell}, false);
}

void DefaultImages::Release(Context& context) {
    for (Image* i : {&lightmap, &probes, &cellArrays, &cellSlots}) context.DestroyImage(*i);
}

std::shared_ptr<Mesh> MakeSpriteQuad() {
    std::vector<Vertex> v(4);
    // The corners run counter-clockwise from the bottom left when seen from +z, matching the
    // normal.
    const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    // v runs downwards in the picture: the bottom corners get 1 and the top ones 0, so corner 3 at
    // (-0.5, 0.5) shows the texel at (0, 0).
    const glm::vec2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) {
        v[i].position = glm::vec3(corners[i], 0.0f);
        v[i].normal = {0.0f, 0.0f, 1.0f};
        v[i].uv = uvs[i];
        v[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
        v[i].lightmap_uv = {-1.0f, -1.0f};
    }
    // Two triangles share the diagonal from corner 0 to corner 2 and keep the corners' winding, so
    // both face the same way.
    return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

} // namespace kx::vk
