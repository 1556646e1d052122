// Floors of the Vulkan particle passes on lavapipe: each the pass reduced to its essential work,
// with nothing of the engine around it.
//   sort: the bitonic sort of n (key, slot) pairs with the engine's fixed modes (0: each block of
//         1,024 in shared memory; 1: one global step for j >= 1,024; 2: the rest of stage k in
//         each block), 512 invocations a group, a barrier between dispatches;
//   draw: n camera-facing quads (six vertices an instance, 48-byte particles read through the
//         order buffer; half extent 0.25 m, the emitters' size, as the engine draws it) of a soft dot, blended into RGBA16F colour and the zw of an RGBA16F
//         second target at 1280 x 720, softened by a read of the depth under each fragment;
//   draw4: the same with the engine's four scene targets bound (specular RGBA16F and reflection
//          RGBA8 masked off, written with zeros), as its particle pass binds them;
//   draw1: the same into the colour target alone (what the second target costs);
//   step:  every particle read, aged, moved by its velocity and written once;
//   keys:  the blended particles' sort keys (rank, distance from the camera) and slots.
// The particles stand where the frame benchmark's particles level keeps them: 50 emitters on a
// 10 x 5 grid, each 2,500 alive, shot up a 25-degree cone at 1.5 m/s for lives of 2 s, seen from
// its camera. Prints "name milliseconds" lines, each the median of the timed repeats.
//   cc -O2 -o vk_particle_floors vk_particle_floors.c -lvulkan -lm
//   ./vk_particle_floors SHADER_DIR [sort_entries particles repeats]
#include <math.h>

#include "particle_placement.h"
#include "vk_floor_common.h"

static void ComputeBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0,
                         NULL, 0, NULL);
}

