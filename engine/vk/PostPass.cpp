// The post chain: automatic exposure (luminance, its reduction and the adaptation, read back for
// the next frames), bloom's down and up chain, the tonemap with grading and the spatial upscale,
// and the HDR encode of the picture with the interface over it.
#include "vk/PostPass.h"

#include <algorithm>
#include <cmath>

#include "render/GlFogTonemap.h"
#include "scene/WorldSettings.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

// A target the fragment shaders read goes to colour-attachment layout, and back.
void ToAttachment(VkCommandBuffer cmd, VkImage image, VkImageLayout from, uint32_t layer = 0, uint32_t layers = 1) {
    // Source access is 0 because callers come from the undefined layout: no old contents need to
    // be made visible, and waiting for earlier reads and writes to finish is enough.
    ImageBarrier(cmd, image, from, kAttachment,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, layer, layers, 0, 1);
}

// The image must be in colour-attachment layout with its rendering ended. Only fragment shaders
// are made to wait; a compute reader would need its own barrier.
void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
}

VkExtent2D SizeOf(const Image& image) { return {image.width, image.height}; }

// Field order is the shader's layout. The vec2 and six floats take 32 bytes, so filter starts at
// byte 64, on the 16-byte boundary a vec4 array needs.
struct TonemapPush {
    glm::vec4 whiteBalance;
    glm::vec4 grade;
    glm::vec2 texel;
    float bloom, autoExposure, sharpen, lut, hdr, peak;
    glm::vec4 filter[3];
    glm::vec4 glitch;
};
// 128 bytes is also the least push-constant space Vulkan guarantees. The block is full, which is
// why the w lanes of filter carry unrelated values.
static_assert(sizeof(TonemapPush) == 128, "the tonemap's push block is 128 bytes");

struct AdaptPush {
    float dt, bias, range;
    int32_t reset;
};

struct BloomDownPush {
    glm::vec2 texel;
    int32_t first;
};

// Both vec2s describe the source image, not the target.
struct SpatialPush {
    glm::vec2 size, texel;
    float sharpness;
};

// mode is 1 for the HDR10 pipeline and 2 for the scRGB one, as ComposeHdr sets it.
struct ComposePush {
    float mode, paperWhite, hudNits;
};

// The tonemap's push block: white balance and grade, bloom, sharpening, the colour filter and the
// glitch of the level.
TonemapPush TonemapParameters(const PostInputs& in, VkExtent2D extent, bool bloomRan, bool graded, bool hdr) {
    const WorldSettings& world = *in.world;
    const FrameOptions& options = *in.options;
    TonemapPush push{};
    push.whiteBalance = glm::vec4(WhiteBalance(world.temperature, world.tint), world.exposure);
    push.grade = {world.saturation, world.contrast, world.vignette, world.filmic ? 1.0f : 0.0f};
    push.texel = {1.0f / float(extent.width), 1.0f / float(extent.height)};
    // When bloom did not run, its binding holds the picture itself, and a strength of 0 keeps the
    // picture from being added to itself.
    push.bloom = bloomRan ? world.bloom * 0.06f : 0.0f;
    push.autoExposure = world.auto_exposure ? 1.0f : 0.0f;
    push.sharpen = in.sharpen;
    push.lut = graded ? 1.0f : 0.0f;
    push.hdr = hdr ? 1.0f : 0.0f;
    // Peak brightness as a multiple of paper white: 1000 over 200 gives 5, while a peak of 100
    // under the same paper white is raised to 200 and gives 1. The divisor's floor of 1 prevents
    // division by zero.
    push.peak = std::max(options.hdr_peak, options.hdr_paper_white) / std::max(1.0f, options.hdr_paper_white);
    const float* m = options.colour_filter;   // row by row
    // Turns rows into columns: filter[0] takes m[0], m[3] and m[6]. The w lanes are filled further
    // down.
    for (int column = 0; column < 3; ++column) push.filter[column] = {m[column], m[3 + column], m[6 + column], 0.0f};
    glm::vec2 seed(0.0f);
    GlitchParams(world, options.reduce_flashing, push.glitch, seed);
    push.filter[0].w = seed.x;
    push.filter[1].w = seed.y;
    // Tells the shader whether picture and target match pixel for pixel: 1 at equal sizes, 0 when
    // a 1280x720 picture goes to a 1920x1080 target.
    push.filter[2].w = in.picture.width == extent.width && in.picture.height == extent.height ? 1.0f : 0.0f;
    return push;
}

} // namespace

// The device is kept as a plain pointer and must outlive this object's use of it.
void PostPass::Init(Context& device, PostLending lending) {
    ctx = &device;
    lent = std::move(lending);
}

