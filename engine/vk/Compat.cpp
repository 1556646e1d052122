// The feature emulation layer: synchronization2 over Vulkan 1.0 barriers and submits, dynamic
// rendering over render passes and framebuffers made on the fly, and the dynamic cull mode and
// front face over one pipeline per cull mode and winding.
#include "vk/Compat.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Log.h"

namespace kx::vk::Compat {
namespace {

// Installs replacements for volk's global Vulkan entry points, so callers written for newer
// features run on a driver that has just the older calls. Install saves the driver's pointers in
// one shared State and swaps in the wrappers, which translate their arguments and call the saved
// pointers. Render passes and framebuffers are built on demand and cached by keys made from the
// attachments, while a pipeline with dynamic culling becomes a set of variants, picked at bind
// time from state tracked per command buffer. Variants not built at creation are compiled later
// from a deep copy of the create info. A mutex guards the caches and tracking maps, and Shutdown
// destroys what is left in them.
struct Recipe {
    VkGraphicsPipelineCreateInfo info{};
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    std::vector<std::string> entryNames;
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkPipelineViewportStateCreateInfo viewport{};
    VkPipelineRasterizationStateCreateInfo raster{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkSampleMask sampleMask = 0;
    VkPipelineDepthStencilStateCreateInfo depthStencil{};
    VkPipelineColorBlendStateCreateInfo blend{};
    std::vector<VkPipelineColorBlendAttachmentState> blendAttachments;
    VkPipelineDynamicStateCreateInfo dynamic{};
    std::vector<VkDynamicState> dynamicStates;
    VkPipelineCache cache = VK_NULL_HANDLE;
};

// A pipeline's variants: cull mode + 3 for clockwise front faces (those only when the pipeline
// takes its front face from the command buffer).
constexpr uint32_t kClockwise = 3;

struct Variants {
    // Slot 0 is the handle the caller receives and the key in State::variants. The others stay
    // internal, and a null slot means not built yet or refused by the driver.
    VkPipeline variants[6] = {};
    // Held by pointer because info points at members of the same Recipe. Its heap address stays
    // put when a Variants is moved into the map, so those inner pointers remain valid. Null once
    // no variant is left to build, or when the create info could not be copied.
    std::unique_ptr<Recipe> recipe;
    bool facing = false;   // the front face was dynamic
    uint32_t Count() const { return facing ? 6u : 3u; }
    // Back-face culling (2) with a clockwise front (3) gives slot 5. When the front face is
    // static, the winding is ignored and the same request gives slot 2.
    uint32_t Index(uint32_t cullMode, uint32_t clockwise) const { return cullMode + (facing ? clockwise : 0u); }
};

struct CommandState {
    // The handle the caller bound, not the variant the driver got, so it can be looked up again
    // when the cull mode or winding changes. Null when the bound graphics pipeline has no
    // variants.
    VkPipeline bound = VK_NULL_HANDLE;
    uint32_t cullMode = 0;
    uint32_t clockwise = 0;   // 0 or kClockwise
};

// Command buffers inside an emulated rendering scope whose render pass could not begin.
thread_local std::vector<VkCommandBuffer> tNotBegun;

// The lock guards the maps, the flags and the counters. The function pointers are written in
// Install, and several wrappers read them without the lock, so Install has to finish before
// another thread records or submits.
struct State {
    // Not recursive: helpers marked "Under the lock" must not take it again, and must call the
    // driver through the saved pointers, since the global ones may lead back into a wrapper that
    // locks.
    std::mutex lock;
    VkDevice device = VK_NULL_HANDLE;
    bool dynamicRendering = false, sync2 = false, cullMode = false;
    PFN_vkCmdPipelineBarrier cmdPipelineBarrier = nullptr;
    PFN_vkCmdWriteTimestamp cmdWriteTimestamp = nullptr;
    PFN_vkQueueSubmit queueSubmit = nullptr;
    PFN_vkCreateImageView createImageView = nullptr;
    PFN_vkDestroyImageView destroyImageView = nullptr;
    PFN_vkCmdBeginRenderPass cmdBeginRenderPass = nullptr;
    PFN_vkCmdEndRenderPass cmdEndRenderPass = nullptr;
    PFN_vkCreateGraphicsPipelines createGraphicsPipelines = nullptr;
    PFN_vkDestroyPipeline destroyPipeline = nullptr;
    PFN_vkDestroyShaderModule destroyShaderModule = nullptr;
    PFN_vkCmdBindPipeline cmdBindPipeline = nullptr;
    PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;
    PFN_vkCreateRenderPass createRenderPass = nullptr;
    PFN_vkDestroyRenderPass destroyRenderPass = nullptr;
    PFN_vkCreateFramebuffer createFramebuffer = nullptr;
    PFN_vkDestroyFramebuffer destroyFramebuffer = nullptr;
    std::unordered_map<VkImageView, VkFormat> viewFormats;
    // Holds multisampled views; a view that is absent counts as one sample.
    std::unordered_map<VkImageView, VkSampleCountFlagBits> viewSamples;
    // Kept until Shutdown, because pipelines and recipes go on referring to these passes.
    std::map<std::vector<int32_t>, VkRenderPass> renderPasses;
    // The key is pass, width, height and layers, followed by the views in attachment order.
    // DestroyImageView relies on the views starting at element 4.
    std::map<std::vector<uint64_t>, VkFramebuffer> framebuffers;
    int32_t pipelineCount = 0;
    double pipelineMs = 0;
    bool statsLogged = false;
    std::unordered_map<VkPipeline, Variants> variants;
    std::unordered_map<VkCommandBuffer, CommandState> commands;
    // Counts the stages in live recipes that use a module. Two stages sharing one module count as
    // 2.
    std::unordered_map<VkShaderModule, int32_t> moduleRefs;
    // Modules the caller has destroyed while a recipe still needs them; the real destroy comes
    // with the last reference.
    std::vector<VkShaderModule> deferredModules;
};

State& S() {
    static State s;
    return s;
}

void Push(std::vector<int32_t>& key, const AttachmentDesc& d) {
    // Five integers per attachment. Whatever changes the render pass has to be part of the key, or
    // two different passes would share one cache entry.
    key.insert(key.end(), {d.format, d.loadOp, d.storeOp, d.layout, d.samples});
}

// Under the lock.
VkRenderPass RenderPassFor(const std::vector<AttachmentDesc>& colors, const AttachmentDesc* depth, bool density,
                           const std::vector<AttachmentDesc>& resolves, uint32_t viewMask) {
    State& s = S();
    std::vector<int32_t> key;
    for (auto& c : colors) Push(key, c);
    // No format is -1, so it can separate the colour, depth and resolve groups. Without it, one
    // colour plus depth and two colours without depth would both be ten integers in a row and
    // could collide.
    key.push_back(-1);
    if (depth) Push(key, *depth);
    key.push_back(-1);
    for (auto& r : resolves) Push(key, r);
    key.push_back(density ? 1 : 0);
    key.push_back(int32_t(viewMask));
    auto it = s.renderPasses.find(key);
    if (it != s.renderPasses.end()) return it->second;
    std::vector<VkAttachmentDescription> atts;
    // Appends an attachment and returns its index. The order of these calls, colours, depth,
    // resolves and then density, fixes the attachment numbers, and CmdBeginRendering must collect
    // its views and clear values in that same order.
    auto add = [&](const AttachmentDesc& d) {
        VkAttachmentDescription a{};
        a.format = VkFormat(d.format);
        a.samples = VkSampleCountFlagBits(d.samples);
        a.loadOp = VkAttachmentLoadOp(d.loadOp);
        a.storeOp = VkAttachmentStoreOp(d.storeOp);
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Equal initial and final layouts mean the pass makes no layout transition, just as
        // dynamic rendering makes none. The caller's own barriers must have put the image in this
        // layout.
        a.initialLayout = a.finalLayout = VkImageLayout(d.layout);
        atts.push_back(a);
        return uint32_t(atts.size() - 1);
    };
    std::vector<VkAttachmentReference> colorRefs, resolveRefs;
    // A colour slot with format 0 becomes an unused reference instead of being dropped, so later
    // colours keep their index and still match the shader's output locations.
    for (auto& c : colors)
        colorRefs.push_back(c.format ? VkAttachmentReference{add(c), VkImageLayout(c.layout)}
                                     : VkAttachmentReference{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED});
    VkAttachmentReference depthRef{};
    if (depth) depthRef = {add(*depth), VkImageLayout(depth->layout)};
    // Vulkan takes either no resolve array or one entry per colour attachment, so a single real
    // resolve brings in unused references for the other slots.
    bool anyResolve = false;
    for (auto& r : resolves) anyResolve |= r.format != 0;
    if (anyResolve)
        for (auto& r : resolves)
            resolveRefs.push_back(r.format ? VkAttachmentReference{add(r), VkImageLayout(r.layout)}
                                           : VkAttachmentReference{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED});
    VkAttachmentReference densityRef{};
    if (density) {
        VkAttachmentDescription a{};
        a.format = VK_FORMAT_R8G8_UNORM;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
        // Added last, so the density map's view must also be the last one in the framebuffer.
        atts.push_back(a);
        densityRef = {uint32_t(atts.size() - 1), VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
    }
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = uint32_t(colorRefs.size());
    sub.pColorAttachments = colorRefs.data();
    sub.pResolveAttachments = anyResolve ? resolveRefs.data() : nullptr;
    sub.pDepthStencilAttachment = depth ? &depthRef : nullptr;
    VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = uint32_t(atts.size());
    ci.pAttachments = atts.data();
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    // Both structs sit outside the ifs because ci.pNext points at them until the create call. With
    // multiview and density together the chain runs ci, fdm, mv.
    VkRenderPassMultiviewCreateInfo mv{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO};
    VkRenderPassFragmentDensityMapCreateInfoEXT fdm{VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT};
    const void* next = nullptr;
    if (viewMask) {
        mv.subpassCount = 1;
        mv.pViewMasks = &viewMask;
        mv.correlationMaskCount = 1;
        mv.pCorrelationMasks = &viewMask;
        next = &mv;
    }
    if (density) {
        fdm.fragmentDensityMapAttachment = densityRef;
        fdm.pNext = next;
        next = &fdm;
    }
    ci.pNext = next;
    VkRenderPass pass = VK_NULL_HANDLE;
    const VkResult r = s.createRenderPass(s.device, &ci, nullptr, &pass);
    if (r != VK_SUCCESS) {
        pass = VK_NULL_HANDLE;
        // Logged once per process, since a failing pass would otherwise be reported on every
        // begin. The static needs no guard of its own because callers hold the lock.
        static bool logged = false;
        if (!logged) Log(LogLevel::Error, "Vulkan: %s failed (%d)", "vkCreateRenderPass", int(r));
        logged = true;
    }
    // A pass the driver refused is not kept: the next begin tries again.
    if (pass) s.renderPasses.emplace(std::move(key), pass);
    return pass;
}

// Every pipeline build goes through here, the variants compiled later at bind time included.
// Callers hold the lock, which protects the two counters; failed attempts are counted too.
VkResult CreatePipelineTimed(VkDevice device, VkPipelineCache cache, const VkGraphicsPipelineCreateInfo& info,
                             VkPipeline* out) {
    State& s = S();
    const auto t0 = std::chrono::steady_clock::now();
    VkResult r = s.createGraphicsPipelines(device, cache, 1, &info, nullptr, out);
    const auto t1 = std::chrono::steady_clock::now();
    // Nanoseconds to milliseconds: 2,500,000 ns adds 2.5.
    s.pipelineMs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    s.pipelineCount++;
    // Code further on reads a null handle as "not built", so a failure must not leave anything
    // else in the slot.
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

// Deep-copies a create info so that variants can be built after the caller's structs are gone.
// Returns null for anything it does not copy, such as extension chains, specialization constants,
// tessellation state or static viewports; the caller then has to build all variants at once.
std::unique_ptr<Recipe> MakeRecipe(const VkGraphicsPipelineCreateInfo& c, const std::vector<VkDynamicState>& dyn,
                                   VkPipelineCache cache) {
    if (c.pNext || !c.pVertexInputState || !c.pInputAssemblyState || !c.pViewportState || !c.pRasterizationState ||
        !c.pMultisampleState || c.pTessellationState || c.basePipelineHandle)
        return nullptr;
    for (uint32_t i = 0; i < c.stageCount; ++i)
        if (c.pStages[i].pNext || c.pStages[i].pSpecializationInfo) return nullptr;
    if (c.pViewportState->pViewports || c.pViewportState->pScissors) return nullptr;
    if (c.pVertexInputState->pNext || c.pInputAssemblyState->pNext || c.pViewportState->pNext ||
        c.pRasterizationState->pNext || c.pMultisampleState->pNext || (c.pDepthStencilState && c.pDepthStencilState->pNext) ||
        (c.pColorBlendState && c.pColorBlendState->pNext) || (c.pDynamicState && c.pDynamicState->pNext))
        return nullptr;
    auto r = std::make_unique<Recipe>();
    r->stages.assign(c.pStages, c.pStages + c.stageCount);
    // The names are all stored before a pointer is taken. Growing the vector moves the strings,
    // and a short string keeps its characters inside the object, so a c_str() taken in this loop
    // could be left dangling.
    for (auto& st : r->stages) r->entryNames.emplace_back(st.pName ? st.pName : "main");
    for (size_t i = 0; i < r->stages.size(); ++i) r->stages[i].pName = r->entryNames[i].c_str();
    r->vertexInput = *c.pVertexInputState;
    r->bindings.assign(r->vertexInput.pVertexBindingDescriptions,
                       r->vertexInput.pVertexBindingDescriptions + r->vertexInput.vertexBindingDescriptionCount);
    r->attributes.assign(r->vertexInput.pVertexAttributeDescriptions,
                         r->vertexInput.pVertexAttributeDescriptions + r->vertexInput.vertexAttributeDescriptionCount);
    // The copied struct still points at the caller's arrays, so it is redirected to the recipe's
    // own. The same is done below for the sample mask, the blend attachments and the dynamic
    // states.
    r->vertexInput.pVertexBindingDescriptions = r->bindings.data();
    r->vertexInput.pVertexAttributeDescriptions = r->attributes.data();
    r->inputAssembly = *c.pInputAssemblyState;
    r->viewport = *c.pViewportState;
    r->raster = *c.pRasterizationState;
    r->multisample = *c.pMultisampleState;
    if (r->multisample.pSampleMask) {
        // One mask word covers up to 32 samples.
        r->sampleMask = r->multisample.pSampleMask[0];
        r->multisample.pSampleMask = &r->sampleMask;
    }
    if (c.pDepthStencilState) r->depthStencil = *c.pDepthStencilState;
    if (c.pColorBlendState) {
        r->blend = *c.pColorBlendState;
        r->blendAttachments.assign(r->blend.pAttachments, r->blend.pAttachments + r->blend.attachmentCount);
        r->blend.pAttachments = r->blendAttachments.data();
    }
    // This is the list without cull mode and front face, which the driver must not see as dynamic.
    r->dynamicStates = dyn;
    r->dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    r->dynamic.dynamicStateCount = uint32_t(dyn.size());
    r->dynamic.pDynamicStates = r->dynamicStates.data();
    // Brings over flags, layout, render pass and subpass by value, then the state pointers are
    // aimed at the copies. The layout and the cache are plain handles that the recipe does not
    // keep alive, so they must stay valid until the last variant is built.
    r->info = c;
    r->info.pStages = r->stages.data();
    r->info.pVertexInputState = &r->vertexInput;
    r->info.pInputAssemblyState = &r->inputAssembly;
    r->info.pViewportState = &r->viewport;
    r->info.pRasterizationState = &r->raster;
    r->info.pMultisampleState = &r->multisample;
    r->info.pDepthStencilState = c.pDepthStencilState ? &r->depthStencil : nullptr;
    r->info.pColorBlendState = c.pColorBlendState ? &r->blend : nullptr;
    r->info.pDynamicState = &r->dynamic;
    r->cache = cache;
    return r;
}

// Under the lock.
void ReleaseRecipe(std::unique_ptr<Recipe>& recipe) {
    if (!recipe) return;
    State& s = S();
    for (auto& st : recipe->stages) {
        auto it = s.moduleRefs.find(st.module);
        // No count means nothing to give back for this stage.
        if (it == s.moduleRefs.end()) continue;
        if (--it->second <= 0) {
            s.moduleRefs.erase(it);
            // The module is destroyed here when the caller has already asked for that; otherwise
            // it still belongs to the caller.
            auto d = std::find(s.deferredModules.begin(), s.deferredModules.end(), st.module);
            if (d != s.deferredModules.end()) {
                s.destroyShaderModule(s.device, st.module, nullptr);
                s.deferredModules.erase(d);
            }
        }
    }
    recipe.reset();
}

// Under the lock.
void SetVariantRaster(VkPipelineRasterizationStateCreateInfo& raster, const Variants& v, uint32_t index) {
    // Undoes Variants::Index: slot 5 gives cull mode 5 % 3 = 2, back, and a clockwise front; slot
    // 1 gives front culling and a counter-clockwise one. With a static front face the pipeline's
    // own winding is left alone.
    raster.cullMode = index % kClockwise;
    if (v.facing) raster.frontFace = index >= kClockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
}

// Under the lock.
VkPipeline PipelineVariant(Variants& v, uint32_t index) {
    // Builds a missing variant on first use, so the first bind with a new cull mode or winding
    // pays for a compile. If the driver refuses, the slot stays null and the recipe stays, and the
    // next request tries again.
    if (!v.variants[index] && v.recipe) {
        SetVariantRaster(v.recipe->raster, v, index);
        CreatePipelineTimed(S().device, v.recipe->cache, v.recipe->info, &v.variants[index]);
        bool all = true;
        // Starts at 1 because slot 0 was built with the pipeline. Once all slots are filled the
        // recipe has no more use, and releasing it can free shader modules.
        for (uint32_t k = 1; k < v.Count(); ++k) all = all && v.variants[k];
        if (all) ReleaseRecipe(v.recipe);
    }
    // Falls back to slot 0, which culls nothing: hidden faces may be drawn, but none go missing
    // through culling. Slot 0 is never null here, since a pipeline is registered only after it was
    // built.
    return v.variants[index] ? v.variants[index] : v.variants[0];
}

// Scratch lists for CmdPipelineBarrier2, kept per thread so their capacity is reused and recording
// needs no lock.
thread_local std::vector<VkMemoryBarrier> tMemory;
thread_local std::vector<VkBufferMemoryBarrier> tBuffers;
thread_local std::vector<VkImageMemoryBarrier> tImages;

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cmd, const VkDependencyInfo* info) {
    tMemory.clear();
    tBuffers.clear();
    tImages.clear();
    // The newer call gives stages per barrier, the older one takes a single pair for the whole
    // call, so the masks are merged. With colour output to fragment and transfer to compute in one
    // call, compute also waits for colour output: more waiting than asked, never less.
    VkPipelineStageFlags src = 0, dst = 0;
    for (uint32_t i = 0; i < info->memoryBarrierCount; ++i) {
        const auto& b = info->pMemoryBarriers[i];
        tMemory.push_back({VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, NarrowAccess(b.srcAccessMask), NarrowAccess(b.dstAccessMask)});
        src |= NarrowStages(b.srcStageMask);
        dst |= NarrowStages(b.dstStageMask);
    }
    for (uint32_t i = 0; i < info->bufferMemoryBarrierCount; ++i) {
        const auto& b = info->pBufferMemoryBarriers[i];
        tBuffers.push_back({VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, NarrowAccess(b.srcAccessMask),
                            NarrowAccess(b.dstAccessMask), b.srcQueueFamilyIndex, b.dstQueueFamilyIndex, b.buffer,
                            b.offset, b.size});
        src |= NarrowStages(b.srcStageMask);
        dst |= NarrowStages(b.dstStageMask);
    }
    for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
        const auto& b = info->pImageMemoryBarriers[i];
        tImages.push_back({VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, NarrowAccess(b.srcAccessMask),
                           NarrowAccess(b.dstAccessMask), b.oldLayout, b.newLayout, b.srcQueueFamilyIndex,
                           b.dstQueueFamilyIndex, b.image, b.subresourceRange});
        src |= NarrowStages(b.srcStageMask);
        dst |= NarrowStages(b.dstStageMask);
    }
    // The older call does not accept an empty stage mask. Top of pipe as source and bottom of pipe
    // as destination wait for nothing and hold nothing back, which is what an empty mask asks for.
    S().cmdPipelineBarrier(cmd, src ? src : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT), dst ? dst : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
                           info->dependencyFlags, uint32_t(tMemory.size()), tMemory.data(), uint32_t(tBuffers.size()),
                           tBuffers.data(), uint32_t(tImages.size()), tImages.data());
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query) {
    VkPipelineStageFlags s = NarrowStages(stage);
    // The older call wants exactly one stage bit. s & (s - 1) clears the lowest set bit, so 8
    // gives 0 and passes through, while 12 gives 8 and is replaced by bottom of pipe, which comes
    // after all the stages named.
    if (s == 0) s = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    else if (s & (s - 1)) s = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    S().cmdWriteTimestamp(cmd, VkPipelineStageFlagBits(s), pool, query);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits, VkFence fence) {
    struct One {
        std::vector<VkSemaphore> waits;
        std::vector<VkPipelineStageFlags> stages;
        std::vector<VkCommandBuffer> cmds;
        std::vector<VkSemaphore> signals;
    };
    // Sized up front and never grown, because each VkSubmitInfo points into the vectors of its
    // part until the submit call returns.
    std::vector<One> parts(count);
    std::vector<VkSubmitInfo> infos(count);
    for (uint32_t i = 0; i < count; ++i) {
        const VkSubmitInfo2& s = submits[i];
        One& p = parts[i];
        for (uint32_t w = 0; w < s.waitSemaphoreInfoCount; ++w) {
            p.waits.push_back(s.pWaitSemaphoreInfos[w].semaphore);
            VkPipelineStageFlags st = NarrowStages(s.pWaitSemaphoreInfos[w].stageMask);
            // A wait needs a stage mask that is not empty; all commands is the strictest choice,
            // so nothing in the batch starts ahead of the semaphore.
            p.stages.push_back(st ? st : VkPipelineStageFlags(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT));
        }
        for (uint32_t c = 0; c < s.commandBufferInfoCount; ++c) p.cmds.push_back(s.pCommandBufferInfos[c].commandBuffer);
        // Signal stages have no place in the older struct. The semaphore is signalled when the
        // whole batch is done, which is no earlier than requested.
        for (uint32_t g = 0; g < s.signalSemaphoreInfoCount; ++g) p.signals.push_back(s.pSignalSemaphoreInfos[g].semaphore);
        VkSubmitInfo& o = infos[i];
        o = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        // The pointers are taken after the lists are filled, as a later push_back could move their
        // storage.
        o.waitSemaphoreCount = uint32_t(p.waits.size());
        o.pWaitSemaphores = p.waits.data();
        o.pWaitDstStageMask = p.stages.data();
        o.commandBufferCount = uint32_t(p.cmds.size());
        o.pCommandBuffers = p.cmds.data();
        o.signalSemaphoreCount = uint32_t(p.signals.size());
        o.pSignalSemaphores = p.signals.data();
    }
    return S().queueSubmit(queue, count, infos.data(), fence);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* alloc, VkImageView* view) {
    State& s = S();
    VkResult r = s.createImageView(device, info, alloc, view);
    if (r == VK_SUCCESS) {
        std::lock_guard<std::mutex> lock(s.lock);
        // A framebuffer's render pass needs the view's format, which dynamic rendering does not
        // pass at begin, so it is remembered here. AttachmentFor reads it back.
        s.viewFormats[*view] = info->format;
    }
    return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view, const VkAllocationCallbacks* alloc) {
    State& s = S();
    {
        // Forgets the view and destroys the framebuffers built on it before the view itself goes.
        // The driver may hand out the same handle value again, and a stale entry would then match
        // a new view with an old framebuffer, format or sample count.
        std::lock_guard<std::mutex> lock(s.lock);
        s.viewFormats.erase(view);
        s.viewSamples.erase(view);
        for (auto it = s.framebuffers.begin(); it != s.framebuffers.end();) {
            // Skips pass, width, height and layers, so that a number there is not mistaken for a
            // view handle.
            bool uses = std::find(it->first.begin() + 4, it->first.end(), uint64_t(view)) != it->first.end();
            if (uses) {
                if (it->second) s.destroyFramebuffer(device, it->second, nullptr);
                it = s.framebuffers.erase(it);
            } else {
                ++it;
            }
        }
    }
    s.destroyImageView(device, view, alloc);
}

// Under the lock.
AttachmentDesc AttachmentFor(const VkRenderingAttachmentInfo& a, std::vector<VkImageView>& views,
                             std::vector<VkClearValue>& clears) {
    State& s = S();
    // The view and its clear value are pushed together, because Vulkan matches clear values to
    // attachments by index, also where the load op does not clear.
    views.push_back(a.imageView);
    clears.push_back(a.clearValue);
    AttachmentDesc d;
    auto f = s.viewFormats.find(a.imageView);
    d.format = f == s.viewFormats.end() ? 0 : int32_t(f->second);
    d.loadOp = int32_t(a.loadOp);
    // STORE keeps the attachment's contents, as NONE would, and is available in a plain render
    // pass.
    d.storeOp = int32_t(a.storeOp == VK_ATTACHMENT_STORE_OP_NONE ? VK_ATTACHMENT_STORE_OP_STORE : a.storeOp);
    d.layout = int32_t(a.imageLayout);
    auto sm = s.viewSamples.find(a.imageView);
    d.samples = sm == s.viewSamples.end() ? 1 : int32_t(sm->second);
    return d;
}

// Turns a rendering scope into a render pass begin. Descriptions, views and clear values are
// gathered in the attachment order of RenderPassFor, then a pass and a framebuffer are looked up
// or made.
VKAPI_ATTR void VKAPI_CALL CmdBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    std::vector<VkImageView> views;
    std::vector<VkClearValue> clears;
    std::vector<AttachmentDesc> colors, resolves;
    for (uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
        const auto& a = info->pColorAttachments[i];
        // A slot without an image adds a description but no view, which keeps colour indices in
        // step with the pipeline's.
        colors.push_back(a.imageView ? AttachmentFor(a, views, clears) : AttachmentDesc{});
    }
    AttachmentDesc depth;
    const bool hasDepth = info->pDepthAttachment && info->pDepthAttachment->imageView;
    if (hasDepth) depth = AttachmentFor(*info->pDepthAttachment, views, clears);
    for (uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
        const auto& a = info->pColorAttachments[i];
        AttachmentDesc r;
        if (a.imageView && a.resolveMode != VK_RESOLVE_MODE_NONE && a.resolveImageView) {
            auto f = s.viewFormats.find(a.resolveImageView);
            r.format = f == s.viewFormats.end() ? 0 : int32_t(f->second);
            // The resolve overwrites the render area, so the old contents need not be loaded
            // there.
            r.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            r.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            r.layout = int32_t(a.resolveImageLayout);
            views.push_back(a.resolveImageView);
            // Unused by the driver for this attachment, but it keeps the clear values lined up
            // with the views.
            clears.push_back(VkClearValue{});
        }
        // Pushed for colours without a resolve too, as entry i belongs to colour i.
        resolves.push_back(r);
    }
    bool density = false;
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext)
        if (p->sType == VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT) {
            views.push_back(reinterpret_cast<const VkRenderingFragmentDensityMapAttachmentInfoEXT*>(p)->imageView);
            clears.push_back(VkClearValue{});
            density = true;
        }
    VkRenderPass pass = RenderPassFor(colors, hasDepth ? &depth : nullptr, density, resolves, info->viewMask);
    // The framebuffer has to reach the far edge of the render area: offset 16 with extent 256
    // needs a width of 272. Different far edges on the same views therefore make separate
    // framebuffers.
    const uint32_t width = uint32_t(info->renderArea.offset.x) + info->renderArea.extent.width;
    const uint32_t height = uint32_t(info->renderArea.offset.y) + info->renderArea.extent.height;
    // With multiview the view mask picks the layers and Vulkan requires a framebuffer layer count
    // of 1. Otherwise a count of 0 is raised to 1.
    const uint32_t layers = info->viewMask ? 1 : std::max(info->layerCount, 1u);
    std::vector<uint64_t> key = {uint64_t(pass), width, height, layers};
    for (VkImageView v : views) key.push_back(uint64_t(v));
    VkFramebuffer fb = VK_NULL_HANDLE;
    auto it = s.framebuffers.find(key);
    if (it != s.framebuffers.end()) {
        fb = it->second;
    } else if (pass) {
        VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = pass;
        fi.attachmentCount = uint32_t(views.size());
        fi.pAttachments = views.data();
        fi.width = width;
        fi.height = height;
        fi.layers = layers;
        const VkResult r = s.createFramebuffer(s.device, &fi, nullptr, &fb);
        if (r != VK_SUCCESS) {
            fb = VK_NULL_HANDLE;
            static bool logged = false;
            if (!logged) Log(LogLevel::Error, "Vulkan: %s failed (%d)", "vkCreateFramebuffer", int(r));
            logged = true;
        }
        if (fb) s.framebuffers.emplace(std::move(key), fb);  // a refused framebuffer is tried again next time
    }
    if (!pass || !fb) {
        // Nothing to render into: the scope is skipped, and its end must not end a pass either.
        tNotBegun.push_back(cmd);
        return;
    }
    VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = pass;
    bi.framebuffer = fb;
    bi.renderArea = info->renderArea;
    bi.clearValueCount = uint32_t(clears.size());
    bi.pClearValues = clears.data();
    s.cmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

VKAPI_ATTR void VKAPI_CALL CmdEndRendering(VkCommandBuffer cmd) {
    // Undoes one skipped begin. The list is per thread, so a scope has to be ended on the thread
    // that began it; elsewhere the entry would not be found and a pass would be ended that never
    // started.
    auto it = std::find(tNotBegun.begin(), tNotBegun.end(), cmd);
    if (it != tNotBegun.end()) {
        tNotBegun.erase(it);
        return;
    }
    S().cmdEndRenderPass(cmd);
}

// Gives a pipeline that names just its formats a matching render pass, and splits one with dynamic
// culling into variants. A failure does not stop the loop, and the last error is what the caller
// gets back.
VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks*, VkPipeline* out) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        // A shallow copy whose fields can be changed; the caller's structs are left as they were.
        VkGraphicsPipelineCreateInfo copy = infos[i];
        const VkPipelineRenderingCreateInfo* rendering = nullptr;
        for (auto* p = static_cast<const VkBaseInStructure*>(copy.pNext); p; p = p->pNext)
            if (p->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO)
                rendering = reinterpret_cast<const VkPipelineRenderingCreateInfo*>(p);
        if (s.dynamicRendering && !copy.renderPass && rendering) {
            const int32_t samples = copy.pMultisampleState ? int32_t(copy.pMultisampleState->rasterizationSamples) : 1;
            std::vector<AttachmentDesc> colors;
            // Load ops, store ops and layouts here need not match the pass used when drawing.
            // Vulkan's compatibility rules ignore them, and ignore resolves when there is a single
            // subpass; formats, sample counts, the view mask and the density map do have to agree.
            for (uint32_t c = 0; c < rendering->colorAttachmentCount; ++c)
                colors.push_back({int32_t(rendering->pColorAttachmentFormats[c]), VK_ATTACHMENT_LOAD_OP_LOAD,
                                  VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, samples});
            AttachmentDesc depth{int32_t(rendering->depthAttachmentFormat), VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, samples};
            // Bit 22 asks for the density map slot in the pass. It is cleared afterwards because
            // the render pass now carries that information.
            const bool density = copy.flags & (1u << 22);
            copy.flags &= ~VkPipelineCreateFlags(1u << 22);
            copy.renderPass = RenderPassFor(colors, rendering->depthAttachmentFormat ? &depth : nullptr, density, {},
                                            rendering->viewMask);
            copy.subpass = 0;
            // Unlinking the struct also matters for MakeRecipe, which refuses any create info with
            // a chain; left in place, it would force all variants to be built at once.
            if (copy.pNext == rendering) copy.pNext = rendering->pNext;
        }
        std::vector<VkDynamicState> dyn;
        bool dynamicCull = false, dynamicFace = false;
        if (copy.pDynamicState)
            for (uint32_t d = 0; d < copy.pDynamicState->dynamicStateCount; ++d) {
                const VkDynamicState state = copy.pDynamicState->pDynamicStates[d];
                if (state == VK_DYNAMIC_STATE_CULL_MODE) dynamicCull = true;
                else if (state == VK_DYNAMIC_STATE_FRONT_FACE) dynamicFace = true;
                else dyn.push_back(state);
            }
        if (s.cullMode && dynamicCull && copy.pRasterizationState) {
            // This copy and the raster copy below live until the continue, and copy points at
            // them, so it must not be used after this block.
            VkPipelineDynamicStateCreateInfo dynInfo = *copy.pDynamicState;
            dynInfo.dynamicStateCount = uint32_t(dyn.size());
            dynInfo.pDynamicStates = dyn.data();
            copy.pDynamicState = &dynInfo;
            VkPipelineRasterizationStateCreateInfo raster = *copy.pRasterizationState;
            copy.pRasterizationState = &raster;
            Variants v;
            v.facing = dynamicFace;
            // Taken after the render pass and dynamic states were replaced, so later variants are
            // built from the same input as slot 0.
            v.recipe = MakeRecipe(copy, dyn, cache);
            bool ok = true;
            // With a recipe, slot 0 alone is compiled now. Without one, the caller's structs are
            // gone after this call, so all 3 variants are built here, or 6 with a dynamic front
            // face.
            for (uint32_t m = 0; m < (v.recipe ? 1u : v.Count()); ++m) {
                SetVariantRaster(raster, v, m);
                VkResult r = CreatePipelineTimed(device, cache, copy, &v.variants[m]);
                if (r != VK_SUCCESS) {
                    ok = false;
                    result = r;
                }
            }
            out[i] = v.variants[0];
            // References are counted only on success, so a recipe dropped after a failure has
            // nothing to give back. The count must come before the move, which empties v.recipe.
            if (ok) {
                if (v.recipe)
                    for (auto& st : v.recipe->stages) s.moduleRefs[st.module]++;
                s.variants.emplace(v.variants[0], std::move(v));
            } else {
                for (uint32_t m = 1; m < v.Count(); ++m)
                    if (v.variants[m]) s.destroyPipeline(device, v.variants[m], nullptr);
            }
            continue;
        }
        VkResult r = CreatePipelineTimed(device, cache, copy, &out[i]);
        if (r != VK_SUCCESS) result = r;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // Dynamic state does not carry over from an earlier recording. Tracking restarts with
        // nothing bound, no culling and a counter-clockwise front.
        s.commands[cmd] = CommandState{};
    }
    return s.beginCommandBuffer(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL CmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    State& s = S();
    if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        std::lock_guard<std::mutex> lock(s.lock);
        CommandState& cs = s.commands[cmd];
        auto it = s.variants.find(pipeline);
        // Cleared for a pipeline without variants, so that a later cull mode or front face call
        // does not bind the previous pipeline over it.
        cs.bound = it == s.variants.end() ? VK_NULL_HANDLE : pipeline;
        // Uses the state set so far, so the cull mode may be set before or after the bind. The
        // driver sees the variant while the caller keeps its own handle.
        if (it != s.variants.end()) pipeline = PipelineVariant(it->second, it->second.Index(cs.cullMode, cs.clockwise));
    }
    s.cmdBindPipeline(cmd, point, pipeline);
}

