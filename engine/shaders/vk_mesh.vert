#version 460
// Lit surfaces on Vulkan: the vertex stage.
// A stand-in body until its pass is written; the stage's interface is kept: the engine vertex's
// seven attributes in, the UV out.
#include "vk_common.glsl"
#include "ocean.glsl"
#include "wind.glsl"
#include "vk_mesh_vertex.glsl"
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in vec2 aUV1;
layout(location = 0) out vec2 vUV;

void main() {
    vUV = aUV + 0.0 * (aUV1 + aNormal.xy + aTangent.xy + aJoints.xy + aWeights.xy);
    gl_Position = VIEW_PROJ * objects[push.object] * vec4(aPos, 1.0);
}
