// A Vulkan layer that writes down every pipeline a program makes, as the driver sees it, and which
// of them its first frames bind: the first-frame floor (vk_first_frame_floor.c) makes and draws
// the same ones. Enabled by launch_floor_bench.py through VK_LAYER_PATH and VK_INSTANCE_LAYERS;
// KX_CAPTURE_DIR names the folder it writes (capture.txt, and with KX_CAPTURE_SPIRV=1 each
// program's SPIR-V once as HASH.spv, HASH the FNV-1a 64 of its words: a timed run that only
// checks what was drawn writes no programs).
//
// capture.txt, a line a record (ids number the handles in the order they were made):
//   setlayout ID FLAGS N  then N lines "b BINDING TYPE COUNT STAGES IMMUTABLE BINDINGFLAGS"
//   layout ID NSETS SETIDS... NPUSH (STAGES OFFSET SIZE)...
//   gfx ID FLAGS LAYOUT NSTAGES, then "stage STAGE HASH", "vi ...", "ia ...", "rs ...", "ms ...",
//       "ds ...", "cb ...", "dy ...", "ri ...", "end"
//   comp ID FLAGS LAYOUT HASH
//   bind ID PRESENTS  (the first time ID is bound, with how many presents came before)
//   present N
//   device NEXT  then "ext NAME" a device extension, "feat STYPE HEX" a features struct the device
//       was made with (its bytes after sType and pNext), "core HEX" VkPhysicalDeviceFeatures
// Specialization constants are written as "spec COUNT" (the engine sets none; the floor refuses any).
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

// Sits between a Vulkan program and the next layer or driver: it passes calls down, then logs what
// was created, first bound or presented. The two exported lookup functions hand out the hooks,
// CreateInstance and CreateDevice take the next layer's entry points from the loader's chain, and
// the other hooks call through the pointers saved there. Creation hooks give each new handle an id
// or a hash in a map, so that later records can name earlier objects by number instead of by
// handle. A device must therefore be made first, then set layouts, pipeline layouts and modules,
// then the pipelines that use them. One mutex covers the maps, the counters and the output file.
#define EXPORT __attribute__((visibility("default")))

// Held for a whole record, so lines from two threads never mix inside one. The helpers that write
// or search (Out, Put, Find, Value, the Write functions for stages and state) don't take it
// themselves; their callers already hold it, and taking it twice on one thread would deadlock.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Opened by the first call of Out and never closed here, which is why each hook flushes after its
// record: the text survives a program that ends abruptly.
static FILE* out;
static char dir[900];
// The next layer's entry points, one set for the process: next_gipa is set in CreateInstance, the
// others in CreateDevice. Creating another instance or device overwrites them.
static PFN_vkGetInstanceProcAddr next_gipa;
static PFN_vkGetDeviceProcAddr next_gdpa;
static PFN_vkCreateDescriptorSetLayout next_set_layout;
static PFN_vkCreatePipelineLayout next_layout;
static PFN_vkCreateShaderModule next_module;
static PFN_vkCreateGraphicsPipelines next_graphics;
static PFN_vkCreateComputePipelines next_compute;
static PFN_vkCmdBindPipeline next_bind;
static PFN_vkQueuePresentKHR next_present;
// Presents counted so far; CmdBindPipeline writes it beside a first bind to tell which frame the
// bind came in.
static unsigned presents;

// Handles to ids (or hashes), a growing list searched from the end: a few hundred entries.
typedef struct {
    // The value is a record id for set layouts, layouts and pipelines, and the SPIR-V hash for
    // modules.
    uint64_t handle, value;
    // Set once the pipeline's bind record is written; it stays 0 in the other maps.
    int bound;
} Entry;
typedef struct {
    Entry* at;
    size_t n, cap;
} Map;
static Map set_layouts, layouts, modules, pipelines;
// One counter serves devices, set layouts, layouts and pipelines, so ids are unique across kinds:
// a device may be 1, its first set layout 2, a pipeline layout 3. Starting at 1 keeps 0 free to
// mean "not recorded".
static uint64_t next_id = 1;

