// The stand-in's check of submitted layers: projection layers of two views, quad layers, and
// SpaceWarp's data chained on projection views.
#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "Frames.h"

namespace standin {

namespace {

// A sub-image on a swapchain the session made: inside its images, on one of its layers, and
// on a swapchain released at least once.
XrResult CheckSubImage(const Session& s, const XrSwapchainSubImage& sub) {
    const Swapchain* chain = Find<Swapchain>(sub.swapchain);
    // A swapchain of another session counts as an invalid handle, even if it is alive.
    if (!chain || chain->session != &s) return XR_ERROR_HANDLE_INVALID;
    const XrRect2Di& r = sub.imageRect;
    // The rectangle may touch the edge but not cross it: on a swapchain 1440 wide, x = 720 with
    // width 720 passes and width 721 doesn't. Empty rectangles are refused.
    if (r.offset.x < 0 || r.offset.y < 0 || r.extent.width <= 0 || r.extent.height <= 0 ||
        uint32_t(r.offset.x + r.extent.width) > chain->info.width ||
        uint32_t(r.offset.y + r.extent.height) > chain->info.height)
        return XR_ERROR_SWAPCHAIN_RECT_INVALID;
    // Layers count from 0, so an arraySize of 2 allows 0 and 1.
    if (sub.imageArrayIndex >= chain->info.arraySize) return XR_ERROR_VALIDATION_FAILURE;
    if (!chain->releasedOnce) return XR_ERROR_LAYER_INVALID;
    return XR_SUCCESS;
}

// The rectangle as x, y, width, height, for the log.
nlohmann::json Rect(const XrSwapchainSubImage& sub) {
    const XrRect2Di& r = sub.imageRect;
    return {r.offset.x, r.offset.y, r.extent.width, r.extent.height};
}

// The SpaceWarp data chained on a view, when there is one; `found` tells.
XrResult CheckSpaceWarp(const Session& s, const void* next, bool& found) {
    found = false;
    // Walks the whole chain and passes over structures of other types, so SpaceWarp data is found
    // wherever it sits.
    for (auto* n = static_cast<const XrBaseInStructure*>(next); n; n = n->next) {
        if (n->type != XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB) continue;
        // The data is accepted only if the instance was created with the extension.
        if (!s.instance->extensions.count("XR_FB_space_warp")) return XR_ERROR_VALIDATION_FAILURE;
        auto* warp = reinterpret_cast<const XrCompositionLayerSpaceWarpInfoFB*>(n);
        if (XrResult r = CheckSubImage(s, warp->motionVectorSubImage); XR_FAILED(r)) return r;
        if (XrResult r = CheckSubImage(s, warp->depthSubImage); XR_FAILED(r)) return r;
        // Requires 0 <= minDepth < maxDepth <= 1. Written as a negated condition, it also refuses
        // NaN, for which each comparison is false.
        if (!(warp->minDepth >= 0.0f && warp->minDepth < warp->maxDepth && warp->maxDepth <= 1.0f))
            return XR_ERROR_VALIDATION_FAILURE;
        found = true;
    }
    return XR_SUCCESS;
}

// The log record is appended only after both views have passed, so a refused layer leaves `out` as
// it was.
XrResult CheckProjection(const Session& s, const XrCompositionLayerProjection& layer, nlohmann::json& out) {
    if (!Find<Space>(layer.space)) return XR_ERROR_HANDLE_INVALID;
    if (layer.viewCount != 2 || !layer.views) return XR_ERROR_VALIDATION_FAILURE;
    nlohmann::json views = nlohmann::json::array();
    for (uint32_t i = 0; i < 2; ++i) {
        const XrCompositionLayerProjectionView& v = layer.views[i];
        if (v.type != XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
        if (XrResult r = CheckSubImage(s, v.subImage); XR_FAILED(r)) return r;
        // Set by CheckSpaceWarp for this view alone, so the log can show one eye with SpaceWarp
        // data and the other without.
        bool warp = false;
        if (XrResult r = CheckSpaceWarp(s, v.next, warp); XR_FAILED(r)) return r;
        views.push_back({{"rect", Rect(v.subImage)}, {"array_index", v.subImage.imageArrayIndex}, {"spacewarp", warp}});
    }
    out.push_back({{"type", "projection"}, {"views", views}});
    return XR_SUCCESS;
}

XrResult CheckQuad(const Session& s, const XrCompositionLayerQuad& layer, nlohmann::json& out) {
    if (!Find<Space>(layer.space)) return XR_ERROR_HANDLE_INVALID;
    // The valid values run from both eyes (0) through left (1) to right (2), so anything above
    // right is unknown.
    if (layer.eyeVisibility > XR_EYE_VISIBILITY_RIGHT) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = CheckSubImage(s, layer.subImage); XR_FAILED(r)) return r;
    const XrPosef& p = layer.pose;
    // Size, pose and flags are logged as submitted and not checked.
    out.push_back({{"type", "quad"},
                   {"size", {layer.size.width, layer.size.height}},
                   {"pose", {{"p", {p.position.x, p.position.y, p.position.z}},
                             {"q", {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w}}}},
                   {"flags", layer.layerFlags}});
    return XR_SUCCESS;
}

} // namespace

// Reads the common header's type to learn which structure the pointer really leads to, and casts
// only after that. Other layer types, and null, are refused as invalid. xrEndFrame calls this for
// each layer in turn and passes the same `out`, so the records keep the order of submission.
XrResult CheckLayer(const Session& s, const XrCompositionLayerBaseHeader* layer, nlohmann::json& out) {
    if (!layer) return XR_ERROR_LAYER_INVALID;
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION)
        return CheckProjection(s, *reinterpret_cast<const XrCompositionLayerProjection*>(layer), out);
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD)
        return CheckQuad(s, *reinterpret_cast<const XrCompositionLayerQuad*>(layer), out);
    return XR_ERROR_LAYER_INVALID;
}

} // namespace standin
