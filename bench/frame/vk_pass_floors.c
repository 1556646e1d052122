// Floors for the Vulkan renderer's lowest-tier passes on lavapipe: each pass reduced to its reads
// and writes, with the engine's own targets (formats and sizes) and load operations, reading the
// same images as many times with no arithmetic between the reads. pass_floors.c is the same for
// OpenGL on llvmpipe, floor for floor, so the two tools' figures compare pass by pass.
//
//   vk_pass_floors SHADER_DIR [output_w output_h render_scale [geometry.bin x y z yaw pitch
//                  [cascades shadow_size shadow_distance bloom_levels [exposure]]]]
//       -> "name gpu_ms cpu_ms wall_ms alone_ms cold_ms" a floor: medians over repeats of one
//          pass's share of a submission of eight copies of it (barriers between, as between the
//          frame's passes; pass_floors.c batches eight the same way): the timestamps' interval,
//          the process's CPU time (lavapipe's rasterizer threads run in this process), the wall
//          time from submit to idle; the interval of the pass submitted alone; and the same after
//          a sweep of the CPU's caches (floor_caches.h), as the frame meets the pass, its data
//          evicted by the passes between;
//       -> "frame-name ms" the floors in the frame's order in one submission after the sweep, each
//          step's interval between the timestamps around it, as the engine's profiler takes its
//          zones ("frame-program-name": with the engine's TAA, bloom and tonemap programs),
//          "frame-total ms" the whole submission; the exposure is left out with `exposure` 0 (a
//          level that doesn't meter it).
//
//   write:    one RGBA16F target at the output size written once (what a full-screen target costs);
//   gbuffer:  the scene pass's four targets (three RGBA16F, one RGBA8) and D32 depth at the render
//             size, every pixel written once under the depth test by the sky's far-plane triangle;
//   geometry: "sky + opaque": the level's own triangles (level_geometry.py), nearest first, each
//             draw's back faces culled unless its material is double-sided, under the depth test
//             (cleared to the far plane) into the four targets, a bare program that reads the
//             base colour (mipmapped) and the pixel's light cluster (16 x 9 x 24 over 0.05 to
//             1000 m) with each listed lamp's five-vector record; then the sky's covering
//             triangle on the far plane behind them, as the engine draws it (opaque first); the
//             colour targets' load is "don't care"; "geometry-clear" is the same with the
//             engine's cleared colour targets (what the clears cost); "geometry-vertex" is
//             the same bare program on the engine's own vertex (88 bytes, seven attributes) with
//             as many values passed to the fragment stage as the engine's lean lit program
//             passes: what the lit pass with every step left out has above it is the program's;
//             "geometry-stage" is that with the lean lit vertex stage's own work (vk_mesh.vert):
//             each draw an instance, its object's id, matrix and last frame's matrix read through
//             texel views, the normal matrix by cofactors, the unit tangent, the UV transform, clip
//             distance 0 and last frame's clip position (the matrices the identity: the level's
//             vertices are in world space); "geometry-lit" is that with the lean lit program's
//             steps in their plainest form after the reads (floor_shaders/lit_steps.glsl: the
//             roughness by specular anti-aliasing, the sun's lobe, its shadow by the lean tent's
//             gathers in the cascades the cascade floor
//             drew, the cluster's lamps, the ambient light), its base colour through the draw's
//             material record and the bindless array as the engine reads it, and the sky's own
//             reads in place of the constant sky; "geometry-sky" is "geometry-stage" with that
//             sky alone;
//   cascades: the level's triangles depth-only (bias and clamp as the engine's caster pipeline)
//             into as many D32 layers of shadow_size squared as the tier draws, each layer its
//             own pass cleared to the far plane, the casters those whose sphere lies in the
//             cascade's box (fitted round the camera's slice as the engine fits it);
//             "cascades-fragment": with the engine's caster fragment stage for a caster that isn't
//             alpha-tested (its material read, a discard never taken, so depth after the stage);
//             "cascades-recorded": that, recorded as the engine records it (a barrier into and
//             out of the shadow image, each draw's cull mode, front face and whole push block);
//   taa:      the lean resolve's reads (five colour, five depth, the motion, one history tap)
//             into an RGBA16F history at the output size;
//   exposure: the 64 x 64 R32F log-luminance (16 reads a texel), its 8 x 8 reduction (64 reads a
//             texel), the 1 x 1 RG32F adaptation (the 64 texels and last frame's) and the texel's
//             copy back to the host;
//   bloom:    the RGBA16F chain from half the output size, bloom_levels levels at most: the 13-tap
//             downsample into each level, then the four-tap tent of each smaller level plus the
//             larger down level's texel into the larger level's up image;
//   tonemap:  the picture and its four sharpening neighbours, the bloom and the exposure texel into
//             the window's B8G8R8A8 format at the output size ("tonemap-window": into a window's
//             own swapchain image, with a display);
//   taa-program, bloom-program, tonemap-program: the same passes with the engine's own fragment
//             programs (lean) in place of the bare reads, when SHADER_DIR holds them; "-barriers":
//             with a barrier into and one out of each step's pass, as the engine's passes have.
// Built and run by pass_floors.py --vulkan; needs lavapipe (and a display for the window's floors).
#define VK_USE_PLATFORM_XLIB_KHR 1
#include <X11/Xlib.h>
#include <math.h>
#include <sys/resource.h>
#include <time.h>

#include "floor_caches.h"
#include "floor_camera.h"
#include "vk_floor_common.h"

enum { kRepeats = 9 };
static int ow = 1280, oh = 720, rw, rh;
static const char* shaderDir;
static VkDescriptorSetLayout setLayout;
static VkPipelineLayout layout;
static VkDescriptorPool descriptors;
static VkSampler linear, nearest, repeat;

static double CpuMs(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

static double WallMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Every earlier write seen by every later read: the barrier between one step of a pass and the
// next (lavapipe orders them all the same).
static void Barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0, NULL,
                         0, NULL);
}

typedef void (*Pass)(VkCommandBuffer);

// One warm-up, then kRepeats submissions, each of the pass kPerBatch times over (a barrier between
// copies, as between a frame's passes) between two timestamps and waited for; prints the medians
// a pass: the timestamps' interval, the process's CPU time, the wall time from submit to idle,
// the interval of the pass submitted alone (one copy, its own submission), and the same after
// the caches were swept (EvictCaches: as the frame meets the pass, its data no longer cached).
enum { kPerBatch = 8 };
static void TimePass(const char* name, Pass pass) {
    double gpu[kRepeats], cpu[kRepeats], wall[kRepeats], alone[kRepeats], cold[kRepeats];
    for (int r = -1; r < kRepeats; ++r) {
        for (int way = 0; way < 3; ++way) {   // alone, batched, alone after the sweep
            const int copies = way == 1 ? kPerBatch : 1;
            VkCommandBuffer cmd = Begin();
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
            for (int i = 0; i < copies; ++i) {
                if (i) Barrier(cmd);
                pass(cmd);
            }
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
            if (way == 2) EvictCaches();
            const double c0 = CpuMs(), w0 = WallMs();
            const double ms = Finish(cmd);
            if (r < 0) continue;
            if (way != 1) {
                (way == 0 ? alone : cold)[r] = ms;
                continue;
            }
            gpu[r] = ms / kPerBatch;
            cpu[r] = (CpuMs() - c0) / kPerBatch;
            wall[r] = (WallMs() - w0) / kPerBatch;
        }
    }
    printf("%s %.3f %.3f %.3f %.3f %.3f\n", name, Median(gpu, kRepeats), Median(cpu, kRepeats), Median(wall, kRepeats),
           Median(alone, kRepeats), Median(cold, kRepeats));
    fflush(stdout);
}

// ---- pipelines and sets

enum { kEngineFloats = 22 };   // the engine's vertex: 88 bytes

typedef struct {
    const char* vert;
    const char* frag;        // NULL: depth only
    int colours;             // colour targets
    const VkFormat* formats;
    VkFormat depth;          // VK_FORMAT_UNDEFINED: none
    int depthWrite;
    int vertexInput;         // 0: none, 1: position only, 3: position, normal, uv, 7: the engine's vertex
    int cullBack;            // a drawState pipeline's is set per draw instead
    int bias;                // the casters' depth bias and clamp
    int drawState;           // cull mode and front face set per draw, as the engine's scene pipelines
} PipeDesc;