// Appends without looking for an older entry of the same handle. Growing goes 0, 256, 512 and so
// on, and realloc may move the array, so an Entry pointer from Find holds only until the next Put
// on that map.
static void Put(Map* m, uint64_t handle, uint64_t value) {
    if (m->n == m->cap) {
        m->cap = m->cap ? m->cap * 2 : 256;
        m->at = realloc(m->at, m->cap * sizeof *m->at);
    }
    m->at[m->n++] = (Entry){handle, value, 0};
}

static Entry* Find(Map* m, uint64_t handle) {
    // Goes from newest to oldest because a driver may reuse a handle value after its object is
    // destroyed, and entries are never removed: the latest entry is the one that describes the
    // live object. The i-- > 0 test lets the unsigned index stop cleanly at 0, also for an empty
    // map.
    for (size_t i = m->n; i-- > 0;)
        if (m->at[i].handle == handle) return &m->at[i];
    return NULL;
}

static uint64_t Value(Map* m, uint64_t handle) {
    Entry* e = Find(m, handle);
    // A null or unknown handle gives 0, which goes into the record as it is.
    return e ? e->value : 0;
}

// Opens the file on first use and fills dir at the same time; WriteSpirv depends on that. Without
// KX_CAPTURE_DIR the current folder is used. Opening with "w" drops the capture of an earlier run,
// and if the file can't be opened the records go to stderr.
static FILE* Out(void) {
    if (!out) {
        const char* d = getenv("KX_CAPTURE_DIR");
        snprintf(dir, sizeof dir, "%s", d ? d : ".");
        // Larger than dir by more than the longest name added to it, so a folder that fits in dir
        // isn't cut here.
        char path[1024];
        snprintf(path, sizeof path, "%s/capture.txt", dir);
        out = fopen(path, "w");
        if (!out) out = stderr;
    }
    return out;
}

static uint64_t Fnv(const void* data, size_t bytes) {
    const unsigned char* p = data;
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

static VkResult VKAPI_CALL CreateDescriptorSetLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* ci,
                                                     const VkAllocationCallbacks* a, VkDescriptorSetLayout* layout) {
    // The call goes down first because the handle to record exists only after it succeeds; a
    // failed call leaves no record and uses no id.
    VkResult r = next_set_layout(device, ci, a, layout);
    if (r != VK_SUCCESS) return r;
    // Binding flags come in an optional struct on the pNext chain, as an array parallel to
    // pBindings. Without it, or past its count, a binding's flags are written as 0.
    const VkDescriptorSetLayoutBindingFlagsCreateInfo* flags = NULL;
    for (const VkBaseInStructure* s = ci->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO)
            flags = (const VkDescriptorSetLayoutBindingFlagsCreateInfo*)s;
    pthread_mutex_lock(&lock);
    uint64_t id = next_id++;
    Put(&set_layouts, (uint64_t)*layout, id);
    FILE* f = Out();
    fprintf(f, "setlayout %llu %u %u\n", (unsigned long long)id, ci->flags, ci->bindingCount);
    for (uint32_t i = 0; i < ci->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding* b = &ci->pBindings[i];
        uint32_t bf = flags && i < flags->bindingCount ? flags->pBindingFlags[i] : 0;
        fprintf(f, "b %u %d %u %u %d %u\n", b->binding, (int)b->descriptorType, b->descriptorCount, b->stageFlags,
                b->pImmutableSamplers != NULL, bf);
    }
    fflush(f);
    pthread_mutex_unlock(&lock);
    return r;
}