// Under the lock: the bound pipeline's variant for the command buffer's cull mode and winding.
void RebindVariant(VkCommandBuffer cmd, const CommandState& cs) {
    State& s = S();
    if (!cs.bound) return;
    // Looked up again because the pipeline may have been destroyed since it was bound; then
    // nothing is bound.
    auto it = s.variants.find(cs.bound);
    if (it != s.variants.end())
        s.cmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                          PipelineVariant(it->second, it->second.Index(cs.cullMode, cs.clockwise)));
}

VKAPI_ATTR void VKAPI_CALL CmdSetCullMode(VkCommandBuffer cmd, VkCullModeFlags mode) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // The first cull mode call is taken as the end of loading. Pipelines built later are missing
    // from this line but still show up in GetStats.
    if (!s.statsLogged) {
        Log(LogLevel::Info, "Vulkan: %d pipelines made in %.0f ms (the driver's part of startup)", s.pipelineCount, s.pipelineMs);
        s.statsLogged = true;
    }
    // Keeps the mode within the three slots of one winding. A 3 would land on the clockwise slot
    // without culling, and with a clockwise front 3 + 3 = 6 would run past the array.
    const uint32_t m = std::min<uint32_t>(mode, 2);
    CommandState& cs = s.commands[cmd];
    // The matching variant is already bound, or will be picked at the next bind, so an unchanged
    // mode costs no driver call.
    if (m == cs.cullMode) return;
    cs.cullMode = m;
    RebindVariant(cmd, cs);
}

