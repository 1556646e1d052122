// The frame's targets at the render and output sizes, made again when a size or the view count
// changes, the upscalers' and the fluid surfaces' images, and the formats they take
// (vk/FrameTargetImages.h).
#include "vk/FrameTargetImages.h"

#include <algorithm>
#include <cmath>

#include "vk/FrameRules.h"
#include "vk/LampShadows.h"

namespace kx::vk {

namespace {

// Usage flags joined in the creation calls below. Vulkan allows an image only the uses it was
// created with, so a pass that starts to copy from a target, copy into it or write it as storage
// needs TS, TD or St added where that target is made.
constexpr VkImageUsageFlags S = VK_IMAGE_USAGE_SAMPLED_BIT, C = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            D = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, T = VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
                            St = VK_IMAGE_USAGE_STORAGE_BIT, TS = VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                            TD = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkFormat kRgba16 = VK_FORMAT_R16G16B16A16_SFLOAT;

// Rounds down but never reaches zero: 1081 gives 540, and 1 gives 1 rather than an invalid empty
// side.
uint32_t Half(uint32_t side) { return std::max(side / 2, 1u); }

// Decides the layout and the aspect in RestReadable. A depth format outside these three would be
// moved as a colour image, so a new choice of depth format has to be listed here too.
bool IsDepth(VkFormat f) {
    return f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D24_UNORM_S8_UINT;
}

// Clears by beginning and ending a rendering pass with nothing drawn in it: the clear load
// operation alone writes the black. There is one pass for each layer view, so both eyes' layers of
// a two-view image are cleared.
void ClearBlack(VkCommandBuffer cmd, const Image& image, const std::vector<VkImageView>& layerViews) {
    // Coming from the undefined layout discards whatever the image held, which is fine as the
    // clear follows and nothing earlier has to be waited for.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    for (VkImageView view : layerViews) {
        BeginColourRendering(cmd, view, {image.width, image.height}, VK_ATTACHMENT_LOAD_OP_CLEAR);
        vkCmdEndRendering(cmd);
    }
    // Makes the clear's writes visible to fragment shader reads and leaves the image in the same
    // layout as the other resting colour images.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Changes the layout only. The contents stay undefined, so a pass has to write the image before
// what is read from it means anything, and calling this on an image already in use could lose its
// contents.
void RestReadable(VkCommandBuffer cmd, const Image& image) {
    const bool depth = IsDepth(image.format);
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED,
                 depth ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
}

} // namespace

void RestNewImages(Context& c, const std::vector<const Image*>& images, const Image* clearBlack) {
    std::vector<VkImageView> clearViews;
    // Temporary single-layer views, as the clear draws into one layer at a time while the image's
    // own view may be an array of them.
    if (clearBlack && clearBlack->image)
        for (uint32_t layer = 0; layer < clearBlack->layers; ++layer)
            clearViews.push_back(
                c.CreateImageView(clearBlack->image, clearBlack->format, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1));
    c.SubmitNow([&](VkCommandBuffer cmd) {
        for (const Image* i : images) {
            // Sets may hold images that weren't made, such as the other eye's histories or a lamp
            // mask that doesn't fit; these have no handle and take no barrier.
            if (!i->image) continue;
            // Matched by address, so the image to clear must also be in the list; given only as
            // `clearBlack` it would be neither cleared nor moved.
            if (i == clearBlack)
                ClearBlack(cmd, *i, clearViews);
            else
                RestReadable(cmd, *i);
        }
    });
    // The recorded commands refer to these views, so they are destroyed only after the submission.
    for (VkImageView view : clearViews)
        if (view) vkDestroyImageView(c.device, view, nullptr);
}

// Has to run before the other methods do anything: without a device Ensure, EnsureUpscaler,
// EnsureFluid and Destroy return at once.
void FrameTargetImages::Init(Context& context, DeferDestroy deferDestroy) {
    device = &context;
    defer = std::move(deferDestroy);
    const VkPhysicalDevice gpu = context.physicalDevice;
    const auto supports = [gpu](VkFormat format, VkFormatFeatureFlags features) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(gpu, format, &p);
        // Every asked bit must be there, not just one of them: a format with blit source but no
        // blit destination fails a request for both.
        return (p.optimalTilingFeatures & features) == features;
    };
    const SceneFormats chosen = ChooseSceneFormats(context.singleTarget, ProcessEnv, supports);
    formats.hdr = chosen.hdr;
    formats.depth = chosen.depth;
    // Making a mip chain by blits reads one level, writes the next and filters linearly between
    // them, so all three features are needed. MakeSceneImages keeps the pyramid at one level when
    // this is false.
    formats.hdrBlits = supports(formats.hdr, VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                                 VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
    formats.sceneColor = SceneColourFormats(context.singleTarget, formats.hdr);
}

// Works on the set it is given, which needn't be the current one. A new Image member of
// FrameTargets has to be added to the list here, and to ImagesToRest if shaders read it.
void FrameTargetImages::Destroy(FrameTargets& t) {
    if (!device) return;
    Context& c = *device;
    // The layer views look into the images destroyed below, so they go first. They are nulled
    // because a following one-view set doesn't make them again.
    for (VkImageView* v : {&t.sceneColorLayers[0], &t.sceneColorLayers[1], &t.depthLayers[0], &t.depthLayers[1],
                           &t.normalMotionLayers[0], &t.normalMotionLayers[1], &t.specularLayers[0],
                           &t.specularLayers[1], &t.reflectionWeightLayers[0], &t.reflectionWeightLayers[1]}) {
        if (*v) vkDestroyImageView(c.device, *v, nullptr);
        *v = VK_NULL_HANDLE;
    }
    for (Image* i : {&t.sceneColor, &t.sceneColorPyramid, &t.mirrorColor, &t.mirrorShown, &t.mirrorNormalMotion,
                     &t.mirrorSpecular, &t.mirrorWeight, &t.mirrorDepth, &t.normalMotion, &t.specular,
                     &t.reflectionWeight, &t.scratchColor, &t.outputA, &t.outputB, &t.depth, &t.depthCopy,
                     &t.msaaColor, &t.msaaDepth, &t.aoRaw, &t.ao, &t.halfStorage, &t.rtSunShadow, &t.rtLampShadow,
                     &t.halfA, &t.halfB, &t.fog, &t.halfOutput, &t.focusA, &t.focusB, &t.luminance64, &t.luminance8,
                     &t.history[0], &t.history[1], &t.otherHistory[0], &t.otherHistory[1], &t.motionVectors,
                     &t.upscaled, &t.hudless, &t.fluidDepth, &t.fluidThickness, &t.fluidMotion, &t.fluidSmooth[0],
                     &t.fluidSmooth[1]})
        c.DestroyImage(*i);
    for (Image& i : t.bloomDown) c.DestroyImage(i);
    for (Image& i : t.bloomUp) c.DestroyImage(i);
    // MakeHistoriesAndBloom appends to these lists and counts its levels by their size, so they
    // must start empty.
    t.bloomDown.clear();
    t.bloomUp.clear();
    t.views = 0;
}

Image FrameTargetImages::Make(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                              uint32_t mips, uint32_t layers, VkImageViewType type, VkSampleCountFlagBits samples) {
    return device->CreateImage(std::max(width, 1u), std::max(height, 1u), format, usage, mips, layers, type, samples);
}

// The scene colour stands for all render-size images and the first history for all output-size
// ones, since a set is made as a whole. The other eye's histories count only when asked for and
// missing: a set that has them is kept when a request no longer wants them.
bool FrameTargetImages::NeedsRemake(const TargetRequest& r) const {
    const FrameTargets& t = current;
    return !t.sceneColor.image || t.sceneColor.width != r.render.width || t.sceneColor.height != r.render.height ||
           t.history[0].width != r.output.width || t.history[0].height != r.output.height ||
           (r.otherHistories && !t.otherHistory[0].image) || t.views != r.views;
}

TargetsMade FrameTargetImages::Ensure(const TargetRequest& request) {
    TargetsMade made;
    if (!device || !NeedsRemake(request)) return made;
    // Earlier frames may still be reading the old images, which are destroyed at once rather than
    // deferred.
    vkDeviceWaitIdle(device->device);
    Destroy(current);
    // Destroy has just set the count to zero. It is set again before the images are made because
    // MakeLayerViews and the next NeedsRemake read it.
    current.views = request.views;
    MakeSceneImages(request);
    MakeHalfAndPostImages(request, made);
    MakeHistoriesAndBloom(request);
    // Needs the scene and surface images in place, as the views are made on them.
    MakeLayerViews();
    // The upscalers' and fluid images aren't in this list: Destroy dropped them with the old set,
    // and EnsureUpscaler and EnsureFluid make and rest them again at the new sizes.
    RestNewImages(*device, ImagesToRest(), &current.sceneColor);
    made.remade = true;
    return made;
}

// The images at the render size the scene and mirror passes draw into, and their copies.
void FrameTargetImages::MakeSceneImages(const TargetRequest& r) {
    FrameTargets& t = current;
    const uint32_t W = r.render.width, H = r.render.height, views = r.views;
    const uint32_t hw = Half(W), hh = Half(H);
    const VkFormat hdr = formats.hdr, depth = formats.depth;
    // Two views share one image with a layer for each eye, seen as an array; a single view keeps a
    // plain 2D image.
    const VkImageViewType layered = views == 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    t.sceneColor = Make(W, H, hdr, TS | S | C, 1, views, layered);
    // The scene behind glass keeps level 0 alone where the HDR format can't be blitted.
    const uint32_t pyramidLevels =
        formats.hdrBlits ? uint32_t(std::floor(std::log2(double(std::max(views * W, H))))) + 1 : 1u;
    // The views lie side by side, so the longer side counts both: two views of 1920x1080 give
    // 3840x1080, log2 is about 11.9, and the full chain has 12 levels.
    t.sceneColorPyramid = Make(views * W, H, hdr, TS | TD | S, pyramidLevels);
    // The mirror view draws into mirrorColor; surfaces read the copy in mirrorShown (slot 3), so
    // no texture the mirror view's draws may sample is its own attachment.
    t.mirrorColor = Make(hw, hh, hdr, TS | S | C);
    t.mirrorShown = Make(hw, hh, hdr, TD | S);
    t.mirrorNormalMotion = Make(hw, hh, kRgba16, S | C);
    t.mirrorSpecular = Make(hw, hh, kRgba16, S | C);
    t.mirrorWeight = Make(hw, hh, VK_FORMAT_R8G8B8A8_UNORM, S | C);
    t.mirrorDepth = Make(hw, hh, depth, S | D);
    // The scene pass's other targets: a layer for each view, as the colour's.
    t.normalMotion = Make(W, H, kRgba16, TS | S | C, 1, views, layered);   // copied back by the one-shot read-back
    t.specular = Make(W, H, kRgba16, S | C, 1, views, layered);
    t.reflectionWeight = Make(W, H, VK_FORMAT_R8G8B8A8_UNORM, S | C, 1, views, layered);
    t.depth = Make(W, H, depth, TS | S | D, 1, views, layered);
    t.depthCopy = Make(views * W, H, depth, TD | S);   // the views side by side
    const auto samples = VkSampleCountFlagBits(device->sceneSamples);
    // Transient attachments can't be sampled or copied, so these live only within the passes that
    // draw into them. With one sample they stay unmade. They are also left out of ImagesToRest,
    // having no readable layout to rest in.
    if (device->sceneSamples > 1) {
        t.msaaColor = Make(W, H, hdr, C | T, 1, views, layered, samples);
        t.msaaDepth = Make(W, H, depth, D | T, 1, views, layered, samples);
    }
}

// The effects' half-size and one-texel images, the traced shadows' masks and the outputs.
void FrameTargetImages::MakeHalfAndPostImages(const TargetRequest& r, TargetsMade& made) {
    FrameTargets& t = current;
    const uint32_t W = r.render.width, H = r.render.height, OW = r.output.width, OH = r.output.height;
    const uint32_t hw = Half(W), hh = Half(H);
    // The reflections' composite and the after-TAA effects' outputs become the picture, which the
    // upscalers and the read-backs may copy from.
    t.scratchColor = Make(W, H, kRgba16, TS | S | C);
    t.outputA = Make(OW, OH, kRgba16, TS | S | C);
    t.outputB = Make(OW, OH, kRgba16, TS | S | C);
    t.aoRaw = Make(hw, hh, VK_FORMAT_R8_UNORM, S | C);
    t.ao = Make(r.views * hw, hh, VK_FORMAT_R8_UNORM, S | C);   // the views side by side
    t.halfStorage = Make(hw, hh, kRgba16, S | St | C);
    t.rtSunShadow = Make(W, H, VK_FORMAT_R32_SFLOAT, S | St);
    // The traced lamps' mask holds four render-sized blocks (four slots a texel), laid out to fit
    // the device's largest image; past that the lamps keep their shadow maps.
    const LampMaskLayout mask = ChooseLampMaskLayout(W, H, device->properties.limits.maxImageDimension2D);
    // No columns means that no layout fits the device's limit. The mask then stays without an
    // image, and the caller learns of it through `made`.
    made.lampMaskFits = mask.columns != 0;
    if (made.lampMaskFits) t.rtLampShadow = Make(mask.width, mask.height, VK_FORMAT_R8G8B8A8_UNORM, S | St);
    t.halfA = Make(hw, hh, kRgba16, S | St | C);   // the reflection image: traced reflections write it too
    t.halfB = Make(hw, hh, kRgba16, S | C);
    t.fog = Make(hw, hh, kRgba16, S | C);
    t.halfOutput = Make(Half(OW), OH > 3 ? OH / 2 : 1, kRgba16, S | C);
    t.focusA = Make(1, 1, VK_FORMAT_R32_SFLOAT, S | C);
    t.focusB = Make(1, 1, VK_FORMAT_R32_SFLOAT, S | C);
    t.luminance64 = Make(64, 64, VK_FORMAT_R32_SFLOAT, S | C);
    t.luminance8 = Make(8, 8, VK_FORMAT_R32_SFLOAT, S | C);
}

// The temporal histories at the output size and the bloom chain from half of it down.
void FrameTargetImages::MakeHistoriesAndBloom(const TargetRequest& r) {
    FrameTargets& t = current;
    const uint32_t OW = r.output.width, OH = r.output.height;
    for (Image& h : t.history) h = Make(OW, OH, kRgba16, S | C);
    if (r.otherHistories)
        for (Image& h : t.otherHistory) h = Make(OW, OH, kRgba16, S | C);
    uint32_t bw = OW / 2, bh = OH / 2;
    // Stops before a side falls under 8 texels or at the asked number of levels. An output of
    // 1920x1080 starts at 960x540 and ends at 15x8, the seventh level, as the next would be 7x4.
    while (bw > 7 && bh > 7 && int32_t(t.bloomDown.size()) < r.bloomLevels) {
        t.bloomDown.push_back(Make(bw, bh, kRgba16, S | C));
        bw /= 2;
        bh /= 2;
    }
    // One image fewer than on the way down, as the smallest level has no upward partner. Seven
    // levels down give six up. Writing `i + 1 <` keeps an empty chain from wrapping the unsigned
    // size below zero.
    for (size_t i = 0; i + 1 < t.bloomDown.size(); ++i)
        t.bloomUp.push_back(Make(t.bloomDown[i].width, t.bloomDown[i].height, kRgba16, S | C));
}

// Two-view frames: a view on each layer of the scene colour, the depth and the surface targets.
void FrameTargetImages::MakeLayerViews() {
    FrameTargets& t = current;
    // With one view the layer views stay null, and ViewImagesOf hands out the images' own views.
    if (t.views != 2) return;
    const auto layerView = [this](const Image& image, VkFormat format, uint32_t layer) {
        return image.image ? device->CreateImageView(image.image, format, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1)
                           : VK_NULL_HANDLE;
    };
    for (uint32_t layer = 0; layer < 2; ++layer) {
        t.sceneColorLayers[layer] = layerView(t.sceneColor, formats.hdr, layer);
        t.depthLayers[layer] = layerView(t.depth, formats.depth, layer);
        t.normalMotionLayers[layer] = layerView(t.normalMotion, t.normalMotion.format, layer);
        t.specularLayers[layer] = layerView(t.specular, t.specular.format, layer);
        t.reflectionWeightLayers[layer] = layerView(t.reflectionWeight, t.reflectionWeight.format, layer);
    }
}

// Gives one eye's images as plain single-layer ones, so that a pass needn't know of the layers.
// These are copies that borrow the set's handles: they own nothing, mustn't be destroyed, and go
// stale when the set is remade.
ViewImages ViewImagesOf(const FrameTargets& t, int eye) {
    ViewImages v{t.sceneColor, t.depth, t.normalMotion, t.specular, t.reflectionWeight, eye};
    if (t.views != 2) return v;
    // Any eye other than 1 reads layer 0, while the result keeps the `eye` value it was given.
    const int layer = eye == 1 ? 1 : 0;
    const auto one = [layer](Image& image, const VkImageView (&layers)[2]) {
        image.view = layers[layer];
        image.layers = 1;
    };
    one(v.sceneColor, t.sceneColorLayers);
    one(v.depth, t.depthLayers);
    one(v.normalMotion, t.normalMotionLayers);
    one(v.specular, t.specularLayers);
    one(v.reflectionWeight, t.reflectionWeightLayers);
    return v;
}

// The pointers lead into the current set and its bloom lists, so the result is good only until the
// set is destroyed or those lists change.
std::vector<const Image*> FrameTargetImages::ImagesToRest() const {
    const FrameTargets& t = current;
    std::vector<const Image*> rest = {
        &t.sceneColor, &t.sceneColorPyramid, &t.mirrorColor, &t.mirrorShown, &t.mirrorNormalMotion, &t.mirrorSpecular,
        &t.mirrorWeight, &t.mirrorDepth, &t.normalMotion, &t.specular, &t.reflectionWeight, &t.scratchColor,
        &t.outputA, &t.outputB, &t.depth, &t.depthCopy, &t.aoRaw, &t.ao, &t.halfStorage, &t.rtSunShadow,
        &t.rtLampShadow, &t.halfA, &t.halfB, &t.fog, &t.halfOutput, &t.focusA, &t.focusB, &t.luminance64,
        &t.luminance8, &t.history[0], &t.history[1], &t.otherHistory[0], &t.otherHistory[1]};
    for (const Image& b : t.bloomDown) rest.push_back(&b);
    for (const Image& b : t.bloomUp) rest.push_back(&b);
    return rest;
}

// Tests mostly for presence and not for size: a change of size goes through Ensure, whose Destroy
// empties these images. It should therefore run after Ensure within a frame.
UpscalerTargetsMade FrameTargetImages::EnsureUpscaler(VkExtent2D output, VkExtent2D render, bool upscale,
                                                      bool frameGeneration) {
    UpscalerTargetsMade result;
    if (!device) return result;
    Context& c = *device;
    FrameTargets& t = current;
    std::vector<const Image*> made;
    // Made on the first call whatever the two flags say, unlike the two images below.
    if (!t.motionVectors.image) {
        t.motionVectors = c.CreateImage(render.width, render.height, VK_FORMAT_R16G16_SFLOAT, S | C);
        made.push_back(&t.motionVectors);
    }
    if (upscale && !t.upscaled.image) {
        t.upscaled = c.CreateImage(output.width, output.height, kRgba16, S | St | C | TD);
        result.upscaled = true;
        made.push_back(&t.upscaled);
    }
    // Takes the swapchain's format, which can change while the sizes stay the same, so the format
    // is compared as well.
    if (frameGeneration && (!t.hudless.image || t.hudless.format != c.swapchainFormat)) {
        // Replaces a single image without stopping the device: the old one is handed over to be
        // destroyed once the frame has retired. The member is overwritten on the next line, so the
        // handler has to keep its own copy.
        if (t.hudless.image && defer) defer(t.hudless);
        t.hudless = c.CreateImage(output.width, output.height, c.swapchainFormat, TD | S);
        made.push_back(&t.hudless);
    }
    // Once everything exists a call makes nothing and so submits nothing, which keeps it cheap to
    // repeat.
    if (!made.empty()) RestNewImages(c, made, nullptr);
    return result;
}

bool FrameTargetImages::EnsureFluid(VkExtent2D render) {
    if (!device) return false;
    Context& c = *device;
    FrameTargets& t = current;
    Image* images[5] = {&t.fluidDepth, &t.fluidThickness, &t.fluidMotion, &t.fluidSmooth[0], &t.fluidSmooth[1]};
    // The depth image can speak for all five because they are made together at one size, and a
    // failure below removes every one of them.
    if (t.fluidDepth.image && t.fluidDepth.width == render.width && t.fluidDepth.height == render.height) return true;
    vkDeviceWaitIdle(c.device);
    for (Image* i : images) c.DestroyImage(*i);
    // In the same order as `images`; the two arrays are walked with one index.
    const VkFormat kinds[5] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16_SFLOAT, kRgba16, VK_FORMAT_R32G32_SFLOAT,
                               VK_FORMAT_R32G32_SFLOAT};
    std::vector<const Image*> made;
    for (int i = 0; i < 5; ++i) {
        *images[i] = Make(render.width, render.height, kinds[i], S | C);
        if (!images[i]->image) {
            // All or nothing: images already made are dropped too, so no partial set passes the
            // check above and the next call tries again from the start.
            for (Image* m : images) c.DestroyImage(*m);
            return false;
        }
        made.push_back(images[i]);
    }
    RestNewImages(c, made, nullptr);
    return true;
}

} // namespace kx::vk
