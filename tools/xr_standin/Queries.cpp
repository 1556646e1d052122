// The stand-in's remaining OpenXR 1.0 queries, so any OpenXR program finds every core call:
// view configurations, reference spaces and their bounds, bound sources, structure names.
#include <volk.h>
#include <openxr/openxr.h>
#include <openxr/openxr_reflection.h>

#include <cstdio>
#include <vector>

#include "Config.h"
#include "Frames.h"

namespace standin {

namespace {

// Casts a call of any signature to the one pointer type the table holds. The program must cast it
// back to the call's real type before calling it.
template <typename Fn>
PFN_xrVoidFunction Entry(Fn fn) {
    return reinterpret_cast<PFN_xrVoidFunction>(fn);
}

// There is one configuration, so any capacity above zero is enough and no size check is needed.
XrResult EnumerateConfigurations(XrInstance handle, XrSystemId system, uint32_t capacity, uint32_t* count,
                                 XrViewConfigurationType* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    // 1 is the system id that GetSystem in Runtime.cpp hands out.
    if (system != 1) return XR_ERROR_SYSTEM_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    *count = 1;
    if (capacity == 0) return XR_SUCCESS;
    out[0] = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    return XR_SUCCESS;
}

XrResult ConfigurationProperties(XrInstance handle, XrSystemId system, XrViewConfigurationType type,
                                 XrViewConfigurationProperties* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (system != 1) return XR_ERROR_SYSTEM_INVALID;
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    // The caller fills in the type before the call; a wrong one means the memory may not be this
    // structure.
    if (!out || out->type != XR_TYPE_VIEW_CONFIGURATION_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    out->viewConfigurationType = type;
    out->fovMutable = XR_FALSE;
    return XR_SUCCESS;
}

XrResult EnumerateReferenceSpaces(XrSession handle, uint32_t capacity, uint32_t* count, XrReferenceSpaceType* out) {
    if (!Find<Session>(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    std::vector<XrReferenceSpaceType> types = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL};
    // CreateReferenceSpace tests the same setting, so the stage is listed exactly when it can be
    // created.
    if (GetConfig().stage) types.push_back(XR_REFERENCE_SPACE_TYPE_STAGE);
    *count = uint32_t(types.size());
    if (capacity == 0) return XR_SUCCESS;
    // With the stage on there are three types: a capacity of 2 fails here, but count already says
    // 3, so the caller can retry.
    if (capacity < types.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (size_t i = 0; i < types.size(); ++i) out[i] = types[i];
    return XR_SUCCESS;
}

XrResult BoundsRect(XrSession handle, XrReferenceSpaceType, XrExtent2Df* bounds) {
    if (!Find<Session>(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!bounds) return XR_ERROR_VALIDATION_FAILURE;
    *bounds = {0.0f, 0.0f};
    // This is a success code, so XR_SUCCEEDED holds and callers must compare the result itself to
    // notice that there are no bounds.
    return XR_SPACE_BOUNDS_UNAVAILABLE;
}

// Reports zero sources for every action, so neither the info nor the output array is read or
// written.
XrResult BoundSources(XrSession handle, const XrBoundSourcesForActionEnumerateInfo*, uint32_t, uint32_t* count, XrPath*) {
    if (!Find<Session>(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    *count = 0;
    return XR_SUCCESS;
}

XrResult LocalizedName(XrSession handle, const XrInputSourceLocalizedNameGetInfo*, uint32_t capacity, uint32_t* count,
                       char* out) {
    if (!Find<Session>(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    *count = 1;
    // The name is just its terminator, which count includes, hence the 1 above.
    if (capacity > 0) out[0] = '\0';
    return XR_SUCCESS;
}

XrResult StructureName(XrInstance handle, XrStructureType value, char buffer[XR_MAX_STRUCTURE_NAME_SIZE]) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
// The reflection header's list macro calls this once for each structure type, giving one case with
// its name as text.
#define KX_STRUCTURE_NAME(name, number) \
    case number: std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "%s", #name); return XR_SUCCESS;
    switch (int(value)) { XR_LIST_ENUM_XrStructureType(KX_STRUCTURE_NAME) }
#undef KX_STRUCTURE_NAME
    // Reached only by values outside the list: -5 gives "XR_UNKNOWN_STRUCTURE_TYPE_-5".
    std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_UNKNOWN_STRUCTURE_TYPE_%d", int(value));
    return XR_SUCCESS;
}

} // namespace

// insert keeps an entry that is already in the table, so a name registered earlier wins over the
// one here.
void AddQueryFunctions(std::map<std::string, PFN_xrVoidFunction>& table) {
    table.insert({
        {"xrEnumerateViewConfigurations", Entry(EnumerateConfigurations)},
        {"xrGetViewConfigurationProperties", Entry(ConfigurationProperties)},
        {"xrEnumerateReferenceSpaces", Entry(EnumerateReferenceSpaces)},
        {"xrGetReferenceSpaceBoundsRect", Entry(BoundsRect)},
        {"xrEnumerateBoundSourcesForAction", Entry(BoundSources)},
        {"xrGetInputSourceLocalizedName", Entry(LocalizedName)},
        {"xrStructureTypeToString", Entry(StructureName)},
    });
}

} // namespace standin
