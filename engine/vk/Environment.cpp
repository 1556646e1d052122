// The environment map the sky and the lit surfaces read: the level's sky texture or the
// procedural gradient, with its mips, and the nine SH coefficients of its light.
#include <algorithm>
#include <vector>

#include <glm/geometric.hpp>

#include "core/Log.h"
#include "render/GlSky.h"
#include "scene/Scene.h"
#include "vk/FrameRules.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// vk_atmosphere.frag's push block: 52 bytes.
struct AtmospherePush {
    // Each vec3 is followed by a float that fills its 16-byte slot, so the offsets run 0, 12, 16,
    // 28, 32, 44, 48 and the C++ layout needs no padding. Reordering the fields moves these
    // offsets without changing the size the assert checks.
    glm::vec3 toSun;
    float air;
    glm::vec3 sunIllum;
    float dust;
    glm::vec3 ground;
    float ozone;
    float altitude;
};
static_assert(sizeof(AtmospherePush) == 52, "the atmosphere's push block is 52 bytes");

// 512 >> 3 is 64 and 256 >> 3 is 32; the map needs at least four mip levels for this one to exist.
constexpr uint32_t kSkyReadbackLevel = 3;   // 64 x 32 of the 512 x 256 map

} // namespace

// The physical sky into the map's first level, its mips blitted down, and the 64 x 32 level
// copied out for the SH the slot's next frame fits (ReadFinishedFrame).
void VkRenderer::DrawPhysicalSky(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun,
                                 const glm::vec3& sunIllum) {
    vk::Context& c = *ctx_;
    vk::Image& env = environment;
    // Leaving here records nothing, so the map keeps its last picture and layout.
    if (!pipelines.atmosphere || !env.image || env.mipLevels <= kSkyReadbackLevel) return;
    // A view of the first mip by itself, since a colour attachment takes a single level.
    const VkImageView first = c.CreateImageView(env.image, env.format, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    if (!first) return;
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // The map rests in the shader-read layout between updates. Waiting on all commands keeps
    // earlier reads of it ahead of this overwrite. The last four numbers are first layer, layer
    // count, first mip and mip count.
    vk::ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // The old texels are not loaded, so the three-vertex draw below has to cover the whole level.
    vk::BeginColourRendering(cmd, first, {env.width, env.height}, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    const VkViewport viewport{0.0f, 0.0f, float(env.width), float(env.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {env.width, env.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.atmosphere);
    const float length = glm::length(toSun);
    // A zero sun vector would divide by zero in the normalisation, so it becomes straight up. The
    // order of values follows the struct's fields, with the sky settings between the vectors.
    const AtmospherePush push{length > 0.0f ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f), world.sky_air, sunIllum,
                              world.sky_dust, world.ground, world.sky_ozone, world.sky_altitude};
    vkCmdPushConstants(cmd, layouts.atmospherePipeline, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // GenerateMips is told that the first level arrives as a transfer source, so the attachment
    // writes have to be finished and the layout changed before it.
    vk::ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, transfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vk::GenerateMips(cmd, env.image, env.width, env.height, env.mipLevels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    PerFrame& frame = frames[c.frameIndex];
    // GenerateMips leaves the levels readable by shaders, which is why the barrier below starts
    // from that layout. The small level becomes a transfer source for the copy and then goes back,
    // so the whole map ends readable.
    if (frame.skyReadback.buffer) {
        const uint32_t level = kSkyReadbackLevel;
        vk::ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, transfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, level, 1);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        region.imageExtent = {env.width >> level, env.height >> level, 1};
        vkCmdCopyImageToBuffer(cmd, env.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, frame.skyReadback.buffer, 1,
                               &region);
        // Marks this slot's buffer as holding a sky to fit. The copy is merely recorded here, so
        // the texels can't be read until the GPU has finished the frame.
        frame.skyPending = true;
        vk::ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         transfer, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, level, 1);
    }
    const VkDevice device = c.device;
    // The recorded commands still refer to the view, so its destruction is handed to Defer instead
    // of happening here.
    c.Defer([device, first] { vkDestroyImageView(device, first, nullptr); });
}

void VkRenderer::UpdateEnvironment(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun,
                                   const glm::vec3& sunColor) {
    std::string key = SkyCacheKey(world, toSun, sunColor);
    // The key is built from the world settings, the sun's direction and its colour. While they
    // give the same key, the map and its coefficients stay as they are and the call costs one
    // string comparison.
    if (key == environmentKey) return;
    environmentKey = std::move(key);
    // A sky texture wins over the physical sky. This path goes through the frame's command buffer,
    // and its SH follow later from the read-back; the path below has the picture on the CPU and
    // sets both at once.
    if (world.sky_texture.empty() && world.sky_physical) {
        DrawPhysicalSky(cmd, world, toSun, sunColor);
        return;
    }
    const SkyPicture picture = LoadSkyPicture(world);
    if (picture.width <= 0 || picture.height <= 0) return;
    if (!environment.image) return;
    // The map keeps its size and mips: the picture is resampled into its first level, the rest
    // are made on the GPU. A frame in flight may still read it.
    vkDeviceWaitIdle(ctx_->device);
    const std::vector<uint16_t> texels = vk::ResampleToHalves(picture.rgb, picture.width, picture.height,
                                                              environment.width, environment.height);
    ctx_->UploadImage(environment, {texels.data()}, {texels.size() * sizeof(uint16_t)}, true);
    // The light is fitted from the picture at its own size, not from the resampled texels.
    ProjectSh9(picture.rgb.data(), picture.width, picture.height, skySh);
}

} // namespace kx
