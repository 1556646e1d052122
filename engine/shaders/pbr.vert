#version 450 core
// Lit surfaces: the vertex stage of the metallic-roughness lighting. Places a vertex from its
// mesh (morph targets, the instance matrix when instanced, four joint matrices when skinned),
// and passes the world position, normal, tangent, UVs and last frame's clip position for the
// motion vectors (this frame's screen position the fragment stage takes from its pixel).
#include "ocean.glsl"
#include "wind.glsl"
#include "probes.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;
layout(location = 7) in vec2 aLightmapUV;

layout(std430, binding = 4) readonly buffer MorphData { vec4 uMorphData[]; };
#include "instance_models.glsl"
// Last frame's instance matrices, beside this frame's.
layout(binding = 29) uniform samplerBuffer uPrevInstanceModels;
layout(std430, binding = 10) readonly buffer PrevJoints { mat4 uPrevJoint[]; };
#include "sprite_instances.glsl"

uniform mat4 uModel;
uniform mat4 uNormalMatrix;
uniform mat4 uPrevModel;
uniform mat4 uViewProj;
uniform mat4 uCurViewProj;
uniform mat4 uPrevViewProj;
uniform int uInstanced;
uniform int uSkinned;
// The skin's joints: a block of their own, so that a skinned draw sends its joints alone.
layout(std140, binding = 1) uniform Joints { mat4 uJoints[128]; };
uniform int uMorphCount;
uniform int uMorphIndex[23];
uniform float uMorphWeight[23];
uniform int uVertexCount;
uniform int uBaseVertex;
uniform int uPrevPositions;
uniform vec4 uUVTransform;
uniform vec4 uClipPlane;
uniform int uSpriteBatch;
uniform int uSpriteBase;
uniform vec4 uMotion;
uniform vec3 uCameraPos;

#ifdef KX_GRAPH
out vec3 vLocal;              // the mesh's own position, which only a material graph reads
#else
vec3 vLocal;
#endif
// The rest passed four to a value (PackOutputs): a software rasterizer sets up every value
// passed for every triangle, a whole vec4 at a time, and a flat one costs it as much.
out vec4 vWorldU;             // the world position and the UV's u
out vec4 vNormalV;            // the normal and the UV's v
out vec4 vTangentLightmapV;   // the unit tangent, its handedness in its length, and the lightmap UV's v
out vec4 vPrevClipLightmapU;  // last frame's clip x, y and w, and the lightmap UV's u
out vec4 vProbeLightSprite;   // lean shading's probe light (per vertex) and the sprite's record
vec4 vTangent;
vec3 vWorld;
vec3 vNormal;
vec2 vUV;
vec2 vLightmapUV;
vec4 vPrevClip;
vec3 vProbeLight;
// The batched sprite's record, whose look the fragment stage reads itself (-1: not a sprite):
// the same at each corner of a quad, so the fragment stage rounds it back.
int vSprite;
// The depth pre-pass and the lit pass place a vertex by the same steps, so the opaque pass can
// start from the pre-pass depth and find its own surfaces there.
invariant gl_Position;

// The normal matrix of a model matrix up to a positive scale, which the fragment stage's
// normalize takes out: the cofactors, turned round when the matrix mirrors. Three cross products
// a vertex instead of a whole inverse.
mat3 NormalMatrix(mat3 m) {
    mat3 c = mat3(cross(m[1], m[2]), cross(m[2], m[0]), cross(m[0], m[1]));
    return dot(m[0], c[0]) < 0.0 ? -c : c;
}

// The tangent made unit length, then eight times as long when it turns over: its handedness rides
// its length, so its slot's fourth float is spare. A mesh without tangents keeps its zero.
vec3 TangentHandedLength(vec4 tangent) {
    const vec3 unit = tangent.xyz * inversesqrt(max(dot(tangent.xyz, tangent.xyz), 1e-30));
    return tangent.w < 0.0 ? unit * 8.0 : unit;
}

void PackOutputs() {
    vWorldU = vec4(vWorld, vUV.x);
    vNormalV = vec4(vNormal, vUV.y);
    vTangentLightmapV = vec4(TangentHandedLength(vTangent), vLightmapUV.y);
    vPrevClipLightmapU = vec4(vPrevClip.xyw, vLightmapUV.x);
    vProbeLightSprite = vec4(vProbeLight, float(vSprite));
}

