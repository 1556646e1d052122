#pragma once
// The planar mirror as a pass of its own: the scene as the chosen mirror sees it, drawn between
// the depth pre-pass and the main pass into the four mirror targets (the colour alone on a
// single-target device) at half the render size, which the mirror's own material then shows
// (texture slot 3). The mirror view has its own frame block in the second half of the frame's
// uniform slot, which set B reads, so the camera's block stays as it is. The renderer lends it
// its targets, pipelines and draw recording; whether the frame has a mirror comes back in a
// MirrorFrame.
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/DrawRuns.h"
#include "vk/FrameBlock.h"
#include "vk/SceneGather.h"

namespace kx {

struct Camera;

namespace vk {

// The mirror's targets (the frame's, at half the render size): the four it draws into, the copy
// its surfaces show and its depth.
struct MirrorTargets {
    const Image* colour = nullptr;
    const Image* shown = nullptr;
    const Image* normalMotion = nullptr;
    const Image* specular = nullptr;
    const Image* weight = nullptr;
    const Image* depth = nullptr;
};

// What decides whether a frame draws the mirror.
struct MirrorNeeds {
    const SceneGather* gather = nullptr;   // the mirror it chose
    int views = 1;
    bool targets = false;                  // the mirror's colour and depth targets
    bool pipelines = false;                // the one-sample sky and opaque pipelines
};

// The frame's inputs to the mirror view's block.
struct MirrorInputs {
    bool on = false;                       // MirrorPass::Runs
    glm::vec4 plane{0.0f};                 // the mirror's plane (unit normal, d)
    glm::mat4 view{1.0f}, projection{1.0f};   // the camera's, OpenGL style
    const Camera* camera = nullptr;
    const FrameBlock* cameraBlock = nullptr;
    const Buffer* uniforms = nullptr;      // this slot's frame uniforms (mapped)
    VkExtent2D size{1, 1};                 // the mirror colour's
};

// What the mirror tells the frame's later steps.
struct MirrorFrame {
    bool on = false;                       // this frame draws the mirror view, which mirror surfaces show
};

// The renderer's drawing the mirror view is drawn with.
struct MirrorDraws {
    const SceneGather* gather = nullptr;
    MirrorTargets targets;
    VkDescriptorSet viewSet = VK_NULL_HANDLE;   // set B, the mirror view's block
    VkPipelineLayout layout = VK_NULL_HANDLE;   // the scene pipelines'
    VkPipeline sky = VK_NULL_HANDLE;
    VkPipeline plain = VK_NULL_HANDLE;          // surfaces with early depth
    VkPipeline masked = VK_NULL_HANDLE;         // cut-outs with their own test
    VkBuffer vertices = VK_NULL_HANDLE, indices = VK_NULL_HANDLE;
    std::function<void(VkCommandBuffer, const std::vector<const Draw*>&, const RunSettings&)> recordDraws;
};

class MirrorPass {
public:
    void Init(Context& device);
    void Release();
    // Whether this frame draws the mirror the gathering chose: one view, and its targets and
    // pipelines made.
    static bool Runs(const MirrorNeeds& needs);
    // The mirror view's frame block, after the camera's, into the slot's second half, and its
    // frustum for the draw list.
    MirrorFrame Update(const MirrorInputs& inputs);
    // The mirror view into its targets and its colour into the image its surfaces sample; false
    // when the frame has no mirror.
    bool Record(VkCommandBuffer cmd, const MirrorDraws& draws);

private:
    void WriteBlock(const MirrorInputs& in);
    // The rendering over the mirror targets (`count` colours), their layouts made ready.
    void BeginRendering(VkCommandBuffer cmd, const MirrorTargets& t, uint32_t count);
    void EndRendering(VkCommandBuffer cmd, const MirrorTargets& t, uint32_t count);
    // The sky, then the surfaces over it, both through the mirror view's set.
    void DrawView(VkCommandBuffer cmd, const MirrorDraws& draws);
    void Show(VkCommandBuffer cmd, const MirrorTargets& t);

    Context* device_ = nullptr;
    bool onThisFrame = false;
    glm::vec4 planes[6];                   // the mirror view's frustum
    std::vector<Draw> draws;               // rebuilt each frame
    std::vector<const Draw*> pointers;
};

} // namespace vk
} // namespace kx
