#version 450 core
// Depth only: sun cascades, point and spot shadows, the ambient-occlusion pre-pass. Places a
// vertex as the lit program does (morph targets, instance matrix, skin) without material
// motion, and clips what lies behind uClipPlane.
layout(location = 0) in vec3 aPosition;
layout(location = 2) in vec2 aUV;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;

layout(std430, binding = 4) readonly buffer MorphData { vec4 uMorphData[]; };
#include "instance_models.glsl"

uniform mat4 uLightViewProj;
uniform mat4 uModel;
uniform int uSkinned;
// The skin's joints: a block of their own, so that a skinned draw sends its joints alone.
layout(std140, binding = 1) uniform Joints { mat4 uJoints[128]; };
uniform int uInstanced;
uniform int uMorphCount;
uniform int uMorphIndex[23];
uniform float uMorphWeight[23];
uniform int uBaseVertex;
uniform vec4 uClipPlane;
uniform vec4 uUVTransform;

out vec2 vUV;
// The depth pre-pass and the lit pass place a vertex by the same steps, so the opaque pass can
// start from the pre-pass depth and find its own surfaces there.
invariant gl_Position;

void main() {
    vec3 pos = aPosition;
    if (uMorphCount > 0) {
        int v = gl_VertexID - uBaseVertex;
        int region = floatBitsToInt(uMorphData[0].x);
        int first = 1 + floatBitsToInt(uMorphData[0].y);
        int slot = floatBitsToInt(uMorphData[1 + v / 4][v % 4]);
        if (slot >= 0)
            for (int i = 0; i < uMorphCount; ++i)
                pos += uMorphData[first + (uMorphIndex[i] * region + slot) * 2].xyz * uMorphWeight[i];
    }
    mat4 model = uInstanced == 1 ? InstanceMatrix(uInstanceModels, aInstance) : uModel;
    if (uSkinned == 1) {
        ivec4 j = ivec4(aJoints);
        model = uJoints[j.x] * aWeights.x + uJoints[j.y] * aWeights.y + uJoints[j.z] * aWeights.z +
                uJoints[j.w] * aWeights.w;
    }
    vec4 world = model * vec4(pos, 1.0);
    gl_ClipDistance[0] = dot(world, uClipPlane);
    vec4 t = uUVTransform == vec4(0.0) ? vec4(1.0, 1.0, 0.0, 0.0) : uUVTransform;
    vUV = aUV * t.xy + t.zw;
    gl_Position = uLightViewProj * world;
}