static VkResult VKAPI_CALL CreatePipelineLayout(VkDevice device, const VkPipelineLayoutCreateInfo* ci,
                                                const VkAllocationCallbacks* a, VkPipelineLayout* layout) {
    VkResult r = next_layout(device, ci, a, layout);
    if (r != VK_SUCCESS) return r;
    pthread_mutex_lock(&lock);
    uint64_t id = next_id++;
    Put(&layouts, (uint64_t)*layout, id);
    FILE* f = Out();
    fprintf(f, "layout %llu %u", (unsigned long long)id, ci->setLayoutCount);
    // Set layouts are named by the ids from their own records. With set layouts 2 and 3 and one
    // push range for stage 1, offset 0, size 64, layout 4 reads "layout 4 2 2 3 1 1 0 64": each
    // list is preceded by its count.
    for (uint32_t i = 0; i < ci->setLayoutCount; ++i)
        fprintf(f, " %llu", (unsigned long long)Value(&set_layouts, (uint64_t)ci->pSetLayouts[i]));
    fprintf(f, " %u", ci->pushConstantRangeCount);
    for (uint32_t i = 0; i < ci->pushConstantRangeCount; ++i)
        fprintf(f, " %u %u %u", ci->pPushConstantRanges[i].stageFlags, ci->pPushConstantRanges[i].offset,
                ci->pPushConstantRanges[i].size);
    fprintf(f, "\n");
    fflush(f);
    pthread_mutex_unlock(&lock);
    return r;
}

static void WriteSpirv(uint64_t hash, const void* code, size_t bytes) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%016llx.spv", dir, (unsigned long long)hash);
    // The name is made from the content's hash, so an existing file is taken to hold this program
    // already and isn't written again, even when an earlier run left it.
    FILE* f = fopen(path, "rb");
    if (f) {
        fclose(f);
        return;
    }
    f = fopen(path, "wb");
    if (!f) return;
    fwrite(code, 1, bytes, f);
    fclose(f);
}

static VkResult VKAPI_CALL CreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* ci,
                                              const VkAllocationCallbacks* a, VkShaderModule* module) {
    VkResult r = next_module(device, ci, a, module);
    if (r != VK_SUCCESS) return r;
    uint64_t hash = Fnv(ci->pCode, ci->codeSize);
    pthread_mutex_lock(&lock);
    // Called for its side effect: it fills dir, which WriteSpirv needs even if no record has been
    // written yet.
    Out();
    Put(&modules, (uint64_t)*module, hash);
    pthread_mutex_unlock(&lock);
    // -1 means the environment hasn't been read; afterwards the answer is kept, so changing the
    // variable later has no effect. Only the exact text "1" turns program files on.
    static int write = -1;
    if (write < 0) write = getenv("KX_CAPTURE_SPIRV") && !strcmp(getenv("KX_CAPTURE_SPIRV"), "1");
    if (write) WriteSpirv(hash, ci->pCode, ci->codeSize);
    return r;
}

static void WriteStage(FILE* f, const VkPipelineShaderStageCreateInfo* s) {
    // The hash links the stage to its program file. A module that isn't in the map, such as a null
    // handle, is written as sixteen zeros.
    fprintf(f, "stage %u %016llx %s\n", (unsigned)s->stage, (unsigned long long)Value(&modules, (uint64_t)s->module),
            s->pName);
    // Only the number of specialization entries is kept, not their values, which is enough to tell
    // whether there are any.
    fprintf(f, "spec %u\n", s->pSpecializationInfo ? s->pSpecializationInfo->mapEntryCount : 0);
}

