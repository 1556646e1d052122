#pragma once
// The temporal passes on Vulkan as a pass of their own: the view's histories (their valid flags,
// the jitter's count, the previous view-projection, the last camera and which image of the history
// pair is current), the other eye's half of them in per-eye mode, the frame's jitter, and the TAA
// resolve of the jittered picture into the history pair at the output size (which upscales it when
// the render size is smaller) with the motion-vector copy the vendor upscalers take. The history
// images stay in the frame targets (a script render target swaps in its own); the renderer lends
// the post chain's full-screen pass.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"
#include "vk/FullscreenDraws.h"
#include "vk/FrameRules.h"

namespace kx {

struct Camera;

namespace vk {

// What a view's next frame reads of its last.
struct ViewHistory {
    HistoryFlags histories;                    // the valid flags of the temporal histories
    uint32_t jitterCounter = 0;
    uint32_t taaHistory = 0;                   // the current one of the frame targets' history pair
    glm::mat4 previousViewProj{1.0f};
    glm::vec3 lastCameraPosition{0.0f};
    glm::vec3 lastCameraForward{0.0f, 0.0f, -1.0f};
};

// The frame's jittered projection and its offset in pixels and in UV.
struct Jitter {
    glm::mat4 projection{1.0f};
    glm::vec2 pixels{0.0f}, uv{0.0f};
};

// The catalogue's TAA resolve and motion-vector copy (null: not made), read when drawn with.
struct TemporalPipelines {
    const PendingPipeline* taa = nullptr;
    const PendingPipeline* motion = nullptr;
};

// The resolve's inputs: the lit picture at the render size and the frame's jitter in UV.
struct TaaInputs {
    const Image* scene = nullptr;
    const Image* normalMotion = nullptr;
    const Image* depth = nullptr;
    glm::vec2 jitter{0.0f};
};

class TemporalPass {
public:
    void Init(const TemporalPipelines& pipelines, FullscreenDraws draws);
    void Release();

    ViewHistory& View() { return view; }
    const ViewHistory& View() const { return view; }
    HistoryFlags& Histories() { return view.histories; }
    const HistoryFlags& Histories() const { return view.histories; }
    // Last frame's view-projection when the history holds one, else `current`.
    glm::mat4 PreviousViewProj(const glm::mat4& current) const;
    // The frame's view-projection, which the next frame reads as its previous one.
    void KeepViewProj(const glm::mat4& viewProj);
    // The camera cut (every history dropped) when it jumped or turned; it becomes the last camera.
    bool FollowCamera(const Camera& camera);
    // The next jitter of a projection at the render size: the vendor upscalers' sequence over the
    // output width when one runs, else TAA's.
    Jitter NextJitter(const glm::mat4& projection, uint32_t width, uint32_t height, bool upscaler, uint32_t outputWidth);

    // Per-eye mode: the loaded eye's half exchanged with the other eye's (the TAA and previous
    // view-projection flags, the matrix, the camera, the jitter's count and the history index).
    void SwapEyes();
    void ForgetOtherEye() { otherEye = {}; }

    // A two-view frame's right eye, which keeps its half where per-eye mode keeps the other eye's:
    // last frame's view-projection (null without one), the one the next frame reads, the TAA
    // resolve into its own history pair, and its TAA history dropped (TAA off this frame).
    const glm::mat4* OtherEyePreviousViewProj() const;
    void KeepOtherEyeViewProj(const glm::mat4& viewProj);
    const Image* ResolveOtherEye(VkCommandBuffer cmd, Image history[2], const TaaInputs& inputs);
    void ForgetOtherEyeTaa() { otherEye.taaValid = false; }

    // TAA into the history pair: the resolved image, which becomes the picture; null when the
    // pipeline, an image or the set is missing (the history is then invalid).
    const Image* Resolve(VkCommandBuffer cmd, Image history[2], const TaaInputs& inputs);
    // zw of the normal-and-motion target into the vendor upscalers' motion-vector image.
    void CopyMotionVectors(VkCommandBuffer cmd, const Image& normalMotion, const Image& motionVectors);

private:
    TemporalPipelines pipes;
    FullscreenDraws draws_;
    ViewHistory view;
    struct EyeHalf {
        bool taaValid = false, previousValid = false;
        glm::mat4 previousViewProj{1.0f};
        glm::vec3 lastCameraPosition{0.0f}, lastCameraForward{0.0f, 0.0f, -1.0f};
        uint32_t jitterCounter = 0, taaHistory = 0;
    } otherEye;
};

} // namespace vk
} // namespace kx
