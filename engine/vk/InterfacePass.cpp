// The interface pass: the font atlas, the frame slot's geometry, the pipeline of the target's
// format and the library's draw commands, each clipped to its rectangle.
#include "vk/InterfacePass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "ui/InterfaceDrawing.h"

namespace kx::vk {

namespace {

// Maps a vertex to clip space as position * scale + translate; DrawCommands fills it once for the
// whole drawing.
struct InterfacePush {
    float scale[2];
    float translate[2];
};

// Vulkan wants a push to name every stage of the layout's ranges it overlaps, so these flags have
// to agree with the lent layout.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// A command's scissor in the target's pixels; empty when nothing of it is on the target.
VkRect2D ScissorOf(const ui::InterfaceCommand& c, VkExtent2D extent) {
    // Edges round outwards so partly covered pixels are kept: a clip from 10.4 to 20.2 becomes 10
    // to 21, 11 pixels wide. The clamp also keeps the offset from going negative, which Vulkan
    // forbids for a scissor.
    const float left = std::clamp(std::floor(c.clip[0]), 0.0f, float(extent.width));
    const float top = std::clamp(std::floor(c.clip[1]), 0.0f, float(extent.height));
    const float right = std::clamp(std::ceil(c.clip[2]), 0.0f, float(extent.width));
    const float bottom = std::clamp(std::ceil(c.clip[3]), 0.0f, float(extent.height));
    // Tested before the subtraction, as a negative width must not be turned into an unsigned one.
    if (right <= left || bottom <= top) return {{0, 0}, {0, 0}};
    return {{int32_t(left), int32_t(top)}, {uint32_t(right - left), uint32_t(bottom - top)}};
}

} // namespace

// Creates nothing on the GPU; the font, buffers and pipelines are made by the first Record that
// needs them. The device is kept by pointer and must outlive the pass.
void InterfacePass::Init(Context& device, InterfaceLending lending) {
    device_ = &device;
    lending_ = std::move(lending);
}

// The target's format and extent must be set beforehand. All that can fail runs before
// DrawCommands, so a drawing given up here leaves no commands in cmd.
void InterfacePass::Record(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing) {
    if (!device_ || drawing.commands.empty() || drawing.vertices.empty() || drawing.indices.empty()) return;
    if (drawing.display_size[0] <= 0.0f || drawing.display_size[1] <= 0.0f) return;
    if (!targetExtent.width || !targetExtent.height || targetFormat == VK_FORMAT_UNDEFINED) return;
    if (!UploadFont(drawing)) return;
    const VkPipeline pipeline = PipelineForTarget();
    if (!pipeline) return;
    // Each frame slot has its own vertex and index buffers, so writing this frame's geometry
    // doesn't touch what another slot's frame may still be reading.
    const uint32_t slot = device_->frameIndex;
    if (!UploadGeometry(drawing, slot)) return;
    const VkDescriptorSet fontSet = lending_.fontSet(font.view);
    if (!fontSet) return;
    DrawCommands(cmd, drawing, pipeline, fontSet, slot);
    device_->Timestamp("interface");
}

bool InterfacePass::UploadFont(const ui::InterfaceDrawing& drawing) {
    // The atlas is recognised by its pixel pointer and size, not its contents. A drawing without
    // pixels goes on using the image already made.
    if (drawing.font_pixels && drawing.font_width > 0 && drawing.font_height > 0 &&
        (!font.image || fontSource != drawing.font_pixels || font.width != uint32_t(drawing.font_width) ||
         font.height != uint32_t(drawing.font_height))) {
        // The old image is handed over before font is overwritten, because frames in flight may
        // still sample it.
        lending_.deferImage(font);
        font = device_->CreateImage(uint32_t(drawing.font_width), uint32_t(drawing.font_height),
                                    VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        fontSource = drawing.font_pixels;
        if (font.image)
            device_->UploadImage(font, {drawing.font_pixels},
                                 {size_t(drawing.font_width) * size_t(drawing.font_height) * 4}, false);
    }
    return font.image != VK_NULL_HANDLE;
}

VkPipeline InterfacePass::PipelineForTarget() {
    // Null results are remembered as well, so a format whose pipeline failed warns once and isn't
    // tried again until Release.
    for (const auto& [format, made] : pipelines)
        if (format == targetFormat) return made;
    PipelineDesc d;
    d.colorFormats = {targetFormat};
    d.blend = 1;
    d.interfaceVertices = true;
    const VkPipeline pipeline = lending_.makePipeline(d);
    if (!pipeline) Log(LogLevel::Warn, "Vulkan: the interface pass has no pipeline; the interface isn't drawn");
    pipelines.emplace_back(targetFormat, pipeline);
    return pipeline;
}

bool InterfacePass::UploadGeometry(const ui::InterfaceDrawing& drawing, uint32_t slot) {
    const size_t vertexBytes = drawing.vertices.size() * sizeof(ui::InterfaceVertex);
    const size_t indexBytes = drawing.indices.size() * sizeof(uint32_t);
    lending_.ensureBuffer(vertices[slot], vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    lending_.ensureBuffer(indices[slot], indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    // No mapped memory means there is nowhere to copy to, and Record then skips the interface for
    // this frame.
    if (!vertices[slot].mapped || !indices[slot].mapped) return false;
    std::memcpy(vertices[slot].mapped, drawing.vertices.data(), vertexBytes);
    std::memcpy(indices[slot].mapped, drawing.indices.data(), indexBytes);
    // The flush has to follow the copy: in memory that isn't host-coherent the GPU might not see
    // the writes otherwise.
    device_->FlushBuffer(vertices[slot], 0, vertexBytes);
    device_->FlushBuffer(indices[slot], 0, indexBytes);
    return true;
}

void InterfacePass::DrawCommands(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing, VkPipeline pipeline,
                                 VkDescriptorSet fontSet, uint32_t slot) {
    const VkExtent2D extent = targetExtent;
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, lending_.layout, 0, 1, &fontSet, 0, nullptr);
    // Interface units to clip space; the interface's pixels are the framebuffer's over its scale.
    InterfacePush push{};
    // Record has already refused sizes of zero or less, so the division holds. For a display 1920
    // wide starting at 100, x = 100 lands on -1 and x = 2020 on 1.
    push.scale[0] = 2.0f / drawing.display_size[0];
    push.scale[1] = 2.0f / drawing.display_size[1];
    push.translate[0] = -1.0f - drawing.display_pos[0] * push.scale[0];
    push.translate[1] = -1.0f - drawing.display_pos[1] * push.scale[1];
    vkCmdPushConstants(cmd, lending_.layout, kPushStages, 0, sizeof push, &push);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertices[slot].buffer, &zero);
    vkCmdBindIndexBuffer(cmd, indices[slot].buffer, 0, VK_INDEX_TYPE_UINT32);
    const size_t vertexCount = drawing.vertices.size();
    // Sets made for pictures during this call, one per texture id; they come from the frame's
    // pool, so the list isn't kept for later frames.
    std::vector<std::pair<uint64_t, VkDescriptorSet>> made;
    VkDescriptorSet bound = fontSet;
    // Commands run in list order, later ones over earlier ones. With 100 indices, a command
    // starting at 90 and asking for 12 is skipped.
    for (const ui::InterfaceCommand& c : drawing.commands) {
        // The font atlas and the pictures added; a list never reaches past its arrays.
        if (c.vertex_offset < 0 || size_t(c.vertex_offset) >= vertexCount ||
            size_t(c.first_index) + c.index_count > drawing.indices.size())
            continue;
        const VkDescriptorSet set = SetFor(c.texture, fontSet, made);
        const VkRect2D scissor = ScissorOf(c, extent);
        if (!set || !scissor.extent.width || !scissor.extent.height) continue;
        if (set != bound) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, lending_.layout, 0, 1, &set, 0, nullptr);
            bound = set;
        }
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdDrawIndexed(cmd, c.index_count, 1, c.first_index, c.vertex_offset, 0);
    }
}

