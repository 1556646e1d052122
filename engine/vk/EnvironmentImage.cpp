// The environment map the sky and the lit surfaces read: the level's sky texture or the
// procedural gradient, with its mips, and the nine SH coefficients of its light.
#include "vk/EnvironmentImage.h"

#include <vector>

#include <glm/geometric.hpp>

#include "render/GlSky.h"
#include "scene/WorldSettings.h"
#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

// vk_atmosphere.frag's push block: 52 bytes.
struct AtmospherePush {
    // This has to match the shader's block field by field; the assert below would catch a changed
    // size but not two swapped floats.
    glm::vec3 toSun;
    float air;
    glm::vec3 sunIllum;
    float dust;
    glm::vec3 ground;
    float ozone;
    float altitude;
};
static_assert(sizeof(AtmospherePush) == 52, "the atmosphere's push block is 52 bytes");

// The read-back size in ReadSkyLevel, 64 x 32, follows from this level and from the map size in
// Init, so the three change together.
constexpr uint32_t kSkyReadbackLevel = 3;   // 64 x 32 of the 512 x 256 map

} // namespace

// The physical sky into the map's first level, its mips blitted down, and the 64 x 32 level
// copied out for the SH the slot's next frame fits (ReadFinishedFrame).
void EnvironmentImage::Init(Context& device) {
    // The pointer is kept for Update and Release, so the context has to outlive its use here.
    device_ = &device;
    // Ten levels take 512 x 256 down to 1 x 1. The usages serve the clear and upload (transfer
    // destination), the mips and read-back (transfer source), the sky pass (colour attachment) and
    // the shaders' reads.
    map = device.CreateImage(512, 256, VK_FORMAT_R16G16B16A16_SFLOAT,
                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                10, 1, VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, 0, true);
}

void EnvironmentImage::Release() {
    // With the key gone, an Update after a new Init fills the new map even if the sky is the same.
    // The pointer test lets Release run on an object that was never initialised.
    key.clear();
    if (device_) device_->DestroyImage(map);
}

