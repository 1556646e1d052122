// A stand-in for sl.interposer.dll: the nine interposer functions and the feature functions
// behind slGetFeatureFunction. By default it answers as Streamline does on a machine without
// NVIDIA's GPU (every feature unsupported); with KX_STANDIN_SL_FEATURES=1 every feature is
// supported and each call is recorded with what it was given. The engine's own start stops
// before loading it here (it looks for an NVIDIA GPU first); the tests hand it over directly.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "StandinCommon.h"
#include "vk/VendorRecords.h"

// C linkage keeps the plain names a symbol lookup asks for, and default visibility exports them
// even in a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace sl = kx::vk::sl;

namespace {

// Reads the environment at each call, so a test can change the answer while the library stays
// loaded. Only the number 1 turns the features on.
bool Features() { return standin::Answer("KX_STANDIN_SL_FEATURES") == 1; }

// Every frame gets this same address. The record can therefore tell this library's token from
// another pointer, but not one frame from the next.
int gToken = 0;  // the frame token's storage; its address is the token
std::atomic<uint32_t> gFrames{0};
// Raised by slSetTagForFrame and read by DlssgGetState; it runs on for as long as the library is
// loaded.
std::atomic<uint32_t> gHudlessTags{0};

// Found by the engine through slGetFeatureFunction, like the other feature functions here. The
// options are recorded before the answer is read, so a refused call can be checked as well.
sl::Result DlssSetOptions(const sl::ViewportHandle* viewport, const sl::DlssOptions* o) {
    standin::Record("sl dlss options viewport %u mode %d output %ux%u sharpness %g pre-exposure %g exposure %g "
                    "hdr %d auto-exposure %d alpha %d",
                    viewport->value, o->mode, o->outputWidth, o->outputHeight, o->sharpness, o->preExposure,
                    o->exposureScale, int(o->colorBuffersHDR), int(o->useAutoExposure), int(o->alphaUpscalingEnabled));
    return standin::Answer("KX_STANDIN_SL_DLSS_OPTIONS");
}

// Leaves the settings structure untouched, so a caller finds in it what it put there.
sl::Result DlssGetOptimalSettings(const sl::DlssOptions*, void*) {
    standin::Record("sl dlss optimal settings");
    return 0;
}

// The options are only recorded; the frame count that DlssgGetState gives doesn't depend on them.
sl::Result DlssgSetOptions(const sl::ViewportHandle* viewport, const sl::DlssgOptions* o) {
    standin::Record("sl dlssg options viewport %u mode %d frames %u", viewport->value, o->mode, o->numFramesToGenerate);
    return 0;
}

// Derives the count from the tags alone: after three HUD-less tags it is 6. It is a running total,
// not the number since the last call, and the other fields of the state are left alone.
sl::Result DlssgGetState(const sl::ViewportHandle*, sl::DlssgState* state, const sl::DlssgOptions*) {
    // Each tagged HUD-less picture stands for a frame presented with one generated beside it.
    state->numFramesActuallyPresented = 2 * gHudlessTags.load();
    return 0;
}

sl::Result ReflexSetOptions(const sl::ReflexOptions* o) {
    standin::Record("sl reflex options mode %d limit %u markers %d key %u thread %u", o->mode, o->frameLimitUs,
                    int(o->useMarkersToOptimize), unsigned(o->virtualKey), o->idThread);
    return 0;
}

// Returns at once without sleeping; what matters is which token came in.
sl::Result ReflexSleep(const void* token) {
    standin::Record("sl reflex sleep %s", token == &gToken ? "token" : "other");
    return 0;
}

// Reports in microseconds: two that count (4 ms and 2 ms) and three the average leaves out (no
// simulation start, a span of a second, an end before its start).
sl::Result ReflexGetState(sl::ReflexState* state) {
    *state = sl::ReflexState{};
    state->lowLatencyAvailable = true;
    // The rows below are filled in either way, so with KX_STANDIN_SL_NO_REPORTS=1 this flag alone
    // tells the engine not to use them.
    state->latencyReportAvailable = standin::Answer("KX_STANDIN_SL_NO_REPORTS") != 1;
    // Each row is a simulation start and a GPU render end. The rows that count are the first, 5000
    // - 1000 = 4000, and the last, 12000 - 10000 = 2000, so their average is 3000 microseconds, or
    // 3 ms.
    const uint64_t rows[5][2] = {{1000, 5000}, {0, 9000}, {2000, 1'002'000}, {9000, 8000}, {10'000, 12'000}};
    // The reports after the fifth keep the values of a fresh ReflexState.
    for (int i = 0; i < 5; ++i) {
        state->frameReport[i].simStartTime = rows[i][0];
        state->frameReport[i].gpuRenderEndTime = rows[i][1];
    }
    return 0;
}

sl::Result PclSetMarker(int32_t marker, const void* token) {
    standin::Record("sl marker %d %s", marker, token == &gToken ? "token" : "other");
    return 0;
}

} // namespace