// Writes one line per state block, with each variable-length list after its count so a reader
// knows how many numbers to take. One binding 0 of stride 12 per vertex and one attribute at
// location 0, binding 0, format 106, offset 0 gives "vi 1 0 12 0 1 0 0 106 0". Blocks tested for
// null fall back to defaults, so their lines are present in every record.
static void WriteFixedState(FILE* f, const VkGraphicsPipelineCreateInfo* p) {
    const VkPipelineVertexInputStateCreateInfo* vi = p->pVertexInputState;
    fprintf(f, "vi %u", vi ? vi->vertexBindingDescriptionCount : 0);
    for (uint32_t i = 0; vi && i < vi->vertexBindingDescriptionCount; ++i)
        fprintf(f, " %u %u %d", vi->pVertexBindingDescriptions[i].binding, vi->pVertexBindingDescriptions[i].stride,
                (int)vi->pVertexBindingDescriptions[i].inputRate);
    fprintf(f, " %u", vi ? vi->vertexAttributeDescriptionCount : 0);
    for (uint32_t i = 0; vi && i < vi->vertexAttributeDescriptionCount; ++i) {
        const VkVertexInputAttributeDescription* d = &vi->pVertexAttributeDescriptions[i];
        fprintf(f, " %u %u %d %u", d->location, d->binding, (int)d->format, d->offset);
    }
    // With no input assembly state, as a mesh shader pipeline may have, the line says 3, the value
    // of a triangle list, with restart off.
    fprintf(f, "\nia %d %u\n", p->pInputAssemblyState ? (int)p->pInputAssemblyState->topology : 3,
            p->pInputAssemblyState ? p->pInputAssemblyState->primitiveRestartEnable : 0);
    const VkPipelineRasterizationStateCreateInfo* rs = p->pRasterizationState;
    // The floats are printed with %g, which keeps six significant digits.
    fprintf(f, "rs %u %u %d %u %d %u %g %g %g %g\n", rs->depthClampEnable, rs->rasterizerDiscardEnable,
            (int)rs->polygonMode, rs->cullMode, (int)rs->frontFace, rs->depthBiasEnable, rs->depthBiasConstantFactor,
            rs->depthBiasClamp, rs->depthBiasSlopeFactor, rs->lineWidth);
    const VkPipelineMultisampleStateCreateInfo* ms = p->pMultisampleState;
    fprintf(f, "ms %u %u %g %u\n", ms ? ms->rasterizationSamples : 1, ms ? ms->sampleShadingEnable : 0,
            ms ? ms->minSampleShading : 0.0f, ms ? ms->alphaToCoverageEnable : 0);
    const VkPipelineDepthStencilStateCreateInfo* ds = p->pDepthStencilState;
    // Depth bounds and stencil are recorded as on or off only; their ranges and operations aren't
    // written.
    fprintf(f, "ds %u %u %d %u %u\n", ds ? ds->depthTestEnable : 0, ds ? ds->depthWriteEnable : 0,
            ds ? (int)ds->depthCompareOp : 0, ds ? ds->depthBoundsTestEnable : 0, ds ? ds->stencilTestEnable : 0);
    const VkPipelineColorBlendStateCreateInfo* cb = p->pColorBlendState;
    fprintf(f, "cb %u %d %u", cb ? cb->logicOpEnable : 0, cb ? (int)cb->logicOp : 0, cb ? cb->attachmentCount : 0);
    for (uint32_t i = 0; cb && i < cb->attachmentCount; ++i) {
        const VkPipelineColorBlendAttachmentState* a = &cb->pAttachments[i];
        // Eight numbers for each attachment, in the order a reader must take them; the blend
        // constants aren't part of the line.
        fprintf(f, " %u %d %d %d %d %d %d %u", a->blendEnable, (int)a->srcColorBlendFactor, (int)a->dstColorBlendFactor,
                (int)a->colorBlendOp, (int)a->srcAlphaBlendFactor, (int)a->dstAlphaBlendFactor, (int)a->alphaBlendOp,
                a->colorWriteMask);
    }
    fprintf(f, "\n");
    const VkPipelineDynamicStateCreateInfo* dy = p->pDynamicState;
    // States listed here are set while recording commands, so the values written for them in the
    // lines above don't decide what is drawn.
    fprintf(f, "dy %u", dy ? dy->dynamicStateCount : 0);
    for (uint32_t i = 0; dy && i < dy->dynamicStateCount; ++i) fprintf(f, " %d", (int)dy->pDynamicStates[i]);
    fprintf(f, "\n");
}