VKAPI_ATTR void VKAPI_CALL CmdSetFrontFace(VkCommandBuffer cmd, VkFrontFace face) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Stored as the offset into the variants, so that Index can simply add it. A pipeline with a
    // static front face ignores it.
    const uint32_t clockwise = face == VK_FRONT_FACE_CLOCKWISE ? kClockwise : 0u;
    CommandState& cs = s.commands[cmd];
    if (clockwise == cs.clockwise) return;
    cs.clockwise = clockwise;
    RebindVariant(cmd, cs);
}

VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks* alloc) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.variants.find(pipeline);
        if (it != s.variants.end()) {
            // Starts at 1 because slot 0 is the pipeline passed in, which the last call below
            // destroys with the caller's allocator.
            for (uint32_t m = 1; m < it->second.Count(); ++m)
                if (it->second.variants[m]) s.destroyPipeline(device, it->second.variants[m], nullptr);
            ReleaseRecipe(it->second.recipe);
            s.variants.erase(it);
        }
    }
    s.destroyPipeline(device, pipeline, alloc);
}

VKAPI_ATTR void VKAPI_CALL DestroyShaderModule(VkDevice device, VkShaderModule module, const VkAllocationCallbacks* alloc) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // Vulkan lets a module be destroyed once its pipelines exist, but a recipe may still have
        // variants to compile from it. The destroy is put off until ReleaseRecipe drops the last
        // reference, or until Shutdown.
        if (s.moduleRefs.count(module)) {
            s.deferredModules.push_back(module);
            return;
        }
    }
    s.destroyShaderModule(device, module, alloc);
}

} // namespace

