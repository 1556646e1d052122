// The frame's drawing half: the swapchain images handed to the draw callbacks, then the
// projection layer, the panel's quad layer and SpaceWarp's data submitted.
#include <cmath>
#include <vector>

#include "base/Log.h"
#include "xr/XrState.h"

namespace kx {

namespace {

// A runtime that never hands an image over must not hang the game.
constexpr XrDuration kImageWait = 1000000000;
// Field-of-view angles beyond a right angle are no view.
constexpr float kWidestAngle = 1.57f;
// The panel's rectangle in pixels and, as a ratio, the quad's shape: a panel 1.6 m wide is 1.6 *
// 720 / 1280 = 0.9 m high.
constexpr int32_t kPanelWidth = 1280;
constexpr int32_t kPanelHeight = 720;

// Everything one submission builds; the images waited for and not yet released are `held`.
struct FrameParts {
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::array<Xr::Eye, 2> eyes;
    Xr::Eye menu;
    bool menuAcquired = false;
    // Decided once in AcquireShared, so that acquiring, filling the eye records, chaining and
    // releasing agree for the whole frame.
    bool warp = false;
    uint32_t eyeIndex[2] = {0, 0};  // Vulkan: [0] for the single swapchain
    uint32_t motionIndex = 0;
    uint32_t depthIndex = 0;
    // Points at the swapchains in Impl. ReleaseImage takes the entry out, so no image is given
    // back twice.
    std::vector<Xr::Swapchain*> held;
    XrCompositionLayerProjectionView projectionViews[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                           {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    XrCompositionLayerSpaceWarpInfoFB warpInfo[2] = {{XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB},
                                                     {XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB}};
    // Ends up pointing at projectionViews, whose `next` may point at warpInfo. The struct must
    // therefore stay in place, uncopied, until xrEndFrame has returned.
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
};

// The limit lies just under half pi (1.5708), so an angle of exactly ninety degrees is refused
// along with infinities and NaN.
bool SoundAngle(float angle) { return std::isfinite(angle) && std::fabs(angle) <= kWidestAngle; }

bool SoundView(const XrView& view) {
    const XrFovf& f = view.fov;
    if (!SoundAngle(f.angleLeft) || !SoundAngle(f.angleRight) || !SoundAngle(f.angleUp) || !SoundAngle(f.angleDown))
        return false;
    const XrQuaternionf& q = view.pose.orientation;
    const XrVector3f& p = view.pose.position;
    for (float v : {p.x, p.y, p.z, q.x, q.y, q.z, q.w})
        if (!std::isfinite(v)) return false;
    // A rotation must have length 1, give or take 0.01: an all-zero quaternion is off by 1 and
    // refused, one of length 1.005 passes.
    return std::fabs(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) - 1.0f) <= 0.01f;
}

size_t ImageCount(const Xr::Swapchain& record) {
    return record.vk_images.empty() ? record.gl_images.size() : record.vk_images.size();
}

// Acquires (unless an earlier wait ran out on an image still acquired) and waits at most a
// second; false leaves nothing held.
bool AcquireImage(Xr::Impl& s, Xr::Swapchain& record, uint32_t& index, FrameParts& frame) {
    // After a timeout the index is still in the record, so the next frame goes straight to waiting
    // for that same image.
    if (!record.acquired) {
        XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
        if (XR_FAILED(xrAcquireSwapchainImage(record.handle, &acquire, &record.acquired_index))) return false;
        record.acquired = true;
    }
    XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wait.timeout = kImageWait;
    const XrResult r = xrWaitSwapchainImage(record.handle, &wait);
    // XR_TIMEOUT_EXPIRED is a success code that XR_FAILED lets through, so it is tested first. The
    // image stays marked as acquired and off the held list, because OpenXR allows a release only
    // after a successful wait.
    if (r == XR_TIMEOUT_EXPIRED) {
        if (!s.image_timeout_warned)
            Log(LogLevel::Warn, "VR: the headset didn't hand over an image in time; a frame was dropped");
        s.image_timeout_warned = true;
        return false;
    }
    record.acquired = false;
    if (XR_FAILED(r)) return false;
    // Listed before the index is checked, so that ReleaseAll on DrawEyes' failure path also gives
    // back an image whose index was out of range.
    frame.held.push_back(&record);
    // XrSwapchainImages keeps at most 8 images, while the runtime may have made more: with 8 kept,
    // index 9 would read past the end of the lists.
    if (record.acquired_index >= ImageCount(record)) return false;
    index = record.acquired_index;
    return true;
}

// Does nothing for a swapchain that isn't held, so callers need not track what was already
// released. The erase invalidates the iterator, hence the return straight after it.
void ReleaseImage(Xr::Swapchain& record, FrameParts& frame) {
    for (auto it = frame.held.begin(); it != frame.held.end(); ++it) {
        if (*it != &record) continue;
        XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
        xrReleaseSwapchainImage(record.handle, &release);
        frame.held.erase(it);
        return;
    }
}

void ReleaseAll(FrameParts& frame) {
    while (!frame.held.empty()) ReleaseImage(*frame.held.back(), frame);
}

// Step 4: both views located, valid and sound.
bool LocateViews(const Xr::Impl& s, FrameParts& frame) {
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    // The same time goes to xrEndFrame, so the poses are predicted for the moment the frame is
    // shown.
    info.displayTime = s.frame_state.predictedDisplayTime;
    info.space = s.play_space;
    XrViewState state{XR_TYPE_VIEW_STATE};
    uint32_t count = 0;
    if (XR_FAILED(xrLocateViews(s.session, &info, &state, 2, &count, frame.views)) || count != 2) return false;
    // Only the valid bits are asked for, not the tracked ones: a pose the runtime infers while
    // tracking is lost still gives a frame.
    const XrViewStateFlags both = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
    return (state.viewStateFlags & both) == both && SoundView(frame.views[0]) && SoundView(frame.views[1]);
}

// Step 5: the Vulkan panel image the renderer draws the interface into.
bool AcquireMenu(Xr::Impl& s, const Xr::MenuPanel* panel, FrameParts& frame) {
    // True here means there is nothing to acquire, not that an image is held; menuAcquired tells
    // the two apart. On OpenGL the panel is acquired and drawn later, in BuildQuad.
    if (!s.vulkan_mode || !panel || s.menu.handle == XR_NULL_HANDLE) return true;
    uint32_t index = 0;
    if (!AcquireImage(s, s.menu, index, frame)) return false;
    frame.menu.image = s.menu.vk_images[index].image;
    frame.menu.view = s.menu.views[index];
    frame.menu.width = s.menu.width;
    frame.menu.height = s.menu.height;
    frame.menuAcquired = true;
    return true;
}

// Steps 6 and 7: SpaceWarp's images this frame, then the single Vulkan eye image.
bool AcquireShared(Xr::Impl& s, FrameParts& frame) {
    frame.warp = s.space_warp_wanted && s.space_warp_motion.handle != XR_NULL_HANDLE &&
                 s.space_warp_depth.handle != XR_NULL_HANDLE;
    // If the depth image fails after the motion image was taken, the motion image is already on
    // the held list and DrawEyes gives it back.
    if (frame.warp && (!AcquireImage(s, s.space_warp_motion, frame.motionIndex, frame) ||
                       !AcquireImage(s, s.space_warp_depth, frame.depthIndex, frame)))
        return false;
    return !s.vulkan_mode || AcquireImage(s, s.eyes[0], frame.eyeIndex[0], frame);
}

void FillWarp(const Xr::Impl& s, int eye, const FrameParts& frame, Xr::Eye& e) {
    const Xr::Swapchain& motion = s.space_warp_motion;
    const Xr::Swapchain& depth = s.space_warp_depth;
    e.motion_image = motion.vk_images[frame.motionIndex].image;
    e.depth_image = depth.vk_images[frame.depthIndex].image;
    e.motion_array_view = motion.views[frame.motionIndex];
    e.depth_array_view = depth.views[frame.depthIndex];
    // The layer views lie in pairs, left then right, for each image: image 2 for the right eye is
    // 2 * 2 + 1 = 5. The array views above have one entry for each image.
    e.motion_view = motion.layer_views[frame.motionIndex * 2 + uint32_t(eye)];
    e.depth_view = depth.layer_views[frame.depthIndex * 2 + uint32_t(eye)];
    e.motion_format = motion.format;
    e.depth_format = depth.format;
    e.motion_width = motion.width;
    e.motion_height = motion.height;
}

// Step 8's record of one eye.
void FillEye(const Xr::Impl& s, int eye, FrameParts& frame) {
    Xr::Eye& e = frame.eyes[size_t(eye)];
    const XrView& v = frame.views[eye];
    // Fields not written below, such as the framebuffer on Vulkan or the motion images without
    // SpaceWarp, keep their defaults.
    e = Xr::Eye{};
    e.position[0] = v.pose.position.x;
    e.position[1] = v.pose.position.y;
    e.position[2] = v.pose.position.z;
    e.orientation[0] = v.pose.orientation.x;
    e.orientation[1] = v.pose.orientation.y;
    e.orientation[2] = v.pose.orientation.z;
    e.orientation[3] = v.pose.orientation.w;
    e.valid = true;
    e.fov[0] = v.fov.angleLeft;
    e.fov[1] = v.fov.angleRight;
    e.fov[2] = v.fov.angleUp;
    e.fov[3] = v.fov.angleDown;
    // On Vulkan both eyes are layers of one swapchain; on OpenGL each eye has its own.
    const Xr::Swapchain& chain = s.eyes[s.vulkan_mode ? 0 : eye];
    e.width = chain.width;
    e.height = chain.height;
    if (!s.vulkan_mode) {
        e.framebuffer = chain.framebuffers[frame.eyeIndex[eye]];
        return;
    }
    const uint32_t index = frame.eyeIndex[0];
    // Views are stored image by image, one for each layer: with 2 layers, image 1 for the right
    // eye is slot 1 * 2 + 1 = 3. The sRGB array views are indexed by image alone.
    const uint32_t slot = index * uint32_t(chain.layers) + uint32_t(eye);
    e.image = chain.vk_images[index].image;
    e.view = chain.views[slot];
    e.layer = uint32_t(eye);
    if (chain.srgb_view_format != 0) {
        e.srgb_view = chain.srgb_views[slot];
        e.srgb_array_view = chain.srgb_array_views[index];
        e.srgb_format = chain.srgb_view_format;
    }
    // Only the second eye's record carries the panel, so the interface has one target a frame. The
    // pointer leads into FrameParts and is good only until SubmitFrame returns.
    if (eye == 1 && frame.menuAcquired) e.menu_target = &frame.menu;
    if (frame.warp) FillWarp(s, eye, frame, e);
}

// Step 8: each eye's record and its callback.
bool DrawEachEye(Xr::Impl& s, const Xr::EyeCallback& each, FrameParts& frame) {
    for (int eye = 0; eye < 2; ++eye) {
        // OpenGL images are taken one eye at a time. If the right one fails, the left callback has
        // already run, but the frame still ends without layers.
        if (!s.vulkan_mode && !AcquireImage(s, s.eyes[eye], frame.eyeIndex[eye], frame)) return false;
        FillEye(s, eye, frame);
        // Without a callback for each eye the images stay held, because DrawEyes has yet to pass
        // both records to the other callback.
        if (!each) continue;
        each(eye, frame.eyes[size_t(eye)]);
        if (!s.vulkan_mode) ReleaseImage(s.eyes[eye], frame);
    }
    return true;
}

XrSwapchainSubImage SubImage(XrSwapchain chain, int32_t width, int32_t height, uint32_t index) {
    XrSwapchainSubImage sub{};
    sub.swapchain = chain;
    sub.imageRect = {{0, 0}, {width, height}};
    sub.imageArrayIndex = index;
    return sub;
}

// Step 9's projection layer, with SpaceWarp's data chained on both views.
void BuildProjection(const Xr::Impl& s, FrameParts& frame) {
    for (uint32_t i = 0; i < 2; ++i) {
        XrCompositionLayerProjectionView& view = frame.projectionViews[i];
        const Xr::Swapchain& chain = s.eyes[s.vulkan_mode ? 0 : i];
        // The layer must carry the very pose and field of view the eye was drawn with, since the
        // compositor reprojects from them.
        view.pose = frame.views[i].pose;
        view.fov = frame.views[i].fov;
        view.subImage = SubImage(chain.handle, chain.width, chain.height, s.vulkan_mode ? i : 0);
        if (!frame.warp) continue;
        XrCompositionLayerSpaceWarpInfoFB& warp = frame.warpInfo[i];
        const Xr::Swapchain& motion = s.space_warp_motion;
        warp.layerFlags = 0;
        warp.motionVectorSubImage = SubImage(motion.handle, motion.width, motion.height, i);
        warp.appSpaceDeltaPose.position = {s.delta_position[0], s.delta_position[1], s.delta_position[2]};
        warp.appSpaceDeltaPose.orientation = {s.delta_orientation[0], s.delta_orientation[1], s.delta_orientation[2],
                                              s.delta_orientation[3]};
        warp.depthSubImage = SubImage(s.space_warp_depth.handle, motion.width, motion.height, i);
        warp.minDepth = 0.0f;
        warp.maxDepth = 1.0f;
        warp.nearZ = s.near_plane;
        warp.farZ = s.far_plane;
        view.next = &warp;
    }
    frame.projection.layerFlags = 0;
    frame.projection.space = s.play_space;
    frame.projection.viewCount = 2;
    frame.projection.views = frame.projectionViews;
}

// Steps 5 to 9: false when the frame ends with no layers (every image given back).
bool DrawEyes(Xr::Impl& s, const Xr::EyeCallback& each, const Xr::BothEyesCallback& both,
              const Xr::MenuPanel* panel, FrameParts& frame) {
    // The order matters: the views come first, so a bad pose costs no image. The first failure
    // stops the chain, and whatever was taken by then is released.
    if (!LocateViews(s, frame) || !AcquireMenu(s, panel, frame) || !AcquireShared(s, frame) ||
        !DrawEachEye(s, each, frame)) {
        ReleaseAll(frame);
        return false;
    }
    if (both) {
        both(frame.eyes);
        if (!s.vulkan_mode) {
            ReleaseImage(s.eyes[0], frame);
            ReleaseImage(s.eyes[1], frame);
        }
    }
    // Both eyes share this image, so it is given back only after the last callback has run.
    if (s.vulkan_mode) ReleaseImage(s.eyes[0], frame);
    if (frame.warp) {
        ReleaseImage(s.space_warp_motion, frame);
        ReleaseImage(s.space_warp_depth, frame);
    }
    BuildProjection(s, frame);
    if (frame.menuAcquired) ReleaseImage(s.menu, frame);
    return true;
}

// Step 10: the panel's quad layer (drawn here on OpenGL); false for none.
bool BuildQuad(Xr::Impl& s, const Xr::MenuPanel* panel, FrameParts& frame) {
    // On Vulkan the draw callback isn't needed, because the renderer has already drawn the panel
    // through menu_target. On OpenGL there is no picture without it.
    if (!panel || s.menu.handle == XR_NULL_HANDLE || (!s.vulkan_mode && !panel->draw)) return false;
    if (!s.vulkan_mode) {
        uint32_t index = 0;
        if (!AcquireImage(s, s.menu, index, frame)) return false;
        panel->draw(s.menu.framebuffers[index], glm::ivec2(s.menu.width, s.menu.height));
        ReleaseImage(s.menu, frame);
    }
    XrCompositionLayerQuad& quad = frame.quad;
    quad.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    quad.space = s.play_space;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage = SubImage(s.menu.handle, kPanelWidth, kPanelHeight, 0);
    quad.pose.orientation = {panel->orientation[0], panel->orientation[1], panel->orientation[2],
                             panel->orientation[3]};
    quad.pose.position = {panel->position[0], panel->position[1], panel->position[2]};
    quad.size = {panel->width, panel->width * float(kPanelHeight) / float(kPanelWidth)};
    return true;
}

} // namespace

void Xr::SubmitEachEye(const EyeCallback& draw, const MenuPanel* panel) { SubmitFrame(draw, nullptr, panel); }

void Xr::SubmitBothEyes(const BothEyesCallback& draw, const MenuPanel* panel) { SubmitFrame(nullptr, draw, panel); }

void Xr::SubmitFrame(const EyeCallback& each, const BothEyesCallback& both, const MenuPanel* panel) {
    Impl& s = *impl_;
    // xrBeginFrame must follow a wait for the frame, so a call without one, or with the session
    // not running, returns before touching OpenXR.
    if (!s.running || !s.frame_waited) return;
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    if (!Check(xrBeginFrame(s.session, &begin), "xrBeginFrame")) return;
    FrameParts frame;
    // With shouldRender false the callbacks are skipped, yet the frame is still ended, with no
    // layers: OpenXR wants each begun frame ended.
    const bool projection = s.frame_state.shouldRender && DrawEyes(s, each, both, panel, frame);
    const bool quad = projection && BuildQuad(s, panel, frame);
    // Layers are composed in array order, so the panel lies over the eyes' picture. The quad is
    // counted only when there is a projection, which keeps the used entries at the front.
    const XrCompositionLayerBaseHeader* layers[2] = {
        reinterpret_cast<const XrCompositionLayerBaseHeader*>(&frame.projection),
        reinterpret_cast<const XrCompositionLayerBaseHeader*>(&frame.quad)};
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = s.frame_state.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    end.layerCount = projection ? (quad ? 2 : 1) : 0;
    end.layers = end.layerCount ? layers : nullptr;
    Check(xrEndFrame(s.session, &end), "xrEndFrame");
    // The wait is used up: a second submission before the next one returns at the top.
    s.frame_waited = false;
}

} // namespace kx