static VkPipeline MakePipeline(const PipeDesc* d) {
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, NULL, 0, VK_SHADER_STAGE_VERTEX_BIT,
         Module(shaderDir, d->vert), "main", NULL},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, NULL, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
         d->frag ? Module(shaderDir, d->frag) : VK_NULL_HANDLE, "main", NULL},
    };
    VkVertexInputBindingDescription binding = {0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12}, {2, 0, VK_FORMAT_R32G32_SFLOAT, 24}};
    // The engine's vertex (render_data/Mesh.h): position, normal, uv, tangent, joints, weights, second uv.
    VkVertexInputBindingDescription engineBinding = {0, 4 * kEngineFloats, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription engine[7] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},        {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
        {2, 0, VK_FORMAT_R32G32_SFLOAT, 24},          {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32},
        {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48},    {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64},
        {6, 0, VK_FORMAT_R32G32_SFLOAT, 80}};
    VkPipelineVertexInputStateCreateInfo vin = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    if (d->vertexInput == 7) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &engineBinding;
        vin.vertexAttributeDescriptionCount = 7;
        vin.pVertexAttributeDescriptions = engine;
    } else if (d->vertexInput) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &binding;
        vin.vertexAttributeDescriptionCount = (uint32_t)d->vertexInput;
        vin.pVertexAttributeDescriptions = attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vps.viewportCount = vps.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.cullMode = d->cullBack ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    rs.depthClampEnable = d->bias ? VK_TRUE : VK_FALSE;
    rs.depthBiasEnable = d->bias ? VK_TRUE : VK_FALSE;
    rs.depthBiasConstantFactor = d->bias ? 2.0f : 0.0f;
    rs.depthBiasSlopeFactor = d->bias ? 2.5f : 0.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    ds.depthTestEnable = d->depth != VK_FORMAT_UNDEFINED;
    ds.depthWriteEnable = d->depthWrite ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    VkPipelineColorBlendAttachmentState blend[4];
    memset(blend, 0, sizeof blend);
    for (int i = 0; i < 4; ++i) blend[i].colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = (uint32_t)d->colours;
    cb.pAttachments = blend;
    const VkDynamicState dynamic[4] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE,
                                       VK_DYNAMIC_STATE_FRONT_FACE};
    VkPipelineDynamicStateCreateInfo dyn = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = d->drawState ? 4 : 2;
    dyn.pDynamicStates = dynamic;
    VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = (uint32_t)d->colours;
    ri.pColorAttachmentFormats = d->formats;
    ri.depthAttachmentFormat = d->depth;
    VkGraphicsPipelineCreateInfo gpi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gpi.pNext = &ri;
    gpi.stageCount = d->frag ? 2 : 1;
    gpi.pStages = stages;
    gpi.pVertexInputState = &vin;
    gpi.pInputAssemblyState = &ia;
    gpi.pViewportState = &vps;
    gpi.pRasterizationState = &rs;
    gpi.pMultisampleState = &ms;
    gpi.pDepthStencilState = &ds;
    gpi.pColorBlendState = &cb;
    gpi.pDynamicState = &dyn;
    gpi.layout = layout;
    VkPipeline p;
    CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gpi, NULL, &p));
    return p;
}