// Records the attachment formats of a pipeline made for dynamic rendering. One colour format 44
// and depth format 126 gives "ri 0 1 44 126 0 0". The last number is 1 when the pipeline was made
// against a render pass object instead; those formats aren't looked up, so without the rendering
// struct the counts and formats are 0.
static void WriteRendering(FILE* f, const VkGraphicsPipelineCreateInfo* p) {
    const VkPipelineRenderingCreateInfo* ri = NULL;
    for (const VkBaseInStructure* s = p->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) ri = (const VkPipelineRenderingCreateInfo*)s;
    fprintf(f, "ri %u %u", ri ? ri->viewMask : 0, ri ? ri->colorAttachmentCount : 0);
    for (uint32_t i = 0; ri && i < ri->colorAttachmentCount; ++i) fprintf(f, " %d", (int)ri->pColorAttachmentFormats[i]);
    fprintf(f, " %d %d %d\n", ri ? (int)ri->depthAttachmentFormat : 0, ri ? (int)ri->stencilAttachmentFormat : 0,
            p->renderPass != VK_NULL_HANDLE);
}

static VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t n,
                                                   const VkGraphicsPipelineCreateInfo* ci,
                                                   const VkAllocationCallbacks* a, VkPipeline* made) {
    // The result isn't tested before recording, because one call makes a batch and can fail for
    // some of it while still returning the others.
    VkResult r = next_graphics(device, cache, n, ci, a, made);
    pthread_mutex_lock(&lock);
    FILE* f = Out();
    for (uint32_t i = 0; i < n; ++i) {
        // Vulkan sets the pipelines that failed to null. With three asked for and the second
        // failed, two records are written with consecutive ids.
        if (!made[i]) continue;
        const VkGraphicsPipelineCreateInfo* p = &ci[i];
        uint64_t id = next_id++;
        Put(&pipelines, (uint64_t)made[i], id);
        fprintf(f, "gfx %llu %u %llu %u\n", (unsigned long long)id, p->flags,
                (unsigned long long)Value(&layouts, (uint64_t)p->layout), p->stageCount);
        for (uint32_t s = 0; s < p->stageCount; ++s) WriteStage(f, &p->pStages[s]);
        WriteFixedState(f, p);
        WriteRendering(f, p);
        fprintf(f, "end\n");
    }
    fflush(f);
    pthread_mutex_unlock(&lock);
    return r;
}

static VkResult VKAPI_CALL CreateComputePipelines(VkDevice device, VkPipelineCache cache, uint32_t n,
                                                  const VkComputePipelineCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkPipeline* made) {
    VkResult r = next_compute(device, cache, n, ci, a, made);
    pthread_mutex_lock(&lock);
    FILE* f = Out();
    for (uint32_t i = 0; i < n; ++i) {
        if (!made[i]) continue;
        uint64_t id = next_id++;
        Put(&pipelines, (uint64_t)made[i], id);
        // Unlike a graphics stage, the specialization count ends this same line, and the entry
        // point name isn't written.
        fprintf(f, "comp %llu %u %llu %016llx %u\n", (unsigned long long)id, ci[i].flags,
                (unsigned long long)Value(&layouts, (uint64_t)ci[i].layout),
                (unsigned long long)Value(&modules, (uint64_t)ci[i].stage.module),
                ci[i].stage.pSpecializationInfo ? ci[i].stage.pSpecializationInfo->mapEntryCount : 0);
    }
    fflush(f);
    pthread_mutex_unlock(&lock);
    return r;
}

static void VKAPI_CALL CmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    // Forwarded outside the lock, so threads recording command buffers at once wait for each other
    // only during the search below.
    next_bind(cmd, point, pipeline);
    pthread_mutex_lock(&lock);
    Entry* e = Find(&pipelines, (uint64_t)pipeline);
    // Counts when the bind is recorded into a command buffer, not when the GPU runs it. Before any
    // present the count is 0, so "bind 7 0" means pipeline 7 was bound while the first frame was
    // being prepared. Later binds of the same pipeline write nothing.
    if (e && !e->bound) {
        e->bound = 1;
        fprintf(Out(), "bind %llu %u\n", (unsigned long long)e->value, presents);
        fflush(Out());
    }
    pthread_mutex_unlock(&lock);
}

