#pragma once
// The ray-traced screen passes: the sun's and the lamps' shadows after the depth pre-pass (one
// compute dispatch over the screen, a ray a pixel, into the masks the lit shader reads: the sun's
// at texture slot 5, the lamps' at slot 6; TAA averages the noise of the sampled disc) and the
// reflections after the scene pass (into the half-size reflection image: rgb the reflected light,
// a the confidence, lit at the hit by the sun, the probes in frames where they ran and one lamp
// or the sky). Each pass traces by ray queries when the device has them and the pass has that
// variant, else by the compute tracer. The renderer lends the ray scene and its sets.
#include <cstdint>
#include <functional>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "vk/Context.h"
#include "vk/FrameResources.h"
#include "vk/FrameRules.h"
#include "vk/PendingPipeline.h"
#include "vk/RayTracingGpu.h"

namespace kx {

class Scene;
struct Camera;
struct RtParams;

namespace vk {

class ProbePass;

// What the passes borrow of the renderer: the ray scene's GPU side and its upload, one of this
// frame's ray-tracing sets, a host-visible storage buffer grown to a size, and the GI probes whose
// light the reflections' hits take.
struct ScreenTraceLending {
    RayTracingGpu* rayTracing = nullptr;
    const ProbePass* gi = nullptr;
    std::function<bool(VkCommandBuffer, Scene&)> uploadScene;
    std::function<VkDescriptorSet(const RtBindings&)> set;
    std::function<void(Buffer&, size_t bytes)> ensureStorage;
};

// What decides whether a frame traces.
struct ScreenTraceNeeds {
    const FrameOptions* options = nullptr;
    const FrameTargets* targets = nullptr;
    bool depthDrawn = false;    // one depth a pixel: the pre-pass's, or with MSAA the AO's one-sample pre-pass
    bool vertexLamps = false;   // lamps lit at the vertices (lean shading on one target) read no mask
    // The denoiser's pipeline, read once reflections are traced; null on a device without the
    // targets it reads.
    const PendingPipeline* denoiser = nullptr;
};

// The view a pass traces.
struct ScreenTraceView {
    const FrameTargets* targets = nullptr;
    VkExtent2D size{1, 1};
    glm::mat4 invViewProj{1.0f};
    glm::vec3 cameraPosition{0.0f};
    uint64_t frame = 0;
    const RtInputs* light = nullptr;        // the sun, the sky's brightness and the environment
    const ViewImages* eye = nullptr;        // the reflections' view: one eye's layers in a two-view frame
};

class ScreenTraces {
public:
    void Init(Context& device, ScreenTraceLending lent);

    bool SunShadowsTraced(const ScreenTraceNeeds& needs, bool sunCastsShadows, const Camera& camera) const;
    bool LampShadowsTraced(const ScreenTraceNeeds& needs, const Camera& camera) const;
    bool ReflectionsTraced(const ScreenTraceNeeds& needs, const Camera& camera) const;
    // Whether the denoiser takes the traced reflections this frame (a wider roughness cap, and
    // lamps at the hits).
    static bool ReflectionsDenoised(const ScreenTraceNeeds& needs);

    void TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view);
    // `lamps`: the frame's lamp list with `lampCount` lamps.
    void TraceLampShadows(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view, VkBuffer lamps,
                          int32_t lampCount);
    // Sets the ray scene's reflectionLamps (the hits take one picked lamp).
    void TraceReflections(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view, bool denoised,
                          bool glossyGi);

    // Uploads the ray tracers' lamp list into the frame's ray lamp buffer (the probes read it
    // too); its count.
    int32_t UploadLamps(Scene& scene);

private:
    // The common parameters of a screen pass into its slot (and the sun's with a light).
    void WriteParams(uint32_t slot, const ScreenTraceView& view, bool sun, RtParams& p);
    // The dispatch of 8 x 8 groups over the view with its set (none: nothing).
    void Dispatch(VkCommandBuffer cmd, VkDescriptorSet set, VkPipeline compute, VkPipeline hardware, VkExtent2D size);

    Context* ctx = nullptr;
    ScreenTraceLending lent;
};

} // namespace vk
} // namespace kx
