#pragma once
// The full-screen effects that read the frame's depth: ambient occlusion from the pre-pass's depth
// (each eye of a two-view frame blurred into its half of the occlusion image) and the depth copy
// contact shadows read; the screen-space blur of skin; the height fog marched at half size and
// laid over the scene picture; and after anti-aliasing the motion blur and depth of field, each
// of which leaves its own output-size image as the frame's picture. The pass keeps the focus
// history depth of field adapts with; the renderer lends it its full-screen drawing.
#include <cstdint>
#include <functional>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "vk/Catalogue.h"
#include "vk/Context.h"
#include "vk/FrameResources.h"
#include "vk/FrameRules.h"
#include "vk/FullscreenDraws.h"

namespace kx {

struct Camera;
struct WorldSettings;

namespace vk {

// What the renderer lends the passes: the catalogue and its full-screen drawing, with the draw
// over a picture it keeps (blended) and the one within an area of its target.
struct ScreenEffectLending {
    const Pipelines* pipelines = nullptr;
    FullscreenDraws draws;
    std::function<void(VkCommandBuffer, VkPipeline, const Image& target, VkDescriptorSet, const void* push,
                       uint32_t pushSize)>
        over;
    std::function<void(VkCommandBuffer, VkPipeline, VkImageView target, VkRect2D area, VkDescriptorSet,
                       const void* push, uint32_t pushSize)>
        within;
};

// The height fog's inputs beyond the frame's targets.
struct FogInputs {
    const Image* picture = nullptr;   // the scene picture the fog is laid over
    const ViewImages* view = nullptr; // the view's depth (one eye's layer in a two-view frame)
    const WorldSettings* world = nullptr;
    bool cookies = false;             // a listed lamp is a spot with a cookie
    glm::vec3 skySh0{0.0f};           // the sky's first SH term
    float environmentStrength = 1.0f;
    uint64_t frame = 0;
};

// Motion blur and depth of field's inputs.
struct LensInputs {
    const Image* picture = nullptr;   // the anti-aliased picture (null: none)
    const FrameOptions* options = nullptr;
    const WorldSettings* world = nullptr;
    const Camera* camera = nullptr;
    bool depthOfField = false;        // the frame asks for it
    float dt = 0.0f;
    uint64_t frame = 0;
    const ViewImages* view = nullptr; // the view's depth and motion (one eye's layers in a two-view frame)
    bool sameFocus = false;           // the right eye: it takes the focus the left eye's pass set this frame
};

class ScreenEffectPasses {
public:
    void Init(ScreenEffectLending lent);

    // The occlusion of the view from the pre-pass's depth (the projection is OpenGL's).
    void Occlusion(VkCommandBuffer cmd, FrameTargets& t, const glm::mat4& projection, bool twoViews,
                   const FrameOptions& options);
    // Each view's layer of the pre-pass's depth into its part of the depth copy.
    static void CopyDepth(VkCommandBuffer cmd, FrameTargets& t);
    // False, drawing nothing, without its pipeline or targets.
    bool Subsurface(VkCommandBuffer cmd, FrameTargets& t, VkFormat hdr, const glm::mat4& projection,
                    const Camera& camera);
    // Whether the fog can be drawn this frame (its pipelines and images of RGBA16F; a two-view
    // frame marches each eye in turn): where it can't, the scene shaders keep the level's fog density.
    bool FogBuilt(const FrameTargets& t, VkFormat hdr) const;
    void Fog(VkCommandBuffer cmd, FrameTargets& t, VkFormat hdr, const FogInputs& in);
    // The picture after the motion blur and depth of field that ran (in.picture when neither).
    // Each eye of a two-view frame in turn, each blurred along its own motion.
    const Image* MotionBlurAndDof(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in);

    // The focus history lasts only over consecutive frames with depth of field.
    bool FocusValid() const { return focusValid; }
    void SetFocusValid(bool valid) { focusValid = valid; }

private:
    struct AoPush;
    void OccludeEye(VkCommandBuffer cmd, FrameTargets& t, AoPush push, VkImageView depth, uint32_t eye);
    const Image* MotionBlur(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in, const Image* picture);
    const Image* DepthOfField(VkCommandBuffer cmd, FrameTargets& t, const LensInputs& in, const Image* picture);
    // One full-screen pass into `to`, which rests in the shader-read layout before and after.
    void Into(VkCommandBuffer cmd, VkPipeline pipeline, const Image& to, VkDescriptorSet set, const void* push,
              uint32_t size);

    ScreenEffectLending lent;
    bool focusValid = false;     // depth of field's focus history
    uint32_t focusIndex = 0;     // the focus pair's image read this frame (0: A)
};

} // namespace vk
} // namespace kx
