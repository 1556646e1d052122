#pragma once
// SpaceWarp as a pass of its own: each opaque surface's motion since last frame (through this
// frame's view, so the head's own movement stays out) and its depth, into the warp target the
// headset layer or the self-test gives; the self-test's images are read back for Sample. The
// renderer lends it its pipeline making, and the scene draw's binding and opaque list at record
// time.
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/PipelineDesc.h"
#include "vk/Renderer.h"

namespace kx::vk {

// A pipeline of vk_mesh.vert and vk_spacewarp.frag on the scene layout (null: not made).
using SpaceWarpPipelineMaker = std::function<VkPipeline(const PipelineDesc&)>;

// The renderer's drawing the motion is drawn with.
struct SpaceWarpDraws {
    bool multiview = false;                                  // both eyes in one two-view pass
    bool meshBuffers = false;                                // the shared vertex and index buffers exist
    std::function<void(VkCommandBuffer, VkPipeline)> bind;   // the pipeline, scene set and mesh buffers
    std::function<void(VkCommandBuffer)> recordOpaque;       // the opaque list's draws, bound pipeline
};

class SpaceWarpPass {
public:
    using Target = Renderer::WarpTarget;

    void Init(Context& device, SpaceWarpPipelineMaker makePipeline);
    void Release();
    // Three warp records of two-layer motion and depth images of that size (both layers, layer 0,
    // layer 1); the records stay empty before Init or when the images can't be made.
    Target* TestTargets(VkExtent2D size);
    // The test read-back's motion and depth of an eye at uv; false without one.
    bool Sample(int eye, glm::vec2 uv, glm::vec4& out);
    // The motion and depth into the target (nothing for an empty one); the test's images are
    // read back as well.
    void Record(VkCommandBuffer cmd, const Target& target, const SpaceWarpDraws& draws);

private:
    void ReleaseTest();
    // The pipeline for the target's formats (made again when they change).
    VkPipeline PipelineFor(const Target& target, bool multiview);
    void ReadBack(VkCommandBuffer cmd, const Target& t, VkImageAspectFlags depthAspects);

    Context* device_ = nullptr;
    SpaceWarpPipelineMaker makePipeline_;
    VkPipeline pipelines[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};   // one view, two views
    uint32_t pipelineFormats[2] = {0, 0};                          // the motion and depth formats they take
    Image testColor, testDepth;
    std::vector<VkImageView> testViews;
    Target tests[3];
    Buffer readback;
    uint32_t readbackWidth = 0, readbackHeight = 0;
};

} // namespace kx::vk