// Maps 64-bit stages to the older 32-bit mask. The low 32 bits mean the same in both, and the
// finer stages above them widen to the older stage that contains them: bit 33 has an empty low
// half and becomes TRANSFER. Higher bits without a case here are dropped, so the result can be 0,
// which callers must replace where Vulkan wants a stage.
VkPipelineStageFlags NarrowStages(VkPipelineStageFlags2 st) {
    VkPipelineStageFlags out = VkPipelineStageFlags(st & 0xFFFFFFFFull);
    if (st & (0xFull << 32)) out |= VK_PIPELINE_STAGE_TRANSFER_BIT;
    if (st & (0x3ull << 36)) out |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
    if (st & (1ull << 38)) out |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    return out;
}

// Works like NarrowStages: bits 32 and 33 become a shader read and bit 34 a shader write. A result
// of 0 is valid in the older barriers, so callers pass it on as it is.
VkAccessFlags NarrowAccess(VkAccessFlags2 a) {
    VkAccessFlags out = VkAccessFlags(a & 0xFFFFFFFFull);
    if (a & (0x3ull << 32)) out |= VK_ACCESS_SHADER_READ_BIT;
    if (a & (1ull << 34)) out |= VK_ACCESS_SHADER_WRITE_BIT;
    return out;
}

