// Temporal anti-aliasing on Vulkan: the frame's jittered picture resolved into the history pair
// at the output size (which upscales it when the render size is smaller), and the motion-vector
// copy the vendor upscalers take.
#include <glm/vec2.hpp>

#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

// Three 8-byte vectors, two 4-byte flags and a float pack without padding: 24 + 8 + 4 = 36 bytes.
// The pass receives these bytes as they lie here, so a new or moved member shifts the offsets of
// those after it.
struct TaaPush {
    glm::vec2 texel, curTexel, jitter;
    int32_t reset, upscale;
    float blend;
};
static_assert(sizeof(TaaPush) == 36, "the TAA push block is 36 bytes");

// A colour target the fragment shaders read: to the attachment layout and back.
void Draws(VkCommandBuffer cmd, VkImage image) {
    // Earlier use was sampling, so waiting for the fragment stage is enough and there is no write
    // to flush (source access 0). The image must already be in the read layout.
    vk::ImageBarrier(cmd, image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

void Drawn(VkCommandBuffer cmd, VkImage image) {
    // The wait covers all later commands, since the picture may next be sampled from any stage.
    vk::ImageBarrier(cmd, image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

// The two history images swap roles each time: taaHistory names the last result, the other one is
// written. On failure taaPicture stays null and histories.taa turns false, so the next resolve
// that succeeds starts without the old history.
bool VkRenderer::ResolveTaa(VkCommandBuffer cmd) {
    taaPicture = nullptr;
    FrameTargets& t = targets;
    vk::Image& history = t.history[taaHistory];
    vk::Image& resolved = t.history[taaHistory ^ 1u];
    if (!pipelines.taa || !history.image || !resolved.image || !t.normalMotion.image) {
        histories.taa = false;
        return false;
    }
    const vk::Image& scene = ScenePicture();
    const VkDescriptorSet set = AllocPostSet({{scene.view, kRead},
                                              {history.view, kRead},
                                              {t.normalMotion.view, kRead},
                                              {t.depth.view, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL}},
                                             false);
    if (!set) {
        histories.taa = false;
        return false;
    }
    // One differing axis is enough: a 1280x720 scene into a 1920x1080 history upscales, and only
    // then does the shader get the real jitter.
    const bool upscale = scene.width != resolved.width || scene.height != resolved.height;
    TaaPush push{};
    push.texel = {1.0f / float(resolved.width), 1.0f / float(resolved.height)};
    push.curTexel = {1.0f / float(scene.width), 1.0f / float(scene.height)};
    push.jitter = upscale ? taaJitter : glm::vec2(0.0f);
    push.reset = histories.taa ? 0 : 1;
    push.upscale = upscale ? 1 : 0;
    push.blend = 0.1f;
    Draws(cmd, resolved.image);
    FullscreenPass(cmd, pipelines.taa, resolved.view, {resolved.width, resolved.height}, set, &push, sizeof push,
                   false);
    Drawn(cmd, resolved.image);
    // Flipped only after the pass is recorded: if 0 was read and 1 written, the next frame reads
    // 1. The reference was bound before the flip, so taaPicture still points at the image just
    // drawn.
    taaHistory ^= 1u;
    taaPicture = &resolved;
    histories.taa = true;
    return true;
}

// Without the pipeline, either image or a descriptor set, nothing is recorded and the target keeps
// its contents and layout.
void VkRenderer::CopyMotionVectors(VkCommandBuffer cmd) {
    FrameTargets& t = targets;
    if (!pipelines.motion || !t.motionVectors.image || !t.normalMotion.image) return;
    const VkDescriptorSet set = AllocPostSet({{t.normalMotion.view, kRead}}, true);
    if (!set) return;
    Draws(cmd, t.motionVectors.image);
    FullscreenPass(cmd, pipelines.motion, t.motionVectors.view, {t.motionVectors.width, t.motionVectors.height}, set,
                   nullptr, 0, false);
    Drawn(cmd, t.motionVectors.image);
}

} // namespace kx