// Finds the set for a command's texture, making it at first use. An unknown or removed id gives
// null, which makes DrawCommands skip the command; a set that couldn't be made is remembered as
// null for the rest of the call.
VkDescriptorSet InterfacePass::SetFor(uint64_t texture, VkDescriptorSet font,
                                      std::vector<std::pair<uint64_t, VkDescriptorSet>>& made) {
    if (texture == ui::kInterfaceFontTexture) return font;
    for (const auto& [id, set] : made)
        if (id == texture) return set;
    for (const auto& [id, view] : textures)
        if (id == texture) {
            const VkDescriptorSet set = lending_.fontSet(view);   // a set of this frame's pool
            made.emplace_back(texture, set);
            return set;
        }
    return VK_NULL_HANDLE;
}

// Ids only count upwards, so a removed one is never handed out again. The view stays the caller's
// and must live as long as frames draw with it; 0 means a null view was refused.
uint64_t InterfacePass::AddTexture(VkImageView view) {
    if (!view) return 0;
    textures.emplace_back(nextTexture, view);
    return nextTexture++;
}

void InterfacePass::RemoveTexture(uint64_t id) {
    std::erase_if(textures, [id](const auto& t) { return t.first == id; });
}

// Waits for the device because frames in flight may use these objects. Added textures keep their
// ids, and the device pointer stays, so Record can build everything again once a target is set.
void InterfacePass::Release() {
    if (!device_) return;
    Context& c = *device_;
    vkDeviceWaitIdle(c.device);
    c.DestroyImage(font);
    for (uint32_t i = 0; i < kInterfaceFrameSlots; ++i) {
        c.DestroyBuffer(vertices[i]);
        c.DestroyBuffer(indices[i]);
    }
    for (const auto& [format, pipeline] : pipelines)
        if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
    pipelines.clear();
    font = {};
    fontSource = nullptr;
    // Cleared handles make a second Release harmless and let the next Record make new buffers.
    for (uint32_t i = 0; i < kInterfaceFrameSlots; ++i) vertices[i] = indices[i] = {};
    targetFormat = VK_FORMAT_UNDEFINED;
    targetExtent = {0, 0};
}

} // namespace kx::vk
