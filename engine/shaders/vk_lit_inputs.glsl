// The lit fragment stage's packed inputs, as vk_mesh.vert and vk_vg.mesh write them (PackedLit*):
// lavapipe sets up every value passed for every triangle a whole four-float slot at a time, so last
// frame's clip x, y and w ride the spare fourth floats of the world position, the normal and the
// tangent, whose handedness is its length (TangentHandedLength).
layout(location = 0) in vec2 vUV;
layout(location = 0, component = 2) in vec2 vUV1;
layout(location = 1) in vec4 vWorldPrevX;
layout(location = 2) in vec4 vNormalPrevY;
layout(location = 3) in vec4 vTangentPrevW;
#define vWorld (vWorldPrevX.xyz)
#define vNormal (vNormalPrevY.xyz)
#define vTangent (TangentFromHandedLength(vTangentPrevW.xyz))
#define vPrevClip (vec4(vWorldPrevX.w, vNormalPrevY.w, 0.0, vTangentPrevW.w))   // last frame's, for the motion

// The tangent with its handedness back in w: eight times as long when it turns over.
vec4 TangentFromHandedLength(vec3 t) { return vec4(t, dot(t, t) > 8.0 ? -1.0 : 1.0); }