// The two strings may be null and are then written as empty, since printf's %s needs a real
// string. The call doesn't look at KX_STANDIN_SL_FEATURES, so starting up can succeed with every
// feature unsupported.
EXPORT int32_t slInit(const sl::Preferences* p, uint64_t sdk) {
    standin::Record("sl init log %d flags %llu features %u engine %s project %s api %d sdk %llx", p->logLevel,
                    static_cast<unsigned long long>(p->flags), p->numFeaturesToLoad,
                    p->engineVersion ? p->engineVersion : "", p->projectId ? p->projectId : "", p->renderAPI,
                    static_cast<unsigned long long>(sdk));
    return standin::Answer("KX_STANDIN_SL_INIT");
}
EXPORT int32_t slShutdown() {
    standin::Record("sl shutdown");
    return 0;
}
// One answer for all features and adapters; neither argument is looked at.
EXPORT int32_t slIsFeatureSupported(uint32_t, const sl::AdapterInfo*) {
    return Features() ? 0 : 2;  // 2: no adapter supports it
}
// Feature and name must both match: slReflexSleep asked for under feature 4 gives 2 and a null
// function. The pointer is cleared first, so no failure leaves an old one behind.
EXPORT int32_t slGetFeatureFunction(uint32_t feature, const char* name, void** function) {
    *function = nullptr;
    if (!Features()) return 2;
    struct Row {
        uint32_t feature;
        const char* name;
        void* function;
    };
    // The cast to void* drops the signature, so the compiler can't notice when a function here no
    // longer takes what the engine passes. Change the two together.
    const Row rows[] = {
        {0, "slDLSSSetOptions", reinterpret_cast<void*>(&DlssSetOptions)},
        {0, "slDLSSGetOptimalSettings", reinterpret_cast<void*>(&DlssGetOptimalSettings)},
        {1000, "slDLSSGSetOptions", reinterpret_cast<void*>(&DlssgSetOptions)},
        {1000, "slDLSSGGetState", reinterpret_cast<void*>(&DlssgGetState)},
        {3, "slReflexSetOptions", reinterpret_cast<void*>(&ReflexSetOptions)},
        {3, "slReflexSleep", reinterpret_cast<void*>(&ReflexSleep)},
        {3, "slReflexGetState", reinterpret_cast<void*>(&ReflexGetState)},
        {4, "slPCLSetMarker", reinterpret_cast<void*>(&PclSetMarker)},
    };
    for (const Row& r : rows)
        if (r.feature == feature && std::strcmp(r.name, name) == 0) *function = r.function;
    return *function ? 0 : 2;
}
// The requested frame index is ignored. Without the features the token is null and the result is
// 2.
EXPORT int32_t slGetNewFrameToken(void** token, const uint32_t*) {
    if (!Features()) {
        *token = nullptr;
        return 2;
    }
    ++gFrames;
    *token = &gToken;
    return 0;
}
EXPORT int32_t slSetConstants(const sl::Constants* c, const void* token, const sl::ViewportHandle* viewport) {
    // The diagonal of a 4x4 matrix is at 0, 5, 10 and 15 whether it is stored by rows or by
    // columns. An identity matrix, where nothing moved since the previous frame, is recorded as
    // 1.0000 four times.
    const float* m = c->clipToPrevClip.m;
    standin::Record("sl constants viewport %u %s jitter %g %g mvec %g %g near %g far %g fov %.4f aspect %.4f "
                    "reset %d depth-inverted %d motion-included %d 3d %d lens %g %g pinhole %g %g "
                    "to-previous-diagonal %.4f %.4f %.4f %.4f",
                    viewport->value, token == &gToken ? "token" : "other", c->jitterOffset[0], c->jitterOffset[1],
                    c->mvecScale[0], c->mvecScale[1], c->cameraNear, c->cameraFar, c->cameraFOV, c->cameraAspectRatio,
                    int(c->reset), int(c->depthInverted), int(c->cameraMotionIncluded), int(c->motionVectors3D),
                    c->clipToLensClip.m[0], c->clipToLensClip.m[1], c->cameraPinholeOffset[0],
                    c->cameraPinholeOffset[1], m[0], m[5], m[10], m[15]);
    return 0;
}
// Writes one line per tag, so a call with three tags gives three lines and an empty one gives
// none.
EXPORT int32_t slSetTagForFrame(const void* token, const sl::ViewportHandle* viewport, const sl::ResourceTag* tags,
                                uint32_t count, void* commandBuffer) {
    for (uint32_t i = 0; i < count; ++i) {
        const sl::ResourceTag& t = tags[i];
        // Each tag must carry a resource, as it is read without a check; the native image inside
        // it may be null and is recorded as none.
        const sl::Resource& r = *t.resource;
        if (t.type == sl::kBufferHudlessColor) ++gHudlessTags;
        standin::Record("sl tag viewport %u %s type %u life %u extent %u %u %u %u image %s %ux%u format %u state %u "
                        "usage %u cmd %s",
                        viewport->value, token == &gToken ? "token" : "other", t.type, t.lifecycle, t.extent.left,
                        t.extent.top, t.extent.width, t.extent.height, r.native ? "set" : "none", r.width, r.height,
                        r.nativeFormat, r.state, r.usage, commandBuffer ? "set" : "none");
    }
    return 0;
}
EXPORT int32_t slEvaluateFeature(uint32_t feature, const void* token, const void** inputs, uint32_t count,
                                 void* commandBuffer) {
    // The first input is taken to be the viewport handle, so the engine has to pass it first. With
    // no inputs the record says viewport -1.
    const auto* viewport = count > 0 ? static_cast<const sl::ViewportHandle*>(inputs[0]) : nullptr;
    standin::Record("sl evaluate feature %u %s viewport %d cmd %s", feature, token == &gToken ? "token" : "other",
                    viewport ? int(viewport->value) : -1, commandBuffer ? "set" : "none");
    return standin::Answer("KX_STANDIN_SL_EVALUATE");
}
// Exported as vkGetInstanceProcAddr; named apart here because volk's header declares that name.
EXPORT PFN_vkVoidFunction StandinGetInstanceProcAddr(VkInstance instance, const char* name) __asm__("vkGetInstanceProcAddr");
// Passes every lookup on to the system loader, so an engine that gets its Vulkan functions through
// this library still reaches the real ones.
EXPORT PFN_vkVoidFunction StandinGetInstanceProcAddr(VkInstance instance, const char* name) {
    // Resolved once, at the first call, and kept. RTLD_NOLOAD only finds a loader that is already
    // open, so the engine must have opened it before that call.
    static auto real = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        dlsym(dlopen("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD), "vkGetInstanceProcAddr"));
    return real ? real(instance, name) : nullptr;
}
