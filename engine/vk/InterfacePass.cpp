// The interface pass: the interface library's finished frame drawn over the presented picture
// with one pipeline of our own (the library's Vulkan back end calls the API's functions directly,
// which this renderer reaches only through the loader's pointers).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Log.h"
#include "ui/InterfaceDrawing.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

struct InterfacePush {
    float scale[2];
    float translate[2];
};

constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// A command's scissor in the target's pixels; empty when nothing of it is on the target.
VkRect2D ScissorOf(const ui::InterfaceCommand& c, VkExtent2D extent) {
    const float left = std::clamp(std::floor(c.clip[0]), 0.0f, float(extent.width));
    const float top = std::clamp(std::floor(c.clip[1]), 0.0f, float(extent.height));
    const float right = std::clamp(std::ceil(c.clip[2]), 0.0f, float(extent.width));
    const float bottom = std::clamp(std::ceil(c.clip[3]), 0.0f, float(extent.height));
    if (right <= left || bottom <= top) return {{0, 0}, {0, 0}};
    return {{int32_t(left), int32_t(top)}, {uint32_t(right - left), uint32_t(bottom - top)}};
}

} // namespace

void VkRenderer::DrawInterface(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing) {
    if (!ctx_ || noInterfaceOnce || drawing.commands.empty() || drawing.vertices.empty() || drawing.indices.empty())
        return;
    if (drawing.displaySize[0] <= 0.0f || drawing.displaySize[1] <= 0.0f) return;
    InterfaceGpu& g = interfaceGpu;
    if (!g.targetExtent.width || !g.targetExtent.height || g.targetFormat == VK_FORMAT_UNDEFINED) return;

    // The font atlas, uploaded once (again only if the library built a new one).
    if (drawing.fontPixels && drawing.fontWidth > 0 && drawing.fontHeight > 0 &&
        (!g.font.image || g.fontSource != drawing.fontPixels || g.font.width != uint32_t(drawing.fontWidth) ||
         g.font.height != uint32_t(drawing.fontHeight))) {
        DeferDestroy(g.font);
        g.font = ctx_->CreateImage(uint32_t(drawing.fontWidth), uint32_t(drawing.fontHeight), VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        g.fontSource = drawing.fontPixels;
        if (g.font.image)
            ctx_->UploadImage(g.font, {drawing.fontPixels}, {size_t(drawing.fontWidth) * size_t(drawing.fontHeight) * 4},
                              false);
    }
    if (!g.font.image) return;

    VkPipeline pipeline = VK_NULL_HANDLE;
    for (const auto& [format, made] : g.pipelines)
        if (format == g.targetFormat) pipeline = made;
    if (!pipeline) {
        PipelineDesc d;
        d.colorFormats = {g.targetFormat};
        d.blend = 1;
        d.interfaceVertices = true;
        pipeline = MakePipeline("vk_interface.vert", "vk_interface.frag", d, layouts.postPipeline);
        if (!pipeline) Log(LogLevel::Warn, "Vulkan: the interface pass has no pipeline; the interface isn't drawn");
        g.pipelines.emplace_back(g.targetFormat, pipeline);
    }
    if (!pipeline) return;

    // This frame slot's copies of the vertices and indices.
    const uint32_t slot = ctx_->frameIndex;
    const size_t vertexBytes = drawing.vertices.size() * sizeof(ui::InterfaceVertex);
    const size_t indexBytes = drawing.indices.size() * sizeof(uint32_t);
    EnsureBuffer(g.vertices[slot], vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true);
    EnsureBuffer(g.indices[slot], indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, true);
    if (!g.vertices[slot].mapped || !g.indices[slot].mapped) return;
    std::memcpy(g.vertices[slot].mapped, drawing.vertices.data(), vertexBytes);
    std::memcpy(g.indices[slot].mapped, drawing.indices.data(), indexBytes);
    ctx_->FlushBuffer(g.vertices[slot], 0, vertexBytes);
    ctx_->FlushBuffer(g.indices[slot], 0, indexBytes);

    const VkDescriptorSet font = AllocPostSet({{g.font.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}}, false);
    if (!font) return;
    const VkExtent2D extent = g.targetExtent;
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.postPipeline, 0, 1, &font, 0, nullptr);
    // Interface units to clip space; the interface's pixels are the framebuffer's over its scale.
    InterfacePush push{};
    push.scale[0] = 2.0f / drawing.displaySize[0];
    push.scale[1] = 2.0f / drawing.displaySize[1];
    push.translate[0] = -1.0f - drawing.displayPos[0] * push.scale[0];
    push.translate[1] = -1.0f - drawing.displayPos[1] * push.scale[1];
    vkCmdPushConstants(cmd, layouts.postPipeline, kPushStages, 0, sizeof push, &push);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &g.vertices[slot].buffer, &zero);
    vkCmdBindIndexBuffer(cmd, g.indices[slot].buffer, 0, VK_INDEX_TYPE_UINT32);
    const size_t vertexCount = drawing.vertices.size();
    for (const ui::InterfaceCommand& c : drawing.commands) {
        // Only the font atlas exists as an interface texture; a list never reaches past its arrays.
        if (c.texture != ui::kInterfaceFontTexture || c.vertexOffset < 0 || size_t(c.vertexOffset) >= vertexCount ||
            size_t(c.firstIndex) + c.indexCount > drawing.indices.size())
            continue;
        const VkRect2D scissor = ScissorOf(c, extent);
        if (!scissor.extent.width || !scissor.extent.height) continue;
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdDrawIndexed(cmd, c.indexCount, 1, c.firstIndex, c.vertexOffset, 0);
    }
    ctx_->Timestamp("interface");
}

void VkRenderer::ReleaseInterface() {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    vkDeviceWaitIdle(c.device);
    InterfaceGpu& g = interfaceGpu;
    c.DestroyImage(g.font);
    for (uint32_t i = 0; i < kFramesInFlight; ++i) {
        c.DestroyBuffer(g.vertices[i]);
        c.DestroyBuffer(g.indices[i]);
    }
    for (const auto& [format, pipeline] : g.pipelines)
        if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
    g = InterfaceGpu{};
}

} // namespace kx
