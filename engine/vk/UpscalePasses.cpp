// The vendor upscale in place of the TAA resolve, frame generation's per-frame data and the
// HUD-less copy of the finished frame.
#include "vk/UpscalePasses.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "scene/Camera.h"
#include "vk/FrameResources.h"
#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

// Hands a rendered frame to one of three upscaling libraries, chosen by the view's mode: 1 for
// FSR, 2 for XeSS and 3 for DLSS. It also supplies what frame generation needs. FSR and XeSS get
// jitter, motion scale and reset along with their images, while DLSS gets only images in Upscale
// and takes the rest from SendDlssCamera. CopyHudless fills the target that both frame generators
// receive as their HUD-less picture. Images are expected in the shader-read layout between these
// calls, and each barrier pair puts them back.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Seconds to milliseconds, limited to 0 to 100: 0.016 gives 16, while a two-second stall gives 100
// and a negative step 0.
float FrameTimeMs(float dt) { return std::clamp(dt, 0.0f, 0.1f) * 1000.0f; }

float VerticalFovRadians(const Camera& camera) { return camera.VerticalFov() * 3.14159265f / 180.0f; }

void Copy3(float out[3], const glm::vec3& v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

} // namespace

void UpscalePasses::Release() {
    fsr.Release();
    xess.Release();
}

