/*
 * Scene descriptions are built from one another: Transparent starts from Scene, Particles from
 * Transparent, ShadowCaster from DepthOnly. A field changed in one therefore reaches those derived
 * from it unless they set it again.
 */
#include "vk/PipelineDesc.h"

namespace kx::vk {

void ParticleMotion(PipelineDesc& d) {
    if (d.colorFormats.size() < 2) return;
    d.blendSecondAttachment = true;
    // 0xC leaves red and green of the second target alone and writes blue and alpha; targets three
    // and four are masked off.
    d.writeMasks = {0xF, 0xC, 0, 0};
    d.defines += "#define KX_PARTICLE_MOTION 1\n";
}

PipelineDesc SceneDescs::Scene() const {
    PipelineDesc d;
    d.colorFormats = colours;
    d.depthFormat = depth;
    d.depthTest = d.depthWrite = true;
    d.vertexInput = true;
    d.shadingRate = d.densityMap = true;
    d.samples = samples;
    return d;
}

PipelineDesc SceneDescs::Transparent() const {
    PipelineDesc d = Scene();
    d.depthWrite = false;
    d.blend = 1;
    d.writeMasks = {0xF, 0, 0, 0};
    return d;
}

PipelineDesc SceneDescs::Sky() const {
    PipelineDesc d;
    d.colorFormats = colours;
    d.depthFormat = depth;
    d.depthTest = true;
    d.shadingRate = d.densityMap = true;
    d.samples = samples;
    return d;
}

PipelineDesc SceneDescs::DepthOnly() const {
    PipelineDesc d;
    // The lit vertex program's depth-only form: last frame's position only where the motion reads it.
    d.vertexDefines = "#define KX_DEPTH_VERTEX 1\n";
    // With no colour formats and samples left at 1, this fits a single-sampled depth pass even
    // when the scene is multisampled.
    d.depthFormat = depth;
    d.depthTest = d.depthWrite = true;
    d.vertexInput = true;
    d.densityMap = true;
    return d;
}

PipelineDesc SceneDescs::ShadowCaster() const {
    PipelineDesc d = DepthOnly();
    d.depthFormat = VK_FORMAT_D32_SFLOAT;
    d.depthBias = true;
    d.densityMap = false;
    return d;
}

PipelineDesc SceneDescs::Particles() const {
    PipelineDesc d = Transparent();
    d.depthWrite = false;
    d.vertexInput = false;
    d.shadingRate = d.densityMap = false;
    ParticleMotion(d);
    return d;
}

} // namespace kx::vk