void main() {
    vec3 pos = aPosition;
    vec3 nrm = aNormal;
#ifdef KX_OFF_VERTEX
    if (false) {
#else
    if (uMorphCount > 0) {
#endif
        int v = gl_VertexID - uBaseVertex;
        int region = floatBitsToInt(uMorphData[0].x);
        int first = 1 + floatBitsToInt(uMorphData[0].y);
        int slot = floatBitsToInt(uMorphData[1 + v / 4][v % 4]);
        if (slot >= 0) {
            for (int i = 0; i < uMorphCount; ++i) {
                int at = first + (uMorphIndex[i] * region + slot) * 2;
                pos += uMorphData[at].xyz * uMorphWeight[i];
                nrm += uMorphData[at + 1].xyz * uMorphWeight[i];
            }
        }
    }
    mat4 model = uInstanced == 1 ? InstanceMatrix(uInstanceModels, aInstance) : uModel;
    mat4 prevModel = uInstanced == 1 ? InstanceMatrix(uPrevInstanceModels, aInstance) : uPrevModel;
    mat3 normalMatrix = uInstanced == 1 ? NormalMatrix(mat3(model)) : mat3(uNormalMatrix);
    vec4 uvTransform = uUVTransform;
    vSprite = -1;
#ifdef KX_OFF_VERTEX
    if (false) {
#else
    if (uSpriteBatch == 1) {
#endif
        vSprite = uSpriteBase + gl_InstanceID;
        SpriteInstance sprite = uSprites[vSprite];
        model = sprite.model;
        prevModel = sprite.prev;
        normalMatrix = NormalMatrix(mat3(model));
        uvTransform = sprite.uv;
    }
#ifdef KX_OFF_VERTEX
    if (false) {
#else
    if (uSkinned == 1) {
#endif
        ivec4 j = ivec4(aJoints);
        model = uJoints[j.x] * aWeights.x + uJoints[j.y] * aWeights.y + uJoints[j.z] * aWeights.z +
                uJoints[j.w] * aWeights.w;
        prevModel = uPrevJoint[j.x] * aWeights.x + uPrevJoint[j.y] * aWeights.y + uPrevJoint[j.z] * aWeights.z +
                    uPrevJoint[j.w] * aWeights.w;
        normalMatrix = NormalMatrix(mat3(model));
    }
    vec4 world = model * vec4(pos, 1.0);
    vWorld = world.xyz;
    vLocal = pos;
    vNormal = normalMatrix * nrm;
    vTangent = vec4(mat3(model) * aTangent.xyz, aTangent.w);
    vUV = aUV * uvTransform.xy + uvTransform.zw;
    vLightmapUV = aLightmapUV;
    // The material's motion: waves, wind, movers, hair, impostor cards.
    vec3 prevShift = vec3(0.0);
    bool impostor = false;
#ifdef KX_OFF_VERTEX
    if (false) {
#else
    if (uMotion.x > 0.5 && uSpriteBatch != 1) {
#endif
        vec3 moved = world.xyz;
        const vec3 prevRest = (prevModel * vec4(pos, 1.0)).xyz;
        prevShift = MaterialMotion(uMotion, pos, model, uCameraPos, prevRest, moved, vNormal, vTangent, vUV, impostor);
        world = vec4(moved, 1.0);
        vWorld = moved;
    }
    gl_Position = uViewProj * world;
    gl_ClipDistance[0] = dot(world, uClipPlane);
    vec3 prevPos = pos;
    if (uPrevPositions == 1) prevPos = uMorphData[gl_VertexID - uBaseVertex].xyz;
    // An impostor card turns to the camera each frame: it has no motion of its own, so last
    // frame's position is this frame's (chosen before the product, so a vertex makes one).
    const mat4 prevViewProj = impostor ? uCurViewProj : uPrevViewProj;
    const vec4 prevWorld = impostor ? world : prevModel * vec4(prevPos, 1.0) + vec4(prevShift, 0.0);
    vPrevClip = prevViewProj * prevWorld;
    vProbeLight = vec3(0.0);
#ifdef KX_LEAN
    if (ProbesOn()) {
        vec3 n = normalize(vNormal);
        vProbeLight = ProbeIrradiance(vWorld + n * 0.1, n);
    }
#endif
    PackOutputs();
}