static uint32_t rng = 12345u;
static float Random(void) {
    rng = rng * 1664525u + 1013904223u;
    return (float)(rng >> 8) / 16777216.0f;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vk_particle_floors SHADER_DIR [sort_entries particles repeats]\n");
        return 2;
    }
    const char* dir = argv[1];
    const uint32_t n = argc > 2 ? (uint32_t)atoi(argv[2]) : 131072u;
    const uint32_t particles = argc > 3 ? (uint32_t)atoi(argv[3]) : 125000u;
    const int repeats = argc > 4 ? atoi(argv[4]) : 9;
    const int W = 1280, H = 720;

    VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.dynamicRendering = VK_TRUE;
    if (!StartVulkan(&f13)) return 1;

    // The pool and the order buffer: live particles first, keys spread like distances.
    Buffer order = MakeBuffer((VkDeviceSize)n * 8u, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    Buffer pool48 = MakeBuffer((VkDeviceSize)particles * 48u, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    float* p = pool48.mapped;
    PlaceParticles(p, particles, Random);
    const float kRad = 3.14159265f / 180.0f;
    uint32_t* keys = malloc((size_t)n * 8u);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t live = i < particles && i < 100000u;
        keys[2 * i] = live ? ((i / 2500u) << 20) | (uint32_t)(Random() * 1048574.0f) : 0xFFFFFFFFu;
        keys[2 * i + 1] = live ? i : 0xFFFFFFFFu;
    }

    VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL, NULL},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL, NULL},
    };
    VkDescriptorSetLayoutBinding depthBinding = {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                 VK_SHADER_STAGE_FRAGMENT_BIT, NULL};
    VkDescriptorSetLayoutBinding all[3] = {bindings[0], bindings[1], depthBinding};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 3;
    li.pBindings = all;
    VkDescriptorSetLayout setLayout;
    CHECK(vkCreateDescriptorSetLayout(dev, &li, NULL, &setLayout));
    VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 96};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &setLayout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    CHECK(vkCreatePipelineLayout(dev, &pli, NULL, &layout));

    Image colour = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT, W, H);
    Image motion = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT, W, H);
    Image specular = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT, W, H);
    Image reflection = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT, W, H);
    Image depth = MakeImage(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                            VK_IMAGE_ASPECT_DEPTH_BIT, W, H);
    VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkSampler sampler;
    CHECK(vkCreateSampler(dev, &sci, NULL, &sampler));

    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 1;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    VkDescriptorPool dpool;
    CHECK(vkCreateDescriptorPool(dev, &dpi, NULL, &dpool));
    VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = dpool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    CHECK(vkAllocateDescriptorSets(dev, &dai, &set));
    VkDescriptorBufferInfo infos[2] = {{order.buffer, 0, VK_WHOLE_SIZE}, {pool48.buffer, 0, VK_WHOLE_SIZE}};
    VkDescriptorImageInfo depthInfo = {sampler, depth.view, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet writes[3];
    for (int i = 0; i < 3; ++i) {
        writes[i] = (VkWriteDescriptorSet){VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = (uint32_t)i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (i < 2) writes[i].pBufferInfo = &infos[i];
        else writes[i].pImageInfo = &depthInfo;
    }
    vkUpdateDescriptorSets(dev, 3, writes, 0, NULL);

    // ---- the sort
    VkComputePipelineCreateInfo cpi = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage = (VkPipelineShaderStageCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = Module(dir, "floor_sort.comp");
    cpi.stage.pName = "main";
    cpi.layout = layout;
    VkPipeline sortPipeline;
    CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, NULL, &sortPipeline));

    const uint32_t blocks = n / 1024u;
    double* times = malloc(sizeof(double) * (size_t)repeats);
    double* modeTimes[3];
    for (int m = 0; m < 3; ++m) modeTimes[m] = calloc((size_t)repeats, sizeof(double));
    for (int r = 0; r < repeats + 1; ++r) {
        memcpy(order.mapped, keys, (size_t)n * 8u);
        VkCommandBuffer cmd = Begin();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sortPipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, NULL);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
        uint32_t push[4] = {0, 0, 0, 0};
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof push, push);
        vkCmdDispatch(cmd, blocks, 1, 1);
        ComputeBarrier(cmd);
        for (uint32_t k = 2048; k <= n; k <<= 1) {
            for (uint32_t j = k / 2; j >= 1024; j >>= 1) {
                uint32_t global[4] = {1, k, j, 0};
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof global, global);
                vkCmdDispatch(cmd, blocks, 1, 1);
                ComputeBarrier(cmd);
            }
            uint32_t local[4] = {2, k, 0, 0};
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof local, local);
            vkCmdDispatch(cmd, blocks, 1, 1);
            ComputeBarrier(cmd);
        }
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
        const double ms = Finish(cmd);
        if (r > 0) times[r - 1] = ms;
        // The sorted order must be ascending, or the floor measures the wrong work.
        const uint32_t* o = order.mapped;
        for (uint32_t i = 1; r == 0 && i < n; ++i)
            if (o[2 * i - 2] > o[2 * i]) {
                fprintf(stderr, "the floor's sort is wrong at %u\n", i);
                return 1;
            }
    }
    printf("sort %.3f\n", Median(times, repeats));
    // Each mode alone, as often as the sort dispatches it.
    const char* modeNames[3] = {"sort-mode0", "sort-mode1", "sort-mode2"};
    uint32_t stages = 0, globals = 0;
    for (uint32_t k = 2048; k <= n; k <<= 1) {
        ++stages;
        for (uint32_t j = k / 2; j >= 1024; j >>= 1) ++globals;
    }
    const uint32_t dispatches[3] = {1, globals, stages};
    for (int m = 0; m < 3; ++m) {
        for (int r = 0; r < repeats; ++r) {
            VkCommandBuffer cmd = Begin();
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sortPipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, NULL);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
            uint32_t push[4] = {(uint32_t)m, m == 0 ? 0u : n, m == 1 ? n / 2u : 0u, 0};
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof push, push);
            for (uint32_t d = 0; d < dispatches[m]; ++d) {
                vkCmdDispatch(cmd, blocks, 1, 1);
                ComputeBarrier(cmd);
            }
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
            modeTimes[m][r] = Finish(cmd);
        }
        printf("%s %.3f\n", modeNames[m], Median(modeTimes[m], repeats));
    }

    // ---- the step of every particle and the keys of the blended ones (40 emitters of 2,500)
    const char* passes[2] = {"floor_step.comp", "floor_keys.comp"};
    const uint32_t counts[2] = {particles, particles < 100000u ? particles : 100000u};
    for (int pass = 0; pass < 2; ++pass) {
        cpi.stage.module = Module(dir, passes[pass]);
        VkPipeline pipeline;
        CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, NULL, &pipeline));
        for (int r = 0; r < repeats + 1; ++r) {
            VkCommandBuffer cmd = Begin();
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, NULL);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
            const float dt = 1.0f / 60.0f;
            uint32_t push[8] = {counts[pass], 0, 0, 0, 0, 0, 0, 0};
            memcpy(&push[1], &dt, 4);
            const float camera[3] = {0.0f, 4.0f, 14.0f};
            memcpy(&push[4], camera, 12);
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof push, push);
            vkCmdDispatch(cmd, (counts[pass] + 63u) / 64u, 1, 1);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
            const double ms = Finish(cmd);
            if (r > 0) times[r - 1] = ms;
        }
        printf("%s %.3f\n", pass == 0 ? "step" : "keys", Median(times, repeats));
    }

    // ---- the draw
    // The camera of the level: at (0, 4, 14), yaw -90 (along -z), pitch -12; 60 degrees
    // vertically, near 0.1, far 1,000; Vulkan's clip space (y down, depth 0..1).
    const float pitch = -12.0f * kRad;
    const float fwd[3] = {0.0f, sinf(pitch), -cosf(pitch)};
    const float right[3] = {1.0f, 0.0f, 0.0f};
    const float up[3] = {0.0f, cosf(pitch), sinf(pitch)};   // right x forward's opposite
    const float eye[3] = {0.0f, 4.0f, 14.0f};
    const float f = 1.0f / tanf(30.0f * kRad), aspect = (float)W / (float)H, zn = 0.1f, zf = 1000.0f;
    // Row-major view-projection rows, pushed as four vec4s, then right and up.
    float pushBlock[24];
    const float* axes[3] = {right, up, fwd};
    float view[3][4];
    for (int i = 0; i < 3; ++i) {
        view[i][0] = axes[i][0], view[i][1] = axes[i][1], view[i][2] = axes[i][2];
        view[i][3] = -(axes[i][0] * eye[0] + axes[i][1] * eye[1] + axes[i][2] * eye[2]);
    }
    for (int c = 0; c < 4; ++c) {
        pushBlock[0 + c] = view[0][c] * f / aspect;
        pushBlock[4 + c] = -view[1][c] * f;
        pushBlock[8 + c] = view[2][c] * zf / (zf - zn) + (c == 3 ? -zf * zn / (zf - zn) : 0.0f);
        pushBlock[12 + c] = view[2][c];
    }
    for (int c = 0; c < 3; ++c) pushBlock[16 + c] = right[c], pushBlock[20 + c] = up[c];
    pushBlock[19] = 0.25f;   // the emitters' size, which is the quad's half extent
    pushBlock[23] = 0.0f;

    // The order the sort leaves: back to front within each emitter.
    uint32_t* o = order.mapped;
    for (uint32_t i = 0; i < n; ++i) o[2 * i] = 0, o[2 * i + 1] = i < particles ? i : 0xFFFFFFFFu;

    VkShaderModule vert = Module(dir, "floor_particle.vert"), frag = Module(dir, "floor_particle.frag"),
                   frag4 = Module(dir, "floor_particle4.frag");
    // Pipelines by target count: 1, 2 and 4.
    static const int kTargets[3] = {2, 4, 1};
    VkPipeline drawPipelines[5];
    for (int v = 0; v < 3; ++v) {
        const int targets = kTargets[v];
        VkPipelineShaderStageCreateInfo stages2[2] = {
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, NULL, 0, VK_SHADER_STAGE_VERTEX_BIT, vert, "main", NULL},
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, NULL, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
             targets == 4 ? frag4 : frag, "main", NULL},
        };
        VkPipelineVertexInputStateCreateInfo vin = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkViewport vp = {0, 0, (float)W, (float)H, 0, 1};
        VkRect2D sc = {{0, 0}, {(uint32_t)W, (uint32_t)H}};
        VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = vps.scissorCount = 1;
        vps.pViewports = &vp;
        vps.pScissors = &sc;
        VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        ds.depthTestEnable = VK_TRUE;
        ds.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
        VkPipelineColorBlendAttachmentState blend[4] = {{0}, {0}, {0}, {0}};
        for (int i = 0; i < 4; ++i) {
            blend[i].blendEnable = VK_TRUE;
            blend[i].srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            blend[i].dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            blend[i].colorBlendOp = VK_BLEND_OP_ADD;
            blend[i].srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
            blend[i].dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            blend[i].alphaBlendOp = VK_BLEND_OP_ADD;
        }
        blend[0].colorWriteMask = 0xF;
        blend[1].colorWriteMask = 0xC;
        VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = (uint32_t)targets;
        cb.pAttachments = blend;
        blend[2].blendEnable = blend[3].blendEnable = VK_FALSE;   // masked off, as the engine's
        const VkFormat formats[4] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM};
        VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        ri.colorAttachmentCount = (uint32_t)targets;
        ri.pColorAttachmentFormats = formats;
        ri.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
        VkGraphicsPipelineCreateInfo gpi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gpi.pNext = &ri;
        gpi.stageCount = 2;
        gpi.pStages = stages2;
        gpi.pVertexInputState = &vin;
        gpi.pInputAssemblyState = &ia;
        gpi.pViewportState = &vps;
        gpi.pRasterizationState = &rs;
        gpi.pMultisampleState = &ms;
        gpi.pDepthStencilState = &ds;
        gpi.pColorBlendState = &cb;
        gpi.layout = layout;
        CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gpi, NULL, &drawPipelines[targets]));
    }

    // Layouts once: the colour attachments, and the depth cleared to the far plane (the
    // particles stand above the level's floor, so its depth test passes them all the same).
    {
        VkCommandBuffer cmd = Begin();
        VkImageMemoryBarrier ib[3];
        const Image* images[3] = {&colour, &motion, &depth};
        for (int i = 0; i < 3; ++i) {
            ib[i] = (VkImageMemoryBarrier){VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            ib[i].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            ib[i].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            ib[i].image = images[i]->image;
            ib[i].subresourceRange = (VkImageSubresourceRange){i == 2 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL, 3, ib);
        VkClearColorValue black = {{0.02f, 0.02f, 0.03f, 1.0f}};
        VkClearDepthStencilValue far = {1.0f, 0};
        vkCmdClearColorImage(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &ib[0].subresourceRange);
        vkCmdClearColorImage(cmd, motion.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &ib[1].subresourceRange);
        vkCmdClearDepthStencilImage(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far, 1, &ib[2].subresourceRange);
        for (int i = 0; i < 3; ++i) {
            ib[i].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            ib[i].dstAccessMask = i == 2 ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT
                                         : VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            ib[i].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            ib[i].newLayout = i == 2 ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 0, 0, NULL, 0, NULL, 3, ib);
        // The two masked targets only need their layout.
        const Image* masked[2] = {&specular, &reflection};
        for (int i = 0; i < 2; ++i) {
            ib[i].srcAccessMask = 0;
            ib[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            ib[i].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            ib[i].image = masked[i]->image;
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 0, 0, NULL, 0, NULL, 2, ib);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
        Finish(cmd);
    }
    // Alpha-blended emitters first (40 of 2,500), then the additive ones, as the engine orders
    // them; the floor keeps one blending for both (the cost of either is the same on lavapipe).
    for (int v = 0; v < 3; ++v) {
        const int targets = kTargets[v];
        for (int r = 0; r < repeats + 1; ++r) {
            VkCommandBuffer cmd = Begin();
            const VkImageView views[4] = {colour.view, motion.view, specular.view, reflection.view};
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
            BeginTargets(cmd, W, H, views, targets, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_LOAD,
                         depth.view, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_ATTACHMENT_LOAD_OP_LOAD,
                         VK_ATTACHMENT_STORE_OP_NONE);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawPipelines[targets]);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, NULL);
            for (uint32_t e = 0; e * 2500u < particles; ++e) {
                float block[24];
                memcpy(block, pushBlock, sizeof block);
                block[23] = (float)(e * 2500u);   // the emitter's first entry, as the engine's `first`
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof block, block);
                const uint32_t left = particles - e * 2500u;
                vkCmdDraw(cmd, 6, left < 2500u ? left : 2500u, 0, 0);
            }
            vkCmdEndRendering(cmd);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
            const double ms = Finish(cmd);
            if (r > 0) times[r - 1] = ms;
        }
        printf("%s %.3f\n", targets == 2 ? "draw" : targets == 4 ? "draw4" : "draw1", Median(times, repeats));
    }
    vkDeviceWaitIdle(dev);
    return 0;
}
