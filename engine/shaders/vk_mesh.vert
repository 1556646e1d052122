#version 460
// Lit surfaces on Vulkan: the vertex stage. The engine vertex's seven attributes in; the world
// position, normal, tangent, both UVs and last frame's clip position out. The outputs are packed
// (lavapipe stores and sets up every vertex's outputs a four-float slot each): both UVs share one
// slot, last frame's clip x, y and w ride the world position's, the normal's and the tangent's
// (vk_lit_inputs.glsl), and this frame's clip position, a linear function of the world position,
// is worked out again where it is needed.
#include "vk_common.glsl"
#include "ocean.glsl"
#include "wind.glsl"
#include "vk_mesh_vertex.glsl"
#ifdef KX_LEAN
#include "probes.glsl"
#endif
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in vec2 aUV1;
layout(location = 0) out vec2 vUV;
layout(location = 0, component = 2) out vec2 vUV1;
layout(location = 1) out vec4 vWorldPrevX;
layout(location = 2) out vec4 vNormalPrevY;
layout(location = 3) out vec4 vTangentPrevW;
#ifdef KX_SPRITE_BATCH
layout(location = 5) flat out uint vObject;   // a batch's pixels take their own sprite's material
#endif
#ifdef KX_SPACEWARP
layout(location = 6) out vec4 vCurClip;   // unjittered, this frame and last, for the motion
layout(location = 7) out vec4 vPrevClip;  // whole: the warp's motion also takes the depth's
#endif
#ifdef KX_LEAN
layout(location = 8) out vec3 vProbeLight;   // lean shading's light-probe light, taken per vertex
#endif
#ifdef KX_VERTEX_LAMPS
layout(location = 9) out vec3 vLampLight;   // the draw's lamps' diffuse light, lit per vertex
#endif
#ifdef KX_GRAPH
layout(location = 10) out vec3 vLocal;      // the object-space position a material graph reads
#endif

// A sprite batch (bit 31 of view): instance i is object + i with material + i.
bool SpriteBatch() { return (push.view & 0x80000000u) != 0u; }

// The draw's object: its own, the batch's next one, or the instance's from the id buffer.
uint DrawObject() {
    if (SpriteBatch()) return push.object + uint(gl_InstanceIndex);
    return push.object == 0xFFFFFFFFu ? texelFetch(uInstanceIds, gl_InstanceIndex).x : push.object;
}

// Last frame's skin matrix from its joints.
mat4 PreviousSkinMatrix(int jointBase, vec4 jointIds, vec4 weights) {
    const float total = weights.x + weights.y + weights.z + weights.w;
    const vec4 w = total > 0.0 ? weights / total : vec4(1.0, 0.0, 0.0, 0.0);
    const ivec4 j = ivec4(jointIds + 0.5) + jointBase;
    return PreviousJointMatrix(j.x) * w.x + PreviousJointMatrix(j.y) * w.y + PreviousJointMatrix(j.z) * w.z +
           PreviousJointMatrix(j.w) * w.w;
}

// Last frame's model matrix, with its skin.
mat4 PreviousModel(uint object) {
    return push.jointBase >= 0 ? PreviousObjectMatrix(object) * PreviousSkinMatrix(push.jointBase, aJoints, aWeights)
                               : PreviousObjectMatrix(object);
}

// The surface's normal, tangent and texture coordinates before the material's motion.
void SurfaceFrame(mat4 model, vec3 normal, out vec3 worldNormal, out vec4 tangent, out vec2 uv) {
    worldNormal = normalize(NormalMatrix(model) * normal);
    tangent = vec4(normalize(mat3(model) * aTangent.xyz), aTangent.w);
    const vec4 uvTransform = materials[push.material + (SpriteBatch() ? uint(gl_InstanceIndex) : 0u)].uvTransform;
    uv = aUV * uvTransform.xy + uvTransform.zw;
}

// The clip position in this draw's view: the camera's (0), a sun cascade's (1-4) or a lamp tile's
// (5 + tile). The shadow matrices are OpenGL's: y turns over and depth moves from -1..1 to 0..1.
// A lamp tile keeps what lies on its clip plane's side.
vec4 ViewClip(vec4 world) {
    const uint view = push.view & 0xFFFFu;
#ifndef KX_NO_CLIP_DISTANCE
    gl_ClipDistance[0] = view >= 5u ? dot(world, lampMatrices[64u + view - 5u][0]) : dot(world, frame.clipPlane);
#endif
    if (view == 0u || SpriteBatch()) return VIEW_PROJ * world;
    const vec4 c = view <= 4u ? frame.cascades[view - 1u] * world : lampMatrices[view - 5u] * world;
    return vec4(c.x, -c.y, (c.z + c.w) * 0.5, c.w);
}

