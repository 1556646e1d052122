#pragma once
// The fluid surfaces on Vulkan as a pass of their own, after the scene pass: each fluid emitter's
// particles are splatted as spheres into the fluid images (the nearest depth, then thickness and
// motion), their depths smoothed in four separable passes, the scene colour copied behind them,
// and the surface shaded over the scene colour, its motion and its depth.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "vk/Context.h"

namespace kx {

struct ParticleDraw;
struct ParticleFrame;
struct ParticleEmitter;

namespace vk {

struct FrameTargets;

// What the renderer lends the pass: a post image set from the frame's pool (binding i takes entry
// min(i, n - 1)), a full-screen triangle into one colour attachment, and one image descriptor
// written into a set.
struct FluidSurfaceLending {
    std::function<VkDescriptorSet(const std::vector<std::pair<VkImageView, VkImageLayout>>&, bool nearest)> postSet;
    std::function<void(VkCommandBuffer, VkPipeline, VkImageView target, VkExtent2D, VkDescriptorSet, const void* push,
                       uint32_t pushSize)>
        fullscreen;
    std::function<void(VkDescriptorSet, uint32_t binding, VkImageView, VkSampler)> writeImage;
};

// What the surfaces take of the view: its matrices (OpenGL clip space) and lighting.
struct FluidSurfaceView {
    glm::mat4 view{1.0f}, projection{1.0f};   // the projection jittered as the scene's
    bool orthographic = false;
    bool hasSun = false;
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f}, sunColor{0.0f};
};

// The frame's inputs: the catalogue's four fluid pipelines and their layouts, the samplers, the
// scene targets (with the fluid images made), the frame's scene set, the sky and the particles.
struct FluidSurfaceInputs {
    VkPipeline splat = VK_NULL_HANDLE, splatAmounts = VK_NULL_HANDLE, smooth = VK_NULL_HANDLE,
               surface = VK_NULL_HANDLE;
    VkPipelineLayout sceneLayout = VK_NULL_HANDLE, postLayout = VK_NULL_HANDLE;
    VkSampler clamped = VK_NULL_HANDLE, environmentSampler = VK_NULL_HANDLE;
    FrameTargets* targets = nullptr;
    VkDescriptorSet sceneSet = VK_NULL_HANDLE;
    VkImageView environment = VK_NULL_HANDLE;
    glm::vec3 skySh0{0.0f};
    float environmentStrength = 1.0f;
    const ParticleFrame* particles = nullptr;
};

class FluidSurfacePass {
public:
    void Init(FluidSurfaceLending lending) { lending_ = std::move(lending); }
    // The view the next Record draws from.
    void SetView(const FluidSurfaceView& view) { view_ = view; }
    // Whether a draw of the frame's particles is a fluid drawn as a surface.
    static bool AnyDrawn(const ParticleFrame& particles);
    // Every fluid of the particle draw list whose surface is drawn, as one liquid over the scene
    // colour, its motion and depth (after the scene pass, whose targets rest readable); the
    // surfaces drawn (it stops at one whose images can't be bound).
    int Record(VkCommandBuffer cmd, const FluidSurfaceInputs& in);

private:
    // One fluid's spheres into the splat images (left readable): the nearest depth, then the
    // thickness and the thickness-weighted motion.
    void Splat(VkCommandBuffer cmd, const FluidSurfaceInputs& in, const ParticleDraw& draw, float radius,
               VkExtent2D extent);
    // The splat's depth and thickness smoothed into the second smoothing image; false when a
    // pass's images can't be bound.
    bool Smooth(VkCommandBuffer cmd, const FluidSurfaceInputs& in, float radius, VkExtent2D extent);
    // The smoothed liquid shaded over the scene colour, its motion and its depth.
    bool Shade(VkCommandBuffer cmd, const FluidSurfaceInputs& in, const ParticleEmitter& emitter, VkExtent2D extent);
    // Level 0 of the scene-behind image from the scene colour (resting readable), which is left
    // as a colour attachment.
    static void CopySceneColourBehind(VkCommandBuffer cmd, FrameTargets& t);

    FluidSurfaceLending lending_;
    FluidSurfaceView view_;
};

} // namespace vk
} // namespace kx
