/*
 * Turns a PipelineDesc and two program names into a Vulkan pipeline, and builds compute pipelines
 * from a name alone. Programs become SPIR-V words, words become modules, and modules with the
 * fixed state become a pipeline, after which the modules are destroyed whatever the outcome. Init
 * has to run first, since compiling and creating both reach the device through a pointer it
 * stores.
 */
#include "vk/PipelineMaker.h"

#include "base/Log.h"
#include "vk/Catalogue.h"
#include "vk/Context.h"
#include "vk/Spirv.h"

namespace kx::vk {

namespace {

// Modes 5 and 6 apply to every colour target, modes 1 to 4 to the first alone. A target no case
// picks keeps blending off, so the shader's value replaces what is there. With masks {0xF, 0xC},
// target 2 has no entry and writes all four channels.
VkPipelineColorBlendAttachmentState BlendState(const PipelineDesc& d, size_t i) {
    VkPipelineColorBlendAttachmentState s{};
    s.colorWriteMask = i < d.writeMasks.size() ? d.writeMasks[i] : 0xFu;
    const auto set = [&s](VkBlendFactor sc, VkBlendFactor dc, VkBlendFactor sa, VkBlendFactor da, VkBlendOp op) {
        s.blendEnable = VK_TRUE;
        s.srcColorBlendFactor = sc;
        s.dstColorBlendFactor = dc;
        s.srcAlphaBlendFactor = sa;
        s.dstAlphaBlendFactor = da;
        s.colorBlendOp = s.alphaBlendOp = op;
    };
    const VkBlendOp add = VK_BLEND_OP_ADD;
    // The same on every target: the least value kept, or the values added.
    if (d.blend == 5 || d.blend == 6) {
        set(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE,
            d.blend == 5 ? VK_BLEND_OP_MIN : add);
        return s;
    }
    // The second target's rule, in the else branch, adds nothing and only fades what is there: a
    // source channel of 0.25 turns 0.8 into 0.8 x 0.75 = 0.6. It holds for every mode but 5 and 6,
    // mode 0 included.
    if (i == 0) {
        switch (d.blend) {
        // Ordinary alpha blending: source 0.4 at alpha 0.25 over 0.8 gives 0.1 + 0.6 = 0.7.
        case 1:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
                VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, add);
            break;
        case 2:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                add);
            break;
        case 3:
            set(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, add);
            break;
        // Source alpha is the share of the target that stays: 0.2 at alpha 0.5 over 0.6 gives 0.2
        // + 0.3 = 0.5.
        case 4:
            set(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                add);
            break;
        default: break;
        }
    } else if (i == 1 && d.blendSecondAttachment) {
        set(VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_ZERO,
            VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, add);
    }
    return s;
}

// The engine vertex: 88 bytes, seven attributes.
constexpr VkVertexInputAttributeDescription kVertexAttributes[7] = {
    {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
    {2, 0, VK_FORMAT_R32G32_SFLOAT, 24},       {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32},
    {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48}, {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64},
    {6, 0, VK_FORMAT_R32G32_SFLOAT, 80}};

// The interface vertex: position, atlas coordinates, colour bytes.
constexpr VkVertexInputAttributeDescription kInterfaceAttributes[3] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}, {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16}};

} // namespace

// Only the addresses are kept. The other methods write no member, so threads share just these two
// pointers, which must be set before the first call.
void PipelineMaker::Init(Context& device, const Layouts& layouts) {
    device_ = &device;
    layouts_ = &layouts;
}

// The SPIR-V words of a pipeline's two programs, compiled or from the cache.
bool PipelineMaker::CompileProgramWords(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                                        std::vector<uint32_t>& firstWords, std::vector<uint32_t>& fragmentWords,
                                        uint64_t* firstKey, uint64_t* fragmentKey) const {
    Context& c = *device_;
    // The multiview define has to reach both programs, while vertexDefines goes only to the first
    // and KX_GRADE only to the fragment program.
    const std::string multiview = desc.multiview ? "#define KX_MULTIVIEW 1\n" : "";
    return c.CompileWords(first, false, desc.defines + desc.vertexDefines + multiview, firstWords, firstKey) &&
           c.CompileWords(fragment, desc.fragmentGlSource,
                          desc.defines + multiview + (desc.grade ? "#define KX_GRADE 1\n" : ""), fragmentWords,
                          fragmentKey);
}

