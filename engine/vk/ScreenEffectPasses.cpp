#include "vk/ScreenEffectPasses.h"

#include <algorithm>

#include "scene/Camera.h"
#include "scene/WorldSettings.h"
#include "vk/EffectRules.h"

namespace kx::vk {

namespace {

constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

bool HalfFloat(VkFormat hdr) { return hdr == VK_FORMAT_R16G16B16A16_SFLOAT; }

} // namespace

// What the occlusion passes push: the projection's terms that turn depth back into view space.
struct ScreenEffectPasses::AoPush {
    float projection[4];   // P[0][0], P[1][1], P[2][2], P[3][2] of the Vulkan-clip projection
    float texel[2];
    float radius, intensity;
    int32_t orthographic;
};

void ScreenEffectPasses::Init(ScreenEffectLending lending) { lent = std::move(lending); }

void ScreenEffectPasses::Into(VkCommandBuffer cmd, VkPipeline pipeline, const Image& to, VkDescriptorSet set,
                              const void* push, uint32_t size) {
    ColourLayout(cmd, to.image, kRead, kAttachment);
    lent.draws.fullscreen(cmd, pipeline, to.view, {to.width, to.height}, set, push, size);
    ColourLayout(cmd, to.image, kAttachment, kRead);
}

void ScreenEffectPasses::Occlusion(VkCommandBuffer cmd, FrameTargets& t, const glm::mat4& projection, bool twoViews,
                                   const FrameOptions& options) {
    // The terms of the projection the depth was drawn with, in Vulkan's clip space.
    const glm::mat4 p = VkClipFromGl(projection);
    AoPush push{};
    push.projection[0] = p[0][0];
    push.projection[1] = p[1][1];
    push.projection[2] = p[2][2];
    push.projection[3] = p[3][2];
    push.texel[0] = 1.0f / float(t.depth.width);
    push.texel[1] = 1.0f / float(t.depth.height);
    push.radius = options.ao_radius;
    push.intensity = options.ao_intensity;
    push.orthographic = p[3][3] > 0.5f ? 1 : 0;
    // Two views: each eye's occlusion from its layer of the depth, blurred into its half of the
    // occlusion image, where the eyes lie side by side.
    const uint32_t eyes = twoViews && t.depthLayers[1] ? 2u : 1u;
    for (uint32_t eye = 0; eye < eyes; ++eye)
        OccludeEye(cmd, t, push, eyes == 2 ? t.depthLayers[eye] : t.depth.view, eye);
}

void ScreenEffectPasses::OccludeEye(VkCommandBuffer cmd, FrameTargets& t, AoPush push, VkImageView depth,
                                    uint32_t eye) {
    static_assert(sizeof(AoPush) == 36, "the occlusion passes push 36 bytes");
    const Pipelines& p = *lent.pipelines;
    const FullscreenDraws& d = lent.draws;
    const VkExtent2D aoSize{t.aoRaw.width, t.aoRaw.height};
    ColourLayout(cmd, t.aoRaw.image, kRead, kAttachment);
    d.fullscreen(cmd, p.ssao, t.aoRaw.view, aoSize, d.postSet({{depth, kDepthRead}}, true), &push, sizeof push);
    ColourLayout(cmd, t.aoRaw.image, kAttachment, kRead);

    push.texel[0] = 1.0f / float(t.aoRaw.width);
    push.texel[1] = 1.0f / float(t.aoRaw.height);
    push.radius = push.intensity = 0.0f;
    ColourLayout(cmd, t.ao.image, kRead, kAttachment);
    const VkRect2D half{{int32_t(eye * aoSize.width), 0}, aoSize};
    lent.within(cmd, p.aoBlur, t.ao.view, half, d.postSet({{t.aoRaw.view, kRead}, {depth, kDepthRead}}, false), &push,
                sizeof push);
    ColourLayout(cmd, t.ao.image, kAttachment, kRead);
}

void ScreenEffectPasses::CopyDepth(VkCommandBuffer cmd, FrameTargets& t) {
    ImageBarrier(cmd, t.depth.image, kDepthRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    ImageBarrier(cmd, t.depthCopy.image, kDepthRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    // Each view's layer goes into its own part of the copy, the views side by side.
    VkImageCopy regions[2]{};
    const uint32_t views = std::min(t.depth.layers, t.depthCopy.width / std::max(t.depth.width, 1u));
    for (uint32_t view = 0; view < views; ++view) {
        VkImageCopy& region = regions[view];
        region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, view, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        region.dstOffset = {int32_t(view * t.depth.width), 0, 0};
        region.extent = {t.depth.width, t.depth.height, 1};
    }
    vkCmdCopyImage(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.depthCopy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, views, regions);
    ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kDepthRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, kSampledStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_DEPTH_BIT);
    ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | kDepthStages,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
}

bool ScreenEffectPasses::Subsurface(VkCommandBuffer cmd, FrameTargets& t, VkFormat hdr, const glm::mat4& projection,
                                    const Camera& camera) {
    const Pipelines& p = *lent.pipelines;
    // Both passes draw in the half-float format the pipeline was made for.
    if (!p.sss || !t.scratchColor.image || !HalfFloat(hdr)) return false;
    // sss.frag's uniforms, in its order: near, far, pixels a metre spans a metre away, final
    // pass, orthographic, one texel along the pass.
    struct SssPush {
        float nearPlane, farPlane, scale;
        int32_t final, orthographic;
        float pad;
        glm::vec2 dir;
    } push{camera.near_plane, camera.far_plane, float(t.sceneColor.height) * projection[1][1] * 0.5f, 0,
           camera.orthographic ? 1 : 0, 0.0f, {1.0f / float(t.sceneColor.width), 0.0f}};
    static_assert(sizeof(SssPush) == 32, "sss.frag takes 32 bytes");
    const FullscreenDraws& d = lent.draws;
    // Across into the scratch image, then down back into the scene colour.
    const Image* passes[2][2] = {{&t.sceneColor, &t.scratchColor}, {&t.scratchColor, &t.sceneColor}};
    const VkExtent2D size{t.sceneColor.width, t.sceneColor.height};
    for (const auto& [from, to] : passes) {
        ColourLayout(cmd, to->image, kRead, kAttachment);
        d.fullscreen(cmd, p.sss, to->view, size,
                     d.postSet({{from->view, kRead}, {t.specular.view, kRead}, {t.depth.view, kDepthRead}}, true),
                     &push, sizeof push);
        ColourLayout(cmd, to->image, kAttachment, kRead);
        push.final = 1;
        push.dir = {0.0f, 1.0f / float(t.sceneColor.height)};
    }
    return true;
}

bool ScreenEffectPasses::FogBuilt(const FrameTargets& t, VkFormat hdr) const {
    const Pipelines& p = *lent.pipelines;
    return p.volumetric && p.fogApply && t.fog.image && HalfFloat(hdr);
}

void ScreenEffectPasses::Fog(VkCommandBuffer cmd, FrameTargets& t, VkFormat hdr, const FogInputs& in) {
    if (!FogBuilt(t, hdr) || !in.picture || !in.view) return;
    const Pipelines& p = *lent.pipelines;
    const FullscreenDraws& d = lent.draws;
    // The march reads every lamp the frame lists: the cookie variant only when one of those is a
    // spot with a cookie.
    const VkPipeline march = in.cookies && p.volumetricCookies ? p.volumetricCookies : p.volumetric;
    const VkDescriptorSet marchSet = d.postSet({{in.view->depth.view, kDepthRead}}, false);
    const VkDescriptorSet applySet = d.postSet({{t.fog.view, kRead}}, false);
    if (!marchSet || !applySet) return;
    const float sh0[3] = {in.skySh0.x, in.skySh0.y, in.skySh0.z};
    const WorldSettings& world = *in.world;
    const VolumetricPush push =
        VolumetricPushFor(sh0, in.environmentStrength, world.fog, world.fog_height, world.fog_falloff,
                          world.fog_anisotropy, world.fog_distance, world.fog_lamps, in.frame, in.view->eye);
    Into(cmd, march, t.fog, marchSet, &push, sizeof push);
    // Blended over the picture as it stands (ONE, SRC_ALPHA); Vulkan lays the fog on unblurred.
    const int32_t blur = 0;
    ColourLayout(cmd, in.picture->image, kRead, kAttachment);
    lent.over(cmd, p.fogApply, *in.picture, applySet, &blur, sizeof blur);
    ColourLayout(cmd, in.picture->image, kAttachment, kRead);
}

const Image* ScreenEffectPasses::MotionBlurAndDof(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in) {
    // Both run on the view's picture the anti-aliasing left at the output size.
    const Image* picture = in.picture;
    const bool onePicture = in.view && picture && t.outputA.image && t.outputB.image &&
                            picture->width == t.outputA.width && picture->height == t.outputA.height;
    if (!onePicture) {
        focusValid = false;
        return picture;
    }
    return DepthOfField(cmd, t, in, MotionBlur(cmd, t, in, picture));
}

const Image* ScreenEffectPasses::MotionBlur(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in,
                                            const Image* picture) {
    const FrameOptions& options = *in.options;
    // The pipeline is read (waited for while it is made) only when the blur runs.
    if (!MotionBlurRuns(options.motion_blur, options.taa, options.motion_blur_shutter)) return picture;
    const VkPipeline blur = lent.pipelines->motionBlur;
    if (!blur) return picture;
    const MotionBlurPush push =
        MotionBlurPushFor(t.outputA.width, t.outputA.height, options.motion_blur_shutter, in.frame);
    const VkDescriptorSet set = lent.draws.postSet(
        {{picture->view, kRead}, {in.view->normalMotion.view, kRead}, {in.view->depth.view, kDepthRead}}, false);
    if (!set) return picture;
    Into(cmd, blur, t.outputA, set, &push, sizeof push);
    return &t.outputA;
}

const Image* ScreenEffectPasses::DepthOfField(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in,
                                              const Image* picture) {
    const Pipelines& p = *lent.pipelines;
    const bool dof = in.depthOfField && p.focus && p.dof && p.dofComposite && t.focusA.image && t.focusB.image &&
                     t.halfOutput.image;
    if (!dof) {
        focusValid = false;
        return picture;
    }
    const Camera& camera = *in.camera;
    const WorldSettings& world = *in.world;
    const FullscreenDraws& d = lent.draws;
    const VkImageView depth = in.view->depth.view;
    // Focus: the 1 x 1 pair ping-pongs, this frame's into the one not read. The right eye of a
    // two-view frame reads the one the left eye's pass just wrote.
    const bool focusNow = !(in.sameFocus && focusValid);
    const Image& previous = focusIndex ? t.focusB : t.focusA;
    const Image& focus = focusNow ? (focusIndex ? t.focusA : t.focusB) : previous;
    const FocusPush focusPush = FocusPushFor(camera.near_plane, camera.far_plane, world.dof_focus, in.dt, focusValid);
    const VkDescriptorSet focusSet = focusNow ? d.postSet({{depth, kDepthRead}, {previous.view, kRead}}, true)
                                              : VK_NULL_HANDLE;
    const DofPush dofPush = DofPushFor(camera.near_plane, camera.far_plane, camera.VerticalFov(), world.dof_fstop,
                                       t.outputB.width, t.outputB.height);
    const VkDescriptorSet blurSet =
        d.postSet({{picture->view, kRead}, {depth, kDepthRead}, {focus.view, kRead}}, false);
    const VkDescriptorSet compositeSet = d.postSet({{picture->view, kRead}, {t.halfOutput.view, kRead}}, false);
    if ((focusNow && !focusSet) || !blurSet || !compositeSet) {
        focusValid = false;
        return picture;
    }
    if (focusNow) {
        Into(cmd, p.focus, focus, focusSet, &focusPush, sizeof focusPush);
        focusIndex ^= 1u;
        focusValid = true;
    }
    Into(cmd, p.dof, t.halfOutput, blurSet, &dofPush, sizeof dofPush);
    // The output the motion blur didn't write: the picture may be outputA.
    const Image& out = picture == &t.outputB ? t.outputA : t.outputB;
    Into(cmd, p.dofComposite, out, compositeSet, nullptr, 0);
    return &out;
}

} // namespace kx::vk
