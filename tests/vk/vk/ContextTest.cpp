// The Vulkan device layer on the machine's driver (lavapipe in CI): start-up, frames in flight
// on a window and on the headless surface, restart, the shader table, the pipeline cache file,
// the older path's emulation and the validation layers.
// Vulkan structures are initialised by their sType alone.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "shaders/ShaderTable.h"
#include "vk/Compat.h"
#include "vk/Context.h"

#include <vk_mem_alloc.h>
#include "vk/ShaderText.h"

#include "TestEnv.h"

#include <GLFW/glfw3.h>

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

using test::Env;
using test::UserDir;

// The fullscreen triangle drawn with a dynamic cull mode, the colour its UVs give.
struct Pipe {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;

    bool Make(Context& c) {
        VkShaderModule vs = c.CompileShader("vk_fullscreen.vert", false, "");
        // A fragment stage of the test's own that writes its UVs and reads nothing.
        const fs::path dir = fs::temp_directory_path() / ("kx_vk_uv_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "uv_test.frag") << "#version 460\nlayout(location = 0) in vec2 vUV;\n"
                                               "layout(location = 0) out vec4 oColor;\n"
                                               "void main() { oColor = vec4(vUV, 0.0, 1.0); }\n";
        VkShaderModule fs = VK_NULL_HANDLE;
        {
            Env shaders;
            shaders.Set("KX_SHADER_DIR", dir.string().c_str());
            fs = c.CompileShader("uv_test.frag", false, "");
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        if (!vs || !fs) return false;
        layout = c.CreatePipelineLayout({}, 0);
        VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                     {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs;
        stages[1].pName = "main";
        VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vp.viewportCount = vp.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.frontFace = VK_FRONT_FACE_CLOCKWISE;  // the fullscreen triangle winds clockwise on screen
        rs.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState ba{};
        ba.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = 1;
        cb.pAttachments = &ba;
        const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE};
        VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        ds.dynamicStateCount = 3;
        ds.pDynamicStates = dyn;
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &c.swapchainFormat;
        VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
        pi.stageCount = 2;
        pi.pStages = stages;
        pi.pVertexInputState = &vi;
        pi.pInputAssemblyState = &ia;
        pi.pViewportState = &vp;
        pi.pRasterizationState = &rs;
        pi.pMultisampleState = &ms;
        pi.pColorBlendState = &cb;
        pi.pDynamicState = &ds;
        pi.layout = layout;
        VkResult r = vkCreateGraphicsPipelines(c.device, c.pipelineCache, 1, &pi, nullptr, &pipeline);
        vkDestroyShaderModule(c.device, vs, nullptr);  // the renderer's habit: modules go at once
        vkDestroyShaderModule(c.device, fs, nullptr);
        return r == VK_SUCCESS;
    }
    void Destroy(Context& c) {
        if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(c.device, layout, nullptr);
        pipeline = VK_NULL_HANDLE;
        layout = VK_NULL_HANDLE;
    }
};

// The frame's commands: clear to blue, draw the triangle with the given cull mode.
void Record(Context& c, Pipe& p, VkCullModeFlags cull) {
    VkCommandBuffer cmd = c.Cmd();
    ImageBarrier(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    BeginColourRendering(cmd, c.swapchainViews[c.imageIndex], c.swapchainExtent, VK_ATTACHMENT_LOAD_OP_CLEAR,
                         {{0.0f, 0.0f, 1.0f, 1.0f}});
    vkCmdSetCullMode(cmd, cull);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    VkViewport viewport{0, 0, float(c.swapchainExtent.width), float(c.swapchainExtent.height), 0, 1};
    VkRect2D scissor{{0, 0}, c.swapchainExtent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    c.Timestamp("triangle");
}

// One presented frame.
bool DrawFrame(Context& c, Pipe& p, VkCullModeFlags cull) {
    if (!c.BeginFrame(true)) return false;
    Record(c, p, cull);
    c.EndFrame();
    return true;
}

// The presented picture's centre pixel, captured through the next presenting frame.
std::array<int, 3> CaptureCentre(Context& c, Pipe& p, VkCullModeFlags cull) {
    std::array<int, 3> rgb = {-1, -1, -1};
    c.captureCallback = [&](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
        const size_t i = (size_t(h / 2) * w + w / 2) * 3;
        rgb = {px[i], px[i + 1], px[i + 2]};
    };
    for (int tries = 0; tries < 3 && rgb[0] < 0; ++tries) DrawFrame(c, p, cull);
    return rgb;
}

class VulkanContext : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(glfwInit()); }
    static void TearDownTestSuite() { glfwTerminate(); }
    UserDir user;
};

// Runs frames and checks what they show: the triangle's UV colour with back faces culled (the
// clockwise triangle is front-facing) and the clear colour with front faces culled.
void RunFramesAndLook(Context& c) {
    Pipe p;
    ASSERT_TRUE(p.Make(c));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(DrawFrame(c, p, VK_CULL_MODE_BACK_BIT));
    const auto shown = CaptureCentre(c, p, VK_CULL_MODE_BACK_BIT);
    EXPECT_NEAR(shown[0], 128, 3);
    EXPECT_NEAR(shown[1], 128, 3);
    EXPECT_EQ(shown[2], 0);
    const auto culled = CaptureCentre(c, p, VK_CULL_MODE_FRONT_BIT);
    EXPECT_EQ(culled, (std::array<int, 3>{0, 0, 255}));
    // On lavapipe the marks take the top of the pipe, and the triangle's zone still times its draw.
    EXPECT_EQ(c.markStage, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT);
    bool timed = false;
    for (auto& t : c.gpuTimings) timed |= t.name == "triangle" && t.LastMs() > 0.0f;
    EXPECT_TRUE(timed);
    vkDeviceWaitIdle(c.device);
    p.Destroy(c);
}

TEST_F(VulkanContext, StartsOnTheWindowAndShowsFrames) {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(320, 200, "vk test", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    Context c;
    testing::internal::CaptureStderr();
    const bool ok = c.Init(window, true, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(info  Vulkan \d\.\d on .+ \(driver \d+\.\d+; variable rate shading: (yes|no), ray queries: (yes|no), multiview: (yes|no), textures: )")))
        << log;
    EXPECT_EQ(c.swapchainExtent.width, 320u);
    EXPECT_FALSE(c.headless);
    RunFramesAndLook(c);
    c.Shutdown();
    glfwDestroyWindow(window);
}

TEST_F(VulkanContext, HeadlessFramesInFlightRunDeferredWorkTwoFramesLater) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Vulkan: KX_VK_HEADLESS=1, drawing to a headless surface (nothing is shown)"), std::string::npos);
    EXPECT_TRUE(c.headless);
    Pipe p;
    ASSERT_TRUE(p.Make(c));
    std::vector<int> ran;
    for (int frame = 0; frame < 6; ++frame) {
        // Each frame's deferred function must have run by the start of frame + 2, not before.
        ASSERT_TRUE(c.BeginFrame(true));
        EXPECT_EQ(int(ran.size()), std::max(0, frame - 1)) << "frame " << frame;
        c.Defer([&ran, frame] { ran.push_back(frame); });
        Record(c, p, VK_CULL_MODE_BACK_BIT);
        c.EndFrame();
    }
    // 33 marks in one frame: the 33rd is ignored.
    static const char* const kMarks[33] = {"m0",  "m1",  "m2",  "m3",  "m4",  "m5",  "m6",  "m7",  "m8",  "m9",  "m10",
                                           "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19", "m20", "m21",
                                           "m22", "m23", "m24", "m25", "m26", "m27", "m28", "m29", "m30", "m31", "m32"};
    ASSERT_TRUE(c.BeginFrame(true));
    Record(c, p, VK_CULL_MODE_BACK_BIT);  // its own mark is the first of the 32
    for (const char* m : kMarks) c.Timestamp(m);
    c.EndFrame();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(DrawFrame(c, p, VK_CULL_MODE_BACK_BIT));
    auto timed = [&](const std::string& name) {
        for (auto& t : c.gpuTimings)
            if (t.name == name) return true;
        return false;
    };
    EXPECT_TRUE(timed("m30"));
    EXPECT_FALSE(timed("m31"));
    EXPECT_FALSE(timed("m32"));
    // HDR asked for on a surface without it: the swapchain is made again, standard output goes on.
    c.SetHdr(1, 200, 1000);
    ASSERT_TRUE(DrawFrame(c, p, VK_CULL_MODE_BACK_BIT));
    EXPECT_EQ(c.hdrMode, 0);
    // An off-screen frame touches no swapchain image.
    ASSERT_TRUE(c.BeginFrame(false));
    c.EndFrame();
    EXPECT_EQ(std::vector<int>(ran.begin(), ran.begin() + 3), (std::vector<int>{0, 1, 2}));
    vkDeviceWaitIdle(c.device);
    p.Destroy(c);
    RunFramesAndLook(c);
    // Resources: a zero-size buffer holds 16 bytes; a 3D image counts its depth in layers.
    Buffer b = c.CreateBuffer(0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    EXPECT_EQ(b.size, 16u);
    const uint32_t words[4] = {1, 2, 3, 4};
    c.Upload(b, words, sizeof words, 0);
    c.Upload(b, words, 0, 0);
    c.DestroyBuffer(b);
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    Image vol = c.CreateImage(4, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                              1, 32, VK_IMAGE_VIEW_TYPE_3D);
    EXPECT_EQ(vol.layers, 32u);
    EXPECT_EQ(vol.depth, 32u);
    c.ClearLayers(vol);
    c.DestroyImage(vol);
    Image tex = c.CreateImage(8, 8, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 4);
    std::vector<uint8_t> pixels(8 * 8 * 4, 200);
    c.UploadImage(tex, {pixels.data()}, {pixels.size()}, true);
    c.DestroyImage(tex);
    EXPECT_GT(c.GpuClockNow(), 0u);
    c.Shutdown();
}

// A device buffer's bytes, copied out through a mapped one.
std::vector<uint32_t> ReadWords(Context& c, const Buffer& from, size_t words) {
    Buffer host = c.CreateBuffer(words * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    c.SubmitNow([&](VkCommandBuffer cmd) {
        const VkBufferCopy region{0, 0, words * 4};
        vkCmdCopyBuffer(cmd, from.buffer, host.buffer, 1, &region);
    });
    c.InvalidateBuffer(host);
    std::vector<uint32_t> out(words);
    std::memcpy(out.data(), host.mapped, words * 4);
    c.DestroyBuffer(host);
    return out;
}

// A sampled 4 x 4 RGBA8 image's texels, copied out.
std::vector<uint32_t> ReadTexels(Context& c, const Image& image) {
    Buffer host = c.CreateBuffer(16 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    c.SubmitNow([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {4, 4, 1};
        vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &r);
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    c.InvalidateBuffer(host);
    std::vector<uint32_t> out(16);
    std::memcpy(out.data(), host.mapped, 16 * 4);
    c.DestroyBuffer(host);
    return out;
}

// The same uploads, one by one and gathered in a batch, staged and written in place through a
// mapping, leave the same bytes: a range written twice keeps the later words, a buffer copied
// once grown keeps what the batch wrote before the copy (a write into it after the copy waits for
// the copy), an image holds its texels, and work submitted inside the batch sees the uploads
// before it. An upload whose staging buffer can't be made is logged as before and the rest land.
TEST_F(VulkanContext, BatchedUploadsLeaveWhatUploadsOneByOneLeave) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    constexpr size_t kWords = 96;
    std::vector<uint32_t> first(64), second(64), tail(8), late(8);
    for (uint32_t i = 0; i < 64; ++i) first[i] = 1000 + i, second[i] = 2000 + i;
    for (uint32_t i = 0; i < 8; ++i) tail[i] = 3000 + i, late[i] = 4000 + i;
    std::vector<uint32_t> texels(16);
    for (uint32_t i = 0; i < 16; ++i) texels[i] = 0xff000000u | (i * 0x10203u);
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    // A CPU device's memory is all host-visible and coherent: there the mapped writes are taken.
    const bool cpuDevice = c.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    struct Outcome {
        std::vector<uint32_t> buffer, grown, seenInside, image;
        std::string log;
        bool inPlace = false, grownInPlaceAfterCopy = false;
    };
    const auto upload = [&](bool batched, bool mapped) {
        Outcome out;
        c.mapped_uploads = mapped;
        const auto put = [&](Buffer& to, const void* data, size_t bytes, size_t offset) {
            if (mapped) c.UploadNewRange(to, data, bytes, offset);
            else c.Upload(to, data, bytes, offset);
        };
        Buffer buffer = c.CreateBuffer(kWords * 4, usage, false), grown = c.CreateBuffer(2 * kWords * 4, usage, false);
        Image image = c.CreateImage(4, 4, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        testing::internal::CaptureStderr();
        if (batched) c.BeginUploads();
        out.inPlace = c.WritesInPlace(buffer, 64 * 4, 0);
        put(buffer, first.data(), 64 * 4, 0);
        put(buffer, second.data(), 64 * 4, 32 * 4);   // words 32..95: over the last half of `first`
        put(buffer, first.data(), size_t(1) << 42, 0);  // no staging buffer that large
        out.seenInside = ReadWords(c, buffer, kWords);
        put(buffer, tail.data(), 8 * 4, 0);
        c.CopyBuffer(buffer, grown, VkBufferCopy{0, 0, kWords * 4});
        out.grownInPlaceAfterCopy = c.WritesInPlace(grown, 8 * 4, kWords * 4);
        put(grown, tail.data(), 8 * 4, kWords * 4);
        put(grown, late.data(), 8 * 4, 16 * 4);   // words 16..23: over bytes the copy writes
        c.UploadImage(image, {texels.data()}, {texels.size() * 4}, false);
        if (batched) c.EndUploads();
        out.log = testing::internal::GetCapturedStderr();
        out.buffer = ReadWords(c, buffer, kWords);
        out.grown = ReadWords(c, grown, kWords + 8);
        out.image = ReadTexels(c, image);
        c.DestroyBuffer(buffer);
        c.DestroyBuffer(grown);
        c.DestroyImage(image);
        return out;
    };
    const Outcome alone = upload(false, false);
    std::vector<uint32_t> expected(first.begin(), first.begin() + 32);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(alone.seenInside, expected);
    std::copy(tail.begin(), tail.end(), expected.begin());
    EXPECT_EQ(alone.buffer, expected);
    expected.insert(expected.end(), tail.begin(), tail.end());
    std::copy(late.begin(), late.end(), expected.begin() + 16);
    EXPECT_EQ(alone.grown, expected);
    EXPECT_EQ(alone.image, texels);
    EXPECT_NE(alone.log.find("Vulkan: creating a buffer failed"), std::string::npos) << alone.log;
    EXPECT_FALSE(alone.inPlace);
    const struct {
        const char* name;
        bool batched, mapped;
    } cases[] = {{"staged in a batch", true, false}, {"mapped one by one", false, true}, {"mapped in a batch", true, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome o = upload(k.batched, k.mapped);
        EXPECT_NE(o.log.find("Vulkan: creating a buffer failed"), std::string::npos) << o.log;
        EXPECT_EQ(o.inPlace, k.mapped && cpuDevice);
        // Only a batch holds a copy that hasn't run yet.
        EXPECT_EQ(o.grownInPlaceAfterCopy, k.mapped && cpuDevice && !k.batched);
        EXPECT_EQ(o.seenInside, alone.seenInside);
        EXPECT_EQ(o.buffer, alone.buffer);
        EXPECT_EQ(o.grown, alone.grown);
        EXPECT_EQ(o.image, alone.image);
    }
    c.Shutdown();
}

// How many of a buffer's pages are in memory, and how many it spans.
std::pair<size_t, size_t> ResidentPages(Context& c, const Buffer& b) {
    void* at = nullptr;
    if (vmaMapMemory(c.allocator, b.allocation, &at) != VK_SUCCESS) return {0, 0};
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    const size_t pages = size_t((reinterpret_cast<uintptr_t>(at) + b.size - first + page - 1) / page);
    std::vector<unsigned char> in(pages);
    size_t resident = 0;
    if (mincore(reinterpret_cast<void*>(first), pages * page, in.data()) == 0)
        for (unsigned char v : in) resident += v & 1;
    vmaUnmapMemory(c.allocator, b.allocation);
    return {resident, pages};
}

// A device buffer whose memory takes host writes has every page made once it is prefaulted
// (Linux 5.14 on), and an upload into it then lands as before.
TEST_F(VulkanContext, APrefaultedBufferHasItsPagesAndTakesItsUploads) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    Buffer b = c.CreateBuffer(size_t(8) << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    ASSERT_TRUE(b.buffer);
    if (!c.WritesInPlace(b, size_t(b.size), 0)) GTEST_SKIP() << "this device's buffer memory takes no host writes";
    const auto before = ResidentPages(c, b);
    c.PrefaultMapped(b);
    const auto after = ResidentPages(c, b);
    ASSERT_GT(after.second, 0u);
    if (madvise(nullptr, 0, 23) != 0) GTEST_SKIP() << "this kernel takes no prefault advice";
    EXPECT_LT(before.first, before.second) << "a fresh buffer's pages were all there already: nothing shown";
    EXPECT_EQ(after.first, after.second);
    std::vector<uint32_t> words(64);
    for (uint32_t i = 0; i < 64; ++i) words[i] = 7000 + i;
    c.UploadNewRange(b, words.data(), words.size() * 4, 0);
    EXPECT_EQ(ReadWords(c, b, words.size()), words);
    c.DestroyBuffer(b);
    c.Shutdown();
}

TEST_F(VulkanContext, AFailedStartLeavesNothingBehindForTheNextTry) {
    Context c;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.Init(nullptr, true, nullptr));  // no window and no headless surface
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error Vulkan: creating the window surface failed ("),
              std::string::npos);
    c.Shutdown();
    EXPECT_EQ(c.instance, VK_NULL_HANDLE);
    EXPECT_EQ(c.surface, VK_NULL_HANDLE);
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    c.Shutdown();
}

TEST_F(VulkanContext, ShutsDownAndStartsAgainCleanly) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(c.Init(nullptr, true, nullptr)) << "run " << run;
        Pipe p;
        ASSERT_TRUE(p.Make(c));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(DrawFrame(c, p, VK_CULL_MODE_NONE));
        vkDeviceWaitIdle(c.device);
        p.Destroy(c);
        c.Shutdown();
        EXPECT_EQ(c.device, VK_NULL_HANDLE);
        EXPECT_EQ(c.instance, VK_NULL_HANDLE);
        EXPECT_EQ(c.swapchain, VK_NULL_HANDLE);
        EXPECT_EQ(c.pipelineCache, VK_NULL_HANDLE);
        c.Shutdown();  // a second one does nothing
    }
}

// The GPU's extension list is read once a start: the answers are the driver's own list, for the
// GPU of each start.
TEST_F(VulkanContext, DeviceExtensionAnswersAreTheDriversListOnEveryStart) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(c.Init(nullptr, true, nullptr)) << "run " << run;
        uint32_t n = 0;
        vkEnumerateDeviceExtensionProperties(c.physicalDevice, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> listed(n);
        vkEnumerateDeviceExtensionProperties(c.physicalDevice, nullptr, &n, listed.data());
        ASSERT_GT(n, 0u);
        for (const VkExtensionProperties& e : listed)
            EXPECT_TRUE(HasDeviceExtension(c.physicalDevice, e.extensionName)) << e.extensionName;
        EXPECT_FALSE(HasDeviceExtension(c.physicalDevice, "VK_KX_not_an_extension"));
        EXPECT_FALSE(HasDeviceExtension(c.physicalDevice, ""));
        c.Shutdown();
    }
    // A handle no start has asked about is read then, not answered from another GPU's list.
    ForgetDeviceExtensions();
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    EXPECT_TRUE(HasDeviceExtension(c.physicalDevice, VK_KHR_SWAPCHAIN_EXTENSION_NAME));
    c.Shutdown();
}

TEST_F(VulkanContext, EveryShaderTableRowCompiles) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    uint32_t compiled = 0;
    for (const EmbeddedShader& row : shaders::Table()) {
        const std::string name(row.name);
        if (!shaders::VulkanCompiles(row) || (name.ends_with(".mesh") && !c.meshShaders)) continue;
        const bool gl = row.source.starts_with("#version 450 core");
        for (const char* defines : {"", "#define KX_LEAN 1\n"}) {
            VkShaderModule m = c.CompileShader(name, gl, defines);
            EXPECT_NE(m, VK_NULL_HANDLE) << name << " with '" << defines << "'";
            if (m) {
                vkDestroyShaderModule(c.device, m, nullptr);
                ++compiled;
            }
        }
    }
    EXPECT_EQ(c.shaderCount, compiled);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.CompileShader("no_such.frag", false, ""), VK_NULL_HANDLE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Vulkan: no shader no_such.frag"), std::string::npos);
    EXPECT_EQ(c.shaderCount, compiled);
    // The first presented frame reports the compile totals once.
    Pipe p;
    ASSERT_TRUE(p.Make(c));
    testing::internal::CaptureStderr();
    DrawFrame(c, p, VK_CULL_MODE_NONE);
    DrawFrame(c, p, VK_CULL_MODE_NONE);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "(GLSL to SPIR-V, at startup)";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line));
    vkDeviceWaitIdle(c.device);
    p.Destroy(c);
    c.Shutdown();
}

TEST_F(VulkanContext, PipelineCacheFileCarriesOverAndForeignFilesStartAgain) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    auto run = [&](bool makePipeline, std::string& log) {
        Context c;
        testing::internal::CaptureStderr();
        const bool ok = c.Init(nullptr, true, nullptr);
        log = testing::internal::GetCapturedStderr();
        if (!ok) return uint64_t(~0ull);
        const uint64_t loaded = c.pipelineCacheLoadedSize;
        if (makePipeline) {
            Pipe p;
            EXPECT_TRUE(p.Make(c));
            p.Destroy(c);
        }
        c.Shutdown();
        return loaded;
    };
    std::string log;
    EXPECT_EQ(run(true, log), 0u);
    EXPECT_EQ(log.find("pipeline cache starts again"), std::string::npos);  // no file: silent
    ASSERT_TRUE(fs::exists(user.CacheFile()));
    std::string bytes;
    {
        std::ifstream f(user.CacheFile(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), "QMPCACH1");
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i) key = (key << 8) | uint8_t(bytes[8 + i]);
    EXPECT_EQ(key, ShaderTableKey());
    // The next start takes the data; nothing changed, so shutdown writes nothing.
    EXPECT_EQ(run(false, log), bytes.size() - 16);
    EXPECT_EQ(log.find("pipeline cache starts again"), std::string::npos);
    // Another build's file (one byte of the key differs) starts again and is replaced.
    bytes[9] ^= 0x40;
    std::ofstream(user.CacheFile(), std::ios::binary) << bytes;
    EXPECT_EQ(run(true, log), 0u);
    EXPECT_NE(log.find("info  Vulkan: the pipeline cache starts again (another build's shaders, or an older file)"),
              std::string::npos);
    std::string rewritten;
    {
        std::ifstream f(user.CacheFile(), std::ios::binary);
        rewritten.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_GT(rewritten.size(), 16u);
    bytes[9] ^= 0x40;
    EXPECT_EQ(rewritten.substr(0, 16), bytes.substr(0, 16));  // this build's header again
    // This build's header over damaged driver data (another GPU's, or garbage) is checked before
    // the driver sees it.
    for (std::string payload : {std::string(40, '\x7f'), bytes.substr(16, 8), std::string("x")}) {
        std::ofstream(user.CacheFile(), std::ios::binary | std::ios::trunc) << bytes.substr(0, 16) << payload;
        EXPECT_EQ(run(false, log), 0u);
        EXPECT_NE(log.find("the pipeline cache starts again"), std::string::npos);
    }
}

TEST_F(VulkanContext, TheCacheIsSavedInTheBackgroundAtThe300thPresentedFrame) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    auto present = [&] {
        ASSERT_TRUE(c.BeginFrame(true));
        ImageBarrier(c.Cmd(), c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        c.EndFrame();
    };
    for (int i = 0; i < 299; ++i) present();
    EXPECT_FALSE(c.pipelineCacheSaver.joinable());
    EXPECT_FALSE(fs::exists(user.CacheFile()));
    present();
    ASSERT_TRUE(c.pipelineCacheSaver.joinable());
    c.pipelineCacheSaver.join();
    EXPECT_TRUE(fs::exists(user.CacheFile()));
    for (int i = 0; i < 3; ++i) present();
    EXPECT_FALSE(c.pipelineCacheSaver.joinable());  // once per run
    c.Shutdown();
}

TEST_F(VulkanContext, TheOlderPathEmulatesWhatItLacks) {
    Env env;
    env.Set("KX_VK_HEADLESS", "1").Set("KX_VK_LEGACY", "1");
    Context c;
    testing::internal::CaptureStderr();
    const bool ok = c.Init(nullptr, true, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(c.apiVersion, uint32_t(VK_API_VERSION_1_1));
    EXPECT_NE(log.find(" goes without descriptor indexing, dynamic rendering, synchronization2, dynamic cull mode "
                       "(the older path)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Compat::Installed());
    // The preamble carries the fixed texture count on this path.
    EXPECT_NE(c.ShaderPreamble("").find("#define KX_FIXED_TEXTURES 4096\n"), std::string::npos);
    testing::internal::CaptureStderr();
    RunFramesAndLook(c);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("pipelines made in"), std::string::npos) << log;
    const Compat::Stats s = Compat::GetStats();
    EXPECT_EQ(s.renderPasses, 2u);  // the pipeline's compatible pass (load) and the clearing one
    EXPECT_GE(s.framebuffers, 1u);
    EXPECT_LE(s.framebuffers, c.swapchainImages.size());
    EXPECT_GE(s.pipelines, 2);  // variant 0 at creation, the back-face one when first bound
    // A new swapchain destroys the old views: their framebuffers leave the cache with them.
    {
        Pipe p;
        ASSERT_TRUE(p.Make(c));
        c.SetVsync(false);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(DrawFrame(c, p, VK_CULL_MODE_BACK_BIT));
        EXPECT_LE(Compat::GetStats().framebuffers, c.swapchainImages.size());
        EXPECT_EQ(Compat::GetStats().renderPasses, 2u);
        vkDeviceWaitIdle(c.device);
        p.Destroy(c);
    }
    c.Shutdown();
    EXPECT_FALSE(Compat::Installed());
}

TEST_F(VulkanContext, TestFramesRunCleanUnderTheValidationLayers) {
    for (const char* legacy : {"0", "1"}) {
        Env env;
        env.Set("KX_VK_HEADLESS", "1").Set("KX_VK_VALIDATION", "1").Set("KX_VK_LEGACY", legacy);
        Context c;
        testing::internal::CaptureStderr();
        const bool ok = c.Init(nullptr, true, nullptr);
        if (ok) RunFramesAndLook(c);
        c.Shutdown();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
        EXPECT_NE(log.find("Vulkan validation on (with synchronization checks)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Vulkan validation:"), std::string::npos) << "legacy " << legacy << "\n" << log;
    }
}

} // namespace
} // namespace kx::vk
