#pragma once
// A graphics pipeline's fixed state, as the renderer's catalogue and the passes that make their
// own pipelines describe it; copied freely to derive variants.
#include <cstdint>
#include <string>
#include <vector>

#include <volk.h>

namespace kx::vk {

struct PipelineDesc {
    std::vector<VkFormat> colorFormats;
    std::vector<uint32_t> writeMasks;      // past the end: 0xF
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    bool depthTest = false;
    bool depthWrite = false;               // ignored while depthEqual is set
    bool depthBias = false;
    bool vertexInput = false;
    int32_t blend = 0;
    bool fragmentGlSource = false;
    bool shadingRate = false;
    bool densityMap = false;
    bool multiview = false;
    bool depthEqual = false;
    bool meshShader = false;
    bool grade = false;
    bool blendSecondAttachment = false;
    bool interfaceVertices = false;        // the interface's 20-byte vertex in place of the engine's
    std::string defines;
    std::string vertexDefines;
    int32_t samples = 1;
};

// The descriptions the renderer's catalogue derives from, over the scene targets' colour and
// depth formats and their sample count.
struct SceneDescs {
    std::vector<VkFormat> colours;
    VkFormat depth = VK_FORMAT_UNDEFINED;
    int32_t samples = 1;

    PipelineDesc Scene() const;
    PipelineDesc Transparent() const;
    PipelineDesc Sky() const;
    PipelineDesc DepthOnly() const;
    PipelineDesc ShadowCaster() const;
    PipelineDesc Particles() const;
};

// The particles' motion blend on a description with two or more colour attachments.
void ParticleMotion(PipelineDesc& desc);

} // namespace kx::vk