void main() {
    const uint object = DrawObject();
    // Skinned draws carry the identity as their object: the joints hold the whole transform.
    const mat4 model = push.jointBase >= 0 ? ObjectMatrix(object) * SkinMatrix(push.jointBase, aJoints, aWeights)
                                           : ObjectMatrix(object);
    vec3 position = aPos, normal = aNormal;
    ApplyShapeKeys(gl_VertexIndex - push.baseVertex, position, normal);
    // A mesh the CPU rewrites keeps the positions of its upload before last in morphs[].
    const vec3 before = (push.morphCount & 0x80000000u) != 0u
                            ? morphs[push.morphBase + uint(gl_VertexIndex - push.baseVertex)].xyz
                            : position;
    vec4 world = model * vec4(position, 1.0);
    vUV1 = aUV1;
#ifdef KX_GRAPH
    vLocal = position;
#endif
    // The material's motion: waves, wind, movers, hair, impostor cards. What it moves is worked out
    // in each branch, and last frame's matrix where it is read: a depth-only pass's program
    // (KX_DEPTH_VERTEX), linked without these outputs, then works out none of it for an unmoving
    // material. The lit programs read last frame's rest position and the surface's frame for every
    // vertex: once, before the branch (lavapipe compiles each copy; a skinned previous matrix is
    // sixteen reads a vertex).
    vec3 worldNormal, prevShift = vec3(0.0);
    vec4 tangent;
    vec2 uv;
    bool impostor = false;
#ifndef KX_DEPTH_VERTEX
    const vec4 prevRest = PreviousModel(object) * vec4(before, 1.0);
    SurfaceFrame(model, normal, worldNormal, tangent, uv);
#endif
    const vec4 motion = SpriteBatch() ? vec4(0.0) : materials[push.material].motion;
    if (motion.x > 0.5) {
        vec3 moved = world.xyz;
#ifdef KX_DEPTH_VERTEX
        SurfaceFrame(model, normal, worldNormal, tangent, uv);
        const vec4 prevRest = PreviousModel(object) * vec4(before, 1.0);
#endif
        prevShift =
            MaterialMotion(motion, position, model, EYE_POS, prevRest.xyz, moved, worldNormal, tangent, uv, impostor);
        world = vec4(moved, 1.0);
    }
#ifdef KX_DEPTH_VERTEX
    else {
        SurfaceFrame(model, normal, worldNormal, tangent, uv);
    }
#endif
    // Outputs are written, never read back: a depth-only pass's link drops those its fragment
    // program doesn't read, with the work behind them.
    vUV = uv;
#ifdef KX_SPRITE_BATCH
    vObject = object;
#endif
    gl_Position = ViewClip(world);
#ifdef KX_DEPTH_VERTEX
    const vec4 prevWorld = PreviousModel(object) * vec4(before, 1.0) + vec4(prevShift, 0.0);
#else
    const vec4 prevWorld = prevRest + vec4(prevShift, 0.0);
#endif
#ifdef KX_SPACEWARP
    const vec4 curClip = CUR_VIEW_PROJ * world;
    vCurClip = curClip;
    // Through this frame's view: the head's own movement stays out of the motion.
    const vec4 prevClip = impostor ? curClip : CUR_VIEW_PROJ * prevWorld;
    vPrevClip = prevClip;
#else
    const vec4 prevClip = impostor ? CUR_VIEW_PROJ * world : PREV_VIEW_PROJ * prevWorld;
#endif
    vWorldPrevX = vec4(world.xyz, prevClip.x);
    vNormalPrevY = vec4(worldNormal, prevClip.y);
    vTangentPrevW = vec4(TangentHandedLength(tangent), prevClip.w);
#ifdef KX_LEAN
    // The camera's view alone: the shadow views shade nothing.
    const vec3 n = normalize(worldNormal);
    vProbeLight = (push.view & 0xFFFFu) == 0u && ProbesOn() ? ProbeIrradiance(world.xyz + n * 0.1, n) : vec3(0.0);
#endif
#ifdef KX_VERTEX_LAMPS
    // Other views (shadows, mirrors) carry no lamp light.
    vLampLight = (push.view & 0xFFFFu) == 0u ? VertexLamps(world.xyz, worldNormal) : vec3(0.0);
#endif
}