// Returns whether the chosen library reported success. An unknown mode runs none and returns
// false, but the output still goes back to the shader-read layout, so the caller can carry on
// either way.
bool UpscalePasses::Upscale(VkCommandBuffer cmd, const UpscaleView& v, FrameTargets& t, const Image& colour) {
    if (!t.upscaled.image || !t.motionVectors.image) return false;
    const Camera& camera = *v.camera;
    const VkExtent2D render = v.render;
    // The history is valid only after an upscale by the same library that succeeded.
    const bool reset = !v.upscalerHistory;
    // GENERAL lets the libraries write the output as a storage image. The stages they use aren't
    // known here, so the barriers on both sides cover all commands.
    ImageBarrier(cmd, t.upscaled.image, kRead, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // What both libraries take alike.
    const auto common = [&](auto& in) {
        in.colour = &colour;
        in.depth = &t.depth;
        in.motionVectors = &t.motionVectors;
        in.output = &t.upscaled;
        in.jitter[0] = v.jitterPixels.x;
        in.jitter[1] = v.jitterPixels.y;
        // The negated render size reverses the vectors and turns fractions of the screen into
        // pixels: 0.01 across a width of 1920 becomes -19.2.
        in.motionVectorScale[0] = -float(render.width);
        in.motionVectorScale[1] = -float(render.height);
        in.reset = reset;
    };
    bool done = false;
    if (v.mode == 1) {
        vk::FsrUpscaler::Inputs in;
        common(in);
        in.frameTimeMs = FrameTimeMs(v.dt);
        in.nearPlane = camera.near_plane;
        in.farPlane = camera.far_plane;
        in.verticalFov = VerticalFovRadians(camera);
        // The lower the render scale, the more sharpening is added to the chosen amount, with the
        // sum held to 0.6. At scale 0.5 and sharpness 0.1 it is 0.3 + 0.1 = 0.4; at full scale
        // only the chosen amount is left.
        in.sharpness = std::min(0.6f, (1.0f - v.renderScale) * 0.6f + v.sharpness);
        done = fsr.Dispatch(cmd, render, in);
    } else if (v.mode == 2) {
        XessUpscaler::Inputs in;
        common(in);
        done = xess.Execute(cmd, render, in);
    } else if (v.mode == 3) {
        Dlss::Inputs in;
        in.colour = &colour;
        in.depth = &t.depth;
        in.motionVectors = &t.motionVectors;
        in.output = &t.upscaled;
        done = Dlss::Get().Evaluate(cmd, render, v.output, v.renderScale, in);
    }
    ImageBarrier(cmd, t.upscaled.image, VK_IMAGE_LAYOUT_GENERAL, kRead, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return done;
}

// Sends the camera when DLSS is started and either upscales this frame or generates frames, since
// generation needs these constants even when another upscaler or TAA made the picture.
void UpscalePasses::SendDlssCamera(const UpscaleView& v, bool frameGeneration) {
    Dlss& dlss = Dlss::Get();
    if (!dlss.started || (v.mode != 3 && !frameGeneration)) return;
    const Camera& camera = *v.camera;
    Dlss::CameraConstants c;
    // Copies 16 floats in glm's own order, which is column by column.
    const auto put = [](float out[16], const glm::mat4& m) { std::memcpy(out, glm::value_ptr(m), 16 * sizeof(float)); };
    // The clip space the frame is drawn in, without the jitter.
    put(c.projection, VkClipFromGl(v.projection));
    put(c.viewProj, VkClipFromGl(v.viewProj));
    put(c.previousViewProj, VkClipFromGl(v.previousViewProj));
    Copy3(c.position, camera.position);
    Copy3(c.up, camera.Up());
    Copy3(c.right, camera.Right());
    Copy3(c.forward, camera.Forward());
    c.nearPlane = camera.near_plane;
    c.farPlane = camera.far_plane;
    c.verticalFov = VerticalFovRadians(camera);
    // The height is held to at least 1 so an empty render size can't divide by zero.
    c.aspect = float(v.render.width) / float(std::max(v.render.height, 1u));
    c.jitter[0] = v.jitterPixels.x;
    c.jitter[1] = v.jitterPixels.y;
    // Only the sign is turned here; unlike the other two libraries' scale, no render size is
    // multiplied in.
    c.motionVectorScale[0] = c.motionVectorScale[1] = -1.0f;
    // Resets only when neither the upscaler nor TAA has a usable history, because frame generation
    // can follow either of them. Upscale looks at the upscaler's history alone.
    c.reset = !v.upscalerHistory && !v.taaHistory;
    dlss.SetConstants(c);
}

// Can be called in two parts: the ordinary call passes depth and motion vectors along with the on
// or off choice, and the hudlessOnly call passes just the HUD-less image. The latter always asks
// for generation on, so it suits only frames that want it.
bool UpscalePasses::DlssFrameGeneration(VkCommandBuffer cmd, FrameTargets& targets, const UpscaleView& v, bool wanted,
                                        bool hudlessOnly) {
    Dlss& dlss = Dlss::Get();
    if (!dlss.frame_generation_available) return false;
    Dlss::FrameGenerationInputs in;
    if (hudlessOnly) {
        in.hudless = &targets.hudless;
        return dlss.SetFrameGeneration(cmd, true, v.render, v.output, in);
    }
    in.depth = &targets.depth;
    in.motionVectors = &targets.motionVectors;
    // A frame that doesn't want generation turns it off.
    return dlss.SetFrameGeneration(cmd, wanted, v.render, v.output, in);
}

// Gives FSR's frame generator the same jitter, motion scale and clamped frame time as the FSR
// upscale, plus the camera's position and axes. The reset rule is SendDlssCamera's, so generation
// continues under TAA as well.
bool UpscalePasses::FrameGenerationInputs(VkCommandBuffer cmd, const UpscaleView& v, FrameTargets& t) {
    const Camera& camera = *v.camera;
    FrameGenerator::PrepareInputs in;
    in.depth = &t.depth;
    in.motionVectors = &t.motionVectors;
    in.hudless = &t.hudless;
    in.jitter[0] = v.jitterPixels.x;
    in.jitter[1] = v.jitterPixels.y;
    in.motionVectorScale[0] = -float(v.render.width);
    in.motionVectorScale[1] = -float(v.render.height);
    in.frameTimeMs = FrameTimeMs(v.dt);
    in.nearPlane = camera.near_plane;
    in.farPlane = camera.far_plane;
    in.verticalFov = VerticalFovRadians(camera);
    in.reset = !v.upscalerHistory && !v.taaHistory;
    Copy3(in.position, camera.position);
    Copy3(in.up, camera.Up());
    Copy3(in.right, camera.Right());
    Copy3(in.forward, camera.Forward());
    return fsrFrameGenerator.Prepare(cmd, v.render, in);
}

// Copies the window's image as it stands when this is recorded, so it has to come after the scene
// is finished and before the HUD is drawn. An image copy neither scales nor converts, hence the
// demand for equal format and size; on a mismatch nothing is recorded and the target keeps its old
// content.
void UpscalePasses::CopyHudless(VkCommandBuffer cmd, Context& c, const Image& h) {
    if (!h.image || c.swapchainImages.empty() || h.format != c.swapchainFormat ||
        h.width != c.swapchainExtent.width || h.height != c.swapchainExtent.height)
        return;
    const VkImage window = c.swapchainImages[c.imageIndex];
    // The window image must arrive as a colour attachment; the barrier makes the copy wait for the
    // drawing already recorded into it.
    ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    ImageBarrier(cmd, h.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.extent = {h.width, h.height, 1};
    vkCmdCopyImage(cmd, window, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, h.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &region);
    ImageBarrier(cmd, h.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // Returns the window image to a colour attachment so drawing can go on over it. Read access is
    // included because blending and a loading render pass read what is already there.
    ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

} // namespace kx::vk