// A set of up to four sampled images with their samplers (bindings 0-3; the last repeated into
// the rest) and the lamp buffers (4-6) when given.
static VkDescriptorSet MakeSet(int n, const VkImageView* views, const VkSampler* samplers, const VkBuffer* lamps) {
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = descriptors;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    CHECK(vkAllocateDescriptorSets(dev, &ai, &set));
    VkDescriptorImageInfo images[4];
    VkDescriptorBufferInfo buffers[3];
    VkWriteDescriptorSet writes[7];
    int w = 0;
    for (int i = 0; i < 4; ++i) {
        images[i] = (VkDescriptorImageInfo){samplers[i < n ? i : n - 1], views[i < n ? i : n - 1], VK_IMAGE_LAYOUT_GENERAL};
        writes[w] = (VkWriteDescriptorSet){VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[w].dstSet = set;
        writes[w].dstBinding = (uint32_t)i;
        writes[w].descriptorCount = 1;
        writes[w].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[w++].pImageInfo = &images[i];
    }
    for (int i = 0; lamps && i < 3; ++i) {
        buffers[i] = (VkDescriptorBufferInfo){lamps[i], 0, VK_WHOLE_SIZE};
        writes[w] = (VkWriteDescriptorSet){VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[w].dstSet = set;
        writes[w].dstBinding = (uint32_t)(4 + i);
        writes[w].descriptorCount = 1;
        writes[w].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[w++].pBufferInfo = &buffers[i];
    }
    vkUpdateDescriptorSets(dev, (uint32_t)w, writes, 0, NULL);
    return set;
}

static void Viewport(VkCommandBuffer cmd, int w, int h) {
    const VkViewport vp = {0, 0, (float)w, (float)h, 0, 1};
    const VkRect2D sc = {{0, 0}, {(uint32_t)w, (uint32_t)h}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
}

// A full-screen draw into one colour target whose load is "don't care", as the engine's post
// passes are (each writes its whole target).
static const void* fullPush;
static uint32_t fullPushSize;

static void Full(VkCommandBuffer cmd, VkImageView target, int w, int h, VkPipeline pipeline, VkDescriptorSet set) {
    BeginTargets(cmd, w, h, &target, 1, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_NULL_HANDLE,
                 VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE);
    Viewport(cmd, w, h);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, NULL);
    if (fullPushSize) vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, fullPushSize, fullPush);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
}

// ---- targets and passes

static Image current, normalMotion, specular, reflection, depth, history, resolved, written, window;
static Image lum64, lum8, exposureImage[2], bloomDown[8], bloomUp[8];
static Buffer exposureReadback;
static int bloomLevels;
static VkPipeline writePipe, gbufferPipe, taaPipe, downPipe, upPipe, tonemapPipe, lumPipe, reducePipe, adaptPipe;
// "geometry-lit" reads its base colour as the engine does: through the draw's material record, at
// the record's slot of a bindless array (textures start at slot 11 in the engine's).
enum { kBindless = 16, kFirstTextureSlot = 11 };
static VkPipeline geometryPipe, engineVertexPipe, stagePipe, litPipe, skyPipe, litSkyPipe, shadowPipe;
static VkDescriptorSet taaSet, tonemapSet, lumSet, reduceSet, adaptSet, downSet[8], upSet[8], geometrySet, litSet;

static void WriteFloor(VkCommandBuffer cmd) { Full(cmd, written.view, ow, oh, writePipe, VK_NULL_HANDLE); }

static void TaaFloor(VkCommandBuffer cmd) { Full(cmd, resolved.view, ow, oh, taaPipe, taaSet); }

static void ExposureFloor(VkCommandBuffer cmd) {
    Full(cmd, lum64.view, 64, 64, lumPipe, lumSet);
    Barrier(cmd);
    Full(cmd, lum8.view, 8, 8, reducePipe, reduceSet);
    Barrier(cmd);
    Full(cmd, exposureImage[1].view, 1, 1, adaptPipe, adaptSet);
    Barrier(cmd);
    VkBufferImageCopy region = {0};
    region.imageSubresource = (VkImageSubresourceLayers){VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = (VkExtent3D){1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, exposureImage[1].image, VK_IMAGE_LAYOUT_GENERAL, exposureReadback.buffer, 1, &region);
}

static int LevelW(int i) { return ow / 2 >> i; }
static int LevelH(int i) { return oh / 2 >> i; }

static void BloomFloor(VkCommandBuffer cmd) {
    for (int i = 0; i < bloomLevels; ++i) {
        Full(cmd, bloomDown[i].view, LevelW(i), LevelH(i), downPipe, downSet[i]);
        Barrier(cmd);
    }
    for (int i = bloomLevels - 1; i >= 1; --i) {
        Full(cmd, bloomUp[i - 1].view, LevelW(i - 1), LevelH(i - 1), upPipe, upSet[i - 1]);
        if (i > 1) Barrier(cmd);
    }
}

static VkImageView tonemapView;   // the tonemap's target: the window-format image, or the window's own

static void TonemapFloor(VkCommandBuffer cmd) { Full(cmd, tonemapView, ow, oh, tonemapPipe, tonemapSet); }

// The scene pass's attachments: the four colour targets with the given load, depth cleared.
static void BeginScene(VkCommandBuffer cmd, VkAttachmentLoadOp colourLoad) {
    const VkImageView views[4] = {current.view, normalMotion.view, specular.view, reflection.view};
    BeginTargets(cmd, rw, rh, views, 4, VK_IMAGE_LAYOUT_GENERAL, colourLoad, depth.view, VK_IMAGE_LAYOUT_GENERAL,
                 VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    Viewport(cmd, rw, rh);
}

static void GbufferFloor(VkCommandBuffer cmd) {
    BeginScene(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, gbufferPipe);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
}

enum { kTilesX = 16, kTilesY = 9, kSlices = 24 };
static const float kNear = 0.05f, kFar = 1000.0f, kFov = 70.0f;
static int draws, cascades = 2, shadowSize = 1024;
static float shadowDistance = 60.0f;
static uint32_t *drawFirst, *drawCount, *casterCount;
static int32_t* drawBase;
static int* drawOrder;
static unsigned char* drawDoubleSided;   // its material's: drawn with its back faces
static float *drawCentre, *drawRadius, *drawDistance;
static Buffer vertices, engineVertices, indices;
// The geometry's push block: the view-projection, the size and cluster scale, the UV transform and
// the clip plane (the last two "geometry-stage"'s), and "geometry-lit"'s material index.
static float viewProj[16], pushBlock[32], cascadeMatrix[4][16], cascadeSplits[5];
static unsigned hasSun;
static float levelSun[3] = {0.0f, -1.0f, 0.0f}, levelEye[3];
static uint32_t* cascadeDrawn[4];
static int cascadeCount[4];
static Image shadowMap;
static VkImageView shadowLayers[4];

// The level's draws nearest first by `pipe` from `vertexBuffer` with `set`, then the sky behind
// them by `sky`; each draw's first instance is its index.
static void DrawSceneWith(VkCommandBuffer cmd, VkAttachmentLoadOp colourLoad, VkPipeline pipe, VkBuffer vertexBuffer,
                          VkDescriptorSet set, VkPipeline sky) {
    BeginScene(cmd, colourLoad);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, NULL);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof pushBlock, pushBlock);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer, &zero);
    vkCmdBindIndexBuffer(cmd, indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    int culling = -1;
    for (int i = 0; i < draws; ++i) {
        const int d = drawOrder[i];
        if (!drawCount[d]) continue;
        if (culling != !drawDoubleSided[d]) {   // as the draw's material says
            culling = !drawDoubleSided[d];
            vkCmdSetCullMode(cmd, culling ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
        }
        vkCmdDrawIndexed(cmd, drawCount[d], 1, drawFirst[d], drawBase[d], (uint32_t)d);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
}

static void DrawLevelWith(VkCommandBuffer cmd, VkAttachmentLoadOp colourLoad, VkPipeline pipe, VkBuffer vertexBuffer) {
    DrawSceneWith(cmd, colourLoad, pipe, vertexBuffer, geometrySet, skyPipe);
}

static void DrawLevel(VkCommandBuffer cmd, VkAttachmentLoadOp colourLoad) {
    DrawLevelWith(cmd, colourLoad, geometryPipe, vertices.buffer);
}

static void GeometryFloor(VkCommandBuffer cmd) { DrawLevel(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE); }
static void GeometryClearFloor(VkCommandBuffer cmd) { DrawLevel(cmd, VK_ATTACHMENT_LOAD_OP_CLEAR); }
static void EngineVertexFloor(VkCommandBuffer cmd) {
    DrawLevelWith(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE, engineVertexPipe, engineVertices.buffer);
}
static void StageFloor(VkCommandBuffer cmd) {
    DrawLevelWith(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE, stagePipe, engineVertices.buffer);
}
static void LitFloor(VkCommandBuffer cmd) {
    DrawSceneWith(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE, litPipe, engineVertices.buffer, litSet, litSkyPipe);
}
static void SkyFloor(VkCommandBuffer cmd) {   // the stage floor with the lit floor's sky
    DrawSceneWith(cmd, VK_ATTACHMENT_LOAD_OP_DONT_CARE, stagePipe, engineVertices.buffer, litSet, litSkyPipe);
}

// A texel view of `format` over a new buffer of `size` bytes filled from `data`.
static VkBufferView TexelView(const void* data, VkDeviceSize size, VkFormat format) {
    const Buffer b = MakeBuffer(size, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    memcpy(b.mapped, data, size);
    VkBufferViewCreateInfo vi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    vi.buffer = b.buffer;
    vi.format = format;
    vi.range = VK_WHOLE_SIZE;
    VkBufferView view;
    CHECK(vkCreateBufferView(dev, &vi, NULL, &view));
    return view;
}

// The instances' texel views, made on the first call: each draw's id its own index, and this
// frame's and last frame's matrices of each.
static const VkBufferView* InstanceViews(void) {
    static VkBufferView views[3];
    if (views[0]) return views;
    uint32_t* ids = malloc(sizeof(uint32_t) * (size_t)draws);
    float* models = malloc(sizeof(float) * 16 * (size_t)draws);
    for (int i = 0; i < draws; ++i) {
        ids[i] = (uint32_t)i;
        for (int k = 0; k < 16; ++k) models[16 * i + k] = k % 5 == 0 ? 1.0f : 0.0f;
    }
    views[0] = TexelView(ids, sizeof(uint32_t) * (size_t)draws, VK_FORMAT_R32_UINT);
    views[1] = TexelView(models, sizeof(float) * 16 * (size_t)draws, VK_FORMAT_R32G32B32A32_SFLOAT);
    views[2] = TexelView(models, sizeof(float) * 16 * (size_t)draws, VK_FORMAT_R32G32B32A32_SFLOAT);
    free(ids);
    free(models);
    return views;
}

// "geometry-stage"'s instances in `set` (bindings 7-9); the UV transform and clip plane in the
// push block.
static void StageInstances(VkDescriptorSet set) {
    const VkBufferView* views = InstanceViews();
    VkWriteDescriptorSet writes[3];
    for (int i = 0; i < 3; ++i) {
        writes[i] = (VkWriteDescriptorSet){VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = (uint32_t)(7 + i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        writes[i].pTexelBufferView = &views[i];
    }
    vkUpdateDescriptorSets(dev, 3, writes, 0, NULL);
    const float uvClip[8] = {1, 1, 0, 0, 0, 0, 0, 1};
    memcpy(pushBlock + 20, uvClip, sizeof uvClip);
}

static VkPipeline casterPipe;   // the cascades' pipeline: shadowPipe, or one with a fragment stage
static int casterAsEngine;      // the engine's recording: its barriers, per-draw state and push block

// The whole shadow image between sampling and depth writes, as the engine's cascades begin and end.
static void CascadeLayouts(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = shadowMap.image;
    b.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 4};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
}

static void CascadeFloor(VkCommandBuffer cmd) {
    const VkDeviceSize zero = 0;
    const VkPipeline pipeline = casterPipe ? casterPipe : shadowPipe;
    if (casterAsEngine) CascadeLayouts(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    for (int c = 0; c < cascades; ++c) {
        BeginTargets(cmd, shadowSize, shadowSize, NULL, 0, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                     shadowLayers[c], VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
        Viewport(cmd, shadowSize, shadowSize);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (casterPipe) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &geometrySet, 0, NULL);
        float block[20] = {0};   // the matrix, then the material's record (the first)
        memcpy(block, cascadeMatrix[c], 64);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof block, block);
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &zero);
        vkCmdBindIndexBuffer(cmd, indices.buffer, 0, VK_INDEX_TYPE_UINT32);
        for (int i = 0; i < cascadeCount[c]; ++i) {
            const uint32_t d = cascadeDrawn[c][i];
            if (casterAsEngine) {   // each draw's cull mode, front face and whole push block
                vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
                vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
                float whole[32] = {0};
                memcpy(whole, cascadeMatrix[c], 64);
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, sizeof whole, whole);
            }
            vkCmdDrawIndexed(cmd, casterCount[d], 1, drawFirst[d], drawBase[d], 0);
        }
        vkCmdEndRendering(cmd);
    }
    if (casterAsEngine) CascadeLayouts(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
}


// ---- the engine's own programs in the floors' passes (SHADER_DIR holds them when the runner
// could build them): the same targets, sets and submissions, the real fragment stage. Set
// against the floor they show the cost of the pass's arithmetic on lavapipe; set against the
// engine's zone, what the engine's pass does around its program.
static VkPipeline engineTaaPipe, engineTonemapPipe, engineDownPipe, engineUpPipe;
static int engineBarriers;   // the engine's barriers: one into each target's pass and one out of it

static void EngineFull(VkCommandBuffer cmd, VkImageView target, int w, int h, VkPipeline pipeline, VkDescriptorSet set) {
    if (engineBarriers) Barrier(cmd);
    Full(cmd, target, w, h, pipeline, set);
    if (engineBarriers) Barrier(cmd);
}

static void EngineTaa(VkCommandBuffer cmd) {
    struct { float texel[2], curTexel[2], jitter[2]; int32_t reset, upscale; float blend; } push = {
        {1.0f / ow, 1.0f / oh}, {1.0f / rw, 1.0f / rh}, {0.13f / rw, -0.21f / rh}, 0, 1, 0.1f};
    fullPush = &push;
    fullPushSize = sizeof push;
    EngineFull(cmd, resolved.view, ow, oh, engineTaaPipe, taaSet);
    fullPushSize = 0;
}

static void EngineBloom(VkCommandBuffer cmd) {
    struct { float texel[2]; int32_t first; } down;
    for (int i = 0; i < bloomLevels; ++i) {
        const int sw = i == 0 ? ow : LevelW(i - 1), sh = i == 0 ? oh : LevelH(i - 1);
        down.texel[0] = 1.0f / sw;
        down.texel[1] = 1.0f / sh;
        down.first = i == 0;
        fullPush = &down;
        fullPushSize = sizeof down;
        EngineFull(cmd, bloomDown[i].view, LevelW(i), LevelH(i), engineDownPipe, downSet[i]);
        if (!engineBarriers) Barrier(cmd);
    }
    float texel[2];
    for (int i = bloomLevels - 1; i >= 1; --i) {
        texel[0] = 1.0f / LevelW(i);
        texel[1] = 1.0f / LevelH(i);
        fullPush = texel;
        fullPushSize = sizeof texel;
        EngineFull(cmd, bloomUp[i - 1].view, LevelW(i - 1), LevelH(i - 1), engineUpPipe, upSet[i - 1]);
        if (i > 1 && !engineBarriers) Barrier(cmd);
    }
    fullPushSize = 0;
}

static void EngineTonemap(VkCommandBuffer cmd) {
    // The frame benchmark's settings: no grading table, no auto exposure, filmic, sharpening as
    // the engine sets it behind TAA at this render scale, bloom on, identity colour filter, no
    // glitch.
    float push[32] = {1, 1, 1, 1, 1, 1, 0.25f, 1};
    push[8] = 1.0f / ow;
    push[9] = 1.0f / oh;
    push[10] = 0.06f;                          // bloom
    push[11] = 0.0f;                           // auto exposure
    push[12] = fminf(0.6f, (1.0f - 0.67f) * 0.6f + 0.25f);   // sharpen
    push[13] = push[14] = 0.0f;                // lut, hdr
    push[15] = 1.0f;                           // peak
    push[16] = 1.0f, push[21] = 1.0f, push[26] = 1.0f;   // the filter's columns
    fullPush = push;
    fullPushSize = sizeof push;
    EngineFull(cmd, tonemapView, ow, oh, engineTonemapPipe, tonemapSet);
    fullPushSize = 0;
}

static int HaveModule(const char* name) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s.spv", shaderDir, name);
    FILE* f = fopen(path, "rb");
    if (f) fclose(f);
    return f != NULL;
}

// ---- the frame: the lowest tier's floors in the frame's own order in one submission (the sun's
// cascades, sky + opaque, TAA, the exposure when the level meters it, bloom, the tonemap), each
// reading what the one before wrote, a barrier between them and a timestamp after each, as the
// engine's profiler takes them; the caches swept before the submission, as the CPU's own frame
// work and the previous frame's passes leave them. Each step's interval is its zone's floor.
typedef struct {
    const char* name;
    Pass pass;
} Step;

enum { kMaxSteps = 8 };
static VkQueryPool frameQueries;
static int frameExposure = 1;

static void TimeFrame(const char* prefix, const Step* steps, int n) {
    double ms[kMaxSteps][kRepeats], total[kRepeats];
    for (int r = -1; r < kRepeats; ++r) {
        VkCommandBuffer cmd = Begin();
        vkCmdResetQueryPool(cmd, frameQueries, 0, (uint32_t)n + 1);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, frameQueries, 0);
        for (int i = 0; i < n; ++i) {
            if (i) Barrier(cmd);
            steps[i].pass(cmd);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, frameQueries, (uint32_t)i + 1);
        }
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
        EvictCaches();
        const double whole = Finish(cmd);
        uint64_t t[kMaxSteps + 1];
        CHECK(vkGetQueryPoolResults(dev, frameQueries, 0, (uint32_t)n + 1, sizeof t, t, sizeof t[0],
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
        if (r < 0) continue;
        total[r] = whole;
        for (int i = 0; i < n; ++i) ms[i][r] = (double)(t[i + 1] - t[i]) * tickNs / 1e6;
    }
    for (int i = 0; i < n; ++i) printf("%s%s %.3f\n", prefix, steps[i].name, Median(ms[i], kRepeats));
    printf("%stotal %.3f\n", prefix, Median(total, kRepeats));
    fflush(stdout);
}

// The frame's steps with the bare floors (`programs` 0) or with the engine's own TAA, bloom and
// tonemap programs and their barriers (1); the geometry clears its colour targets as the engine's
// scene pass does.
static void TimeFrames(int geometry, int programs) {
    Step steps[kMaxSteps];
    int n = 0;
    if (geometry && hasSun) steps[n++] = (Step){"cascades", CascadeFloor};
    if (geometry) steps[n++] = (Step){"geometry", GeometryClearFloor};
    steps[n++] = (Step){"taa", programs ? EngineTaa : TaaFloor};
    if (frameExposure) steps[n++] = (Step){"exposure", ExposureFloor};
    steps[n++] = (Step){"bloom", programs ? EngineBloom : BloomFloor};
    steps[n++] = (Step){"tonemap", programs ? EngineTonemap : TonemapFloor};
    engineBarriers = programs;
    TimeFrame(programs ? "frame-program-" : "frame-", steps, n);
    engineBarriers = 0;
}

// ---- the window's own images: the engine's tonemap writes the swapchain's image, not an
// ordinary one. With a display, "tonemap-window" and "tonemap-program-window" are the tonemap's
// floor and the engine's program into an X window's swapchain image (B8G8R8A8, the engine's
// present mode choice), each image acquired, drawn from the undefined layout and presented as the
// frame does: "ms cold_ms", the pass's interval, and the same after the caches' sweep.
static Display* xDisplay;
static VkSurfaceKHR surface;
static VkSwapchainKHR swapchain;
static uint32_t swapCount;
static VkImage swapImages[8];
static VkImageView swapViews[8];
static VkSemaphore acquired;

static int HaveInstanceExtension(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(NULL, &n, NULL);
    VkExtensionProperties* e = malloc(sizeof *e * (n ? n : 1));
    vkEnumerateInstanceExtensionProperties(NULL, &n, e);
    int found = 0;
    for (uint32_t i = 0; i < n; ++i) found |= strcmp(e[i].extensionName, name) == 0;
    free(e);
    return found;
}

// The window and its swapchain; 0 (and the window floors left out) without a display.
static int MakeSwapchain(void) {
    Window w = XCreateSimpleWindow(xDisplay, DefaultRootWindow(xDisplay), 0, 0, (unsigned)ow, (unsigned)oh, 0, 0, 0);
    XMapWindow(xDisplay, w);
    XSync(xDisplay, False);
    VkXlibSurfaceCreateInfoKHR si = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    si.dpy = xDisplay;
    si.window = w;
    if (vkCreateXlibSurfaceKHR(instance, &si, NULL, &surface) != VK_SUCCESS) return 0;
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(gpu, 0, surface, &supported);
    if (!supported) return 0;
    VkSurfaceCapabilitiesKHR caps;
    VkPresentModeKHR mode;
    swapchain = WindowSwapchain(surface, (uint32_t)ow, (uint32_t)oh, 0, &caps, &mode);  // as the engine without vsync
    if (!swapchain) return 0;
    swapCount = 8;
    CHECK(vkGetSwapchainImagesKHR(dev, swapchain, &swapCount, swapImages));
    for (uint32_t i = 0; i < swapCount; ++i) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = swapImages[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_B8G8R8A8_UNORM;
        vi.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        CHECK(vkCreateImageView(dev, &vi, NULL, &swapViews[i]));
    }
    VkSemaphoreCreateInfo sem = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    CHECK(vkCreateSemaphore(dev, &sem, NULL, &acquired));
    fprintf(stderr, "window: %u swapchain images, present mode %d\n", swapCount, (int)mode);
    return 1;
}

static void TimeWindowPass(const char* name, Pass pass) {
    double warm[kRepeats], cold[kRepeats];
    for (int r = -2; r < 2 * kRepeats; ++r) {
        uint32_t index = 0;
        CHECK(vkAcquireNextImageKHR(dev, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index));
        VkCommandBuffer cmd = Begin();
        SwapLayout(cmd, swapImages[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, queries, 0);
        tonemapView = swapViews[index];
        pass(cmd);
        tonemapView = window.view;
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, queries, 1);
        SwapLayout(cmd, swapImages[index], VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        CHECK(vkEndCommandBuffer(cmd));
        const int sweep = r >= 0 && r % 2;
        if (sweep) EvictCaches();
        const double ms = SubmitTimed(cmd, acquired, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.swapchainCount = 1;
        pi.pSwapchains = &swapchain;
        pi.pImageIndices = &index;
        CHECK(vkQueuePresentKHR(queue, &pi));
        CHECK(vkQueueWaitIdle(queue));
        if (r >= 0) (sweep ? cold : warm)[r / 2] = ms;
    }
    printf("%s %.3f %.3f\n", name, Median(warm, kRepeats), Median(cold, kRepeats));
    fflush(stdout);
}

// ---- the level

static void Mul(float* out, const float* a, const float* b) {  // column-major 4 x 4
    float r[16];
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k)
            r[c * 4 + k] = a[k] * b[c * 4] + a[4 + k] * b[c * 4 + 1] + a[8 + k] * b[c * 4 + 2] + a[12 + k] * b[c * 4 + 3];
    memcpy(out, r, sizeof r);
}

// Whether a sphere lies wholly outside one of a clip matrix's planes (Vulkan's depth 0..1 unless
// `clamped`, whose near and far planes don't cut).
static int Outside(const float* m, const float* c, float radius, int clamped) {
    for (int plane = 0; plane < 6; ++plane) {
        const int row = plane / 2;
        if (clamped && row == 2) continue;
        float e[4];
        for (int k = 0; k < 4; ++k)
            e[k] = row == 2 && plane % 2 == 0 ? m[k * 4 + 2] : m[k * 4 + 3] + (plane % 2 ? -1.0f : 1.0f) * m[k * 4 + row];
        const float len = sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        if ((e[0] * c[0] + e[1] * c[1] + e[2] * c[2] + e[3]) / len < -radius) return 1;
    }
    return 0;
}

static int CompareDistance(const void* a, const void* b) {
    const float x = drawDistance[*(const int*)a], y = drawDistance[*(const int*)b];
    return x < y ? -1 : x > y;
}

static void Normalize(float* v) {
    const float l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) v[i] /= l;
}

static void Cross(const float* a, const float* b, float* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The engine's cascade fit: splits blended 0.8 towards logarithmic between the camera's near
// plane and the shadow distance, each slice's bounding sphere seen along the sun from a radius
// back, an orthographic box of the sphere's size (Vulkan's depth 0..1).
static void FitCascades(const float* eye, const float* fw, const float* rt, const float* up, const float* sun) {
    const float n = kNear, f = fminf(kFar, shadowDistance), aspect = (float)ow / (float)oh;
    const float t = tanf(kFov * 3.14159265f / 360.0f);
    float* splits = cascadeSplits;
    splits[0] = n;
    for (int i = 1; i < 5; ++i) splits[i] = f;
    for (int i = 1; i <= cascades; ++i) {
        const float s = (float)i / (float)cascades, lg = n * powf(f / n, s), li = n + s * (f - n);
        splits[i] = li + (lg - li) * 0.8f;
    }
    float L[3] = {sun[0], sun[1], sun[2]};
    Normalize(L);
    for (int c = 0; c < cascades; ++c) {
        float centre[3];
        const float radius = SliceSphere(eye, fw, rt, up, splits[c], splits[c + 1], t, aspect, centre);
        // lookAt(centre - L * radius, centre, up): the view's axes, then the box.
        const int steep = fabsf(L[1]) > 0.99f;
        const float worldUp[3] = {0.0f, steep ? 0.0f : 1.0f, steep ? 1.0f : 0.0f};
        float s[3], u[3], from[3];
        Cross(L, worldUp, s);
        Normalize(s);
        Cross(s, L, u);
        for (int r = 0; r < 3; ++r) from[r] = centre[r] - L[r] * radius;
        float view[16] = {s[0], u[0], -L[0], 0, s[1], u[1], -L[1], 0, s[2], u[2], -L[2], 0, 0, 0, 0, 1};
        view[12] = -(s[0] * from[0] + s[1] * from[1] + s[2] * from[2]);
        view[13] = -(u[0] * from[0] + u[1] * from[1] + u[2] * from[2]);
        view[14] = L[0] * from[0] + L[1] * from[1] + L[2] * from[2];
        float ortho[16] = {0};
        ortho[0] = 1.0f / radius;
        ortho[5] = -1.0f / radius;   // Vulkan's y down
        ortho[10] = -1.0f / (2.0f * radius);
        ortho[15] = 1.0f;
        Mul(cascadeMatrix[c], ortho, view);
        cascadeDrawn[c] = malloc(sizeof(uint32_t) * (size_t)draws);
        long triangles = 0;
        for (int i = 0; i < draws; ++i)
            if (!Outside(cascadeMatrix[c], &drawCentre[3 * i], drawRadius[i], 1)) {
                cascadeDrawn[c][cascadeCount[c]++] = (uint32_t)i;
                triangles += casterCount[i] / 3;
            }
        fprintf(stderr, "cascade %d: to %.1f m, radius %.2f m, %d casters, %ld triangles\n", c, splits[c + 1], radius,
                cascadeCount[c], triangles);
    }
}

// The same vertices in the engine's 88-byte vertex, with the values an unskinned,
// unlightmapped mesh of the engine carries.
static void EngineVertices(size_t count) {
    engineVertices = MakeBuffer(sizeof(float) * kEngineFloats * (count + 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    const float rest[14] = {1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, -1};   // tangent .. second uv
    for (size_t j = 0; j < count; ++j) {
        float* e = (float*)engineVertices.mapped + kEngineFloats * j;
        memcpy(e, (const float*)vertices.mapped + 8 * j, sizeof(float) * 8);
        memcpy(e + 8, rest, sizeof rest);
    }
}

// The level's draws into one vertex and one index buffer, the camera's matrices, the lamps'
// clusters and buffers, the sun's direction (after the draws; straight down without one).
static int LoadGeometry(const char* path, const float* camera, VkBuffer* lampBuffers) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    unsigned header[2];
    if (fread(header, 4, 2, f) != 2) return 0;
    draws = (int)header[0];
    const int lamps = (int)header[1];
    float* lamp = malloc(sizeof(float) * 4 * (size_t)(lamps + 1));
    if (fread(lamp, 16, (size_t)lamps, f) != (size_t)lamps) return 0;

    float fw[3], rt[3], up[3], view[16];
    CameraAxes(camera, fw, rt, up);
    const float* eye = camera;
    CameraView(eye, fw, rt, up, view);
    const float aspect = (float)ow / (float)oh, t = tanf(kFov * 3.14159265f / 360.0f);
    // Vulkan's clip space: y down, depth 0..1.
    float proj[16] = {0};
    proj[0] = 1.0f / (aspect * t);
    proj[5] = -1.0f / t;
    proj[10] = -kFar / (kFar - kNear);
    proj[11] = -1.0f;
    proj[14] = -kFar * kNear / (kFar - kNear);
    Mul(viewProj, proj, view);
    memcpy(pushBlock, viewProj, 64);
    pushBlock[16] = (float)rw;
    pushBlock[17] = (float)rh;
    pushBlock[18] = kNear;
    pushBlock[19] = kSlices / logf(kFar / kNear);

    // Clusters: each lamp's view-space sphere against each cluster's view-space box. The tiles
    // count from the top row, as gl_FragCoord does here.
    unsigned* ranges = calloc(2 * kTilesX * kTilesY * kSlices, sizeof(unsigned));
    unsigned* list = malloc(sizeof(unsigned) * kTilesX * kTilesY * kSlices * (size_t)(lamps + 1));
    unsigned used = 0;
    for (int k = 0; k < kSlices; ++k) {
        const float zn = kNear * powf(kFar / kNear, (float)k / kSlices), zf = kNear * powf(kFar / kNear, (float)(k + 1) / kSlices);
        for (int y = 0; y < kTilesY; ++y)
            for (int x = 0; x < kTilesX; ++x) {
                const float x0 = (2.0f * x / kTilesX - 1.0f) * aspect * t, x1 = (2.0f * (x + 1) / kTilesX - 1.0f) * aspect * t;
                const float y1 = -(2.0f * y / kTilesY - 1.0f) * t, y0 = -(2.0f * (y + 1) / kTilesY - 1.0f) * t;
                const float lo[3] = {fminf(x0 * zn, x0 * zf), fminf(y0 * zn, y0 * zf), zn};
                const float hi[3] = {fmaxf(x1 * zn, x1 * zf), fmaxf(y1 * zn, y1 * zf), zf};
                const int cluster = (k * kTilesY + y) * kTilesX + x;
                ranges[2 * cluster] = used;
                for (int l = 0; l < lamps; ++l) {
                    const float* p = &lamp[4 * l];
                    float v[3];
                    for (int r = 0; r < 3; ++r) v[r] = view[r] * p[0] + view[4 + r] * p[1] + view[8 + r] * p[2] + view[12 + r];
                    v[2] = -v[2];
                    float d2 = 0.0f;
                    for (int r = 0; r < 3; ++r) {
                        const float c = fmaxf(lo[r], fminf(v[r], hi[r])) - v[r];
                        d2 += c * c;
                    }
                    if (d2 <= p[3] * p[3]) list[used++] = (unsigned)l;
                }
                ranges[2 * cluster + 1] = used - ranges[2 * cluster];
            }
    }
    Buffer records = MakeBuffer(sizeof(float) * 20 * (size_t)(lamps + 1), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    memset(records.mapped, 0, sizeof(float) * 20 * (size_t)(lamps + 1));
    for (int l = 0; l < lamps; ++l) {
        float* r = (float*)records.mapped + 20 * l;
        memcpy(r, &lamp[4 * l], 16);
        r[4] = r[5] = r[6] = 1.0f;
    }
    Buffer rangeBuffer = MakeBuffer(sizeof(unsigned) * 2 * kTilesX * kTilesY * kSlices, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    memcpy(rangeBuffer.mapped, ranges, sizeof(unsigned) * 2 * kTilesX * kTilesY * kSlices);
    Buffer indexBuffer = MakeBuffer(sizeof(unsigned) * (used + 1), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    memcpy(indexBuffer.mapped, list, sizeof(unsigned) * used);
    lampBuffers[0] = records.buffer;
    lampBuffers[1] = rangeBuffer.buffer;
    lampBuffers[2] = indexBuffer.buffer;

    // The draws: read once to size the buffers, then again into them.
    const long start = ftell(f);
    size_t vertexTotal = 0, indexTotal = 0;
    for (int i = 0; i < draws; ++i) {
        unsigned n[3];   // vertices, indices, double-sided
        if (fread(n, 4, 3, f) != 3) return 0;
        vertexTotal += n[0];
        indexTotal += n[1];
        fseek(f, 32L * n[0] + 4L * n[1], SEEK_CUR);
    }
    float* sun = levelSun;
    if (fread(&hasSun, 4, 1, f) == 1 && hasSun && fread(sun, 4, 3, f) != 3) return 0;
    fseek(f, start, SEEK_SET);
    vertices = MakeBuffer(32 * (vertexTotal + 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    indices = MakeBuffer(4 * (indexTotal + 1), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    drawFirst = malloc(sizeof(uint32_t) * (size_t)draws);
    drawCount = malloc(sizeof(uint32_t) * (size_t)draws);
    drawBase = malloc(sizeof(int32_t) * (size_t)draws);
    drawOrder = malloc(sizeof(int) * (size_t)draws);
    drawDoubleSided = malloc((size_t)draws);
    drawCentre = malloc(sizeof(float) * 3 * (size_t)draws);
    drawRadius = malloc(sizeof(float) * (size_t)draws);
    drawDistance = malloc(sizeof(float) * (size_t)draws);
    size_t vAt = 0, iAt = 0;
    int drawn = 0;
    long triangles = 0;
    uint32_t* allCount = malloc(sizeof(uint32_t) * (size_t)draws);
    for (int i = 0; i < draws; ++i) {
        unsigned n[3];
        if (fread(n, 4, 3, f) != 3) return 0;
        drawDoubleSided[i] = n[2] != 0;
        float* v = (float*)vertices.mapped + 8 * vAt;
        if (fread(v, 32, n[0], f) != n[0] || fread((uint32_t*)indices.mapped + iAt, 4, n[1], f) != n[1]) return 0;
        float* c = &drawCentre[3 * i];
        float radius = 0.0f;
        c[0] = c[1] = c[2] = 0.0f;
        for (unsigned j = 0; j < n[0]; ++j)
            for (int r = 0; r < 3; ++r) c[r] += v[8 * j + r] / (float)n[0];
        for (unsigned j = 0; j < n[0]; ++j) {
            float d2 = 0.0f;
            for (int r = 0; r < 3; ++r) d2 += (v[8 * j + r] - c[r]) * (v[8 * j + r] - c[r]);
            radius = fmaxf(radius, sqrtf(d2));
        }
        drawRadius[i] = radius;
        const int outside = Outside(viewProj, c, radius, 0);
        drawDistance[i] = (c[0] - eye[0]) * (c[0] - eye[0]) + (c[1] - eye[1]) * (c[1] - eye[1]) + (c[2] - eye[2]) * (c[2] - eye[2]);
        drawOrder[i] = i;
        drawFirst[i] = (uint32_t)iAt;
        drawBase[i] = (int32_t)vAt;
        allCount[i] = n[1];
        drawCount[i] = outside ? 0 : n[1];
        drawn += !outside;
        triangles += outside ? 0 : n[1] / 3;
        vAt += n[0];
        iAt += n[1];
    }
    qsort(drawOrder, (size_t)draws, sizeof(int), CompareDistance);
    fclose(f);
    EngineVertices(vertexTotal);
    fprintf(stderr, "geometry: %d of %d draws in view, %ld triangles, %d lamps, sun %s(%.2f %.2f %.2f)\n", drawn, draws,
            triangles, lamps, hasSun ? "" : "absent ", sun[0], sun[1], sun[2]);
    // The casters are every draw in a cascade's box, in view or not.
    casterCount = allCount;
    FitCascades(eye, fw, rt, up, sun);
    return 1;
}

// ---- set-up

static Image ColourImage(VkFormat format, int w, int h) {
    return MakeImage(format,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, w, h);
}

static void ToGeneral(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, uint32_t mips, uint32_t layers) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = (VkImageSubresourceRange){aspect, 0, mips, 0, layers};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
}

static VkSampler Sampler(VkFilter filter, VkSamplerAddressMode address, float maxLod) {
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = filter == VK_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = address;
    si.maxLod = maxLod;
    VkSampler s;
    CHECK(vkCreateSampler(dev, &si, NULL, &s));
    return s;
}

// The base colour: 512 x 512 RGBA8 with its mipmaps (box-filtered here), read trilinearly.
static Image BaseTexture(VkCommandBuffer cmd, Buffer* staging) {
    enum { kSize = 512, kMips = 10 };
    Image m = MakeImageLevels(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT, kSize, kSize, kMips, 1);
    *staging = MakeBuffer(kSize * kSize * 4 * 2, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    unsigned char* at = staging->mapped;
    for (int i = 0; i < kSize * kSize * 4; ++i) at[i] = (unsigned char)(i * 37 + (i >> 11) * 11);
    VkBufferImageCopy regions[kMips];
    size_t offset = 0;
    for (int l = 0, size = kSize; l < kMips; ++l, size /= 2) {
        if (l > 0)
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    for (int c = 0; c < 4; ++c) {
                        const unsigned char* p = at + offset - (size_t)(2 * size) * (2 * size) * 4;
                        const int w = 2 * size;
                        at[offset + ((size_t)y * size + x) * 4 + c] =
                            (unsigned char)((p[((2 * y) * w + 2 * x) * 4 + c] + p[((2 * y) * w + 2 * x + 1) * 4 + c] +
                                             p[((2 * y + 1) * w + 2 * x) * 4 + c] + p[((2 * y + 1) * w + 2 * x + 1) * 4 + c]) / 4);
                    }
        memset(&regions[l], 0, sizeof regions[l]);
        regions[l].bufferOffset = offset;
        regions[l].imageSubresource = (VkImageSubresourceLayers){VK_IMAGE_ASPECT_COLOR_BIT, (uint32_t)l, 0, 1};
        regions[l].imageExtent = (VkExtent3D){(uint32_t)size, (uint32_t)size, 1};
        offset += (size_t)size * size * 4;
    }
    ToGeneral(cmd, m.image, VK_IMAGE_ASPECT_COLOR_BIT, kMips, 1);
    vkCmdCopyBufferToImage(cmd, staging->buffer, m.image, VK_IMAGE_LAYOUT_GENERAL, kMips, regions);
    return m;
}

// The sky's picture: half floats of one colour with their mips.
static Image SkyPicture(void) {
    const Image env = MakeImageLevels(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                      VK_IMAGE_ASPECT_COLOR_BIT, kLitSkyWidth, kLitSkyHeight, kLitSkyMips, 1);
    VkCommandBuffer cmd = Begin();
    ToGeneral(cmd, env.image, VK_IMAGE_ASPECT_COLOR_BIT, kLitSkyMips, 1);
    VkClearColorValue sky;
    memcpy(sky.float32, kLitSkyColour, sizeof kLitSkyColour);
    const VkImageSubresourceRange mips = {VK_IMAGE_ASPECT_COLOR_BIT, 0, kLitSkyMips, 0, 1};
    vkCmdClearColorImage(cmd, env.image, VK_IMAGE_LAYOUT_GENERAL, &sky, 1, &mips);
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
    Finish(cmd);
    return env;
}

static VkSampler ComparingSampler(void) {
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.compareEnable = VK_TRUE;
    si.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    VkSampler compare;
    CHECK(vkCreateSampler(dev, &si, NULL, &compare));
    return compare;
}

// The lit steps' block (lit_steps.glsl's `Lit`): the cascades as fitted, the sky's inverse view,
// the camera, the level's sun (white), each cascade's far end, a rough dielectric surface and
// nine small SH terms.
static Buffer LitBlock(void) {
    enum { kBlockFloats = 136 };
    const Buffer block = MakeBuffer(4 * kBlockFloats, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    float* b = block.mapped;
    memset(b, 0, 4 * kBlockFloats);
    memcpy(b, cascadeMatrix, sizeof cascadeMatrix);
    Invert(viewProj, b + 64);
    const float l = sqrtf(levelSun[0] * levelSun[0] + levelSun[1] * levelSun[1] + levelSun[2] * levelSun[2]);
    for (int i = 0; i < 3; ++i) {
        b[80 + i] = levelEye[i];
        b[84 + i] = -levelSun[i] / l;
        b[88 + i] = kLitSunStrength;
    }
    b[83] = cascadeSplits[cascades];
    for (int c = 0; c < 4; ++c) b[92 + c] = cascadeSplits[c + 1 < 5 ? c + 1 : 4];
    b[96] = kLitRoughness;
    b[97] = kLitMetallic;
    b[98] = (float)(kLitSkyMips - 1);   // the sky picture's last mip
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 3; ++k) b[100 + 4 * i + k] = i == 0 ? kLitShFirst : kLitShRest;
    return block;
}

// The material's record: its base colour factor, then its texture slots (the base colour the
// first texture's slot, the other maps none), as the engine's draws read it by the draw's
// material index.
static Buffer MaterialRecord(void) {
    const Buffer material = MakeBuffer(48, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const float factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const int32_t slots[4] = {kFirstTextureSlot, -1, -1, -1};
    memset(material.mapped, 0, 48);
    memcpy(material.mapped, factor, 16);
    memcpy((char*)material.mapped + 16, slots, 16);
    return material;
}

// "geometry-lit"'s inputs in its own set beside geometry-stage's (the base colour, the lamps, the
// instances): the shadow image's cascades by a comparing sampler (binding 1), the sky's picture
// (binding 2), the lit steps' block (10), the bindless array with the base colour in every slot
// (11) and the material's record (12).
static void LitInputs(VkImageView base, const VkBuffer* lampBuffers) {
    const Image env = SkyPicture();
    litSet = MakeSet(3, (VkImageView[]){base, shadowMap.view, env.view}, (VkSampler[]){repeat, ComparingSampler(), repeat},
                     lampBuffers);
    StageInstances(litSet);
    const Buffer block = LitBlock(), material = MaterialRecord();
    VkDescriptorImageInfo textures[kBindless];
    for (int i = 0; i < kBindless; ++i) textures[i] = (VkDescriptorImageInfo){repeat, base, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorBufferInfo info[2] = {{block.buffer, 0, VK_WHOLE_SIZE}, {material.buffer, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet w[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = (VkWriteDescriptorSet){VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = litSet;
        w[i].descriptorCount = 1;
    }
    w[0].dstBinding = 10;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[0].pBufferInfo = &info[0];
    w[1].dstBinding = 12;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[1].pBufferInfo = &info[1];
    w[2].dstBinding = 11;
    w[2].descriptorCount = kBindless;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[2].pImageInfo = textures;
    vkUpdateDescriptorSets(dev, 3, w, 0, NULL);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vk_pass_floors SHADER_DIR [w h scale [geometry.bin x y z yaw pitch [cascades size distance bloom]]]\n");
        return 2;
    }
    shaderDir = argv[1];
    float scale = 0.67f;
    if (argc >= 5) {
        ow = atoi(argv[2]);
        oh = atoi(argv[3]);
        scale = (float)atof(argv[4]);
    }
    rw = (int)(ow * scale + 0.5f);
    rh = (int)(oh * scale + 0.5f);
    bloomLevels = 4;
    if (argc >= 15) {
        cascades = atoi(argv[11]);
        shadowSize = atoi(argv[12]);
        shadowDistance = (float)atof(argv[13]);
        bloomLevels = atoi(argv[14]);
    }
    if (argc >= 16) frameExposure = atoi(argv[15]) != 0;
    cascades = cascades < 1 ? 1 : cascades > 4 ? 4 : cascades;

    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;   // "geometry-lit"'s bindless read
    VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.pNext = &f12;
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceFeatures2 features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &f13;
    features.features.depthClamp = VK_TRUE;
    // A display lets the tonemap's floors write a window's own images as well.
    static const char* const surfaceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    static const char* const swapchainExtension[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    xDisplay = getenv("DISPLAY") && HaveInstanceExtension(VK_KHR_XLIB_SURFACE_EXTENSION_NAME) ? XOpenDisplay(NULL) : NULL;
    if (xDisplay) {
        instanceExtensions = surfaceExtensions;
        instanceExtensionCount = 2;
        deviceExtensions = swapchainExtension;
        deviceExtensionCount = 1;
    }
    if (!StartVulkan(&features)) return 1;
    VkQueryPoolCreateInfo fqi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    fqi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    fqi.queryCount = kMaxSteps + 1;
    CHECK(vkCreateQueryPool(dev, &fqi, NULL, &frameQueries));

    // Sampled images 0-3, storage buffers 4-6, texel views 7-9, a uniform block 10, an array of
    // sampled images 11 (the bindless textures) and the materials' records 12.
    VkDescriptorSetLayoutBinding bindings[13];
    for (int i = 0; i < 13; ++i)
        bindings[i] = (VkDescriptorSetLayoutBinding){(uint32_t)i,
                                                     i < 4 || i == 11 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                     : i < 7 || i == 12 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                     : i < 10 ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                                              : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                                     i == 11 ? kBindless : 1, VK_SHADER_STAGE_ALL, NULL};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 13;
    li.pBindings = bindings;
    CHECK(vkCreateDescriptorSetLayout(dev, &li, NULL, &setLayout));
    VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 128};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &setLayout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    CHECK(vkCreatePipelineLayout(dev, &pli, NULL, &layout));
    VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32 * (4 + kBindless)},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32 * 4},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 6},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 32;
    dpi.poolSizeCount = 4;
    dpi.pPoolSizes = sizes;
    CHECK(vkCreateDescriptorPool(dev, &dpi, NULL, &descriptors));
    linear = Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f);
    nearest = Sampler(VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f);
    repeat = Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 16.0f);

    // The lowest tier's targets: the scene's four at the render size, the history pair at the
    // output size, the exposure's, the bloom chain from half the output size, the window's.
    const VkFormat rgba16 = VK_FORMAT_R16G16B16A16_SFLOAT;
    current = ColourImage(rgba16, rw, rh);
    normalMotion = ColourImage(rgba16, rw, rh);
    specular = ColourImage(rgba16, rw, rh);
    reflection = ColourImage(VK_FORMAT_R8G8B8A8_UNORM, rw, rh);
    depth = MakeImage(VK_FORMAT_D32_SFLOAT,
                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                      VK_IMAGE_ASPECT_DEPTH_BIT, rw, rh);
    history = ColourImage(rgba16, ow, oh);
    resolved = ColourImage(rgba16, ow, oh);
    written = ColourImage(rgba16, ow, oh);
    window = ColourImage(VK_FORMAT_B8G8R8A8_UNORM, ow, oh);
    tonemapView = window.view;
    lum64 = ColourImage(VK_FORMAT_R32_SFLOAT, 64, 64);
    lum8 = ColourImage(VK_FORMAT_R32_SFLOAT, 8, 8);
    for (int i = 0; i < 2; ++i) exposureImage[i] = ColourImage(VK_FORMAT_R32G32_SFLOAT, 1, 1);
    exposureReadback = MakeBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    int levels = 0;
    while (levels < bloomLevels && levels < 8 && LevelW(levels) > 7 && LevelH(levels) > 7) {
        bloomDown[levels] = ColourImage(rgba16, LevelW(levels), LevelH(levels));
        bloomUp[levels] = ColourImage(rgba16, LevelW(levels), LevelH(levels));
        ++levels;
    }
    bloomLevels = levels;
    shadowMap = MakeImageLevels(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                VK_IMAGE_ASPECT_DEPTH_BIT, shadowSize, shadowSize, 1, 4);
    for (uint32_t layer = 0; layer < 4; ++layer) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = shadowMap.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_D32_SFLOAT;
        vi.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layer, 1};
        CHECK(vkCreateImageView(dev, &vi, NULL, &shadowLayers[layer]));
    }
    Buffer staging;
    Image base;
    {
        VkCommandBuffer cmd = Begin();
        const Image* colours[] = {&current, &normalMotion, &specular, &reflection, &history, &resolved, &written, &window,
                                  &lum64, &lum8, &exposureImage[0], &exposureImage[1]};
        for (size_t i = 0; i < sizeof colours / sizeof colours[0]; ++i)
            ToGeneral(cmd, colours[i]->image, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1);
        for (int i = 0; i < bloomLevels; ++i) {
            ToGeneral(cmd, bloomDown[i].image, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1);
            ToGeneral(cmd, bloomUp[i].image, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1);
        }
        ToGeneral(cmd, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 1);
        ToGeneral(cmd, shadowMap.image, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 4);
        base = BaseTexture(cmd, &staging);
        // The inputs hold something finite: the history and the picture mid-grey, depth far.
        const VkClearColorValue grey = {{0.5f, 0.5f, 0.5f, 1.0f}};
        const VkImageSubresourceRange colour = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        const Image* cleared[] = {&current, &normalMotion, &history, &resolved, &exposureImage[0]};
        for (size_t i = 0; i < sizeof cleared / sizeof cleared[0]; ++i)
            vkCmdClearColorImage(cmd, cleared[i]->image, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &colour);
        const VkClearDepthStencilValue far = {1.0f, 0};
        const VkImageSubresourceRange depthRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(cmd, depth.image, VK_IMAGE_LAYOUT_GENERAL, &far, 1, &depthRange);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
        Finish(cmd);
    }

    const VkFormat scene[4] = {rgba16, rgba16, rgba16, VK_FORMAT_R8G8B8A8_UNORM};
    const VkFormat r32 = VK_FORMAT_R32_SFLOAT, rg32 = VK_FORMAT_R32G32_SFLOAT, bgra = VK_FORMAT_B8G8R8A8_UNORM;
    const VkFormat none = VK_FORMAT_UNDEFINED, d32 = VK_FORMAT_D32_SFLOAT;
    const PipeDesc descs[] = {
        {"pass_full.vert", "pass_write.frag", 1, &rgba16, none, 0, 0, 0, 0},
        {"pass_full_far.vert", "pass_scene.frag", 4, scene, d32, 0, 0, 0, 0},
        {"pass_full.vert", "pass_taa.frag", 1, &rgba16, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_down.frag", 1, &rgba16, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_up.frag", 1, &rgba16, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_tonemap.frag", 1, &bgra, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_luminance.frag", 1, &r32, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_reduce.frag", 1, &r32, none, 0, 0, 0, 0},
        {"pass_full.vert", "pass_reduce_adapt.frag", 1, &rg32, none, 0, 0, 0, 0},
        {"pass_geometry.vert", "pass_geometry.frag", 4, scene, d32, 1, 3, 1, 0, 1},
        {"pass_shadow.vert", NULL, 0, NULL, d32, 1, 1, 0, 1},
    };
    VkPipeline* made[] = {&writePipe, &gbufferPipe, &taaPipe, &downPipe, &upPipe, &tonemapPipe,
                          &lumPipe, &reducePipe, &adaptPipe, &geometryPipe, &shadowPipe};
    for (size_t i = 0; i < sizeof descs / sizeof descs[0]; ++i) *made[i] = MakePipeline(&descs[i]);
    skyPipe = gbufferPipe;   // the sky: the same covering triangle on the far plane

    // The engine's samplers: bilinear for colour, nearest for depth and the exposure's steps.
    const VkSampler taaSamplers[4] = {linear, linear, linear, nearest};
    taaSet = MakeSet(4, (VkImageView[]){current.view, history.view, normalMotion.view, depth.view}, taaSamplers, NULL);
    lumSet = MakeSet(1, &resolved.view, &linear, NULL);
    reduceSet = MakeSet(1, &lum64.view, &nearest, NULL);
    adaptSet = MakeSet(2, (VkImageView[]){lum8.view, exposureImage[0].view}, (VkSampler[]){nearest, nearest}, NULL);
    for (int i = 0; i < bloomLevels; ++i)
        downSet[i] = MakeSet(1, i == 0 ? &resolved.view : &bloomDown[i - 1].view, &linear, NULL);
    for (int i = bloomLevels - 1; i >= 1; --i) {
        const VkImageView below = i == bloomLevels - 1 ? bloomDown[bloomLevels - 1].view : bloomUp[i].view;
        upSet[i - 1] = MakeSet(2, (VkImageView[]){below, bloomDown[i - 1].view}, (VkSampler[]){linear, linear}, NULL);
    }
    const VkImageView bloomOut = bloomLevels > 1 ? bloomUp[0].view : bloomDown[0].view;
    tonemapSet = MakeSet(3, (VkImageView[]){resolved.view, bloomOut, exposureImage[0].view},
                         (VkSampler[]){linear, linear, linear}, NULL);

    if (argc >= 11) {
        float camera[5];
        for (int i = 0; i < 5; ++i) camera[i] = (float)atof(argv[6 + i]);
        VkBuffer lampBuffers[3];
        if (!LoadGeometry(argv[5], camera, lampBuffers)) {
            fprintf(stderr, "cannot read %s\n", argv[5]);
            return 1;
        }
        geometrySet = MakeSet(1, &base.view, &repeat, lampBuffers);
        TimePass("geometry", GeometryFloor);
        TimePass("geometry-clear", GeometryClearFloor);
        if (HaveModule("pass_geometry_vertex.vert")) {
            const PipeDesc d = {"pass_geometry_vertex.vert", "pass_geometry_vertex.frag", 4, scene, d32, 1, 7, 1, 0, 1};
            engineVertexPipe = MakePipeline(&d);
            TimePass("geometry-vertex", EngineVertexFloor);
        }
        if (HaveModule("pass_geometry_stage.vert") && HaveModule("pass_geometry_stage.frag")) {
            StageInstances(geometrySet);
            const PipeDesc d = {"pass_geometry_stage.vert", "pass_geometry_stage.frag", 4, scene, d32, 1, 7, 1, 0, 1};
            stagePipe = MakePipeline(&d);
            TimePass("geometry-stage", StageFloor);
        }
        if (hasSun) TimePass("cascades", CascadeFloor);   // a level without a sun draws none
        if (hasSun && stagePipe && HaveModule("pass_geometry_lit.frag") && HaveModule("pass_sky_lit.frag")) {
            // The lit steps read the cascades as the floor above left them: the level's casters.
            memcpy(levelEye, camera, sizeof levelEye);
            LitInputs(base.view, lampBuffers);
            const PipeDesc lit = {"pass_geometry_stage.vert", "pass_geometry_lit.frag", 4, scene, d32, 1, 7, 1, 0, 1};
            const PipeDesc sky = {"pass_full_far.vert", "pass_sky_lit.frag", 4, scene, d32, 0, 0, 0, 0};
            litPipe = MakePipeline(&lit);
            litSkyPipe = MakePipeline(&sky);
            TimePass("geometry-sky", SkyFloor);
            TimePass("geometry-lit", LitFloor);
        }
        if (hasSun && HaveModule("pass_shadow_material.frag")) {
            // "cascades-fragment": the casters with the engine's fragment stage for a caster
            // that isn't alpha-tested (its material read, a discard it never takes).
            const PipeDesc d = {"pass_shadow.vert", "pass_shadow_material.frag", 0, NULL, d32, 1, 1, 0, 1};
            casterPipe = MakePipeline(&d);
            TimePass("cascades-fragment", CascadeFloor);
            // "cascades-recorded": that stage, recorded as the engine records its casters: a
            // barrier into and out of the shadow image, each draw's cull mode, front face and
            // 128-byte push block.
            const PipeDesc e = {"pass_shadow.vert", "pass_shadow_material.frag", 0, NULL, d32, 1, 1, 0, 1, 1};
            casterPipe = MakePipeline(&e);
            casterAsEngine = 1;
            TimePass("cascades-recorded", CascadeFloor);
            casterAsEngine = 0;
            casterPipe = VK_NULL_HANDLE;
        }
    }
    TimePass("write", WriteFloor);
    TimePass("gbuffer", GbufferFloor);
    TimePass("taa", TaaFloor);
    TimePass("exposure", ExposureFloor);
    TimePass("bloom", BloomFloor);
    TimePass("tonemap", TonemapFloor);
    if (HaveModule("engine_vk_taa.frag")) {
        const PipeDesc engine[] = {
            {"pass_full.vert", "engine_vk_taa.frag", 1, &rgba16, none, 0, 0, 0, 0},
            {"pass_full.vert", "engine_vk_bloom_down.frag", 1, &rgba16, none, 0, 0, 0, 0},
            {"pass_full.vert", "engine_vk_bloom_up.frag", 1, &rgba16, none, 0, 0, 0, 0},
            {"pass_full.vert", "engine_vk_tonemap.frag", 1, &bgra, none, 0, 0, 0, 0},
        };
        VkPipeline* pipes[] = {&engineTaaPipe, &engineDownPipe, &engineUpPipe, &engineTonemapPipe};
        for (int i = 0; i < 4; ++i) *pipes[i] = MakePipeline(&engine[i]);
        TimePass("taa-program", EngineTaa);
        TimePass("bloom-program", EngineBloom);
        TimePass("tonemap-program", EngineTonemap);
        engineBarriers = 1;
        TimePass("taa-program-barriers", EngineTaa);
        TimePass("bloom-program-barriers", EngineBloom);
        TimePass("tonemap-program-barriers", EngineTonemap);
        engineBarriers = 0;
    }
    if (xDisplay && MakeSwapchain()) {
        TimeWindowPass("tonemap-window", TonemapFloor);
        if (engineTonemapPipe) TimeWindowPass("tonemap-program-window", EngineTonemap);
    }
    TimeFrames(argc >= 11, 0);
    if (HaveModule("engine_vk_taa.frag")) TimeFrames(argc >= 11, 1);
    vkDeviceWaitIdle(dev);
    return 0;
}