// Call it once volk has loaded the device's functions and before other threads use them. Views and
// pipelines made earlier are unknown to the wrappers.
void Install(VkDevice device, bool dr, bool sync2, bool cull) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    s.device = device;
    s.dynamicRendering = dr;
    s.sync2 = sync2;
    s.cullMode = cull;
    // With nothing to emulate, the global pointers stay the driver's and the saved ones stay as
    // they were.
    if (!dr && !sync2 && !cull) return;
    // The driver's own entry points, as volk loaded them for this device.
    s.cmdPipelineBarrier = vkCmdPipelineBarrier;
    // All saves come before the swaps below. Saving a pointer that already leads to a wrapper
    // would make that wrapper call itself without end, so volk has to reload the functions before
    // a second Install.
    s.cmdWriteTimestamp = vkCmdWriteTimestamp;
    s.queueSubmit = vkQueueSubmit;
    s.createImageView = vkCreateImageView;
    s.destroyImageView = vkDestroyImageView;
    s.cmdBeginRenderPass = vkCmdBeginRenderPass;
    s.cmdEndRenderPass = vkCmdEndRenderPass;
    s.createGraphicsPipelines = vkCreateGraphicsPipelines;
    s.destroyPipeline = vkDestroyPipeline;
    s.destroyShaderModule = vkDestroyShaderModule;
    s.cmdBindPipeline = vkCmdBindPipeline;
    s.beginCommandBuffer = vkBeginCommandBuffer;
    s.createRenderPass = vkCreateRenderPass;
    s.destroyRenderPass = vkDestroyRenderPass;
    s.createFramebuffer = vkCreateFramebuffer;
    s.destroyFramebuffer = vkDestroyFramebuffer;
    if (sync2) {
        vkCmdPipelineBarrier2 = CmdPipelineBarrier2;
        vkCmdWriteTimestamp2 = CmdWriteTimestamp2;
        vkQueueSubmit2 = QueueSubmit2;
    }
    if (dr) {
        vkCreateImageView = CreateImageView;
        vkDestroyImageView = DestroyImageView;
        vkCmdBeginRendering = CmdBeginRendering;
        vkCmdEndRendering = CmdEndRendering;
    }
    // Shared by both features: one needs the render pass filled in, the other the variants.
    // State's flags decide which part runs.
    if (dr || cull) vkCreateGraphicsPipelines = CreateGraphicsPipelines;
    if (cull) {
        vkDestroyPipeline = DestroyPipeline;
        vkDestroyShaderModule = DestroyShaderModule;
        vkCmdBindPipeline = CmdBindPipeline;
        vkBeginCommandBuffer = BeginCommandBuffer;
        vkCmdSetCullMode = CmdSetCullMode;
        vkCmdSetFrontFace = CmdSetFrontFace;
    }
}