static VkResult VKAPI_CALL QueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    VkResult r = next_present(queue, info);
    pthread_mutex_lock(&lock);
    // Raised before printing, so the first line is "present 1". A call counts once whatever its
    // result and however many swapchains it presents.
    fprintf(Out(), "present %u\n", ++presents);
    fflush(Out());
    pthread_mutex_unlock(&lock);
    return r;
}

// Declared early because Own returns its address and is itself called by its body.
EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CaptureGetDeviceProcAddr(VkDevice device, const char* name);
EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CaptureGetInstanceProcAddr(VkInstance instance, const char* name);

static VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* ci, const VkAllocationCallbacks* a,
                                          VkInstance* instance) {
    // The loader puts its own link struct in the pNext chain. Other structs may come first, or
    // share the type with another function value, so both fields are checked.
    VkLayerInstanceCreateInfo* link = (VkLayerInstanceCreateInfo*)ci->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerInstanceCreateInfo*)link->pNext;
    if (!link) return VK_ERROR_INITIALIZATION_FAILED;
    next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // Must happen before the call down: the next layer reads the same struct and has to find its
    // own entry there, not this layer's.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // No instance exists yet, so the lookup is made with a null one.
    PFN_vkCreateInstance create = (PFN_vkCreateInstance)next_gipa(VK_NULL_HANDLE, "vkCreateInstance");
    return create(ci, a, instance);
}

// The size of the features structs the floor knows how to give back; 0 for others.
static size_t FeatureSize(VkStructureType type) {
    switch (type) {
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES: return sizeof(VkPhysicalDeviceVulkan11Features);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES: return sizeof(VkPhysicalDeviceVulkan12Features);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES: return sizeof(VkPhysicalDeviceVulkan13Features);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR: return sizeof(VkPhysicalDeviceRayQueryFeaturesKHR);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR:
        return sizeof(VkPhysicalDeviceAccelerationStructureFeaturesKHR);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT: return sizeof(VkPhysicalDeviceMeshShaderFeaturesEXT);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES:
        return sizeof(VkPhysicalDeviceShaderDrawParametersFeatures);
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES: return sizeof(VkPhysicalDeviceMultiviewFeatures);
    // A pNext chain gives a struct's type but not its size, so WriteDevice can only skip a type
    // that isn't listed. The loader's link structs end up here too, and so does
    // VkPhysicalDeviceFeatures2, whose features go out on the "core" line.
    default: return 0;
    }
}

// Bytes go out in memory order: on a little-endian machine a VkBool32 set to 1 reads "01000000".
// Any padding at a struct's end is included.
static void WriteHex(FILE* f, const void* data, size_t bytes) {
    const unsigned char* p = data;
    for (size_t i = 0; i < bytes; ++i) fprintf(f, "%02x", p[i]);
}

static void WriteDevice(const VkDeviceCreateInfo* ci) {
    pthread_mutex_lock(&lock);
    FILE* f = Out();
    fprintf(f, "device %llu\n", (unsigned long long)next_id++);
    for (uint32_t i = 0; i < ci->enabledExtensionCount; ++i) fprintf(f, "ext %s\n", ci->ppEnabledExtensionNames[i]);
    const VkPhysicalDeviceFeatures* core = ci->pEnabledFeatures;
    for (const VkBaseInStructure* s = ci->pNext; s; s = s->pNext) {
        // Core features can come either through pEnabledFeatures or inside this struct, and Vulkan
        // doesn't allow both at once; either way they end up in one "core" line.
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) core = &((const VkPhysicalDeviceFeatures2*)s)->features;
        size_t size = FeatureSize(s->sType);
        if (!size) continue;
        fprintf(f, "feat %d ", (int)s->sType);
        // Skips sType and pNext, since a pointer means nothing in another process. On a 64-bit
        // build they take 16 bytes, so the 32-byte multiview struct gives 16 bytes, or 32 hex
        // digits.
        WriteHex(f, (const char*)s + sizeof(VkBaseInStructure), size - sizeof(VkBaseInStructure));
        fprintf(f, "\n");
    }
    if (core) {
        fprintf(f, "core ");
        WriteHex(f, core, sizeof *core);
        fprintf(f, "\n");
    }
    fflush(f);
    pthread_mutex_unlock(&lock);
}

static VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* ci,
                                        const VkAllocationCallbacks* a, VkDevice* device) {
    VkLayerDeviceCreateInfo* link = (VkLayerDeviceCreateInfo*)ci->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerDeviceCreateInfo*)link->pNext;
    // Without the loader's link there is nothing below to call, so creation fails here.
    if (!link) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    // Moved on before the call down, as in CreateInstance, after this layer has taken both of its
    // own pointers.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    PFN_vkCreateDevice create = (PFN_vkCreateDevice)gipa(VK_NULL_HANDLE, "vkCreateDevice");
    VkResult r = create(gpu, ci, a, device);
    if (r != VK_SUCCESS) return r;
    WriteDevice(ci);
// Fetched from the layer below, not through CaptureGetDeviceProcAddr, which would return this
// layer's hooks and make them call themselves. They are all set before the program gets its device
// back, so no hook runs without them for that device.
#define NEXT(var, type, fn) var = (type)next_gdpa(*device, fn)
    NEXT(next_set_layout, PFN_vkCreateDescriptorSetLayout, "vkCreateDescriptorSetLayout");
    NEXT(next_layout, PFN_vkCreatePipelineLayout, "vkCreatePipelineLayout");
    NEXT(next_module, PFN_vkCreateShaderModule, "vkCreateShaderModule");
    NEXT(next_graphics, PFN_vkCreateGraphicsPipelines, "vkCreateGraphicsPipelines");
    NEXT(next_compute, PFN_vkCreateComputePipelines, "vkCreateComputePipelines");
    NEXT(next_bind, PFN_vkCmdBindPipeline, "vkCmdBindPipeline");
    NEXT(next_present, PFN_vkQueuePresentKHR, "vkQueuePresentKHR");
#undef NEXT
    return r;
}

// The device functions this layer stands in for; null for the rest.
static PFN_vkVoidFunction Own(const char* name) {
#define OWN(fn, impl) \
    if (!strcmp(name, fn)) return (PFN_vkVoidFunction)impl
    // The lookup function has to return itself, or a program that asks for it by name would get
    // the next layer's and pass by the hooks below.
    OWN("vkGetDeviceProcAddr", CaptureGetDeviceProcAddr);
    OWN("vkCreateDescriptorSetLayout", CreateDescriptorSetLayout);
    OWN("vkCreatePipelineLayout", CreatePipelineLayout);
    OWN("vkCreateShaderModule", CreateShaderModule);
    OWN("vkCreateGraphicsPipelines", CreateGraphicsPipelines);
    OWN("vkCreateComputePipelines", CreateComputePipelines);
    OWN("vkCmdBindPipeline", CmdBindPipeline);
    OWN("vkQueuePresentKHR", QueuePresent);
#undef OWN
    return NULL;
}

EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CaptureGetDeviceProcAddr(VkDevice device, const char* name) {
    PFN_vkVoidFunction own = Own(name);
    if (own) return own;
    // Null until CreateDevice has found the next lookup function.
    return next_gdpa ? next_gdpa(device, name) : NULL;
}

EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CaptureGetInstanceProcAddr(VkInstance instance, const char* name) {
    // These three are answered here rather than in Own because they belong to the instance level;
    // vkCreateInstance in particular is asked for before next_gipa is set.
    if (!strcmp(name, "vkGetInstanceProcAddr")) return (PFN_vkVoidFunction)CaptureGetInstanceProcAddr;
    if (!strcmp(name, "vkCreateInstance")) return (PFN_vkVoidFunction)CreateInstance;
    if (!strcmp(name, "vkCreateDevice")) return (PFN_vkVoidFunction)CreateDevice;
    // Device functions can also be looked up through the instance, so the same table is used here;
    // otherwise a program that loads them this way would go unrecorded.
    PFN_vkVoidFunction own = Own(name);
    if (own) return own;
    return next_gipa ? next_gipa(instance, name) : NULL;
}