bool PipelineMaker::ProgramsCompile(const std::string& first, const std::string& fragment, const PipelineDesc& desc) const {
    std::vector<uint32_t> firstWords, fragmentWords;
    // The words are dropped on return and no keys are wanted, as nothing is linked. True speaks
    // for compilation only: Make can still fail at the modules or the pipeline.
    return CompileProgramWords(first, fragment, desc, firstWords, fragmentWords, nullptr, nullptr);
}

bool PipelineMaker::ComputeCompiles(const std::string& name, bool glSource, const char* defines) const {
    std::vector<uint32_t> words;
    return device_->CompileWords(name, glSource, defines ? defines : "", words);
}

// The two programs of a pipeline compiled (or taken from the cache) and made modules; false with
// neither module left when one can't be made. `firstWords` keeps the vertex or mesh program.
bool PipelineMaker::MakeProgramModules(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                                       std::vector<uint32_t>& firstWords, VkShaderModule& firstModule,
                                       VkShaderModule& fragmentModule) const {
    Context& c = *device_;
    std::vector<uint32_t> fragmentWords;
    uint64_t firstKey = 0, fragmentKey = 0;
    const bool compiled = CompileProgramWords(first, fragment, desc, firstWords, fragmentWords, &firstKey, &fragmentKey);
    // The depth-only passes read little of what the lit vertex program writes.
    if (compiled && !desc.meshShader) c.DropUnreadOutputs(firstWords, firstKey, fragmentWords, fragmentKey);
    // Made after the unread outputs are dropped, so the module and the firstWords handed back to
    // Make agree.
    firstModule = compiled ? c.MakeModule(firstWords) : VK_NULL_HANDLE;
    fragmentModule = compiled ? c.MakeModule(fragmentWords) : VK_NULL_HANDLE;
    if (!firstModule || !fragmentModule) {
        // One module may exist although the other failed; it is destroyed here and both handles
        // are cleared, so the caller gets no dead one.
        if (firstModule) vkDestroyShaderModule(c.device, firstModule, nullptr);
        if (fragmentModule) vkDestroyShaderModule(c.device, fragmentModule, nullptr);
        firstModule = fragmentModule = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

VkPipeline PipelineMaker::Make(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                               VkPipelineLayout layout) const {
    Context& c = *device_;
    std::vector<uint32_t> firstWords;
    VkShaderModule firstModule = VK_NULL_HANDLE, fragmentModule = VK_NULL_HANDLE;
    if (!MakeProgramModules(first, fragment, desc, firstWords, firstModule, fragmentModule)) return VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = desc.meshShader ? VK_SHADER_STAGE_MESH_BIT_EXT : VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = firstModule;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragmentModule;
    stages[1].pName = "main";

    // Binding and attributes live outside the branches because vi points at them until the
    // pipeline is created. The last attribute starts at 80 and takes 8 bytes, hence the stride of
    // 88.
    VkVertexInputBindingDescription binding{0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    std::vector<VkVertexInputAttributeDescription> attributes;
    // Interface vertices win if both flags are set. With neither, vi stays empty and the program
    // has to make its positions without vertex buffers, as the full-screen one does.
    if (desc.interfaceVertices) {
        binding.stride = 20;
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &binding;
        vi.vertexAttributeDescriptionCount = 3;
        vi.pVertexAttributeDescriptions = kInterfaceAttributes;
    } else if (desc.vertexInput) {
        // The attributes the program reads: a linked depth-only program reads few, and a
        // software rasterizer fetches every attribute it is given.
        for (uint32_t location : InputLocations(firstWords))
            for (const VkVertexInputAttributeDescription& a : kVertexAttributes)
                if (a.location == location) attributes.push_back(a);
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &binding;
        vi.vertexAttributeDescriptionCount = uint32_t(attributes.size());
        vi.pVertexAttributeDescriptions = attributes.data();
    }
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Depth-biased pipelines, such as the shadow casters, also clamp depth: geometry beyond the
    // near or far plane is flattened onto it instead of being clipped away.
    rs.depthClampEnable = desc.depthBias;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Cull mode and front face are only placeholders here: both are dynamic below, so commands
    // must set them before drawing.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.depthBiasEnable = desc.depthBias;
    // The offset is 2.5 times the polygon's depth slope plus two of the smallest depth steps: a
    // slope of 0.01 gives 0.025 plus those steps. It moves surfaces towards larger depth.
    rs.depthBiasConstantFactor = desc.depthBias ? 2.0f : 0.0f;
    rs.depthBiasSlopeFactor = desc.depthBias ? 2.5f : 0.0f;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // The Vulkan flag for n samples has the value n, so the count casts directly; it must be a
    // power of two.
    ms.rasterizationSamples = VkSampleCountFlagBits(desc.samples);
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    ds.depthTestEnable = desc.depthTest;
    // An equal test passes only where the stored depth already matches, so a write would change
    // nothing. Compares and writes act only with the test on, so depthEqual needs depthTest as
    // well.
    ds.depthWriteEnable = desc.depthWrite && !desc.depthEqual;
    ds.depthCompareOp = desc.depthEqual ? VK_COMPARE_OP_EQUAL : VK_COMPARE_OP_LESS_OR_EQUAL;
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    for (size_t i = 0; i < desc.colorFormats.size(); ++i) blends.push_back(BlendState(desc, i));
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = uint32_t(blends.size());
    cb.pAttachments = blends.data();
    // The description must ask for it and the device must have it. This one flag decides both the
    // dynamic state and the create flag, which belong together.
    const bool rate = desc.shadingRate && c.shadingRate;
    // The front face too: mirrored objects wind clockwise, and it flips per draw.
    std::vector<VkDynamicState> dynamic = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE,
                                           VK_DYNAMIC_STATE_FRONT_FACE};
    if (rate) dynamic.push_back(VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR);
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = uint32_t(dynamic.size());
    dy.pDynamicStates = dynamic.data();
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    // 3 sets bits 0 and 1, so each draw goes to views 0 and 1; 0 turns multiview off.
    ri.viewMask = desc.multiview ? 3u : 0u;
    ri.colorAttachmentCount = uint32_t(desc.colorFormats.size());
    ri.pColorAttachmentFormats = desc.colorFormats.data();
    ri.depthAttachmentFormat = desc.depthFormat;

    VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // There is no render pass object: these formats stand in for it and must match the attachments
    // rendering begins with.
    pi.pNext = &ri;
    if (rate) pi.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
    if (desc.densityMap && c.densityMap) pi.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
    pi.stageCount = 2;
    pi.pStages = stages;
    pi.pVertexInputState = desc.meshShader ? nullptr : &vi;
    pi.pInputAssemblyState = desc.meshShader ? nullptr : &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(c.device, c.pipelineCache, 1, &pi, nullptr, &pipeline) != VK_SUCCESS) {
        Log(LogLevel::Error, "Vulkan: pipeline %s + %s failed", first.c_str(), fragment.c_str());
        pipeline = VK_NULL_HANDLE;
    }
    // A created pipeline no longer needs its modules, and a failed creation comes this way too.
    vkDestroyShaderModule(c.device, firstModule, nullptr);
    vkDestroyShaderModule(c.device, fragmentModule, nullptr);
    return pipeline;
}

// Depth and vertex input stay off and samples stays 1. MakeFullscreen and the catalogue's compile
// check both build from this, so they ask for the same programs.
PipelineDesc PipelineMaker::FullscreenDesc(VkFormat format, int32_t blend, bool glSource) {
    PipelineDesc d;
    d.colorFormats = {format};
    d.blend = blend;
    d.fragmentGlSource = glSource;
    return d;
}

VkPipeline PipelineMaker::MakeFullscreen(const std::string& fragment, VkFormat format, int32_t blend,
                                         bool glSource) const {
    return Make("vk_fullscreen.vert", fragment, FullscreenDesc(format, blend, glSource), layouts_->postPipeline);
}

VkPipeline PipelineMaker::MakeCompute(const std::string& name, bool glSource, VkPipelineLayout layout,
                                      const char* defines) const {
    Context& c = *device_;
    VkShaderModule module = c.CompileShader(name, glSource, defines ? defines : "");
    if (!module) return VK_NULL_HANDLE;
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = layout ? layout : layouts_->particlePipeline;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateComputePipelines(c.device, c.pipelineCache, 1, &ci, nullptr, &pipeline) != VK_SUCCESS) {
        Log(LogLevel::Error, "Vulkan: compute pipeline %s failed", name.c_str());
        pipeline = VK_NULL_HANDLE;
    }
    // Reached on success and on failure alike, so the module never outlives the call.
    vkDestroyShaderModule(c.device, module, nullptr);
    return pipeline;
}

} // namespace kx::vk