// Does nothing if Init never ran. The images are destroyed directly, not through deferDestroy as
// in EnsureImage, so the GPU must have finished with them.
void PostPass::Release() {
    if (!ctx) return;
    exposure.Release(*ctx);
    for (Image* i : {&hdrPicture, &hudImage, &spatialIntermediate}) ctx->DestroyImage(*i);
    hdrPending = false;
}

// The tonemap samples both the adapted exposure and the bloom result, so the two passes that make
// them are recorded first.
void PostPass::Record(VkCommandBuffer cmd, const PostInputs& in) {
    RunExposure(cmd, in);
    const VkImageView bloom = RunBloom(cmd, in);
    Tonemap(cmd, in, bloom);
}

Image& PostPass::EnsureImage(Image& image, VkExtent2D size, VkFormat format) {
    if (image.image && image.width == size.width && image.height == size.height && image.format == format)
        return image;
    // Earlier frames may still be using the old image on the GPU, so its destruction is deferred.
    // The new one starts with undefined contents and must be written before it is sampled.
    lent.deferDestroy(image);
    image = ctx->CreateImage(size.width, size.height, format,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    return image;
}

void PostPass::RunExposure(VkCommandBuffer cmd, const PostInputs& in) {
    const Pipelines& p = *lent.pipelines;
    FrameTargets& t = *in.targets;
    const WorldSettings& world = *in.world;
    if (!world.auto_exposure) {
        exposure.TurnOff();
        return;
    }
    // Leaves before anything is recorded, so the exposure state does not advance on a frame that
    // cannot measure it.
    if (!p.luminance || !p.reduce || !p.adapt || !t.luminance64.image || !exposure.Ready()) return;
    const FullscreenDraws& d = lent.draws;
    // One step of a 64 by 64 grid over the picture, 0.015625 in texture coordinates.
    const glm::vec2 cell(1.0f / 64.0f);
    // Each of these passes writes its whole target (its load is "don't care"): from the undefined
    // layout, last frame's contents are dropped, not kept through the transition.
    ToAttachment(cmd, t.luminance64.image, VK_IMAGE_LAYOUT_UNDEFINED);
    d.fullscreen(cmd, p.luminance, t.luminance64.view, SizeOf(t.luminance64),
                 d.postSet({{in.picture.view, kRead}}, false), &cell, sizeof cell);
    ToShaderRead(cmd, t.luminance64.image);

    ToAttachment(cmd, t.luminance8.image, VK_IMAGE_LAYOUT_UNDEFINED);
    // Point sampled, so the shader gets exact texels of the first pass and not blends of
    // neighbours.
    d.fullscreen(cmd, p.reduce, t.luminance8.view, SizeOf(t.luminance8),
                 d.postSet({{t.luminance64.view, kRead}}, true), nullptr, 0);
    ToShaderRead(cmd, t.luminance8.image);

    const Image& next = exposure.Next();
    // A long frame counts as at most 0.1: a dt of 0.5 after a stall adapts as 0.1, and a negative
    // one as 0. The last value tells the shader to reset.
    const AdaptPush adapt{std::clamp(in.dt, 0.0f, 0.1f), world.exposure_bias, std::max(world.exposure_range, 0.0f),
                          exposure.Jumps() ? 1 : 0};
    ToAttachment(cmd, next.image, VK_IMAGE_LAYOUT_UNDEFINED);
    // Reads the previous adapted value and writes the new one to another image, as a pass cannot
    // ordinarily sample the texel it is rendering to.
    d.fullscreen(cmd, p.adapt, next.view, {1, 1},
                 d.postSet({{t.luminance8.view, kRead}, {exposure.Adapted().view, kRead}}, true), &adapt,
                 sizeof adapt);
    ReadBackExposure(cmd, *in.frame, next);
    // Comes after the draw and the copy, which both need Next() and Adapted() as they were. The
    // tonemap asks Adapted() afterwards.
    exposure.Advance();
    ctx->Timestamp("exposure");
}

// The new texel goes back to the CPU; it is read when this frame slot comes round again.
void PostPass::ReadBackExposure(VkCommandBuffer cmd, PerFrame& frame, const Image& next) {
    ImageBarrier(cmd, next.image, kAttachment, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Without a buffer only the copy is skipped. Both transitions still happen, so the texel ends
    // in the shader-read layout in which it is sampled.
    if (frame.exposureReadback.buffer) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {1, 1, 1};
        vkCmdCopyImageToBuffer(cmd, next.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, frame.exposureReadback.buffer,
                               1, &region);
        // Makes the copied bytes visible to host reads; the CPU must still wait until the GPU has
        // finished the frame.
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
        frame.exposurePending = true;
    }
    ImageBarrier(cmd, next.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Shrinks the picture level by level, then walks back up, joining each result with the down level
// of the next larger step. Returns the view for the tonemap to bind, which is the picture itself
// when bloom is off.
VkImageView PostPass::RunBloom(VkCommandBuffer cmd, const PostInputs& in) {
    const Pipelines& p = *lent.pipelines;
    const FullscreenDraws& d = lent.draws;
    FrameTargets& t = *in.targets;
    const PostPicture& picture = in.picture;
    bloomRan = false;
    // Written as a negated comparison, so a NaN strength also turns bloom off. The test for an
    // empty chain also keeps n - 1 below from wrapping.
    if (!in.options->bloom || !(in.world->bloom > 0.0f) || t.bloomDown.empty() || !p.bloomDown || !p.bloomUp)
        return picture.view;
    const size_t n = t.bloomDown.size();
    for (size_t j = 0; j < n; ++j) {
        const VkImageView source = j == 0 ? picture.view : t.bloomDown[j - 1].view;
        const glm::vec2 size = j == 0 ? glm::vec2(picture.width, picture.height)
                                      : glm::vec2(t.bloomDown[j - 1].width, t.bloomDown[j - 1].height);
        // The texel size is the source's: the picture's for level 0, then that of the level
        // before. The flag marks the one pass that reads the picture.
        const BloomDownPush push{1.0f / size, j == 0 ? 1 : 0};
        // Written whole (below): nothing of last frame's level is kept.
        ToAttachment(cmd, t.bloomDown[j].image, VK_IMAGE_LAYOUT_UNDEFINED);
        d.fullscreen(cmd, p.bloomDown, t.bloomDown[j].view, SizeOf(t.bloomDown[j]),
                     d.postSet({{source, kRead}}, false), &push, sizeof push);
        ToShaderRead(cmd, t.bloomDown[j].image);
    }
    // With three levels, i = 2 joins down[2] and down[1] into up[1], then i = 1 joins up[1] and
    // down[0] into up[0]. Stopping at 1 keeps the unsigned index from wrapping; a single level
    // skips the loop.
    for (size_t i = n - 1; i >= 1; --i) {
        const Image& below = i == n - 1 ? t.bloomDown[n - 1] : t.bloomUp[i];
        const glm::vec2 texel = 1.0f / glm::vec2(below.width, below.height);
        ToAttachment(cmd, t.bloomUp[i - 1].image, VK_IMAGE_LAYOUT_UNDEFINED);
        d.fullscreen(cmd, p.bloomUp, t.bloomUp[i - 1].view, SizeOf(t.bloomUp[i - 1]),
                     d.postSet({{below.view, kRead}, {t.bloomDown[i - 1].view, kRead}}, false), &texel,
                     sizeof texel);
        ToShaderRead(cmd, t.bloomUp[i - 1].image);
    }
    bloomRan = true;
    ctx->Timestamp("bloom");
    return n > 1 ? t.bloomUp[0].view : t.bloomDown[0].view;
}

// Picks the tonemap's target in order: an image given by the caller, the HDR picture, the spatial
// intermediate, the swapchain. It also creates the images that choice needs, so it is more than a
// query.
PostPass::Output PostPass::ChooseOutput(const PostInputs& in) {
    const Pipelines& p = *lent.pipelines;
    Context& c = *ctx;
    const VkExtent2D window = c.swapchainExtent;
    // HDR needs both a known mode and its compose pipeline; otherwise the handle is null and
    // output stays on the ordinary path.
    const VkPipeline compose = c.hdrMode == 1 ? p.hdr10Compose : c.hdrMode == 2 ? p.scrgbCompose : VK_NULL_HANDLE;
    Output out;
    out.extent = window;
    out.pipeline = p.tonemap;
    out.hdr = !in.output.image && compose;
    if (out.hdr) {
        EnsureImage(hdrPicture, window, VK_FORMAT_R16G16B16A16_SFLOAT);
        EnsureImage(hudImage, window, hudFormat);
        // Sends PresentHud down the HDR path this frame; ComposeHdr clears it.
        hdrPending = true;
    }
    out.spatial = in.spatial && !out.hdr && !in.output.image;
    // Uses the swapchain's format because the same tonemap pipeline draws to either image, and a
    // pipeline is tied to its attachment format.
    if (out.spatial) EnsureImage(spatialIntermediate, in.renderSize, c.swapchainFormat);
    if (in.output.image) {
        out.image = in.output.image;
        out.view = in.output.view;
        out.extent = {in.output.width, in.output.height};
        out.layer = in.output.layer;
    } else if (out.hdr) {
        out.image = hdrPicture.image;
        out.view = hdrPicture.view;
        out.pipeline = p.tonemapHdr;
    } else if (out.spatial) {
        out.image = spatialIntermediate.image;
        out.view = spatialIntermediate.view;
        out.extent = in.renderSize;
    } else {
        out.image = c.swapchainImages[c.imageIndex];
        out.view = c.swapchainViews[c.imageIndex];
    }
    return out;
}

void PostPass::Tonemap(VkCommandBuffer cmd, const PostInputs& in, VkImageView bloom) {
    const Output out = ChooseOutput(in);
    if (!out.image || !out.view || !out.pipeline) return;
    const bool graded = in.gradingTable != VK_NULL_HANDLE;
    const TonemapPush push = TonemapParameters(in, out.extent, bloomRan, graded, out.hdr);
    const VkImageView picture = in.picture.view;
    // Bindings without an image of their own get the picture, so all four hold a valid view. The
    // lut value in the push block marks the table as unused.
    const VkImageView table = graded ? in.gradingTable : picture;
    const VkImageView adaptation = exposure.Adapted().view ? exposure.Adapted().view : picture;
    const FullscreenDraws& d = lent.draws;
    // Only the chosen layer is transitioned, so other layers of a caller's image keep their
    // contents.
    ToAttachment(cmd, out.image, VK_IMAGE_LAYOUT_UNDEFINED, out.layer);
    d.fullscreen(cmd, out.pipeline, out.view, out.extent,
                 d.postSet({{picture, kRead}, {bloom, kRead}, {adaptation, kRead}, {table, kRead}}, false), &push,
                 sizeof push);
    ctx->Timestamp("tonemap");
    if (out.spatial) SpatialUpscale(cmd, in);
}

void PostPass::SpatialUpscale(VkCommandBuffer cmd, const PostInputs& in) {
    const VkPipeline upscale = lent.pipelines->spatialUpscale;
    if (!upscale) return;
    Context& c = *ctx;
    const FullscreenDraws& d = lent.draws;
    ToShaderRead(cmd, spatialIntermediate.image);
    // After this pass the swapchain image is in colour-attachment layout, as after a direct
    // tonemap, and PresentHud's barrier relies on that.
    ToAttachment(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED);
    const VkExtent2D size = in.renderSize;
    // For a 1280x720 render the texel is 1/1280 by 1/720; the window's size comes in only through
    // the target extent.
    const SpatialPush up{glm::vec2(size.width, size.height), 1.0f / glm::vec2(size.width, size.height),
                         std::clamp(in.options->spatial_sharpness, 0.0f, 1.0f)};
    d.fullscreen(cmd, upscale, c.swapchainViews[c.imageIndex], c.swapchainExtent,
                 d.postSet({{spatialIntermediate.view, kRead}}, false), &up, sizeof up);
    c.Timestamp("spatial upscale");
}

// True only between a tonemap that chose HDR and the ComposeHdr that finishes it, so ask after
// Record.
bool PostPass::InterfaceInHdr() const { return hdrPending && ctx && ctx->hdrMode != 0 && hudImage.image; }

// Leaves rendering open for the interface's draws; the caller ends it before ComposeHdr. The clear
// removes last frame's interface.
void PostPass::BeginHdrInterface(VkCommandBuffer cmd) {
    ToAttachment(cmd, hudImage.image, VK_IMAGE_LAYOUT_UNDEFINED);
    BeginColourRendering(cmd, hudImage.view, ctx->swapchainExtent, VK_ATTACHMENT_LOAD_OP_CLEAR);
}

void PostPass::ComposeHdr(VkCommandBuffer cmd, const FrameOptions& options) {
    Context& c = *ctx;
    // Cleared each time, so the next frame takes the HDR path only if its own tonemap chooses it.
    hdrPending = false;
    // Both images are still in the attachment layout of the passes that drew them, and the encode
    // samples both.
    ToShaderRead(cmd, hudImage.image);
    ToShaderRead(cmd, hdrPicture.image);
    ToAttachment(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED);
    const Pipelines& p = *lent.pipelines;
    const VkPipeline compose = c.hdrMode == 1 ? p.hdr10Compose : p.scrgbCompose;
    // The same floor of 1 as the divisor of the tonemap's peak, so both passes work from one paper
    // white.
    const float paperWhite = std::max(1.0f, options.hdr_paper_white);
    // The interface gets its own level: paper white 200 with brightness 0.5 gives 100, and a
    // brightness of 0 is raised to 0.25 and gives 50, so it cannot vanish.
    const ComposePush push{c.hdrMode == 1 ? 1.0f : 2.0f, paperWhite,
                           paperWhite * std::clamp(options.hud_brightness, 0.25f, 4.0f)};
    const FullscreenDraws& d = lent.draws;
    if (compose)
        d.fullscreen(cmd, compose, c.swapchainViews[c.imageIndex], c.swapchainExtent,
                     d.postSet({{hdrPicture.view, kRead}, {hudImage.view, kRead}}, false), &push, sizeof push);
    c.Timestamp("HDR encode");
}

} // namespace kx::vk