void EnvironmentImage::ClearToBlack(VkCommandBuffer cmd) const {
    if (!map.image) return;
    // Starting from the undefined layout throws away what the map held, so this belongs before the
    // first Update. It is also what brings the map into the shader-read layout that
    // DrawPhysicalSky names as its starting point.
    ImageBarrier(cmd, map.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue zero{};
    // Covers every mip level, so a lookup at any roughness or distance reads black before the
    // first sky is made.
    VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
    vkCmdClearColorImage(cmd, map.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
    ImageBarrier(cmd, map.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

void EnvironmentImage::ReadSkyLevel(const void* halves) {
    const auto* texels = static_cast<const uint16_t*>(halves);
    // 2048 is 64 x 32 texels. Each has four halves, so the caller's memory must hold 16384 bytes,
    // and the GPU must have finished writing them. Alpha is dropped: texel 1 reads halves 4, 5 and
    // 6 into floats 3, 4 and 5.
    std::vector<float> rgb(2048 * 3);
    for (size_t i = 0; i < 2048; ++i)
        for (size_t k = 0; k < 3; ++k) rgb[i * 3 + k] = HalfToFloat(texels[i * 4 + k]);
    // Replaces the coefficients that Ambient and Sh answer with. Until this runs, a newly drawn
    // physical sky is still lit by the earlier fit.
    ProjectSh9(rgb.data(), 64, 32, sh);
}

// Works from the nine coefficients alone and never touches the GPU map, so it can be called while
// frames are in flight.
glm::vec3 EnvironmentImage::Ambient(const glm::vec3& direction) const { return EvaluateSh9(sh, direction); }

void EnvironmentImage::DrawPhysicalSky(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun,
                                       const glm::vec3& sunIllum, const SkyDrawing& drawing) {
    Context& c = *device_;
    Image& env = map;
    if (!env.image || env.mip_levels <= kSkyReadbackLevel) return;
    // The pipeline is looked up at each draw because it may not be ready yet. This comes before
    // the view is made, so leaving here has nothing to destroy.
    const VkPipeline atmosphere = ReadPipeline(drawing.atmosphere);
    if (!atmosphere) return;
    // The attachment must be one mip level, which the map's own view over all ten is not.
    const VkImageView first = c.CreateImageView(env.image, env.format, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    if (!first) return;
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // Shader reads of the old sky from earlier commands finish before the first level is
    // overwritten. The other levels keep their layout here and are left to GenerateMips.
    ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Loading is skipped because every texel is to be replaced; a draw that left gaps would leave
    // undefined texels there.
    BeginColourRendering(cmd, first, {env.width, env.height}, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    const VkViewport viewport{0.0f, 0.0f, float(env.width), float(env.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {env.width, env.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Cull mode, viewport and scissor are set on the command buffer here, so the pass doesn't
    // depend on what was recorded before it.
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, atmosphere);
    const float length = glm::length(toSun);
    // The sun direction goes in at unit length. A vector of (0, 0, 0) has none, so straight up
    // stands in and the shader gets no NaN. The illuminance is passed unscaled.
    const AtmospherePush push{length > 0.0f ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f), world.sky_air, sunIllum,
                              world.sky_dust, world.ground, world.sky_ozone, world.sky_altitude};
    vkCmdPushConstants(cmd, drawing.layout, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, transfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Has to follow the draw and its barrier, since each smaller level is made from the one above
    // and level 3 is copied out below.
    GenerateMips(cmd, env.image, env.width, env.height, env.mip_levels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The read-back is optional: without a buffer the sky is still drawn, but no new SH follow
    // from it.
    if (drawing.readback && drawing.readback->buffer) {
        const uint32_t level = kSkyReadbackLevel;
        ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, transfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, level, 1);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        // Gives 64 x 32 from the 512 x 256 map; at 8 bytes a texel the buffer needs 16384 bytes.
        region.imageExtent = {env.width >> level, env.height >> level, 1};
        vkCmdCopyImageToBuffer(cmd, env.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, drawing.readback->buffer, 1,
                               &region);
        // Tells the slot's owner that a level waits for ReadSkyLevel once the frame's commands are
        // done on the GPU.
        if (drawing.pending) *drawing.pending = true;
        // Puts the level back with its neighbours in the shader-read layout, so this frame's later
        // passes can sample the whole map and the next redraw finds the layout it expects.
        ImageBarrier(cmd, env.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         transfer, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, level, 1);
    }
    const VkDevice device = c.device;
    // The device handle is captured by value, so the deferred call needs neither this object nor
    // the context reference.
    c.Defer([device, first] { vkDestroyImageView(device, first, nullptr); });
}

void EnvironmentImage::Update(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun,
                              const glm::vec3& sunColor, const SkyDrawing& drawing) {
    // The key stands for what shapes the sky, so calling this every frame is cheap while nothing
    // changes. Forget empties it to force a remake.
    std::string made = SkyCacheKey(world, toSun, sunColor);
    if (made == key) return;
    key = std::move(made);
    // A named sky texture takes precedence. The physical sky is recorded into cmd, while the
    // picture path below uploads through the context and doesn't use cmd.
    if (world.sky_texture.empty() && world.sky_physical) {
        DrawPhysicalSky(cmd, world, toSun, sunColor, drawing);
        return;
    }
    const SkyPicture picture = LoadSkyPicture(world);
    // A picture without texels leaves both the map and the coefficients as they were.
    if (picture.width <= 0 || picture.height <= 0) return;
    if (!map.image) return;
    // The map keeps its size and mips: the picture is resampled into its first level, the rest
    // are made on the GPU. A frame in flight may still read it.
    vkDeviceWaitIdle(device_->device);
    const std::vector<uint16_t> texels =
        ResampleToHalves(picture.rgb, picture.width, picture.height, map.width, map.height);
    // The size is in bytes, two for each half, and the texels stay alive in the local vector
    // during the call.
    device_->UploadImage(map, {texels.data()}, {texels.size() * sizeof(uint16_t)}, true);
    // Sets the coefficients straight away, with no read-back, from the floats before they are
    // resampled and rounded to halves.
    ProjectSh9(picture.rgb.data(), picture.width, picture.height, sh);
}

} // namespace kx::vk
