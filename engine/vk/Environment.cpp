// The environment map the sky and the lit surfaces read: the level's sky texture or the
// procedural gradient, with its mips, and the nine SH coefficients of its light.
#include <vector>

#include "core/Log.h"
#include "render/GlSky.h"
#include "scene/Scene.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

namespace kx {

void VkRenderer::UpdateEnvironment(VkCommandBuffer, const WorldSettings& world, const glm::vec3& toSun,
                                   const glm::vec3& sunColor) {
    std::string key = SkyCacheKey(world, toSun, sunColor);
    if (key == environmentKey) return;
    environmentKey = std::move(key);
    // The physical sky is drawn on the GPU by the atmosphere pass, which isn't recorded yet: the
    // map keeps what it holds.
    if (world.sky_texture.empty() && world.sky_physical) return;
    const SkyPicture picture = LoadSkyPicture(world);
    if (picture.width <= 0 || picture.height <= 0) return;
    if (!environment.image) return;
    // The map keeps its size and mips: the picture is resampled into its first level, the rest
    // are made on the GPU. A frame in flight may still read it.
    vkDeviceWaitIdle(ctx_->device);
    const std::vector<uint16_t> texels = vk::ResampleToHalves(picture.rgb, picture.width, picture.height,
                                                              environment.width, environment.height);
    ctx_->UploadImage(environment, {texels.data()}, {texels.size() * sizeof(uint16_t)}, true);
    ProjectSh9(picture.rgb.data(), picture.width, picture.height, skySh);
}

} // namespace kx