// Has to be called before a multisampled view is rendered to, since the pass would otherwise be
// made for one sample and not match the pipeline. A count of 1 removes the entry, because absence
// already means that.
void RecordViewSamples(VkImageView view, VkSampleCountFlagBits samples) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    if (samples == VK_SAMPLE_COUNT_1_BIT) s.viewSamples.erase(view);
    else s.viewSamples[view] = samples;
}

void Shutdown() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Nothing was installed, or Shutdown has already run. The device must still exist here, and
    // the GPU must be done with these objects.
    if (!s.device) return;
    // Null if Install returned early and saved no pointers; the wrappers were not put in place
    // then.
    if (s.destroyFramebuffer) {
        for (auto& [k, fb] : s.framebuffers)
            if (fb) s.destroyFramebuffer(s.device, fb, nullptr);
        for (auto& [k, rp] : s.renderPasses)
            if (rp) s.destroyRenderPass(s.device, rp, nullptr);
        // This includes slot 0, so a caller's pipeline still registered here is destroyed, and its
        // handle must not be used afterwards.
        for (auto& [p, v] : s.variants) {
            for (VkPipeline pl : v.variants)
                if (pl) s.destroyPipeline(s.device, pl, nullptr);
            // Plain reset instead of ReleaseRecipe: the loop below destroys all deferred modules
            // anyway, and modules the caller has not destroyed remain its own.
            v.recipe.reset();
        }
        for (VkShaderModule m : s.deferredModules) s.destroyShaderModule(s.device, m, nullptr);
    }
    s.framebuffers.clear();
    s.renderPasses.clear();
    s.variants.clear();
    s.commands.clear();
    s.moduleRefs.clear();
    s.deferredModules.clear();
    s.viewFormats.clear();
    s.viewSamples.clear();
    s.pipelineCount = 0;
    s.pipelineMs = 0;
    s.statsLogged = false;
    // Marks the layer as not installed, which makes Installed return false and a second Shutdown
    // do nothing.
    s.device = VK_NULL_HANDLE;
}

Stats GetStats() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // The pipeline count includes variants and failed attempts, while the last number counts the
    // caller's pipelines that have variants, however many of those were built.
    return {s.pipelineCount, s.pipelineMs, s.renderPasses.size(), s.framebuffers.size(), s.variants.size()};
}

bool Installed() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.device && (s.dynamicRendering || s.sync2 || s.cullMode);
}

} // namespace kx::vk::Compat
