#pragma once
// The frame loop's parts in their own files: the layer checks and the image dumps (Layers.cpp),
// the views, spaces, actions and haptics (Tracking.cpp).
#include <openxr/openxr.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "Objects.h"

namespace standin {

// One submitted layer checked the way OpenXR 1.0 says; its log record is appended to `out`.
XrResult CheckLayer(const Session& s, const XrCompositionLayerBaseHeader* layer, nlohmann::json& out);
// KX_XR_STANDIN_DUMP's pictures of a frame KX_XR_STANDIN_DUMP_FRAMES names.
void DumpFrame(Session& s, uint64_t frame, const XrFrameEndInfo* info);
// A space's pose in the room at a timeline time (not tracked for a lost controller).
TrackedPose WorldPose(const Space& space, double t);
void AddTrackingFunctions(std::map<std::string, PFN_xrVoidFunction>& table);
void AddQueryFunctions(std::map<std::string, PFN_xrVoidFunction>& table);

} // namespace standin
